// The compaction loop.

#include "compact/compact.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "compact/extent_swap.h"
#include "compact/group_select.h"
#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "lookup/live_metadata.h"
#include "lookup/ncheck.h"
#include "run/shared/run_state.h"

namespace vorta {

int g_swap_blocks_count = 0;

namespace {

// A group whose ranges keep being refused by the block lookup has nothing
// the loop can do; this many in a row end the group, so a kernel that keeps
// offering unmovable ranges cannot hold the run on a path that never
// truncates the donor.
const uint32_t kMaxRefusedRanges = 64;

// Wall time spent in each step of the iterations, shown with the run's
// statistics: where a run's time goes besides the kernel's moves.
enum step_timer {
    kTimeRanges,
    kTimeLookups,
    kTimeDonors,
    kTimeNames,
    kTimeMoves,
    kTimeTruncates,
    kStepTimers
};
double g_step_seconds[kStepTimers];

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Runs `step`, adding its time to `timer`; errno stays as the step left it.
template <typename Step>
int timed(step_timer timer, Step step) {
    double start = monotonic_seconds();
    int ret = step();
    int saved = errno;
    g_step_seconds[timer] += monotonic_seconds() - start;
    errno = saved;
    return ret;
}

int get_defrag_range(int dir_fd, ext4_defrag_range* range) {
    return timed(kTimeRanges,
                 [&] { return ext4_vendor_request(dir_fd, EXT4_IOC_GET_DEFRAG_RANGE, range); });
}

int look_up_blocks(dgrp_t group, blk64_t start, blk64_t end, const owners_hint* hint) {
    return timed(kTimeLookups, [&] { return enhance_icheck(group, start, end, hint); });
}

// The request answers -1 with errno (the kernel's, or the stand-in's).
int alloc_donor(int donor_fd, ext4_donor_alloc* alloc, int* err) {
    return timed(kTimeDonors, [&] {
        int ret = ext4_vendor_request(donor_fd, EXT4_IOC_ALLOC_DONOR, alloc);
        *err = ret < 0 ? errno : 0;
        return ret;
    });
}

int look_up_names(swap_block_info* table, int count, const owners_hint* hint, kept_names* kept) {
    return timed(kTimeNames, [&] { return enhance_ncheck(table, count, hint, kept); });
}

int move_entry(int donor_fd, int index, uint64_t donor_offset, page_releases* releases, int* err) {
    return timed(kTimeMoves,
                 [&] { return swap_extent(donor_fd, index, donor_offset, err, releases); });
}

int truncate_donor(int donor_fd) {
    return timed(kTimeTruncates, [&] { return ftruncate(donor_fd, 0); });
}

const compact_steps kRealSteps = {
        get_next_block_group, show_block_group_status, get_defrag_range, look_up_blocks,
        alloc_donor,          look_up_names,           move_entry,       truncate_donor,
        below_free_reserve,
};

const compact_steps* steps = &kRealSteps;

// Clears the iteration's table for the next one: every field of every
// entry, and each path up to its terminator, which is all of it any reader
// looks at (the lookups write every path whole, terminator included). The
// whole table is over half a megabyte, most of it path bytes no iteration
// wrote, and clearing it all cost each iteration more than its lookups. A
// path with decrypted names in it is cleared whole, so that no part of the
// user's secret stays behind.
void clear_swap_blocks_info() {
    const size_t path_at = offsetof(swap_block_info, path);
    const size_t path_end = path_at + sizeof(swap_block_info::path);
    for (int i = 0; i < SWAP_BLOCKS_INFO_MAX; i++) {
        swap_block_info& e = swap_blocks_info[i];
        size_t used = e.path_private ? sizeof(e.path) : strnlen(e.path, sizeof(e.path)) + 1;
        if (used > sizeof(e.path)) used = sizeof(e.path);
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&e);
        memset(bytes, 0, path_at);
        memset(e.path, 0, used);
        memset(bytes + path_end, 0, sizeof(e) - path_end);
    }
}

// What follows an iteration.
enum next_step { NEXT_ITERATION, GROUP_END, LEAVE_LOOP };

struct loop_state {
    ext2_filsys fs;
    int dir_fd;
    uint32_t group;
    int iteration;            // grows across groups, never reset
    uint32_t moved;           // blocks moved in the current group
    uint32_t refused;         // ranges in a row the block lookup refused
    uint32_t groups_counted;  // num_defraged_group
    uint32_t completed;       // num_frag_compacted
    int result;               // when the loop is left
    ext4_defrag_range range;
    const owners_hint* hint;  // what the stand-ins found of the group's owners
    page_releases* releases;  // the moved pages not yet dropped
    kept_names* names;        // names the lookups keep for the later ones
};

// The donor allocation can never work on this kernel: no later iteration
// would fare better.
bool donor_unsupported(int err) { return err == ENOTTY || err == EOPNOTSUPP; }

void begin_group(loop_state* s, bool first) {
    if (!first) reset_check_cache();
    icheck_cache_add(s->group);
    ncheck_cache_add(s->group);
    if (first)
        log.log(LOG_PRIO_DEBUG, "#### group %u before compact ####", s->group);
    else
        log.log(LOG_PRIO_DEBUG, "#### [group %u] before compact ####", s->group);
    compact_logger().traceGroupBegin((int)s->group);
    steps->group_status(s->fs->device_name, s->group);
    defrag_range_clear(&s->range, s->group);
    s->moved = 0;
    s->refused = 0;
}

// Ends the group; false when the filesystem can no longer be written (its
// journal aborted, or the filesystem shut down): no later group could fare
// better.
bool end_group(loop_state* s) {
    log.log(LOG_PRIO_DEBUG, "#### [group %u] after compact ####", s->group);
    s->releases->finish();
    // The blocks the emptied donor held count as used in the group's
    // statistics until the journal transaction that freed them commits;
    // the record's after-snapshot waits for that (a dry run would
    // otherwise show free blocks dropping where nothing moved). An fsync of
    // the donor commits that transaction without writing back every other
    // writer's data, as a syncfs would.
    int commit_errno = 0;
    if (g_donor_fd >= 0 && fsync(g_donor_fd) != 0) {
        commit_errno = errno;
        log.log(LOG_PRIO_DEBUG, "committing before the group's record failed, errno %d",
                commit_errno);
    }
    compact_logger().traceGroupEnd((int)s->group, (int)s->moved);
    steps->group_status(s->fs->device_name, s->group);
    log.log(LOG_PRIO_DEBUG, "group %u: total %lu blocks moved", s->group, (unsigned long)s->moved);
    if (commit_errno == EIO || commit_errno == EROFS) {
        log.log(LOG_PRIO_ERROR, "the filesystem can no longer be written, errno %d", commit_errno);
        log.markExitReason("filesystem_error");
        s->result = -1;
        return false;
    }
    return true;
}

// The partition ran short of free space: the run ends cleanly and leaves
// the rest to the other writers.
next_step leave_for_low_space(loop_state* s) {
    log.log(LOG_PRIO_INFO, "free space is down to the reserve, the run ends");
    log.markExitReason("low_free_space");
    s->result = 0;
    return LEAVE_LOOP;
}

// Step 4: names the owners and moves their extents in table order. Returns
// the iteration status; *failure receives the errno of a failed step.
int move_extents(loop_state* s, int* failure) {
    log.log(LOG_PRIO_VERBOSE, "[group#%d][iteration#%d][step#4]: swap donor file and data file",
            (int)s->group, s->iteration);
    int err = 0;
    int status = steps->ncheck(swap_blocks_info, g_swap_blocks_count, s->hint, s->names);
    if (status < 0) {
        // The name lookup reports no errno: what errno holds by then is
        // left from an earlier call, and must not pass for the reason.
        log.log(LOG_PRIO_ERROR, "enhance_ncheck error, ret:%d", status);
        status = -1;
    } else {
        status = 0;
        uint64_t donor_offset = 0;
        for (int i = 0; i < g_swap_blocks_count; i++) {
            status = steps->swap(g_donor_fd, i, donor_offset, s->releases, &err);
            if (status < 0) {
                // Offered again, the same move would fail the same way; a
                // stop or a full partition ends the loop instead.
                if (err != EINTR && err != ENOSPC && !g_stop_flag)
                    defrag_range_move_refused(s->group, swap_blocks_info[i].ino);
                break;
            }
            err = 0;
            donor_offset += (uint64_t)(int64_t)swap_blocks_info[i].len;
        }
        s->moved += (uint32_t)donor_offset;
    }
    // A file the run may not open, and a move the stop request cut short,
    // are no faults of the run.
    if (status < 0)
        log.log(err == EACCES || g_stop_flag ? LOG_PRIO_VERBOSE : LOG_PRIO_ERROR,
                "swap_blocks error, ret %d, errno %d", status, err);
    *failure = status < 0 ? err : 0;
    return status;
}

// One iteration from step 2 on, after the kernel offered a range.
next_step run_iteration(loop_state* s) {
    int status = 0;
    const ext2_super_block* sb = s->fs->super;
    uint64_t base = (uint64_t)sb->s_first_data_block + (uint64_t)s->group * sb->s_blocks_per_group;
    log.log(LOG_PRIO_VERBOSE,
            "[group#%d][iteration#%d][step#2]: returned defrag range info: free_start:%llu, "
            "free_end:%llu, used_start:%llu, used_end:%llu, length: %lu",
            (int)s->group, s->iteration, (unsigned long long)s->range.free_start + base,
            (unsigned long long)s->range.free_end + base,
            (unsigned long long)s->range.used_start + base,
            (unsigned long long)s->range.used_end + base, (unsigned long)s->range.length);
    int found =
            steps->icheck(s->group, s->range.used_start + base, s->range.used_end + base, s->hint);
    if (found == ICHECK_REFUSED) {
        defrag_range_clear(&s->range, s->group);
        if (g_stop_flag) {
            log_stop_request();
            log.log(LOG_PRIO_INFO, "user cancel storage compact");
            log.markExitReason("stop");
            s->result = 0;
            return LEAVE_LOOP;
        }
        if (++s->refused >= kMaxRefusedRanges) {
            log.log(LOG_PRIO_DEBUG, "group %u: %u ranges in a row not movable, next group",
                    s->group, s->refused);
            return GROUP_END;
        }
        return NEXT_ITERATION;
    }
    s->refused = 0;
    if (found < 0) {
        log.log(LOG_PRIO_ERROR, "enhance_icheck error, ret %d", found);
        log.markExitReason("enhance_icheck_err(ret<0&&ret!=-2)");
        s->result = found;
        return LEAVE_LOOP;
    }
    g_swap_blocks_count = found;

    // Before the donor takes its blocks: never the last free ones.
    if (steps->below_reserve && steps->below_reserve(s->fs, s->range.length)) {
        uint64_t free_blocks = 0, total = 0;
        partition_free_blocks(s->fs, &free_blocks, &total);
        log.log(LOG_PRIO_DEBUG, "%llu of %llu blocks free, %lu asked for the donor",
                (unsigned long long)free_blocks, (unsigned long long)total,
                (unsigned long)s->range.length);
        return leave_for_low_space(s);
    }
    log.log(LOG_PRIO_VERBOSE, "[group#%d][iteration#%d][step#3]: generate donor file",
            (int)s->group, s->iteration);
    ext4_donor_alloc alloc;
    memset(&alloc, 0, sizeof(alloc));
    alloc.mode = EXT4_DONOR_ALLOC_MODE;
    alloc.offset = 0;
    alloc.len = (uint64_t)s->range.length * kBlockSize;
    alloc.group = s->group;
    alloc.goal = (uint32_t)s->range.free_start;
    int donor_errno = 0, move_errno = 0;
    int ret = steps->alloc_donor(g_donor_fd, &alloc, &donor_errno);
    if (ret < 0) {
        log.log(LOG_PRIO_ERROR, "fallocate donor file error, ret %d, errno %d", ret, donor_errno);
        log.markExitReason("fallocate_donor_file_err");
        status = ret;
    } else {
        status = move_extents(s, &move_errno);
    }

    log.log(LOG_PRIO_VERBOSE,
            "[group#%d][iteration#%d][step#5]: finish extent swap operation, truncate donor "
            "file now",
            (int)s->group, s->iteration);
    if (steps->truncate_donor(g_donor_fd) != 0) {
        log.log(LOG_PRIO_ERROR, "ftruncate donor file error");
        log.markExitReason("ftruncate_donor_file_err");
        s->result = status;
        return LEAVE_LOOP;
    }
    s->completed++;
    if (g_stop_flag) {
        log_stop_request();
        log.log(LOG_PRIO_INFO, "user cancel storage compact");
        log.markExitReason("stop");
        s->result = status;
        return LEAVE_LOOP;
    }
    // A placement that missed (the hole taken by a writer, a neighbour that
    // cannot be borrowed) says nothing about the next range: go on, as
    // after a completed iteration. Only a kernel without the request at all
    // ends the run.
    if (ret < 0 && donor_unsupported(donor_errno)) {
        s->result = status;
        return LEAVE_LOOP;
    }
    // The kernel found no room for the donor or for a moved extent: the
    // partition is full, not this range at fault.
    if (donor_errno == ENOSPC || move_errno == ENOSPC) return leave_for_low_space(s);
    return NEXT_ITERATION;
}

// From the first selection to the way out of the loop; records the exit
// reason and returns the loop's result.
int compact_groups(loop_state* s, uint32_t start, uint32_t end, uint32_t max_compact_groups,
                   int policy) {
    int group = steps->next_group(s->fs, start, end, policy);
    if (group < 0) {
        log.log(LOG_PRIO_DEBUG, "no block group need to defrag");
        log.markExitReason("no_group_need_be_defrag_0");
        return 0;
    }
    s->group = (uint32_t)group;
    begin_group(s, true);

    for (;;) {
        s->iteration++;
        clear_swap_blocks_info();
        g_swap_blocks_count = 0;
        log.log(LOG_PRIO_VERBOSE, "[group#%u][iteration#%d][step#1]: get defrag range", s->group,
                s->iteration);
        s->range.group = s->group;
        next_step next = GROUP_END;
        if (steps->get_defrag_range(s->dir_fd, &s->range) >= 0) next = run_iteration(s);
        if (next == LEAVE_LOOP) return s->result;
        if (next == NEXT_ITERATION) continue;

        if (!end_group(s)) return s->result;
        if (s->moved != 0 || policy != POLICY_GREEDY) s->groups_counted++;
        if (s->groups_counted >= max_compact_groups) {
            log.markExitReason("normal_exit");
            return 0;
        }
        group = steps->next_group(s->fs, start, end, policy);
        if (group < 0) {
            log.log(LOG_PRIO_DEBUG, "no block group need to defrag");
            log.markExitReason("no_group_need_be_defrag_1");
            return 0;
        }
        s->group = (uint32_t)group;
        begin_group(s, false);
    }
}

unsigned long long ratio(uint64_t part, uint64_t total) {
    // Nothing looked up: show 0 % rather than divide by zero.
    return total == 0 ? 0ULL : (unsigned long long)(part * 100 / total);
}

// What the run read of the filesystem's metadata through the library: the
// inode tables, extent trees, directories and bitmaps of its lookups.
void log_metadata_read() {
    if (g_fs)
        log.log(LOG_PRIO_DEBUG, "filesystem metadata read: %llu bytes",
                (unsigned long long)metadata_bytes_read(g_fs));
}

void log_statistics() {
    typedef unsigned long long ull;
    const char kRule[] = "======================================";
    log.log(LOG_PRIO_DEBUG, "%s", kRule);
    log.log(LOG_PRIO_DEBUG, "icheck statistic status:");
    log.log(LOG_PRIO_DEBUG, "total icheck numbers: %llu", (ull)totalIcheckNum);
    log.log(LOG_PRIO_DEBUG, "group hit ratio: %llu%% (%llu / %llu)",
            ratio(icheckHitNum, totalIcheckNum), (ull)icheckHitNum, (ull)totalIcheckNum);
    log.log(LOG_PRIO_DEBUG, "inode is on the left side of data block: %llu", (ull)icheckLeftNum);
    log.log(LOG_PRIO_DEBUG, "inode is on the right side of data block: %llu", (ull)icheckRightNum);
    log.log(LOG_PRIO_DEBUG, "block groups cache hit ratio: %llu%% (%llu / %llu)",
            ratio(icheckCacheHitNum, totalIcheckNum), (ull)icheckCacheHitNum, (ull)totalIcheckNum);
    log.log(LOG_PRIO_DEBUG, "%s", kRule);
    log.log(LOG_PRIO_DEBUG, "ncheck statistic status:");
    log.log(LOG_PRIO_DEBUG, "total ncheck numbers: %llu", (ull)totalNcheckNum);
    log.log(LOG_PRIO_DEBUG, "group hit ratio: %llu%% (%llu / %llu)",
            ratio(ncheckHitNum, totalNcheckNum), (ull)ncheckHitNum, (ull)totalNcheckNum);
    log.log(LOG_PRIO_DEBUG, "dir inode is on the left side of file inode: %llu",
            (ull)ncheckLeftNum);
    log.log(LOG_PRIO_DEBUG, "dir inode is on the right side of file inode: %llu",
            (ull)ncheckRightNum);
    log.log(LOG_PRIO_DEBUG, "block groups cache hit ratio: %llu%% (%llu / %llu)",
            ratio(ncheckCacheHitNum, totalNcheckNum), (ull)ncheckCacheHitNum, (ull)totalNcheckNum);
    log.log(LOG_PRIO_DEBUG, "%s", kRule);
    log.log(LOG_PRIO_DEBUG, "torn metadata reads retried: %llu", (ull)g_torn_read_retries);
    log.log(LOG_PRIO_DEBUG, "ranges refused after torn reads: %llu", (ull)g_torn_read_refusals);
    log.log(LOG_PRIO_DEBUG, "block lookups answered from the group's owners: %llu, scans: %llu",
            (ull)g_icheck_answered_from_owners, (ull)g_icheck_scans);
    log.log(LOG_PRIO_DEBUG, "names taken from earlier lookups: %llu, directory scans: %llu",
            (ull)g_ncheck_names_kept_used, (ull)g_ncheck_scans);
    log_metadata_read();
    log.log(LOG_PRIO_DEBUG, "files not opened for the move: %llu", (ull)g_files_not_opened);
    log.log(LOG_PRIO_DEBUG,
            "time in the steps: ranges %.3f s, block lookups %.3f s, donors %.3f s, names %.3f s, "
            "moves %.3f s, donor truncates %.3f s",
            g_step_seconds[kTimeRanges], g_step_seconds[kTimeLookups], g_step_seconds[kTimeDonors],
            g_step_seconds[kTimeNames], g_step_seconds[kTimeMoves], g_step_seconds[kTimeTruncates]);
}

}  // namespace

void set_compact_steps(const compact_steps* replacement) {
    steps = replacement ? replacement : &kRealSteps;
}

int storage_compact(ext2_filsys fs, int dir_fd, uint32_t start, uint32_t end,
                    uint32_t max_compact_groups, int policy) {
    return storage_compact(fs, dir_fd, start, end, max_compact_groups, policy, nullptr);
}

int storage_compact(ext2_filsys fs, int dir_fd, uint32_t start, uint32_t end,
                    uint32_t max_compact_groups, int policy, const owners_hint* hint) {
    int result = 0;
    log.traceBegin();
    log.log(LOG_PRIO_INFO, "storage_compact enter:");
    if (g_stop_flag) {
        log_stop_request();
        log.log(LOG_PRIO_INFO, "user cancel storage compact");
        log.markExitReason("user_cancel");
    } else {
        page_releases releases;
        kept_names names;
        loop_state s;
        memset(&s, 0, sizeof(s));
        s.fs = fs;
        s.dir_fd = dir_fd;
        s.hint = hint;
        s.releases = &releases;
        s.names = &names;
        swap_blocks_info = (swap_block_info*)calloc(SWAP_BLOCKS_INFO_MAX, sizeof(swap_block_info));
        if (!swap_blocks_info) {
            log.log(LOG_PRIO_ERROR, "malloc swap_blocks_info failed");
            log.markExitReason("alloc_swap_blocks_info_error");
            result = -1;
        } else {
            result = compact_groups(&s, start, end, max_compact_groups, policy);
        }
        // A run that left its loop mid-group still leaves the cache as it was.
        releases.finish();
        free(swap_blocks_info);
        swap_blocks_info = nullptr;
        g_swap_blocks_count = 0;

        log.log(LOG_PRIO_INFO,
                "storage_compact exit: num_frag_compacted = %lu, num_defraged_group = %lu, "
                "g_stop_flag = %d",
                (unsigned long)s.completed, (unsigned long)s.groups_counted, g_stop_flag.load());
        log_statistics();
    }
    compact_logger().traceEnd(totalIcheckNum, icheckHitNum, icheckLeftNum, icheckRightNum,
                              icheckCacheHitNum, totalNcheckNum, ncheckHitNum, ncheckLeftNum,
                              ncheckRightNum, ncheckCacheHitNum);
    log.save();
    return result;
}

}  // namespace vorta
