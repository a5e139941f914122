// Size classes, date texts, the tally of one walked entry and the small-file
// readers of the report.

#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "frag_test_support.h"
#include "fraginfo/frag_info_internal.h"
#include "run/shared/block_device.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

TEST(FragInfoClasses, FreeExtentLengths) {
    struct {
        unsigned long long len;
        unsigned cls;
    } cases[] = {
            {1, 0},      {2, 1},      {3, 1},      {4, 2},      {7, 2},           {8, 3},
            {32767, 14}, {32768, 15}, {65535, 15}, {65536, 15}, {1ULL << 32, 15}, {~0ULL, 15},
    };
    for (const auto& c : cases) EXPECT_EQ(free_extent_class(c.len), c.cls) << c.len;
}

TEST(FragInfoClasses, FileSizes) {
    struct {
        uint64_t size;
        unsigned cls;
    } cases[] = {
            {0, 0},           {1, 0},           {2, 1},      {3, 1},
            {4, 2},           {4095, 11},       {4096, 12},  {(1ULL << 31) - 1, 30},
            {1ULL << 31, 31}, {1ULL << 32, 31}, {~0ULL, 31},
    };
    for (const auto& c : cases) EXPECT_EQ(file_size_class(c.size), c.cls) << c.size;
}

TEST(FragInfoDates, LocalCalendarDay) {
    struct {
        const char* zone;
        long t;
        const char* day;
    } cases[] = {
            {"UTC", 0, "19700101"},
            {"UTC", 1262217600, "20091231"},  // 2009-12-31 00:00:00 UTC
            {"UTC", 1262217599, "20091230"},  // one second earlier
            {"UTC", 1262303999, "20091231"},  // last second of that day
            {"UTC", 1262304000, "20100101"},
            {"UTC", 2147483647, "20380119"},
            // The same instant is a different day east of Greenwich.
            {"Asia/Shanghai", 1262217599, "20091231"},
            {"America/New_York", 1262217600, "20091230"},
    };
    for (const auto& c : cases) {
        vorta_test::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(getDateString(c.t), c.day) << c.zone << " " << c.t;
    }
}

TEST(FragInfoFiles, HeaderText) {
    TempDir dir("vorta-frag-header");
    std::string long_text(5000, 'x');
    long_text[10] = '\n';
    struct {
        const char* name;
        std::string content;
        std::string header;
    } cases[] = {
            {"empty", "", ""},
            {"line", "0x01\n", "0x01\n"},
            {"lines", "a\nb\n\nc", "a\nb\n\nc"},
            {"nul", std::string("ab\0cd", 5), "ab"},
            {"exact", std::string(4096, 'y'), std::string(4096, 'y')},
            {"long", long_text, long_text.substr(0, 4096)},
            {"nul_after_cut", std::string(4096, 'z') + std::string(1, '\0'),
             std::string(4096, 'z')},
    };
    for (const auto& c : cases) {
        std::string path = dir.file(c.name);
        ASSERT_TRUE(write_file(path, c.content));
        EXPECT_EQ(readFileHeader(path), c.header) << c.name;
    }
    EXPECT_EQ(readFileHeader(dir.file("missing")), "");
    EXPECT_EQ(readFileHeader(dir.path()), "") << "a directory reads as nothing";
}

}  // namespace

namespace {

// One entry at a time, as the walk hands them over.
TEST(FragInfoSurveyEntry, EachWalkFlag) {
    vorta_test::ScopedTimeZone zone("UTC");
    const long k20150301 = 1425168000;
    const long k20091230 = 1262217599;
    struct {
        const char* name;
        int type, level;
        long ctime;
        uint64_t size;
        uint64_t files, dirs;
        int depth_entry;  // -1: no depth counted
        int size_entry;   // -1: no size counted
        bool dated;
    } cases[] = {
            {"file", FTW_F, 3, k20150301, 4096, 1, 0, -1, 12, true},
            {"old file", FTW_F, 1, k20091230, 0, 1, 0, -1, 0, false},
            {"root", FTW_D, 0, k20150301, 4096, 0, 1, 0, -1, true},
            {"depth 15", FTW_D, 15, k20150301, 4096, 0, 1, 15, -1, true},
            {"depth 16", FTW_D, 16, k20150301, 4096, 0, 1, -1, -1, true},
            {"link", FTW_SL, 2, k20150301, 7, 0, 0, -1, -1, true},
            {"unreadable dir", FTW_DNR, 2, k20150301, 4096, 0, 0, -1, -1, true},
            {"no status", FTW_NS, 2, k20150301, 4096, 0, 0, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_tree_survey();
        struct stat64 st;
        memset(&st, 0, sizeof(st));
        st.st_ctime = c.ctime;
        st.st_size = (off64_t)c.size;
        survey_entry(&st, c.type, c.level);
        const tree_survey& t = tree_survey_tallies();
        EXPECT_EQ(t.file_nr, c.files);
        EXPECT_EQ(t.dir_nr, c.dirs);
        for (int d = 0; d < DIR_DEPTH_CLASSES; d++)
            EXPECT_EQ(t.dir_depth[d], d == c.depth_entry ? 1u : 0u) << "depth " << d;
        for (int i = 0; i < FILE_SIZE_CLASSES; i++)
            EXPECT_EQ(t.filesize[i], i == c.size_entry ? 1u : 0u) << "size class " << i;
        EXPECT_EQ(t.day_ctime.size(), c.dated ? 1u : 0u);
        EXPECT_EQ(t.month_ctime.size(), c.dated ? 1u : 0u);
        if (c.dated) {
            EXPECT_EQ(t.day_ctime.count(getDateString(c.ctime)), 1u);
            EXPECT_EQ(t.month_ctime.count(getDateString(c.ctime).substr(0, 6)), 1u);
        }
    }
    reset_tree_survey();
}

// More than ten days: the earliest ten, ascending; the first of them the
// cut-off day itself.
TEST(FragInfoSurveyEntry, TenEarliestDays) {
    vorta_test::ScopedTimeZone zone("UTC");
    reset_tree_survey();
    const long k20091231 = 1262217600;
    struct stat64 st;
    memset(&st, 0, sizeof(st));
    // Fed latest first, so the order comes from the read-out, not the input.
    for (int day = 14; day >= 0; day--) {
        st.st_ctime = k20091231 + day * 86400L * 3;
        for (int n = 0; n <= day % 3; n++) survey_entry(&st, FTW_F, 1);
    }
    st.st_ctime = k20091231 - 1;
    survey_entry(&st, FTW_F, 1);
    auto days = earliest_ctime_days();
    ASSERT_EQ(days.size(), 10u);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(days[i].first, getDateString(k20091231 + i * 86400L * 3)) << i;
        EXPECT_EQ(days[i].second, i % 3 + 1) << i;
    }
    EXPECT_EQ(days.front().first, "20091231");
    reset_tree_survey();
    EXPECT_TRUE(earliest_ctime_days().empty());
}

}  // namespace

namespace {

// The filesystem magic numbers are unsigned 32-bit values; on 32-bit ARM the
// record holds them in a signed int, and those with the high bit set must
// not come out sign-extended.
TEST(FragInfoStatfs, MagicNumbersAreUnsigned32Bit) {
    struct {
        const char* name;
        uint32_t magic;
    } cases[] = {
            {"ext4", 0xEF53},
            {"hugetlbfs", 0x958458F6},
            {"f2fs", 0xF2F52010},
    };
    for (const auto& c : cases) {
        struct statfs st;
        memset(&st, 0, sizeof(st));
        st.f_type = (decltype(st.f_type))c.magic;
        st.f_bsize = 4096;
        st.f_blocks = 1ULL << 33;
        Json::Value v = statfs_json(st);
        EXPECT_EQ(v["f_type"].asUInt64(), (uint64_t)c.magic) << c.name;
        EXPECT_EQ(v["f_bsize"].asUInt64(), 4096u) << c.name;
        EXPECT_EQ(v["f_blocks"].asUInt64(), 1ULL << 33) << c.name;
    }
}

}  // namespace

namespace {

// Dates a 32-bit time cannot hold, and years the 8-digit day text cannot
// hold: those must never count as days from 2009-12-31 on.
TEST(FragInfoDates, BeyondThirtyTwoBitsAndFourDigits) {
    // Built with 64-bit time wherever the C library has it; a device whose
    // C library keeps 32-bit time (bionic on 32-bit ARM) cannot hold these.
    if (sizeof(time_t) < 8) GTEST_SKIP() << "32-bit time_t";
    vorta_test::ScopedTimeZone zone("UTC");
    const int64_t k21000101 = 4102444800LL;
    const int64_t k19600101 = -315619200LL;
    const int64_t k09990101 = -30641760000LL;  // year 999
    const int64_t k99991231 = 253402214400LL;  // the last day of year 9999
    EXPECT_EQ(getDateString(k21000101), "21000101");
    EXPECT_EQ(getDateString(k19600101), "19600101");
    EXPECT_EQ(getDateString(k99991231), "99991231");
    EXPECT_EQ(getDateString(k99991231 + 86400), "") << "year 10000 has no 8-digit day";

    struct {
        const char* name;
        int64_t ctime;
        const char* day;  // nullptr: not counted
    } cases[] = {
            {"2100", k21000101, "21000101"},
            {"1960", k19600101, nullptr},
            {"year 999", k09990101, nullptr},
            {"year 10000", k99991231 + 86400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_tree_survey();
        struct stat64 st;
        memset(&st, 0, sizeof(st));
        st.st_ctime = (time_t)c.ctime;
        survey_entry(&st, FTW_F, 1);
        const tree_survey& t = tree_survey_tallies();
        EXPECT_EQ(t.file_nr, 1u);
        if (c.day) {
            EXPECT_EQ(t.day_ctime.count(c.day), 1u);
            EXPECT_EQ(t.day_ctime.size(), 1u);
        } else {
            EXPECT_TRUE(t.day_ctime.empty()) << t.day_ctime.begin()->first;
            EXPECT_TRUE(t.month_ctime.empty());
        }
    }
    reset_tree_survey();
}

}  // namespace
