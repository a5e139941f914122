// The compaction loop's control flow, with its steps scripted: which groups
// are visited and counted, what each failure skips, which exit reason is
// recorded, and that the donor is truncated in every iteration that got one.

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "compact/compact.h"
#include "compact/group_select.h"
#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;

namespace {

// Each queue answers the calls of one step in turn; an empty queue answers
// as the step does when it has nothing (no group, no range, success).
struct Script {
    std::deque<int> groups;
    std::deque<int> ranges;  // results of get-defrag-range per call
    std::deque<int> ichecks;
    std::deque<int> donors;  // negative: fails with donor_errno
    int donor_errno = EIO;
    std::deque<int> nchecks;
    std::deque<int> swaps;  // negative: fails with swap_errno (0: a failure without one)
    int swap_errno = EIO;
    // Left in errno by every step as it returns, as any earlier call may
    // leave it: the loop must act on what each step hands back only.
    int stale_errno = 0;
    std::deque<int> truncates;
    std::deque<int> reserves;  // 1: free space is down to the reserve
    int entry_len = 3;         // blocks of each entry icheck "finds"
    // Set the stop flag when this event is recorded.
    std::string stop_at;

    std::vector<std::string> events;
    std::vector<ext4_defrag_range> range_inputs;
    std::vector<const owners_hint*> hints;  // what each lookup was handed
    // Each lookup notes whether it was handed a cleared table, then fills
    // entries the way the lookups do (see fill_table).
    bool fill_table = false;
    std::vector<bool> tables_cleared;
};

// Whether every entry reads as a cleared one: no field set, an empty path,
// and none of a path with decrypted names left anywhere in its buffer.
bool table_cleared(const swap_block_info* table, const std::vector<int>& private_paths) {
    for (int i = 0; i < SWAP_BLOCKS_INFO_MAX; i++) {
        const swap_block_info& e = table[i];
        if (e.pblk || e.lblk || e.len || e.ino || e.status || e.ino_group || e.dir_group ||
            e.path[0] || e.path_private || e.read_ahead)
            return false;
    }
    for (int i : private_paths)
        for (char c : table[i].path)
            if (c) return false;
    return true;
}

// Entries as an iteration leaves them: a long path, a short one over it,
// and a private one.
void fill_table(swap_block_info* table) {
    for (int i : {0, 1, SWAP_BLOCKS_INFO_MAX - 1}) {
        swap_block_info& e = table[i];
        e.pblk = 100 + i;
        e.lblk = 7;
        e.len = 3;
        e.ino = 12;
        e.status = 1;
        e.ino_group = e.dir_group = 2;
        e.read_ahead = 1;
        std::string path = i == 0 ? "/" + std::string(300, 'n') : i == 1 ? "/d/f" : "/secret/name";
        memcpy(e.path, path.c_str(), path.size() + 1);
    }
    // Over what a longer name left: bytes past the terminator.
    for (int i : {1, SWAP_BLOCKS_INFO_MAX - 1}) {
        std::string path = table[i].path;
        memset(table[i].path, 'x', 200);
        memcpy(table[i].path, path.c_str(), path.size() + 1);
    }
    table[SWAP_BLOCKS_INFO_MAX - 1].path_private = 1;
}

// The steps are plain functions without a context argument, so they reach the running test's
// Script through this pointer. It is set in SetUp and must be non-null whenever a fake runs, since
// none of them checks it.
Script* script = nullptr;

int pop(std::deque<int>& q, int otherwise) {
    if (q.empty()) return otherwise;
    int v = q.front();
    q.pop_front();
    return v;
}

void event(const std::string& e) {
    script->events.push_back(e);
    if (!script->stop_at.empty() && e == script->stop_at) g_stop_flag = 1;
    if (script->stale_errno) errno = script->stale_errno;
}

int fake_next_group(ext2_filsys, uint32_t start, uint32_t end, int) {
    int g = pop(script->groups, -1);
    event("select " + std::to_string(start) + "-" + std::to_string(end) + " -> " +
          std::to_string(g));
    return g;
}

void fake_status(const char*, uint32_t group) { event("status " + std::to_string(group)); }

int fake_range(int, ext4_defrag_range* range) {
    // Must come before the fields are overwritten below, or the tests could not tell a record that
    // was handed back from one that was cleared.
    script->range_inputs.push_back(*range);
    int r = pop(script->ranges, -1);
    event("range " + std::to_string(range->group) + (r < 0 ? " none" : ""));
    // The numbers are relative to the group; the loop adds the group's first block. With "none"
    // the record is left as it came in.
    if (r >= 0) {
        range->free_start = 10;
        range->free_end = 19;
        range->used_start = 30;
        range->used_end = 39;
        range->length = 10;
    }
    return r;
}

int fake_icheck(dgrp_t group, blk64_t start, blk64_t end, const owners_hint* hint) {
    script->hints.push_back(hint);
    int r = pop(script->ichecks, 2);
    event("icheck " + std::to_string(group) + " " + std::to_string(start) + "-" +
          std::to_string(end) + " -> " + std::to_string(r));
    if (script->fill_table) {
        script->tables_cleared.push_back(
                table_cleared(swap_blocks_info, {SWAP_BLOCKS_INFO_MAX - 1}));
        fill_table(swap_blocks_info);
    }
    for (int i = 0; i < r && i < SWAP_BLOCKS_INFO_MAX; i++)
        swap_blocks_info[i].len = script->entry_len;
    return r;
}

int fake_donor(int, ext4_donor_alloc* a, int* err) {
    int r = pop(script->donors, 0);
    event("donor len " + std::to_string(a->len) + " goal " + std::to_string(a->goal) + " group " +
          std::to_string(a->group) + " mode " + std::to_string(a->mode));
    *err = r < 0 ? script->donor_errno : 0;
    return r;
}

int fake_ncheck(swap_block_info*, int count, const owners_hint* hint, kept_names*) {
    script->hints.push_back(hint);
    int r = pop(script->nchecks, 0);
    event("ncheck " + std::to_string(count));
    // What a failed lookup leaves in errno is not its reason: here, what a
    // full partition left from an earlier call.
    if (r < 0 && !script->stale_errno) errno = ENOSPC;
    return r;
}

int fake_swap(int, int index, uint64_t offset, page_releases*, int* err) {
    int r = pop(script->swaps, 0);
    event("swap " + std::to_string(index) + " at " + std::to_string(offset));
    *err = r < 0 ? script->swap_errno : 0;
    return r;
}

// The event is recorded even when the scripted result is a failure, so counting "truncate" counts
// attempts.
int fake_truncate(int) {
    event("truncate");
    return pop(script->truncates, 0);
}

bool fake_below_reserve(ext2_filsys, uint64_t blocks) {
    int r = pop(script->reserves, 0);
    event("reserve " + std::to_string(blocks) + (r ? " short" : ""));
    return r != 0;
}

// Filled in by position, so the order has to follow the members of compact_steps.
const compact_steps kFakeSteps = {fake_next_group, fake_status,   fake_range,
                                  fake_icheck,     fake_donor,    fake_ncheck,
                                  fake_swap,       fake_truncate, fake_below_reserve};

// Runs storage_compact against the fakes. A test fills s, calls run() and then looks at s.events,
// the exit reason and the log. Table tests assign a fresh Script to s for each case; script stays
// valid because it points at the member, which is overwritten in place.
class CompactLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        script = &s;
        set_compact_steps(&kFakeSteps);
        memset(&sb, 0, sizeof(sb));
        sb.s_first_data_block = 0;
        // With first data block 0, group g starts at g * 32768. Group 4 starts at 131072, so its
        // relative block 30 shows up as 131102 in events and log lines.
        sb.s_blocks_per_group = 32768;
        memset(&fs, 0, sizeof(fs));
        fs.super = &sb;
        fs.device_name = device;
        // The flags are globals shared by the tests in this process, so a stop requested by an
        // earlier test must not reach this one.
        g_stop_flag = 0;
        g_dry_run = 0;
        vorta::log.setLogRootDirPath(logs.path());
        vorta::log.logLevel = LOG_PRIO_VERBOSE;
        // The logger outlives the test; the mark hides what earlier tests logged from messages()
        // and logged().
        mark = log_count();
        create_check_cache();
    }

    void TearDown() override {
        release_check_cache();
        set_compact_steps(nullptr);
        script = nullptr;
        g_stop_flag = 0;
    }

    // The defaults are the greedy policy, 0, over groups 0 to 9, which is why most expected
    // selections read "select 0-9". Policy 1 is the linear one.
    int run(uint32_t max_groups, int policy = 0, uint32_t start = 0, uint32_t end = 9) {
        return storage_compact(&fs, 3, start, end, max_groups, policy);
    }

    static size_t log_count() {
        return vorta::log.getFirstLogs().size() + vorta::log.getLastLogs().size();
    }

    // The index runs on from the first list into the last one, matching how log_count adds them
    // up, so entries below mark are skipped across both. This relies on no older entry being
    // dropped after the mark was taken.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        size_t i = 0;
        for (const auto& e : vorta::log.getFirstLogs())
            if (i++ >= mark) out.push_back(e.message);
        for (const auto& e : vorta::log.getLastLogs())
            if (i++ >= mark) out.push_back(e.message);
        return out;
    }

    bool logged(const std::string& text) {
        for (const auto& m : messages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    // Matches by prefix, so "swap" counts the moves of any index, while "icheck 1 " needs its
    // trailing blank to leave out groups such as 12.
    int count(const std::string& prefix) {
        int n = 0;
        for (const auto& e : s.events) n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    Script s;
    ext2_super_block sb;
    struct_ext2_filsys fs;
    char device[16] = "/dev/loop99";
    vorta_test::TempDir logs{"vorta-compact-logs"};
    size_t mark = 0;
};

TEST_F(CompactLoopTest, TheLookupsAreHandedTheRunsOwnersHint) {
    owners_hint hint;
    for (const owners_hint* given : {(const owners_hint*)nullptr, (const owners_hint*)&hint}) {
        s = Script();
        s.groups = {4};
        s.ranges = {0};
        s.ichecks = {1};
        EXPECT_EQ(0, storage_compact(&fs, 3, 0, 9, 1, 0, given));
        EXPECT_EQ(std::vector<const owners_hint*>({given, given}), s.hints);
    }
}

// Every iteration's lookup is handed a table that reads as cleared,
// whatever the one before left in it.
TEST_F(CompactLoopTest, EachIterationStartsFromAClearedTable) {
    s.groups = {4, 6};
    s.ranges = {0, 0, 0};
    s.ichecks = {2, ICHECK_REFUSED, 1};
    s.fill_table = true;
    EXPECT_EQ(0, run(2));
    EXPECT_EQ(std::vector<bool>({true, true, true}), s.tables_cleared);
}

// Follows one group from selection to the closing status. Each iteration asks for a range, looks
// up its blocks, checks the reserve, allocates the donor, looks up paths, moves the entries and
// truncates; the group ends when a request finds no range.
TEST_F(CompactLoopTest, OneGroupWithTwoIterationsThenTheBudgetEnds) {
    // Group 6 stays in the queue: the budget of 1 is used up by group 4, so no second selection
    // appears among the events.
    s.groups = {4, 6};
    s.ranges = {0, 0};  // the third request finds nothing
    s.ichecks = {2, 1};
    EXPECT_EQ(0, run(1));
    // The donor length is the range's 10 blocks times 4096, and its goal is the range's relative
    // free_start. The second swap starts at 3 because the first entry covers 3 blocks.
    const std::vector<std::string> expected = {
            "select 0-9 -> 4",
            "status 4",
            "range 4",
            "icheck 4 131102-131111 -> 2",
            "reserve 10",  // the free space is looked at before each donor
            "donor len 40960 goal 10 group 4 mode 128",
            "ncheck 2",
            "swap 0 at 0",
            "swap 1 at 3",
            "truncate",
            "range 4",
            "icheck 4 131102-131111 -> 1",
            "reserve 10",
            "donor len 40960 goal 10 group 4 mode 128",
            "ncheck 1",
            "swap 0 at 0",
            "truncate",
            "range 4 none",
            "status 4",
    };
    EXPECT_EQ(expected, s.events);
    EXPECT_EQ("normal_exit", vorta::log.getExitReason());
    // Three entries were moved over the two iterations, 2 + 1, of 3 blocks each.
    EXPECT_TRUE(logged("group 4: total 9 blocks moved"));
    EXPECT_TRUE(logged("num_frag_compacted = 2, num_defraged_group = 1, g_stop_flag = 0"));
    EXPECT_TRUE(logged("#### group 4 before compact ####"));
    EXPECT_TRUE(logged("#### [group 4] after compact ####"));
    // The log shows absolute blocks: 131072 + 10 = 131082 and 131072 + 39 = 131111.
    EXPECT_TRUE(
            logged("[group#4][iteration#2][step#2]: returned defrag range info: "
                   "free_start:131082, free_end:131091, used_start:131102, used_end:131111, "
                   "length: 10"));
    // The second request gets back what the first one returned.
    ASSERT_EQ(3u, s.range_inputs.size());
    EXPECT_EQ(0u, s.range_inputs[0].used_start);
    // Still 30 and not 131102, so the conversion to absolute blocks must not be written back into
    // the record.
    EXPECT_EQ(30u, s.range_inputs[1].used_start);
    EXPECT_EQ(4u, s.range_inputs[1].group);
}

// The budget is compared after a group has been handled, so 0 acts like 1. Greedy counts a group
// once something moved in it, linear counts it for being visited. The number at the end of the "no
// group" reason tells whether the first selection (0) or a later one (1) came back empty.
TEST_F(CompactLoopTest, TheBudgetAndThePolicy) {
    struct Case {
        const char* name;
        uint32_t max_groups;
        int policy;
        std::deque<int> groups;
        std::deque<int> ranges;  // 0: one range with one entry; -1: none
        // Includes the selection that answers -1: groups 2 and 3 without a range make three.
        int selections;
        std::string reason;
        std::string summary;
    };
    const std::vector<Case> cases = {
            {"budget 0 still compacts the first group",
             0,
             0,
             {2, 3},
             {0, -1},
             1,
             "normal_exit",
             "num_defraged_group = 1"},
            {"greedy does not count a group where nothing moved",
             1,
             0,
             {2, 3, 5},
             {-1, -1, 0, -1},
             3,
             "normal_exit",
             "num_defraged_group = 1"},
            {"greedy runs out of groups",
             1,
             0,
             {2, 3},
             {-1, -1},
             3,
             "no_group_need_be_defrag_1",
             "num_defraged_group = 0"},
            {"linear counts every visited group",
             2,
             1,
             {2, 3, 4},
             {-1, -1},
             2,
             "normal_exit",
             "num_defraged_group = 2"},
            {"no group to begin with",
             5,
             0,
             {},
             {},
             1,
             "no_group_need_be_defrag_0",
             "num_defraged_group = 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s = Script();
        // Moved on for every case, or logged() could be satisfied by a line from the case before.
        mark = log_count();
        s.groups = c.groups;
        s.ranges = c.ranges;
        s.ichecks = {1, 1, 1, 1};
        EXPECT_EQ(0, run(c.max_groups, c.policy));
        EXPECT_EQ(c.selections, count("select"));
        EXPECT_EQ(c.reason, vorta::log.getExitReason());
        EXPECT_TRUE(logged(c.summary));
    }
}

TEST_F(CompactLoopTest, TheStartAndEndGroupsReachTheSelection) {
    s.groups = {7};
    EXPECT_EQ(0, run(3, 0, 5, 8));
    EXPECT_EQ("select 5-8 -> 7", s.events[0]);
    // No range is scripted, so group 7 is left uncounted and selection is asked again. The bounds
    // are still 5-8: the start is not moved past a visited group.
    EXPECT_EQ("select 5-8 -> -1", s.events.back());
}

// Of five entries the third fails, so the first iteration makes three attempts and the second one
// more.
TEST_F(CompactLoopTest, AFailedMoveEndsItsIterationOnly) {
    s.groups = {1};
    s.ranges = {0, 0};
    s.ichecks = {5, 1};
    s.swaps = {0, 0, -2};
    EXPECT_EQ(0, run(1));
    // Pieces 3 and 4 are not tried; the next iteration follows.
    EXPECT_EQ(4, count("swap"));
    EXPECT_EQ(2, count("truncate"));
    EXPECT_TRUE(logged("swap_blocks error, ret -2, errno 5"));
    // The two moves before the failure keep their 6 blocks, and the second iteration adds 3.
    EXPECT_TRUE(logged("group 1: total 9 blocks moved"));
    // An iteration that broke off in its moves is counted too.
    EXPECT_TRUE(logged("num_frag_compacted = 2"));
}

// Either failure skips the moves and leaves the run going. The path lookup leaves ENOSPC in errno,
// yet the message shows errno 0 and the exit is normal: a stale value must not be taken for low
// space.
TEST_F(CompactLoopTest, FailuresBeforeTheMovesStillTruncateTheDonor) {
    struct Case {
        const char* name;
        std::deque<int> donors, nchecks;
        std::string message;
    };
    const std::vector<Case> cases = {
            {"donor allocation", {-1}, {}, "fallocate donor file error, ret -1, errno 5"},
            {"path lookup", {}, {-1}, "swap_blocks error, ret -1, errno 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s = Script();
        mark = log_count();
        s.groups = {1};
        s.ranges = {0, 0};
        s.ichecks = {2, 1};
        s.donors = c.donors;
        s.nchecks = c.nchecks;
        EXPECT_EQ(0, run(1));
        EXPECT_EQ(1, count("swap"));  // only the second iteration moves
        EXPECT_EQ(2, count("truncate"));
        EXPECT_TRUE(logged(c.message));
        EXPECT_EQ("normal_exit", vorta::log.getExitReason());
    }
}

TEST_F(CompactLoopTest, ADonorAllocationTheKernelDoesNotSupportEndsTheRun) {
    // Not known to the kernel, or known and unsupported here: no later
    // iteration would fare better.
    for (int err : {ENOTTY, EOPNOTSUPP}) {
        SCOPED_TRACE(err);
        s = Script();
        mark = log_count();
        s.groups = {1, 2};
        s.ranges = {0, 0, 0};
        s.ichecks = {1, 1, 1};
        s.donors = {-1};
        s.donor_errno = err;
        // Budget, ranges and a second group are all left over, so it is the error that ends the
        // run, with its result passed on.
        EXPECT_EQ(-1, run(5));
        EXPECT_EQ(1, count("donor"));
        EXPECT_EQ(1, count("truncate"));
        EXPECT_EQ("fallocate_donor_file_err", vorta::log.getExitReason());
    }
}

// Free space down to the reserve, before a donor takes its blocks or as the
// kernel's ENOSPC: the run ends cleanly, the donor empty, and says why.
TEST_F(CompactLoopTest, LowFreeSpaceEndsTheRunCleanly) {
    struct Case {
        const char* name;
        std::deque<int> reserves, donors, swaps;
        int donor_errno, swap_errno;
        // A reserve check that fails comes before the allocation, so that iteration has no donor
        // and no truncate. In the first case the 1 and 1 come from the iteration before it.
        int donors_asked, truncates;
    };
    const std::vector<Case> cases = {
            {"reserve reached before the second donor", {0, 1}, {}, {}, EIO, EIO, 1, 1},
            {"reserve reached before the first donor", {1}, {}, {}, EIO, EIO, 0, 0},
            {"no room for the donor", {}, {-1}, {}, ENOSPC, EIO, 1, 1},
            {"no room for a moved extent", {}, {}, {0, -2}, EIO, ENOSPC, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s = Script();
        mark = log_count();
        s.groups = {1, 2};
        s.ranges = {0, 0, 0};
        s.ichecks = {2, 2, 2};
        s.reserves = c.reserves;
        s.donors = c.donors;
        s.donor_errno = c.donor_errno;
        s.swaps = c.swaps;
        s.swap_errno = c.swap_errno;
        // Low space counts as a clean end: the result is 0 even where the move itself answered -2.
        EXPECT_EQ(0, run(5));
        EXPECT_EQ(c.donors_asked, count("donor"));
        EXPECT_EQ(c.truncates, count("truncate"));
        EXPECT_EQ(0, count("select 0-9 -> 2"));
        EXPECT_TRUE(logged("free space is down to the reserve, the run ends"));
        EXPECT_EQ("low_free_space", vorta::log.getExitReason());
    }
}

// What errno holds after a step is not the step's: a move that failed
// without an errno of its own (a CRC, a move shorter than asked) once ended
// a run as "low_free_space" on an ENOSPC left from an earlier call. Each
// run here goes the same way with a stale errno planted after every step.
TEST_F(CompactLoopTest, AStaleErrnoAfterAnyStepChangesNothing) {
    struct Case {
        const char* name;
        std::deque<int> ichecks, donors, nchecks, swaps;
        int donor_errno, swap_errno;
        std::string reason, message;
    };
    const std::vector<Case> cases = {
            {"all moves work",
             {2, 2},
             {},
             {},
             {},
             EIO,
             EIO,
             "normal_exit",
             "total 12 blocks moved"},
            {"CRC not computed",
             {2, 2},
             {},
             {},
             {-4},
             EIO,
             0,
             "normal_exit",
             "swap_blocks error, ret -4, errno 0"},
            {"CRC changed",
             {2, 2},
             {},
             {},
             {0, -3},
             EIO,
             0,
             "normal_exit",
             "swap_blocks error, ret -3, errno 0"},
            {"move failed",
             {2, 2},
             {},
             {},
             {-2},
             EIO,
             EIO,
             "normal_exit",
             "swap_blocks error, ret -2, errno 5"},
            {"move refused",
             {2, 2},
             {},
             {},
             {-1},
             EIO,
             EACCES,
             "normal_exit",
             "swap_blocks error, ret -1, errno 13"},
            {"donor placement missed",
             {2, 2},
             {-1},
             {},
             {},
             EAGAIN,
             EIO,
             "normal_exit",
             "fallocate donor file error, ret -1, errno 11"},
            {"path lookup failed",
             {2, 2},
             {},
             {-1},
             {},
             EIO,
             EIO,
             "normal_exit",
             "swap_blocks error, ret -1, errno 0"},
            {"range refused",
             {-2, 2, 2},
             {},
             {},
             {},
             EIO,
             EIO,
             "normal_exit",
             "total 12 blocks moved"},
            {"no room for a moved extent",
             {2, 2},
             {},
             {},
             {-2},
             EIO,
             ENOSPC,
             "low_free_space",
             "swap_blocks error, ret -2, errno 28"},
            {"no room for the donor",
             {2, 2},
             {-1},
             {},
             {},
             ENOSPC,
             EIO,
             "low_free_space",
             "fallocate donor file error, ret -1, errno 28"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> first_events;
        for (int stale : {0, ENOSPC, ENXIO, ENOTTY}) {
            SCOPED_TRACE(std::string(c.name) + ", stale errno " + std::to_string(stale));
            s = Script();
            mark = log_count();
            s.groups = {1};
            s.ranges = std::deque<int>(c.ichecks.size(), 0);
            s.ichecks = c.ichecks;
            s.donors = c.donors;
            s.donor_errno = c.donor_errno;
            s.nchecks = c.nchecks;
            s.swaps = c.swaps;
            s.swap_errno = c.swap_errno;
            s.stale_errno = stale;
            EXPECT_EQ(0, run(1));
            EXPECT_EQ(c.reason, vorta::log.getExitReason());
            EXPECT_TRUE(logged(c.message));
            if (stale == 0)
                first_events = s.events;
            else
                EXPECT_EQ(first_events, s.events);
        }
    }
}

// These end the run with group 2 still queued. A failed truncate does not set the result itself:
// it stays 0 after good moves and keeps the -3 of a failed one.
TEST_F(CompactLoopTest, LoopEndingFailures) {
    struct Case {
        const char* name;
        std::deque<int> ichecks, truncates, swaps;
        int result;
        std::string reason, message;
    };
    const std::vector<Case> cases = {
            {"block lookup error",
             {-1},
             {},
             {},
             -1,
             "enhance_icheck_err(ret<0&&ret!=-2)",
             "enhance_icheck error, ret -1"},
            {"donor truncation",
             {1},
             {-1},
             {},
             0,
             "ftruncate_donor_file_err",
             "ftruncate donor file error"},
            {"donor truncation after a failed move",
             {1},
             {-1},
             {-3},
             -3,
             "ftruncate_donor_file_err",
             "ftruncate donor file error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s = Script();
        mark = log_count();
        s.groups = {1, 2};
        s.ranges = {0, 0};
        s.ichecks = c.ichecks;
        s.truncates = c.truncates;
        s.swaps = c.swaps;
        EXPECT_EQ(c.result, run(5));
        EXPECT_EQ(c.reason, vorta::log.getExitReason());
        EXPECT_TRUE(logged(c.message));
        EXPECT_EQ(1, count("select"));
        // The summary and statistics are printed on these early ends as well.
        EXPECT_TRUE(logged("storage_compact exit:"));
        EXPECT_TRUE(logged("ncheck statistic status:"));
    }
}

TEST_F(CompactLoopTest, RefusedRangesAreRetriedWithAClearedRecordButBounded) {
    s.groups = {1, 2};
    s.ranges = std::deque<int>(1000, 0);
    s.ichecks = std::deque<int>(1000, -2);
    EXPECT_EQ(0, run(1));
    // No donor, no truncate on that path; each group gives up after a
    // bounded run of refusals.
    EXPECT_EQ(0, count("donor"));
    EXPECT_EQ(0, count("truncate"));
    // 64 refusals in a row end a group. Far more answers are queued than the 128 used, so it is
    // the bound that stops the requests.
    EXPECT_EQ(64, count("icheck 1 "));
    EXPECT_EQ(64, count("icheck 2 "));
    // After a refusal the record goes back cleared; after a successful lookup this would be 30.
    EXPECT_EQ(0u, s.range_inputs[1].used_start);
    EXPECT_EQ("no_group_need_be_defrag_1", vorta::log.getExitReason());
}

// Missed placements are not refusals: every offered range is tried, and a
// refusal run is counted afresh after a range that was not refused.
TEST_F(CompactLoopTest, FailedDonorAllocationsGoOnWithTheNextRange) {
    s.groups = {1};
    s.ranges = std::deque<int>(200, 0);
    // One refusal short of the bound of 64. The 37 after the failed allocations would bring the
    // sum to 100, so the group gets through its 200 ranges only if the count starts afresh in
    // between.
    s.ichecks = std::deque<int>(63, -2);
    for (int i = 0; i < 100; i++) s.ichecks.push_back(1);
    for (int i = 0; i < 37; i++) s.ichecks.push_back(-2);
    s.donors = std::deque<int>(100, -1);
    // Neither a lack of space nor an unsupported request, the two kinds of donor failure that end
    // the run.
    s.donor_errno = EBUSY;
    EXPECT_EQ(0, run(1));
    EXPECT_EQ(100, count("donor"));
    EXPECT_EQ(100, count("truncate"));
    EXPECT_EQ(0, count("swap"));
    EXPECT_EQ(1, count("range 1 none"));
    EXPECT_FALSE(logged("in a row"));
    // The 100 iterations that reached the donor count, the 100 refused ones do not.
    EXPECT_TRUE(logged("num_frag_compacted = 100"));
}

TEST_F(CompactLoopTest, AStopRequestIsHonouredAfterTheIterationFinishes) {
    struct Case {
        const char* name;
        std::string stop_at;
        std::deque<int> ichecks;
        int truncates;
        // Iterations counted in the summary. A stop during the donor allocation still lets that
        // iteration finish, giving 1; a refused lookup is not counted, giving 0.
        int completed;
    };
    const std::vector<Case> cases = {
            {"during the moves", "swap 0 at 0", {1, 1}, 1, 1},
            {"during a refused lookup", "icheck 1 32798-32807 -> -2", {-2, 1}, 0, 0},
            {"during the donor allocation", "donor len 40960 goal 10 group 1 mode 128", {1}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s = Script();
        mark = log_count();
        // The case before left the flag set, and a set flag would end this run before its first
        // selection.
        g_stop_flag = 0;
        s.groups = {1};
        s.ranges = {0, 0, 0};
        s.ichecks = c.ichecks;
        s.stop_at = c.stop_at;
        EXPECT_EQ(0, run(5));
        EXPECT_EQ("stop", vorta::log.getExitReason());
        EXPECT_EQ(c.truncates, count("truncate"));
        // Ranges were still on offer, so the group ended because of the stop and not for want of
        // work.
        EXPECT_EQ(0, count("range 1 none"));
        EXPECT_TRUE(logged("user cancel storage compact"));
        EXPECT_TRUE(logged("num_frag_compacted = " + std::to_string(c.completed) +
                           ", num_defraged_group = 0, g_stop_flag = 1"));
    }
}

// A stop that cuts a move's checksum short leaves the move's result as the
// loop's, with the exit reason that tells it from a failure (main exits 0
// and reports no failure on it).
TEST_F(CompactLoopTest, AStopThatCutsAMoveShortEndsWithStop) {
    s.groups = {1};
    s.ranges = {0, 0};
    s.ichecks = {2, 1};
    s.swaps = {-4};
    s.swap_errno = 0;
    s.stop_at = "swap 0 at 0";
    EXPECT_EQ(-4, run(5));
    EXPECT_EQ("stop", vorta::log.getExitReason());
    EXPECT_EQ(1, count("swap"));
    EXPECT_EQ(1, count("truncate"));
    EXPECT_TRUE(logged("swap_blocks error, ret -4, errno 0"));
}

// A flag already set ends the run before any step is called, with its own reason, "user_cancel"
// instead of the "stop" of a run broken off inside the loop.
TEST_F(CompactLoopTest, AStopBeforeTheLoopPrintsNoSummary) {
    g_stop_flag = 1;
    s.groups = {1};
    EXPECT_EQ(0, run(5));
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ("user_cancel", vorta::log.getExitReason());
    EXPECT_FALSE(logged("storage_compact exit:"));
    EXPECT_FALSE(logged("icheck statistic status:"));
}

// A request that finds no range uses up a number as well: group 1 takes 1 and 2, so group 2 starts
// at 3.
TEST_F(CompactLoopTest, IterationNumbersGrowAcrossGroups) {
    s.groups = {1, 2};
    s.ranges = {0, -1, 0, -1};
    s.ichecks = {1, 1};
    EXPECT_EQ(0, run(2));
    EXPECT_TRUE(logged("[group#1][iteration#1][step#1]: get defrag range"));
    EXPECT_TRUE(logged("[group#1][iteration#2][step#1]: get defrag range"));
    EXPECT_TRUE(logged("[group#2][iteration#3][step#1]: get defrag range"));
    EXPECT_TRUE(logged("[group#2][iteration#3][step#5]: finish extent swap operation"));
    EXPECT_TRUE(logged("#### [group 2] before compact ####"));
}

// With no group scripted the first selection ends the run, leaving every ratio at 0 of 0, which
// has to print as 0% and not divide by zero.
TEST_F(CompactLoopTest, StatisticsWithNothingLookedUpShowZeroRatios) {
    EXPECT_EQ(0, run(1));
    const std::vector<std::string> m = messages();
    auto rule = std::find(m.begin(), m.end(), "======================================");
    ASSERT_NE(m.end(), rule);
    // The lines are read by their distance from the first rule, up to rule[14], so 15 of them must
    // be there.
    ASSERT_GE(m.end() - rule, 15);
    EXPECT_EQ("icheck statistic status:", rule[1]);
    EXPECT_EQ("group hit ratio: 0% (0 / 0)", rule[3]);
    EXPECT_EQ("block groups cache hit ratio: 0% (0 / 0)", rule[6]);
    EXPECT_EQ("======================================", rule[7]);
    EXPECT_EQ("dir inode is on the right side of file inode: 0", rule[12]);
    EXPECT_EQ("======================================", rule[14]);
}

}  // namespace

namespace {

// The low-space gate and the reserve, from the superblock's counts when the
// partition cannot be asked (no mount point): at or below 10 % free after
// the blocks asked for, nothing is taken.
TEST(FreeSpaceGate, TenPercentIsLow) {
    struct Case {
        uint64_t total, free, wanted;
        bool below;
    };
    // The percentage is a whole number: (200 - 89) * 100 / 1000 gives 11 and passes, while 109
    // free gives 10 and is low. Asking for more than is free must not wrap around, and a total of
    // 0 must not be divided by.
    const std::vector<Case> cases = {
            {1000, 100, 0, true},    // exactly 10 %
            {1000, 109, 0, true},    // 10.9 % is still 10 after truncation
            {1000, 110, 0, false},   // 11 %
            {1000, 200, 100, true},  // 10 % left once the donor has its blocks
            {1000, 200, 89, false}, {1000, 50, 60, true},  // more than is free
            {0, 0, 0, true},                               // a damaged superblock
    };
    const char* saved = g_partition_path;
    g_partition_path = "";
    for (const auto& c : cases) {
        struct ext2_super_block sb;
        memset(&sb, 0, sizeof(sb));
        struct struct_ext2_filsys fs;
        memset(&fs, 0, sizeof(fs));
        fs.super = &sb;
        fs.blocksize = 4096;
        ext2fs_blocks_count_set(&sb, c.total);
        ext2fs_free_blocks_count_set(&sb, c.free);
        EXPECT_EQ(c.below, below_free_reserve(&fs, c.wanted))
                << c.free << " of " << c.total << " free, " << c.wanted << " wanted";
    }
    // The path is a global, so it is put back for other tests. The loop uses EXPECT, which does
    // not return early, so this line is reached after a mismatch too.
    g_partition_path = saved;
}

}  // namespace
