// The loop's record of a group, against the kernel: blocks that the emptied
// donor held are free again in the group's after-snapshot. The kernel
// releases them only once the journal transaction that freed them commits,
// so a snapshot taken straight after the truncation still counts them as
// used; a dry run then shows free blocks dropping where nothing moved.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <android-base/unique_fd.h>
#include <ext2fs/ext2fs.h>

#include "compact/compact.h"
#include "compact/group_select.h"
#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using android::base::unique_fd;

namespace {

const uint64_t kBlock = 4096;
const int kBlocksPerGroup = 4096;
// More than the allocator serves from its per-CPU preallocations, which
// would outlive the donor.
const off_t kDonorBytes = 256 * kBlock;

int g_group = -1;
int g_groups_left = 0;
int g_ranges_left = 0;
int g_blocks_in_group = 0;
std::string g_donor_path;

int one_group(ext2_filsys, uint32_t, uint32_t, int) { return g_groups_left-- > 0 ? g_group : -1; }
void no_status(const char*, uint32_t) {}
int one_range(int, ext4_defrag_range* range) {
    if (g_ranges_left-- <= 0) return -1;
    range->free_start = 0;
    range->free_end = 255;
    range->used_start = 300;
    range->used_end = 301;
    range->length = 256;
    return 0;
}
int one_entry(dgrp_t, blk64_t, blk64_t, const owners_hint*) {
    swap_blocks_info[0].len = 2;
    return 1;
}
// The donor really takes blocks, as a placement in a dry run does.
int real_donor(int fd, ext4_donor_alloc*, int* err) {
    *err = 0;
    if (fallocate(fd, 0, 0, kDonorBytes) != 0) {
        *err = errno;
        return -1;
    }
    fsync(fd);
    for (const auto& e : vorta_test::file_extents(g_donor_path))
        if ((int)(e.pblk / kBlocksPerGroup) == g_group) g_blocks_in_group += (int)e.len;
    return 0;
}
int names_found(swap_block_info*, int, const owners_hint*, kept_names*) { return 0; }
int nothing_moved(int, int, uint64_t, page_releases*, int* err) {
    *err = 0;
    return 0;
}
int real_truncate(int fd) { return ftruncate(fd, 0); }

const compact_steps kSteps = {one_group,   no_status,     one_range,     one_entry, real_donor,
                              names_found, nothing_moved, real_truncate, nullptr};

TEST(GroupRecordAfter, BlocksTheEmptiedDonorHeldCountAsFree) {
    VORTA_REQUIRE_ROOT();
    vorta_test::TempDir dir("vorta-after");
    ASSERT_TRUE(vorta_test::make_ext4_image(dir.file("img"), 64,
                                            {"-b", "4096", "-g", std::to_string(kBlocksPerGroup)}));
    vorta_test::LoopMount mount(dir.file("img"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok());
    ASSERT_EQ(0, mkdir((mount.mount_point() + "/olbex").c_str(), 0755));
    g_donor_path = mount.mount_point() + "/olbex/.tmp_defrag";
    unique_fd donor(open(g_donor_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400));
    ASSERT_GE(donor.get(), 0);
    unique_fd dir_fd(open(mount.mount_point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir_fd.get(), 0);
    // Where the donor's blocks go: its group is the one traced.
    ASSERT_EQ(0, fallocate(donor.get(), 0, 0, kDonorBytes));
    std::vector<vorta_test::Extent> where = vorta_test::file_extents(g_donor_path);
    ASSERT_FALSE(where.empty());
    g_group = (int)(where[0].pblk / kBlocksPerGroup);
    ASSERT_EQ(0, ftruncate(donor.get(), 0));
    ASSERT_EQ(0, syncfs(dir_fd.get()));

    ext2_filsys fs = nullptr;
    ASSERT_EQ(0, ext2fs_open(mount.device().c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs));
    compact_logger().setBlockDevicePath(mount.device());
    compact_logger().setDataMountPoint(mount.mount_point());
    compact_logger().setLogRootDirPath("");
    size_t traced = compact_logger().getGroups().size();
    create_check_cache();
    set_compact_steps(&kSteps);
    g_groups_left = 1;
    g_ranges_left = 1;
    g_donor_fd = donor.get();
    int ret = storage_compact(fs, dir_fd.get(), (uint32_t)g_group, (uint32_t)g_group, 1,
                              POLICY_LINEAR);
    g_donor_fd = -1;
    set_compact_steps(nullptr);
    release_check_cache();
    ext2fs_close_free(&fs);
    compact_logger().setBlockDevicePath("");
    compact_logger().setDataMountPoint("/data");
    EXPECT_EQ(0, ret);

    ASSERT_GT(g_blocks_in_group, 0) << "the donor's blocks went to another group";
    ASSERT_EQ(traced + 1, compact_logger().getGroups().size());
    const GroupTraceEntry& g = compact_logger().getGroups().back();
    EXPECT_EQ(g_group, g.groupNo);
    EXPECT_EQ(g.freeBlockCountBefore, g.freeBlockCountAfter);
    EXPECT_EQ(g.fragCountBefore, g.fragCountAfter);
    EXPECT_EQ(2, g.movedBlockNr);
}

}  // namespace
