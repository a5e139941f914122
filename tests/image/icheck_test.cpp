// Blocks to owning extents on a small image whose files are laid out block
// by block with debugfs: clipped pieces, sorted results, every kind of block
// that refuses a range, the table's limit, a damaged inode, and the
// counters and caches after a lookup.

#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "lookup/icheck.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

// A run of len blocks: logical block lblk + k lies at physical block pblk + k.
struct Ext {
    uint64_t lblk, pblk, len;
};

// An inode written directly into the inode table: a regular file with an
// empty extent root that debugfs then maps block by block.
void add_extent_file(std::vector<std::string>* cmds, ext2_ino_t ino,
                     const std::vector<Ext>& extents) {
    std::string i = "<" + std::to_string(ino) + ">";
    for (const auto& e : extents)
        cmds->push_back("setb " + std::to_string(e.pblk) + " " + std::to_string(e.len));
    // The inode gets no directory entry; seti only marks it in use, which is enough for an inode
    // scan to meet it. block[0] and block[1] hold the header of the empty extent root, so they
    // have to be in place before any bmap command touches the file.
    cmds->insert(cmds->end(), {"sif " + i + " mode 0100644", "sif " + i + " links_count 1",
                               "sif " + i + " flags 0x80000", "sif " + i + " block[0] 0xF30A",
                               "sif " + i + " block[1] 4", "seti " + i});
}

void map_extent_file(std::vector<std::string>* cmds, ext2_ino_t ino,
                     const std::vector<Ext>& extents) {
    std::string i = "<" + std::to_string(ino) + ">";
    // debugfs maps one block per command, and neighbours that continue each other both logically
    // and physically end up in one extent. The 20 blocks of kF become a single extent that way.
    // The six separate blocks of kTree don't fit the four entries of the root, which forces a leaf
    // block.
    for (const auto& e : extents) {
        for (uint64_t k = 0; k < e.len; k++) {
            cmds->push_back("sif " + i + " bmap[" + std::to_string(e.lblk + k) + "] " +
                            std::to_string(e.pblk + k));
        }
    }
}

// Reading stops at the first word that is not a number, so an error text from debugfs gives an
// empty list, which the callers check for.
std::vector<uint64_t> numbers_in(const std::string& text) {
    std::vector<uint64_t> out;
    std::istringstream in(text);
    uint64_t n;
    while (in >> n) out.push_back(n);
    return out;
}

// Layout (1 KiB blocks, 1024 per group, 16 inodes per group; group 5 holds
// blocks 5121-6144, group 6 blocks 6145-7168):
const ext2_ino_t kF = 17, kG = 18, kB = 19, kA = 20, kTree = 21, kXattr = 22, kMapped = 23,
                 kBadHeader = 24, kAfterBad = 25, kEven = 26, kOdd = 27, kUnwritten = 28;
// An inode's group is (ino - 1) / 16: 48/16 = 3 for inode 49 and 144/16 = 9 for inode 145, while
// inodes 17 to 28 all fall in group 1. The tests depend on these owners lying on both sides of
// group 5.
const ext2_ino_t kLeft1 = 49, kLeft2 = 50, kRight = 145;  // groups 3, 3, 9
const uint64_t kXattrBlock = 5585, kMappedBlock = 5590, kWide = 6200;

// The image is built once and only read by the tests. The lookup works on globals, so each test
// opens g_fs again and gets a new table and new caches. The counters are not reset, which is why
// tests compare them with values taken beforehand.
class IcheckImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("vorta-icheck");
        image_ = dir_->file("icheck.img");
        ASSERT_TRUE(vorta_test::make_ext4_image(
                image_, 12,
                {"-b", "1024", "-g", "1024", "-N", "192", "-O", "^metadata_csum,^uninit_bg"}));
        // kB has the lower inode number but starts at 5541, while kA starts at 5540, so a scan in
        // inode order finds their blocks out of order and the result has to be sorted. kTree
        // leaves a gap after every block to keep its extents from merging.
        std::vector<std::pair<ext2_ino_t, std::vector<Ext>>> files = {
                {kF, {{10, 5500, 20}}},
                {kG, {{0, 5520, 10}}},
                {kB, {{0, 5541, 1}, {1, 5543, 1}}},
                {kA, {{0, 5540, 1}, {1, 5542, 1}}},
                {kTree,
                 {{0, 5560, 1},
                  {2, 5562, 1},
                  {4, 5564, 1},
                  {6, 5566, 1},
                  {8, 5568, 1},
                  {10, 5570, 1}}},
                {kXattr, {{0, 5580, 2}}},
                {kAfterBad, {{0, 5600, 5}}},
                {kLeft1, {{0, 5700, 1}}},
                {kLeft2, {{0, 5701, 1}}},
                {kRight, {{0, 5702, 1}}},
        };
        // The two files alternate block by block from 6200 on, so together they cover the run
        // without a hole. Within one file neither logical nor physical blocks are adjacent, so
        // each block stays an extent of its own and needs its own table entry.
        std::vector<Ext> even, odd;
        for (uint64_t k = 0; k < 65; k++) {
            even.push_back({2 * k, kWide + 2 * k, 1});
            odd.push_back({2 * k, kWide + 2 * k + 1, 1});
        }
        // One more block for kEven, ending the run at 6330 and making it 131 blocks long.
        even.push_back({130, kWide + 130, 1});
        files.push_back({kEven, even});
        files.push_back({kOdd, odd});

        // Every data block is marked in use before any tree block is
        // allocated, so no tree block lands in a range a test asks about.
        std::vector<std::string> cmds;
        for (const auto& f : files) add_extent_file(&cmds, f.first, f.second);
        for (const auto& f : files) map_extent_file(&cmds, f.first, f.second);
        std::string x = "<" + std::to_string(kXattr) + ">";
        cmds.insert(cmds.end(), {"setb " + std::to_string(kXattrBlock),
                                 "sif " + x + " file_acl " + std::to_string(kXattrBlock)});
        std::string m = "<" + std::to_string(kMapped) + ">";
        // Unlike the other files this one gets no flags, so block[0] is a plain block pointer and
        // not an extent header.
        cmds.insert(cmds.end(),
                    {"setb " + std::to_string(kMappedBlock), "sif " + m + " mode 0100644",
                     "sif " + m + " links_count 1",
                     "sif " + m + " block[0] " + std::to_string(kMappedBlock), "seti " + m});
        std::string b = "<" + std::to_string(kBadHeader) + ">";
        // Set up like add_extent_file does it, except that block[0] holds a wrong header value.
        // Its number, 24, puts it right before kAfterBad, so a scan meets the damage before it
        // reaches that file's blocks.
        cmds.insert(cmds.end(), {"sif " + b + " mode 0100644", "sif " + b + " links_count 1",
                                 "sif " + b + " flags 0x80000", "sif " + b + " block[0] 0x1234",
                                 "sif " + b + " block[1] 4", "seti " + b, "mkdir d"});
        // Preallocated, never written blocks: an uninitialised extent.
        add_extent_file(&cmds, kUnwritten, {});
        // Logical blocks 0 to 7. debugfs chooses where they go, so the test that uses them asks
        // for their position first.
        cmds.push_back("fallocate <" + std::to_string(kUnwritten) + "> 0 7");
        vorta_test::debugfs_script(image_, cmds);

        // The positions of the directory and of the journal, inode 8, are chosen by the tools, so
        // they are read back after the script has run.
        auto dir_blocks = numbers_in(vorta_test::debugfs(image_, "blocks /d"));
        auto journal_blocks = numbers_in(vorta_test::debugfs(image_, "blocks <8>"));
        ASSERT_FALSE(dir_blocks.empty());
        ASSERT_FALSE(journal_blocks.empty());
        dir_block_ = dir_blocks[0];
        // Taken from the middle of the list because the test also asks for the block after it,
        // which should belong to the journal too.
        journal_block_ = journal_blocks[journal_blocks.size() / 2];
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(0, ext2fs_open(image_.c_str(), 0, 0, 0, unix_io_manager, &g_fs));
        // The group numbers in the layout above hold only with 12 groups of 16 inodes, so a
        // different result from mke2fs stops the test here.
        ASSERT_EQ(12u, g_fs->group_desc_count);
        ASSERT_EQ(16u, g_fs->super->s_inodes_per_group);
        // One slot more than the lookup may use, to see it is never written.
        swap_blocks_info = static_cast<swap_block_info*>(
                calloc(SWAP_BLOCKS_INFO_MAX + 1, sizeof(swap_block_info)));
        ASSERT_NE(nullptr, swap_blocks_info);
        create_check_cache();
    }
    void TearDown() override {
        // Each global is put back to null, since later tests in the same process use the same
        // ones. g_fs is checked because TearDown also runs after a failed open.
        release_check_cache();
        free(swap_blocks_info);
        swap_blocks_info = nullptr;
        if (g_fs) ext2fs_close_free(&g_fs);
    }

    // Clears the whole table, spare slot included, so anything found there afterwards comes from
    // this call. The marker lets logged_after return only this lookup's messages. The result is
    // the number of entries, or -2 when the range is refused.
    int lookup(dgrp_t group, uint64_t start, uint64_t end) {
        memset(swap_blocks_info, 0, (SWAP_BLOCKS_INFO_MAX + 1) * sizeof(swap_block_info));
        vorta::log.log(LOG_PRIO_VERBOSE, "-- lookup --");
        return enhance_icheck(group, start, end);
    }

    // The leaf block of kTree's extent tree, read through the library.
    uint64_t tree_leaf_block() {
        ext2_extent_handle_t h;
        EXPECT_EQ(0, ext2fs_extent_open(g_fs, kTree, &h));
        struct ext2fs_extent e;
        // In a tree with a leaf block the first root entry is an index, and its e_pblk is the leaf
        // itself. If kTree still fitted in its root, this entry would be a data extent, which the
        // next check catches.
        EXPECT_EQ(0, ext2fs_extent_get(h, EXT2_EXTENT_ROOT, &e));
        EXPECT_FALSE(e.e_flags & EXT2_EXTENT_FLAGS_LEAF);
        ext2fs_extent_free(h);
        return e.e_pblk;
    }

    static TempDir* dir_;
    static std::string image_;
    static uint64_t dir_block_, journal_block_;
};
TempDir* IcheckImage::dir_ = nullptr;
std::string IcheckImage::image_;
uint64_t IcheckImage::dir_block_ = 0;
uint64_t IcheckImage::journal_block_ = 0;

// A copy of a table entry that can be compared and printed. It leaves out the status, which
// pieces() checks on its own.
struct Piece {
    uint64_t pblk, lblk;
    int32_t len;
    uint32_t ino, group;
    bool operator==(const Piece& o) const {
        return pblk == o.pblk && lblk == o.lblk && len == o.len && ino == o.ino && group == o.group;
    }
};
std::ostream& operator<<(std::ostream& os, const Piece& p) {
    return os << "{pblk " << p.pblk << " lblk " << p.lblk << " len " << p.len << " ino " << p.ino
              << " group " << p.group << "}";
}

std::vector<Piece> pieces(int count) {
    std::vector<Piece> out;
    for (int i = 0; i < count; i++) {
        const auto& e = swap_blocks_info[i];
        EXPECT_EQ(0, e.status);
        out.push_back({e.pblk, e.lblk, e.len, e.ino, e.ino_group});
    }
    return out;
}

TEST_F(IcheckImage, MovableRangesAreClippedAndSorted) {
    struct Case {
        const char* name;
        uint64_t start, end;
        std::vector<Piece> expected;
    };
    // The cut cases follow from kF mapping logical 10 to 5500: a range starting at 5505 begins 5
    // blocks in, so it reports logical 15 and length 10. For 5510 to 5525 the first piece covers
    // 10 blocks up to 5519 and the remaining 6 come from kG.
    const std::vector<Case> cases = {
            {"one extent exactly", 5500, 5519, {{5500, 10, 20, kF, 1}}},
            {"inside one extent, cut on both sides", 5505, 5514, {{5505, 15, 10, kF, 1}}},
            {"one block", 5519, 5519, {{5519, 29, 1, kF, 1}}},
            {"cut at the start of one, the end of the next",
             5510,
             5525,
             {{5510, 20, 10, kF, 1}, {5520, 0, 6, kG, 1}}},
            {"interleaved, the higher file found first",
             5540,
             5543,
             {{5540, 0, 1, kA, 1}, {5541, 0, 1, kB, 1}, {5542, 1, 1, kA, 1}, {5543, 1, 1, kB, 1}}},
            {"data around an extent-tree file", 5562, 5562, {{5562, 2, 1, kTree, 1}}},
            {"data of a file with an xattr block", 5580, 5581, {{5580, 0, 2, kXattr, 1}}},
    };
    for (const auto& c : cases) {
        int n = lookup(1, c.start, c.end);
        ASSERT_EQ((int)c.expected.size(), n) << c.name;
        EXPECT_EQ(c.expected, pieces(n)) << c.name;
    }
}

TEST_F(IcheckImage, UninitialisedExtentIsMovable) {
    auto blocks =
            numbers_in(vorta_test::debugfs(image_, "blocks <" + std::to_string(kUnwritten) + ">"));
    ASSERT_EQ(8u, blocks.size());
    // Eight blocks whose first and last are 7 apart form one run, so a single entry can be
    // expected. The lookup starts at the second block, which gives logical 1 and length 7.
    ASSERT_EQ(blocks.front() + 7, blocks.back());
    ASSERT_EQ(1, lookup(2, blocks.front() + 1, blocks.back()));
    EXPECT_EQ((Piece{blocks.front() + 1, 1, 7, kUnwritten, 1}), pieces(1)[0]);
}

TEST_F(IcheckImage, UnmovableBlocksRefuseTheRange) {
    struct Case {
        const char* name;
        uint64_t start, end;
        int slot_status;      // status left in the slot after the entries
        ext2_ino_t slot_ino;  // 0: not checked
    };
    uint64_t leaf = tree_leaf_block();
    // The last two cases leave no refusing find in the table. Blocks 5530 and 5531 belong to
    // nobody, as kG ends at 5529, and the block-mapped file is not reported as an owner. There the
    // refusal comes from blocks that are still unaccounted for at the end.
    const std::vector<Case> cases = {
            {"a directory block", dir_block_, dir_block_, SWAP_BLOCK_NOT_REGULAR, 0},
            {"an extent-tree leaf block", leaf, leaf, SWAP_BLOCK_EXTENT_TREE, kTree},
            {"an extended-attribute block", kXattrBlock, kXattrBlock, SWAP_BLOCK_XATTR, kXattr},
            {"the journal", journal_block_, journal_block_ + 1, SWAP_BLOCK_RESERVED_INODE, 8},
            {"data then a free block", 5528, 5531, SWAP_BLOCK_MOVABLE, 0},
            {"a block-mapped file's block", kMappedBlock, kMappedBlock, SWAP_BLOCK_MOVABLE, 0},
    };
    for (const auto& c : cases) {
        // A refused range must leave the statistics and the cache as they were, even if some of
        // its blocks had already been matched to an owner.
        uint64_t total = totalIcheckNum, left = icheckLeftNum, right = icheckRightNum,
                 hit = icheckHitNum, cached = icheckCacheHitNum;
        int cache_count = g_icheck_cache->count;
        EXPECT_EQ(-2, lookup(1, c.start, c.end)) << c.name;
        std::vector<std::string> logs = vorta_test::logged_after("-- lookup --");
        std::string refusal = "some blocks in range " + std::to_string(c.start) + " - " +
                              std::to_string(c.end) +
                              " can not find corresponding inode or can not be moved";
        EXPECT_NE(logs.end(), std::find(logs.begin(), logs.end(), refusal)) << c.name;
        // The slot after the recorded entries holds the refusing find.
        int slot = 0;
        while (slot < SWAP_BLOCKS_INFO_MAX && swap_blocks_info[slot].len) slot++;
        EXPECT_EQ(c.slot_status, swap_blocks_info[slot].status) << c.name;
        if (c.slot_ino) {
            EXPECT_EQ(c.slot_ino, swap_blocks_info[slot].ino) << c.name;
        }
        EXPECT_EQ(total, totalIcheckNum) << c.name;
        EXPECT_EQ(left, icheckLeftNum) << c.name;
        EXPECT_EQ(right, icheckRightNum) << c.name;
        EXPECT_EQ(hit, icheckHitNum) << c.name;
        EXPECT_EQ(cached, icheckCacheHitNum) << c.name;
        EXPECT_EQ(cache_count, g_icheck_cache->count) << c.name;
    }
}

TEST_F(IcheckImage, TableLimit) {
    int n = lookup(6, kWide, kWide + SWAP_BLOCKS_INFO_MAX - 1);
    ASSERT_EQ(SWAP_BLOCKS_INFO_MAX, n);
    // Entry 5, for example, is block 6205, which kOdd holds at logical 5 / 2 * 2 = 4.
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(kWide + i, swap_blocks_info[i].pblk);
        EXPECT_EQ(1, swap_blocks_info[i].len);
        EXPECT_EQ(i % 2 ? kOdd : kEven, swap_blocks_info[i].ino);
        EXPECT_EQ((uint64_t)(i / 2 * 2), swap_blocks_info[i].lblk);
    }
    EXPECT_EQ(0u, swap_blocks_info[SWAP_BLOCKS_INFO_MAX].pblk);

    // One block more means one entry more than the table may hold, so the range is refused and the
    // spare slot must still be all zero.
    EXPECT_EQ(-2, lookup(6, kWide, kWide + SWAP_BLOCKS_INFO_MAX));
    const swap_block_info& beyond = swap_blocks_info[SWAP_BLOCKS_INFO_MAX];
    EXPECT_EQ(0u, beyond.pblk);
    EXPECT_EQ(0u, beyond.ino);
    EXPECT_EQ(0, beyond.len);
    EXPECT_EQ(0, beyond.status);
}

TEST_F(IcheckImage, DamagedInodeIsLoggedAndPassedOver) {
    // Inode 24 fails to iterate just before inode 25 is read. The error is logged and the scan
    // goes on, so the owner behind it is still found.
    ASSERT_EQ(1, lookup(1, 5600, 5604));
    EXPECT_EQ((Piece{5600, 0, 5, kAfterBad, 1}), pieces(1)[0]);
    std::vector<std::string> logs = vorta_test::logged_after("-- lookup --");
    std::string expected = "error while calling ext2fs_block_iterate, retval is " +
                           std::to_string((long)EXT2_ET_EXTENT_HEADER_BAD);
    EXPECT_NE(logs.end(), std::find(logs.begin(), logs.end(), expected));
}

TEST_F(IcheckImage, CountersAndCachesAfterSuccess) {
    uint64_t total = totalIcheckNum, left = icheckLeftNum, right = icheckRightNum,
             hit = icheckHitNum, cached = icheckCacheHitNum;
    // With group 5 as the compacted group, two owners in group 3 count as left and one in group 9
    // as right. The counters go up per entry, not per group.
    ASSERT_EQ(3, lookup(5, 5700, 5702));
    EXPECT_EQ((std::vector<Piece>{
                      {5700, 0, 1, kLeft1, 3}, {5701, 0, 1, kLeft2, 3}, {5702, 0, 1, kRight, 9}}),
              pieces(3));
    EXPECT_EQ(total + 3, totalIcheckNum);
    EXPECT_EQ(left + 2, icheckLeftNum);
    EXPECT_EQ(right + 1, icheckRightNum);
    EXPECT_EQ(hit, icheckHitNum);
    EXPECT_EQ(cached, icheckCacheHitNum);
    // Both caches hold one node per group, although group 3 owns two of the entries. The group
    // added last is at the head: 9 was reached after 3.
    for (ext2_block_group_cache* c : {g_icheck_cache, g_ncheck_cache}) {
        ASSERT_EQ(2, c->count);
        EXPECT_EQ(9u, c->list->group);
        EXPECT_EQ(3u, c->list->next->group);
    }

    // The same owners again: every entry's group was cached.
    ASSERT_EQ(3, lookup(5, 5700, 5702));
    EXPECT_EQ(cached + 3, icheckCacheHitNum);
    EXPECT_EQ(total + 6, totalIcheckNum);

    // Owners in the compacted group itself.
    ASSERT_EQ(1, lookup(1, 5500, 5500));
    EXPECT_EQ(hit + 1, icheckHitNum);
    EXPECT_EQ(1u, g_icheck_cache->list->group);
}

TEST_F(IcheckImage, WorksWithoutCaches) {
    // The lookup must do without caches and must not create them. TearDown releases them a second
    // time, so release_check_cache has to accept that they are already gone.
    release_check_cache();
    ASSERT_EQ(3, lookup(5, 5700, 5702));
    EXPECT_EQ(nullptr, g_icheck_cache);
}

// An end below the start is refused with -2 and not answered with zero entries.
TEST_F(IcheckImage, ReversedRangeIsRefused) { EXPECT_EQ(-2, lookup(5, 5702, 5700)); }

// The lookup's reports for a few hand-made calls, without any image.
TEST(IcheckProc, RelevanceAndStatus) {
    swap_block_info table[SWAP_BLOCKS_INFO_MAX + 1];
    struct Case {
        const char* name;
        int is_reg;
        ext2_ino_t ino;
        blk64_t blk;
        e2_blkcnt_t cnt;
        int answer;
        int count;   // entries afterwards
        int status;  // of slot 0
    };
    // The range is 100 to 110. An extent of 10 at 91 reaches 100 and gives one entry, while the
    // same length at 90 stops at 99. A count of -1 marks a tree block and -2 an xattr block; zero
    // and anything below -2 are dropped before the file type is looked at. For the huge extent,
    // 2^64 - 6 + 99 would wrap to 93, so its end can't simply be added up.
    const std::vector<Case> cases = {
            {"extent wholly below the range", 1, 20, 90, 10, 0, 0, 0},
            {"extent wholly above the range", 1, 20, 111, 5, 0, 0, 0},
            {"extent ending at the range start", 1, 20, 91, 10, 0, 1, 0},
            {"count zero is passed over", 0, 20, 100, 0, 0, 0, 0},
            {"count below -2 is passed over", 0, 20, 100, -3, 0, 0, 0},
            {"tree block outside the range", 1, 20, 99, -1, 0, 0, 0},
            {"tree block inside", 1, 20, 105, -1, BLOCK_ABORT, 0, 1},
            {"xattr block inside", 1, 20, 105, -2, BLOCK_ABORT, 0, 3},
            {"data of a directory", 0, 20, 105, 1, BLOCK_ABORT, 0, 2},
            {"xattr block of a directory", 0, 20, 105, -2, BLOCK_ABORT, 0, 2},
            {"data of a reserved inode", 1, 10, 105, 1, BLOCK_ABORT, 0, 4},
            {"data of inode 11", 1, 11, 105, 1, 0, 1, 0},
            {"covers the whole range", 1, 11, 50, 100, BLOCK_ABORT, 1, 0},
            {"a huge damaged extent does not wrap", 1, 11, ~(blk64_t)0 - 5, 100, 0, 0, 0},
    };
    // BLOCK_ABORT has two meanings here: a refusal, which leaves a status in the slot, or success,
    // when one extent has covered all 11 blocks and nothing is left to find. Count and status tell
    // them apart.
    for (const auto& c : cases) {
        memset(table, 0, sizeof(table));
        icheck_state st;
        memset(&st, 0, sizeof(st));
        st.table = table;
        st.start = 100;
        st.end = 110;
        // Must match the range, 110 - 100 + 1, because the callback counts it down to know when
        // every block has an owner.
        st.blocks_left = 11;
        st.is_reg = c.is_reg;
        st.ino = c.ino;
        st.ino_group = 4;
        blk64_t b = c.blk;
        EXPECT_EQ(c.answer, icheck_proc(nullptr, &b, c.cnt, 0, 0, &st)) << c.name;
        EXPECT_EQ(c.count, st.count) << c.name;
        EXPECT_EQ(c.status, table[0].status) << c.name;
        // A refusal also records the inode that caused it, in the same slot as the status.
        if (c.status) {
            EXPECT_EQ(c.ino, table[0].ino) << c.name;
        }
    }
}

TEST(IcheckProc, FullTableRecordsNothingMore) {
    std::vector<swap_block_info> table(SWAP_BLOCKS_INFO_MAX + 1);
    icheck_state st;
    memset(&st, 0, sizeof(st));
    st.table = table.data();
    st.start = 0;
    st.end = 1000;
    // The range is far larger than the blocks fed in, so what ends the calls below is the full
    // table and not a completed range.
    st.blocks_left = 1001;
    st.is_reg = 1;
    st.ino = 12;
    for (int i = 0; i < SWAP_BLOCKS_INFO_MAX; i++) {
        // Only even blocks are used, so no two finds are adjacent and each one takes a slot of its
        // own.
        blk64_t b = 2 * i;
        EXPECT_EQ(0, icheck_proc(nullptr, &b, 1, i, 0, &st));
    }
    EXPECT_EQ(SWAP_BLOCKS_INFO_MAX, st.count);
    blk64_t b = 500;
    // With every slot taken, any further find inside the range ends the iteration. An unmovable
    // one isn't noted either, because its slot would be the one past the limit.
    EXPECT_EQ(BLOCK_ABORT, icheck_proc(nullptr, &b, 1, 0, 0, &st));
    b = 501;
    EXPECT_EQ(BLOCK_ABORT, icheck_proc(nullptr, &b, -1, 0, 0, &st));  // unmovable, table full
    EXPECT_EQ(SWAP_BLOCKS_INFO_MAX, st.count);
    EXPECT_EQ(0u, table[SWAP_BLOCKS_INFO_MAX].pblk);
    EXPECT_EQ(0, table[SWAP_BLOCKS_INFO_MAX].status);
}

TEST(IcheckProc, BlockClaimedTwiceRefusesTheRange) {
    swap_block_info table[4];
    memset(table, 0, sizeof(table));
    icheck_state st;
    memset(&st, 0, sizeof(st));
    st.table = table;
    st.start = 100;
    st.end = 109;
    st.blocks_left = 10;
    st.is_reg = 1;
    st.ino = 12;
    blk64_t b = 100;
    // The first file takes 100 to 104 and leaves 5 of the 10 blocks.
    EXPECT_EQ(0, icheck_proc(nullptr, &b, 5, 0, 0, &st));
    st.ino = 13;
    b = 104;
    // The second file claims 104 to 109, six blocks where only five are left, so 104 would have
    // two owners. The claim is refused whole: no entry is added and blocks_left stays at 5.
    EXPECT_EQ(BLOCK_ABORT, icheck_proc(nullptr, &b, 6, 0, 0, &st));
    EXPECT_EQ(1, st.count);
    EXPECT_EQ(1, st.unmovable);
    EXPECT_EQ(5u, st.blocks_left);
}

}  // namespace

namespace {

// Inode reads that fail end the lookup with -1 and the message for where
// they failed; inodes in a bad inode-table block are passed over.
TEST(IcheckScanErrors, InodeReadFailures) {
    struct Case {
        const char* name;
        std::string features;
        std::vector<std::string> edits;
        dgrp_t group;
        int result;
        std::string message;  // prefix of an error line; empty: none expected
    };
    // Debugfs commands joined by "|" and split again below. Inode 57 is in group 3, as (57 - 1) /
    // 16 = 3, and owns exactly the two blocks the lookup asks for.
    const std::string covered =
            "sif <57> mode 0100644|sif <57> links_count 1|sif <57> flags 0x80000|"
            "sif <57> block[0] 0xF30A|sif <57> block[1] 4|seti <57>|setb 5500 2|"
            "sif <57> bmap[0] 5500|sif <57> bmap[1] 5501";
    // In the first two cases the scan fails before any owner could be found, so nothing is mapped
    // for them. The damaged inode decides the message: inode 1 is the first one read in group 0,
    // while inode 11 comes up once the scan is under way.
    const std::vector<Case> cases = {
            {"checksum mismatch after the first inode",
             "metadata_csum",
             {"sif <11> checksum 0x1234"},
             0,
             -1,
             "error while doing inode scan, retval is " +
                     std::to_string((long)EXT2_ET_INODE_CSUM_INVALID)},
            {"checksum mismatch in the first inode",
             "metadata_csum",
             {"sif <1> checksum 0x1234"},
             0,
             -1,
             "error while starting inode scan, retval is " +
                     std::to_string((long)EXT2_ET_INODE_CSUM_INVALID)},
            {"bad inode-table block before the owner",
             "^metadata_csum,^uninit_bg",
             {"BAD", covered},
             3,
             1,
             ""},
    };
    for (const auto& c : cases) {
        TempDir dir("vorta-icheck-err");
        std::string image = dir.file("err.img");
        ASSERT_TRUE(vorta_test::make_ext4_image(
                image, 12, {"-b", "1024", "-g", "1024", "-N", "192", "-O", c.features}));
        std::vector<std::string> cmds;
        for (const auto& e : c.edits) {
            // The position of the inode table is known only once the image exists, so "BAD" is
            // replaced here. The first table block of group 3 is entered in inode 1, the list of
            // bad blocks. A 1 KiB block holds at most 8 inodes of 128 bytes, 49 to 56, so inode 57
            // lies behind it and must still be found.
            if (e == "BAD") {
                ext2_filsys fs;
                ASSERT_EQ(0, ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs));
                cmds.push_back("sif <1> block[0] " + std::to_string(ext2fs_inode_table_loc(fs, 3)));
                // Closed before debugfs changes the image; the lookup below opens it again and
                // sees the edits.
                ext2fs_close_free(&fs);
                continue;
            }
            std::istringstream in(e);
            std::string line;
            while (std::getline(in, line, '|')) cmds.push_back(line);
        }
        vorta_test::debugfs_script(image, cmds);

        ASSERT_EQ(0, ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &g_fs)) << c.name;
        std::vector<swap_block_info> table(SWAP_BLOCKS_INFO_MAX);
        swap_blocks_info = table.data();
        vorta::log.log(LOG_PRIO_VERBOSE, "-- scan errors --");
        EXPECT_EQ(c.result, enhance_icheck(c.group, 5500, 5501)) << c.name;
        // Cleared before the vector goes out of scope, so the global doesn't keep pointing at
        // freed memory.
        swap_blocks_info = nullptr;
        ext2fs_close_free(&g_fs);
        std::vector<std::string> logs = vorta_test::logged_after("-- scan errors --");
        if (!c.message.empty()) {
            EXPECT_NE(logs.end(), std::find(logs.begin(), logs.end(), c.message)) << c.name;
        } else {
            // Skipping the bad table block is normal operation, so the lookup must not log any
            // error for it.
            for (const auto& l : logs)
                EXPECT_EQ(std::string::npos, l.find("error")) << c.name << ": " << l;
        }
        if (c.result == 1) {
            EXPECT_EQ(57u, table[0].ino) << c.name;
            EXPECT_EQ(2, table[0].len) << c.name;
        }
    }
}

}  // namespace
