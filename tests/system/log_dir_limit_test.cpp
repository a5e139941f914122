// The log root's size limit, on a filesystem of 1 KiB blocks so that a root
// can be made exactly 102400 or 102401 KiB large (du, the reference for the
// size, says when it is), and the in-process measurement against du's over
// trees with hard links, links, holes and a mount inside.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "android_log_capture.h"
#include "logging/logger.h"
#include "record_test_support.h"
#include "test_support.h"

using namespace vorta;
using android::base::unique_fd;
using vorta_test::AndroidLogCapture;
using vorta_test::DirLogger;
using vorta_test::LoopMount;
using vorta_test::run_command;
using vorta_test::TempDir;

namespace {

const char kTag[] = "QRTLogger";
const char kOverLimit[] =
        "The total size of storage_compact log dir exceeds the limit 104857600 bytes.";
// Same limit as the byte count in the message above: 102400 * 1024 = 104857600.
const long kLimitKiB = 102400;

// Gives the size in KiB, or -1 when du fails. With -H a root passed as a symlink is measured by
// its target while links inside it are not followed, and -x keeps du on the root's own filesystem.
long du_kib(const std::string& path) {
    auto r = run_command({"du", "-s", "-k", "-x", "-H", "--", path});
    return r.status == 0 ? strtol(r.out.c_str(), nullptr, 10) : -1;
}

// Mode 0 of fallocate allocates real blocks and also raises the file size, so a repeated call on
// the same path carries on where the last one ended. The file is created if it is absent.
bool grow(const std::string& path, off_t bytes) {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    struct stat st;
    if (fd < 0 || fstat(fd.get(), &st) != 0) return false;
    return fallocate(fd.get(), 0, st.st_size, bytes) == 0 && fsync(fd.get()) == 0;
}

int mount_tmpfs(const std::string& path) {
    return mount("vorta-du", path.c_str(), "tmpfs", 0, "size=1m");
}

// lstat looks at the name itself, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class LogDirLimitTest : public ::testing::Test {
  protected:
    TempDir base{"vorta-limit"};
    // Declared after base so that it is destroyed first, as the image and the mount point both lie
    // in that directory.
    std::unique_ptr<LoopMount> mount;
    std::string root;

    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        std::string image = base.file("img");
        ASSERT_TRUE(vorta_test::make_ext4_image(image, 128, {"-b", "1024", "-O", "^has_journal"}));
        mount.reset(new LoopMount(image, base.file("mnt")));
        ASSERT_TRUE(mount->ok());
        root = base.file("mnt/logs");
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
        // Fill the root to exactly the limit; the file's extent tree may
        // take blocks of its own, so top it up until du agrees.
        ASSERT_TRUE(grow(root + "/big", 100000 * 1024));
        // Each round adds just what du still finds missing: at 100017 KiB, for example, the pad
        // grows by 2383 KiB. Metadata blocks taken by the pad itself show up in the next reading.
        for (int i = 0; i < 8; i++) {
            long now = du_kib(root);
            ASSERT_GT(now, 0);
            if (now >= kLimitKiB) break;
            ASSERT_TRUE(grow(root + "/pad", (off_t)(kLimitKiB - now) * 1024));
        }
        // The loop also stops on a root that has grown past the limit, so equality has to be
        // checked here.
        ASSERT_EQ(kLimitKiB, du_kib(root));
    }

    // A single byte occupies a whole 1 KiB block, and the fsync forces its delayed allocation so
    // that du already counts it.
    void add_one_kib() {
        unique_fd fd(open((root + "/one").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(1, write(fd.get(), "x", 1));
        ASSERT_EQ(0, fsync(fd.get()));
        ASSERT_EQ(kLimitKiB + 1, du_kib(root));
    }

    // The flag is looked up under the real root, not under rootPath, so a save through a symlink
    // must have landed in the directory it points to.
    bool save_into(const std::string& rootPath, const std::string& name) {
        DirLogger run;
        run.setLogRootDirPath(rootPath);
        run.setLogDirPath(name);
        run.save();
        return exists(root + "/" + name + "/compact.finish");
    }
};

TEST_F(LogDirLimitTest, RootOfExactlyTheLimitIsWrittenInto) {
    AndroidLogCapture capture;
    EXPECT_TRUE(save_into(root, "run"));
    // The limit is inclusive: 102400 KiB is still accepted.
    EXPECT_TRUE(capture.has(kTag, "The total size of " + root + " is 102400 KiB.", LOG_PRIO_DEBUG));
    EXPECT_FALSE(capture.has(kTag, kOverLimit));
    EXPECT_TRUE(exists(root + "/latest"));
}

TEST_F(LogDirLimitTest, RootOneKibOverTheLimitIsNot) {
    add_one_kib();
    AndroidLogCapture capture;
    EXPECT_FALSE(save_into(root, "run"));
    EXPECT_TRUE(capture.has(kTag, kOverLimit, LOG_PRIO_ERROR));
    EXPECT_TRUE(capture.has(kTag, "The total size of " + root + " is 102401 KiB.", LOG_PRIO_DEBUG));
    EXPECT_FALSE(exists(root + "/run"));
    EXPECT_FALSE(exists(root + "/latest"));
}

TEST_F(LogDirLimitTest, RootGivenAsALinkIsMeasuredByWhatItHolds) {
    add_one_kib();
    std::string link = base.file("logs-link");
    ASSERT_EQ(0, symlink(root.c_str(), link.c_str()));
    AndroidLogCapture capture;
    EXPECT_FALSE(save_into(link, "run"));
    EXPECT_TRUE(capture.has(kTag, kOverLimit, LOG_PRIO_ERROR));
    ASSERT_EQ(0, unlink((root + "/one").c_str()));
    // Back at exactly 102400 KiB the same link is accepted, which also requires that the refused
    // save left no extra block behind.
    EXPECT_TRUE(save_into(link, "run"));
}

// Each tree measured in-process must come out as du measures it: holes and
// preallocated space as allocated, a file with two names once, a link's
// own blocks without its target's, nothing of a filesystem mounted inside.
TEST(LogRootSizeTest, AgreesWithDu) {
    VORTA_REQUIRE_ROOT();
    TempDir base{"vorta-du"};
    std::string image = base.file("img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "1024"}));
    LoopMount mount(image, base.file("mnt"));
    ASSERT_TRUE(mount.ok());
    std::string root = base.file("mnt/logs");
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/a/b").c_str(), 0700));
    ASSERT_TRUE(vorta_test::write_file(root + "/a/b/data", std::string(10000, 'd')));
    // The 10000 bytes take ten 1 KiB blocks, to be counted once for both names.
    ASSERT_EQ(0, link((root + "/a/b/data").c_str(), (root + "/a/again").c_str()));
    ASSERT_TRUE(grow(root + "/prealloc", 300 * 1024));
    {
        unique_fd fd(open((root + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_GE(fd, 0);
        // The file is 5 MiB and one byte long, but only the block holding that last byte has data
        // allocated.
        ASSERT_EQ(1, pwrite(fd.get(), "x", 1, 5 << 20));
    }
    // A target of 900 characters doesn't fit in the inode, so this link has a block of its own,
    // unlike the short one below.
    ASSERT_EQ(0, symlink(std::string(900, 'l').c_str(), (root + "/long-link").c_str()));
    ASSERT_EQ(0, symlink("/", (root + "/to-top").c_str()));
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(vorta_test::write_file(root + "/a/f" + std::to_string(i),
                                           std::string(i * 100, 'f')));
    std::string inner = root + "/mounted";
    ASSERT_EQ(0, mkdir(inner.c_str(), 0755));
    ASSERT_EQ(0, mount_tmpfs(inner));
    // Runs before the LoopMount is destroyed, since a filesystem still mounted inside would keep
    // the outer one busy.
    auto unmount = android::base::make_scope_guard([&] { umount2(inner.c_str(), MNT_DETACH); });
    ASSERT_TRUE(vorta_test::write_file(inner + "/elsewhere", std::string(200000, 'e')));
    // Delayed allocations must be settled first, or block counts could change between du's
    // measurement and the logger's.
    sync();

    long want = du_kib(root);
    ASSERT_GT(want, 0);
    DirLogger logger;
    logger.setLogRootDirPath(root);
    AndroidLogCapture capture;
    // The return value only says that the root is within the limit; the measured figure is
    // compared through the logged message.
    EXPECT_EQ(0, logger.logRootDirExceedLimit());
    EXPECT_TRUE(capture.has(kTag,
                            "The total size of " + root + " is " + std::to_string(want) + " KiB.",
                            LOG_PRIO_DEBUG))
            << "du says " << want << " KiB";
}

}  // namespace
