// Signals the real binary gets from outside: a stop request at any moment
// from its first milliseconds on never kills it, and a reader that goes
// away (a closed pipe on standard error or output) never ends a run.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

using namespace vorta_test;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Starts argv with the default action for `defaults` (the test runner may
// have SIGPIPE ignored, which a child would inherit) and no signal blocked,
// its standard output and error on `out_fd`. posix_spawn returns once the
// child has executed the program.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, std::vector<int> defaults) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : defaults) sigaddset(&set, sig);
    posix_spawnattr_setsigdefault(&attr, &set);
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attr, &set);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Fills the pipe's buffer through its write end `fd`, which stays blocking.
void fill_pipe(int fd) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string chunk(4096, 'x');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    fcntl(fd, F_SETFL, 0);
}

// Whether `pid` is asleep in a write(2) (x86-64 syscall 1) to one of `fds`
// (any descriptor when empty): its syscall line names the write, and it
// sleeps, interruptibly, in the pipe's wait for room. A write that passes
// is never seen asleep there; one held by a full pipe whose reader reads
// nothing stays there. `syscall` gets the line read.
bool asleep_in_write(pid_t pid, const std::vector<int>& fds, std::string* syscall) {
    const std::string proc = "/proc/" + std::to_string(pid);
    *syscall = read_file(proc + "/syscall");
    bool writing = syscall->rfind("1 ", 0) == 0;
    if (writing && !fds.empty()) {
        writing = false;
        for (int fd : fds) writing |= syscall->rfind("1 0x" + std::to_string(fd) + " ", 0) == 0;
    }
    if (!writing) return false;
    // State, the third field of stat, after the command's closing parenthesis.
    std::string stat = read_file(proc + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 3, ") S") != 0) return false;
    // The sleeper is pipe_write (anon_pipe_write, pipe_wait on older
    // kernels); where the kernel hides its symbols wchan reads "0", and the
    // state says enough.
    std::string wchan = read_file(proc + "/wchan");
    return wchan.find("pipe") != std::string::npos || wchan == "0" || wchan.empty();
}

// Waits until `pid` is held in a write (see above) and returns the last
// syscall line read; gives up when the process has ended, or after the run
// limit (which fails the test).
std::string wait_for_a_write(pid_t pid, const std::vector<int>& fds = {}) {
    std::string syscall;
    for (int i = 0; i < kRunLimitSeconds * 2000; i++) {
        if (asleep_in_write(pid, fds, &syscall)) return syscall;
        siginfo_t info = {};
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return syscall;
        usleep(500);
    }
    ADD_FAILURE() << "process " << pid << " is not held in a write after " << kRunLimitSeconds
                  << " s: " << syscall;
    return syscall;
}

// Everything left to read from `fd`, up to its end.
std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    return out;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Signals : public ::testing::Test {
  protected:
    TempDir dir{"vorta-signals"};
    std::unique_ptr<LoopMount> mnt;
    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        ASSERT_TRUE(make_ext4_image(dir.file("img"), 64, {"-b", "4096", "-g", "4096"}));
        mnt.reset(new LoopMount(dir.file("img"), dir.file("mnt")));
        ASSERT_TRUE(mnt->ok());
        ASSERT_EQ(0, mkdir((mnt->mount_point() + "/olbex").c_str(), 0755));
        age_filesystem(mnt->mount_point() + "/files", 8 * 1024, 3, 128);
    }
    std::string donor() { return mnt->mount_point() + "/olbex/.tmp_defrag"; }
};

// The stop request may come while the process is still starting (a
// scheduler that starts a run and changes its mind at once). The handler
// must be in place before static initialisation, which here is held inside
// the logger's constructor: its line about the level (written when the
// level property asks for debug lines) blocks on a standard error whose
// pipe is full.
TEST_F(Signals, StopRequestDuringStaticInitialisation) {
    TempDir props{"vorta-props"};
    ASSERT_TRUE(write_file(props.file("persist.sys.mem_log_level"), "2"));
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    // Fill the pipe, then let the child's writes block.
    fill_pipe(p[1]);

    pid_t pid = spawn({"/usr/bin/env", "VORTA_PROPERTY_DIR=" + props.path(), vorta_binary(), "-V"},
                      p[1], {SIGUSR1});
    close(p[1]);
    ASSERT_GT(pid, 0);
    // Until the child sits in its first write(2).
    std::string syscall = wait_for_a_write(pid);
    EXPECT_EQ(0u, syscall.rfind("1 ", 0)) << syscall;
    EXPECT_EQ(0, kill(pid, SIGUSR1));
    std::string out = read_to_end(p[0]);
    close(p[0]);
    EXPECT_EQ(0, wait_status(pid)) << "138 is killed by SIGUSR1";
    EXPECT_NE(std::string::npos, out.find("COMPACT: Ver: 1.2 (2019-1-21)"));
}

// A stop request that arrives before the run begins is not forgotten.
TEST_F(Signals, EarlyStopRequestStopsTheRun) {
    TempDir props{"vorta-props"};
    ASSERT_TRUE(write_file(props.file("persist.sys.mem_log_level"), "2"));
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    fill_pipe(p[1]);
    pid_t pid = spawn({"/usr/bin/env", "VORTA_PROPERTY_DIR=" + props.path(), vorta_binary(),
                       mnt->mount_point()},
                      p[1], {SIGUSR1});
    close(p[1]);
    ASSERT_GT(pid, 0);
    wait_for_a_write(pid);
    EXPECT_EQ(0, kill(pid, SIGUSR1));
    std::string out = read_to_end(p[0]);
    close(p[0]);
    EXPECT_EQ(0, wait_status(pid)) << out.substr(out.find_first_not_of('x'));
    EXPECT_NE(std::string::npos, out.find("stop defrag and the signal is 10"));
    EXPECT_NE(std::string::npos, out.find("user cancel storage compact"));
    EXPECT_FALSE(exists(donor()));
}

// Standard error and output on a pipe whose reader is gone (as with
// "vorta -d 2 ... 2>&1 | head -3"): every write fails, the run goes on to its
// end, removes its donor and saves its record.
TEST_F(Signals, ReaderGoneFromStandardError) {
    std::string root = dir.file("logs");
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    close(p[0]);
    pid_t pid = spawn(
            {vorta_binary(), "-d", "2", "-m", "2", "-o", root, "-O", "run", mnt->mount_point()},
            p[1], {SIGPIPE});
    close(p[1]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, wait_status(pid)) << "141 is killed by SIGPIPE";
    EXPECT_FALSE(exists(donor()));
    EXPECT_EQ("This file indicates the end of compact logging.\n",
              read_file(root + "/run/compact.finish"));
    EXPECT_NE(std::string::npos,
              read_file(root + "/run/compact.txt").find("storage_compact exit:"));
}

TEST_F(Signals, ReaderGoneFromTheReport) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    close(p[0]);
    pid_t pid = spawn({vorta_binary(), "--frag-info"}, p[1], {SIGPIPE});
    close(p[1]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, wait_status(pid)) << "141 is killed by SIGPIPE";
}

// A run killed mid-way leaves its text log as far as it went. The run is
// held at a known point: its standard error is a pipe with one page free,
// so it blocks in a write soon after the run has begun, and is killed
// there.
TEST_F(Signals, KilledRunLeavesItsTextLog) {
    std::string root = dir.file("logs");
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    fill_pipe(p[1]);
    char page[4096];
    ASSERT_EQ((ssize_t)sizeof(page), read(p[0], page, sizeof(page)));

    pid_t pid = spawn({vorta_binary(), "-d", "2", "-o", root, "-O", "run", mnt->mount_point()},
                      p[1], {SIGPIPE});
    close(p[1]);
    ASSERT_GT(pid, 0);
    // Held in a write to the pipe (descriptor 1 or 2; the text log's own
    // writes are writes too, and pass).
    std::string syscall = wait_for_a_write(pid, {1, 2});
    std::string text = read_file(root + "/run/compact.txt");
    ASSERT_TRUE(asleep_in_write(pid, {1, 2}, &syscall)) << syscall;
    kill(pid, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, wait_status(pid));
    close(p[0]);

    EXPECT_EQ(0u, text.rfind("The first 1000 logs:\n", 0)) << text;
    EXPECT_NE(std::string::npos, text.find(" COMPACT: Ver: 1.2 (2019-1-21)\n")) << text;
    EXPECT_NE(std::string::npos, text.find(" storage_compact enter:\n")) << text;
    EXPECT_EQ(text, read_file(root + "/run/compact.txt"));
    EXPECT_FALSE(exists(root + "/run/compact.finish"));
}

}  // namespace
