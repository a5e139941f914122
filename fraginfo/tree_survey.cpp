// File tree survey: one walk over the data partition's tree, tallying files,
// directories, directory depths, file sizes and the days and months on which
// entries last changed status.
//
// The walk goes by directory descriptors, never by full path: any app can
// build a chain of names far longer than a path may be in its own storage,
// and everything below it must still be counted. Each entry is looked at
// with fstatat relative to its directory, without following links or
// leaving the root's filesystem, and no single entry ends the walk.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "fraginfo/frag_info_internal.h"

namespace vorta {

namespace {

using android::base::unique_fd;

// Dates before this day come from clocks that were never set (devices boot
// at the epoch or a build date); they would only blur the age statistics.
const char kFirstCountedDay[] = "20091231";
const size_t kMonthLength = 6;
const size_t kEarliestDays = 10;
// Directories the walk keeps open at once. A chain can be deeper than the
// process may hold descriptors; the levels nearest the root give theirs up
// and open it again when the walk comes back to them.
const size_t kOpenDirsMax = 32;
const int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

tree_survey g_tree_survey;

// One directory on the walk's path: its entries, read whole when it was
// opened, and the descriptor they are looked up through (-1 while given up).
struct walk_dir {
    unique_fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // in its parent
    int level = 0;
    std::vector<std::string> entries;
    size_t next = 0;
};

bool same_dir(int fd, const walk_dir& d) {
    struct stat64 st;
    return fstat64(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == d.dev && st.st_ino == d.ino;
}

// The names in the directory open at `fd`, "." and ".." left out. The
// stream reads through a descriptor of its own, so `fd` stays usable.
bool read_entries(int fd, std::vector<std::string>* names) {
    int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return false;
    DIR* dir = fdopendir(dup_fd);
    if (!dir) {
        close(dup_fd);
        return false;
    }
    // A read error ends the listing; what was read is still walked.
    while (struct dirent64* e = readdir64(dir)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        names->push_back(n);
    }
    closedir(dir);
    return true;
}

class TreeWalk {
  public:
    void run(const char* root) {
        struct stat64 st;
        if (fstatat64(AT_FDCWD, root, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            struct stat64 none;
            memset(&none, 0, sizeof(none));
            survey_entry(&none, FTW_NS, 0);
            return;
        }
        root_dev_ = st.st_dev;
        tally(AT_FDCWD, root, st, 0);
        while (!stack_.empty()) step();
    }

  private:
    // Looks at the next entry of the deepest directory, or leaves that
    // directory when it has none left.
    void step() {
        walk_dir& top = stack_.back();
        if (top.next == top.entries.size()) {
            leave();
            return;
        }
        std::string name = std::move(top.entries[top.next++]);
        int level = top.level + 1;
        struct stat64 st;
        if (fstatat64(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since the listing, or unreadable: no status, no date.
            struct stat64 none;
            memset(&none, 0, sizeof(none));
            survey_entry(&none, FTW_NS, level);
            return;
        }
        // Another filesystem mounted below the root is not part of it.
        if (st.st_dev != root_dev_) return;
        tally(top.fd.get(), name, st, level);
    }

    // Tallies one entry with its status; a directory that can be opened and
    // listed is entered.
    void tally(int dirfd, const std::string& name, const struct stat64& st, int level) {
        if (S_ISLNK(st.st_mode)) {
            survey_entry(&st, FTW_SL, level);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            survey_entry(&st, FTW_F, level);
            return;
        }
        walk_dir d;
        d.dev = st.st_dev;
        d.ino = st.st_ino;
        d.name = name;
        d.level = level;
        d.fd.reset(openat(dirfd, name.c_str(), kOpenDirFlags));
        // Replaced between the look and the open: not the directory seen.
        if (d.fd < 0 || !same_dir(d.fd.get(), d) || !read_entries(d.fd.get(), &d.entries)) {
            survey_entry(&st, FTW_DNR, level);
            return;
        }
        survey_entry(&st, FTW_D, level);
        stack_.push_back(std::move(d));
        open_dirs_++;
        if (open_dirs_ > kOpenDirsMax && given_up_end_ + 1 < stack_.size()) {
            stack_[given_up_end_].fd.reset();
            given_up_end_++;
            open_dirs_--;
        }
    }

    // Done with the deepest directory: back to its parent, which may have
    // to be opened again.
    void leave() {
        unique_fd child = std::move(stack_.back().fd);
        stack_.pop_back();
        if (child >= 0) open_dirs_--;
        if (stack_.empty()) return;
        size_t i = stack_.size() - 1;
        if (stack_[i].fd >= 0) return;
        if (given_up_end_ > i) given_up_end_ = i;
        unique_fd fd = reopen(i, child.get());
        if (fd < 0) {
            // Moved away while the walk was below it: its other entries
            // are no longer where they were listed.
            stack_[i].next = stack_[i].entries.size();
            return;
        }
        stack_[i].fd = std::move(fd);
        open_dirs_++;
    }

    // Opens level i again: through ".." of the child just left, or else by
    // name from the nearest level still open, each step checked against
    // the directory that was walked.
    unique_fd reopen(size_t i, int child_fd) {
        if (child_fd >= 0) {
            unique_fd up(openat(child_fd, "..", kOpenDirFlags));
            if (up >= 0 && same_dir(up.get(), stack_[i])) return up;
        }
        size_t j = i;
        while (j > 0 && stack_[j].fd < 0) j--;
        if (stack_[j].fd < 0) return unique_fd();
        unique_fd cur(fcntl(stack_[j].fd.get(), F_DUPFD_CLOEXEC, 0));
        for (size_t k = j + 1; k <= i && cur >= 0; k++) {
            cur.reset(openat(cur.get(), stack_[k].name.c_str(), kOpenDirFlags));
            if (cur >= 0 && !same_dir(cur.get(), stack_[k])) cur.reset();
        }
        return cur;
    }

    dev_t root_dev_ = 0;
    std::vector<walk_dir> stack_;
    size_t open_dirs_ = 0;
    // Levels 1 .. given_up_end_ - 1 have given up their descriptors; the
    // root's is kept, as the anchor every level can be reached from.
    size_t given_up_end_ = 1;
};

}  // namespace

void survey_entry(const struct stat64* st, int type, int level) {
    // When the walk could not read an entry's status it hands over a record
    // it never filled: there is no date to count.
    if (type != FTW_NS) {
        std::string day = getDateString((int64_t)st->st_ctime);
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

std::string getDateString(int64_t t) {
    time_t when = (time_t)t;
    if ((int64_t)when != t) return "";
    struct tm local;
    if (!localtime_r(&when, &local)) return "";
    // Only four-digit years make the eight digits the day text is compared
    // by; "%Y" writes year 999 as three, which would sort after 2009.
    int year = local.tm_year + 1900;
    if (year < 1000 || year > 9999) return "";
    char text[9];
    if (strftime(text, sizeof(text), "%Y%m%d", &local) == 0) return "";
    return text;
}

void survey_tree(const char* root) {
    TreeWalk walk;
    walk.run(root);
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
