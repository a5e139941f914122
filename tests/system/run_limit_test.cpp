// A program a test starts that does not end within its limit fails the test
// with what it printed so far, and is killed with everything it started, so
// that a hung run neither holds the suite nor leaves processes behind.

#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest-spi.h>

#include "test_support.h"

using namespace vorta_test;

namespace {

// Whether `pid` is gone (or a zombie its new parent has yet to reap).
bool gone(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
}

TEST(RunLimit, AHungChildFailsTheTestWithItsOutputAndIsKilledWithItsGroup) {
    TempDir dir{"vorta-limit"};
    std::string out = dir.file("out");
    // It starts a second process and prints its pid, then waits for ever.
    Child child({"sh", "-c", "sleep 100000 & echo \"started $!\"; wait"}, out);
    ASSERT_TRUE(child.wait_for_output("\n")) << read_file(out);
    pid_t sleeper = 0;
    ASSERT_EQ(1, sscanf(read_file(out).c_str(), "started %d", &sleeper)) << read_file(out);
    int status = -1;
    EXPECT_NONFATAL_FAILURE(status = child.wait(1), "started ");
    EXPECT_EQ(128 + SIGKILL, status);
    // The group went with it. Its reaper may take a moment over the zombie.
    for (int i = 0; i < kRunLimitSeconds * 100 && !gone(sleeper); i++) usleep(10000);
    EXPECT_TRUE(gone(sleeper)) << "pid " << sleeper << " outlived its group's kill";
}

TEST(RunLimit, AHungCommandFailsTheTestAndIsKilledWithItsGroup) {
    TempDir dir{"vorta-limit"};
    std::string pid_file = dir.file("pid");
    RunResult r;
    EXPECT_NONFATAL_FAILURE(
            r = run_command({"sh", "-c", "sleep 100000 & echo $! >" + pid_file + "; wait"}, "", 1),
            "did not end within 1 s and was killed with its process group");
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(128 + SIGKILL, r.status);
    // Where the shell got as far as naming its second process, that went too.
    pid_t sleeper = 0;
    if (sscanf(read_file(pid_file).c_str(), "%d", &sleeper) == 1) {
        for (int i = 0; i < kRunLimitSeconds * 100 && !gone(sleeper); i++) usleep(10000);
        EXPECT_TRUE(gone(sleeper)) << "pid " << sleeper << " outlived its group's kill";
    }
}

}  // namespace
