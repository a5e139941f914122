// On a mounted filesystem that is being written to, the owners the block
// lookup finds for ranges of used blocks are the ones FIEMAP reports.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <android-base/file.h>
#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "lookup/icheck.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

struct Owner {
    ext2_ino_t ino;
    uint64_t lblk;
    bool operator==(const Owner& o) const { return ino == o.ino && lblk == o.lblk; }
};

// Writes and deletes files under `dir` until stopped, so the inode tables
// and bitmaps change while the lookups read them.
class BusyWriter {
  public:
    explicit BusyWriter(std::string dir) : dir_(std::move(dir)) {
        mkdir(dir_.c_str(), 0755);
        thread_ = std::thread([this] { run(); });
    }
    ~BusyWriter() {
        stop_ = true;
        thread_.join();
    }
    unsigned files_written() const { return written_; }
    // Lets the writer finish at least one more file, so every lookup runs
    // between writes; returns at once once the writer has done its share.
    void wait_for_progress() {
        std::unique_lock<std::mutex> lock(lock_);
        unsigned seen = written_;
        progress_.wait(lock, [&] { return written_ != seen || done_; });
    }

  private:
    void run() {
        std::string data(64 * 1024, 'w');
        // Bounded: a few thousand files at most, whatever the lookups do.
        for (unsigned n = 0; !stop_ && n < 4000; n++) {
            std::string path = dir_ + "/w" + std::to_string(n % 32);
            android::base::unique_fd fd(
                    open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (fd < 0) break;
            if (!android::base::WriteFully(fd.get(), data.data(), (n % 8 + 1) * 8192)) break;
            fsync(fd.get());
            std::lock_guard<std::mutex> lock(lock_);
            written_++;
            progress_.notify_all();
        }
        std::lock_guard<std::mutex> lock(lock_);
        done_ = true;
        progress_.notify_all();
    }
    std::string dir_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> written_{0};
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::condition_variable progress_;
    std::thread thread_;
};

TEST(IcheckLive, OwnersAgreeWithFiemap) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-icheck-live");
    std::string image = dir.file("live.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "4096"}));
    vorta_test::LoopMount mount(image, dir.file("mnt"));
    ASSERT_TRUE(mount.ok());
    std::vector<std::string> kept =
            vorta_test::age_filesystem(mount.mount_point() + "/aged", 24 * 1024, 7);
    ASSERT_FALSE(kept.empty());

    // Block -> owner of every block of the kept files, from FIEMAP.
    std::map<uint64_t, Owner> owners;
    for (const auto& path : kept) {
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        for (const auto& e : vorta_test::file_extents(path)) {
            for (uint64_t k = 0; k < e.len; k++)
                owners[e.pblk + k] = {(ext2_ino_t)st.st_ino, e.lblk + k};
        }
    }
    ASSERT_GT(owners.size(), 1000u);

    BusyWriter writer(mount.mount_point() + "/busy");
    ASSERT_EQ(0, ext2fs_open(mount.device().c_str(), 0, 0, 0, unix_io_manager, &g_fs));
    auto fs_guard = android::base::make_scope_guard([] { ext2fs_close_free(&g_fs); });
    std::vector<swap_block_info> table(SWAP_BLOCKS_INFO_MAX);
    swap_blocks_info = table.data();
    auto table_guard = android::base::make_scope_guard([] { swap_blocks_info = nullptr; });
    create_check_cache();
    auto cache_guard = android::base::make_scope_guard([] { release_check_cache(); });

    // Ranges that start anywhere inside an owned stretch and run on through
    // neighbouring owned blocks, whoever owns them.
    std::mt19937 rng(11);
    std::vector<uint64_t> blocks;
    for (const auto& o : owners) blocks.push_back(o.first);
    unsigned ranges = 0, torn_reads = 0;
    const std::string csum_error = "error while doing inode scan, retval is " +
                                   std::to_string((long)EXT2_ET_INODE_CSUM_INVALID);
    for (int attempt = 0; attempt < 40; attempt++) {
        uint64_t start = blocks[rng() % blocks.size()];
        uint64_t want = 1 + rng() % 96;
        uint64_t end = start;
        while (end - start + 1 < want && owners.count(end + 1)) end++;
        dgrp_t group = (dgrp_t)((start - g_fs->super->s_first_data_block) /
                                g_fs->super->s_blocks_per_group);
        writer.wait_for_progress();
        int n = -1;
        // Reading an inode-table block through the block device while the
        // kernel rewrites an inode in it can catch the inode half written,
        // which the checksum exposes. The lookup then answers -1, as it
        // must; the same lookup a moment later reads it whole.
        for (int tries = 0; tries < 5 && n == -1; tries++) {
            memset(table.data(), 0, table.size() * sizeof(swap_block_info));
            vorta::log.log(LOG_PRIO_VERBOSE, "-- live lookup --");
            n = enhance_icheck(group, start, end);
            if (n == -1) {
                torn_reads++;
                std::vector<std::string> logs = vorta_test::logged_after("-- live lookup --");
                ASSERT_FALSE(logs.empty());
                ASSERT_EQ(csum_error, logs.back()) << "range " << start << "-" << end;
            }
        }
        if (n == -2 && end - start + 1 > SWAP_BLOCKS_INFO_MAX) continue;
        ASSERT_GT(n, 0) << "range " << start << "-" << end;
        ranges++;

        std::map<uint64_t, Owner> found;
        uint64_t prev = 0;
        for (int i = 0; i < n; i++) {
            const swap_block_info& e = table[i];
            EXPECT_GE(e.pblk, prev);
            prev = e.pblk;
            EXPECT_EQ(e.ino_group, (e.ino - 1) / g_fs->super->s_inodes_per_group);
            for (int32_t k = 0; k < e.len; k++) found[e.pblk + k] = {e.ino, e.lblk + (uint64_t)k};
        }
        std::map<uint64_t, Owner> expected(owners.lower_bound(start), owners.upper_bound(end));
        EXPECT_EQ(expected.size(), found.size()) << "range " << start << "-" << end;
        EXPECT_TRUE(expected == found) << "range " << start << "-" << end;
    }
    EXPECT_GE(ranges, 20u);
    EXPECT_GT(writer.files_written(), 0u);
    RecordProperty("torn_inode_reads", torn_reads);
    EXPECT_GT(totalIcheckNum, 0u);
}

}  // namespace
