// Files named by damaged directories, looked up and moved on a loop-mounted
// ext4: none is ever opened, and neither is the file that its path would
// reach if it were joined to the mount point as a text, outside the
// partition or inside it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "compact/extent_swap.h"
#include "lookup/group_scan.h"
#include "lookup/icheck.h"
#include "lookup/ncheck.h"
#include "ncheck_fixture.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;

namespace {

const uint64_t kBlock = 4096;

TEST(DamagedNamesSystemTest, PathsFromDamagedDirectoriesAreNeverOpened) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-damaged-sys");
    std::string image = dir.file("img");
    std::string content(8 * kBlock, '\0');
    std::mt19937 rng(5);
    for (auto& c : content) c = (char)rng();
    std::map<std::string, ext2_ino_t> ino;
    ASSERT_TRUE(make_damaged_directories(image, content, &ino));

    LoopMount mount(image, dir.file("mnt"));
    ASSERT_TRUE(mount.ok());
    const std::string mnt = mount.mount_point();
    // Where the paths lead as texts joined to the mount point: beside it
    // (a bare name, "./f005", ".../f005") or to other files inside it.
    ASSERT_EQ(0, mkdir((mnt + ".").c_str(), 0755));
    ASSERT_EQ(0, mkdir((mnt + "...").c_str(), 0755));
    for (const char* planted : {"f005", "./f005", ".../f005"})
        ASSERT_TRUE(write_file(mnt + planted, "planted"));

    android::base::unique_fd donor(
            open((mnt + "/donor").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0400));
    ASSERT_GE(donor.get(), 0);
    ASSERT_EQ(0, fallocate(donor.get(), 0, 0, 8 * kBlock));
    uint64_t donor_pblk = file_extents(mnt + "/donor").at(0).pblk;

    RunFilesystem fs(mount.device());
    ASSERT_TRUE(fs.ok());
    create_check_cache();
    g_partition_path = mnt.c_str();
    swap_blocks_info = (swap_block_info*)calloc(SWAP_BLOCKS_INFO_MAX, sizeof(swap_block_info));
    ASSERT_NE(nullptr, swap_blocks_info);
    auto restore = android::base::make_scope_guard([] {
        free(swap_blocks_info);
        swap_blocks_info = nullptr;
        g_partition_path = "";
        release_check_cache();
    });

    struct Case {
        std::string file;
        int lookup;
        std::string path;
        std::string planted;  // must stay unopened
    } cases[] = {
            {"/dself/f005", 0, "./f005", mnt + "./f005"},
            {"/dzero/f005", 0, ".../f005", mnt + ".../f005"},
            {"/top/mid/f005", 0, "f005", mnt + "f005"},
            {"/dbadsub/s/b/f005", 0, "f005", mnt + "f005"},
            {"/dslash/../5", -1, "", mnt + "/5"},
            {"/dnul/a<NUL>b", -1, "", mnt + "/dnul/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string before = read_file(c.planted);
        FileWatch watch;
        ASSERT_TRUE(watch.add(c.planted));
        LookupTable t;
        t.add(ino[c.file]);
        ASSERT_EQ(c.lookup, enhance_ncheck(t.data(), t.count));
        EXPECT_EQ(c.path, std::string(t.entries[0].path));
        // As the loop does: only a lookup that named every owner is moved.
        if (c.lookup == 0) {
            swap_blocks_info[0] = t.entries[0];
            size_t mark = log_mark();
            EXPECT_EQ(-1, swap_extent(donor.get(), 0, 0));
            EXPECT_TRUE(logged_since(mark, "open error to orginal file " + mnt + c.path +
                                                   ": not a path below the partition"));
        }
        EXPECT_FALSE(watch.touched());
        EXPECT_EQ(before, read_file(c.planted));
    }

    // The same steps move a file of an intact directory.
    LookupTable t;
    t.add(ino["/ok/f005"]);
    ASSERT_EQ(0, enhance_ncheck(t.data(), t.count));
    swap_blocks_info[0] = t.entries[0];
    ASSERT_EQ(0, swap_extent(donor.get(), 0, 0));
    EXPECT_EQ(donor_pblk, file_extents(mnt + "/ok/f005").at(0).pblk);
    EXPECT_EQ(content, read_file(mnt + "/ok/f005"));
}

}  // namespace
