// How a run of the real binary ends when it cannot do its work: a loop that
// fails exits 255 like every other failed run, and partitions the tool must
// not or cannot compact are refused at the start with a line that says why.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "test_support.h"

using namespace vorta_test;

namespace {

// The filesystem shut down on request, its journal not flushed: every
// later write fails (EXT4_IOC_SHUTDOWN, EXT4_GOING_FLAGS_NOLOGFLUSH).
const unsigned long kExt4Shutdown = _IOR('X', 125, uint32_t);
const uint32_t kShutdownNoLogFlush = 2;

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class RunOutcome : public ::testing::Test {
  protected:
    TempDir dir{"vorta-outcome"};
    std::unique_ptr<LoopMount> mnt;

    void SetUp() override { VORTA_REQUIRE_ROOT(); }
    // An aged filesystem of small groups with the donor directory; the
    // paths of the files it keeps.
    std::vector<std::string> make_aged(const std::string& options = "") {
        std::string image = dir.file("img");
        EXPECT_TRUE(make_ext4_image(image, 64, {"-b", "4096", "-g", "4096", "-N", "4096"}));
        mnt.reset(new LoopMount(image, dir.file("mnt"), "nodelalloc"));
        EXPECT_TRUE(mnt->ok());
        mkdir((mnt->mount_point() + "/olbex").c_str(), 0755);
        std::vector<std::string> kept =
                age_filesystem(mnt->mount_point() + "/files", 20 * 1024, 5, 256);
        remount(options);
        return kept;
    }
    void remount(const std::string& options) {
        std::string mp = mnt->mount_point();
        mnt->release();
        mnt.reset(new LoopMount(dir.file("img"), mp, options));
        EXPECT_TRUE(mnt->ok());
    }
    RunResult run(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {vorta_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(mnt->mount_point());
        return run_command(argv);
    }
    std::string donor() { return mnt->mount_point() + "/olbex/.tmp_defrag"; }
};

#if defined(__x86_64__)
// Runs `argv` traced until it enters its first open of a file for reading
// and writing (the move's open), sends it `sig` there and lets it go on
// untraced; its exit status, or -1 when it never got there.
int signal_at_first_move(const std::vector<std::string>& argv, const std::string& out, int sig) {
    android::base::unique_fd out_fd(
            open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out_fd < 0) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        dup2(out_fd.get(), STDOUT_FILENO);
        dup2(out_fd.get(), STDERR_FILENO);
        execv(args[0], args.data());  // stops with SIGTRAP once executed
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void*)(long)(PTRACE_O_TRACESYSGOOD));
    bool entering = true, sent = false;
    while (!sent) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0 || waitpid(pid, &status, 0) != pid)
            return -1;
        if (WIFEXITED(status) || WIFSIGNALED(status)) return -1;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        struct user_regs_struct regs;
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return -1;
        if (entering && regs.orig_rax == SYS_openat && (regs.rdx & O_ACCMODE) == O_RDWR) {
            kill(pid, sig);  // pending until the call returns
            sent = true;
        }
        entering = !entering;
    }
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

// A stop request that comes while -v checksums a file before its move: the
// move is given up unfinished, which is no failure. The run ends on the
// stop, exits 0 and reports no error of the move nor of the run.
TEST_F(RunOutcome, AStopDuringAChecksumIsNoFailure) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "traces x86-64 system calls";
#else
    std::vector<std::string> kept = make_aged();
    ASSERT_FALSE(kept.empty());
    std::string mp = mnt->mount_point();
    std::string out = dir.file("run.out");
    int status = signal_at_first_move({vorta_binary(), "-v", "-d", "1", mp}, out, SIGUSR1);
    std::string err = read_file(out);
    EXPECT_EQ(0, status) << err;
    EXPECT_TRUE(has(err, "user cancel storage compact")) << err;
    EXPECT_TRUE(has(err, "not finished")) << err;
    EXPECT_FALSE(has(err, "failed, ret is")) << err;
    EXPECT_FALSE(has(err, "swap_blocks error")) << err;
    EXPECT_FALSE(has(err, "cksum_generate befor defrag error")) << err;
    EXPECT_FALSE(exists(donor()));
#endif
}

// The filesystem shut down under the run (as after a journal abort): the
// run fails, and so does the process.
TEST_F(RunOutcome, FailedLoopExits255) {
    std::vector<std::string> kept = make_aged();
    ASSERT_FALSE(kept.empty());
    std::string mp = mnt->mount_point();
    std::string out = dir.file("run.out");
    // Shut down while the run is held in the open of a file it moves.
    OpenHold hold(mp, mp + "/files/", 2);
    if (!hold.ok()) GTEST_SKIP() << hold.why();
    Child run({vorta_binary(), "-d", "2", mp}, out);
    ASSERT_TRUE(hold.wait_held(run)) << read_file(out);
    {
        android::base::unique_fd fd(open(mp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        uint32_t flags = kShutdownNoLogFlush;
        ASSERT_EQ(0, ioctl(fd.get(), kExt4Shutdown, &flags)) << strerror(errno);
    }
    hold.release();
    EXPECT_EQ(255, run.wait()) << read_file(out);
    EXPECT_TRUE(has(read_file(out), "storage_compact on " + mp + " failed, ret is -1"))
            << read_file(out);
}

// A donor directory the run must not use: a link planted at olbex (to
// another filesystem, or to a directory elsewhere on this one), or a
// directory that others than root may write. The run refuses it with a line
// that says why, before anything is removed or created there: a file of
// the donor's name planted where the link leads stays as it was.
TEST_F(RunOutcome, DonorDirectoryThatIsNotRootsOwnIsRefused) {
    TempDir elsewhere{"vorta-elsewhere"};
    struct Case {
        const char* name;
        std::function<std::string(const std::string& olbex)> plant;  // the planted donor name
        const char* line;
    };
    auto link_to = [](const std::string& target, const std::string& olbex) {
        EXPECT_EQ(0, mkdir(target.c_str(), 0700));
        EXPECT_EQ(0, rmdir(olbex.c_str()));
        EXPECT_EQ(0, symlink(target.c_str(), olbex.c_str()));
        return target + "/.tmp_defrag";
    };
    const std::vector<Case> cases = {
            {"a link to another filesystem",
             [&](const std::string& olbex) { return link_to(elsewhere.file("root-only"), olbex); },
             "is a link or not a directory, refused"},
            {"a link to a directory of this filesystem",
             [&](const std::string& olbex) {
                 return link_to(mnt->mount_point() + "/files/private", olbex);
             },
             "is a link or not a directory, refused"},
            {"a directory another user owns",
             [](const std::string& olbex) {
                 EXPECT_EQ(0, chown(olbex.c_str(), 1000, 1000));
                 return olbex + "/.tmp_defrag";
             },
             "may be changed by others than root, refused"},
            {"a directory others may write",
             [](const std::string& olbex) {
                 EXPECT_EQ(0, chmod(olbex.c_str(), 0777));
                 return olbex + "/.tmp_defrag";
             },
             "may be changed by others than root, refused"},
            // A mount over olbex (as root could make by mistake): a donor
            // there would take another filesystem's blocks.
            {"another filesystem mounted on it",
             [&](const std::string& olbex) {
                 std::string target = elsewhere.file("mounted");
                 EXPECT_EQ(0, mkdir(target.c_str(), 0700));
                 EXPECT_EQ(0, mount(target.c_str(), olbex.c_str(), nullptr, MS_BIND, nullptr));
                 return olbex + "/.tmp_defrag";
             },
             "is on another filesystem than"},
            {"a directory its group may write",
             [](const std::string& olbex) {
                 EXPECT_EQ(0, chmod(olbex.c_str(), 0775));
                 return olbex + "/.tmp_defrag";
             },
             "may be changed by others than root, refused"},
    };
    for (const Case& c : cases) {
        make_aged();
        std::string olbex = mnt->mount_point() + "/olbex";
        std::string planted = c.plant(olbex);
        ASSERT_TRUE(write_file(planted, "precious")) << c.name;
        ASSERT_EQ(0, chmod(planted.c_str(), 0400)) << c.name;
        RunResult r = run({"-m", "1"});
        EXPECT_EQ(255, r.status) << c.name << r.err;
        EXPECT_TRUE(has(r.err, "create donor file error")) << c.name << r.err;
        EXPECT_TRUE(has(r.err, "donor directory " + olbex + " " + c.line)) << c.name << r.err;
        EXPECT_FALSE(has(r.err, "compact path:")) << c.name << r.err;
        EXPECT_EQ("precious", read_file(planted)) << c.name;
        unlink(planted.c_str());
        // Only the bind mount its own case made; a link at olbex is not followed.
        umount2(olbex.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        rmdir(elsewhere.file("root-only").c_str());
        rmdir(elsewhere.file("mounted").c_str());
        mnt.reset();
    }
}

// The kernel refuses every extent move on a data=journal mount.
TEST_F(RunOutcome, JournalledDataMountIsRefusedAtTheStart) {
    make_aged();
    remount("data=journal");
    RunResult r = run({"-m", "1"});
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_TRUE(has(r.err, mnt->mount_point() +
                                   " is mounted with data=journal: the kernel moves no extents "
                                   "of such a mount, so it cannot be compacted"))
            << r.err;
    EXPECT_FALSE(has(r.err, "compact path:")) << r.err;
    EXPECT_FALSE(has(r.err, "fallocate donor file error")) << r.err;
    EXPECT_FALSE(exists(donor()));
}

TEST_F(RunOutcome, MissingDonorDirectoryIsNamed) {
    make_aged();
    ASSERT_EQ(0, rmdir((mnt->mount_point() + "/olbex").c_str()));
    RunResult r = run();
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "create donor file error")) << r.err;
    EXPECT_TRUE(has(r.err,
                    mnt->mount_point() + " needs a directory olbex at its top for the donor file"))
            << r.err;
}

}  // namespace
