// What -v costs: the same compaction run with and without it, on two copies
// of one aged image, so both have exactly the same work. Shapes: the aged
// images of compact_bench (wide, narrow) and one of fragmented large files,
// whose extents are moved one after another, each move of a file checked
// by a CRC of the whole file. Run as root.
//
//   verify_bench [--size MIB] [--shape wide|narrow|large]... [--repeat N]
//
// Defaults: 1024 MiB, every shape, one run each. Prints per run the two
// times and the blocks each moved, then the ratio -v / plain (the median
// of the repeats when there are several). VORTA_BINARY picks the binary.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "test_support.h"

using namespace vorta_test;
using android::base::unique_fd;

namespace {

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Timed {
    int status = -1;
    double seconds = 0;
    unsigned long moved = 0;  // blocks, from the groups' summary lines
    unsigned long owner_changes = 0;
    unsigned long inconsistent = 0;
};

// Written back and dropped: every run starts with nothing cached.
void drop_caches(const std::string& mount_point) {
    unique_fd fd(open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd >= 0) syncfs(fd.get());
    write_file("/proc/sys/vm/drop_caches", "3");
}

unsigned long count_of(const std::string& text, const std::string& needle) {
    unsigned long n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

Timed run_on(const std::string& mount_point, const std::string& work, bool verify) {
    std::string logs = work + (verify ? "/logs-v" : "/logs"), props = work + "/props";
    mkdir(logs.c_str(), 0755);
    mkdir(props.c_str(), 0755);
    std::vector<std::string> argv = {
            "env", "VORTA_PROPERTY_DIR=" + props, vorta_binary(), "-o", logs, "-d", "1"};
    if (verify) argv.push_back("-v");
    argv.push_back(mount_point);
    drop_caches(mount_point);
    std::string out = work + (verify ? "/run-v.out" : "/run.out");
    Timed t;
    double start = now_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    t.seconds = now_seconds() - start;
    std::string log = read_file(out);
    std::regex moved("total ([0-9]+) blocks moved");
    for (std::sregex_iterator it(log.begin(), log.end(), moved), end; it != end; ++it)
        t.moved += std::stoul((*it)[1]);
    t.owner_changes = count_of(log, "changed by its owner during the check");
    t.inconsistent = count_of(log, "is inconsistent");
    return t;
}

// Large files written side by side in small pieces, each piece allocated
// as it is synced, so their extents interleave; every other file is then
// deleted, leaving the kept ones in many pieces between holes.
bool age_large_fragmented(const std::string& dir, unsigned files, unsigned file_mib) {
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    const size_t kPiece = 256 * 1024;
    std::vector<unique_fd> fds;
    for (unsigned i = 0; i < files; i++) {
        fds.emplace_back(open((dir + "/large" + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fds.back() < 0) return false;
    }
    std::string piece(kPiece, '\0');
    unsigned seed = 1;
    for (size_t done = 0; done < (size_t)file_mib << 20; done += kPiece)
        for (auto& fd : fds) {
            for (auto& c : piece) c = (char)(seed = seed * 1103515245 + 12345) >> 16;
            if (write(fd.get(), piece.data(), piece.size()) != (ssize_t)piece.size()) return false;
            fdatasync(fd.get());
        }
    fds.clear();
    for (unsigned i = 0; i < files; i += 2) unlink((dir + "/large" + std::to_string(i)).c_str());
    sync();
    return true;
}

struct Shape {
    const char* name;
    unsigned blocks_per_group;
    unsigned max_file_kib;  // 0: fragmented large files
};

// One image of the shape, the plain run on it and the -v run on a copy
// taken before either; the order of the two alternates with `first_plain`.
double bench_once(unsigned size_mib, const Shape& shape, bool first_plain) {
    printf("\n== %u MiB image, %s shape\n", size_mib, shape.name);
    fflush(stdout);
    AgedFilesystem::Options o;
    o.size_mib = size_mib;
    o.seed = 2024;
    o.blocks_per_group = shape.blocks_per_group;
    o.max_file_kib = shape.max_file_kib ? shape.max_file_kib : 64;
    o.fill_kib = shape.max_file_kib ? (uint64_t)size_mib * 1024 * 6 / 10 : 0;
    AgedFilesystem fs(o);
    if (!fs.ok()) return 0;
    if (!shape.max_file_kib &&
        !age_large_fragmented(fs.mount_point() + "/large", 12, size_mib / 40)) {
        printf("aging failed\n");
        return 0;
    }
    TempDir work("vorta-verify-bench");
    std::string copy = work.file("copy.img");
    if (!fs.copy_image(copy)) return 0;
    LoopMount other(copy, work.file("mnt"));
    if (!other.ok()) return 0;
    Timed plain, verified;
    if (first_plain) {
        plain = run_on(fs.mount_point(), work.path(), false);
        verified = run_on(other.mount_point(), work.path(), true);
    } else {
        verified = run_on(other.mount_point(), work.path(), true);
        plain = run_on(fs.mount_point(), work.path(), false);
    }
    printf("plain: exit status %d, %.2f s, %lu blocks moved\n", plain.status, plain.seconds,
           plain.moved);
    printf("-v:    exit status %d, %.2f s, %lu blocks moved, %lu files changed by their owner "
           "during a check, %lu checksum errors\n",
           verified.status, verified.seconds, verified.moved, verified.owner_changes,
           verified.inconsistent);
    double ratio = plain.seconds > 0 ? verified.seconds / plain.seconds : 0;
    printf("ratio -v / plain run time: %.2f\n", ratio);
    return ratio;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "verify_bench needs root\n");
        return 1;
    }
    const Shape shapes[] = {{"wide", 32768, 2048}, {"narrow", 16384, 256}, {"large", 32768, 0}};
    unsigned size = 1024, repeat = 1;
    std::vector<const Shape*> chosen;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--size" && i + 1 < argc && atoi(argv[i + 1]) >= 256)
            size = (unsigned)atoi(argv[++i]);
        else if (a == "--shape" && i + 1 < argc) {
            std::string s = argv[++i];
            for (const Shape& sh : shapes)
                if (s == sh.name) chosen.push_back(&sh);
        } else if (a == "--repeat" && i + 1 < argc && atoi(argv[i + 1]) > 0)
            repeat = (unsigned)atoi(argv[++i]);
        else {
            fprintf(stderr,
                    "usage: verify_bench [--size MIB] [--shape wide|narrow|large]... "
                    "[--repeat N]\n");
            return 1;
        }
    }
    if (chosen.empty())
        for (const Shape& sh : shapes) chosen.push_back(&sh);
    std::vector<std::pair<const Shape*, std::vector<double>>> ratios;
    for (const Shape* sh : chosen) {
        ratios.push_back({sh, {}});
        for (unsigned r = 0; r < repeat; r++) {
            double ratio = bench_once(size, *sh, r % 2 == 0);
            if (ratio > 0) ratios.back().second.push_back(ratio);
        }
    }
    printf("\n");
    for (auto& [sh, v] : ratios) {
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        double median =
                v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        printf("median ratio -v / plain run time, %u MiB %s, over %zu runs: %.2f (lowest %.2f, "
               "highest %.2f)\n",
               size, sh->name, v.size(), median, v.front(), v.back());
    }
    return 0;
}
