// Metadata read while the kernel rewrites it: the block lookup reads a torn
// inode-table or extent block again and finds the owner; a block that stays
// torn gives up the range in hand, never the run. A torn block bitmap or
// descriptor block is read again too.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lookup/group_owners.h"
#include "lookup/icheck.h"
#include "lookup/live_metadata.h"
#include "run/shared/run_state.h"
#include "test_support.h"
#include "torn_io.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

// An image with a small file (its extents in the inode) and a sparse one
// whose eight data blocks need an extent leaf block.
class TornReadTest : public ::testing::Test {
  protected:
    TempDir dir{"vorta-torn"};
    std::string image = dir.file("torn.img");

    struct Owner {
        ext2_ino_t ino = 0;
        blk64_t data = 0;         // first data block
        blk64_t inode_block = 0;  // inode-table block holding the inode
        unsigned inode_offset = 0;
        blk64_t leaf = 0;  // extent leaf block, 0 when the extents sit in the inode
    };
    Owner plain, sparse;

    void SetUp() override {
        std::string tree = dir.file("tree");
        ASSERT_EQ(0, vorta_test::run_shell("mkdir -p " + tree +
                                           " && head -c 12288 /dev/urandom > " + tree +
                                           "/plain && for i in 0 2 4 6 8 10 12 14; do dd "
                                           "if=/dev/urandom of=" +
                                           tree +
                                           "/sparse bs=4096 seek=$i count=1 conv=notrunc "
                                           "status=none; done")
                             .status);
        ASSERT_TRUE(vorta_test::make_ext4_image(
                image, 16, {"-b", "4096", "-N", "64", "-O", "metadata_csum", "-d", tree}));
        ext2_filsys fs;
        ASSERT_EQ(0, ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs));
        describe(fs, "plain", &plain);
        describe(fs, "sparse", &sparse);
        ext2fs_close_free(&fs);
        ASSERT_EQ(0u, plain.leaf);
        ASSERT_NE(0u, sparse.leaf);

        vorta_test::clear_tears();
        ASSERT_EQ(0, ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 4096,
                                 vorta_test::torn_io_manager(), &g_fs));
        ASSERT_EQ(0, read_metadata_live(g_fs));
        table.assign(SWAP_BLOCKS_INFO_MAX + 1, swap_block_info());
        swap_blocks_info = table.data();
    }
    void TearDown() override {
        swap_blocks_info = nullptr;
        if (g_fs) ext2fs_close_free(&g_fs);
        vorta_test::clear_tears();
    }

    void describe(ext2_filsys fs, const char* name, Owner* o) {
        ASSERT_EQ(0, ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, name, &o->ino));
        dgrp_t group = ext2fs_group_of_ino(fs, o->ino);
        unsigned index = (o->ino - 1) % fs->super->s_inodes_per_group;
        unsigned size = EXT2_INODE_SIZE(fs->super);
        o->inode_block = ext2fs_inode_table_loc(fs, group) + index * size / fs->blocksize;
        // A byte inside the inode's extent root, covered by its checksum.
        o->inode_offset = index * size % fs->blocksize + 40 + 12;
        ext2_extent_handle_t handle;
        ASSERT_EQ(0, ext2fs_extent_open(fs, o->ino, &handle));
        struct ext2fs_extent e;
        ASSERT_EQ(0, ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &e));
        if (!(e.e_flags & EXT2_EXTENT_FLAGS_LEAF)) {
            o->leaf = e.e_pblk;
            ASSERT_EQ(0, ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &e));
        }
        o->data = e.e_pblk;
        ext2fs_extent_free(handle);
    }

    std::vector<swap_block_info> table;
};

TEST_F(TornReadTest, TornReadsThatPassFindTheOwner) {
    struct Case {
        const char* name;
        Owner* owner;
        bool leaf;  // tear the extent leaf instead of the inode
    } cases[] = {
            {"inode of a small file", &plain, false},
            {"inode of a file with an extent leaf", &sparse, false},
            {"extent leaf", &sparse, true},
    };
    for (const auto& c : cases) {
        vorta_test::clear_tears();
        if (c.leaf)
            vorta_test::tear_block(c.owner->leaf, 100, 2);
        else
            vorta_test::tear_block(c.owner->inode_block, c.owner->inode_offset, 2);
        uint64_t retries = g_torn_read_retries, refusals = g_torn_read_refusals;
        table.assign(SWAP_BLOCKS_INFO_MAX + 1, swap_block_info());
        swap_blocks_info = table.data();
        EXPECT_EQ(1, enhance_icheck(0, c.owner->data, c.owner->data)) << c.name;
        EXPECT_EQ(c.owner->ino, table[0].ino) << c.name;
        EXPECT_EQ(2, vorta_test::tears_served()) << c.name;
        EXPECT_GE(g_torn_read_retries, retries + 1) << c.name;
        EXPECT_EQ(refusals, g_torn_read_refusals) << c.name;
    }
}

TEST_F(TornReadTest, AReadThatStaysTornGivesUpTheRangeOnly) {
    for (bool leaf : {false, true}) {
        vorta_test::clear_tears();
        if (leaf)
            vorta_test::tear_block(sparse.leaf, 100, 1000);
        else
            vorta_test::tear_block(sparse.inode_block, sparse.inode_offset, 1000);
        uint64_t refusals = g_torn_read_refusals;
        table.assign(SWAP_BLOCKS_INFO_MAX + 1, swap_block_info());
        swap_blocks_info = table.data();
        EXPECT_EQ(-2, enhance_icheck(0, sparse.data, sparse.data)) << leaf;
        EXPECT_EQ(refusals + 1, g_torn_read_refusals) << leaf;
        // The next range, owned by a file whose metadata reads fine, is
        // found as always.
        table.assign(SWAP_BLOCKS_INFO_MAX + 1, swap_block_info());
        swap_blocks_info = table.data();
        EXPECT_EQ(1, enhance_icheck(0, plain.data, plain.data)) << leaf;
        EXPECT_EQ(plain.ino, table[0].ino) << leaf;
    }
}

// A group's block bitmap read torn is read again: the bits come back as the
// disk holds them; one that stays torn is an error, never a wrong bitmap.
TEST_F(TornReadTest, TornBlockBitmapsAreReadAgain) {
    std::vector<uint8_t> expected, used;
    ASSERT_EQ(0, read_group_bitmap(g_fs, 0, &expected));
    ASSERT_EQ(ext2fs_group_blocks_count(g_fs, 0), expected.size());
    ASSERT_EQ(1, expected[plain.data]);
    ASSERT_EQ(0, expected[expected.size() - 1]);
    // The byte of the bits of the file's first data block.
    const blk64_t bitmap = ext2fs_block_bitmap_loc(g_fs, 0);
    const unsigned offset = (unsigned)(plain.data / 8);
    vorta_test::tear_block(bitmap, offset, 2);
    EXPECT_EQ(0, read_group_bitmap(g_fs, 0, &used));
    EXPECT_EQ(2, vorta_test::tears_served());
    EXPECT_EQ(expected, used);
    vorta_test::clear_tears();
    vorta_test::tear_block(bitmap, offset, 1000);
    EXPECT_EQ(EXT2_ET_BLOCK_BITMAP_CSUM_INVALID, read_group_bitmap(g_fs, 0, &used));
}

// A descriptor block read torn is read again when a lookup begins.
TEST_F(TornReadTest, TornGroupDescriptorsAreReadAgain) {
    blk64_t desc = ext2fs_descriptor_block_loc2(g_fs, g_fs->super->s_first_data_block, 0);
    vorta_test::tear_block(desc, 10, 2);
    EXPECT_EQ(0, refresh_group_desc(g_fs));
    EXPECT_EQ(2, vorta_test::tears_served());
    vorta_test::tear_block(desc, 10, 1000);
    EXPECT_EQ(EXT2_ET_GDESC_READ, refresh_group_desc(g_fs));
    // The old descriptors stay in place.
    EXPECT_TRUE(ext2fs_group_desc_csum_verify(g_fs, 0));
    EXPECT_EQ(-2, enhance_icheck(0, plain.data, plain.data));
}

}  // namespace
