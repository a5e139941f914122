// The free-extent histogram of small images, shaped with debugfs, checked
// against the expected classes and against e2freefrag on the same image.

#include <ext2fs/ext2fs.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <android/log.h>

#include "fraginfo/frag_info_internal.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::run_command;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

// The scan tests build ext4 images in temporary directories, run get_free_frag_of on them and
// compare the extent and block counts per class with a table, with e2freefrag's output or with the
// superblock's free count. A run of n free blocks falls in class floor(log2(n)), and class 15
// takes 32768 blocks and more. Shaping comes after mkfs and before the scan, because debugfs
// rewrites the bitmaps inside the image file. The failure tests route log output into one shared
// vector, which has to be empty before the call under test.
struct FreeRun {
    uint64_t start, len;
};
// One row of an expected histogram: how many runs fall in the class and how many blocks they hold
// together. Runs of 2 and 3 blocks give {1, 2, 5}. A class without a row is expected to be zero.
struct ClassCount {
    unsigned cls;
    uint64_t extents, blocks;
};

// 1 KiB blocks: block 0 lies below the first data block, groups hold 8192
// blocks and start at 1, 8193, 16385, ...
const unsigned kImageMib = 128;
// 128 MiB divided by 1 KiB, so it holds for 1 KiB blocks alone and must follow kImageMib. The last
// valid block number is 131071.
const uint64_t kBlocks = 131072;

bool make_image(const std::string& image, const std::vector<std::string>& args) {
    return vorta_test::make_ext4_image(image, kImageMib, args);
}

// Marks every block used, then frees exactly `runs`.
bool shape_free_runs(TempDir& dir, const std::string& image, const std::vector<FreeRun>& runs) {
    // The count is one less than kBlocks because marking starts at block 1: blocks 1 to 131071 are
    // covered and none past the end.
    std::string cmds = "setb 1 " + std::to_string(kBlocks - 1) + "\n";
    // The frees follow the setb in the same script, since debugfs runs the commands in order and a
    // later setb would undo them.
    for (const FreeRun& r : runs)
        cmds += "freeb " + std::to_string(r.start) + " " + std::to_string(r.len) + "\n";
    std::string file = dir.file("shape.cmds");
    if (!write_file(file, cmds)) return false;
    return run_command({"debugfs", "-w", "-f", file, image}).status == 0;
}

// e2freefrag's histogram, folded into our 16 classes: its rows are labelled
// with the byte size that starts each power-of-two bucket of block counts.
bool e2freefrag_histogram(const std::string& image, free_blocks_info* out) {
    // Rows are added to the counts below, so the caller's old values must go first, and a class
    // without a row has to read as zero.
    memset(out, 0, sizeof(*out));
    auto r = run_command({"e2freefrag", image});
    if (r.status != 0) return false;
    std::istringstream in(r.out);
    std::string line;
    uint64_t block_size = 0;
    // Each line is tried both as the block size and as a histogram row; lines matching neither are
    // passed over.
    while (std::getline(in, line)) {
        unsigned long long bs;
        if (sscanf(line.c_str(), "Blocksize: %llu bytes", &bs) == 1) block_size = bs;
        unsigned long long num, extents, blocks;
        char unit;
        // Four conversions make a row: the number, its unit letter, the extents and the blocks.
        // The upper bound is skipped by %*s, which sscanf doesn't count, and the percentage at the
        // end is left unread.
        if (sscanf(line.c_str(), " %llu%c... %*s : %llu %llu", &num, &unit, &extents, &blocks) != 4)
            continue;
        const char* units = "KMGTPE";
        const char* u = strchr(units, unit);
        // A row that comes before the block size makes the parse fail here, ahead of the division
        // by block_size.
        if (!u || !block_size) return false;
        // K is at index 0 and shifts by 10, M by 20. With 1 KiB blocks a row starting at 4K gives
        // 4096 bytes, first_len 4 and class 2.
        uint64_t bytes = num << (10 * (u - units + 1));
        uint64_t first_len = bytes / block_size;
        unsigned cls = 0;
        while ((2ULL << cls) <= first_len) cls++;
        // Rows starting at 65536 blocks or more would get class 16 and up. They fold into 15,
        // which is why the counts are added and not assigned.
        if (cls > 15) cls = 15;
        out->extent_nr[cls] += extents;
        out->block_nr[cls] += blocks;
    }
    // Output with a block size but no rows is a valid, all-zero histogram, as for an image with no
    // free block.
    return block_size != 0;
}

// Uses EXPECT, so one failing run reports each class that differs, with `what` telling which
// reference it was compared to.
void expect_same(const free_blocks_info& ours, const free_blocks_info& theirs, const char* what) {
    for (unsigned i = 0; i < FREE_FRAG_CLASSES; i++) {
        EXPECT_EQ(ours.extent_nr[i], theirs.extent_nr[i]) << what << " extents, class " << i;
        EXPECT_EQ(ours.block_nr[i], theirs.block_nr[i]) << what << " blocks, class " << i;
    }
}

// The cases sit on the edges of classes and groups. Runs 1000-1002 and 1004-1006 stay two extents
// because block 1003 is used, while 8190-8195 crosses the group start at 8193 and must still count
// as one run of 6, class 2. 32767 blocks is the longest run of class 14; 32768 and 40000 share
// class 15 with 72768 blocks.
TEST(FreeFragScan, ShapedBitmaps) {
    struct Case {
        const char* name;
        std::vector<FreeRun> free;
        std::vector<ClassCount> expected;
    } cases[] = {
            {"one_two_three_blocks", {{100, 1}, {200, 2}, {300, 3}}, {{0, 1, 1}, {1, 2, 5}}},
            {"one_used_block_splits", {{1000, 3}, {1004, 3}}, {{1, 2, 6}}},
            {"largest_classes",
             {{10000, 32767}, {50000, 32768}, {90000, 40000}},
             {{14, 1, 32767}, {15, 2, 72768}}},
            {"last_blocks_free", {{131000, 72}}, {{6, 1, 72}}},
            {"only_last_block_free", {{131071, 1}}, {{0, 1, 1}}},
            {"first_data_block_free", {{1, 5}}, {{2, 1, 5}}},
            {"across_group_boundaries", {{8190, 6}, {16380, 20}}, {{2, 1, 6}, {4, 1, 20}}},
            {"across_many_groups", {{4000, 40000}}, {{15, 1, 40000}}},
            {"no_free_block", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("vorta-freefrag");
        std::string image = dir.file("fs.img");
        // Without group checksums every group's bitmap is stored, so debugfs
        // can mark blocks in groups mkfs would leave uninitialised.
        ASSERT_TRUE(make_image(image, {"-b", "1024", "-O", "^metadata_csum,^uninit_bg"}));
        ASSERT_TRUE(shape_free_runs(dir, image, c.free));

        free_blocks_info ours;
        memset(&ours, 0xa5, sizeof(ours));  // the scan must clear what it is given
        ASSERT_EQ(get_free_frag_of(image.c_str(), ours), 0);
        free_blocks_info expected;
        memset(&expected, 0, sizeof(expected));
        // Values are assigned, so a case may list a class just once; a second row would replace
        // the first.
        for (const ClassCount& cc : c.expected) {
            expected.extent_nr[cc.cls] = cc.extents;
            expected.block_nr[cc.cls] = cc.blocks;
        }
        expect_same(ours, expected, "expected");

        free_blocks_info theirs;
        ASSERT_TRUE(e2freefrag_histogram(image, &theirs));
        expect_same(ours, theirs, "e2freefrag");
    }
}

// Unshaped filesystems as mkfs and a populated tree leave them, 4 KiB and
// 1 KiB blocks, with and without flex groups.
TEST(FreeFragScan, AgreesWithE2freefrag) {
    // All cases share this directory and its tree, so each image is named after its case.
    TempDir dir("vorta-freefrag");
    std::string tree = dir.file("tree");
    ASSERT_EQ(vorta_test::run_shell("mkdir -p " + tree +
                                    "/a/b && for i in $(seq 1 40); do "
                                    "head -c $((i * 7000)) /dev/urandom > " +
                                    tree +
                                    "/a/f$i; "
                                    "head -c $((i * 300)) /dev/urandom > " +
                                    tree + "/a/b/g$i; done")
                      .status,
              0);
    // Groups of 1024 blocks cut the last image into 128 groups, giving free runs many more
    // boundaries to cross than the 8192-block groups do.
    struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
            {"4k", {"-b", "4096"}},
            {"4k_tree", {"-b", "4096", "-d", tree}},
            {"1k_tree", {"-b", "1024", "-d", tree}},
            {"1k_small_groups_no_flex", {"-b", "1024", "-g", "1024", "-O", "^flex_bg", "-d", tree}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = dir.file(std::string(c.name) + ".img");
        ASSERT_TRUE(make_image(image, c.args));
        free_blocks_info ours, theirs;
        ASSERT_EQ(get_free_frag_of(image.c_str(), ours), 0);
        ASSERT_TRUE(e2freefrag_histogram(image, &theirs));
        expect_same(ours, theirs, "e2freefrag");
        // Two empty histograms would also agree, so the total shows that free space was really
        // found.
        uint64_t total = 0;
        for (unsigned i = 0; i < FREE_FRAG_CLASSES; i++) total += ours.block_nr[i];
        EXPECT_GT(total, 0u);
    }
}

// With clusters of 16 blocks the bitmap holds one bit per cluster: runs are
// still measured in blocks, and together they hold every free block the
// superblock counts.
TEST(FreeFragScan, BigallocCountsBlocks) {
    TempDir dir("vorta-freefrag");
    std::string tree = dir.file("tree");
    ASSERT_EQ(vorta_test::run_shell("mkdir -p " + tree +
                                    " && for i in $(seq 1 30); do "
                                    "head -c $((i * 9000)) /dev/zero > " +
                                    tree + "/f$i; done")
                      .status,
              0);
    std::string image = dir.file("bigalloc.img");
    // Calls the helper directly because this image is 256 MiB, not kImageMib. A cluster of 65536
    // bytes holds 16 blocks of 4096.
    ASSERT_TRUE(vorta_test::make_ext4_image(
            image, 256, {"-b", "4096", "-O", "bigalloc", "-C", "65536", "-d", tree}));
    auto dump = run_command({"dumpe2fs", "-h", image});
    ASSERT_EQ(dump.status, 0);
    size_t at = dump.out.find("Free blocks:");
    ASSERT_NE(at, std::string::npos);
    unsigned long long free_blocks = 0;
    // The space in the format matches any amount of padding between the label and the number.
    ASSERT_EQ(sscanf(dump.out.c_str() + at, "Free blocks: %llu", &free_blocks), 1);

    free_blocks_info info;
    ASSERT_EQ(get_free_frag_of(image.c_str(), info), 0);
    uint64_t total = 0, extents = 0;
    for (unsigned i = 0; i < FREE_FRAG_CLASSES; i++) {
        total += info.block_nr[i];
        extents += info.extent_nr[i];
    }
    // A scan that counted bitmap bits as blocks would arrive at a sixteenth of this number.
    EXPECT_EQ(total, free_blocks);
    EXPECT_GT(extents, 0u);
}

// Global because the logger callback is a plain function with no argument for the test's own data.
std::vector<std::string> g_logged;

// Keeps the priority in front of the text, so an error, priority 6, is stored as "6 ..." and the
// tests check level and wording in one comparison.
void capture_log(const struct __android_logger_data* data, const char* message) {
    g_logged.push_back(std::to_string(data->priority) + " " + message);
}

class FreeFragFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logged.clear();
        __android_log_set_logger(capture_log);
    }
    // The logger is set for the whole process; left in place, it would go on collecting the lines
    // of later tests.
    void TearDown() override { __android_log_set_logger(__android_log_stderr_logger); }
    TempDir dir{"vorta-freefrag"};
};

TEST_F(FreeFragFailure, OpenFailsWithOffset2000) {
    std::string zeros = dir.file("zeros.img");
    // A megabyte of zeros is long enough for the superblock to be read, so the open fails on the
    // magic number and not on a short read.
    ASSERT_TRUE(write_file(zeros, std::string(1 << 20, '\0')));
    struct {
        std::string device;
        long code;
        std::string text;
    } cases[] = {
            {zeros, EXT2_ET_BAD_MAGIC, "Bad magic number in super-block"},
            {dir.file("missing.img"), ENOENT, "No such file or directory"},
    };
    for (const auto& c : cases) {
        // SetUp clears the log once per test, but the count of two lines below is per case.
        g_logged.clear();
        free_blocks_info info;
        EXPECT_EQ(get_free_frag_of(c.device.c_str(), info), (int)(c.code + 2000)) << c.device;
        // The failure's line, then what the code means.
        ASSERT_EQ(g_logged.size(), 2u) << c.device;
        EXPECT_EQ(g_logged[0], "6 error while opening filesystem: " + c.device + ". error " +
                                       std::to_string(c.code));
        EXPECT_EQ(g_logged[1], "6 ext2fs error " + std::to_string(c.code) + ": " + c.text);
    }
}

TEST_F(FreeFragFailure, DamagedBitmapGivesOffset3000) {
    std::string image = dir.file("fs.img");
    // With metadata_csum the group descriptor holds a checksum of the bitmap, which is what
    // exposes the damage when the bitmap is read.
    ASSERT_TRUE(make_image(image, {"-b", "1024", "-O", "metadata_csum"}));
    auto dump = run_command({"dumpe2fs", image});
    ASSERT_EQ(dump.status, 0);
    unsigned long long bitmap = 0;
    size_t at = dump.out.find("Block bitmap at ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(sscanf(dump.out.c_str() + at, "Block bitmap at %llu", &bitmap), 1);
    // The seek counts in units of bs, which equals the image's block size: block 100 would start
    // at byte 102400. Without notrunc, dd would cut the image off after the 14 bytes written.
    ASSERT_EQ(vorta_test::run_shell("printf 'damaged bitmap' | dd of=" + image + " bs=1024 seek=" +
                                    std::to_string(bitmap) + " conv=notrunc status=none")
                      .status,
              0);
    free_blocks_info info;
    // The superblock is untouched, so the open succeeds and the offset is 3000 for the bitmap
    // read, not 2000.
    EXPECT_EQ(get_free_frag_of(image.c_str(), info),
              (int)(EXT2_ET_BLOCK_BITMAP_CSUM_INVALID + 3000));
    ASSERT_EQ(g_logged.size(), 2u);
    EXPECT_EQ(g_logged[0], "6 error while read block bitmap,ret " +
                                   std::to_string((long)EXT2_ET_BLOCK_BITMAP_CSUM_INVALID));
    EXPECT_EQ(g_logged[1], "6 ext2fs error " +
                                   std::to_string((long)EXT2_ET_BLOCK_BITMAP_CSUM_INVALID) +
                                   ": Block bitmap checksum does not match bitmap");
}

}  // namespace
