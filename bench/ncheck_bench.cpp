// Inodes to paths: enhance_ncheck against `debugfs -R "ncheck ..."` for the
// owners of one stretch of used blocks on an aged image of more than 200,000
// used inodes. Both read the same image through the page cache, warmed
// first. Prints the times and, last, the ratio debugfs / enhance_ncheck with
// the directories' groups in the ncheck cache. Run as root (loop mount).
//
//   ncheck_bench [directories [files-per-directory]]

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "lookup/icheck.h"
#include "lookup/ncheck.h"
#include "ncheck_fixture.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Many directories of small files, a few with data, then a random third
// deleted, so used inodes and blocks are scattered over the groups.
bool age(const std::string& root, int dirs, int files, unsigned seed) {
    std::mt19937 rng(seed);
    std::string data(8192, 'd');
    std::vector<std::string> made;
    for (int d = 0; d < dirs; d++) {
        char dname[64];
        snprintf(dname, sizeof(dname), "%s/dir%04d", root.c_str(), d);
        if (mkdir(dname, 0755) != 0) return false;
        for (int f = 0; f < files; f++) {
            std::string path = std::string(dname) + "/file" + std::to_string(f);
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            if (f % 8 == 0 && write(fd, data.data(), (rng() % 2 + 1) * 4096) < 0) {
                close(fd);
                return false;
            }
            close(fd);
            made.push_back(path);
        }
    }
    for (const std::string& p : made)
        if (rng() % 3 == 0) unlink(p.c_str());
    sync();
    return true;
}

// The owners of `count` used blocks from `start`, as debugfs's icheck
// finds them (the block lookup's answer for that stretch).
std::vector<ext2_ino_t> owners_of(const std::string& image, blk64_t start, int count) {
    std::string req = "icheck";
    for (int i = 0; i < count; i++) req += " " + std::to_string(start + i);
    std::istringstream out(debugfs(image, req));
    std::string line;
    std::set<ext2_ino_t> seen;
    std::vector<ext2_ino_t> owners;
    while (std::getline(out, line)) {
        unsigned long long blk;
        unsigned ino;
        if (sscanf(line.c_str(), "%llu %u", &blk, &ino) == 2 && ino > EXT2_GOOD_OLD_FIRST_INO &&
            seen.insert(ino).second && owners.size() < SWAP_BLOCKS_INFO_MAX)
            owners.push_back(ino);
    }
    return owners;
}

}  // namespace

int main(int argc, char** argv) {
    int dirs = argc > 1 ? atoi(argv[1]) : 2000;
    int files = argc > 2 ? atoi(argv[2]) : 150;
    if (geteuid() != 0) {
        fprintf(stderr, "ncheck_bench needs root\n");
        return 1;
    }
    vorta::log.logLevel = LOG_PRIO_INFO;
    TempDir dir("vorta-ncheck-bench");
    std::string image = dir.file("img");
    unsigned inodes = (unsigned)(dirs * (files + 1) * 1.1) + 1024;
    if (!make_ext4_image(image, 2048, {"-b", "4096", "-N", std::to_string(inodes)})) return 1;
    {
        LoopMount mount(image, dir.file("mnt"));
        if (!mount.ok() || !age(mount.mount_point(), dirs, files, 7)) {
            fprintf(stderr, "could not age the image\n");
            return 1;
        }
    }

    RunFilesystem fs(image);
    if (!fs.ok()) return 1;
    unsigned used = fs.fs()->super->s_inodes_count - fs.fs()->super->s_free_inodes_count;
    // A stretch of data in the middle of the used space.
    ext2_ino_t probe = fs.ino("/dir" + std::to_string(10000 + dirs / 2).substr(1) + "/file0");
    if (!probe) probe = fs.ino("/dir" + std::to_string(10000 + dirs / 2).substr(1) + "/file8");
    std::string stat = debugfs(image, "bmap <" + std::to_string(probe) + "> 0");
    blk64_t start = strtoull(stat.c_str(), nullptr, 10);
    std::vector<ext2_ino_t> owners = owners_of(image, start, 256);
    if (owners.empty()) {
        fprintf(stderr, "no owners found near block %llu\n", (unsigned long long)start);
        return 1;
    }
    dgrp_t group = ext2fs_group_of_blk2(fs.fs(), start);

    std::string request = "ncheck";
    for (ext2_ino_t ino : owners) request += " " + std::to_string(ino);
    debugfs(image, request);  // warms the page cache for both

    std::vector<double> theirs;
    for (int i = 0; i < 5; i++) {
        double t0 = now_ms();
        debugfs(image, request);
        theirs.push_back(now_ms() - t0);
    }

    LookupTable table;
    auto fill = [&] {
        table = LookupTable();
        for (ext2_ino_t ino : owners) table.add(ino, fs.group_of(ino));
    };
    create_check_cache();
    ncheck_cache_add(group);  // as the loop does for the group it compacts
    fill();
    double t0 = now_ms();
    int ret = enhance_ncheck(table.data(), table.count);
    double cold = now_ms() - t0;
    if (ret != 0) {
        fprintf(stderr, "enhance_ncheck failed\n");
        return 1;
    }
    std::vector<double> ours;
    for (int i = 0; i < 5; i++) {
        fill();
        t0 = now_ms();
        ret = enhance_ncheck(table.data(), table.count);
        ours.push_back(now_ms() - t0);
        if (ret != 0) return 1;
    }
    release_check_cache();

    printf("used inodes: %u, groups: %u, owners: %d (blocks from %llu, group %u)\n", used,
           fs.fs()->group_desc_count, table.count, (unsigned long long)start, group);
    printf("debugfs ncheck: %.2f ms (median of 5)\n", median(theirs));
    printf("enhance_ncheck, first lookup: %.2f ms\n", cold);
    printf("enhance_ncheck, directory groups cached: %.2f ms (median of 5)\n", median(ours));
    printf("ratio debugfs / enhance_ncheck (cached): %.1f\n", median(theirs) / median(ours));
    return 0;
}
