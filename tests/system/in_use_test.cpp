// Runs on a partition that other writers use at the same time: checked
// writers of our own and fio with verification keep writing through the
// whole run, which must finish the groups it was asked for, move a good
// share of blocks and lose nothing; a partition that fills up during the
// run ends it cleanly without taking the last free blocks.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "checked_writers.h"
#include "test_support.h"

using namespace vorta_test;
using android::base::unique_fd;

namespace {

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Groups the run finished: each logs its "after compact" line.
int finished_groups(const std::string& log) {
    std::regex re("#### \\[group [0-9]+\\] after compact ####");
    return (int)std::distance(std::sregex_iterator(log.begin(), log.end(), re),
                              std::sregex_iterator());
}

// Percent of the partition's blocks in use now.
unsigned used_percent(const std::string& mount_point) {
    struct statfs st;
    if (statfs(mount_point.c_str(), &st) != 0 || st.f_blocks == 0) return 0;
    return (unsigned)((st.f_blocks - st.f_bfree) * 100 / st.f_blocks);
}

// Writes zeros to `path` until the partition is `percent` used.
bool fill_to(const std::string& mount_point, const std::string& path, unsigned percent) {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return false;
    std::string chunk(1 << 20, 'z');
    while (used_percent(mount_point) < percent) {
        if (write(fd.get(), chunk.data(), chunk.size()) != (ssize_t)chunk.size()) return false;
        fsync(fd.get());
    }
    return true;
}

class InUseTest : public ::testing::Test {
  protected:
    void SetUp() override { VORTA_REQUIRE_ROOT(); }

    void make(unsigned seed, unsigned size_mib = 160, uint64_t fill_kib = 80 * 1024) {
        AgedFilesystem::Options o;
        o.seed = seed;
        o.size_mib = size_mib;
        o.fill_kib = fill_kib;
        fs.reset(new AgedFilesystem(o));
        ASSERT_TRUE(fs->ok());
    }

    void expect_clean() {
        struct stat st;
        EXPECT_NE(0, lstat((fs->mount_point() + "/olbex/.tmp_defrag").c_str(), &st))
                << "the donor is left behind";
        std::string out;
        EXPECT_TRUE(fs->fsck_clean(&out)) << out;
    }

    std::unique_ptr<AgedFilesystem> fs;
};

// Our own writers create, append, truncate, rewrite, rename, link and delete
// their files all through the run, some through O_DIRECT and some through a
// mapping, and read them back.
TEST_F(InUseTest, CheckedWritersThroughTheWholeRun) {
    make(81);
    auto before = fs->digests();
    CheckedWriters::Options o;
    o.dir = fs->mount_point() + "/busy";
    o.writers = 3;
    o.bytes_per_second = 2u << 20;
    CheckedWriters writers(o);
    writers.start();
    RunResult r = fs->run_vorta({"-d", "1", "-m", "3"});
    // The writers' own checks need some work done, however fast the run
    // was: wait on their counter, not on the run's length.
    while (writers.errors().empty() && writers.operations() <= 100) usleep(1000);
    writers.stop();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(3, finished_groups(r.err)) << r.err << "\n"
                                         << used_percent(fs->mount_point()) << " % used";
    EXPECT_GT(total_moved(r.err), 1000u) << r.err;
    EXPECT_EQ("normal_exit", fs->saved_exit_reason());
    EXPECT_TRUE(writers.errors().empty()) << writers.errors()[0];
    std::string why;
    EXPECT_TRUE(writers.verify_all(&why)) << why;
    EXPECT_GT(writers.operations(), 100u);
    // The aged files are nobody's but the run's, and read as before.
    auto after = fs->digests();
    for (const auto& f : before) EXPECT_EQ(f.second, after[f.first]) << f.first;
    expect_clean();
}

// fio writes and verifies its own data (crc32c) while the run moves it.
TEST_F(InUseTest, FioVerifiesItsDataThroughTheWholeRun) {
    if (run_command({"fio", "--version"}).status != 0) GTEST_SKIP() << "fio is not installed";
    make(82);
    auto before = fs->digests();
    std::string dir = fs->mount_point() + "/fio";
    mkdir(dir.c_str(), 0755);
    std::string out = fs->log_root() + "/fio.out";
    // Three jobs rewrite their files with verification headers and read them
    // back verified, for longer than the run takes.
    Child fio({"fio", "--name=busy", "--directory=" + dir, "--numjobs=3", "--size=12m",
               "--bsrange=4k-64k", "--rw=randrw", "--rwmixread=30", "--ioengine=psync",
               "--verify=crc32c", "--verify_backlog=64", "--verify_fatal=1", "--time_based",
               "--runtime=12", "--rate=2m,2m", "--group_reporting"},
              out);
    // Let the jobs lay out their files first.
    for (int i = 0; i < 100 && !has(read_file(out), "busy"); i++) usleep(50000);
    sleep(1);
    RunResult r = fs->run_vorta({"-d", "1", "-m", "3"});
    EXPECT_EQ(0, fio.wait()) << read_file(out);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(3, finished_groups(r.err)) << r.err;
    EXPECT_GT(total_moved(r.err), 1000u) << r.err;
    EXPECT_FALSE(has(read_file(out), "verify: bad")) << read_file(out);
    auto after = fs->digests();
    for (const auto& f : before) EXPECT_EQ(f.second, after[f.first]) << f.first;
    expect_clean();
}

// The gate reads the partition's free space as it is: a partition filled
// after it was mounted is not compacted.
TEST_F(InUseTest, APartitionFilledAfterMountingIsNotCompacted) {
    make(83, 96, 30 * 1024);
    ASSERT_TRUE(fill_to(fs->mount_point(), fs->mount_point() + "/filler", 95));
    RunResult r = fs->run_vorta({"-d", "1"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "low free space")) << r.err;
    EXPECT_EQ(0u, total_moved(r.err));
    EXPECT_EQ("no_group_need_be_defrag_0", fs->saved_exit_reason());
    expect_clean();
}

// A writer fills the partition while the run works: the run stops taking
// blocks at the reserve and ends cleanly, the writer gets its space, and
// nothing is lost.
TEST_F(InUseTest, APartitionFillingDuringTheRunEndsItCleanly) {
    make(84, 128, 50 * 1024);
    auto before = fs->digests();
    std::string out = fs->log_root() + "/run.out";
    Child run(fs->vorta_argv({"-d", "1"}), out);
    for (int i = 0; i < 500 && !has(read_file(out), "storage_compact enter"); i++) usleep(2000);
    bool filled = fill_to(fs->mount_point(), fs->mount_point() + "/filler", 97);
    EXPECT_EQ(0, run.wait()) << read_file(out);
    EXPECT_TRUE(filled) << "the writer did not get its space";
    // Whether the run met the reserve before a donor, the gate before a
    // group, or found no group worth a visit in what the writer left
    // depends on when the writer got there; each ends the run cleanly.
    std::string reason = fs->saved_exit_reason();
    EXPECT_TRUE(reason == "low_free_space" || reason == "no_group_need_be_defrag_1" ||
                reason == "no_group_need_be_defrag_0")
            << reason << "\n"
            << read_file(out);
    unlink((fs->mount_point() + "/filler").c_str());
    auto after = fs->digests();
    for (const auto& f : before) EXPECT_EQ(f.second, after[f.first]) << f.first;
    expect_clean();
}

}  // namespace
