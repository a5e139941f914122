// Whole compaction runs on aged ext4 images, measured against the kernel's
// extent move alone replaying the same moves (cold cache, one donor, on a
// copy of the image taken before the run) and against e4defrag on another
// copy: run time and bytes written per byte moved for the run and the raw
// move, free fragments per compacted group before, after and the limit the
// planner computed, bytes written per free fragment removed, how the
// stages grow with the partition's size, peak memory, and the same run
// with three checked writers at a fixed rate beside it. Run as root.
//
//   compact_bench [--size MIB]... [--shape wide|narrow]... [--no-e4defrag] [--no-load]
//                 [--verify]            (the run checksums every moved file, -v)
//                 [--keep-image PATH]   (a copy of the last aged image, before the run)
//                 [--groups N]          (the run compacts N groups, -m N: the work held
//                                        fixed whatever the partition's size)
//                 [--repeat N]          (N newly aged images per size and shape; medians)
//
// The headline is the run's time against the raw move with read-ahead, each
// stretch read just before its move; beside it, the raw move reading each
// stretch one move earlier, as the run's stand-ins do. Metadata read per
// group compacted shows what grows with the partition.
//
// Defaults: sizes 1024 and 4096, both shapes (wide: 128 MiB groups, files up
// to 2 MiB; narrow: 64 MiB groups, more small files), e4defrag and the
// loaded run at the first size. VORTA_BINARY picks the binary.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <android-base/file.h>
#include <android-base/strings.h>
#include <android-base/unique_fd.h>

#include "checked_writers.h"
#include "platform/ext4_requests.h"
#include "test_support.h"

using namespace vorta_test;
using android::base::unique_fd;

namespace {

// Outcome of one child process. The defaults stand for a run that never started or could not be
// waited for, so a status of -1 means no exit status was obtained.
struct Measured {
    int status = -1;
    double seconds = 0;
    long max_rss_kib = 0;
    std::string output;
};

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// peak_rss, built beside this benchmark, or empty.
std::string peak_rss_binary() {
    std::string self = android::base::GetExecutablePath();
    std::string path = self.substr(0, self.rfind('/') + 1) + "peak_rss";
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Runs `argv` with its output to `out_path`. Its peak memory comes through
// peak_rss when that is there: measured from this process's own fork, it
// would include this benchmark's memory (see peak_rss.cpp).
Measured run_measured(const std::vector<std::string>& argv, const std::string& out_path) {
    Measured m;
    const std::string rss_tool = peak_rss_binary(), rss_path = out_path + ".rss";
    std::vector<std::string> run = argv;
    if (!rss_tool.empty()) {
        run = {rss_tool, rss_path, "--"};
        run.insert(run.end(), argv.begin(), argv.end());
    }
    double start = now_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : run) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
        m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m.max_rss_kib = ru.ru_maxrss;
    }
    m.seconds = now_seconds() - start;
    int code = 0;
    long rss = 0;
    if (!rss_tool.empty() && sscanf(read_file(rss_path).c_str(), "%d %ld", &code, &rss) == 2) {
        m.status = code;
        m.max_rss_kib = rss;
    }
    unlink(rss_path.c_str());
    m.output = read_file(out_path);
    return m;
}

// Flushes just the filesystem that holds mount_point, not the whole machine. If the directory
// cannot be opened, nothing is synced and the caller is not told.
void sync_mount(const std::string& mount_point) {
    unique_fd fd(open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd >= 0) syncfs(fd.get());
}

// Written back and dropped: every run starts with nothing cached.
void drop_caches(const std::string& mount_point) {
    // Dirty pages cannot be dropped, so they are written back first. The value 3 then asks the
    // kernel to drop the page cache as well as cached dentries and inodes, for the whole machine.
    sync_mount(mount_point);
    write_file("/proc/sys/vm/drop_caches", "3");
}

// The filesystem's own running total of KiB written, read from sysfs. The sync comes first so that
// delayed data and metadata are in the count; callers take the difference of two readings as the
// cost of what ran between them.
uint64_t lifetime_write_kib(const std::string& device_name, const std::string& mount_point) {
    sync_mount(mount_point);
    std::string text = read_file("/sys/fs/ext4/" + device_name + "/lifetime_write_kbytes");
    return strtoull(text.c_str(), nullptr, 10);
}

double mib(uint64_t bytes) { return bytes / 1048576.0; }

// One moved stretch of a file, in its logical blocks.
struct Move {
    std::string path;
    // Both in filesystem blocks; the replay turns them into bytes at 4096 per block.
    uint64_t lblk, len;
};

// Snapshot of each file's extent map, keyed by path. One is taken before the run and one after it,
// and moves_between compares the two.
std::map<std::string, std::vector<Extent>> extents_of(const std::vector<std::string>& files) {
    std::map<std::string, std::vector<Extent>> out;
    for (const auto& f : files) out[f] = file_extents(f);
    return out;
}

// Physical block of logical block `lblk`, 0 for a hole.
uint64_t physical(const std::vector<Extent>& extents, uint64_t lblk) {
    // An extent with lblk 10, pblk 500 and len 4 puts logical block 12 at 502. Returning 0 for a
    // hole is unambiguous because ext4 never stores file data in block 0.
    for (const auto& e : extents)
        if (lblk >= e.lblk && lblk < e.lblk + e.len) return e.pblk + (lblk - e.lblk);
    return 0;
}

// The logical stretches whose blocks the run moved, from each file's map
// before and after it.
std::vector<Move> moves_between(const std::map<std::string, std::vector<Extent>>& before,
                                const std::map<std::string, std::vector<Extent>>& after,
                                const std::string& prefix_from, const std::string& prefix_to) {
    std::vector<Move> moves;
    for (const auto& [path, was] : before) {
        auto it = after.find(path);
        // A file without an entry in the later snapshot has no new place to compare with and
        // yields no moves.
        if (it == after.end()) continue;
        // Just the length of prefix_from is used, so each path must begin with it.
        std::string rel = path.substr(prefix_from.size());
        // The inner loop has no step of its own: the body advances l, either by one block that
        // stayed or over a whole moved stretch.
        for (const auto& e : was)
            for (uint64_t l = e.lblk; l < e.lblk + e.len;) {
                uint64_t now = physical(it->second, l);
                // A block that is now a hole was not moved, and neither was one still at its old
                // physical address.
                if (now == 0 || now == e.pblk + (l - e.lblk)) {
                    l++;
                    continue;
                }
                // The stretch runs until a block that stayed, a hole, or the end of the old
                // extent. With an extent of 8 blocks at 100 whose first 3 stayed and whose last 5
                // now sit at 900, l steps to 3, then the loop ends at 8 and the move is start 3,
                // len 5.
                uint64_t start = l;
                while (l < e.lblk + e.len && physical(it->second, l) != e.pblk + (l - e.lblk) &&
                       physical(it->second, l) != 0)
                    l++;
                // Old extents that adjoin logically are joined when the moved parts touch: blocks
                // 0 to 3 and 4 to 9, both moved, become one move of 10 blocks. This keeps the
                // number of replayed calls from following the old fragmentation.
                if (!moves.empty() && moves.back().path == prefix_to + rel &&
                    moves.back().lblk + moves.back().len == start)
                    moves.back().len += l - start;
                else
                    moves.push_back({prefix_to + rel, start, l - start});
            }
    }
    return moves;
}

// How a replay reads the stretches before their moves.
enum { kReadNone = 0, kReadJustBefore = 1, kReadNextAhead = 2 };

// The kernel's move alone, on a copy of the image as it was before the run:
// the same stretches into one donor, cold. With `read_ahead`, each stretch
// is read ahead just before its move, as the run does. Seconds and bytes
// written.
bool replay_raw(const std::string& image, const std::string& work, const std::string& mnt_from,
                const std::vector<Move>& moves, int read_ahead, double* seconds,
                uint64_t* written) {
    LoopMount m(image, work + "/raw-mnt");
    if (!m.ok()) return false;
    std::vector<Move> here;
    uint64_t blocks = 0;
    for (const Move& mv : moves) {
        here.push_back({m.mount_point() + mv.path.substr(mnt_from.size()), mv.lblk, mv.len});
        blocks += mv.len;
    }
    std::string donor_path = m.mount_point() + "/raw-donor";
    unique_fd donor(open(donor_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (donor < 0 || fallocate(donor.get(), 0, 0, (off_t)(blocks * 4096)) != 0) return false;
    drop_caches(m.mount_point());
    uint64_t w0 = lifetime_write_kib(m.device_name(), m.mount_point());
    double t0 = now_seconds();
    uint64_t at = 0, failed = 0;
    unique_fd next_fd;
    for (size_t k = 0; k < here.size(); k++) {
        const Move& mv = here[k];
        unique_fd fd(open(mv.path.c_str(), O_RDWR | O_CLOEXEC));
        if (read_ahead == kReadNextAhead && k + 1 < here.size()) {
            const Move& next = here[k + 1];
            next_fd.reset(open(next.path.c_str(), O_RDONLY | O_CLOEXEC));
            if (next_fd >= 0)
                posix_fadvise(next_fd.get(), (off_t)(next.lblk * 4096), (off_t)(next.len * 4096),
                              POSIX_FADV_WILLNEED);
        }
        vorta::move_extent me = {};
        me.donor_fd = (uint32_t)donor.get();
        me.orig_start = mv.lblk;
        me.donor_start = at;
        me.len = mv.len;
        if (fd >= 0 && read_ahead != kReadNone)
            posix_fadvise(fd.get(), (off_t)(mv.lblk * 4096), (off_t)(mv.len * 4096),
                          POSIX_FADV_WILLNEED);
        if (fd < 0 || ioctl(fd.get(), EXT4_IOC_MOVE_EXT_CODE, &me) != 0 || me.moved_len != mv.len)
            failed++;
        at += mv.len;
    }
    sync_mount(m.mount_point());
    *seconds = now_seconds() - t0;
    *written = (lifetime_write_kib(m.device_name(), m.mount_point()) - w0) * 1024;
    if (failed) printf("  (raw replay: %llu moves failed)\n", (unsigned long long)failed);
    donor.reset();
    unlink(donor_path.c_str());
    return true;
}

// Extents of a file as a reader meets them: FIEMAP records that continue
// one another both logically and physically count as one.
unsigned extent_count(const std::vector<Extent>& extents) {
    unsigned n = 0;
    for (size_t i = 0; i < extents.size(); i++) {
        const Extent& e = extents[i];
        if (i > 0) {
            const Extent& p = extents[i - 1];
            if (p.lblk + p.len == e.lblk && p.pblk + p.len == e.pblk) continue;
        }
        n++;
    }
    return n;
}

// What a compaction did to the files that had blocks in the groups it
// compacted: how many now lie in more extents (split) or fewer (joined),
// and their extents before and after.
struct FileFigures {
    unsigned files = 0, split = 0, joined = 0;
    uint64_t extents_before = 0, extents_after = 0;
};

FileFigures file_figures(const std::map<std::string, std::vector<Extent>>& before,
                         const std::map<std::string, std::vector<Extent>>& after,
                         const std::string& prefix_before, const std::string& prefix_after,
                         const std::set<unsigned>& groups, unsigned blocks_per_group) {
    FileFigures f;
    for (const auto& [path, was] : before) {
        bool touched = false;
        for (const Extent& e : was)
            for (uint64_t g = e.pblk / blocks_per_group;
                 !touched && g <= (e.pblk + e.len - 1) / blocks_per_group; g++)
                touched = groups.count((unsigned)g) > 0;
        if (!touched) continue;
        auto it = after.find(prefix_after + path.substr(prefix_before.size()));
        if (it == after.end()) continue;
        unsigned b = extent_count(was), a = extent_count(it->second);
        f.files++;
        f.extents_before += b;
        f.extents_after += a;
        f.split += a > b;
        f.joined += a < b;
    }
    return f;
}

void print_file_figures(const char* who, const FileFigures& f) {
    printf("  %s: files with blocks in the compacted groups %u: split %u, joined %u; their "
           "extents %llu -> %llu (%+.1f %%)\n",
           who, f.files, f.split, f.joined, (unsigned long long)f.extents_before,
           (unsigned long long)f.extents_after,
           f.extents_before ? 100.0 * ((double)f.extents_after - (double)f.extents_before) /
                                      (double)f.extents_before
                            : 0.0);
}

// The free-fragment reduction in the compacted groups beside what happened to
// their files, one line to compare runs and tools by.
void print_files_beside_fragments(const char* who, uint64_t frags_before, uint64_t frags_after,
                                  const FileFigures& f) {
    printf("files and free fragments, %s: free fragments %llu -> %llu (%.1f %% fewer); files split "
           "%u, "
           "joined %u; file extents %llu -> %llu\n",
           who, (unsigned long long)frags_before, (unsigned long long)frags_after,
           frags_before ? 100.0 * (double)(frags_before - std::min(frags_before, frags_after)) /
                                  (double)frags_before
                        : 0.0,
           f.split, f.joined, (unsigned long long)f.extents_before,
           (unsigned long long)f.extents_after);
}

// One block group's figures, gathered from three places: moved and limit come from the run's log,
// written_kib from the saved record, before and after from the group tables read around the run.
// The last two stay 0 for a group in which nothing moved.
struct GroupFigures {
    unsigned before = 0, after = 0, limit = 0;
    // Tells a group without a limit line from one whose limit is really 0.
    bool has_limit = false;
    unsigned long moved = 0;
    uint64_t written_kib = 0;  // the filesystem's writes while the group was worked on
};

// Per group of the run's saved record: the lifetime write counter before and
// after the group.
void add_record_writes(const std::string& csv, std::map<unsigned, GroupFigures>* groups) {
    for (const auto& line : android::base::Split(csv, "\n")) {
        std::vector<std::string> f = android::base::Split(line, ",");
        // Lines that are not group records, the empty last one included, are passed over. In a
        // group record, field 1 is the group number and fields 7 and 8 are the counters; these
        // must be numeric, since stoul and stoull throw otherwise.
        if (f.size() < 9 || f[0] != "group") continue;
        unsigned g = (unsigned)std::stoul(f[1]);
        uint64_t before = std::stoull(f[7]), after = std::stoull(f[8]);
        // Added up, so several records of one group combine. A counter that went down would wrap
        // the unsigned difference and is left out. This may create an entry whose moved is 0,
        // which the later sums skip.
        if (after >= before) (*groups)[g].written_kib += after - before;
    }
}

// Per group of a run's log: blocks moved and the planner's limit.
std::map<unsigned, GroupFigures> group_figures(const std::string& log) {
    std::map<unsigned, GroupFigures> out;
    for (const auto& [g, moved] : moved_per_group(log)) out[g].moved += moved;
    std::regex limit_re("group ([0-9]+): free fragments [0-9]+, limit ([0-9]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), limit_re), end; it != end; ++it) {
        GroupFigures& g = out[std::stoul((*it)[1])];
        unsigned limit = (unsigned)std::stoul((*it)[2]);
        // When the log gives several limits for one group, the lowest is kept: 40 followed by 35
        // gives 35.
        if (!g.has_limit || limit < g.limit) g.limit = limit;
        g.has_limit = true;
    }
    return out;
}

// Adds up the first capture of each match in the log. That capture must be a number; with no match
// the sum is 0.
uint64_t sum_of(const std::string& log, const std::string& pattern) {
    std::regex re(pattern);
    uint64_t n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        n += std::stoull((*it)[1]);
    return n;
}

// First capture of the last match, for values where the latest report counts and not the sum.
// Empty when the log has no match.
std::string last_match(const std::string& log, const std::string& pattern) {
    std::regex re(pattern);
    std::string last;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) last = (*it)[1];
    return last;
}

// Bytes the block device `device_name` has read since it was set up.
uint64_t device_bytes_read(const std::string& device_name) {
    std::vector<std::string> f = android::base::Split(
            android::base::Trim(read_file("/sys/block/" + device_name + "/stat")), " ");
    f.erase(std::remove(f.begin(), f.end(), std::string()), f.end());
    return f.size() > 2 ? std::stoull(f[2]) * 512 : 0;
}

// What a run read: the filesystem's metadata through the library (its own
// count, when the run logs it) and everything the device read, file data
// of the moves included.
struct ReadFigures {
    uint64_t metadata = 0;
    bool has_metadata = false;
    uint64_t device = 0;
    // Of the metadata, what the visits' owner lookups read (the stand-ins
    // log it per visit), and the iterations the rest was read for: the
    // rest follows the moves made, the lookups what the groups hold.
    uint64_t owner_lookups = 0;
    uint64_t iterations = 0;
};

ReadFigures read_figures(const std::string& log, uint64_t device_before, uint64_t device_after) {
    ReadFigures r;
    std::string m = last_match(log, "filesystem metadata read: ([0-9]+) bytes");
    r.has_metadata = !m.empty();
    if (r.has_metadata) r.metadata = std::stoull(m);
    r.device = device_after >= device_before ? device_after - device_before : 0;
    r.owner_lookups = sum_of(log, "owners read from [0-9]+ inodes[^,\n]*, ([0-9]+) KiB") * 1024;
    r.iterations = sum_of(log, "num_frag_compacted = ([0-9]+)");
    return r;
}

void print_reads(const ReadFigures& r, size_t groups) {
    size_t g = groups ? groups : 1;
    if (r.has_metadata)
        printf("  metadata read: %.1f MiB = %.2f MiB per group compacted; device read %.1f MiB "
               "(file data of the moves included)\n",
               mib(r.metadata), mib(r.metadata) / g, mib(r.device));
    if (r.has_metadata && r.owner_lookups)
        printf("  of it, owner lookups %.1f MiB = %.2f MiB per group compacted; the rest %.1f KiB "
               "per iteration (%llu iterations)\n",
               mib(r.owner_lookups), mib(r.owner_lookups) / g,
               r.iterations && r.metadata > r.owner_lookups
                       ? (double)(r.metadata - r.owner_lookups) / 1024.0 / (double)r.iterations
                       : 0.0,
               (unsigned long long)r.iterations);
    if (!r.has_metadata)
        printf("  metadata read: not logged by this binary; device read %.1f MiB = %.2f MiB per "
               "group compacted (file data of the moves included)\n",
               mib(r.device), mib(r.device) / g);
}

// What the planner said of the compacted groups in its first round of each:
// the limit, what moves can reach, what they can reach with files kept
// whole (the price of keeping them whole), and the files it joined.
void print_planner_whole(const std::string& log, const std::set<unsigned>& groups) {
    std::regex re(
            "group ([0-9]+): free fragments ([0-9]+), limit ([0-9]+), reachable ([0-9]+), "
            "reachable with files kept whole ([0-9]+); round 1 plans [^\n]* for ([0-9]+) "
            "fragments");
    uint64_t before = 0, limit = 0, reachable = 0, whole = 0, planned = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
        if (!groups.count((unsigned)std::stoul((*it)[1]))) continue;
        before += std::stoull((*it)[2]);
        limit += std::stoull((*it)[3]);
        reachable += std::stoull((*it)[4]);
        whole += std::stoull((*it)[5]);
        planned += std::stoull((*it)[6]);
    }
    printf("  planner, first round of each compacted group: free fragments %llu, limit %llu, "
           "reachable %llu, reachable with files kept whole %llu, planned %llu; files joined "
           "by the plans %llu\n",
           (unsigned long long)before, (unsigned long long)limit, (unsigned long long)reachable,
           (unsigned long long)whole, (unsigned long long)planned,
           (unsigned long long)sum_of(log,
                                      "free fragments [0-9]+ -> [0-9]+, files joined ([0-9]+)"));
}

struct RunFigures {
    Measured run;
    uint64_t written = 0;
    ReadFigures reads;
    std::map<unsigned, GroupFigures> groups;
    std::vector<GroupFree> before, after;
    unsigned long moved = 0;
    uint64_t frags_before = 0, frags_after = 0, limit = 0;
    // Turns false once a group with moves had no limit in the log; the printed limit total is then
    // marked as partial.
    bool all_limits = true;
};

// Joins the two group tables to the figures from the log and forms the totals. before, after and
// groups must be filled first.
void fill_group_frags(RunFigures* f) {
    std::map<unsigned, unsigned> before, after;
    for (const auto& g : f->before) before[g.group] = g.frags;
    for (const auto& g : f->after) after[g.group] = g.frags;
    for (auto& [g, fig] : f->groups) {
        if (!fig.moved) continue;
        fig.before = before[g];
        fig.after = after[g];
        f->moved += fig.moved;
        f->frags_before += fig.before;
        f->frags_after += fig.after;
        // Without a limit, the count reached stands in for it. A group going from 50 to 20 then
        // adds 30 to both the reached and the reachable reduction, so it counts as fully done in
        // the share.
        f->limit += fig.has_limit ? fig.limit : fig.after;
        if (!fig.has_limit) f->all_limits = false;
    }
}

// Our run on the mounted aged filesystem, cold.
RunFigures our_run(AgedFilesystem& fs, const std::vector<std::string>& args,
                   const std::string& out) {
    RunFigures f;
    f.before = fs.groups();
    drop_caches(fs.mount_point());
    std::string dev = fs.mount().device_name();
    uint64_t w0 = lifetime_write_kib(dev, fs.mount_point());
    uint64_t r0 = device_bytes_read(dev);
    f.run = run_measured(fs.vorta_argv(args), out);
    uint64_t r1 = device_bytes_read(dev);
    f.written = (lifetime_write_kib(dev, fs.mount_point()) - w0) * 1024;
    f.reads = read_figures(f.run.output, r0, r1);
    f.after = fs.groups();
    f.groups = group_figures(f.run.output);
    add_record_writes(read_file(fs.log_root() + "/latest/compact.csv"), &f.groups);
    fill_group_frags(&f);
    return f;
}

void print_stages(const std::string& log, double seconds) {
    printf("  stages: %llu iterations, %llu map reads, %llu commits, %llu group visits "
           "(owners of %llu extents read), block lookups %s from owners / %s scans, names %s "
           "kept / %s directory scans, torn reads retried %s, ranges given up %s, donor "
           "placements missed %d, planned holes taken before their offer %llu; %.2f s\n",
           (unsigned long long)sum_of(log, "num_frag_compacted = ([0-9]+)"),
           (unsigned long long)sum_of(log, "rounds, [0-9]+ ranges offered, ([0-9]+) map reads"),
           (unsigned long long)sum_of(log, "map reads, ([0-9]+) commits"),
           (unsigned long long)occurrences(log, " rounds, "),
           (unsigned long long)sum_of(log, "owners of ([0-9]+) extents"),
           last_match(log, "answered from the group's owners: ([0-9]+)").c_str(),
           last_match(log, "answered from the group's owners: [0-9]+, scans: ([0-9]+)").c_str(),
           last_match(log, "names taken from earlier lookups: ([0-9]+)").c_str(),
           last_match(log, "directory scans: ([0-9]+)").c_str(),
           last_match(log, "torn metadata reads retried: ([0-9]+)").c_str(),
           last_match(log, "ranges refused after torn reads: ([0-9]+)").c_str(),
           occurrences(log, "fallocate donor file error") +
                   (int)sum_of(log, "([0-9]+) could not be reserved"),
           (unsigned long long)sum_of(log, "extents, ([0-9]+) planned holes taken"), seconds);
    std::string steps = last_match(log, "time in the steps: ([^\n]*)");
    if (!steps.empty()) printf("  time in the steps: %s\n", steps.c_str());
}

struct Shape {
    const char* name;
    unsigned blocks_per_group;
    unsigned max_file_kib;
};

struct SizeResult {
    unsigned size_mib = 0;
    const char* shape = "";
    double run_seconds = 0, raw_seconds = 0, raw_ahead_seconds = 0, raw_next_seconds = 0;
    unsigned long moved = 0;
    // Bytes written per byte moved: the run, the cold replay, the replay
    // with read-ahead.
    double run_written = 0, raw_written = 0, raw_ahead_written = 0;
    size_t groups = 0;               // groups in which blocks moved
    double metadata_per_group = -1;  // MiB, -1 when the run does not log it
    double owners_per_group = -1;    // MiB of it read by the owner lookups
};

std::string g_keep_image;
bool g_verify = false;  // the run checksums every moved file (-v)
unsigned g_groups = 0;  // -m for the run; 0: as many as need it

void print_run_ratios(const SizeResult& r) {
    printf("bytes written per byte moved: run %.2f, raw move %.2f, raw move with read-ahead %.2f\n",
           r.run_written, r.raw_written, r.raw_ahead_written);
    if (r.raw_seconds > 0)
        printf("ratio run time / raw move time (cold): %.2f\n", r.run_seconds / r.raw_seconds);
    if (r.raw_next_seconds > 0)
        printf("ratio run time / raw move time with the next stretch read ahead: %.2f\n",
               r.run_seconds / r.raw_next_seconds);
    if (r.raw_ahead_seconds > 0)
        printf("ratio run time / raw move time with read-ahead: %.2f\n",
               r.run_seconds / r.raw_ahead_seconds);
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Medians over the repeats of one size and shape, the headline ratio last.
void print_medians(const std::vector<SizeResult>& runs) {
    if (runs.empty()) return;
    std::vector<double> cold, ahead, next, w_run, w_raw, w_ahead, meta, owners;
    for (const SizeResult& r : runs) {
        if (r.raw_seconds > 0) cold.push_back(r.run_seconds / r.raw_seconds);
        if (r.raw_next_seconds > 0) next.push_back(r.run_seconds / r.raw_next_seconds);
        if (r.raw_ahead_seconds > 0) ahead.push_back(r.run_seconds / r.raw_ahead_seconds);
        w_run.push_back(r.run_written);
        w_raw.push_back(r.raw_written);
        w_ahead.push_back(r.raw_ahead_written);
        if (r.metadata_per_group >= 0) meta.push_back(r.metadata_per_group);
        if (r.owners_per_group >= 0) owners.push_back(r.owners_per_group);
    }
    printf("%u MiB %s, medians over %zu runs:\n", runs[0].size_mib, runs[0].shape, runs.size());
    printf("  bytes written per byte moved: run %.2f, raw move %.2f, raw move with read-ahead "
           "%.2f\n",
           median_of(w_run), median_of(w_raw), median_of(w_ahead));
    if (!meta.empty()) printf("  metadata read per group compacted: %.2f MiB\n", median_of(meta));
    if (!owners.empty())
        printf("  owner lookups' metadata read per group compacted: %.2f MiB\n", median_of(owners));
    if (!cold.empty())
        printf("  run time / raw move time (cold): %.2f (lowest %.2f, highest %.2f)\n",
               median_of(cold), *std::min_element(cold.begin(), cold.end()),
               *std::max_element(cold.begin(), cold.end()));
    if (!next.empty())
        printf("  run time / raw move time with the next stretch read ahead: %.2f (lowest %.2f, "
               "highest %.2f)\n",
               median_of(next), *std::min_element(next.begin(), next.end()),
               *std::max_element(next.begin(), next.end()));
    if (!ahead.empty())
        printf("  run time / raw move time with read-ahead: %.2f (lowest %.2f, highest %.2f)\n",
               median_of(ahead), *std::min_element(ahead.begin(), ahead.end()),
               *std::max_element(ahead.begin(), ahead.end()));
}

SizeResult bench_one(unsigned size_mib, const Shape& shape, bool with_e4defrag, bool with_load) {
    SizeResult result;
    result.size_mib = size_mib;
    result.shape = shape.name;
    printf("\n== %u MiB image, %s shape (%u-block groups, files up to %u KiB)\n", size_mib,
           shape.name, shape.blocks_per_group, shape.max_file_kib);
    AgedFilesystem::Options o;
    o.size_mib = size_mib;
    o.fill_kib = (uint64_t)size_mib * 1024 * 6 / 10;  // 30 % used once half is deleted
    o.seed = 2024;
    o.max_file_kib = shape.max_file_kib;
    o.blocks_per_group = shape.blocks_per_group;
    fflush(stdout);
    AgedFilesystem fs(o);
    if (!fs.ok()) return result;
    TempDir work("vorta-bench");
    std::string raw_copy = work.file("raw.img"), raw_ahead_copy = work.file("raw-ahead.img"),
                raw_next_copy = work.file("raw-next.img"), e4_copy = work.file("e4defrag.img"),
                load_copy = work.file("loaded.img");
    if (!fs.copy_image(raw_copy) || !fs.copy_image(raw_ahead_copy) || !fs.copy_image(raw_next_copy))
        return result;
    if (with_e4defrag && !fs.copy_image(e4_copy)) return result;
    if (with_load && !fs.copy_image(load_copy)) return result;
    if (!g_keep_image.empty() && !fs.copy_image(g_keep_image)) return result;
    std::string mnt = fs.mount_point();
    auto extents_before = extents_of(fs.files());
    printf("aged: %zu files kept\n", fs.files().size());

    std::vector<std::string> args = {"-d", "1"};
    if (g_verify) args.push_back("-v");
    if (g_groups) {
        args.push_back("-m");
        args.push_back(std::to_string(g_groups));
    }
    RunFigures ours = our_run(fs, args, work.file("vorta.out"));
    auto extents_after = extents_of(fs.files());
    std::vector<Move> moves = moves_between(extents_before, extents_after, mnt, mnt);
    uint64_t moved_blocks = 0;
    for (const Move& m : moves) moved_blocks += m.len;
    result.run_seconds = ours.run.seconds;
    result.moved = ours.moved;
    result.run_written = ours.moved ? ours.written / (ours.moved * 4096.0) : 0;
    result.groups = (size_t)std::count_if(ours.groups.begin(), ours.groups.end(),
                                          [](const auto& g) { return g.second.moved > 0; });
    if (ours.reads.has_metadata)
        result.metadata_per_group = mib(ours.reads.metadata) / (result.groups ? result.groups : 1);
    if (ours.reads.owner_lookups)
        result.owners_per_group =
                mib(ours.reads.owner_lookups) / (result.groups ? result.groups : 1);

    printf("vorta: exit status %d, %.2f s, peak memory %.1f MiB\n", ours.run.status,
           ours.run.seconds, ours.run.max_rss_kib / 1024.0);
    printf("  moved %lu blocks (%.1f MiB; %llu blocks changed place), wrote %.1f MiB = %.2f x "
           "the bytes moved\n",
           ours.moved, mib(ours.moved * 4096ULL), (unsigned long long)moved_blocks,
           mib(ours.written), ours.moved ? ours.written / (ours.moved * 4096.0) : 0);
    printf("  compacted groups: %zu; free fragments %llu -> %llu (%.1f %% fewer), limit %llu%s\n",
           (size_t)std::count_if(ours.groups.begin(), ours.groups.end(),
                                 [](const auto& g) { return g.second.moved > 0; }),
           (unsigned long long)ours.frags_before, (unsigned long long)ours.frags_after,
           ours.frags_before ? 100.0 * (ours.frags_before - ours.frags_after) / ours.frags_before
                             : 0,
           (unsigned long long)ours.limit,
           ours.all_limits ? "" : " (not reported for every group)");
    printf("  %-6s %8s %8s %8s %10s %12s %14s\n", "group", "before", "after", "limit", "moved",
           "written MiB", "MiB/fragment");
    for (const auto& [g, fig] : ours.groups)
        if (fig.moved)
            printf("  %-6u %8u %8u %8s %10lu %12.2f %14.4f\n", g, fig.before, fig.after,
                   fig.has_limit ? std::to_string(fig.limit).c_str() : "-", fig.moved,
                   fig.written_kib / 1024.0,
                   fig.before > fig.after ? fig.written_kib / 1024.0 / (fig.before - fig.after)
                                          : 0.0);
    if (ours.frags_before > ours.limit)
        printf("  share of the reachable reduction reached: %.1f %%\n",
               100.0 * (double)(ours.frags_before - ours.frags_after) /
                       (double)(ours.frags_before - ours.limit));
    print_stages(ours.run.output, ours.run.seconds);
    print_reads(ours.reads, result.groups);
    std::set<unsigned> compacted;
    for (const auto& [g, fig] : ours.groups)
        if (fig.moved) compacted.insert(g);
    FileFigures our_files = file_figures(extents_before, extents_after, mnt, mnt, compacted,
                                         shape.blocks_per_group);
    print_file_figures("vorta", our_files);
    print_planner_whole(ours.run.output, compacted);
    print_files_beside_fragments("vorta", ours.frags_before, ours.frags_after, our_files);

    double raw_seconds = 0;
    uint64_t raw_written = 0;
    if (replay_raw(raw_copy, work.path(), mnt, moves, kReadNone, &raw_seconds, &raw_written)) {
        result.raw_seconds = raw_seconds;
        result.raw_written = moved_blocks ? raw_written / (moved_blocks * 4096.0) : 0;
        printf("raw move of the same %llu blocks (cold, one donor): %.2f s, wrote %.1f MiB = "
               "%.2f x the bytes moved\n",
               (unsigned long long)moved_blocks, raw_seconds, mib(raw_written),
               moved_blocks ? raw_written / (moved_blocks * 4096.0) : 0);
    }
    unlink(raw_copy.c_str());
    if (replay_raw(raw_ahead_copy, work.path(), mnt, moves, kReadJustBefore, &raw_seconds,
                   &raw_written)) {
        result.raw_ahead_seconds = raw_seconds;
        result.raw_ahead_written = moved_blocks ? raw_written / (moved_blocks * 4096.0) : 0;
        printf("raw move, each stretch read ahead first as the run does: %.2f s, wrote %.1f MiB = "
               "%.2f x the bytes moved\n",
               raw_seconds, mib(raw_written),
               moved_blocks ? raw_written / (moved_blocks * 4096.0) : 0);
    }
    unlink(raw_ahead_copy.c_str());
    // The run's stand-ins read the next range ahead while the current one
    // is moved: so does this replay, the same reading ahead with no
    // placement or lookup between the moves.
    if (replay_raw(raw_next_copy, work.path(), mnt, moves, kReadNextAhead, &raw_seconds,
                   &raw_written)) {
        result.raw_next_seconds = raw_seconds;
        printf("raw move, each stretch read ahead one move earlier: %.2f s, wrote %.1f MiB = "
               "%.2f x the bytes moved\n",
               raw_seconds, mib(raw_written),
               moved_blocks ? raw_written / (moved_blocks * 4096.0) : 0);
    }
    unlink(raw_next_copy.c_str());

    if (with_e4defrag) {
        LoopMount m(e4_copy, work.file("e4-mnt"));
        if (m.ok()) {
            std::string cm = m.mount_point();
            std::vector<std::string> copy_files;
            for (const auto& f : fs.files()) copy_files.push_back(cm + f.substr(mnt.size()));
            auto e4_extents_before = extents_of(copy_files);
            auto before = read_mb_groups(m.device_name());
            drop_caches(cm);
            uint64_t e0 = lifetime_write_kib(m.device_name(), cm);
            Measured d = run_measured({"e4defrag", cm}, work.file("e4defrag.out"));
            uint64_t e1 = lifetime_write_kib(m.device_name(), cm);
            m.release();
            LoopMount fresh(e4_copy, work.file("e4-mnt"));
            auto after = read_mb_groups(fresh.device_name());
            auto e4_extents_after = extents_of(copy_files);
            uint64_t all_before = 0, all_after = 0, set_before = 0, set_after = 0;
            std::map<unsigned, unsigned> after_of;
            for (const auto& g : after) after_of[g.group] = g.frags;
            for (const auto& g : before) {
                all_before += g.frags;
                all_after += after_of[g.group];
                if (ours.groups.count(g.group) && ours.groups[g.group].moved) {
                    set_before += g.frags;
                    set_after += after_of[g.group];
                }
            }
            FileFigures e4_files = file_figures(e4_extents_before, e4_extents_after, cm, cm,
                                                compacted, shape.blocks_per_group);
            print_file_figures("e4defrag", e4_files);
            print_files_beside_fragments("e4defrag", set_before, set_after, e4_files);
            uint64_t e4_written = (e1 - e0) * 1024;
            printf("e4defrag on a copy: exit status %d, %.2f s, wrote %.1f MiB; free fragments, "
                   "all groups %llu -> %llu, our compacted groups %llu -> %llu\n",
                   d.status, d.seconds, mib(e4_written), (unsigned long long)all_before,
                   (unsigned long long)all_after, (unsigned long long)set_before,
                   (unsigned long long)set_after);
            double ours_per =
                    ours.frags_before > ours.frags_after
                            ? ours.written / (double)(ours.frags_before - ours.frags_after)
                            : 0;
            double theirs_per =
                    all_before > all_after ? e4_written / (double)(all_before - all_after) : 0;
            printf("bytes written per free fragment removed: vorta %.3f MiB, e4defrag %.3f MiB\n",
                   mib((uint64_t)ours_per), mib((uint64_t)theirs_per));
            if (ours_per > 0)
                printf("ratio e4defrag/vorta bytes written per free fragment removed: %.2f\n",
                       theirs_per / ours_per);
        }
    }

    if (with_load) {
        LoopMount m(load_copy, work.file("load-mnt"));
        if (m.ok()) {
            // The same groups asked of a run with writers beside it.
            unsigned asked = 0;
            for (const auto& g : ours.groups) asked += g.second.moved > 0;
            CheckedWriters::Options wo;
            wo.dir = m.mount_point() + "/busy";
            wo.writers = 3;
            wo.bytes_per_second = 2u << 20;
            CheckedWriters writers(wo);
            auto before = read_mb_groups(m.device_name());
            drop_caches(m.mount_point());
            writers.start();
            std::vector<std::string> argv = {
                    "env", "VORTA_PROPERTY_DIR=" + work.file("props"), vorta_binary(), "-d", "1",
                    "-m",  std::to_string(asked ? asked : 1),          m.mount_point()};
            Measured r = run_measured(argv, work.file("loaded.out"));
            writers.stop();
            std::string why;
            bool intact = writers.errors().empty() && writers.verify_all(&why);
            m.release();
            LoopMount fresh(load_copy, work.file("load-mnt"));
            auto after = read_mb_groups(fresh.device_name());
            auto figures = group_figures(r.output);
            std::map<unsigned, unsigned> before_of, after_of;
            for (const auto& g : before) before_of[g.group] = g.frags;
            for (const auto& g : after) after_of[g.group] = g.frags;
            uint64_t fb = 0, fa = 0;
            unsigned long moved = 0;
            unsigned finished = (unsigned)occurrences(r.output, "after compact ####");
            for (const auto& [g, fig] : figures)
                if (fig.moved) {
                    fb += before_of[g];
                    fa += after_of[g];
                    moved += fig.moved;
                }
            printf("with three checked writers at 2 MiB/s each: exit status %d, %.2f s, groups "
                   "finished %u of %u asked, moved %lu blocks, free fragments %llu -> %llu, "
                   "writers %s (%.1f MiB written)\n",
                   r.status, r.seconds, finished, asked, moved, (unsigned long long)fb,
                   (unsigned long long)fa, intact ? "intact" : why.c_str(),
                   mib(writers.bytes_written()));
            print_stages(r.output, r.seconds);
            double unloaded = ours.frags_before > ours.frags_after
                                      ? (double)(ours.frags_before - ours.frags_after)
                                      : 0;
            if (unloaded > 0)
                printf("ratio loaded/unloaded fragment reduction: %.2f\n",
                       fb > fa ? (fb - fa) / unloaded : 0);
        }
    }
    print_run_ratios(result);
    return result;
}

// Every run by size and shape, then the medians; the headline ratio, run
// time against the raw move with read-ahead, closes each.
void print_growth(const std::vector<std::vector<SizeResult>>& results) {
    printf("\n== growth with the partition's size%s\n",
           g_groups ? (", " + std::to_string(g_groups) + " groups per run").c_str() : "");
    for (const auto& runs : results)
        for (const SizeResult& r : runs) {
            printf("  %6u MiB %-6s: run %.2f s, raw move %.2f s (read ahead %.2f s), %lu blocks "
                   "moved in %zu groups, ",
                   r.size_mib, r.shape, r.run_seconds, r.raw_seconds, r.raw_ahead_seconds, r.moved,
                   r.groups);
            if (r.metadata_per_group >= 0)
                printf("metadata %.2f MiB per group, ", r.metadata_per_group);
            printf("written per moved: run %.2f raw %.2f read ahead %.2f, run time / raw %.2f, "
                   "run time / raw with read-ahead %.2f\n",
                   r.run_written, r.raw_written, r.raw_ahead_written,
                   r.raw_seconds > 0 ? r.run_seconds / r.raw_seconds : 0,
                   r.raw_ahead_seconds > 0 ? r.run_seconds / r.raw_ahead_seconds : 0);
        }
    printf("\n");
    for (const auto& runs : results) print_medians(runs);
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "compact_bench needs root\n");
        return 1;
    }
    const Shape shapes[] = {{"wide", 32768, 2048}, {"narrow", 16384, 256}};
    std::vector<unsigned> sizes;
    std::vector<const Shape*> chosen;
    bool e4 = true, load = true;
    unsigned repeat = 1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--size" && i + 1 < argc)
            sizes.push_back((unsigned)atoi(argv[++i]));
        else if (a == "--shape" && i + 1 < argc) {
            std::string s = argv[++i];
            for (const Shape& sh : shapes)
                if (s == sh.name) chosen.push_back(&sh);
        } else if (a == "--no-e4defrag")
            e4 = false;
        else if (a == "--no-load")
            load = false;
        else if (a == "--verify")
            g_verify = true;
        else if (a == "--keep-image" && i + 1 < argc)
            g_keep_image = argv[++i];
        else if (a == "--repeat" && i + 1 < argc && atoi(argv[i + 1]) > 0)
            repeat = (unsigned)atoi(argv[++i]);
        else if (a == "--groups" && i + 1 < argc && atoi(argv[i + 1]) > 0)
            g_groups = (unsigned)atoi(argv[++i]);
        else {
            fprintf(stderr,
                    "usage: compact_bench [--size MIB]... [--shape wide|narrow]... "
                    "[--no-e4defrag] [--no-load] [--verify] [--keep-image PATH] [--repeat N] "
                    "[--groups N]\n");
            return 1;
        }
    }
    if (sizes.empty()) sizes = {1024, 4096};
    if (chosen.empty())
        for (const Shape& sh : shapes) chosen.push_back(&sh);
    // The device's speed drifts over minutes on a shared machine, and a run
    // and its raw replay are minutes apart at the larger sizes: repeated
    // measurements, each on a newly aged image, give the spread and median.
    std::vector<std::vector<SizeResult>> results;
    for (const Shape* sh : chosen)
        for (size_t i = 0; i < sizes.size(); i++) {
            results.emplace_back();
            for (unsigned r = 0; r < repeat; r++)
                results.back().push_back(bench_one(sizes[i] < 256 ? 256 : sizes[i], *sh,
                                                   e4 && i == 0 && r == 0,
                                                   load && i == 0 && sh == chosen[0] && r == 0));
        }
    print_growth(results);
    return 0;
}
