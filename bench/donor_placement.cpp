// Donor placement on an aged, loop-mounted ext4 with no other writer: the
// share of placements that land exactly at the goal, the median time per
// placement and what the device wrote for each (with the commit that
// follows it), over random holes next to file blocks, against plain
// fallocate of the same lengths on the same donor.
//
// Run as root: bench/donor_placement [holes] [seed]

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <android-base/file.h>
#include <android-base/strings.h>
#include <android-base/unique_fd.h>

#include "platform/ext4_requests.h"
#include "run/shared/run_state.h"
#include "standin/ext4_live_map.h"
#include "standin/standin.h"
#include "test_support.h"

using android::base::unique_fd;
using namespace vorta;

namespace {

// Must equal the block size given to the image below, as lengths and extents are converted with
// it.
const unsigned kBlock = 4096;
// Upper bound for one placement: 512 blocks are 2 MiB.
const uint64_t kMaxHole = 512;

struct Hole {
    uint32_t group;
    uint64_t goal;  // group-relative
    uint64_t len;
};

double now_ms() {
    return std::chrono::duration<double, std::milli>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Takes the upper of the two middle values for an even count, so 1, 2, 3, 4 gives 3. The argument
// is a copy because it is sorted.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// True when the file consists of exactly len blocks lying in one piece from goal. Goal 1000 with
// len 8 accepts extents of 5 at 1000 and 3 at 1005, but not 3 at 1006. One block more than len is
// asked for, so that a longer file is noticed.
bool at_goal(int fd, uint64_t goal, uint64_t len) {
    std::vector<FileExtent> extents;
    if (read_file_extents(fd, 0, len + 1, kBlock, &extents) != 0) return false;
    uint64_t covered = 0;
    for (const auto& e : extents) {
        if (e.lblk != covered || e.pblk != goal + e.lblk) return false;
        covered += e.len;
    }
    return covered == len;
}

// Bytes the block device `device_name` has written since it was set up.
uint64_t device_bytes_written(const std::string& device_name) {
    std::string stat;
    android::base::ReadFileToString("/sys/block/" + device_name + "/stat", &stat);
    std::vector<std::string> f = android::base::Split(android::base::Trim(stat), " ");
    f.erase(std::remove(f.begin(), f.end(), std::string()), f.end());
    return f.size() > 6 ? std::stoull(f[6]) * 512 : 0;
}

// Free stretches against a file block, as the get-defrag-range stand-in
// offers them: at a hole's right end when a file block follows, else at its
// start after a file block.
std::vector<Hole> pick_holes(int dir_fd, ext2_filsys fs, std::mt19937* rng) {
    std::vector<Hole> holes;
    for (uint32_t g = 0; g < fs->group_desc_count; g++) {
        uint64_t base, count;
        std::vector<MapSegment> map;
        if (!group_geometry(fs, g, &base, &count) ||
            read_live_map(fs, dir_fd, base, count, &map) != 0)
            continue;
        for (size_t i = 0; i < map.size(); i++) {
            if (map[i].kind != MAP_FREE) continue;
            bool right = i + 1 < map.size() && map[i + 1].kind == MAP_FILE;
            bool left = i > 0 && map[i - 1].kind == MAP_FILE;
            if (!right && !left) continue;
            uint64_t len = 1 + (*rng)() % std::min<uint64_t>(map[i].len, kMaxHole);
            uint64_t goal = right ? map[i].start + map[i].len - len : map[i].start;
            holes.push_back({g, goal, len});
        }
    }
    std::shuffle(holes.begin(), holes.end(), *rng);
    return holes;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "needs root\n");
        return 1;
    }
    unsigned wanted = argc > 1 ? (unsigned)atoi(argv[1]) : 250;
    unsigned seed = argc > 2 ? (unsigned)atoi(argv[2]) : 1;
    vorta_test::TempDir dir("vorta-bench-donor");
    std::string image = dir.file("fs.img");
    if (!vorta_test::make_ext4_image(image, 160, {"-b", "4096", "-g", "8192"})) return 1;
    vorta_test::LoopMount m(image, dir.file("mnt"));
    if (!m.ok()) return 1;
    std::string mnt = m.mount_point();
    mkdir((mnt + "/olbex").c_str(), 0700);
    std::string donor_path = mnt + "/olbex/.tmp_defrag";
    unique_fd donor(
            open(donor_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
    vorta_test::age_filesystem(mnt + "/aged", 110 * 1024, seed, 512);
    unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    syncfs(dir_fd.get());

    ext2_filsys fs = nullptr;
    if (donor < 0 || dir_fd < 0 ||
        ext2fs_open(m.device().c_str(), 0, 0, 0, unix_io_manager, &fs) != 0) {
        fprintf(stderr, "setup failed\n");
        return 1;
    }
    g_fs = fs;
    standin_context context;
    context.fs = fs;
    auto requests = std::make_unique<standin_requests>(&context);
    std::mt19937 rng(seed);
    std::vector<Hole> holes = pick_holes(dir_fd.get(), fs, &rng);
    if (holes.size() > wanted) holes.resize(wanted);

    unsigned ours_hit = 0, plain_hit = 0, tried = 0;
    std::vector<double> ours_ms, plain_ms;
    uint64_t ours_written = 0, plain_written = 0;
    const std::string device = m.device_name();
    for (const Hole& h : holes) {
        uint64_t goal = ext2fs_group_first_block2(fs, h.group) + h.goal;
        std::vector<MapSegment> map;
        if (read_live_map(fs, dir_fd.get(), goal, h.len, &map) != 0 || map.size() != 1 ||
            map[0].kind != MAP_FREE)
            continue;  // an earlier placement's blocks are not back yet
        tried++;
        ext4_donor_alloc alloc = {};
        alloc.mode = EXT4_DONOR_ALLOC_MODE;
        alloc.len = h.len * kBlock;
        alloc.group = h.group;
        alloc.goal = (uint32_t)h.goal;
        // Each placement's writes end with the commit of the syncfs after
        // it, the truncate's included, for either kind.
        uint64_t w0 = device_bytes_written(device);
        double t0 = now_ms();
        int ret = ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc);
        ours_ms.push_back(now_ms() - t0);
        if (ret == 0 && at_goal(donor.get(), goal, h.len)) ours_hit++;
        if (ftruncate(donor.get(), 0) != 0) return 1;
        syncfs(dir_fd.get());
        uint64_t w1 = device_bytes_written(device);
        ours_written += w1 - w0;

        t0 = now_ms();
        ret = fallocate(donor.get(), 0, 0, (off_t)(h.len * kBlock));
        plain_ms.push_back(now_ms() - t0);
        if (ret == 0 && at_goal(donor.get(), goal, h.len)) plain_hit++;
        if (ftruncate(donor.get(), 0) != 0) return 1;
        syncfs(dir_fd.get());
        plain_written += device_bytes_written(device) - w1;
    }
    requests.reset();
    g_fs = nullptr;
    ext2fs_close(fs);
    donor.reset();
    unlink(donor_path.c_str());
    dir_fd.reset();
    m.release();
    std::string fsck;
    bool clean = vorta_test::fsck_clean(image, &fsck);

    double ours_share = tried ? 100.0 * ours_hit / tried : 0;
    double plain_share = tried ? 100.0 * plain_hit / tried : 0;
    printf("holes placed: %u (lengths 1 to %llu blocks)\n", tried, (unsigned long long)kMaxHole);
    const double per = tried ? 1024.0 * tried : 1;
    printf("stand-in:        %5.1f %% at goal, median %.3f ms, %.1f KiB written each\n", ours_share,
           median(ours_ms), ours_written / per);
    printf("plain fallocate: %5.1f %% at goal, median %.3f ms, %.1f KiB written each\n",
           plain_share, median(plain_ms), plain_written / per);
    printf("e2fsck -fn afterwards: %s\n", clean ? "clean" : fsck.c_str());
    printf("ratio of median times (stand-in / fallocate): %.2f\n",
           median(plain_ms) > 0 ? median(ours_ms) / median(plain_ms) : 0.0);
    return clean && tried >= 200 ? 0 : 1;
}
