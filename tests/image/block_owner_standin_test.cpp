// The donor stand-in's owner search over a small image, checked against
// debugfs: which regular file's written data holds a block, and at which
// logical block; blocks of anything else have no owner.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "lookup/group_owners.h"
#include "standin/ext4_live_map.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

// First physical block of a file's logical block, from debugfs "bmap".
uint64_t debugfs_bmap(const std::string& image, const std::string& path, uint64_t lblk) {
    std::string out = vorta_test::debugfs(image, "bmap " + path + " " + std::to_string(lblk));
    return strtoull(out.c_str(), nullptr, 10);
}

ext2_ino_t debugfs_ino(const std::string& image, const std::string& path) {
    std::string out = vorta_test::debugfs(image, "stat " + path);
    size_t at = out.find("Inode: ");
    return at == std::string::npos ? 0 : (ext2_ino_t)strtoul(out.c_str() + at + 7, nullptr, 10);
}

}  // namespace

TEST(BlockOwnerStandinTest, OwnersMatchDebugfs) {
    TempDir dir("vorta-owner");
    std::string content = dir.file("content");
    mkdir(content.c_str(), 0755);
    std::string block(4096, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = (char)(i * 7 + 1);
    ASSERT_TRUE(vorta_test::write_file(content + "/plain", std::string(20 * 4096, 'p')));
    // Written blocks with holes between them: more extents than the inode
    // holds, so the tree has a leaf block.
    {
        android::base::unique_fd fd(
                open((content + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        for (int i = 0; i < 12; i++)
            ASSERT_EQ(4096, pwrite(fd.get(), block.data(), 4096, (off_t)i * 3 * 4096));
    }
    mkdir((content + "/sub").c_str(), 0755);
    ASSERT_EQ(0, symlink(std::string(300, 'l').c_str(), (content + "/longlink").c_str()));
    std::string image = dir.file("fs.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 16, {"-b", "4096", "-d", content}));

    ext2_filsys fs = nullptr;
    ASSERT_EQ(0, ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs));
    ext2_ino_t plain = debugfs_ino(image, "/plain");
    ext2_ino_t sparse = debugfs_ino(image, "/sparse");
    ASSERT_NE(0u, plain);
    ASSERT_NE(0u, sparse);
    ASSERT_NE(std::string::npos, vorta_test::debugfs(image, "ex /sparse").find(" 0/ 1 "))
            << "the sparse file's tree has no leaf block";

    struct Case {
        const char* name;
        uint64_t block;
        ext2_ino_t ino;  // 0: no owner
        uint64_t lblk;
    };
    const std::vector<Case> cases = {
            {"first block of a file", debugfs_bmap(image, "/plain", 0), plain, 0},
            {"last block of a file", debugfs_bmap(image, "/plain", 19), plain, 19},
            {"block behind an extent tree leaf", debugfs_bmap(image, "/sparse", 30), sparse, 30},
            {"first extent of a deep tree", debugfs_bmap(image, "/sparse", 0), sparse, 0},
            {"a directory's block", debugfs_bmap(image, "/sub", 0), 0, 0},
            {"a symlink's block", debugfs_bmap(image, "/longlink", 0), 0, 0},
            {"a free block", ext2fs_blocks_count(fs->super) - 2, 0, 0},
            {"past the end", ext2fs_blocks_count(fs->super) + 5, 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_NE(0u, c.block) << c.name;
        ext2_ino_t ino = 0;
        uint32_t generation = 0;
        uint64_t lblk = 0;
        errcode_t err = find_block_owner(fs, c.block, &ino, &generation, &lblk);
        if (c.ino == 0) {
            EXPECT_NE(0, err) << c.name;
            continue;
        }
        ASSERT_EQ(0, err) << c.name;
        EXPECT_EQ(c.ino, ino) << c.name;
        EXPECT_EQ(c.lblk, lblk) << c.name;
        ext2_inode inode;
        ASSERT_EQ(0, ext2fs_read_inode(fs, ino, &inode));
        EXPECT_EQ(inode.i_generation, generation) << c.name;
    }
    ext2fs_close(fs);
}

// Once a flexible group fills up, its files' data goes on in the next ones,
// so a block's owner can sit in any inode table: here the file's inode lies
// in group 20 while its data is in group 0, more than a flexible group away.
TEST(BlockOwnerStandinTest, OwnerInodeFarFromItsData) {
    TempDir dir("vorta-owner-far");
    std::string content = dir.file("content");
    mkdir(content.c_str(), 0755);
    ASSERT_TRUE(vorta_test::write_file(content + "/plain", std::string(20 * 4096, 'p')));
    std::string image = dir.file("fs.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(
            image, 128, {"-b", "4096", "-g", "1024", "-G", "16", "-N", "32768", "-d", content}));

    ext2_filsys fs = nullptr;
    ASSERT_EQ(0, ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs));
    const dgrp_t far_group = 20;
    ASSERT_GT(fs->group_desc_count, far_group);
    const ext2_ino_t far = far_group * fs->super->s_inodes_per_group + 1;
    ext2fs_close(fs);
    fs = nullptr;

    // The file's inode copied into the far group, which is marked as having
    // inodes in use so that a scan reads its table, and the original freed.
    ext2_ino_t plain = debugfs_ino(image, "/plain");
    ASSERT_NE(0u, plain);
    const std::string g = std::to_string(far_group), f = "<" + std::to_string(far) + ">";
    const std::vector<std::string> requests = {"copy_inode /plain " + f,
                                               "seti " + f,
                                               "set_bg " + g + " flags 0",
                                               "set_bg " + g + " itable_unused 0",
                                               "set_bg " + g + " checksum calc",
                                               "ln " + f + " /moved",
                                               "unlink /plain",
                                               "clri <" + std::to_string(plain) + ">",
                                               "freei <" + std::to_string(plain) + ">"};
    std::string out = vorta_test::debugfs_script(image, requests, true);
    ASSERT_EQ(far, debugfs_ino(image, "/moved")) << out;
    uint64_t block = debugfs_bmap(image, "/moved", 3);
    ASSERT_NE(0u, block);

    ASSERT_EQ(0, ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs));
    ASSERT_EQ(0u, ext2fs_group_of_blk2(fs, block));
    ext2_ino_t ino = 0;
    uint32_t generation = 0;
    uint64_t lblk = 0;
    EXPECT_EQ(0, find_block_owner(fs, block, &ino, &generation, &lblk));
    EXPECT_EQ(far, ino);
    EXPECT_EQ(3u, lblk);
    ext2fs_close(fs);
}

// An inode whose checksum fails for good is nobody's owner, and the
// searches go on past it to the owners of the other blocks.
TEST(BlockOwnerStandinTest, InodeWithABadChecksumIsPassedOver) {
    TempDir dir("vorta-owner-csum");
    std::string content = dir.file("content");
    mkdir(content.c_str(), 0755);
    ASSERT_TRUE(vorta_test::write_file(content + "/bad", std::string(4 * 4096, 'b')));
    ASSERT_TRUE(vorta_test::write_file(content + "/good", std::string(4 * 4096, 'g')));
    std::string image = dir.file("fs.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64,
                                            {"-b", "4096", "-O", "metadata_csum", "-d", content}));
    ext2_ino_t bad = debugfs_ino(image, "/bad"), good = debugfs_ino(image, "/good");
    uint64_t bad_block = debugfs_bmap(image, "/bad", 1),
             good_block = debugfs_bmap(image, "/good", 1);
    ASSERT_NE(0u, bad_block);
    ASSERT_NE(0u, good_block);
    vorta_test::debugfs(image, "sif /bad checksum 0x1", true);

    ext2_filsys fs = nullptr;
    ASSERT_EQ(0, ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs));
    struct ext2_inode inode;
    ASSERT_EQ(EXT2_ET_INODE_CSUM_INVALID, ext2fs_read_inode(fs, bad, &inode));
    ext2_ino_t ino = 0;
    uint32_t generation = 0;
    uint64_t lblk = 0;
    EXPECT_EQ(0, find_block_owner(fs, good_block, &ino, &generation, &lblk));
    EXPECT_EQ(good, ino);
    EXPECT_EQ(1u, lblk);
    EXPECT_NE(0, find_block_owner(fs, bad_block, &ino, &generation, &lblk));

    dgrp_t group = ext2fs_group_of_blk2(fs, good_block);
    ASSERT_EQ(group, ext2fs_group_of_blk2(fs, bad_block));
    uint64_t base = ext2fs_group_first_block2(fs, group);
    std::vector<uint8_t> wanted(ext2fs_group_blocks_count(fs, group), 0);
    wanted[good_block - base] = wanted[bad_block - base] = 1;
    group_owners owners;
    EXPECT_EQ(0, build_group_owners(fs, group, wanted, &owners));
    EXPECT_FALSE(owners.complete);
    const owned_extent* e = find_owner(owners, good_block);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(good, e->ino);
    EXPECT_EQ(OWNER_MOVABLE, e->kind);
    e = find_owner(owners, bad_block);
    EXPECT_TRUE(e == nullptr || e->ino != bad);
    ext2fs_close(fs);
}
