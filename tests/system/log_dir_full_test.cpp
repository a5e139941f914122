// A log root on a filesystem with only a few blocks free: every record file
// left behind is whole, and the finish flag stands only next to a whole
// record and text log.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <android-base/unique_fd.h>

#include "logging/logger.h"
#include "record_test_support.h"
#include "test_support.h"

using namespace vorta;
using android::base::unique_fd;
using vorta_test::DirLogger;
using vorta_test::LoopMount;
using vorta_test::read_file;
using vorta_test::TempDir;

namespace {

const uint64_t kBlock = 4096;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

uint64_t free_blocks(const std::string& path) {
    struct statvfs st;
    return statvfs(path.c_str(), &st) == 0 ? (uint64_t)st.f_bavail : 0;
}

// Fills the filesystem at `mnt` with one file, then gives back `left` blocks.
bool leave_free(const std::string& mnt, uint64_t left) {
    std::string fill = mnt + "/fill";
    unique_fd fd(open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0) return false;
    off_t size = 0;
    for (off_t chunk = 1 << 20; chunk >= (off_t)kBlock; chunk /= 2) {
        while (fallocate(fd.get(), 0, size, chunk) == 0) size += chunk;
    }
    fsync(fd.get());
    for (int i = 0; i < 64 && free_blocks(mnt) != left; i++) {
        uint64_t now = free_blocks(mnt);
        if (now < left) {
            size -= (off_t)((left - now) * kBlock);
            if (size < 0 || ftruncate(fd.get(), size) != 0) return false;
        } else if (fallocate(fd.get(), 0, size, (off_t)((now - left) * kBlock)) == 0) {
            size += (off_t)((now - left) * kBlock);
        }
        fsync(fd.get());
        sync();
    }
    return free_blocks(mnt) == left;
}

class FullLogFilesystem : public ::testing::Test {
  protected:
    void SetUp() override { VORTA_REQUIRE_ROOT(); }
    TempDir base{"vorta-full"};
};

TEST_F(FullLogFilesystem, NoFileIsLeftShortAndNoFlagWithout) {
    // The run as it will be saved: its record and its text log, written
    // where there is room, are what a whole file must hold.
    DirLogger run;
    run.setLogRootDirPath(base.file("roomy"));
    run.setLogDirPath("run");
    for (int i = 0; i < 800; i++) run.log(LOG_PRIO_INFO, "entry %d of the run", i);
    run.traceBegin();
    run.traceEnd();
    run.save();
    std::string wantCsv = read_file(base.file("roomy/run/compact.csv"));
    std::string wantTxt = read_file(base.file("roomy/run/compact.txt"));
    ASSERT_GT(wantTxt.size(), 4 * kBlock);
    ASSERT_FALSE(wantCsv.empty());

    int flags = 0;
    for (uint64_t left : {1, 2, 3, 4, 64}) {
        SCOPED_TRACE("blocks free: " + std::to_string(left));
        std::string image = base.file("img" + std::to_string(left));
        ASSERT_TRUE(vorta_test::make_ext4_image(
                image, 8, {"-b", "4096", "-m", "0", "-N", "64", "-O", "^has_journal"}));
        LoopMount mount(image, base.file("mnt" + std::to_string(left)));
        ASSERT_TRUE(mount.ok());
        std::string root = mount.mount_point() + "/logs";
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
        ASSERT_TRUE(leave_free(mount.mount_point(), left));

        DirLogger full;
        full.setLogRootDirPath(root);
        full.setLogDirPath("run");
        for (int i = 0; i < 800; i++) full.log(LOG_PRIO_INFO, "entry %d of the run", i);
        full.traceBegin();
        full.traceEnd();
        full.save();

        std::string dir = root + "/run";
        std::string csv = dir + "/compact.csv", txt = dir + "/compact.txt";
        std::string finish = dir + "/compact.finish";
        // Times aside (they are the run's own), a file is there whole or
        // not at all.
        if (exists(csv)) {
            EXPECT_EQ(vorta_test::lines_of(wantCsv).size(),
                      vorta_test::lines_of(read_file(csv)).size());
        }
        if (exists(txt)) {
            EXPECT_EQ(vorta_test::lines_of(wantTxt).size(),
                      vorta_test::lines_of(read_file(txt)).size());
            std::string text = read_file(txt);
            EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0);
        }
        if (exists(finish)) {
            flags++;
            EXPECT_TRUE(exists(csv) && exists(txt));
            EXPECT_EQ("This file indicates the end of compact logging.\n", read_file(finish));
        }
        if (left == 64) {
            EXPECT_TRUE(exists(finish)) << "enough room for all";
        }
    }
    EXPECT_GE(flags, 1);
}

}  // namespace
