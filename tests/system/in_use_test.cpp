// Runs on a partition that other writers use at the same time: checked
// writers of our own and fio with verification keep writing through the
// whole run, which must finish the groups it was asked for, move a good
// share of blocks and lose nothing; a partition that fills up during the
// run ends it cleanly without taking the last free blocks. The writers'
// work during the run does not depend on how long the run takes: the run
// is held at its donor's open until they have done a share of it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <regex>
#include <set>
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

std::string first_error(const CheckedWriters& writers) {
    std::vector<std::string> errors = writers.errors();
    return errors.empty() ? "" : errors[0];
}

// Work the writers do before the run starts, so that their files lie among
// the aged ones in the groups the run visits.
const uint64_t kOperationsBefore = 100;
// Work they do while the run is held inside its work (at its donor's
// open), read-backs among it: whatever the run takes, at least this much
// happens during it.
const uint64_t kOperationsDuring = 50;
const uint64_t kReadsDuring = 5;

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
    ASSERT_TRUE(writers.wait_for(kOperationsBefore, 0)) << first_error(writers);
    OpenHold hold(fs->mount_point(), fs->mount_point() + "/olbex/.tmp_defrag");
    if (!hold.ok()) GTEST_SKIP() << hold.why();

    uint64_t at_start = writers.operations();
    std::string out = fs->log_root() + "/run.out";
    Child run(fs->vorta_argv({"-d", "1", "-m", "3"}), out);
    ASSERT_TRUE(hold.wait_held(run)) << "the run did not open its donor:\n" << read_file(out);
    uint64_t at_hold = writers.operations();
    bool worked =
            writers.wait_for(at_hold + kOperationsDuring, writers.reads_checked() + kReadsDuring);
    hold.release();
    int status = run.wait();
    uint64_t at_end = writers.operations();
    writers.stop();
    std::string log = read_file(out);
    ASSERT_EQ(0, status) << log;
    EXPECT_TRUE(worked) << first_error(writers);
    EXPECT_GE(at_end - at_start, kOperationsDuring);
    EXPECT_EQ(3, finished_groups(log)) << log << "\n"
                                       << used_percent(fs->mount_point()) << " % used";
    EXPECT_GT(total_moved(log), 1000u) << log;
    EXPECT_EQ("normal_exit", fs->saved_exit_reason());
    EXPECT_TRUE(writers.errors().empty()) << first_error(writers);
    std::string why;
    EXPECT_TRUE(writers.verify_all(&why)) << why;
    // The aged files are nobody's but the run's, and read as before.
    auto after = fs->digests();
    for (const auto& f : before) EXPECT_EQ(f.second, after[f.first]) << f.first;
    expect_clean();
}

// Events on the files of one directory, from the moment it is made.
class DirEvents {
  public:
    DirEvents(const std::string& dir, uint32_t mask) : fd_(inotify_init1(IN_CLOEXEC)) {
        ok_ = fd_ >= 0 && inotify_add_watch(fd_.get(), dir.c_str(), mask) >= 0;
    }
    bool ok() const { return ok_; }
    // Waits until each of `names` has had one of the events; false when
    // `child` ended first.
    bool wait_for_each(const std::set<std::string>& names, const Child& child) {
        std::set<std::string> left = names;
        while (!left.empty()) {
            struct pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {child.exit_fd(), POLLIN, 0}};
            if (poll(fds, 2, kRunLimitSeconds * 1000) <= 0) {
                ADD_FAILURE() << "nothing happened to the files within " << kRunLimitSeconds
                              << " s";
                return false;
            }
            if (fds[1].revents) return false;
            char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
            ssize_t len = read(fd_.get(), buf, sizeof(buf));
            for (ssize_t at = 0; at < len;) {
                auto* e = reinterpret_cast<struct inotify_event*>(buf + at);
                if (e->len) left.erase(e->name);
                at += (ssize_t)(sizeof(*e) + e->len);
            }
        }
        return true;
    }

  private:
    unique_fd fd_;
    bool ok_ = false;
};

// fio writes and verifies its own data (crc32c) while the run moves it.
TEST_F(InUseTest, FioVerifiesItsDataThroughTheWholeRun) {
    if (run_command({"fio", "--version"}).status != 0) GTEST_SKIP() << "fio is not installed";
    make(82);
    auto before = fs->digests();
    std::string dir = fs->mount_point() + "/fio";
    mkdir(dir.c_str(), 0755);
    const std::set<std::string> files = {"busy.0.0", "busy.1.0", "busy.2.0"};
    // Reads come only once a job has laid out its file.
    DirEvents reads(dir, IN_ACCESS);
    ASSERT_TRUE(reads.ok());
    std::string out = fs->log_root() + "/fio.out";
    std::string stop = fs->log_root() + "/fio.stop";
    // Three jobs rewrite their files with verification headers and read them
    // back verified, until the trigger file tells them to end.
    Child fio({"fio", "--trigger-file=" + stop, "--name=busy", "--directory=" + dir, "--numjobs=3",
               "--size=12m", "--bsrange=4k-64k", "--rw=randrw", "--rwmixread=30",
               "--ioengine=psync", "--verify=crc32c", "--verify_backlog=64", "--verify_fatal=1",
               "--time_based", "--runtime=" + std::to_string(2 * kRunLimitSeconds), "--rate=2m,2m",
               "--group_reporting"},
              out);
    ASSERT_TRUE(reads.wait_for_each(files, fio)) << read_file(out);
    OpenHold hold(fs->mount_point(), fs->mount_point() + "/olbex/.tmp_defrag");
    if (!hold.ok()) GTEST_SKIP() << hold.why();
    std::string run_out = fs->log_root() + "/run.out";
    Child run(fs->vorta_argv({"-d", "1", "-m", "3"}), run_out);
    ASSERT_TRUE(hold.wait_held(run)) << read_file(run_out);
    // Every job writes its file while the run is held inside its work.
    DirEvents writes(dir, IN_MODIFY);
    ASSERT_TRUE(writes.ok());
    bool written = writes.wait_for_each(files, fio);
    hold.release();
    int status = run.wait();
    ASSERT_TRUE(write_file(stop, ""));
    EXPECT_EQ(0, fio.wait()) << read_file(out);
    EXPECT_TRUE(written) << read_file(out);
    std::string log = read_file(run_out);
    ASSERT_EQ(0, status) << log;
    EXPECT_EQ(3, finished_groups(log)) << log;
    EXPECT_GT(total_moved(log), 1000u) << log;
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
    OpenHold hold(fs->mount_point(), fs->mount_point() + "/olbex/.tmp_defrag");
    if (!hold.ok()) GTEST_SKIP() << hold.why();
    std::string out = fs->log_root() + "/run.out";
    Child run(fs->vorta_argv({"-d", "1"}), out);
    // The partition fills while the run is held at its first donor's open.
    ASSERT_TRUE(hold.wait_held(run)) << read_file(out);
    bool filled = fill_to(fs->mount_point(), fs->mount_point() + "/filler", 97);
    hold.release();
    EXPECT_EQ(0, run.wait()) << read_file(out);
    EXPECT_TRUE(filled) << "the writer did not get its space";
    // Whether the run met the reserve before a donor, the gate before a
    // group, or found no group worth a visit in what the writer left
    // depends on where the run was when the writer got there; each ends
    // the run cleanly.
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
