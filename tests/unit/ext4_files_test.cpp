// The kernel's ext4 files: paths for a device, the two row forms of
// mb_groups, and the counter reader every counter file goes through.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/ext4_files.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

TEST(Ext4FilesTest, DeviceNames) {
    struct {
        const char* path;
        const char* name;
    } cases[] = {
            {"/dev/block/dm-0", "dm-0"},
            {"/dev/loop3", "loop3"},
            {"sda17", "sda17"},
            {"../sda17", "sda17"},
            {"", ""},
            {"/dev/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(block_device_name(c.path), c.name) << c.path;
}

TEST(Ext4FilesTest, PathsAndTheirOverride) {
    EXPECT_EQ("/proc/fs/ext4/dm-0/mb_groups", mb_groups_path("/dev/block/dm-0"));
    EXPECT_EQ("/proc/fs/ext4/sda17/mb_groups", mb_groups_path("sda17"));
    EXPECT_EQ("/sys/fs/ext4/loop3/lifetime_write_kbytes", lifetime_write_kbytes_path("/dev/loop3"));
    // Names longer than any the kernel gives are cut, as the selection always did.
    std::string long_name(70, 'x');
    EXPECT_EQ("/proc/fs/ext4/" + std::string(63, 'x') + "/mb_groups", mb_groups_path(long_name));

    set_ext4_files_dirs("/tmp/p", "/tmp/s");
    EXPECT_EQ("/tmp/p/dm-0/mb_groups", mb_groups_path("/dev/block/dm-0"));
    EXPECT_EQ("/tmp/s/dm-0/lifetime_write_kbytes", lifetime_write_kbytes_path("/dev/block/dm-0"));
    set_ext4_files_dirs("", "");
    EXPECT_EQ("/proc/fs/ext4/dm-0/mb_groups", mb_groups_path("/dev/block/dm-0"));
}

// The rows as the kernel prints them ("#%-5u:", so no blank before the
// colon from group 10000 on) and lines that are no rows.
TEST(Ext4FilesTest, MbGroupsRowForms) {
    struct Case {
        const char* name;
        const char* line;
        int strict;  // fields the selection's form reads
        bool row;    // the tolerant form takes it
        mb_groups_row want;
    };
    const std::vector<Case> cases = {
            {"padded", "#0    : 6643  1     1549  [ 1 0 ]", 3, true, {0, 6643, 1, 1549}},
            {"group 12345, no blank", "#12345: 10 2 3 [ 0 ]", 1, true, {12345, 10, 2, 3}},
            {"blank after colon only", "#7 :9 8 1", 3, true, {7, 9, 8, 1}},
            {"three numbers", "#3    : 5 4", 3, false, {3, 5, 4, 0}},
            {"one number", "#3    : 5", 2, false, {3, 5, 0, 0}},
            {"header", "#group: free  frags first [ 2^0 ]", 0, false, {}},
            {"no hash", "0    : 1 2 3", 0, false, {}},
            {"empty", "", -1, false, {}},
    };
    for (const auto& c : cases) {
        mb_groups_row strict;
        EXPECT_EQ(c.strict, scan_mb_groups_row_strict(c.line, &strict)) << c.name;
        if (c.strict == 3) {
            EXPECT_EQ(c.want.group, strict.group) << c.name;
            EXPECT_EQ(c.want.free, strict.free) << c.name;
            EXPECT_EQ(c.want.frags, strict.frags) << c.name;
        }
        mb_groups_row row;
        ASSERT_EQ(c.row, parse_mb_groups_row(c.line, &row)) << c.name;
        if (c.row) {
            EXPECT_EQ(c.want.group, row.group) << c.name;
            EXPECT_EQ(c.want.free, row.free) << c.name;
            EXPECT_EQ(c.want.frags, row.frags) << c.name;
            EXPECT_EQ(c.want.first, row.first) << c.name;
        }
        uint32_t group = 0;
        bool has_group = c.line[0] == '#' && c.line[1] >= '0' && c.line[1] <= '9';
        EXPECT_EQ(has_group, mb_groups_row_group(c.line, &group)) << c.name;
        if (has_group) {
            EXPECT_EQ(c.want.group, group) << c.name;
        }
    }
}

// One reader for every counter file: the run record's and the report's
// lifetime counters read the same text the same way.
TEST(Ext4FilesTest, CounterFileTexts) {
    TempDir dir("vorta-counter");
    struct Case {
        const char* name;
        std::string content;
        uint64_t value;
    };
    const std::vector<Case> cases = {
            {"plain", "123456\n", 123456},
            {"no newline", "42", 42},
            {"zero", "0\n", 0},
            {"largest", "18446744073709551615\n", 18446744073709551615ULL},
            {"overflow", "18446744073709551616\n", 0},
            {"negative", "-5\n", 0},
            {"text", "n/a\n", 0},
            {"empty", "", 0},
            {"trailing junk", "77kB\n", 77},
            {"trailing unit", "77 kB\n", 77},
            {"leading blanks", "  9\n", 9},
            {"leading tab", "  \t123456789012\n", 123456789012ULL},
            {"blank lines first", "\n\n7", 7},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("counter");
        ASSERT_TRUE(write_file(path, c.content));
        uint64_t value = 1;
        EXPECT_TRUE(read_counter_file(path, &value)) << c.name;
        EXPECT_EQ(c.value, value) << c.name;
    }
    uint64_t value = 1;
    errno = 0;
    EXPECT_FALSE(read_counter_file(dir.file("missing"), &value));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0u, value);
}

}  // namespace
