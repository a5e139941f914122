// Whole compaction runs of the real binary on aged loop-mounted ext4: every
// file reads the same afterwards, e2fsck is clean, the compacted groups'
// free space is in fewer pieces, and the budget, selection, dry run, failed
// moves, stop requests, a killed run and concurrent users behave.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <android-base/unique_fd.h>

#include "test_support.h"

using namespace vorta_test;
using android::base::unique_fd;

namespace {

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The groups a run began, in order.
std::vector<unsigned> visited_groups(const std::string& log) {
    std::vector<unsigned> groups;
    std::regex re("#### \\[?group ([0-9]+)\\]? before compact ####");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        groups.push_back(std::stoul((*it)[1]));
    return groups;
}

class CompactRunTest : public ::testing::Test {
  protected:
    void SetUp() override { VORTA_REQUIRE_ROOT(); }

    void make(unsigned seed, uint64_t fill_kib = 40 * 1024) {
        AgedFilesystem::Options o;
        o.seed = seed;
        o.fill_kib = fill_kib;
        fs.reset(new AgedFilesystem(o));
        ASSERT_TRUE(fs->ok());
    }

    std::string donor_path() const { return fs->mount_point() + "/olbex/.tmp_defrag"; }

    void expect_clean() {
        struct stat st;
        EXPECT_NE(0, lstat(donor_path().c_str(), &st)) << "the donor is left behind";
        std::string out;
        EXPECT_TRUE(fs->fsck_clean(&out)) << out;
    }

    std::unique_ptr<AgedFilesystem> fs;
};

TEST_F(CompactRunTest, EveryFileIntactAndTheCompactedGroupsInFewerPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
            {"without -v", {"-d", "2"}},
            {"with -v", {"-d", "2", "-v"}},
    };
    unsigned seed = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(seed++);
        auto before = fs->digests();
        auto groups_before = fs->groups();
        RunResult r = fs->run_vorta(c.args);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(before, fs->digests());
        EXPECT_FALSE(has(r.err, "inconsistent")) << r.err;
        auto moved = moved_per_group(r.err);
        auto groups_after = fs->groups();
        unsigned frags_before = 0, frags_after = 0;
        for (const auto& g : moved) {
            if (g.second == 0) continue;
            ASSERT_LT(g.first, groups_before.size());
            frags_before += groups_before[g.first].frags;
            frags_after += groups_after[g.first].frags;
        }
        EXPECT_GT(total_moved(r.err), 0u) << r.err;
        EXPECT_LT(frags_after, frags_before);
        EXPECT_TRUE(has(r.err, "storage_compact exit:"));
        expect_clean();
        EXPECT_EQ(before, fs->digests());
    }
}

TEST_F(CompactRunTest, BudgetPolicyAndRange) {
    make(21);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reason;
        // Checks on the run's log.
        std::function<void(const std::string& log)> check;
    };
    const std::vector<Case> cases = {
            {"-m 0 compacts one group",
             {"-d", "1", "-m", "0"},
             "normal_exit",
             [](const std::string& log) { EXPECT_EQ(1u, visited_groups(log).size()); }},
            {"greedy -m 1 ends with a group where blocks moved",
             {"-d", "1", "-m", "1"},
             "",
             [](const std::string& log) {
                 auto groups = visited_groups(log);
                 ASSERT_FALSE(groups.empty());
                 auto moved = moved_per_group(log);
                 // Every group before the last moved nothing.
                 for (size_t i = 0; i + 1 < groups.size(); i++) EXPECT_EQ(0u, moved[groups[i]]);
                 if (has(log, "num_defraged_group = 1")) {
                     EXPECT_GT(moved[groups.back()], 0u);
                 }
             }},
            {"linear counts every visited group",
             {"-d", "1", "-p", "1", "-m", "2", "-s", "1"},
             "normal_exit",
             [](const std::string& log) {
                 EXPECT_EQ((std::vector<unsigned>{1, 2}), visited_groups(log));
                 EXPECT_TRUE(has(log, "num_defraged_group = 2"));
             }},
            {"start and end bound the groups",
             {"-d", "1", "-s", "2", "-e", "2"},
             "",
             [](const std::string& log) {
                 for (unsigned g : visited_groups(log)) EXPECT_EQ(2u, g);
             }},
    };
    auto before = fs->digests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = fs->run_vorta(c.args);
        ASSERT_EQ(0, r.status) << r.err;
        c.check(r.err);
        if (!c.reason.empty()) {
            EXPECT_EQ(c.reason, fs->saved_exit_reason());
        }
    }
    EXPECT_EQ(before, fs->digests());
    expect_clean();
}

TEST_F(CompactRunTest, DryRunMovesNothingButWalksEveryStep) {
    make(31);
    std::map<std::string, std::vector<Extent>> extents;
    for (const auto& f : fs->files()) extents[f] = file_extents(f);
    std::string counter = "/sys/fs/ext4/" + fs->mount().device_name() + "/lifetime_write_kbytes";
    sync();
    uint64_t written_before = strtoull(read_file(counter).c_str(), nullptr, 10);
    RunResult r = fs->run_vorta({"-d", "2", "--dry-run", "-v"});
    ASSERT_EQ(0, r.status) << r.err;
    // No block of any file was borrowed for a donor and given back either:
    // each placement would write at least two blocks (the borrowed one and
    // the one written against it), while the dry run's own writes are the
    // donor's creation and the group commits, about 100 KiB here, and
    // journal commits of the machine's other work can add as much again.
    sync();
    uint64_t written = strtoull(read_file(counter).c_str(), nullptr, 10) - written_before;
    int donors = occurrences(r.err, "[step#3]: generate donor file");
    ASSERT_GT(donors, 50);
    EXPECT_LT(written, 4u * (uint64_t)donors)
            << written << " KiB written for " << donors << " donors";
    EXPECT_TRUE(has(r.err, "dry run: no donor placed")) << r.err;
    for (const auto& f : fs->files()) {
        auto now = file_extents(f);
        ASSERT_EQ(extents[f].size(), now.size()) << f;
        for (size_t i = 0; i < now.size(); i++) EXPECT_EQ(extents[f][i].pblk, now[i].pblk) << f;
    }
    EXPECT_EQ(donors, occurrences(r.err, "truncate donor file now"));
    // Some placements may miss (the stand-in's neighbour is not movable);
    // most must have gone through to the moves.
    EXPECT_GT(occurrences(r.err, "[step#4]: swap donor file and data file"), donors / 2);
    EXPECT_FALSE(has(r.err, "checksum is"));
    EXPECT_GT(total_moved(r.err), 0u);
    expect_clean();
}

// Immutable files cannot be opened for the move: each such entry ends its
// iteration, the run goes on, and those files keep their blocks.
// Immutable files are never offered (the kernel's move refuses them), so
// no iteration fails on them, and the others still move around them.
TEST_F(CompactRunTest, ImmutableFilesAreNeverOffered) {
    make(41);
    std::vector<std::string> frozen;
    for (size_t i = 0; i < fs->files().size(); i += 3) frozen.push_back(fs->files()[i]);
    std::map<std::string, std::vector<Extent>> extents;
    for (const auto& f : frozen) {
        extents[f] = file_extents(f);
        ASSERT_EQ(0, run_command({"chattr", "+i", f}).status);
    }
    auto before = fs->digests();
    RunResult r = fs->run_vorta({"-d", "2"});
    for (const auto& f : frozen) run_command({"chattr", "-i", f});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(has(r.err, "swap_blocks error")) << r.err;
    unsigned long moved = 0;
    for (const auto& g : moved_per_group(r.err)) moved += g.second;
    EXPECT_GT(moved, 0u) << r.err;
    for (const auto& f : frozen) {
        auto now = file_extents(f);
        ASSERT_EQ(extents[f].size(), now.size()) << f;
        for (size_t i = 0; i < now.size(); i++) EXPECT_EQ(extents[f][i].pblk, now[i].pblk) << f;
    }
    EXPECT_EQ(before, fs->digests());
    expect_clean();
}

// SIGUSR1 at random moments: the run ends cleanly, the donor is removed and
// every file is intact.
TEST_F(CompactRunTest, StopRequestsAtRandomMoments) {
    make(51);
    auto before = fs->digests();
    std::mt19937 rng(5);
    for (int round = 0; round < 4; round++) {
        std::string out = fs->log_root() + "/run" + std::to_string(round) + ".out";
        Child child(fs->vorta_argv({"-d", "2"}), out);
        // Before its handler is installed the signal would simply kill it.
        ASSERT_TRUE(child.wait_for_output("COMPACT: Ver")) << read_file(out);
        // The moment itself is random on purpose: any of them must do.
        usleep(round == 0 ? 0 : rng() % 1500000);
        child.signal(SIGUSR1);
        EXPECT_EQ(0, child.wait()) << read_file(out);
        std::string log = read_file(out);
        if (has(log, "storage_compact exit:")) {
            // Ended by the request, or finished before it arrived.
            EXPECT_TRUE(has(log, "g_stop_flag = 1") || has(log, "no block group need to defrag"))
                    << log;
        }
        if (has(log, "user cancel storage compact")) {
            // The handler only notes the signal; its line is logged once the
            // loop sees the flag, before the loop's own line.
            size_t signal_line = log.find("stop defrag and the signal is 10");
            EXPECT_NE(std::string::npos, signal_line) << log;
            EXPECT_LT(signal_line, log.find("user cancel storage compact")) << log;
            std::string reason = fs->saved_exit_reason();
            EXPECT_TRUE(reason == "stop" || reason == "user_cancel") << reason;
        }
        struct stat st;
        EXPECT_NE(0, lstat(donor_path().c_str(), &st));
        EXPECT_EQ(before, fs->digests());
    }
    expect_clean();
    EXPECT_EQ(before, fs->digests());
}

// A run killed in the middle of its moves leaves a stale donor; the next run
// removes it, and nothing is lost.
TEST_F(CompactRunTest, AKilledRunThenANewRun) {
    make(61);
    auto before = fs->digests();
    std::string out = fs->log_root() + "/killed.out";
    {
        // Killed while held in the open of the fifth file it moves: its first
        // moves are done, the donor holds their old blocks.
        OpenHold hold(fs->mount_point(), fs->mount_point() + "/files/", 5);
        if (!hold.ok()) GTEST_SKIP() << hold.why();
        Child child(fs->vorta_argv({"-d", "2"}), out);
        ASSERT_TRUE(hold.wait_held(child)) << read_file(out);
        child.signal(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, child.wait());
        EXPECT_TRUE(has(read_file(out), "[step#4]")) << read_file(out);
    }
    EXPECT_EQ(before, fs->digests());
    std::string fsck_out;
    EXPECT_TRUE(fs->fsck_clean(&fsck_out)) << fsck_out;
    RunResult r = fs->run_vorta({"-d", "1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(before, fs->digests());
    expect_clean();
}

// Writers append to and rewrite files, readers check them, while the run
// moves them. A reader and the writer of one file take turns (concurrent
// buffered reads and writes of the same bytes may tear on their own), the
// run does not wait for anyone.
TEST_F(CompactRunTest, ConcurrentWritersAndReadersSeeOnlyTheirData) {
    make(71);
    const size_t kFiles = 24;
    struct Watched {
        std::string path;
        std::string content;  // what its writer wrote
        std::mutex lock;
    };
    std::vector<std::unique_ptr<Watched>> watched;
    for (size_t i = 0; i < kFiles && i < fs->files().size(); i++) {
        auto w = std::make_unique<Watched>();
        w->path = fs->files()[i * (fs->files().size() / kFiles)];
        w->content = read_file(w->path);
        watched.push_back(std::move(w));
    }
    auto others = fs->digests();
    for (const auto& w : watched) others.erase(w->path.substr(fs->mount_point().size() + 6));
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    // Writes and reads done, so that the test can wait for some of each
    // while the run is held inside its work.
    std::mutex progress_lock;
    std::condition_variable progress;
    uint64_t writes = 0, reads = 0;
    auto count = [&](uint64_t* n) {
        std::lock_guard<std::mutex> guard(progress_lock);
        (*n)++;
        progress.notify_all();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            while (!done) {
                Watched& w = *watched[rng() % watched.size()];
                std::lock_guard<std::mutex> guard(w.lock);
                unique_fd fd(open(w.path.c_str(), O_WRONLY | O_CLOEXEC));
                if (fd < 0) continue;
                std::string chunk(1 + rng() % 9000, (char)('a' + rng() % 26));
                if (rng() % 2 || w.content.empty()) {
                    if (pwrite(fd.get(), chunk.data(), chunk.size(), (off_t)w.content.size()) ==
                        (ssize_t)chunk.size())
                        w.content += chunk;
                } else {
                    size_t at = rng() % w.content.size();
                    chunk.resize(std::min(chunk.size(), w.content.size() - at));
                    if (pwrite(fd.get(), chunk.data(), chunk.size(), (off_t)at) ==
                        (ssize_t)chunk.size())
                        w.content.replace(at, chunk.size(), chunk);
                }
                count(&writes);
                // Paced, so that the readers get their turns at the files.
                usleep(2000);
            }
        });
    }
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(200 + t);
            while (!done) {
                Watched& w = *watched[rng() % watched.size()];
                std::lock_guard<std::mutex> guard(w.lock);
                if (read_file(w.path) != w.content) bad_reads++;
                count(&reads);
            }
        });
    }
    // Whatever the run takes, writers and readers work during it: the run is
    // held at its donor's open until each side has done a share.
    OpenHold hold(fs->mount_point(), donor_path());
    if (!hold.ok()) {
        done = true;
        for (auto& t : threads) t.join();
        GTEST_SKIP() << hold.why();
    }
    std::string out = fs->log_root() + "/run.out";
    Child run(fs->vorta_argv({"-d", "1"}), out);
    bool held = hold.wait_held(run);
    if (held) {
        std::unique_lock<std::mutex> guard(progress_lock);
        uint64_t w0 = writes, r0 = reads;
        bool worked = progress.wait_for(guard, std::chrono::seconds(kRunLimitSeconds),
                                        [&] { return writes >= w0 + 20 && reads >= r0 + 20; });
        EXPECT_TRUE(worked) << writes - w0 << " writes and " << reads - r0
                            << " reads while the run was held";
    }
    hold.release();
    RunResult r;
    r.status = run.wait();
    r.err = read_file(out);
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(held) << "the run did not open its donor:\n" << r.err;
    // An inode table block read while the kernel rewrites it can fail its
    // checksum; the lookup then fails, which ends the run as a failed one.
    EXPECT_TRUE(r.status == 0 ||
                (r.status == 255 && has(r.err, "enhance_icheck error, ret -1") &&
                 has(r.err, "storage_compact on " + fs->mount_point() + " failed, ret is -1")))
            << r.status << "\n"
            << r.err;
    EXPECT_EQ(0, bad_reads.load());
    for (const auto& w : watched) EXPECT_EQ(w->content, read_file(w->path)) << w->path;
    auto after = fs->digests();
    for (const auto& o : others) EXPECT_EQ(o.second, after[o.first]) << o.first;
    expect_clean();
    for (const auto& w : watched) EXPECT_EQ(w->content, read_file(w->path)) << w->path;
}

}  // namespace
