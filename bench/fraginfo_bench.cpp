// The report's two long steps on an aged filesystem of 8 GiB, each against
// the public tool doing the same work in the same run:
//   the free-extent scan against e2freefrag on the same image, and
//   the tree survey against find -xdev printing the same statistics.
// Usage: fraginfo_bench [size_gib (default 8)] [entries (default 200000)]
// Run as root (the walk needs the image mounted). Ratios are printed last.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "fraginfo/frag_info_internal.h"
#include "test_support.h"

using namespace vorta;
using android::base::unique_fd;

namespace {

const int kRounds = 5;

double seconds_of(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return d.count();
}

// Best of several alternating rounds after one warm-up each, so both sides
// read from a warm cache and a stray hiccup does not decide the ratio.
std::pair<double, double> best_of(const std::function<void()>& ours,
                                  const std::function<void()>& theirs) {
    ours();
    theirs();
    double a = 1e30, b = 1e30;
    for (int i = 0; i < kRounds; i++) {
        a = std::min(a, seconds_of(ours));
        b = std::min(b, seconds_of(theirs));
    }
    return {a, b};
}

// Many small written files between large preallocated ones, a random half
// of everything deleted afterwards: scattered free space and a tree of
// realistic shape, quickly.
bool age(const std::string& root, uint64_t size_bytes, unsigned entries) {
    std::mt19937_64 rng(8);
    std::vector<std::string> made;
    uint64_t large_budget = size_bytes * 7 / 10;
    unsigned large_count = std::max(1u, entries / 150);
    uint64_t large_each = large_budget / large_count;
    std::string buf(8192, 'v');
    std::string dir;
    for (unsigned i = 0; i < entries; i++) {
        if (i % 500 == 0) {
            dir = root + "/d" + std::to_string(i / 500 % 40) + "/e" + std::to_string(i / 500);
            if (vorta_test::run_command({"mkdir", "-p", dir}).status != 0) return false;
        }
        std::string path = dir + "/f" + std::to_string(i);
        unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd < 0) return false;
        if (i % 150 == 0) {
            off_t len = (off_t)(large_each / 2 + rng() % large_each);
            if (fallocate(fd, 0, 0, len) != 0) return false;
        } else {
            size_t len = rng() % buf.size();
            if (write(fd, buf.data(), len) != (ssize_t)len) return false;
        }
        made.push_back(path);
    }
    for (const auto& path : made)
        if (rng() % 2) unlink(path.c_str());
    sync();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned size_gib = argc > 1 ? (unsigned)atoi(argv[1]) : 8;
    unsigned entries = argc > 2 ? (unsigned)atoi(argv[2]) : 200000;
    if (geteuid() != 0) {
        fprintf(stderr, "needs root\n");
        return 1;
    }
    vorta_test::TempDir dir("vorta-bench-frag");
    std::string image = dir.file("aged.img");
    if (!vorta_test::make_ext4_image(image, size_gib * 1024, {"-b", "4096"})) {
        fprintf(stderr, "mkfs failed\n");
        return 1;
    }
    vorta_test::LoopMount mount(image, dir.file("root"));
    if (!mount.ok()) return 1;
    printf("aging %u GiB with %u entries...\n", size_gib, entries);
    fflush(stdout);
    if (!age(mount.mount_point(), (uint64_t)size_gib << 30, entries)) {
        fprintf(stderr, "aging failed: %s\n", strerror(errno));
        return 1;
    }

    setenv("TZ", "UTC", 1);
    tzset();
    std::string find_cmd =
            "find " + mount.mount_point() + " -xdev -printf '%y %d %s %CY%Cm%Cd\\n' > /dev/null";
    uint64_t entries_seen = 0;
    auto walk = best_of(
            [&] {
                reset_tree_survey();
                survey_tree(mount.mount_point().c_str());
                entries_seen = tree_survey_tallies().file_nr + tree_survey_tallies().dir_nr;
            },
            [&] { vorta_test::run_shell(find_cmd); });
    printf("walk: %llu files and directories\n", (unsigned long long)entries_seen);
    mount.release();

    free_blocks_info info = {};
    int ret = 0;
    auto scan = best_of([&] { ret = get_free_frag_of(image.c_str(), info); },
                        [&] { vorta_test::run_shell("e2freefrag " + image + " > /dev/null"); });
    uint64_t extents = 0;
    for (unsigned i = 0; i < FREE_FRAG_CLASSES; i++) extents += info.extent_nr[i];
    printf("scan: result %d, %llu free extents\n", ret, (unsigned long long)extents);

    printf("free-extent scan: ours %.3f s, e2freefrag %.3f s\n", scan.first, scan.second);
    printf("tree walk:        ours %.3f s, find -xdev %.3f s\n", walk.first, walk.second);
    printf("ratio scan/e2freefrag %.2f\n", scan.first / scan.second);
    printf("ratio walk/find %.2f\n", walk.first / walk.second);
    return 0;
}
