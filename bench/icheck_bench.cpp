// Block lookup speed against `debugfs -R "icheck ..."` for the same blocks
// on an aged image with more than 200,000 used inodes, for owners in the
// compacted group, in a cached group and in the group the scan reaches last.
// Usage: icheck_bench [files [image]]   (default 220000 files; about a
// minute). With an image path the image is kept there, and reused as it is
// by later runs.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <android-base/file.h>
#include <android-base/unique_fd.h>

#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "lookup/icheck.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

const int kRepeats = 3;

double now_ms() { return steadyTimeNow() / 1e6; }

struct FileInfo {
    ext2_ino_t ino;
    dgrp_t ino_group;
    blk64_t pblk;
    blk64_t len;
    dgrp_t data_group;
};

struct Case {
    std::string kind;
    FileInfo file;
    dgrp_t group;               // passed as the compacted group
    std::vector<dgrp_t> cache;  // referenced in this order (last = head)
    double ours_ms = 0, debugfs_ms = 0;
    bool agree = false;
};

bool make_tree(const std::string& root, unsigned files, std::vector<std::string>* data_files) {
    std::mt19937 rng(42);
    std::string block(4096 * 4, 'v');
    for (size_t i = 0; i < block.size(); i++) block[i] = (char)('a' + rng() % 26);
    for (unsigned i = 0; i < files; i++) {
        std::string dir = root + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0 && mkdir(dir.c_str(), 0755) != 0) return false;
        std::string rel = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
        android::base::unique_fd fd(
                open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (fd < 0) return false;
        // One file in ten has data, one to four blocks; the rest only use
        // an inode, as most of a phone's small files barely do.
        if (rng() % 10 == 0) {
            size_t bytes = 4096 * (1 + rng() % 4) - rng() % 2048;
            if (!android::base::WriteFully(fd.get(), block.data(), bytes)) return false;
            data_files->push_back(rel);
        }
    }
    return true;
}

std::vector<FileInfo> survey(ext2_filsys fs) {
    std::vector<FileInfo> out;
    ext2_inode_scan scan;
    if (ext2fs_open_inode_scan(fs, 0, &scan)) return out;
    ext2_ino_t ino;
    struct ext2_inode inode;
    while (ext2fs_get_next_inode(scan, &ino, &inode) == 0 && ino) {
        if (!inode.i_links_count || !LINUX_S_ISREG(inode.i_mode) || ino <= 10 ||
            !(inode.i_flags & EXT4_EXTENTS_FL)) {
            continue;
        }
        ext2_extent_handle_t h;
        if (ext2fs_extent_open2(fs, ino, &inode, &h)) continue;
        struct ext2fs_extent e;
        if (ext2fs_extent_get(h, EXT2_EXTENT_ROOT, &e) == 0 &&
            (e.e_flags & EXT2_EXTENT_FLAGS_LEAF)) {
            dgrp_t ig = (ino - 1) / fs->super->s_inodes_per_group;
            dgrp_t dg = ext2fs_group_of_blk2(fs, e.e_pblk);
            out.push_back({ino, ig, e.e_pblk, e.e_len, dg});
        }
        ext2fs_extent_free(h);
    }
    ext2fs_close_inode_scan(scan);
    return out;
}

void time_ours(Case* c) {
    c->ours_ms = 1e30;
    for (int r = 0; r < kRepeats; r++) {
        reset_check_cache();
        for (dgrp_t g : c->cache) icheck_cache_add(g);
        memset(swap_blocks_info, 0, SWAP_BLOCKS_INFO_MAX * sizeof(swap_block_info));
        double t0 = now_ms();
        int n = enhance_icheck(c->group, c->file.pblk, c->file.pblk + c->file.len - 1);
        double t1 = now_ms();
        c->ours_ms = std::min(c->ours_ms, t1 - t0);
        c->agree = n == 1 && swap_blocks_info[0].ino == c->file.ino;
    }
}

void time_debugfs(const std::string& image, Case* c) {
    std::string request = "icheck";
    for (blk64_t b = 0; b < c->file.len; b++) request += " " + std::to_string(c->file.pblk + b);
    c->debugfs_ms = 1e30;
    for (int r = 0; r < kRepeats; r++) {
        double t0 = now_ms();
        vorta_test::RunResult res = vorta_test::run_command({"debugfs", "-R", request, image});
        double t1 = now_ms();
        c->debugfs_ms = std::min(c->debugfs_ms, t1 - t0);
        std::string owner = "\t" + std::to_string(c->file.ino);
        if (res.out.find(owner) == std::string::npos) c->agree = false;
    }
}

bool build_aged_image(const std::string& tree, const std::string& image, unsigned files) {
    double t0 = now_ms();
    std::vector<std::string> data_files;
    if (!make_tree(tree, files, &data_files)) {
        fprintf(stderr, "cannot build the tree\n");
        return false;
    }
    // A sparse image large enough that mkfs's usual one inode per 16 KiB
    // gives the files their inodes: about 8000 inodes in each 128 MiB group,
    // the geometry of a phone's data partition.
    unsigned size_mib = std::max(1024u, (unsigned)((uint64_t)files * 12 / 10 * 16 / 1024));
    if (!vorta_test::make_ext4_image(image, size_mib, {"-b", "4096", "-d", tree})) {
        return false;
    }
    // Age it: delete a random half of the files that hold data.
    std::mt19937 rng(7);
    std::vector<std::string> rm;
    for (const auto& f : data_files) {
        if (rng() % 2) rm.push_back("rm /" + f);
    }
    vorta_test::debugfs_script(image, rm);
    vorta_test::run_command({"rm", "-rf", tree});
    printf("image: %u MiB, built and aged in %.1f s\n", size_mib, (now_ms() - t0) / 1000);

    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned files = argc > 1 ? (unsigned)strtoul(argv[1], nullptr, 10) : 220000;
    vorta::log.logLevel = LOG_PRIO_ERROR + 1;  // keep the lookups' messages off stderr
    TempDir dir("vorta-icheck-bench");
    std::string tree = dir.file("tree");
    std::string image = argc > 2 ? argv[2] : dir.file("aged.img");
    mkdir(tree.c_str(), 0755);
    if (access(image.c_str(), R_OK) != 0 && !build_aged_image(tree, image, files)) return 1;

    if (ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &g_fs)) {
        fprintf(stderr, "cannot open %s\n", image.c_str());
        return 1;
    }
    unsigned used = g_fs->super->s_inodes_count - g_fs->super->s_free_inodes_count;
    dgrp_t groups = g_fs->group_desc_count;
    printf("used inodes: %u, groups: %u, inodes per group: %u\n", used, groups,
           g_fs->super->s_inodes_per_group);
    if (used < 200000) fprintf(stderr, "warning: fewer than 200000 used inodes\n");

    // The lookup's cost depends on where the owner's inode sits in the
    // scan's order, not on where its data sits, so the cases place the
    // compacted group relative to the owner's inode group. Owners are taken
    // at spread positions of the inode table, so from groups all over the
    // filesystem and from anywhere inside a group.
    std::vector<FileInfo> owners = survey(g_fs);
    if (owners.size() < 16) {
        fprintf(stderr, "too few files with data\n");
        return 1;
    }
    std::sort(owners.begin(), owners.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.ino < b.ino; });
    auto at = [&](double q) {
        return owners[std::min(owners.size() - 1, (size_t)(q * owners.size()))];
    };
    std::vector<Case> cases;
    for (double q : {0.02, 0.3, 0.55, 0.8, 0.98}) {
        const FileInfo f = at(q);
        cases.push_back({"compacted group", f, f.ino_group, {}});
    }
    for (double q : {0.1, 0.4, 0.65, 0.9}) {
        const FileInfo f = at(q);
        dgrp_t compacted = (f.ino_group + groups / 2) % groups;
        // Half the time the owner's group is the most recent one, otherwise
        // one other cached group is read before it.
        std::vector<dgrp_t> cache = {(compacted + 1) % groups, f.ino_group};
        if (cases.size() % 2) std::swap(cache[0], cache[1]);
        cases.push_back({"cached group", f, compacted, cache});
    }
    // Far away: the compacted group is just below the owner's, so the scan
    // reaches the owner's group last. debugfs reads groups upward from 0,
    // so its cost depends on where the owner sits: both ends are shown.
    for (double q : {0.0, 0.5, 0.75, 1.0}) {
        const FileInfo f = at(q);
        cases.push_back({"far away", f, (f.ino_group + groups - 1) % groups, {}});
    }

    std::vector<swap_block_info> table(SWAP_BLOCKS_INFO_MAX);
    swap_blocks_info = table.data();
    create_check_cache();
    printf("%-16s %6s %6s %6s %8s %12s %12s %8s\n", "owner", "group", "inogrp", "blocks", "agree",
           "ours ms", "debugfs ms", "ratio");
    double min_ratio[3] = {1e30, 1e30, 1e30};
    const char* kinds[3] = {"compacted group", "cached group", "far away"};
    for (auto& c : cases) {
        time_ours(&c);
        time_debugfs(image, &c);
        double ratio = c.debugfs_ms / std::max(c.ours_ms, 1e-6);
        for (int k = 0; k < 3; k++) {
            if (c.kind == kinds[k]) min_ratio[k] = std::min(min_ratio[k], ratio);
        }
        printf("%-16s %6u %6u %6llu %8s %12.3f %12.3f %8.1f\n", c.kind.c_str(), c.group,
               c.file.ino_group, (unsigned long long)c.file.len, c.agree ? "yes" : "NO", c.ours_ms,
               c.debugfs_ms, ratio);
    }
    release_check_cache();
    swap_blocks_info = nullptr;
    ext2fs_close_free(&g_fs);
    printf("ratio debugfs/enhance_icheck (lowest per kind): compacted group %.1f, cached group "
           "%.1f, "
           "far away %.1f\n",
           min_ratio[0], min_ratio[1], min_ratio[2]);
    return 0;
}
