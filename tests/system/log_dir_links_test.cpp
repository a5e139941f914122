// Links and FIFOs planted in the log root by the system user, who owns it
// after the first run: saving as root must never write, re-mode or re-own
// what they point at, nor hang.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "android_log_capture.h"
#include "logging/logger.h"
#include "record_test_support.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::AndroidLogCapture;
using vorta_test::DirLogger;
using vorta_test::read_file;
using vorta_test::run_command;
using vorta_test::RunResult;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

const char kTag[] = "QRTLogger";

// Runs a command as the unprivileged system user.
RunResult as_system_user(std::vector<std::string> argv) {
    std::vector<std::string> full = {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
                                     "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full);
}

struct FileState {
    std::string content;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

FileState state_of(const std::string& path) {
    FileState s;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        s.mode = st.st_mode;
        s.uid = st.st_uid;
        s.gid = st.st_gid;
    }
    s.content = read_file(path);
    return s;
}

class PlantedLinkTest : public ::testing::Test {
  protected:
    TempDir base{"vorta-links"};
    std::string root = base.file("logs");
    // Root's own files, out of the system user's reach.
    std::string secret;
    std::string secretDir;
    FileState before;

    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        ASSERT_EQ(0, chmod(base.path().c_str(), 0755));
        ASSERT_EQ(0, mkdir(base.file("outside").c_str(), 0755));
        secret = base.file("outside/secret");
        secretDir = base.file("outside/dir");
        ASSERT_TRUE(write_file(secret, "precious\n"));
        ASSERT_EQ(0, chmod(secret.c_str(), 0600));
        ASSERT_EQ(0, mkdir(secretDir.c_str(), 0700));
        before = state_of(secret);

        // The first run makes the root, owned by the system user.
        DirLogger first;
        first.setLogRootDirPath(root);
        first.setLogDirPath("first");
        first.save();
        ASSERT_EQ(1000u, state_of(root).uid);
    }

    void plant_link(const std::string& target, const std::string& at) {
        RunResult r = as_system_user({"ln", "-s", target, at});
        ASSERT_EQ(0, r.status) << r.err;
    }

    void save_named(const std::string& name) {
        DirLogger run;
        run.setLogRootDirPath(root);
        run.setLogDirPath(name);
        run.save();
    }

    void expect_secret_untouched() {
        FileState after = state_of(secret);
        EXPECT_EQ(before.content, after.content);
        EXPECT_EQ(before.mode, after.mode);
        EXPECT_EQ(before.uid, after.uid);
        EXPECT_EQ(before.gid, after.gid);
        struct stat st;
        ASSERT_EQ(0, stat(secretDir.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ("", run_command({"ls", "-A", secretDir}).out);
    }
};

TEST_F(PlantedLinkTest, LinkWhereTheSubdirectoryGoes) {
    for (const std::string& target : {secret, secretDir}) {
        std::string name = target == secret ? "to-file" : "to-dir";
        plant_link(target, root + "/" + name);
        AndroidLogCapture capture;
        save_named(name);
        std::string line = "Failed to write csv file " + root + "/" + name + "/compact.csv, errno=";
        EXPECT_TRUE(capture.has(kTag, line + std::to_string(ELOOP)) ||
                    capture.has(kTag, line + std::to_string(ENOTDIR)))
                << name;
        expect_secret_untouched();
    }
}

TEST_F(PlantedLinkTest, LinksWhereTheRecordFilesGo) {
    std::string dir = root + "/first";
    for (const char* file : {"/compact.csv", "/compact.txt", "/compact.finish"}) {
        ASSERT_EQ(0, unlink((dir + file).c_str()));
        plant_link(secret, dir + file);
    }
    AndroidLogCapture capture;
    save_named("first");
    EXPECT_TRUE(capture.has(kTag, "Failed to write csv file " + dir + "/compact.csv, errno=40"));
    EXPECT_TRUE(capture.has(kTag, "Failed to write log file " + dir + "/compact.txt, errno=40"));
    EXPECT_TRUE(capture.has(
            kTag, "Failed to create finish flag file " + dir + "/compact.finish, errno=40"));
    expect_secret_untouched();
}

// Where hard links to other users' files are not restricted, one can stand
// where a record file goes.
TEST_F(PlantedLinkTest, HardLinkWhereARecordFileGoesIsLeftAlone) {
    std::string dir = root + "/first";
    ASSERT_EQ(0, unlink((dir + "/compact.csv").c_str()));
    ASSERT_EQ(0, link(secret.c_str(), (dir + "/compact.csv").c_str()));
    AndroidLogCapture capture;
    save_named("first");
    EXPECT_TRUE(capture.has(kTag, "Failed to write csv file " + dir + "/compact.csv, errno=1",
                            LOG_PRIO_ERROR));
    expect_secret_untouched();
    EXPECT_EQ("This file indicates the end of compact logging.\n",
              read_file(dir + "/compact.finish"));
}

TEST_F(PlantedLinkTest, FifoWhereARecordFileGoesDoesNotHang) {
    std::string dir = root + "/first";
    ASSERT_EQ(0, unlink((dir + "/compact.txt").c_str()));
    RunResult r = as_system_user({"mkfifo", dir + "/compact.txt"});
    ASSERT_EQ(0, r.status) << r.err;
    save_named("first");
    EXPECT_EQ("This file indicates the end of compact logging.\n",
              read_file(dir + "/compact.finish"));
    struct stat st;
    ASSERT_EQ(0, lstat((dir + "/compact.txt").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(PlantedLinkTest, LatestPointingOutsideIsReplacedNotFollowed) {
    ASSERT_EQ(0, unlink((root + "/latest").c_str()));
    plant_link(secret, root + "/latest");
    save_named("second");
    expect_secret_untouched();
    char buf[4096];
    ssize_t n = readlink((root + "/latest").c_str(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(root + "/second", std::string(buf, (size_t)n));
    struct stat st;
    ASSERT_EQ(0, lstat((root + "/latest").c_str(), &st));
    EXPECT_EQ(1000u, st.st_uid);
}

TEST_F(PlantedLinkTest, LinkInsideANestedName) {
    plant_link(secretDir, root + "/week");
    save_named("week/monday");
    expect_secret_untouched();
}

}  // namespace
