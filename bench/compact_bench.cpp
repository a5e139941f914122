// A full compaction run on an aged ext4 image against e4defrag on a copy of
// the same image: free fragments and free extents before and after, blocks
// moved and filesystem bytes written, moved MiB/s against cp of the same
// amount of data on the same filesystem, and peak memory. Run as root.
//
//   compact_bench [size_mib]      (default 4096; VORTA_BINARY picks the binary)

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <android-base/file.h>
#include <android-base/strings.h>

#include "platform/ext4_requests.h"
#include "test_support.h"

using namespace vorta_test;

namespace {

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

// Runs argv with its output in `out_path`, timing it and taking its peak
// resident memory from the kernel's accounting.
Measured run_measured(const std::vector<std::string>& argv, const std::string& out_path) {
    Measured m;
    double start = now_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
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
    m.output = read_file(out_path);
    return m;
}

void sync_mount(const std::string& mount_point) {
    int fd = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    syncfs(fd);
    close(fd);
}

uint64_t lifetime_write_kib(const std::string& device_name, const std::string& mount_point) {
    sync_mount(mount_point);
    std::string text = read_file("/sys/fs/ext4/" + device_name + "/lifetime_write_kbytes");
    return strtoull(text.c_str(), nullptr, 10);
}

struct Totals {
    uint64_t free = 0, frags = 0;
};

Totals totals(const std::vector<GroupFree>& groups, const std::set<unsigned>* only) {
    Totals t;
    for (const auto& g : groups) {
        if (only && !only->count(g.group)) continue;
        t.free += g.free;
        t.frags += g.frags;
    }
    return t;
}

double pct_down(uint64_t before, uint64_t after) {
    return before ? 100.0 * ((double)before - (double)after) / (double)before : 0;
}

double mib(uint64_t bytes) { return bytes / 1048576.0; }

// cp of `bytes` of file data on the same filesystem, written through to the
// device: MiB/s and bytes the filesystem wrote.
void measure_cp(const std::string& mnt, const std::string& device_name, uint64_t bytes,
                const std::string& work, double* mib_per_s, uint64_t* written) {
    std::string src = mnt + "/cp-src", dst = mnt + "/cp-dst";
    run_command({"dd", "if=/dev/urandom", "of=" + src, "bs=1M",
                 "count=" + std::to_string((bytes + 1048575) / 1048576), "status=none"});
    sync_mount(mnt);
    uint64_t w0 = lifetime_write_kib(device_name, mnt);
    Measured m = run_measured({"sh", "-c", "cp \"$0\" \"$1\" && sync -f \"$1\"", src, dst},
                              work + "/cp.out");
    uint64_t w1 = lifetime_write_kib(device_name, mnt);
    uint64_t size = 0;
    struct stat st;
    if (stat(src.c_str(), &st) == 0) size = st.st_size;
    *mib_per_s = m.seconds > 0 ? mib(size) / m.seconds : 0;
    *written = (w1 - w0) * 1024;
    unlink(src.c_str());
    unlink(dst.c_str());
}

// The kernel's extent move alone: `mib_moved` MiB of written file data moved
// into an fallocated donor, and what the filesystem wrote for it.
uint64_t measure_kernel_move(const std::string& mnt, const std::string& device_name,
                             unsigned mib_moved) {
    std::string src = mnt + "/move-src", donor = mnt + "/move-donor";
    run_command({"dd", "if=/dev/urandom", "of=" + src, "bs=1M",
                 "count=" + std::to_string(mib_moved), "status=none"});
    int fd = open(src.c_str(), O_RDWR | O_CLOEXEC);
    int dfd = open(donor.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    uint64_t written = 0;
    if (fd >= 0 && dfd >= 0 && fallocate(dfd, 0, 0, (off_t)mib_moved << 20) == 0) {
        sync_mount(mnt);
        uint64_t w0 = lifetime_write_kib(device_name, mnt);
        vorta::move_extent me = {};
        me.donor_fd = (uint32_t)dfd;
        me.len = (uint64_t)mib_moved * 256;
        if (ioctl(fd, EXT4_IOC_MOVE_EXT_CODE, &me) == 0 && me.moved_len == me.len)
            written = (lifetime_write_kib(device_name, mnt) - w0) * 1024;
    }
    if (fd >= 0) close(fd);
    if (dfd >= 0) close(dfd);
    unlink(src.c_str());
    unlink(donor.c_str());
    return written;
}

struct Figures {
    Totals all_before, all_after, set_before, set_after;
    uint64_t moved_blocks = 0;
    uint64_t written = 0;
    double seconds = 0;
    long max_rss_kib = 0;
    int status = -1;
};

void print_figures(const char* name, const Figures& f) {
    printf("%s: exit status %d, %.1f s, peak memory %.1f MiB\n", name, f.status, f.seconds,
           f.max_rss_kib / 1024.0);
    printf("  free extents, all groups: %llu -> %llu (%.1f %% fewer)\n",
           (unsigned long long)f.all_before.frags, (unsigned long long)f.all_after.frags,
           pct_down(f.all_before.frags, f.all_after.frags));
    printf("  free fragments, compacted groups: %llu -> %llu (%.1f %% fewer)\n",
           (unsigned long long)f.set_before.frags, (unsigned long long)f.set_after.frags,
           pct_down(f.set_before.frags, f.set_after.frags));
    printf("  free blocks, all groups: %llu -> %llu\n", (unsigned long long)f.all_before.free,
           (unsigned long long)f.all_after.free);
    double moved_mib = mib(f.moved_blocks * 4096);
    if (f.moved_blocks)
        printf("  moved %llu blocks (%.1f MiB), %.2f MiB/s\n", (unsigned long long)f.moved_blocks,
               moved_mib, f.seconds > 0 ? moved_mib / f.seconds : 0);
    printf("  filesystem bytes written: %.1f MiB", mib(f.written));
    if (f.moved_blocks)
        printf(" (%.2f x the bytes moved)", (double)f.written / (f.moved_blocks * 4096));
    printf("\n");
}

void print_free_histogram(const std::string& label, const std::string& image) {
    RunResult r = run_command({"e2freefrag", image});
    printf("-- e2freefrag %s\n", label.c_str());
    for (const auto& line : android::base::Split(r.out, "\n"))
        if (line.find("Num. free extent") != std::string::npos ||
            line.find("Avg. free extent") != std::string::npos ||
            line.find("Max. free extent") != std::string::npos)
            printf("   %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "compact_bench needs root\n");
        return 1;
    }
    unsigned size_mib = argc > 1 ? (unsigned)atoi(argv[1]) : 4096;
    if (size_mib < 256) size_mib = 256;

    AgedFilesystem::Options o;
    o.size_mib = size_mib;
    o.fill_kib = (uint64_t)size_mib * 1024 * 6 / 10;  // 30 % used once half is deleted
    o.seed = 2024;
    o.max_file_kib = 2048;
    o.blocks_per_group = 32768;
    printf("aging a %u MiB ext4 image (%llu MiB written, half deleted)...\n", size_mib,
           (unsigned long long)(o.fill_kib / 1024));
    fflush(stdout);
    AgedFilesystem fs(o);
    if (!fs.ok()) return 1;
    TempDir work("vorta-bench");
    std::string copy = work.file("copy.img");
    if (!fs.copy_image(copy)) return 1;

    // Our run.
    Figures ours;
    std::string mnt = fs.mount_point();
    auto groups_before = fs.groups();
    std::string dev = fs.mount().device_name();
    uint64_t w0 = lifetime_write_kib(dev, mnt);
    Measured run = run_measured(fs.vorta_argv({"-d", "1"}), work.file("vorta.out"));
    uint64_t w1 = lifetime_write_kib(dev, mnt);
    auto groups_after = fs.groups();
    dev = fs.mount().device_name();
    std::set<unsigned> compacted;
    for (const auto& g : moved_per_group(run.output)) {
        ours.moved_blocks += g.second;
        if (g.second) compacted.insert(g.first);
    }
    ours.status = run.status;
    ours.seconds = run.seconds;
    ours.max_rss_kib = run.max_rss_kib;
    ours.written = (w1 - w0) * 1024;
    ours.all_before = totals(groups_before, nullptr);
    ours.all_after = totals(groups_after, nullptr);
    ours.set_before = totals(groups_before, &compacted);
    ours.set_after = totals(groups_after, &compacted);

    double cp_rate = 0;
    uint64_t cp_written = 0;
    measure_cp(mnt, dev, ours.moved_blocks ? ours.moved_blocks * 4096 : 64 << 20, work.path(),
               &cp_rate, &cp_written);

    // e4defrag on the copy.
    Figures theirs;
    print_free_histogram("before", copy);
    {
        LoopMount m(copy, work.file("mnt"));
        if (!m.ok()) return 1;
        std::string cmnt = m.mount_point();
        sync_mount(cmnt);
        auto before = read_mb_groups(m.device_name());
        uint64_t e0 = lifetime_write_kib(m.device_name(), cmnt);
        Measured d = run_measured({"e4defrag", cmnt}, work.file("e4defrag.out"));
        uint64_t e1 = lifetime_write_kib(m.device_name(), cmnt);
        m.release();
        LoopMount fresh(copy, work.file("mnt"));
        if (!fresh.ok()) return 1;
        auto after = read_mb_groups(fresh.device_name());
        theirs.status = d.status;
        theirs.seconds = d.seconds;
        theirs.max_rss_kib = d.max_rss_kib;
        theirs.written = (e1 - e0) * 1024;
        theirs.all_before = totals(before, nullptr);
        theirs.all_after = totals(after, nullptr);
        theirs.set_before = totals(before, &compacted);
        theirs.set_after = totals(after, &compacted);
    }

    printf("\n");
    print_figures("vorta", ours);
    printf("  groups compacted: %zu\n", compacted.size());
    printf("cp of the same amount on the same filesystem: %.1f MiB/s, wrote %.1f MiB\n", cp_rate,
           mib(cp_written));
    std::smatch summary;
    if (std::regex_search(run.output, summary, std::regex("num_frag_compacted = [0-9]+")))
        printf("  %s,", summary.str().c_str());
    printf(" groups left after repeated misses %d,", occurrences(run.output, "in a row"));
    printf(" donor placements missed %d, failed moves %d\n",
           occurrences(run.output, "fallocate donor file error"),
           occurrences(run.output, "swap_blocks error"));
    const unsigned kProbeMiB = 16;
    uint64_t move_written = measure_kernel_move(mnt, dev, kProbeMiB);
    printf("the kernel's move alone: %u MiB moved, %.1f MiB written (%.2f x)\n", kProbeMiB,
           mib(move_written), move_written / (double)((uint64_t)kProbeMiB << 20));
    print_figures("e4defrag (copy of the image)", theirs);
    print_free_histogram("after e4defrag", copy);
    if (fs.copy_image(work.file("after.img")))
        print_free_histogram("after vorta", work.file("after.img"));

    printf("\nratio vorta/e4defrag free extents after: %.3f\n",
           theirs.all_after.frags ? (double)ours.all_after.frags / theirs.all_after.frags : 0);
    printf("ratio vorta/e4defrag bytes written: %.3f\n",
           theirs.written ? (double)ours.written / theirs.written : 0);
    double our_rate = ours.seconds > 0 ? mib(ours.moved_blocks * 4096) / ours.seconds : 0;
    printf("ratio vorta move rate / cp rate: %.4f\n", cp_rate > 0 ? our_rate / cp_rate : 0);
    return ours.status == 0 ? 0 : 1;
}
