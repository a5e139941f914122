// The lookups on a mounted filesystem that changes between two iterations:
// files rewritten, extended, truncated, renamed, replaced and made anew
// (also in a group that had no inodes when the filesystem was opened) are
// named as they are now, exactly as FIEMAP and a freshly opened handle say,
// by the run's long-lived handle, with and without the owners a compaction
// read before the changes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "lookup/group_owners.h"
#include "lookup/group_scan.h"
#include "lookup/icheck.h"
#include "lookup/live_metadata.h"
#include "lookup/ncheck.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::Extent;
using vorta_test::file_extents;
using vorta_test::LoopMount;
using vorta_test::TempDir;

namespace {

class LiveLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        ASSERT_TRUE(vorta_test::make_ext4_image(dir.file("img"), 64,
                                                {"-b", "4096", "-g", "2048", "-N", "4096"}));
        mount.reset(new LoopMount(dir.file("img"), dir.file("mnt")));
        ASSERT_TRUE(mount->ok());
        mnt = mount->mount_point();
        g_partition_path = mnt.c_str();
        table.assign(SWAP_BLOCKS_INFO_MAX + 1, swap_block_info());
        swap_blocks_info = table.data();
        create_check_cache();
    }
    void TearDown() override {
        release_check_cache();
        swap_blocks_info = nullptr;
        if (g_fs) ext2fs_close_free(&g_fs);
        g_partition_path = "";
        mount.reset();
    }

    std::string write(const std::string& rel, size_t bytes, char fill) {
        std::string path = mnt + rel;
        EXPECT_TRUE(vorta_test::write_file(path, std::string(bytes, fill)));
        return path;
    }

    // The run's handle: opened once, reading live.
    void open_run_handle() {
        ASSERT_EQ(0, ext2fs_open(mount->device().c_str(), EXT2_FLAG_64BITS, 0, 4096,
                                 unix_io_manager, &g_fs));
        ASSERT_EQ(0, read_metadata_live(g_fs));
    }

    // What the lookups say now of the first extent of `path`, checked
    // against FIEMAP, a fresh handle, and the mounted name.
    void expect_current(const std::string& path) {
        SCOPED_TRACE(path);
        sync();
        std::vector<Extent> extents = file_extents(path);
        ASSERT_FALSE(extents.empty());
        const Extent& e = extents[0];
        uint64_t len = std::min<uint64_t>(e.len, 8);
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        dgrp_t group = ext2fs_group_of_blk2(g_fs, e.pblk);

        table.assign(SWAP_BLOCKS_INFO_MAX + 1, swap_block_info());
        swap_blocks_info = table.data();
        ASSERT_EQ(1, enhance_icheck(group, e.pblk, e.pblk + len - 1, &hint));
        EXPECT_EQ((uint32_t)st.st_ino, table[0].ino);
        EXPECT_EQ(e.lblk, table[0].lblk);
        EXPECT_EQ((int32_t)len, table[0].len);

        // A handle opened now agrees.
        ext2_filsys fresh = nullptr;
        ASSERT_EQ(0, ext2fs_open(mount->device().c_str(), EXT2_FLAG_64BITS, 0, 4096,
                                 unix_io_manager, &fresh));
        ext2_filsys run = g_fs;
        g_fs = fresh;
        std::vector<swap_block_info> other(SWAP_BLOCKS_INFO_MAX + 1);
        swap_blocks_info = other.data();
        EXPECT_EQ(1, enhance_icheck(group, e.pblk, e.pblk + len - 1));
        EXPECT_EQ(table[0].ino, other[0].ino);
        g_fs = run;
        ext2fs_close_free(&fresh);
        swap_blocks_info = table.data();

        ASSERT_EQ(0, enhance_ncheck(table.data(), 1, &hint));
        EXPECT_EQ(path, mnt + (table[0].path[1] == '/' ? table[0].path + 1 : table[0].path));
    }

    TempDir dir{"vorta-live"};
    std::unique_ptr<LoopMount> mount;
    std::string mnt;
    std::vector<swap_block_info> table;
    owners_hint hint;  // the owners a compaction read, when the case has them
};

TEST_F(LiveLookupTest, LookupsNameTheOwnersOfNow) {
    for (bool with_owners : {false, true}) {
        SCOPED_TRACE(with_owners ? "with the owners read before" : "scanning");
        std::string d = "/round" + std::to_string(with_owners);
        ASSERT_EQ(0, mkdir((mnt + d).c_str(), 0755));
        std::string rewritten = write(d + "/rewritten", 40960, 'a');
        std::string extended = write(d + "/extended", 8192, 'b');
        std::string truncated = write(d + "/truncated", 65536, 'c');
        std::string renamed = write(d + "/renamed", 20480, 'd');
        std::string replaced = write(d + "/replaced", 12288, 'e');
        sync();
        std::vector<Extent> truncated_before = file_extents(truncated);
        open_run_handle();
        group_owners owners;
        if (with_owners) {
            // The owners of the rewritten file's group as a compaction read
            // them before anything changed.
            dgrp_t group = ext2fs_group_of_blk2(g_fs, file_extents(rewritten)[0].pblk);
            std::vector<uint8_t> wanted(ext2fs_group_blocks_count(g_fs, group), 1);
            ASSERT_EQ(0, build_group_owners(g_fs, group, wanted, &owners));
            set_owners_hint(&hint, &owners);
        }
        expect_current(rewritten);

        // Everything changes while the handle stays open.
        write(d + "/rewritten", 40960, 'A');
        {
            android::base::unique_fd fd(open(extended.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            std::string more(1 << 20, 'B');
            ASSERT_EQ((ssize_t)more.size(), ::write(fd.get(), more.data(), more.size()));
        }
        ASSERT_EQ(0, truncate(truncated.c_str(), 4096));
        std::string moved_to = mnt + d + "/sub";
        ASSERT_EQ(0, mkdir(moved_to.c_str(), 0755));
        moved_to += "/renamed-now";
        ASSERT_EQ(0, rename(renamed.c_str(), moved_to.c_str()));
        ASSERT_EQ(0, unlink(replaced.c_str()));
        write(d + "/replaced", 16384, 'E');
        // A new top directory's inodes go to a group of their own, one
        // that held none when the handle was opened.
        std::string fresh_dir = "/new" + std::to_string(with_owners);
        ASSERT_EQ(0, mkdir((mnt + fresh_dir).c_str(), 0755));
        std::string created = write(fresh_dir + "/created", 24576, 'f');
        sync();

        expect_current(rewritten);
        expect_current(extended);
        expect_current(moved_to);
        expect_current(replaced);
        expect_current(created);
        // The truncated file's old blocks beyond its first belong to nobody.
        uint64_t gone = truncated_before[0].pblk + 4;
        table.assign(SWAP_BLOCKS_INFO_MAX + 1, swap_block_info());
        swap_blocks_info = table.data();
        EXPECT_EQ(-2, enhance_icheck(ext2fs_group_of_blk2(g_fs, gone), gone, gone + 2, &hint));

        set_owners_hint(&hint, nullptr);
        ext2fs_close_free(&g_fs);
    }
}

}  // namespace
