// The commit at each group's end, on a loop-mounted ext4 that can no longer
// be written: the loop's other steps are scripted, the donor and its fsync
// are real. A filesystem shut down (EIO) or turned read-only by an error
// (EROFS) ends the run as a filesystem error; no later group is tried.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "compact/compact.h"
#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using android::base::unique_fd;
using namespace vorta;

namespace {

// The uapi names of ext4's shutdown request, which glibc's headers lack.
const unsigned long kShutdown = _IOR('X', 125, uint32_t);
const uint32_t kShutdownNoLogFlush = 2;

struct Script {
    std::vector<std::string> events;
    // Done at the first range request, as if it happened during the group.
    void (*fault)(const vorta_test::LoopMount& m) = nullptr;
    const vorta_test::LoopMount* mount = nullptr;
    int selections = 0;
};
Script* script = nullptr;

int scripted_next_group(ext2_filsys, uint32_t, uint32_t, int) {
    script->events.push_back("select");
    // Groups 1 and 2, then none.
    return ++script->selections <= 2 ? script->selections : -1;
}
void scripted_status(const char*, uint32_t) {}
int scripted_range(int, ext4_defrag_range* range) {
    script->events.push_back("range " + std::to_string(range->group));
    if (script->fault) {
        script->fault(*script->mount);
        script->fault = nullptr;
    }
    return -1;  // the group offers nothing more
}
int scripted_icheck(dgrp_t, blk64_t, blk64_t, const owners_hint*) { return -2; }
int scripted_donor(int, ext4_donor_alloc*, int* err) {
    *err = 0;
    return 0;
}
int scripted_ncheck(swap_block_info*, int, const owners_hint*, kept_names*) { return 0; }
int scripted_swap(int, int, uint64_t, page_releases*, int* err) {
    *err = 0;
    return 0;
}
int scripted_truncate(int) { return 0; }

const compact_steps kScripted = {scripted_next_group, scripted_status,   scripted_range,
                                 scripted_icheck,     scripted_donor,    scripted_ncheck,
                                 scripted_swap,       scripted_truncate, nullptr};

void shut_down(const vorta_test::LoopMount& m) {
    unique_fd dir(open(m.mount_point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    uint32_t flags = kShutdownNoLogFlush;
    ASSERT_EQ(0, ioctl(dir.get(), kShutdown, &flags)) << strerror(errno);
}

void fail_with_an_error(const vorta_test::LoopMount& m) {
    ASSERT_TRUE(vorta_test::write_file("/sys/fs/ext4/" + m.device_name() + "/trigger_fs_error",
                                       "planted error"));
}

}  // namespace

TEST(CompactCommitTest, AFilesystemThatCanNoLongerBeWrittenEndsTheRun) {
    VORTA_REQUIRE_ROOT();
    struct Case {
        const char* name;
        const char* options;
        void (*fault)(const vorta_test::LoopMount& m);
        int commit_errno;  // 0: the commit works
        int result;
        const char* reason;
        size_t selections;
    };
    const std::vector<Case> cases = {
            {"nothing wrong", "", nullptr, 0, 0, "no_group_need_be_defrag_1", 3},
            {"shut down", "", shut_down, EIO, -1, "filesystem_error", 1},
            {"read-only after an error", "errors=remount-ro", fail_with_an_error, EROFS, -1,
             "filesystem_error", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorta_test::TempDir dir("vorta-commit");
        ASSERT_TRUE(vorta_test::make_ext4_image(dir.file("img"), 32, {"-b", "4096"}));
        vorta_test::LoopMount m(dir.file("img"), dir.file("mnt"), c.options);
        ASSERT_TRUE(m.ok());
        unique_fd donor(open((m.mount_point() + "/donor").c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400));
        ASSERT_GE(donor.get(), 0);
        Script s;
        s.fault = c.fault;
        s.mount = &m;
        script = &s;
        set_compact_steps(&kScripted);
        g_donor_fd = donor.get();
        vorta::log.setLogRootDirPath(dir.file("logs"));
        create_check_cache();
        struct_ext2_filsys fs;
        ext2_super_block sb;
        memset(&fs, 0, sizeof(fs));
        memset(&sb, 0, sizeof(sb));
        sb.s_blocks_per_group = 32768;
        fs.super = &sb;
        char device[] = "/dev/loop99";
        fs.device_name = device;

        int result = storage_compact(&fs, -1, 0, 9, 5, 1);

        release_check_cache();
        g_donor_fd = -1;
        set_compact_steps(nullptr);
        script = nullptr;
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.reason, vorta::log.getExitReason());
        // The run goes on to the next group only while the filesystem
        // takes writes.
        EXPECT_EQ(c.selections, (size_t)std::count(s.events.begin(), s.events.end(), "select"));
        if (c.commit_errno) {
            errno = 0;
            EXPECT_NE(0, fsync(donor.get()));
            EXPECT_EQ(c.commit_errno, errno) << "the case does not give its error";
        }
        donor.reset();
    }
}
