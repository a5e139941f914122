// The refresh of a file's owners after a move, asked of the kernel for a
// file it holds open: the same extents a read of the inode finds, after the
// file was changed too, and no inode read where the kernel's map tells all
// the file owns; a file with a tree below its inode is read as before.
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "lookup/group_owners.h"
#include "lookup/live_metadata.h"
#include "ncheck_fixture.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;

namespace {

// Puts the same question about a file's blocks in two ways, by reading the filesystem's metadata
// and by asking the kernel through a descriptor, and demands equal answers. Each test writes a
// file on a fresh loop-mounted ext4, builds the owners of its group, changes the file behind their
// back and then asks both ways. The owners must be built before the change, or nothing would be
// stale. The metadata byte counter, read just before the call with the descriptor, shows whether
// that call had to read an inode.
std::vector<owned_extent> extents_of(const group_owners& owners, ext2_ino_t ino) {
    std::vector<owned_extent> out;
    for (const owned_extent& e : owners.extents)
        if (e.ino == ino) out.push_back(e);
    return out;
}

TEST(OwnerRefreshTest, TheKernelsMapStandsForTheInodeWhereItTellsAllTheFileOwns) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-owner-refresh");
    const std::string image = dir.file("img");
    ASSERT_TRUE(make_ext4_image(image, 64, {"-b", "4096", "-g", "4096", "-N", "256"}));
    LoopMount mount(image, dir.file("mnt"));
    ASSERT_TRUE(mount.ok());
    const std::string mnt = mount.mount_point();
    const int kBlock = 4096;

    struct Case {
        const char* what;
        // Done to the 16-block file after the owners were read.
        std::function<void(int fd)> change;
        // Whether the refresh is expected to read metadata even though it was given a descriptor.
        bool reads_the_inode;
    };
    // An ext4 inode holds up to four extents itself. Punching block 3 leaves blocks 0 to 2 and 4
    // to 15, two extents, and the preallocation adds unwritten blocks 16 to 19 behind the end;
    // both still fit. Punching each odd block leaves eight single blocks, 0, 2 and so on to 14,
    // which need a tree block outside the inode.
    const std::vector<Case> cases = {
            {"an unchanged file", [](int) {}, false},
            {"a block punched out since",
             [](int fd) {
                 ASSERT_EQ(0, fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 * kBlock,
                                        kBlock));
             },
             false},
            {"blocks kept past its end, unwritten",
             [](int fd) {
                 ASSERT_EQ(0, fallocate(fd, FALLOC_FL_KEEP_SIZE, 16 * kBlock, 4 * kBlock));
             },
             false},
            {"more extents than the inode holds",
             [](int fd) {
                 for (int b = 1; b < 16; b += 2)
                     ASSERT_EQ(0, fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                            b * kBlock, kBlock));
             },
             true},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string path = mnt + "/f" + std::to_string(i);
        ASSERT_TRUE(write_file(path, std::string(16 * kBlock, 'r')));
        android::base::unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        // ext4 may put off choosing blocks until data is written back, so the file gets its places
        // on disk here, before they are read.
        ASSERT_EQ(0, fsync(fd.get()));
        struct stat st;
        ASSERT_EQ(0, fstat(fd.get(), &st));
        const ext2_ino_t ino = (ext2_ino_t)st.st_ino;

        RunFilesystem run(mount.device());
        ASSERT_TRUE(run.ok());
        ASSERT_EQ(0, read_metadata_live(run.fs()));
        const std::vector<Extent> data = file_extents(path);
        ASSERT_FALSE(data.empty());
        const dgrp_t group = ext2fs_group_of_blk2(run.fs(), data[0].pblk);
        group_owners owners;
        // One flag for each block of the group, all set. The length comes from the filesystem
        // because the last group can be shorter than the others.
        std::vector<uint8_t> every(ext2fs_group_blocks_count(run.fs(), group), 1);
        ASSERT_EQ(0, build_group_owners(run.fs(), group, every, &owners));
        // Without this, a table that never held the file could pass the comparisons below with
        // nothing on either side.
        ASSERT_FALSE(extents_of(owners, ino).empty());

        // A fatal assertion inside the change returns from the lambda only; the loop goes on,
        // though the test is marked as failed.
        c.change(fd.get());
        ASSERT_EQ(0, fsync(fd.get()));
        // Two copies of the same outdated table, so neither refresh builds on the other's result.
        group_owners read = owners, asked = owners;
        ASSERT_EQ(0, refresh_group_owner(run.fs(), ino, &read));
        // Taken after the reference refresh, so what that one read is not counted against the call
        // with the descriptor.
        const uint64_t before = metadata_bytes_read(run.fs());
        ASSERT_EQ(0, refresh_group_owner(run.fs(), ino, &asked, nullptr, fd.get()));
        EXPECT_EQ(c.reads_the_inode, metadata_bytes_read(run.fs()) != before);

        // New records must be put in at their place by physical block, not added at the end.
        EXPECT_TRUE(std::is_sorted(
                asked.extents.begin(), asked.extents.end(),
                [](const owned_extent& a, const owned_extent& b) { return a.pblk < b.pblk; }));
        const std::vector<owned_extent> want = extents_of(read, ino), got = extents_of(asked, ino);
        // Stops on a difference, since the loop indexes both lists by the length of the first.
        ASSERT_EQ(want.size(), got.size());
        for (size_t k = 0; k < want.size(); k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(want[k].pblk, got[k].pblk);
            EXPECT_EQ(want[k].lblk, got[k].lblk);
            EXPECT_EQ(want[k].len, got[k].len);
            EXPECT_EQ(want[k].generation, got[k].generation);
            EXPECT_EQ(want[k].kind, got[k].kind);
            EXPECT_EQ(want[k].unwritten, got[k].unwritten);
        }
        // The other files' owners stay as they were.
        EXPECT_EQ(read.extents.size() - want.size(), asked.extents.size() - got.size());
    }
}

}  // namespace

// The check before a move, asked of the kernel through a descriptor on the
// filesystem: it answers what a read of the inode answers, for a file as
// it was and for one changed or removed since its owners were read, and
// reads no inode where the kernel can tell.
TEST(OwnerRefreshTest, TheCheckBeforeAMoveAsksTheKernelAndSeesAChangedFile) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-owner-check");
    const std::string image = dir.file("img");
    ASSERT_TRUE(make_ext4_image(image, 64, {"-b", "4096", "-g", "4096", "-N", "256"}));
    LoopMount mount(image, dir.file("mnt"));
    ASSERT_TRUE(mount.ok());
    const std::string mnt = mount.mount_point();
    // Serves twice: to sync the whole filesystem, and as the descriptor through which the kernel
    // is asked.
    android::base::unique_fd top(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(top.get(), 0);
    const int kBlock = 4096;

    struct Case {
        const char* what;
        std::function<void(const std::string& path, int fd)> change;
        bool still_maps;
        bool reads_an_inode;  // the kernel cannot tell
    };
    // The pieces checked cover blocks 0 to 3 and 4 to 11 of the file. Block 5 lies in the second
    // piece, and a cut to 4 blocks keeps the first piece whole while the second is lost, so an
    // answer based on the first piece alone would be wrong.
    const std::vector<Case> cases = {
            {"an unchanged file", [](const std::string&, int) {}, true, false},
            {"a block punched out of a piece",
             [](const std::string&, int fd) {
                 ASSERT_EQ(0, fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 5 * kBlock,
                                        kBlock));
             },
             false, false},
            {"a file cut short",
             [](const std::string&, int fd) { ASSERT_EQ(0, ftruncate(fd, 4 * kBlock)); }, false,
             false},
            {"a file removed",
             [](const std::string& path, int) { ASSERT_EQ(0, unlink(path.c_str())); }, false, true},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string path = mnt + "/c" + std::to_string(i);
        ASSERT_TRUE(write_file(path, std::string(16 * kBlock, 'c')));
        ext2_ino_t ino;
        dgrp_t group;
        {
            android::base::unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(0, fsync(fd.get()));
            struct stat st;
            ASSERT_EQ(0, fstat(fd.get(), &st));
            ino = (ext2_ino_t)st.st_ino;
        }
        RunFilesystem run(mount.device());
        ASSERT_TRUE(run.ok());
        ASSERT_EQ(0, read_metadata_live(run.fs()));
        const std::vector<Extent> data = file_extents(path);
        // The pieces are made by adding offsets to one record, which is right only if all 16
        // blocks lie in one run.
        ASSERT_EQ(1u, data.size());
        group = ext2fs_group_of_blk2(run.fs(), data[0].pblk);
        group_owners owners;
        std::vector<uint8_t> every(ext2fs_group_blocks_count(run.fs(), group), 1);
        ASSERT_EQ(0, build_group_owners(run.fs(), group, every, &owners));
        // Two pieces of the file, as a range over both would give them.
        const owned_extent* e = find_owner(owners, data[0].pblk);
        ASSERT_NE(nullptr, e);
        ASSERT_EQ(ino, e->ino);
        // Both start as copies of the owner's record and so keep its inode and generation; only
        // position and length are changed.
        std::vector<owned_extent> pieces(2, *e);
        pieces[0].len = 4;
        // Physical and logical start move together. With a record starting at physical block P,
        // the pieces are P to P+3 and P+4 to P+11, and the file's last four blocks are in neither.
        pieces[1].pblk += 4;
        pieces[1].lblk += 4;
        pieces[1].len = 8;
        {
            // Closed again before the question is asked: an open descriptor would keep a removed
            // file's inode alive.
            android::base::unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            c.change(path, fd.get());
            ASSERT_EQ(0, fsync(fd.get()));
        }
        // Brings the change to the device, including a removal completed by the last close, before
        // the device is read for the first answer.
        ASSERT_EQ(0, syncfs(top.get()));
        EXPECT_EQ(c.still_maps, owners_still_map(run.fs(), pieces));
        // Counted from here, so the reads of the call without a descriptor stay out of the
        // comparison.
        const uint64_t before = metadata_bytes_read(run.fs());
        EXPECT_EQ(c.still_maps, owners_still_map(run.fs(), pieces, top.get()));
        EXPECT_EQ(c.reads_an_inode, metadata_bytes_read(run.fs()) != before);
    }
}
