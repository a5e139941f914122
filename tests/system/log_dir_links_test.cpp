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

// Two fixtures save runs as root into a log root that uid 1000 has tampered with. PlantedLinkTest
// puts links and FIFOs inside a root made by a first save, and compares a root-only file and
// directory with their state before. LogRootTrust replaces the root or a directory above it, or
// changes who may write it, and expects the save to be refused or accepted as a whole. Tampering
// is mostly done through as_system_user, so it also proves that the system user has the rights for
// it.
const char kTag[] = "QRTLogger";

// Runs a command as the unprivileged system user.
RunResult as_system_user(std::vector<std::string> argv) {
    // Supplementary groups are dropped as well, so no right of root's groups remains. The "--"
    // keeps setpriv from taking the command's own options as its own.
    std::vector<std::string> full = {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
                                     "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full);
}

// What a save could change in a file it wrongly reached: its bytes, its mode and its owners.
struct FileState {
    std::string content;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

FileState state_of(const std::string& path) {
    FileState s;
    struct stat st;
    // For a missing path the mode and owners stay zero. For a link they are those of the link, not
    // of its target.
    if (lstat(path.c_str(), &st) == 0) {
        s.mode = st.st_mode;
        s.uid = st.st_uid;
        s.gid = st.st_gid;
    }
    s.content = read_file(path);
    return s;
}

// Holds a root that already has a complete run named "first", plus the files outside it that no
// save may touch.
class PlantedLinkTest : public ::testing::Test {
  protected:
    TempDir base{"vorta-links"};
    // Built from base, which must therefore be declared first. The directory itself is made by the
    // first save in SetUp.
    std::string root = base.file("logs");
    // Root's own files, out of the system user's reach.
    std::string secret;
    std::string secretDir;
    FileState before;

    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        // The system user has to pass through base to reach the root and plant things there.
        ASSERT_EQ(0, chmod(base.path().c_str(), 0755));
        ASSERT_EQ(0, mkdir(base.file("outside").c_str(), 0755));
        secret = base.file("outside/secret");
        secretDir = base.file("outside/dir");
        ASSERT_TRUE(write_file(secret, "precious\n"));
        ASSERT_EQ(0, chmod(secret.c_str(), 0600));
        ASSERT_EQ(0, mkdir(secretDir.c_str(), 0700));
        // Taken after the chmod, so the mode compared later is 0600.
        before = state_of(secret);

        // The first run makes the root, owned by the system user.
        DirLogger first;
        first.setLogRootDirPath(root);
        first.setLogDirPath("first");
        // Besides the root this leaves first/ with its three record files and the "latest" link,
        // which the tests remove and replace.
        first.save();
        ASSERT_EQ(1000u, state_of(root).uid);
    }

    // The target need not be reachable for the system user, since making a symbolic link does not
    // open it. Nothing may exist at the new name, or ln fails.
    void plant_link(const std::string& target, const std::string& at) {
        RunResult r = as_system_user({"ln", "-s", target, at});
        ASSERT_EQ(0, r.status) << r.err;
    }

    // Reports no result; callers read the captured log and the files. Saving again under "first"
    // goes into the directory that SetUp's run made.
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
        // The mask drops the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(0700u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
        // An empty listing shows that no record file or subdirectory was made through a link.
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
        // Which of the two errors comes back depends on how the directory is opened: on Linux,
        // O_NOFOLLOW alone gives ELOOP for a link, and together with O_DIRECTORY it gives ENOTDIR.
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
        // This works only because the first save also gave the run's directory to the system user.
        plant_link(secret, dir + file);
    }
    AndroidLogCapture capture;
    save_named("first");
    // 40 is ELOOP on Linux, the error for a link that may not be followed. The text log is still
    // tried after the record has failed, so both lines appear.
    EXPECT_TRUE(capture.has(kTag, "Failed to write csv file " + dir + "/compact.csv, errno=40"));
    EXPECT_TRUE(capture.has(kTag, "Failed to write log file " + dir + "/compact.txt, errno=40"));
    // The link where the flag goes is removed when the run begins, like an
    // earlier run's flag, and no flag is written for a run without record.
    struct stat st;
    EXPECT_NE(0, lstat((dir + "/compact.finish").c_str(), &st));
    expect_secret_untouched();
}

// Where hard links to other users' files are not restricted, one can stand
// where a record file goes.
TEST_F(PlantedLinkTest, HardLinkWhereARecordFileGoesIsLeftAlone) {
    std::string dir = root + "/first";
    ASSERT_EQ(0, unlink((dir + "/compact.csv").c_str()));
    // A hard link is the secret's own inode under a second name. Not following links is no help
    // here, and a write, chmod or chown through this name would show in the secret.
    ASSERT_EQ(0, link(secret.c_str(), (dir + "/compact.csv").c_str()));
    AndroidLogCapture capture;
    save_named("first");
    // errno 1 is EPERM.
    EXPECT_TRUE(capture.has(kTag, "Failed to write csv file " + dir + "/compact.csv, errno=1",
                            LOG_PRIO_ERROR));
    expect_secret_untouched();
    struct stat st;
    EXPECT_NE(0, lstat((dir + "/compact.finish").c_str(), &st)) << "no record, no flag";
}

// Opening a FIFO for writing normally blocks until a reader comes, and here none ever does. If the
// save waited, this test would never end.
TEST_F(PlantedLinkTest, FifoWhereARecordFileGoesDoesNotHang) {
    std::string dir = root + "/first";
    ASSERT_EQ(0, unlink((dir + "/compact.txt").c_str()));
    RunResult r = as_system_user({"mkfifo", dir + "/compact.txt"});
    ASSERT_EQ(0, r.status) << r.err;
    save_named("first");
    struct stat st;
    EXPECT_NE(0, lstat((dir + "/compact.finish").c_str(), &st)) << "no text log, no flag";
    // The record is written although the text log cannot be; only the flag depends on both. The 19
    // characters are the first line with its newline.
    EXPECT_EQ("csvFormatVersion,4\n", read_file(dir + "/compact.csv").substr(0, 19));
    ASSERT_EQ(0, lstat((dir + "/compact.txt").c_str(), &st));
    // The FIFO is neither removed nor replaced by a regular file.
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
    // readlink adds no terminating zero, so the string is built from the returned length.
    EXPECT_EQ(root + "/second", std::string(buf, (size_t)n));
    struct stat st;
    ASSERT_EQ(0, lstat((root + "/latest").c_str(), &st));
    // lstat reads the link's own owner: the new link belongs to the system user, while the secret
    // it used to point at keeps root.
    EXPECT_EQ(1000u, st.st_uid);
}

// The link is a middle part of the path here. Refusing links only in the last part would let
// "monday" be made inside secretDir.
TEST_F(PlantedLinkTest, LinkInsideANestedName) {
    plant_link(secretDir, root + "/week");
    save_named("week/monday");
    expect_secret_untouched();
}

// The root itself. On Android it sits in a directory the system user owns
// (/data/system): that user can replace the root, or a directory above it,
// with a link to anywhere, and must not thereby choose where a run writes.
class LogRootTrust : public ::testing::Test {
  protected:
    TempDir base{"vorta-root"};
    std::string system = base.file("system");
    std::string root = system + "/logs";
    std::string secretDir = base.file("rootonly");

    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        ASSERT_EQ(0, chmod(base.path().c_str(), 0755));
        ASSERT_EQ(0, mkdir(system.c_str(), 0755));
        // Owning this directory lets the system user rename the root or put a link in its place,
        // whoever owns the root itself.
        ASSERT_EQ(0, chown(system.c_str(), 1000, 1000));
        // Root's own directory, with a "latest" link of its own.
        ASSERT_EQ(0, mkdir(secretDir.c_str(), 0700));
        // The target does not exist. A save that got in here would replace this link, which
        // changes its target or owner.
        ASSERT_EQ(0, symlink("/nowhere", (secretDir + "/latest").c_str()));
    }

    bool save_into(const std::string& rootPath, const std::string& name) {
        DirLogger run;
        run.setLogRootDirPath(rootPath);
        run.setLogDirPath(name);
        run.traceBegin();
        run.save();
        struct stat st;
        // The path is looked up through rootPath, so a flag written through a linked root is found
        // as well and counts as saved.
        return lstat((rootPath + "/" + name + "/compact.finish").c_str(), &st) == 0;
    }

    void expect_secret_dir_untouched() {
        EXPECT_EQ("latest\n", run_command({"ls", "-A", secretDir}).out);
        char buf[256];
        ssize_t n = readlink((secretDir + "/latest").c_str(), buf, sizeof(buf));
        // When readlink fails the string is empty and the comparison fails, instead of a negative
        // length being used.
        EXPECT_EQ("/nowhere", std::string(buf, n > 0 ? (size_t)n : 0));
        struct stat st;
        ASSERT_EQ(0, lstat((secretDir + "/latest").c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
    }
};

TEST_F(LogRootTrust, RootReplacedByALinkIsRefused) {
    // The root must exist before the system user can move it away, and this also shows that the
    // plain path is accepted.
    ASSERT_TRUE(save_into(root, "first"));
    RunResult r = as_system_user({"mv", root, root + ".old"});
    ASSERT_EQ(0, r.status) << r.err;
    r = as_system_user({"ln", "-s", secretDir, root});
    ASSERT_EQ(0, r.status) << r.err;
    AndroidLogCapture capture;
    EXPECT_FALSE(save_into(root, "second"));
    // The link is named apart from the root because it can lie higher up; here both are the same
    // path.
    EXPECT_TRUE(capture.has(kTag,
                            "Refused log root " + root + ": the link " + root +
                                    " is in a directory that users other than root can write",
                            LOG_PRIO_ERROR));
    expect_secret_dir_untouched();
}

TEST_F(LogRootTrust, LinkHigherUpIsRefusedToo) {
    // With this directory in place the path through the link resolves fully, so the refusal cannot
    // come from a missing directory.
    ASSERT_EQ(0, mkdir((secretDir + "/logs").c_str(), 0700));
    RunResult r = as_system_user({"ln", "-s", secretDir, system + "/deeper"});
    ASSERT_EQ(0, r.status) << r.err;
    AndroidLogCapture capture;
    EXPECT_FALSE(save_into(system + "/deeper/logs", "run"));
    EXPECT_TRUE(capture.has(kTag,
                            "Refused log root " + system + "/deeper/logs: the link " + system +
                                    "/deeper is in a directory that users other than root can "
                                    "write",
                            LOG_PRIO_ERROR));
    // secretDir now holds "logs" too, so expect_secret_dir_untouched does not fit and the listings
    // are checked here.
    EXPECT_EQ("latest\nlogs\n", run_command({"ls", "-A", secretDir}).out);
    EXPECT_EQ("", run_command({"ls", "-A", secretDir + "/logs"}).out);
}

// The administrator's own link, in a directory only root can write, is
// followed wherever it leads.
TEST_F(LogRootTrust, LinkInARootOnlyDirectoryIsUsed) {
    std::string real = base.file("real");
    ASSERT_EQ(0, mkdir(real.c_str(), 0755));
    ASSERT_EQ(0, symlink(real.c_str(), base.file("logs").c_str()));
    // A relative target is resolved from the directory that holds the link, so this one leads to
    // the same place as the absolute link.
    ASSERT_EQ(0, symlink("real", base.file("relative").c_str()));
    EXPECT_TRUE(save_into(base.file("logs"), "run"));
    EXPECT_TRUE(save_into(base.file("relative"), "again"));
    EXPECT_EQ("This file indicates the end of compact logging.\n",
              read_file(real + "/run/compact.finish"));
    EXPECT_EQ("This file indicates the end of compact logging.\n",
              read_file(real + "/again/compact.finish"));
}

// A root is used only if nobody but root and uid or gid 1000 can write it. Mode 0775 passes with
// group 1000 and fails with group 50; 0755 fails when uid 2000 owns it; 01777 fails even for
// root's own directory, as the sticky bit does not stop others from creating files.
TEST_F(LogRootTrust, RootOthersCanWriteIsRefused) {
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool used;
    } cases[] = {
            {0755, 1000, 1000, true},  {0775, 1000, 1000, true}, {0770, 0, 0, true},
            {0777, 1000, 1000, false}, {0775, 1000, 50, false},  {0755, 2000, 1000, false},
            {01777, 0, 0, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string r = base.file("root" + std::to_string(i++));
        ASSERT_EQ(0, mkdir(r.c_str(), 0700));
        ASSERT_EQ(0, chown(r.c_str(), c.uid, c.gid));
        // mkdir's mode is cut by the umask, so the exact mode is set afterwards.
        ASSERT_EQ(0, chmod(r.c_str(), c.mode));
        AndroidLogCapture capture;
        EXPECT_EQ(c.used, save_into(r, "run"))
                << std::oct << c.mode << std::dec << " " << c.uid << ":" << c.gid;
        EXPECT_EQ(!c.used, capture.has(kTag,
                                       "Refused log root " + r +
                                               ": users other than root and the system user "
                                               "can write it",
                                       LOG_PRIO_ERROR));
        struct stat st;
        // A refused root must not even get the run's subdirectory.
        EXPECT_EQ(c.used, lstat((r + "/run").c_str(), &st) == 0);
    }
}

}  // namespace
