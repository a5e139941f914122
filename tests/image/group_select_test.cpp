// Block group selection over fixture statistics texts and small images: the
// greedy scores and skips, the picked set, the linear position kept in a
// property, the free-space gate and the status rows.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compact/group_select.h"
#include "logging/compact_logger.h"
#include "platform/ext4_files.h"
#include "platform/properties.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

// The header line that heads a statistics text. StatusRowOfTheGroup expects it logged without its
// final newline, so that newline must stay the last character before the terminating null.
const char kHeader[] =
        "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   "
        "2^10  2^11  2^12  2^13  ]\n";

// Builds one statistics row in which only the four leading numbers vary; the fourteen counts in
// brackets are all 0. The number is padded to five columns, so group 10 becomes "#10   : ". That
// space before the colon matters, since UnreadableOrOddFiles expects "#50:" to be a parse error.
// Group numbers must therefore stay at four digits or fewer.
std::string row(unsigned group, unsigned free_blocks, unsigned frags, unsigned first = 0) {
    char buf[256];
    snprintf(buf, sizeof(buf),
             "#%-5u: %-5u %-5u %-5u [ 0     0     0     0     0     0     0     0     0     0     "
             "0     0     0     0     ]\n",
             group, free_blocks, frags, first);
    return buf;
}

// Taken before and after a call to show that the call logged nothing.
size_t log_count() { return log.getFirstLogs().size() + log.getLastLogs().size(); }

// The last `n` messages of the logger, oldest first.
std::vector<std::string> recent_messages(size_t n) {
    std::vector<std::string> all;
    for (const auto& e : log.getFirstLogs()) all.push_back(e.message);
    for (const auto& e : log.getLastLogs()) all.push_back(e.message);
    // The size test is needed because stepping back n from the end of a shorter list would be
    // undefined. With fewer than n messages the whole list is returned, so callers must check the
    // size before indexing.
    if (all.size() > n) all.erase(all.begin(), all.end() - n);
    return all;
}

std::string last_message() {
    std::vector<std::string> last = recent_messages(1);
    return last.empty() ? "" : last[0];
}

// The two images are built once for the suite and opened read-only, while every test gets its own
// directory for statistics and properties. The set of picked groups is not reset by any of this.
class GroupSelectTest : public ::testing::Test {
  protected:
    static TempDir* images;
    static ext2_filsys roomy;  // mostly free, 32768 blocks per group
    static ext2_filsys full;   // over 90 % used

    // Returns null when the open fails. An ASSERT can't be used in a function that returns a
    // value, so SetUp is what stops a test from running on a null handle.
    static ext2_filsys open_image(const std::string& image) {
        ext2_filsys fs = nullptr;
        errcode_t err = ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs);
        EXPECT_EQ(0, err) << image;
        return fs;
    }

    static void SetUpTestSuite() {
        images = new TempDir("vorta-select");
        std::string roomy_image = images->file("roomy.img");
        vorta_test::make_ext4_image(roomy_image, 32, {"-b", "4096", "-O", "^has_journal"});
        roomy = open_image(roomy_image);

        std::string content = images->file("content");
        mkdir(content.c_str(), 0755);
        // 30 MiB is 7680 blocks of 4096 bytes, which is what pushes the second image past 90 %
        // use. Fewer inodes, no journal and no reserved blocks leave room for the file, which
        // mke2fs copies in through -d.
        std::string big(30u << 20, 'x');
        write_file(content + "/big", big);
        std::string full_image = images->file("full.img");
        vorta_test::make_ext4_image(
                full_image, 32,
                {"-b", "4096", "-O", "^has_journal", "-N", "64", "-m", "0", "-d", content});
        full = open_image(full_image);
    }

    // Handles are closed before the directory that holds their image files goes away. The null
    // checks cover a suite setup that failed halfway.
    static void TearDownTestSuite() {
        if (roomy) ext2fs_close(roomy);
        if (full) ext2fs_close(full);
        roomy = full = nullptr;
        delete images;
        images = nullptr;
    }

    TempDir dir{"vorta-select-case"};

    void SetUp() override {
        ASSERT_NE(nullptr, roomy);
        ASSERT_NE(nullptr, full);
        // Gives each test its own property store, so a linear position stored by one test can't
        // change where another one starts.
        setenv("VORTA_PROPERTY_DIR", dir.file("props").c_str(), 1);
        mkdir(dir.file("props").c_str(), 0755);
    }
    // Empty directories put the kernel paths back, which KernelPathFromTheDeviceName relies on.
    void TearDown() override { set_ext4_files_dirs("", ""); }

    // The statistics the selection reads for both images.
    void feed(const std::string& text) {
        // The directories must be set first because mb_groups_path builds its result from them.
        // The same text is written for both images and for a loop device that exists only as a
        // name. An ASSERT that fails in here leaves feed, not the calling test.
        set_ext4_files_dirs(dir.file("proc"), dir.file("sys"));
        mkdir(dir.file("proc").c_str(), 0755);
        for (std::string device : {std::string(roomy->device_name), std::string(full->device_name),
                                   std::string("/dev/loop9")}) {
            std::string path = mb_groups_path(device);
            mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
            ASSERT_TRUE(write_file(path, text));
        }
    }

    // An unset property reads as the empty string.
    std::string property() {
        char value[PROPERTY_VALUE_MAX];
        property_get("persist.sys.mem_clast_group", value, "");
        return value;
    }
};

TempDir* GroupSelectTest::images = nullptr;
ext2_filsys GroupSelectTest::roomy = nullptr;
ext2_filsys GroupSelectTest::full = nullptr;

}  // namespace

// Each test uses its own group numbers: the picked set lasts the process.

TEST_F(GroupSelectTest, EqualScoresGiveTheLowerGroupFirstThenTheOther) {
    // Both 10 and 11 score 6 * 10 = 60, so the earlier row wins and the second call finds 10
    // already picked. Group 12 never qualifies: 100 free blocks are too few, and 100*100/32768 is
    // 0 anyway.
    feed(std::string(kHeader) + row(10, 2000, 10) + row(11, 2000, 10) + row(12, 100, 50));
    EXPECT_EQ(10, get_next_block_group(roomy, 10, 12, 0));
    EXPECT_EQ(11, get_next_block_group(roomy, 10, 12, 0));
    EXPECT_EQ(-1, get_next_block_group(roomy, 10, 12, 0));
}

TEST_F(GroupSelectTest, SkipsAndScores) {
    struct Case {
        const char* name;
        std::string rows;
        uint32_t start;
        int expected;
    };
    // Scores with 32768 blocks per group: 2000 free in 10 fragments is
    // 2000*100/32768 = 6, times 10 = 60.
    const std::vector<Case> cases = {
            {"300 free in 2 fragments has too few fragments", row(20, 300, 2), 20, -1},
            {"10000 free in 10 fragments averages 1000 blocks", row(21, 10000, 10), 20, -1},
            {"256 free is not enough", row(22, 256, 8), 20, -1},
            {"257 free in 5 fragments passes the tests but scores 0", row(23, 257, 5), 20, -1},
            {"average of exactly 512 is skipped", row(24, 5120, 10), 20, -1},
            {"2000 in 10 scores 60 and ties 4000 in 5: the first wins",
             row(26, 2000, 10) + row(27, 4000, 5), 20, 26},
            {"63 beats 60", row(28, 2000, 10) + row(29, 3000, 7), 20, 29},
            {"a group below the range is skipped", row(30, 9000, 30) + row(31, 2000, 9), 31, 31},
            {"reading stops past the range", row(32, 2000, 9) + row(34, 9000, 30), 20, 32},
    };
    // Every case reads up to group 33, so row 34 is out of reach although 9000 free in 30
    // fragments would score 27*30 = 810. In the 63 case, 3000*100/32768 is cut to 9 and 9*7 = 63.
    // A group that loses or is skipped is not used up; only the returned one is, so no later case
    // may expect 26, 29, 31 or 32 again.
    for (const auto& c : cases) {
        feed(std::string(kHeader) + c.rows);
        EXPECT_EQ(c.expected, get_next_block_group(roomy, c.start, 33, 0)) << c.name;
    }
}

// With small groups the percentage is cut to a whole number before it is
// multiplied by the fragments, and that cut decides: each pair below would
// go the other way if the score were computed exactly, multiplied first, or
// against 32768 blocks per group.
TEST_F(GroupSelectTest, ScoresAtSmallGroupsAreCutBeforeTheyAreMultiplied) {
    std::string image = dir.file("small-groups.img");
    vorta_test::make_ext4_image(image, 32, {"-b", "4096", "-g", "1024", "-O", "^has_journal"});
    ext2_filsys small = open_image(image);
    ASSERT_NE(nullptr, small);
    ASSERT_EQ(1024u, small->super->s_blocks_per_group);
    struct Case {
        const char* name;
        std::string rows;
        int expected;
    };
    // In the first pair 43000/1024 is 41.99 and 32000/1024 is 31.25. Multiplying first would give
    // 251 against 250 and pick group 70. In the second pair multiplying first gives 357 against
    // 359 and would pick group 73.
    const std::vector<Case> cases = {
            {"430 free in 6 scores 41*6 = 246, 320 in 8 scores 31*8 = 248",
             row(70, 430, 6) + row(71, 320, 8), 71},
            {"610 free in 6 scores 59*6 = 354, 460 in 8 scores 44*8 = 352",
             row(72, 610, 6) + row(73, 460, 8), 72},
    };
    for (const auto& c : cases) {
        feed(std::string(kHeader) + c.rows);
        // feed covers only the shared images and the loop device, so this image needs its own
        // statistics file. It has to come after feed, which sets the directories and creates the
        // parent.
        std::string path = mb_groups_path(small->device_name);
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        ASSERT_TRUE(write_file(path, std::string(kHeader) + c.rows));
        EXPECT_EQ(c.expected, get_next_block_group(small, 70, 73, 0)) << c.name;
    }
    ext2fs_close(small);
}

TEST_F(GroupSelectTest, EveryQualifyingGroupOnceThenNone) {
    // Scores are 60 for group 40, 12*20 = 240 for 42 and 3*8 = 24 for 43. Group 41 has too few
    // fragments and 44 averages 1000 blocks, so the fourth call has nothing left. Policy 2 selects
    // greedily here, just as 0 does.
    feed(std::string(kHeader) + row(40, 2000, 10) + row(41, 300, 2) + row(42, 4000, 20) +
         row(43, 1000, 8) + row(44, 10000, 10));
    std::vector<int> got;
    for (int i = 0; i < 4; i++) got.push_back(get_next_block_group(roomy, 40, 44, 2));
    EXPECT_EQ((std::vector<int>{42, 40, 43, -1}), got);
}

TEST_F(GroupSelectTest, UnreadableOrOddFiles) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;  // expected last message, or null for none
    };
    // The number in each message is how many fields sscanf converted: none for "hello", only the
    // group number for "#52   : x". A bad line fails the whole pass, even when an earlier row was
    // a valid candidate.
    const std::vector<Case> cases = {
            {"header only", kHeader, nullptr},
            {"empty file", "", nullptr},
            {"group number against the colon", std::string(kHeader) + "#50: 2000 10 0 [ ]\n",
             "sscanf error, ret is 1"},
            {"bad line after a good candidate",
             std::string(kHeader) + row(51, 2000, 10) + "#52   : x\n", "sscanf error, ret is 1"},
            {"garbage line", std::string(kHeader) + "hello\n", "sscanf error, ret is 0"},
    };
    for (const auto& c : cases) {
        feed(c.text);
        size_t before = log_count();
        EXPECT_EQ(-1, get_next_block_group(roomy, 50, 52, 0)) << c.name;
        if (c.message)
            EXPECT_EQ(c.message, last_message()) << c.name;
        else
            EXPECT_EQ(before, log_count()) << c.name;
    }
    // The failed pass must not have used up group 51.
    feed(std::string(kHeader) + row(51, 2000, 10));
    EXPECT_EQ(51, get_next_block_group(roomy, 50, 52, 0));
}

TEST_F(GroupSelectTest, MissingStatisticsFile) {
    // Neither directory is ever created, so fopen fails with errno 2, no such file.
    set_ext4_files_dirs(dir.file("no-such-proc"), dir.file("no-such-sys"));
    std::string path = mb_groups_path(roomy->device_name);
    EXPECT_EQ(0u, path.find(dir.file("no-such-proc") + "/"));
    EXPECT_EQ(-1, get_next_block_group(roomy, 0, 5, 0));
    EXPECT_EQ("fopen error, group_info_name is " + path + ", errno is 2", last_message());
}

TEST_F(GroupSelectTest, KernelPathFromTheDeviceName) {
    EXPECT_EQ("/proc/fs/ext4/dm-0/mb_groups", mb_groups_path("/dev/block/dm-0"));
    EXPECT_EQ("/proc/fs/ext4/sda17/mb_groups", mb_groups_path("sda17"));
}

TEST_F(GroupSelectTest, GroupsAbove2047) {
    // 9999 is the largest number that row() can write with a space before the colon. The scores
    // are equal, so the groups come in file order, and the wide range does no harm because only
    // groups with a row are considered.
    feed(std::string(kHeader) + row(3000, 2000, 10) + row(9999, 2000, 10));
    EXPECT_EQ(3000, get_next_block_group(roomy, 2048, 80000, 0));
    EXPECT_EQ(9999, get_next_block_group(roomy, 2048, 80000, 0));
    EXPECT_EQ(-1, get_next_block_group(roomy, 2048, 80000, 0));
}

TEST_F(GroupSelectTest, LinearWalksTheRangeAndRemembers) {
    std::vector<int> got;
    // Policy 1 needs no statistics, so nothing is fed here. The property holds the next group to
    // hand out: after 5 it holds "6", which is past the end, so the following call starts again at
    // 3.
    for (int i = 0; i < 5; i++) got.push_back(get_next_block_group(roomy, 3, 5, 1));
    EXPECT_EQ((std::vector<int>{3, 4, 5, 3, 4}), got);
    EXPECT_EQ("5", property());

    struct Case {
        const char* stored;
        int expected;
        const char* after;
    };
    // The wrap happens when the value is read, not when it is stored: "5" returns 5 and leaves "6"
    // behind. A stored value outside 3 to 5 on either side restarts at 3.
    const std::vector<Case> cases = {
            {"9", 3, "4"}, {"6", 3, "4"}, {"2", 3, "4"},
            {"5", 5, "6"}, {"4", 4, "5"}, {"junk", 3, "4"},  // atoi gives 0, below the range
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, property_set("persist.sys.mem_clast_group", c.stored));
        EXPECT_EQ(c.expected, get_next_block_group(roomy, 3, 5, 1)) << c.stored;
        EXPECT_EQ(c.after, property()) << c.stored;
    }
}

TEST_F(GroupSelectTest, NearlyFullFilesystemTouchesNothing) {
    uint64_t total = ext2fs_blocks_count(full->super);
    uint64_t free_blocks = ext2fs_free_blocks_count(full->super);
    // The percentage is a whole number, so anything below 11 % free passes this check.
    ASSERT_LE(free_blocks * 100 / total, 10u) << "fixture is not full enough";

    // A statistics file that would be picked and a property that would be
    // rewritten: both must stay untouched.
    std::string stats = std::string(kHeader) + row(60, 2000, 10);
    feed(stats);
    ASSERT_EQ(0, property_set("persist.sys.mem_clast_group", "7"));
    // Policy 0 would have picked group 60 and policy 1 would have returned 7 and stored "8". Both
    // stopping with the same message shows that the space check applies whichever policy is asked
    // for.
    for (int policy : {0, 1}) {
        EXPECT_EQ(-1, get_next_block_group(full, 0, 100, policy)) << policy;
        EXPECT_EQ("low free space", last_message());
    }
    EXPECT_EQ("7", property());
    // The picked set is shared between images, so group 60 still being available here proves that
    // the refused calls did not record it.
    EXPECT_EQ(60, get_next_block_group(roomy, 0, 100, 0));
}

TEST_F(GroupSelectTest, StatusRowOfTheGroup) {
    std::string rows = row(0, 10, 2) + row(1, 20, 3) + row(2, 30, 4);
    struct Case {
        const char* name;
        std::string text;
        unsigned group;
        std::string expected_row;
    };
    const std::vector<Case> cases = {
            {"matching row", kHeader + rows, 1, row(1, 20, 3)},
            {"no match gives the last row", kHeader + rows, 9, row(2, 30, 4)},
            {"header only gives an empty row", kHeader, 0, ""},
    };
    for (const auto& c : cases) {
        feed(c.text);
        show_block_group_status("/dev/loop9", c.group);
        // A call logs three messages in order: path, header, row. The path and the row keep their
        // newline, while the header is expected without it, hence the 2 taken off for the newline
        // and the terminating null.
        std::vector<std::string> logs = recent_messages(3);
        ASSERT_EQ(3u, logs.size());
        EXPECT_EQ("group_info_name: " + dir.file("proc/loop9/mb_groups") + "\n", logs[0]) << c.name;
        EXPECT_EQ(std::string(kHeader, sizeof(kHeader) - 2), logs[1]) << c.name;
        EXPECT_EQ(c.expected_row, logs[2]) << c.name;
    }
}
