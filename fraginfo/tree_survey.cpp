// File tree survey: one walk over the data partition's tree, tallying files,
// directories, directory depths, file sizes and the days and months on which
// entries last changed status.

#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "fraginfo/frag_info_internal.h"

namespace vorta {

namespace {

// Dates before this day come from clocks that were never set (devices boot
// at the epoch or a build date); they would only blur the age statistics.
const char kFirstCountedDay[] = "20091231";
const size_t kMonthLength = 6;
const size_t kEarliestDays = 10;
// One descriptor is enough: the walk is sequential and keeps the process's
// descriptor use flat whatever the tree's depth.
const int kWalkDescriptors = 1;

tree_survey g_tree_survey;

int iterFile(const char*, const struct stat64* st, int type, struct FTW* ftw) {
    survey_entry(st, type, ftw->level);
    return 0;
}

}  // namespace

void survey_entry(const struct stat64* st, int type, int level) {
    // When the walk could not read an entry's status it hands over a record
    // it never filled: there is no date to count.
    if (type != FTW_NS) {
        std::string day = getDateString((long)st->st_ctime);
        if (day.compare(kFirstCountedDay) >= 0) {
            g_tree_survey.day_ctime[day]++;
            g_tree_survey.month_ctime[day.substr(0, kMonthLength)]++;
        }
    }
    switch (type) {
        case FTW_D:
            g_tree_survey.dir_nr++;
            if (level >= 0 && level < DIR_DEPTH_CLASSES) g_tree_survey.dir_depth[level]++;
            break;
        case FTW_F:
            g_tree_survey.file_nr++;
            g_tree_survey.filesize[file_size_class((uint64_t)st->st_size)]++;
            break;
        default:
            break;
    }
}

unsigned file_size_class(uint64_t size) { return log2_class(size, FILE_SIZE_CLASSES); }

std::string getDateString(long t) {
    time_t when = (time_t)t;
    struct tm local;
    if (!localtime_r(&when, &local)) return "";
    char text[9];
    if (strftime(text, sizeof(text), "%Y%m%d", &local) == 0) return "";
    return text;
}

void survey_tree(const char* root) {
    // The walk's own result is of no interest: what it could not reach is
    // simply not in the tallies.
    (void)nftw64(root, iterFile, kWalkDescriptors, FTW_PHYS | FTW_MOUNT);
}

const tree_survey& tree_survey_tallies() { return g_tree_survey; }

void reset_tree_survey() { g_tree_survey = tree_survey(); }

std::vector<std::pair<std::string, int32_t>> earliest_ctime_days() {
    std::vector<std::pair<std::string, int32_t>> days(g_tree_survey.day_ctime.begin(),
                                                      g_tree_survey.day_ctime.end());
    if (days.size() > kEarliestDays) {
        std::partial_sort(days.begin(), days.begin() + kEarliestDays, days.end());
        days.resize(kEarliestDays);
    } else {
        std::sort(days.begin(), days.end());
    }
    return days;
}

}  // namespace vorta
