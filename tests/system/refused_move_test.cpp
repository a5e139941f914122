// Moves the kernel refuses: blocks a file holds past its end (preallocated
// with FALLOC_FL_KEEP_SIZE, as any app can) are never offered, since the
// kernel's move takes no range beyond a file's size; and a move that fails
// all the same is not offered again in the same visit of the group, so a
// refusal costs one failed move, not one per offer until the visit's cap.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "lookup/icheck.h"
#include "platform/ext4_requests.h"
#include "run/shared/run_state.h"
#include "standin/standin.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;
using android::base::unique_fd;

namespace {

const uint64_t kBlock = 4096;

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// `name` written with `blocks` blocks and synced, so files are placed in
// the order they are made.
void write_synced(const std::string& path, unsigned blocks) {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    std::string data(blocks * kBlock, 'x');
    ASSERT_EQ((ssize_t)data.size(), write(fd.get(), data.data(), data.size()));
    ASSERT_EQ(0, fsync(fd.get()));
}

class RefusedMoves : public ::testing::Test {
  protected:
    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        AgedFilesystem::Options o;
        o.size_mib = 64;
        o.fill_kib = 0;
        o.blocks_per_group = 8192;
        fs.reset(new AgedFilesystem(o));
        ASSERT_TRUE(fs->ok());
        dir = fs->mount_point() + "/files";
    }
    // Islands between holes: `count` files of `blocks` blocks each, made by
    // `make`, with an 8-block file before each that is deleted again.
    std::vector<std::string> islands(unsigned count,
                                     const std::function<void(const std::string&)>& make) {
        std::vector<std::string> kept, gone;
        for (unsigned i = 0; i < count; i++) {
            gone.push_back(dir + "/gap" + std::to_string(i));
            write_synced(gone.back(), 8);
            kept.push_back(dir + "/island" + std::to_string(i));
            make(kept.back());
        }
        write_synced(dir + "/last", 8);
        for (const auto& p : gone) unlink(p.c_str());
        sync();
        return kept;
    }
    std::unique_ptr<AgedFilesystem> fs;
    std::string dir;
};

TEST_F(RefusedMoves, BlocksPastAFilesEndAreNeverOffered) {
    // Zero-length files holding 4 preallocated blocks each, and files of one
    // written block with 3 more preallocated past their end.
    std::vector<std::string> files = islands(48, [](const std::string& path) {
        unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_GE(fd.get(), 0);
        if (path.back() % 2) {
            ASSERT_EQ(1, write(fd.get(), "x", 1));
        }
        ASSERT_EQ(0, fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, 4 * kBlock));
        ASSERT_EQ(0, fsync(fd.get()));
    });
    std::vector<std::vector<Extent>> before;
    for (const auto& f : files) before.push_back(file_extents(f));
    RunResult r = fs->run_vorta({"-d", "2", "-v"});
    EXPECT_EQ(0, r.status) << r.err.substr(0, 4000);
    EXPECT_EQ(0u, count_of(r.err, "Failed to defrag with EXT4_IOC_MOVE_EXT"))
            << r.err.substr(0, 4000);
    EXPECT_EQ(0u, count_of(r.err, "swap_blocks error"));
    // What lies past each file's end stays where it was; a written block
    // before it may move.
    auto past_end = [](const std::vector<Extent>& extents, uint64_t end) {
        std::vector<std::pair<uint64_t, uint64_t>> blocks;
        for (const auto& e : extents)
            for (uint64_t b = 0; b < e.len; b++)
                if (e.lblk + b >= end) blocks.push_back({e.lblk + b, e.pblk + b});
        return blocks;
    };
    for (size_t i = 0; i < files.size(); i++) {
        struct stat st;
        ASSERT_EQ(0, stat(files[i].c_str(), &st));
        uint64_t end = ((uint64_t)st.st_size + kBlock - 1) / kBlock;
        EXPECT_EQ(past_end(before[i], end), past_end(file_extents(files[i]), end)) << files[i];
    }
    std::string fsck;
    EXPECT_TRUE(fs->fsck_clean(&fsck)) << fsck;
}

// A file the run cannot open for its move (another process holds a read
// lease and does not give it up): the move fails once, and the visit offers
// neither that range nor any other block of the file again.
TEST_F(RefusedMoves, AFailedMoveIsNotOfferedAgainInTheVisit) {
    std::vector<std::string> files =
            islands(16, [](const std::string& path) { write_synced(path, 4); });
    const std::string leased = files[8];
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        // The lease stays while the run asks it to be given up: a break
        // request is only a signal, which this holder ignores.
        signal(SIGIO, SIG_IGN);
        int fd = open(leased.c_str(), O_RDONLY);
        char ok = (fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0) ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    RunResult r;
    if (ok == 1) r = fs->run_vorta({"-d", "2", "-m", "1"});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(1, ok) << "lease not taken";
    EXPECT_EQ(0, r.status) << r.err.substr(0, 4000);
    // Once at most: the plan may also have found the file as the neighbour a
    // donor borrows, which fails at once (the lease) and is not retried.
    EXPECT_GE(1u, count_of(r.err, "open error to orginal file " + leased + ":"))
            << count_of(r.err, "opening the neighbour failed") << r.err.substr(0, 8000);
}

// The stand-in's side, in process: once the loop reports a failed move,
// later offers of the visit (its later rounds replan from a map in which
// nothing moved) name neither the range nor any other block of its owner.
TEST(RefusedMovesStandin, TheOwnerOfAFailedMoveIsNotOfferedAgainInTheVisit) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-refused");
    ASSERT_TRUE(make_ext4_image(dir.file("img"), 96, {"-b", "4096", "-g", "8192"}));
    LoopMount m(dir.file("img"), dir.file("mnt"));
    ASSERT_TRUE(m.ok());
    std::vector<std::string> files = age_filesystem(m.mount_point() + "/aged", 56 * 1024, 7, 128);
    ASSERT_FALSE(files.empty());
    ext2_filsys fs = nullptr;
    ASSERT_EQ(0, ext2fs_open(m.device().c_str(), 0, 0, 0, unix_io_manager, &fs));
    auto close_fs = android::base::make_scope_guard([&] {
        g_fs = nullptr;
        ext2fs_close(fs);
    });
    g_fs = fs;
    standin_context ctx;
    ctx.fs = fs;
    ctx.max_pieces = SWAP_BLOCKS_INFO_MAX;
    standin_requests installed(&ctx);
    unique_fd dir_fd(open(m.mount_point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir_fd.get(), 0);
    std::unique_ptr<swap_block_info[]> table(new swap_block_info[SWAP_BLOCKS_INFO_MAX]);
    swap_blocks_info = table.get();
    auto forget_table = android::base::make_scope_guard([] { swap_blocks_info = nullptr; });

    bool tried = false;
    for (uint32_t group = 0; group < fs->group_desc_count && !tried; group++) {
        uint64_t base =
                fs->super->s_first_data_block + (uint64_t)group * fs->super->s_blocks_per_group;
        ext4_defrag_range range = {};
        range.group = group;
        uint32_t refused_ino = 0;
        std::vector<Extent> refused_extents;
        for (int calls = 0; calls < 300; calls++) {
            range.group = group;
            if (ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range) < 0) break;
            uint64_t first = base + range.used_start, last = base + range.used_end;
            if (refused_ino) {
                for (const Extent& e : refused_extents)
                    EXPECT_FALSE(e.pblk <= last && first < e.pblk + e.len)
                            << "blocks of the refused owner offered again at " << first;
                continue;
            }
            memset(table.get(), 0, SWAP_BLOCKS_INFO_MAX * sizeof(swap_block_info));
            int found = enhance_icheck(group, first, last);
            if (found <= 0) {
                range = {};
                continue;
            }
            // The first movable offer: its first owner's move "fails".
            refused_ino = table[0].ino;
            for (const auto& f : files) {
                struct stat st;
                if (stat(f.c_str(), &st) == 0 && st.st_ino == refused_ino)
                    refused_extents = file_extents(f);
            }
            ASSERT_FALSE(refused_extents.empty());
            defrag_range_move_refused(group, refused_ino);
            tried = true;
        }
    }
    EXPECT_TRUE(tried) << "no group offered a movable range";
}

}  // namespace
