// The order in which the group-ordered scan visits block groups, the inodes
// it returns from each group, and its answers to bad handles.

#include <string>
#include <vector>

#include "lookup/group_scan.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

// The tests run the group-ordered inode scan over small images and compare the groups and inodes
// it returns with lists worked out by hand. scan_all does the work for most of them: it opens a
// scan, steps it until inode 0 or an error, closes it and hands back a Visit. The filesystem
// handle and the cache are owned by guard objects that must outlive the scan using them. Images
// are changed with debugfs before the handle under test is opened.
struct FsHandle {
    ext2_filsys fs = nullptr;
    // A constructor cannot use ASSERT, so a failed open is recorded and leaves fs null; each test
    // must check h.fs before using it.
    explicit FsHandle(const std::string& image) {
        errcode_t r = ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs);
        if (r) {
            ADD_FAILURE() << "ext2fs_open " << image << ": " << r;
            fs = nullptr;
        }
    }
    ~FsHandle() {
        if (fs) ext2fs_close_free(&fs);
    }
};

struct CacheGuard {
    ext2_block_group_cache* cache = ext2fs_create_block_group_cache(16);
    // `groups` most recent first.
    explicit CacheGuard(const std::vector<dgrp_t>& groups) {
        // Referencing a group puts it at the front of the cache, so the list is fed in from its
        // end: for {5, 9}, 9 goes in first and 5 ends up at the head.
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
            ext2fs_block_group_reference(cache, *it);
        }
    }
    ~CacheGuard() { ext2fs_release_block_group_cache(cache); }
};

// What one scan returned. Because `groups` gains an entry whenever the group changes, a group
// entered twice would appear twice and fail the comparison with the expected order.
struct Visit {
    std::vector<dgrp_t> groups;  // in the order entered, one per run of inodes
    std::vector<ext2_ino_t> inodes;
    std::vector<ext2_ino_t> in_bad_blocks;  // returned with the bad-block code, zeroed
    bool group_matches_inode = true;
    errcode_t error = 0;
};

// A null cache is a valid argument and means no preferred groups. When the open fails there is no
// scan to close, so the error is returned at once.
Visit scan_all(ext2_filsys fs, dgrp_t start, ext2_block_group_cache* cache) {
    Visit v;
    ext2_inode_scan_ex_t scan = nullptr;
    v.error = ext2fs_open_inode_scan_ex(fs, 0, start, cache, &scan);
    if (v.error) return v;
    const ext2_ino_t ipg = fs->super->s_inodes_per_group;
    for (;;) {
        ext2_ino_t ino = 0;
        struct ext2_inode inode;
        // A value no test image has as a group, so a call that returned an inode without setting
        // the group would clear group_matches_inode.
        dgrp_t group = 0xdeadbeef;
        errcode_t r = ext2fs_get_next_inode_ex(scan, &ino, &inode, &group);
        // This code concerns one inode and doesn't end the scan. An inode that comes back without
        // being zeroed is left out of both lists, so the total checked by the bad-block test would
        // fall short.
        if (r == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) {
            std::vector<char> zeros(sizeof(inode), 0);
            if (memcmp(&inode, zeros.data(), sizeof(inode)) == 0) v.in_bad_blocks.push_back(ino);
            continue;
        }
        if (r) {
            v.error = r;
            break;
        }
        // Success with inode 0 is the end of the scan, as inode numbers start at 1.
        if (ino == 0) break;
        // The subtraction is needed because numbering starts at 1: with 16 inodes per group, inode
        // 48 gives 47 / 16 = 2 and inode 49 gives 3.
        if (group != (ino - 1) / ipg) v.group_matches_inode = false;
        if (v.groups.empty() || v.groups.back() != group) v.groups.push_back(group);
        v.inodes.push_back(ino);
    }
    ext2fs_close_inode_scan_ex(scan);
    return v;
}

// Every inode of each visited group, in rising order, group after group.
std::vector<ext2_ino_t> all_inodes_of(const std::vector<dgrp_t>& groups, ext2_ino_t ipg) {
    std::vector<ext2_ino_t> out;
    for (dgrp_t g : groups) {
        // Group 3 with 16 inodes per group yields 49 to 64.
        for (ext2_ino_t i = 1; i <= ipg; i++) out.push_back(g * ipg + i);
    }
    return out;
}

// Twelve groups of 1 KiB blocks, 16 inodes each, and no group descriptor
// checksums, so every group yields all its inodes.
class TwelveGroups : public ::testing::Test {
  protected:
    // One image serves all the tests of this class, which open it read-only. Its 12288 blocks of 1
    // KiB make twelve groups of 1024, and 192 inodes divide into 16 for each.
    static void SetUpTestSuite() {
        dir_ = new TempDir("vorta-scan");
        image_ = dir_->file("twelve.img");
        ASSERT_TRUE(
                vorta_test::make_ext4_image(image_, 12,
                                            {"-b", "1024", "-g", "1024", "-N", "192", "-O",
                                             "^metadata_csum,^uninit_bg,^resize_inode,^flex_bg"}));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
    static std::string image_;
};
TempDir* TwelveGroups::dir_ = nullptr;
std::string TwelveGroups::image_;

// Without a usable cached group the scan starts at `start` and goes down, wrapping from 0 to the
// last group. With one, the cached groups come first, most recent first, then the descent begins
// at start - 1, so an uncached start group comes last. For cache {5, 9} and start 7 that is 5, 9,
// then 6, 4, 3, 2, 1, 0, 11, 10, 8 and finally 7.
TEST_F(TwelveGroups, VisitOrders) {
    FsHandle h(image_);
    ASSERT_NE(nullptr, h.fs);
    // The expected lists are written for exactly this layout, so a different result from mkfs
    // stops the test here.
    ASSERT_EQ(12u, h.fs->group_desc_count);
    ASSERT_EQ(16u, h.fs->super->s_inodes_per_group);

    struct Case {
        const char* name;
        dgrp_t start;
        bool with_cache;
        std::vector<dgrp_t> cache;  // most recent first
        std::vector<dgrp_t> order;
    };
    const std::vector<Case> cases = {
            {"no cache, start 7", 7, false, {}, {7, 6, 5, 4, 3, 2, 1, 0, 11, 10, 9, 8}},
            {"empty cache, start 7", 7, true, {}, {7, 6, 5, 4, 3, 2, 1, 0, 11, 10, 9, 8}},
            {"cache 5 then 9, start 7", 7, true, {5, 9}, {5, 9, 6, 4, 3, 2, 1, 0, 11, 10, 8, 7}},
            {"cache holds only the start group",
             3,
             true,
             {3},
             {3, 2, 1, 0, 11, 10, 9, 8, 7, 6, 5, 4}},
            {"start 0, empty cache", 0, true, {}, {0, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
            {"start at the last group", 11, false, {}, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
            {"cache holds 0 and the wrap passes it",
             1,
             true,
             {0, 11},
             {0, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
            {"groups the filesystem lacks are ignored",
             7,
             true,
             {40, 5, 12},
             {5, 6, 4, 3, 2, 1, 0, 11, 10, 9, 8, 7}},
            {"a cache of only foreign groups acts as empty",
             2,
             true,
             {99},
             {2, 1, 0, 11, 10, 9, 8, 7, 6, 5, 4, 3}},
    };
    for (const auto& c : cases) {
        CacheGuard cache(c.cache);
        // The guard makes a cache in every case; with_cache decides whether the scan sees it,
        // which keeps "no cache" apart from "empty cache".
        Visit v = scan_all(h.fs, c.start, c.with_cache ? cache.cache : nullptr);
        EXPECT_EQ(0, v.error) << c.name;
        EXPECT_EQ(c.order, v.groups) << c.name;
        EXPECT_EQ(all_inodes_of(c.order, 16), v.inodes) << c.name;
        EXPECT_TRUE(v.group_matches_inode) << c.name;
    }
}

// With every group cached, nothing is left for the descent, and start group 6 has no influence on
// the order.
TEST_F(TwelveGroups, FullCacheStillEntersEveryGroupOnce) {
    FsHandle h(image_);
    ASSERT_NE(nullptr, h.fs);
    std::vector<dgrp_t> all = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    CacheGuard cache(all);
    Visit v = scan_all(h.fs, 6, cache.cache);
    EXPECT_EQ(0, v.error);
    EXPECT_EQ(all, v.groups);
}

TEST_F(TwelveGroups, KeepsReturningTheEndAndTheCacheIsLeftAlone) {
    FsHandle h(image_);
    ASSERT_NE(nullptr, h.fs);
    CacheGuard cache({5, 9});
    ext2_inode_scan_ex_t scan = nullptr;
    ASSERT_EQ(0, ext2fs_open_inode_scan_ex(h.fs, 1, 7, cache.cache, &scan));
    // Starts as nonzero so that the 0 found at the end is known to be written by the scan.
    ext2_ino_t ino = 1;
    struct ext2_inode inode;
    dgrp_t group = 0;
    unsigned n = 0;
    while (ext2fs_get_next_inode_ex(scan, &ino, &inode, &group) == 0 && ino) n++;
    EXPECT_EQ(192u, n);
    // A marker that is no group of this image, so a write by the next call would be noticed.
    group = 77;
    EXPECT_EQ(0, ext2fs_get_next_inode_ex(scan, &ino, &inode, &group));
    EXPECT_EQ(0u, ino);
    EXPECT_EQ(77u, group);  // not written at the end
    ext2fs_close_inode_scan_ex(scan);
    // The scan entered all twelve groups, yet the cache still holds its two with 5 at the head:
    // scanning neither adds groups nor reorders them.
    EXPECT_EQ(2, cache.cache->count);
    EXPECT_EQ(5u, cache.cache->list->group);
}

TEST_F(TwelveGroups, LargerRecordsCopyTheWholeInode) {
    FsHandle h(image_);
    ASSERT_NE(nullptr, h.fs);
    ext2_inode_scan_ex_t scan = nullptr;
    ASSERT_EQ(0, ext2fs_open_inode_scan_ex(h.fs, 0, 0, nullptr, &scan));
    struct ext2_inode_large large;
    ext2_ino_t ino = 0;
    // Differs from the expected group 0, so the check below proves that the call set it.
    dgrp_t group = 9;
    // Inode 2 is the root directory.
    ASSERT_EQ(0, ext2fs_get_next_inode_full_ex(scan, &ino, (struct ext2_inode*)&large,
                                               sizeof(large), &group));
    ASSERT_EQ(0, ext2fs_get_next_inode_full_ex(scan, &ino, (struct ext2_inode*)&large,
                                               sizeof(large), &group));
    EXPECT_EQ(2u, ino);
    EXPECT_EQ(0u, group);
    EXPECT_TRUE(LINUX_S_ISDIR(large.i_mode));
    // This field lies beyond the base inode structure, so together with the directory mode it
    // shows that the extra part was copied too.
    EXPECT_GT(large.i_extra_isize, 0);
    ext2fs_close_inode_scan_ex(scan);
}

TEST_F(TwelveGroups, BadHandlesAndArguments) {
    FsHandle h(image_);
    ASSERT_NE(nullptr, h.fs);
    ext2_inode_scan_ex_t scan = nullptr;
    // Groups are numbered 0 to 11, so 12 is the first start that must be refused, and `scan` stays
    // null.
    EXPECT_EQ(EXT2_ET_INVALID_ARGUMENT, ext2fs_open_inode_scan_ex(h.fs, 0, 12, nullptr, &scan));
    EXPECT_EQ(nullptr, scan);

    struct struct_ext2_filsys fake_fs;
    // All zero means no magic number; the open must reject the handle on that before it relies on
    // the other members.
    memset(&fake_fs, 0, sizeof(fake_fs));
    EXPECT_EQ(EXT2_ET_MAGIC_EXT2FS_FILSYS,
              ext2fs_open_inode_scan_ex(&fake_fs, 0, 0, nullptr, &scan));

    alignas(8) char fake_scan[256];
    // A zeroed buffer takes the place of a scan handle. The magic check has to come first, as
    // nothing else in it is usable.
    memset(fake_scan, 0, sizeof(fake_scan));
    ext2_ino_t ino;
    struct ext2_inode inode;
    dgrp_t group;
    EXPECT_EQ(EXT2_ET_MAGIC_INODE_SCAN,
              ext2fs_get_next_inode_ex((ext2_inode_scan_ex_t)fake_scan, &ino, &inode, &group));
    // Closing null must do nothing, so callers can close without a test of their own.
    ext2fs_close_inode_scan_ex(nullptr);
}

// With group descriptor checksums, a group marked INODE_UNINIT or whose
// unused-inode count reaches the inodes per group yields nothing, and a
// group with some unused inodes yields only the ones below them.
TEST(GroupScanChecksums, UninitialisedAndPartlyUsedGroups) {
    TempDir dir("vorta-scan-csum");
    std::string image = dir.file("csum.img");
    // In the script that follows, the checksum is recalculated last for each group because it
    // covers the flags and the unused count set before it.
    ASSERT_TRUE(vorta_test::make_ext4_image(
            image, 12, {"-b", "1024", "-g", "1024", "-N", "192", "-O", "metadata_csum"}));
    // Group 3: initialised, 12 of 16 inodes unused. Group 5: initialised but
    // every inode unused.
    // 6 keeps BLOCK_UNINIT and ITABLE_ZEROED, drops INODE_UNINIT.
    vorta_test::debugfs_script(
            image, {"set_bg 3 flags 6", "set_bg 3 itable_unused 12", "set_bg 3 checksum calc",
                    "set_bg 5 flags 6", "set_bg 5 itable_unused 16", "set_bg 5 checksum calc"});

    // Opened after debugfs has finished, so the handle holds the edited descriptors.
    FsHandle h(image);
    ASSERT_NE(nullptr, h.fs);
    ASSERT_TRUE(ext2fs_has_group_desc_csum(h.fs));
    ASSERT_EQ(12u, h.fs->group_desc_count);
    ASSERT_EQ(16u, h.fs->super->s_inodes_per_group);
    // The expected results rely on mkfs having left these groups uninitialised, which is confirmed
    // here.
    for (dgrp_t g = 1; g < 12; g++) {
        if (g == 3 || g == 5) continue;
        ASSERT_TRUE(ext2fs_bg_flags_test(h.fs, g, EXT2_BG_INODE_UNINIT)) << g;
    }
    ASSERT_FALSE(ext2fs_bg_flags_test(h.fs, 3, EXT2_BG_INODE_UNINIT));
    // How many inodes group 0 uses is up to mkfs, so it is read from the descriptor and not
    // written as a constant.
    ext2_ino_t used0 = 16 - ext2fs_bg_itable_unused(h.fs, 0);

    // Start in an uninitialised group: it is entered and yields nothing.
    Visit v = scan_all(h.fs, 7, nullptr);
    EXPECT_EQ(0, v.error);
    // From 7 the scan goes down through every group, but 3 and 0 alone return inodes, so no others
    // show up in the list.
    EXPECT_EQ((std::vector<dgrp_t>{3, 0}), v.groups);
    // Group 3 starts at inode 3 * 16 + 1 = 49, and 16 - 12 = 4 inodes are in use.
    std::vector<ext2_ino_t> expected = {49, 50, 51, 52};
    for (ext2_ino_t i = 1; i <= used0; i++) expected.push_back(i);
    EXPECT_EQ(expected, v.inodes);

    // A cache of uninitialised groups costs their entries but nothing else.
    CacheGuard cache({9, 5, 0});
    v = scan_all(h.fs, 4, cache.cache);
    EXPECT_EQ(0, v.error);
    // The cached groups 9 and 5 yield nothing, 0 comes next as the last cached one, and the
    // descent from 3 finds group 3 at once.
    EXPECT_EQ((std::vector<dgrp_t>{0, 3}), v.groups);
}

TEST(GroupScanOneGroup, ReturnsItsInodesThenTheEnd) {
    TempDir dir("vorta-scan-one");
    std::string image = dir.file("one.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(
            image, 16, {"-b", "4096", "-N", "64", "-O", "^metadata_csum,^uninit_bg"}));
    FsHandle h(image);
    ASSERT_NE(nullptr, h.fs);
    ASSERT_EQ(1u, h.fs->group_desc_count);
    // Read from the superblock because mkfs may round the inode count it was asked for.
    ext2_ino_t ipg = h.fs->super->s_inodes_per_group;
    CacheGuard cache({0});
    // With a single group, stepping down from 0 wraps to 0 again; in both runs the group must
    // still be returned just once.
    for (ext2_block_group_cache* c : {(ext2_block_group_cache*)nullptr, cache.cache}) {
        Visit v = scan_all(h.fs, 0, c);
        EXPECT_EQ(0, v.error);
        EXPECT_EQ(std::vector<dgrp_t>{0}, v.groups);
        EXPECT_EQ(all_inodes_of({0}, ipg), v.inodes);
    }
}

}  // namespace

namespace {

// A block of group 3's inode table listed in the bad-blocks inode: its four
// inodes come back zeroed with the bad-block code, and the scan goes on.
TEST(GroupScanBadBlocks, InodesInABadTableBlock) {
    TempDir dir("vorta-scan-bad");
    std::string image = dir.file("bad.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(
            image, 12,
            {"-b", "1024", "-g", "1024", "-N", "192", "-O", "^metadata_csum,^uninit_bg"}));
    blk64_t table;
    {
        // The block scope closes this handle before debugfs writes to the image; a second one is
        // opened afterwards to see the change.
        FsHandle h(image);
        ASSERT_NE(nullptr, h.fs);
        // Four inodes per table block is what places 49 to 52 in group 3's first block and 53 to
        // 56 in its second.
        ASSERT_EQ(4u, h.fs->blocksize / EXT2_INODE_SIZE(h.fs->super));
        table = ext2fs_inode_table_loc(h.fs, 3);
    }
    // The second block of the table holds inodes 53 to 56.
    vorta_test::debugfs(image, "sif <1> block[0] " + std::to_string(table + 1), true);

    FsHandle h(image);
    ASSERT_NE(nullptr, h.fs);
    // Starting at 3 meets the bad block in the very first group; starting at 0 reaches it after
    // moving through other groups.
    for (dgrp_t start : {3u, 0u}) {
        Visit v = scan_all(h.fs, start, nullptr);
        EXPECT_EQ(0, v.error);
        // The 188 good inodes and the 4 bad ones must add up to 192, so none is skipped around the
        // bad block.
        EXPECT_EQ(192u, v.inodes.size() + v.in_bad_blocks.size());
        EXPECT_EQ((std::vector<ext2_ino_t>{53, 54, 55, 56}), v.in_bad_blocks);
    }
}

}  // namespace
