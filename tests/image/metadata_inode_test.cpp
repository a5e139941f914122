// Inodes that hold the filesystem's own data above the reserved range (the
// project quota, the orphan file, extended-attribute value inodes) are
// refused like the reserved ones: the block lookup never answers "movable"
// for their blocks, and the group owners never count them as movable data.

#include <string>
#include <vector>

#include "lookup/group_owners.h"
#include "lookup/icheck.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

// Builds an ext4 image with the quota, project, orphan_file and ea_inode features and compares two
// ways of finding who owns a block. SetUp opens the image as g_fs and points swap_blocks_info at
// the fixture's table, because enhance_icheck is handed neither a filesystem nor a table. The test
// picks an inode, takes its first data block and asks enhance_icheck and build_group_owners about
// that block. Both have to name the same inode and agree on whether it may be moved.
class MetadataInodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vorta_test::make_ext4_image(
                image, 64, {"-b", "4096", "-O", "quota,project,orphan_file,ea_inode"}));
        // With 20000 bytes the value cannot fit in one 4096-byte attribute block, so it has to go
        // into an inode of its own, the one ea_inode() looks for.
        ASSERT_TRUE(vorta_test::write_file(dir.file("value"), std::string(20000, 'v')));
        vorta_test::debugfs_script(image, {"write /etc/hostname plain",
                                           "ea_set -f " + dir.file("value") + " plain user.big"});
        ASSERT_EQ(0, ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 4096, unix_io_manager, &g_fs));
        table.assign(SWAP_BLOCKS_INFO_MAX + 1, swap_block_info());
        swap_blocks_info = table.data();
    }
    void TearDown() override {
        // The pointer leads into `table`, which dies with the fixture, so it is cleared first.
        // g_fs is still null if SetUp stopped before the open.
        swap_blocks_info = nullptr;
        if (g_fs) ext2fs_close_free(&g_fs);
    }

    // First data block of an inode, 0 when it has none.
    blk64_t first_block(ext2_ino_t ino) {
        ext2_extent_handle_t handle;
        if (ext2fs_extent_open(g_fs, ino, &handle)) return 0;
        struct ext2fs_extent e;
        blk64_t blk = 0;
        if (ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &e) == 0) {
            // EXT2_EXTENT_NEXT walks depth first, so from the root it goes down through index
            // nodes to the first leaf. A failed step also ends the loop, which is why the leaf
            // flag is tested again before the block is taken.
            while (!(e.e_flags & EXT2_EXTENT_FLAGS_LEAF))
                if (ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &e)) break;
            if (e.e_flags & EXT2_EXTENT_FLAGS_LEAF) blk = e.e_pblk;
        }
        ext2fs_extent_free(handle);
        return blk;
    }

    // The extended-attribute value inode the image holds.
    ext2_ino_t ea_inode() {
        for (ext2_ino_t ino = EXT2_FIRST_INODE(g_fs->super); ino < 64; ino++) {
            struct ext2_inode inode;
            // A link count of zero marks an inode that is not in use, whatever its flags still
            // say.
            if (ext2fs_read_inode(g_fs, ino, &inode) == 0 && inode.i_links_count &&
                (inode.i_flags & EXT4_EA_INODE_FL))
                return ino;
        }
        return 0;
    }

    TempDir dir{"vorta-meta"};
    std::string image = dir.file("meta.img");
    std::vector<swap_block_info> table;
};

TEST_F(MetadataInodeTest, TheirBlocksAreNeverMovable) {
    ext2_ino_t plain = 0;
    ASSERT_EQ(0, ext2fs_namei(g_fs, EXT2_ROOT_INO, EXT2_ROOT_INO, "plain", &plain));
    struct Case {
        const char* name;
        ext2_ino_t ino;
        bool movable;
    };
    // The plain file is the control: without it, a lookup that refused every block would pass.
    const std::vector<Case> cases = {
            {"project quota", g_fs->super->s_prj_quota_inum, false},
            {"orphan file", g_fs->super->s_orphan_file_inum, false},
            {"extended-attribute value inode", ea_inode(), false},
            {"a plain file", plain, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(0u, c.ino);
        // Inodes 1 to 10 are the reserved range, so a refusal here cannot come from the inode
        // number alone.
        EXPECT_GT(c.ino, 10u);
        blk64_t blk = first_block(c.ino);
        ASSERT_NE(0u, blk);
        // A fresh table for each case keeps the previous inode's entry from satisfying the checks.
        table.assign(SWAP_BLOCKS_INFO_MAX + 1, swap_block_info());
        swap_blocks_info = table.data();
        dgrp_t group = ext2fs_group_of_blk2(g_fs, blk);
        if (c.movable) {
            EXPECT_EQ(1, enhance_icheck(group, blk, blk));
            EXPECT_EQ(c.ino, table[0].ino);
        } else {
            // A refusal still fills the first entry, with the owner and the reason.
            EXPECT_EQ(-2, enhance_icheck(group, blk, blk));
            EXPECT_EQ(SWAP_BLOCK_RESERVED_INODE, table[0].status);
            EXPECT_EQ(c.ino, table[0].ino);
        }
        struct ext2_inode inode;
        ASSERT_EQ(0, ext2fs_read_inode(g_fs, c.ino, &inode));
        EXPECT_EQ(c.movable ? OWNER_MOVABLE : OWNER_FIXED_DATA,
                  data_owner_kind(g_fs, c.ino, inode));
        // The group's owners say the same of the block.
        std::vector<uint8_t> wanted(ext2fs_group_blocks_count(g_fs, group), 0);
        // `wanted` has one byte per block of the group, counted from the group's first block: a
        // block 5 past it sets wanted[5].
        wanted[blk - ext2fs_group_first_block2(g_fs, group)] = 1;
        group_owners owners;
        ASSERT_EQ(0, build_group_owners(g_fs, group, wanted, &owners));
        const owned_extent* e = find_owner(owners, blk);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.ino, e->ino);
        EXPECT_EQ(c.movable ? OWNER_MOVABLE : OWNER_FIXED_DATA, e->kind);
    }
}

}  // namespace
