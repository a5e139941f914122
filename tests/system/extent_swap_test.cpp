// One extent move on a real loop-mounted ext4: the file's blocks end up where
// the donor's were, its content is unchanged, and a file that is not the one
// looked up is never touched.

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "compact/extent_swap.h"
#include "logging/compact_logger.h"
#include "lookup/icheck.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using android::base::unique_fd;
using vorta_test::Extent;
using vorta_test::file_digest;
using vorta_test::file_extents;
using vorta_test::FileWatch;
using vorta_test::LoopMount;
using vorta_test::TempDir;

namespace {

const uint64_t kBlock = 4096;

class ExtentSwapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        ASSERT_TRUE(vorta_test::make_ext4_image(dir.file("img"), 64, {"-b", "4096"}));
        mount.reset(new LoopMount(dir.file("img"), dir.file("mnt")));
        ASSERT_TRUE(mount->ok());
        mnt = mount->mount_point();
        g_partition_path = mnt.c_str();
        g_dry_run = 0;
        g_data_verify = 0;
        swap_blocks_info = (swap_block_info*)calloc(SWAP_BLOCKS_INFO_MAX, sizeof(swap_block_info));
        ASSERT_NE(nullptr, swap_blocks_info);
    }

    void TearDown() override {
        free(swap_blocks_info);
        swap_blocks_info = nullptr;
        g_partition_path = "";
        g_dry_run = 0;
        g_data_verify = 0;
        g_stop_flag = 0;
        donor.reset();
        mount.reset();
    }

    // A file of `blocks` blocks of random bytes, written back to disk.
    std::string make_file(const std::string& name, unsigned blocks, unsigned seed = 1) {
        std::string path = mnt + "/" + name;
        std::string content(blocks * kBlock, '\0');
        std::mt19937 rng(seed);
        for (auto& c : content) c = (char)rng();
        EXPECT_TRUE(vorta_test::write_file(path, content));
        sync();
        return path;
    }

    // The donor, open for writing as the run holds it, with `blocks` blocks
    // allocated from offset 0.
    void make_donor(unsigned blocks) {
        std::string path = mnt + "/donor";
        donor.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0400));
        ASSERT_GE(donor.get(), 0);
        ASSERT_EQ(0, fallocate(donor.get(), 0, 0, (off_t)blocks * kBlock));
        donor_extents = file_extents(path);
        ASSERT_FALSE(donor_extents.empty());
    }

    // Entry `index` of the table naming `len` blocks of `path` from `lblk`.
    void set_entry(int index, const std::string& path, uint64_t lblk, int len) {
        swap_block_info& e = swap_blocks_info[index];
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        e.ino = (uint32_t)st.st_ino;
        e.lblk = lblk;
        e.len = len;
        snprintf(e.path, sizeof(e.path), "%s", path.substr(mnt.size()).c_str());
    }

    // Physical block of logical block `lblk` of a file, from FIEMAP.
    static uint64_t physical(const std::vector<Extent>& extents, uint64_t lblk) {
        for (const auto& e : extents)
            if (lblk >= e.lblk && lblk < e.lblk + e.len) return e.pblk + (lblk - e.lblk);
        return 0;
    }

    static size_t log_count() {
        return vorta::log.getFirstLogs().size() + vorta::log.getLastLogs().size();
    }

    // Whether a message logged since the mark contains `text`.
    bool logged(const std::string& text) {
        size_t i = 0;
        auto match = [&](const vorta::LogEntry& e) {
            return i++ >= log_mark && e.message.find(text) != std::string::npos;
        };
        for (const auto& e : vorta::log.getFirstLogs())
            if (match(e)) return true;
        for (const auto& e : vorta::log.getLastLogs())
            if (match(e)) return true;
        return false;
    }

    TempDir dir{"vorta-swap"};
    std::unique_ptr<LoopMount> mount;
    std::string mnt;
    unique_fd donor;
    std::vector<Extent> donor_extents;
    size_t log_mark = log_count();
};

TEST_F(ExtentSwapTest, MovesTheExtentIntoTheDonorBlocksWithDataIntact) {
    for (int verify : {0, 1}) {
        SCOPED_TRACE(verify ? "with -v" : "without -v");
        g_data_verify = verify;
        std::string path = make_file("f" + std::to_string(verify), 16, 3 + verify);
        uint64_t digest = file_digest(path);
        make_donor(16);
        uint64_t donor_pblk = physical(donor_extents, 0);
        set_entry(0, path, 0, 16);

        ASSERT_EQ(0, swap_extent(donor.get(), 0, 0));

        EXPECT_EQ(donor_pblk, physical(file_extents(path), 0));
        EXPECT_EQ(donor_pblk + 15, physical(file_extents(path), 15));
        EXPECT_EQ(digest, file_digest(path));
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
    }
    mount->release();
    std::string out;
    EXPECT_TRUE(vorta_test::fsck_clean(dir.file("img"), &out)) << out;
}

TEST_F(ExtentSwapTest, PiecesLandAtTheirDonorOffsets) {
    std::string a = make_file("a", 8, 5);
    std::string b = make_file("b", 12, 6);
    uint64_t da = file_digest(a), db = file_digest(b);
    make_donor(12);
    uint64_t donor_pblk = physical(donor_extents, 0);
    // Blocks 2..5 of a, then blocks 4..11 of b, as one iteration moves them.
    set_entry(0, a, 2, 4);
    set_entry(1, b, 4, 8);

    ASSERT_EQ(0, swap_extent(donor.get(), 0, 0));
    ASSERT_EQ(0, swap_extent(donor.get(), 1, 4));

    EXPECT_EQ(donor_pblk, physical(file_extents(a), 2));
    EXPECT_EQ(donor_pblk + 3, physical(file_extents(a), 5));
    EXPECT_EQ(donor_pblk + 4, physical(file_extents(b), 4));
    EXPECT_EQ(donor_pblk + 11, physical(file_extents(b), 11));
    EXPECT_EQ(da, file_digest(a));
    EXPECT_EQ(db, file_digest(b));
}

// Which pages of a file's first `blocks` blocks are in the page cache.
std::string resident(const std::string& path, unsigned blocks) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    if (fd < 0) return out;
    size_t len = (size_t)blocks * kBlock;
    void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return out;
    std::vector<unsigned char> vec(len / 4096);
    if (mincore(map, len, vec.data()) == 0)
        for (unsigned char v : vec) out += (v & 1) ? 'C' : '.';
    munmap(map, len);
    return out;
}

// The move leaves the cache as it found it: pages cached before are cached
// after, pages it had to read are dropped again, and the file's pages past
// the extent are not read at all.
TEST_F(ExtentSwapTest, TheCacheHoldsWhatItHeldBefore) {
    if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "pages are not blocks here";
    // With -v the whole file is read twice more; that must not leave it
    // cached either.
    for (int verify : {0, 1}) {
        SCOPED_TRACE(verify ? "with -v" : "without -v");
        g_data_verify = verify;
        std::string path = make_file("cached" + std::to_string(verify), 12, 9);
        uint64_t digest = file_digest(path);
        {
            unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(0, posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED));
            ASSERT_EQ(0, posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM));  // no read-ahead
            // Pages 1, 2 and 5 are read; the rest stay on the device.
            char buf[4096];
            for (int page : {1, 2, 5})
                ASSERT_EQ(4096, pread(fd.get(), buf, sizeof(buf), page * 4096));
        }
        ASSERT_EQ(".CC..C......", resident(path, 12));
        make_donor(8);
        uint64_t donor_pblk = physical(donor_extents, 0);
        set_entry(0, path, 0, 8);
        page_releases releases;
        ASSERT_EQ(0, swap_extent(donor.get(), 0, 0, nullptr, &releases));
        EXPECT_EQ(donor_pblk, physical(file_extents(path), 0));
        // The moved pages go once their writes are done, at the latest when
        // the loop ends the group.
        releases.finish();
        EXPECT_EQ(".CC..C......", resident(path, 12));
        EXPECT_EQ(digest, file_digest(path));
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
    }
}

// A range the stand-ins read ahead for the move (none of it cached before)
// is moved from the cache and leaves none of its pages behind, also when its
// owner wrote to one meanwhile (written back before the move).
TEST_F(ExtentSwapTest, ARangeReadAheadBeforeIsMovedAndDropped) {
    if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "pages are not blocks here";
    for (bool written : {false, true}) {
        SCOPED_TRACE(written ? "a page written meanwhile" : "clean");
        std::string path = make_file(written ? "ahead-written" : "ahead", 12, 15);
        {
            unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(0, posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED));
            ASSERT_EQ(0, posix_fadvise(fd.get(), 2 * 4096, 8 * 4096, POSIX_FADV_WILLNEED));
            if (written) {
                ASSERT_EQ(1, pwrite(fd.get(), "w", 1, 4 * 4096));
            }
        }
        uint64_t digest = file_digest(path);
        {
            // The digest read the rest of the file into the cache.
            unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(0, posix_fadvise(fd.get(), 0, 2 * 4096, POSIX_FADV_DONTNEED));
            ASSERT_EQ(0, posix_fadvise(fd.get(), 10 * 4096, 2 * 4096, POSIX_FADV_DONTNEED));
        }
        make_donor(8);
        uint64_t donor_pblk = physical(donor_extents, 0);
        set_entry(0, path, 2, 8);
        swap_blocks_info[0].read_ahead = 1;
        page_releases releases;
        ASSERT_EQ(0, swap_extent(donor.get(), 0, 0, nullptr, &releases));
        releases.finish();
        EXPECT_EQ(donor_pblk, physical(file_extents(path), 2));
        EXPECT_EQ(std::string(12, '.'), resident(path, 12));
        EXPECT_EQ(digest, file_digest(path));
        swap_blocks_info[0].read_ahead = 0;
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
    }
}

// The range read ahead for the move is the file's own, at the extent's
// logical blocks: the donor offset the extent lands at names no block of the
// file, and reading there would fill the cache with pages nobody asked for.
TEST_F(ExtentSwapTest, TheReadAheadIsTheMovedRangeOfTheFile) {
    if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "pages are not blocks here";
    std::string path = make_file("cold", 24, 13);
    uint64_t digest = file_digest(path);
    {
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(0, posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED));
    }
    ASSERT_EQ(std::string(24, '.'), resident(path, 24));
    make_donor(8);
    uint64_t donor_pblk = physical(donor_extents, 0);
    // Blocks 12..19 to donor block 0.
    set_entry(0, path, 12, 8);
    ASSERT_EQ(0, swap_extent(donor.get(), 0, 0));
    EXPECT_EQ(donor_pblk, physical(file_extents(path), 12));
    EXPECT_EQ(std::string(24, '.'), resident(path, 24));
    EXPECT_EQ(digest, file_digest(path));
}

// Pages written since the file's last writeback: the kernel refuses to move
// a range with dirty pages (EBUSY), so they are written back before the move.
TEST_F(ExtentSwapTest, DirtyPagesAreWrittenBackBeforeTheMove) {
    for (int verify : {0, 1}) {
        SCOPED_TRACE(verify ? "with -v" : "without -v");
        g_data_verify = verify;
        std::string path = make_file("dirty" + std::to_string(verify), 32, 17 + verify);
        {
            unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            for (off_t page = 0; page < 32; page += 3)
                ASSERT_EQ(1, pwrite(fd.get(), "d", 1, page * 4096 + 7));
        }
        uint64_t digest = file_digest(path);
        make_donor(16);
        uint64_t donor_pblk = physical(donor_extents, 0);
        set_entry(0, path, 8, 16);
        EXPECT_EQ(0, swap_extent(donor.get(), 0, 0));
        EXPECT_EQ(donor_pblk, physical(file_extents(path), 8));
        EXPECT_EQ(donor_pblk + 15, physical(file_extents(path), 23));
        EXPECT_EQ(digest, file_digest(path));
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
    }
}

TEST_F(ExtentSwapTest, DryRunTouchesNothing) {
    g_dry_run = 1;
    g_data_verify = 1;
    std::string path = make_file("f", 8);
    auto before = file_extents(path);
    make_donor(8);
    set_entry(0, path, 0, 8);
    // Dry run names the file only: no CRC, no open, so even a missing file
    // passes.
    set_entry(1, path, 0, 8);
    snprintf(swap_blocks_info[1].path, sizeof(swap_blocks_info[1].path), "/missing");

    EXPECT_EQ(0, swap_extent(donor.get(), 0, 0));
    EXPECT_EQ(0, swap_extent(donor.get(), 1, 8));

    auto after = file_extents(path);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(before[i].pblk, after[i].pblk);
    EXPECT_FALSE(logged("before defrag checksum"));
    EXPECT_TRUE(logged("get file is " + mnt + "/missing"));
}

// Another process holds a read lease: opening the file for the move must not
// wait for the lease to be broken (up to the kernel's lease-break-time, 45 s
// by default), but fail at once like any open that fails.
TEST_F(ExtentSwapTest, FileUnderAReadLeaseIsNotWaitedFor) {
    std::string path = make_file("leased", 8, 13);
    auto before = file_extents(path);
    make_donor(8);
    set_entry(0, path, 0, 8);

    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        int fd = open(path.c_str(), O_RDONLY);
        char ok = (fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0) ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        // Held until the kernel tells it to give the lease up (SIGIO, whose
        // default action ends the holder) or the test ends it.
        for (;;) pause();
    }
    auto end_holder = android::base::make_scope_guard([holder] {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    });
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    ASSERT_EQ(1, ok) << "lease not taken";

    EXPECT_EQ(-1, swap_extent(donor.get(), 0, 0));
    end_holder.Disable();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(logged("open error to orginal file " + path + ": " + strerror(EWOULDBLOCK)));
    auto after = file_extents(path);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(before[i].pblk, after[i].pblk);
}

// Between the lookup and the move the name may come to point elsewhere. None
// of these may be moved or read, and the file that now has the name keeps
// its blocks.
TEST_F(ExtentSwapTest, ANameThatNoLongerLeadsToTheLookedUpFileIsRefused) {
    struct Case {
        const char* name;
        // Replaces what the entry names; returns the path whose blocks must
        // stay put.
        std::function<std::string(const std::string& looked_up)> replace;
    };
    std::string outside = make_file("outside", 8, 9);
    const std::vector<Case> cases = {
            {"replaced by a symbolic link",
             [&](const std::string& p) {
                 unlink(p.c_str());
                 EXPECT_EQ(0, symlink(outside.c_str(), p.c_str()));
                 return outside;
             }},
            {"renamed and replaced by another file",
             [&](const std::string& p) {
                 EXPECT_EQ(0, rename(p.c_str(), (p + ".old").c_str()));
                 return make_file(p.substr(mnt.size() + 1), 8, 11);
             }},
            {"replaced by a hard link to another file",
             [&](const std::string& p) {
                 unlink(p.c_str());
                 EXPECT_EQ(0, link(outside.c_str(), p.c_str()));
                 return outside;
             }},
            {"replaced by a directory",
             [&](const std::string& p) {
                 unlink(p.c_str());
                 EXPECT_EQ(0, mkdir(p.c_str(), 0755));
                 return std::string();
             }},
    };
    int n = 0;
    for (int verify : {0, 1}) {
        g_data_verify = verify;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (verify ? " with -v" : ""));
            std::string path = make_file("victim" + std::to_string(n++), 8, 12);
            make_donor(8);
            set_entry(0, path, 0, 8);
            std::string now_named = c.replace(path);
            log_mark = log_count();
            sync();
            std::vector<Extent> before;
            uint64_t digest = 0;
            if (!now_named.empty()) {
                before = file_extents(now_named);
                digest = file_digest(now_named);
            }
            EXPECT_EQ(-1, swap_extent(donor.get(), 0, 0));
            if (!now_named.empty()) {
                auto after = file_extents(now_named);
                ASSERT_EQ(before.size(), after.size());
                for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(before[i].pblk, after[i].pblk);
                EXPECT_EQ(digest, file_digest(now_named));
            }
            EXPECT_FALSE(logged("before defrag checksum"));
            donor.reset();
            unlink((mnt + "/donor").c_str());
        }
    }
}

// What the logger printed to standard error while `fn` ran. Kept in memory,
// so that it needs no directory `fn` may lack the rights to write in.
std::string stderr_of(const std::function<void()>& fn) {
    unique_fd fd(memfd_create("stderr", MFD_CLOEXEC));
    if (fd < 0) {
        ADD_FAILURE() << "memfd_create: " << strerror(errno);
        return "";
    }
    fflush(stderr);
    int saved = dup(2);
    dup2(fd.get(), 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd.get(), buf, sizeof(buf), at)) > 0; at += n)
        out.append(buf, (size_t)n);
    return out;
}

// Open failures are -1; only a permission refusal (EACCES, expected for
// files the tool may not touch) is quiet below verbose level.
TEST_F(ExtentSwapTest, OpenFailuresAreMinusOne) {
    struct Case {
        const char* name;
        int err;
        bool printed_at_debug_level;
    };
    const std::vector<Case> cases = {
            {"immutable file", EPERM, true},
            {"no permission", EACCES, false},
    };
    int saved_level = vorta::log.logLevel;
    vorta::log.logLevel = LOG_PRIO_DEBUG;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make_file(std::string("f") + std::to_string(c.err), 8);
        make_donor(8);
        set_entry(0, path, 0, 8);
        auto before = file_extents(path);
        int ret = 0, err = 0;
        std::string printed;
        if (c.err == EPERM) {
            ASSERT_EQ(0, vorta_test::run_command({"chattr", "+i", path}).status);
            printed = stderr_of([&] {
                ret = swap_extent(donor.get(), 0, 0);
                err = errno;
            });
            vorta_test::run_command({"chattr", "-i", path});
        } else {
            // The refusal is the file's own: the path to it stays open to
            // everyone, whatever the mode of the directories it was made in.
            ASSERT_EQ(0, chmod(path.c_str(), 0600));
            ASSERT_EQ(0, seteuid(65534));
            printed = stderr_of([&] {
                ret = swap_extent(donor.get(), 0, 0);
                err = errno;
            });
            ASSERT_EQ(0, seteuid(0));
        }
        EXPECT_EQ(-1, ret);
        EXPECT_EQ(c.err, err);
        std::string message = "open error to orginal file " + path + ": " + strerror(c.err);
        EXPECT_TRUE(logged(message));
        EXPECT_EQ(c.printed_at_debug_level, printed.find(message) != std::string::npos) << printed;
        EXPECT_EQ(before[0].pblk, file_extents(path)[0].pblk);
    }
    vorta::log.logLevel = saved_level;

    // A joined path that does not fit the path buffer.
    memset(swap_blocks_info[1].path, 'a', sizeof(swap_blocks_info[1].path) - 1);
    swap_blocks_info[1].path[0] = '/';
    swap_blocks_info[1].len = 8;
    EXPECT_EQ(-1, swap_extent(donor.get(), 1, 0));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

// A donor without blocks at the offset takes nothing: the kernel reports
// success with fewer blocks moved, which must still fail.
TEST_F(ExtentSwapTest, FewerBlocksMovedThanAskedFails) {
    std::string path = make_file("f", 8);
    uint64_t digest = file_digest(path);
    make_donor(16);
    ASSERT_EQ(0, fallocate(donor.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8 * kBlock,
                           8 * kBlock));
    set_entry(0, path, 0, 8);
    // The kernel gives no error for a short move; an errno left from an
    // earlier call (a full partition, say) must not pass for its reason.
    errno = ENOSPC;
    EXPECT_EQ(-2, swap_extent(donor.get(), 0, 8));
    EXPECT_EQ(0, errno);
    EXPECT_TRUE(logged("move_data.moved_len is 0"));
    EXPECT_TRUE(logged("call_defrag error, ret -4"));
    EXPECT_EQ(digest, file_digest(path));
}

TEST_F(ExtentSwapTest, MoveRequestRefusedByTheKernel) {
    std::string path = make_file("f", 8);
    make_donor(8);
    set_entry(0, path, 0, 8);
    // The donor open read-only: the kernel refuses the move.
    unique_fd ro(open((mnt + "/donor").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(ro.get(), 0);
    EXPECT_EQ(-2, swap_extent(ro.get(), 0, 0));
    EXPECT_TRUE(logged("Failed to defrag with EXT4_IOC_MOVE_EXT ioctl ret -1"));
    EXPECT_TRUE(logged("call_defrag error, ret -2"));
}

// A directory above the looked-up file replaced after the lookup, by a link
// or by a mount of another filesystem: neither is entered, so the file of the
// same name there (outside the partition) is never opened.
// The moves of a group keep the directories they opened files in. Whatever
// is renamed, linked or made anew at a kept directory's path meanwhile, a
// move through it reaches the file looked up or nothing: never a file the
// path names now that is another one, nor anything outside the partition.
TEST_F(ExtentSwapTest, AKeptDirectoryLeadsOnlyToTheLookedUpFile) {
    TempDir outside("vorta-swap-kept-outside");
    struct Case {
        const char* name;
        // Changes what `sub` (holding `file`, still to be moved) names;
        // returns the path that must be left as it is, if any.
        std::function<std::string(const std::string& sub, const std::string& file)> change;
        int expected;  // what the second move answers
    };
    const std::vector<Case> cases = {
            {"renamed, a link to outside at its path",
             [&](const std::string& sub, const std::string& file) {
                 EXPECT_TRUE(
                         vorta_test::write_file(outside.file(file), std::string(8 * kBlock, 'o')));
                 EXPECT_EQ(0, rename(sub.c_str(), (sub + ".old").c_str()));
                 EXPECT_EQ(0, symlink(outside.path().c_str(), sub.c_str()));
                 return outside.file(file);
             },
             0},
            {"renamed, a new directory with another file of the name at its path",
             [&](const std::string& sub, const std::string& file) {
                 EXPECT_EQ(0, rename(sub.c_str(), (sub + ".old").c_str()));
                 EXPECT_EQ(0, mkdir(sub.c_str(), 0755));
                 return make_file(sub.substr(mnt.size() + 1) + "/" + file, 8, 21);
             },
             0},
            {"the file renamed away, another of its name in its place",
             [&](const std::string& sub, const std::string& file) {
                 EXPECT_EQ(0, rename((sub + "/" + file).c_str(), (mnt + "/moved-away").c_str()));
                 return make_file(sub.substr(mnt.size() + 1) + "/" + file, 8, 22);
             },
             -1},
            {"the directory removed and made anew",
             [&](const std::string& sub, const std::string& file) {
                 EXPECT_EQ(0, rename((sub + "/" + file).c_str(), (mnt + "/moved-away").c_str()));
                 EXPECT_EQ(0, unlink((sub + "/first").c_str()));
                 EXPECT_EQ(0, rmdir(sub.c_str()));
                 EXPECT_EQ(0, mkdir(sub.c_str(), 0755));
                 return make_file(sub.substr(mnt.size() + 1) + "/" + file, 8, 23);
             },
             -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sub = mnt + "/kept" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
        std::string rel = sub.substr(mnt.size() + 1);
        std::string first = make_file(rel + "/first", 8, 3);
        std::string second = make_file(rel + "/second", 8, 4);
        uint64_t second_digest = file_digest(second);
        struct stat second_st;
        ASSERT_EQ(0, stat(second.c_str(), &second_st));
        make_donor(16);
        set_entry(0, first, 0, 8);
        set_entry(1, second, 0, 8);
        page_releases releases;
        ASSERT_EQ(0, swap_extent(donor.get(), 0, 0, nullptr, &releases));
        std::string left_alone = c.change(sub, "second");
        sync();
        std::vector<Extent> before;
        uint64_t digest = 0;
        if (!left_alone.empty()) {
            before = file_extents(left_alone);
            digest = file_digest(left_alone);
        }
        EXPECT_EQ(c.expected, swap_extent(donor.get(), 1, 8, nullptr, &releases));
        releases.finish();
        if (!left_alone.empty()) {
            auto after = file_extents(left_alone);
            ASSERT_EQ(before.size(), after.size());
            for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(before[i].pblk, after[i].pblk);
            EXPECT_EQ(digest, file_digest(left_alone));
        }
        // Moved or not, the looked-up file keeps its bytes wherever it is now.
        for (const std::string& p : {sub + ".old/second", second, mnt + "/moved-away"}) {
            struct stat st;
            if (stat(p.c_str(), &st) == 0 && st.st_ino == second_st.st_ino) {
                EXPECT_EQ(second_digest, file_digest(p)) << p;
            }
        }
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
        unlink((mnt + "/moved-away").c_str());
    }
}

// A move whose directory is not kept walks to it from the nearest kept
// directory above it (here `top`, kept by the move of a file in a sibling).
// Whatever `top`'s path names by then, the walk reaches the file looked up
// or nothing; when the kept `top` no longer leads to the file, the walk is
// made again from the partition's top.
TEST_F(ExtentSwapTest, AKeptDirectoryAboveLeadsOnlyToTheLookedUpFile) {
    TempDir outside("vorta-swap-above-outside");
    struct Case {
        const char* name;
        // Changes what `top` (holding two/`file`, still to be moved) names.
        std::function<void(const std::string& top, const std::string& file)> change;
        int expected;  // what the second move answers
    };
    const std::vector<Case> cases = {
            {"nothing changed", [](const std::string&, const std::string&) {}, 0},
            {"renamed, a link to outside at its path",
             [&](const std::string& top, const std::string& file) {
                 EXPECT_EQ(0, mkdir(outside.file("two").c_str(), 0755));
                 EXPECT_TRUE(vorta_test::write_file(outside.file("two/" + file),
                                                    std::string(8 * kBlock, 'o')));
                 EXPECT_EQ(0, rename(top.c_str(), (top + ".old").c_str()));
                 EXPECT_EQ(0, symlink(outside.path().c_str(), top.c_str()));
             },
             0},
            {"renamed, the file moved into a new directory at its path",
             [&](const std::string& top, const std::string& file) {
                 EXPECT_EQ(0, rename(top.c_str(), (top + ".old").c_str()));
                 EXPECT_EQ(0, mkdir(top.c_str(), 0755));
                 EXPECT_EQ(0, mkdir((top + "/two").c_str(), 0755));
                 EXPECT_EQ(0, rename((top + ".old/two/" + file).c_str(),
                                     (top + "/two/" + file).c_str()));
             },
             0},
            {"the file renamed away, another of its name in its place",
             [&](const std::string& top, const std::string& file) {
                 EXPECT_EQ(0,
                           rename((top + "/two/" + file).c_str(), (mnt + "/moved-away").c_str()));
                 make_file(top.substr(mnt.size() + 1) + "/two/" + file, 8, 24);
             },
             -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string top = mnt + "/above" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(top.c_str(), 0755));
        ASSERT_EQ(0, mkdir((top + "/one").c_str(), 0755));
        ASSERT_EQ(0, mkdir((top + "/two").c_str(), 0755));
        std::string rel = top.substr(mnt.size() + 1);
        std::string first = make_file(rel + "/one/first", 8, 5);
        std::string second = make_file(rel + "/two/second", 8, 6);
        uint64_t second_digest = file_digest(second);
        struct stat second_st;
        ASSERT_EQ(0, stat(second.c_str(), &second_st));
        make_donor(16);
        set_entry(0, first, 0, 8);
        set_entry(1, second, 0, 8);
        uint64_t donor_pblk = physical(donor_extents, 8);
        page_releases releases;
        ASSERT_EQ(0, swap_extent(donor.get(), 0, 0, nullptr, &releases));
        c.change(top, "second");
        sync();
        EXPECT_EQ(c.expected, swap_extent(donor.get(), 1, 8, nullptr, &releases));
        releases.finish();
        // Moved only when the looked-up file was reached; it keeps its bytes
        // wherever it is now, and nothing outside is touched.
        bool found = false;
        for (const std::string& p : {top + ".old/two/second", second, mnt + "/moved-away"}) {
            struct stat st;
            if (stat(p.c_str(), &st) == 0 && st.st_ino == second_st.st_ino) {
                found = true;
                EXPECT_EQ(second_digest, file_digest(p)) << p;
                EXPECT_EQ(c.expected == 0, physical(file_extents(p), 0) == donor_pblk) << p;
            }
        }
        EXPECT_TRUE(found);
        if (c.expected != 0) {
            EXPECT_NE(donor_pblk, physical(file_extents(second), 0));
        }
        struct stat out_st;
        if (stat(outside.file("two/second").c_str(), &out_st) == 0) {
            EXPECT_EQ(std::string(8 * kBlock, 'o'),
                      vorta_test::read_file(outside.file("two/second")));
        }
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
        unlink((mnt + "/moved-away").c_str());
    }
}

TEST_F(ExtentSwapTest, ADirectoryAboveTheFileThatLeavesThePartitionIsNotEntered) {
    TempDir outside("vorta-swap-outside");
    ASSERT_TRUE(vorta_test::write_file(outside.file("victim"), "outside"));
    struct Case {
        const char* name;
        int err;
    } cases[] = {{"replaced by a symbolic link", ENOTDIR}, {"another filesystem mounted", EXDEV}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sub = mnt + "/sub" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
        std::string path = make_file(sub.substr(mnt.size() + 1) + "/victim", 8);
        make_donor(8);
        set_entry(0, path, 0, 8);
        auto before = file_extents(path);
        bool mounted = false;
        if (c.err == ENOTDIR) {
            ASSERT_EQ(0, rename(sub.c_str(), (sub + ".old").c_str()));
            ASSERT_EQ(0, symlink(outside.path().c_str(), sub.c_str()));
        } else {
            ASSERT_EQ(0, ::mount(outside.path().c_str(), sub.c_str(), nullptr, MS_BIND, nullptr));
            mounted = true;
        }
        auto unmount = android::base::make_scope_guard([&] {
            if (mounted) umount2(sub.c_str(), MNT_DETACH);
        });
        FileWatch watch;
        ASSERT_TRUE(watch.add(outside.file("victim")));
        log_mark = log_count();

        EXPECT_EQ(-1, swap_extent(donor.get(), 0, 0));
        EXPECT_EQ(c.err, errno);
        EXPECT_TRUE(logged("open error to orginal file " + path + ": " + strerror(c.err)));
        EXPECT_FALSE(watch.touched());
        EXPECT_EQ("outside", vorta_test::read_file(outside.file("victim")));
        if (mounted) {
            ASSERT_EQ(0, umount2(sub.c_str(), 0));
            mounted = false;
        } else {
            ASSERT_EQ(0, unlink(sub.c_str()));
            ASSERT_EQ(0, rename((sub + ".old").c_str(), sub.c_str()));
        }
        auto after = file_extents(path);
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(before[i].pblk, after[i].pblk);
        donor.reset();
        unlink((mnt + "/donor").c_str());
    }
}

// Answers each read of one file through fanotify's permission events, and
// runs `action` as the `at`th read asks, before that read goes on, so that
// something happens at a known point of a CRC. The reader waits for each
// answer. The action must not read the file.
class AtRead {
  public:
    AtRead(const std::string& path, int at, std::function<void()> action = nullptr)
        : at_(at), action_(std::move(action)) {
        fan_.reset(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE));
        if (fan_ < 0 ||
            fanotify_mark(fan_.get(), FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
            fan_.reset();
            return;
        }
        thread_ = std::thread([this] { answer(); });
    }
    ~AtRead() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return fan_ >= 0; }
    int reads() const { return reads_; }

  private:
    void answer() {
        while (!done_) {
            // The 50 ms only bound how late the end of the test is noticed.
            struct pollfd p = {fan_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096] __attribute__((aligned(__alignof__(struct fanotify_event_metadata))));
            ssize_t len = read(fan_.get(), buf, sizeof(buf));
            for (auto* m = (struct fanotify_event_metadata*)buf; FAN_EVENT_OK(m, len);
                 m = FAN_EVENT_NEXT(m, len)) {
                if (++reads_ == at_ && action_) action_();
                struct fanotify_response r = {m->fd, FAN_ALLOW};
                (void)!write(fan_.get(), &r, sizeof(r));
                close(m->fd);
            }
        }
    }

    unique_fd fan_;
    int at_;
    std::function<void()> action_;
    std::atomic<bool> done_{false};
    std::atomic<int> reads_{0};
    std::thread thread_;
};

// Reads one CRC of `path` takes, counted through AtRead; 0 where fanotify
// permission events are missing.
int reads_per_crc(const std::string& path) {
    AtRead count(path, 0);
    if (!count.ok()) return 0;
    uint32_t crc = 0;
    EXPECT_EQ(0, cksum_generate(path.c_str(), &crc));
    return count.reads();
}

// With -v a stop request during a CRC ends the move at once, as a CRC not
// computed: before the move nothing is moved; after it the move stands.
TEST_F(ExtentSwapTest, AStopRequestDuringTheChecksumEndsTheMove) {
    g_data_verify = 1;
    for (bool before_move : {true, false}) {
        SCOPED_TRACE(before_move ? "during the CRC before the move" : "during the CRC after it");
        // Several read chunks long; only its first 8 blocks are moved.
        std::string path = make_file(before_move ? "before" : "after", 1024, 31);
        uint64_t digest = file_digest(path);
        int reads_per_crc = ::reads_per_crc(path);
        if (reads_per_crc == 0) GTEST_SKIP() << "no fanotify permission events here";
        ASSERT_GT(reads_per_crc, 1);
        make_donor(8);
        uint64_t donor_pblk = physical(donor_extents, 0);
        set_entry(0, path, 0, 8);
        auto extents = file_extents(path);
        log_mark = log_count();
        int ret = 0, reads = 0;
        {
            AtRead stop(path, before_move ? 1 : reads_per_crc + 1, [] { g_stop_flag = 1; });
            ASSERT_TRUE(stop.ok());
            ret = swap_extent(donor.get(), 0, 0);
            reads = stop.reads();
        }
        EXPECT_EQ(-4, ret);
        EXPECT_TRUE(logged(before_move ? "cksum_generate befor defrag error"
                                       : "cksum_generate after defrag error"));
        // The CRC ended at the chunk during which the stop came.
        EXPECT_EQ(before_move ? 1 : reads_per_crc + 1, reads);
        if (before_move)
            EXPECT_EQ(extents[0].pblk, physical(file_extents(path), 0));
        else
            EXPECT_EQ(donor_pblk, physical(file_extents(path), 0));
        EXPECT_EQ(digest, file_digest(path));
        g_stop_flag = 0;
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
    }
}

// With -v the file's owner may write it between the two CRCs: its change
// time tells that from a fault of the move, which is counted as moved and
// logged as a debug line, never as an error. A content that differs while
// the file's change time and size stayed as they were is the move's fault,
// and stays the error it is: here the moved block is overwritten on the
// device underneath the filesystem, as a faulty move would leave it.
TEST_F(ExtentSwapTest, AnOwnersWriteDuringTheCheckIsToldFromAFaultOfTheMove) {
    g_data_verify = 1;
    struct Case {
        const char* name;
        bool before_move;  // the change comes during the CRC before the move
        bool by_owner;     // written through the filesystem, not underneath it
        int ret;
        const char* line;
    };
    const Case cases[] = {
            {"owner writes during the CRC before the move", true, true, 0,
             "changed by its owner during the check"},
            {"owner writes during the CRC after the move", false, true, 0,
             "changed by its owner during the check"},
            {"the moved block changes underneath", false, false, -3,
             "checksum before and after defrag is inconsistent, cksum_before"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make_file("f" + std::to_string(n++), 1024, 41);
        int reads = reads_per_crc(path);
        if (reads == 0) GTEST_SKIP() << "no fanotify permission events here";
        make_donor(8);
        uint64_t donor_pblk = physical(donor_extents, 0);
        set_entry(0, path, 0, 8);
        log_mark = log_count();
        auto change = [&] {
            if (c.by_owner) {
                unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
                ASSERT_EQ(8, pwrite(fd.get(), "written!", 8, 600 * kBlock));
                return;
            }
            // The file's first block, now in the donor's old place: written
            // in the loop device's image (the kernel refuses writes to a
            // mounted device), and its cached page dropped, so the CRC reads
            // it from there.
            unique_fd img(open(dir.file("img").c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(8, pwrite(img.get(), "garbled!", 8, (off_t)(donor_pblk * kBlock)));
            ASSERT_EQ(0, fsync(img.get()));
            unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(0, posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED));
        };
        int ret;
        {
            AtRead at(path, c.before_move ? 1 : reads + 1, change);
            ASSERT_TRUE(at.ok());
            ret = swap_extent(donor.get(), 0, 0);
        }
        EXPECT_EQ(c.ret, ret);
        EXPECT_TRUE(logged(c.line));
        if (c.ret == 0) {
            EXPECT_FALSE(logged("inconsistent"));
        }
        // The move happened either way.
        EXPECT_EQ(donor_pblk, physical(file_extents(path), 0));
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
    }
}

// With -v the CRC after one move of a file is the CRC before its next move
// while the file stays unchanged, and the CRC after a move reads again only
// the sections the move touched: two moves of one file read it whole once,
// then one read each; a write between the moves, outside both moved
// ranges, makes the next move read it whole afresh.
TEST_F(ExtentSwapTest, TheCrcAfterAMoveServesTheNextMoveOfTheSameFile) {
    g_data_verify = 1;
    for (bool written_between : {false, true}) {
        SCOPED_TRACE(written_between ? "written between the moves" : "unchanged between them");
        std::string path = make_file(written_between ? "w" : "u", 1024, 51);
        int reads = reads_per_crc(path);
        if (reads == 0) GTEST_SKIP() << "no fanotify permission events here";
        make_donor(16);
        set_entry(0, path, 0, 8);
        set_entry(1, path, 100, 8);
        int total = 0;
        {
            AtRead count(path, 0);
            ASSERT_TRUE(count.ok());
            ASSERT_EQ(0, swap_extent(donor.get(), 0, 0));
            if (written_between) {
                unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
                ASSERT_EQ(5, pwrite(fd.get(), "fresh", 5, 700 * kBlock));
            }
            ASSERT_EQ(0, swap_extent(donor.get(), 1, 8));
            total = count.reads();
        }
        EXPECT_EQ((written_between ? 2 : 1) * reads + 2, total);
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
    }
}

// With -v the CRC after a move combines the CRCs of the file's sections
// the last whole read left with a new read of the sections the move
// touched. Two moves of each file: the first reads it whole before and its
// moved sections after; the second takes its CRC before from the first and
// reads only its moved sections after. The combined CRC must be the whole
// file's wherever the range lies (across a section boundary, in the odd
// tail, between holes), and a fault of the move planted in the second moved
// range, read underneath the filesystem, is still found.
TEST_F(ExtentSwapTest, TheCrcAfterAMoveReadsOnlyTheMovedSectionsAndStillFindsAFault) {
    g_data_verify = 1;
    struct Case {
        const char* name;
        uint64_t size;                                    // bytes
        std::vector<std::pair<uint64_t, uint64_t>> data;  // blocks written, [first, end)
        uint64_t first, second;                           // the two moved ranges' first blocks
        unsigned len;
        bool fault;  // the second moved range changes underneath before it is read
    };
    const std::vector<Case> cases = {
            {"a range in the middle", 1024 * kBlock, {{0, 1024}}, 0, 700, 8, false},
            {"a range across a section boundary", 32 * kBlock, {{0, 32}}, 0, 14, 4, false},
            {"the odd tail of the file", 300 * kBlock + 123, {{0, 301}}, 0, 293, 8, false},
            {"data between holes, in one section with a hole",
             600 * kBlock,
             {{0, 16}, {512, 520}},
             8,
             512,
             8,
             false},
            {"a fault in the middle", 1024 * kBlock, {{0, 1024}}, 0, 700, 8, true},
            {"a fault across a section boundary", 32 * kBlock, {{0, 32}}, 0, 14, 4, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = mnt + "/s" + std::to_string(n++);
        {
            unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(0, ftruncate(fd.get(), (off_t)c.size));
            std::mt19937 rng(61 + n);
            for (const auto& d : c.data) {
                uint64_t begin = d.first * kBlock, end = std::min(d.second * kBlock, c.size);
                std::string bytes(end - begin, '\0');
                for (auto& b : bytes) b = (char)rng();
                ASSERT_EQ((ssize_t)bytes.size(),
                          pwrite(fd.get(), bytes.data(), bytes.size(), (off_t)begin));
            }
            ASSERT_EQ(0, fsync(fd.get()));
        }
        uint64_t digest = file_digest(path);
        int reads = reads_per_crc(path);
        if (reads == 0) GTEST_SKIP() << "no fanotify permission events here";
        make_donor(2 * c.len);
        uint64_t second_pblk = physical(donor_extents, c.len);
        // The fault in the last moved block, which lies in the range's last section.
        uint64_t fault_pblk = physical(donor_extents, 2 * c.len - 1);
        set_entry(0, path, c.first, (int)c.len);
        set_entry(1, path, c.second, (int)c.len);
        auto garble = [&] {
            unique_fd img(open(dir.file("img").c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(8, pwrite(img.get(), "garbled!", 8, (off_t)(fault_pblk * kBlock)));
            ASSERT_EQ(0, fsync(img.get()));
            unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(0, posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED));
        };
        log_mark = log_count();
        int first = 0, second = 0, total = 0;
        {
            // The first read of the second move's check: a whole read and
            // the first move's one read of its sections come before it.
            AtRead at(path, c.fault ? reads + 2 : 0, garble);
            ASSERT_TRUE(at.ok());
            first = swap_extent(donor.get(), 0, 0);
            second = swap_extent(donor.get(), 1, c.len);
            total = at.reads();
        }
        EXPECT_EQ(0, first);
        EXPECT_EQ(c.fault ? -3 : 0, second);
        EXPECT_EQ(c.fault, logged("checksum before and after defrag is inconsistent"));
        EXPECT_EQ(reads + 2, total);
        EXPECT_EQ(second_pblk, physical(file_extents(path), c.second));
        if (!c.fault) {
            EXPECT_EQ(digest, file_digest(path));
        }
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/donor").c_str());
    }
}

}  // namespace
