// Moving one file extent into the donor's blocks, and the whole-file CRC.

#include "compact/extent_swap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "logging/log.h"
#include "lookup/icheck.h"
#include "platform/android_log.h"
#include "platform/ext4_requests.h"
#include "run/shared/partition_path.h"
#include "run/shared/run_state.h"

namespace vorta {

static const char kCrcTag[] = "VoviZuvozad";
static const size_t kPathBufferSize = 4096;
// Data is read in large chunks; the stop flag is looked at between them.
static const size_t kCrcChunk = 1 << 20;
static const uint32_t kCrcPolynomial = 0x04C11DB7;

static uint32_t crc_table[256];
static bool crc_table_built = false;

void crc_init(uint32_t* table) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 0x80000000u) ? (c << 1) ^ kCrcPolynomial : c << 1;
        table[i] = c;
    }
}

static void crc_table_ensure() {
    if (crc_table_built) return;
    crc_init(crc_table);
    crc_table_built = true;
}

uint32_t cksum(uint32_t crc, unsigned char byte) {
    crc_table_ensure();
    return crc_table[((crc >> 24) ^ byte) & 0xFF] ^ (crc << 8);
}

// Feeding a zero byte multiplies the register by x^8 modulo the polynomial,
// so n zero bytes are one multiplication by x^(8n), which squaring finds in
// about log2(n) steps: a hole of gigabytes costs microseconds, not a read.
static uint32_t crc_mulmod(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int bit = 31; bit >= 0; bit--) {
        r = (r & 0x80000000u) ? (r << 1) ^ kCrcPolynomial : r << 1;
        if (b & (1u << bit)) r ^= a;
    }
    return r;
}

uint32_t cksum_zeros(uint32_t crc, uint64_t count) {
    uint32_t power = 1;       // x^0
    uint32_t step = 1u << 8;  // x^8, one zero byte
    for (; count; count >>= 1) {
        if (count & 1) power = crc_mulmod(power, step);
        step = crc_mulmod(step, step);
    }
    return crc_mulmod(crc, power);
}

static bool crc_stop_requested(const char* path) {
    if (!g_stop_flag) return false;
    __android_log_print(ANDROID_LOG_INFO, kCrcTag, "stop requested, checksum of %s not finished",
                        path);
    return true;
}

// The CRC of everything readable from `fd` at offset 0 on; `path` only names
// it in the messages. Holes read as zeros, so only the data the filesystem
// reports is read and each hole's zeros are fed arithmetically; a stop
// request is looked at between chunks, and ends the CRC unfinished (-1).
// Which pages of [offset, offset + length) of `fd` are in the page cache now,
// one byte per page (bit 0 set when cached); empty when it cannot be told.
static std::vector<unsigned char> resident_pages(int fd, uint64_t offset, uint64_t length) {
    std::vector<unsigned char> vec;
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1 || length == 0 || offset % (uint64_t)page != 0) return vec;
    void* map = mmap(nullptr, (size_t)length, PROT_READ, MAP_SHARED, fd, (off_t)offset);
    if (map == MAP_FAILED) return vec;
    vec.resize((size_t)((length + page - 1) / page));
    if (mincore(map, (size_t)length, vec.data()) != 0) vec.clear();
    munmap(map, (size_t)length);
    return vec;
}

// Reading for the CRC must not leave the file in the page cache: that
// would push other data out of a phone's warm cache, and a move of cached
// pages is many times slower. Pages the read brought in are dropped again.
static void drop_pages_read(int fd, uint64_t offset, const std::vector<unsigned char>& before) {
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1) return;
    for (size_t i = 0; i < before.size();) {
        if (before[i] & 1) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < before.size() && !(before[j] & 1)) j++;
        posix_fadvise(fd, (off_t)(offset + i * (uint64_t)page), (off_t)((j - i) * (uint64_t)page),
                      POSIX_FADV_DONTNEED);
        i = j;
    }
}

static int cksum_fd(int fd, const char* path, uint32_t* result) {
    crc_table_ensure();
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kCrcChunk]);
    if (!buf) {
        __android_log_print(ANDROID_LOG_ERROR, kCrcTag, "fail to read %s, errno %d", path, ENOMEM);
        return -1;
    }
    uint32_t crc = 0;
    off64_t offset = 0;
    for (;;) {
        if (crc_stop_requested(path)) return -1;
        off64_t data = lseek64(fd, offset, SEEK_DATA);
        off64_t hole = INT64_MAX;
        if (data < 0 && errno == ENXIO) {
            // Nothing but a hole up to the end.
            off64_t end = lseek64(fd, 0, SEEK_END);
            if (end > offset) crc = cksum_zeros(crc, (uint64_t)(end - offset));
            break;
        }
        // Without hole reporting (data < 0) everything up to the end is read.
        if (data >= 0) {
            crc = cksum_zeros(crc, (uint64_t)(data - offset));
            offset = data;
            hole = lseek64(fd, offset, SEEK_HOLE);
            if (hole < 0) hole = INT64_MAX;
        }
        while (offset < hole) {
            if (crc_stop_requested(path)) return -1;
            size_t want =
                    (uint64_t)(hole - offset) < kCrcChunk ? (size_t)(hole - offset) : kCrcChunk;
            std::vector<unsigned char> cached = resident_pages(fd, (uint64_t)offset, want);
            ssize_t n = pread64(fd, buf.get(), want, offset);
            if (n > 0 && !cached.empty()) drop_pages_read(fd, (uint64_t)offset, cached);
            if (n < 0) {
                __android_log_print(ANDROID_LOG_ERROR, kCrcTag, "fail to read %s, errno %d", path,
                                    errno);
                return -1;
            }
            if (n == 0) {
                *result = crc;
                return 0;
            }
            const unsigned char* b = buf.get();
            for (ssize_t i = 0; i < n; i++)
                crc = crc_table[((crc >> 24) ^ b[i]) & 0xFF] ^ (crc << 8);
            offset += n;
        }
    }
    *result = crc;
    return 0;
}

int cksum_generate(const char* path, uint32_t* result) {
    android::base::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kCrcTag, "fail to open %s, errno %d", path, errno);
        return -1;
    }
    return cksum_fd(fd.get(), path, result);
}

static int open_priority(int err) { return err == EACCES ? LOG_PRIO_VERBOSE : LOG_PRIO_ERROR; }

// Opens the file the lookup named, for the move. Between the lookup and now
// the name may have been replaced, or a link planted at it or at a directory
// above it; a root process must never open for writing, move or read a file
// it did not look up. So the path is resolved from the partition's top
// without following a link or leaving its filesystem, and anything but that
// very inode on the compacted filesystem is refused like a failed open.
// `entry_path` is clean and names a file; `path` is the joined path for the
// messages.
static int open_looked_up_file(const char* entry_path, const char* path, uint32_t ino,
                               android::base::unique_fd* out) {
    const char* name = strrchr(entry_path, '/') + 1;
    std::string dir(entry_path, (size_t)(name - 1 - entry_path));
    if (dir.empty()) dir = "/";
    android::base::unique_fd dir_fd(open_partition_dir(g_partition_path, dir.c_str()));
    if (dir_fd < 0) {
        log.log(open_priority(errno), "open error to orginal file %s: %s", path, strerror(errno));
        return -1;
    }
    // O_NONBLOCK: a file under another process's lease answers at once
    // instead of holding the run until the lease is broken.
    android::base::unique_fd fd(
            openat(dir_fd.get(), name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        log.log(open_priority(errno), "open error to orginal file %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat file_st, fs_st;
    if (fstat(fd.get(), &file_st) != 0 || stat(g_partition_path, &fs_st) != 0 ||
        !S_ISREG(file_st.st_mode) || file_st.st_dev != fs_st.st_dev ||
        file_st.st_ino != (ino_t)ino) {
        log.log(LOG_PRIO_ERROR, "open error to orginal file %s: %s", path,
                "not the file that was looked up");
        errno = ESTALE;
        return -1;
    }
    *out = std::move(fd);
    return 0;
}

// Notes which pages of the extent's byte range are in the page cache now, so
// that only those are dropped again after the move. 0, or the failure code.
static int probe_page_cache(int fd, const move_extent* move, unsigned char** vec, size_t* pages) {
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return -2;
    uint64_t start = move->orig_start * kBlockSize;
    uint64_t aligned = start - start % (uint64_t)page;
    uint64_t length = (move->orig_start + move->len) * kBlockSize - aligned;
    if (move->len == 0 || move->len > (uint64_t)INT32_MAX || length > (uint64_t)SIZE_MAX) return -3;

    void* map = mmap(nullptr, (size_t)length, PROT_READ, MAP_SHARED, fd, (off_t)aligned);
    if (map == MAP_FAILED) return -3;
    size_t count = (size_t)((length + page - 1) / page);
    unsigned char* v = (unsigned char*)calloc(count, 1);
    if (!v) {
        munmap(map, (size_t)length);
        return -4;
    }
    int ret = mincore(map, (size_t)length, v);
    if (munmap(map, (size_t)length) != 0) ret = -1;
    if (ret != 0) {
        free(v);
        return -5;
    }
    *vec = v;
    *pages = count;
    return 0;
}

// Advises away the pages i..j-1 of the probed range whose residency bit is
// `cached`, one call per run of them.
static void drop_pages(int fd, uint64_t aligned, long page, const unsigned char* vec, size_t pages,
                       bool cached) {
    for (size_t i = 0; i < pages;) {
        if ((vec[i] & 1) != (cached ? 1 : 0)) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < pages && (vec[j] & 1) == (vec[i] & 1)) j++;
        int err = posix_fadvise(fd, (off_t)(aligned + i * (uint64_t)page),
                                (off_t)((j - i) * (uint64_t)page), POSIX_FADV_DONTNEED);
        if (err != 0) fprintf(stderr, "\tFailed to fadvise: %s\n", strerror(err));
        i = j;
    }
}

// Before the move: writes the range back and drops it from the page cache.
// The kernel's move of a page in the cache waits for a journal commit of its
// own, which makes a move of cached data many times slower and writes it
// several times over; from the device it is read and written once.
static void cool_page_cache(int fd, const move_extent* move, size_t pages) {
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1) return;
    uint64_t start = move->orig_start * kBlockSize;
    uint64_t aligned = start - start % (uint64_t)page;
    off64_t bytes = (off64_t)(pages * (uint64_t)page);
    if (sync_file_range(fd, (off64_t)aligned, bytes, kSyncWaitWriteWait) != 0 ||
        posix_fadvise(fd, (off_t)aligned, (off_t)bytes, POSIX_FADV_DONTNEED) != 0)
        log.log(LOG_PRIO_DEBUG, "dropping the pages to move failed, errno %d", errno);
}

// The kernel's move reads each page that is not in the cache by itself, one
// block at a time, and waits for each read: on a cold range that is most of
// the move's time. Read ahead, the range comes in a few large requests and
// is there when the move gets to it. The pages come in clean, so the move
// takes them without the journal commit it waits for on pages just written.
static void read_ahead(int fd, const move_extent* move) {
    int err = posix_fadvise(fd, (off_t)(move->orig_start * kBlockSize),
                            (off_t)(move->len * kBlockSize), POSIX_FADV_WILLNEED);
    if (err != 0) log.log(LOG_PRIO_DEBUG, "reading the range to move ahead failed, errno %d", err);
}

// The pages a move brought into the cache, to be dropped once the move's
// writes are on the device. Waiting for those writes right after each move
// would hold every iteration for a device write: their writeback starts at
// once, and the pages go a few moves later or at the end of the group, while
// the next iterations' lookups, donor placements and moves run. The few
// moves kept bound what the cache holds beyond what it held before.
struct pending_release {
    android::base::unique_fd fd;
    uint64_t aligned = 0;
    size_t pages = 0;
    unsigned char* vec = nullptr;
};
static const size_t kPendingReleases = 8;
static pending_release g_pending_releases[kPendingReleases];
static size_t g_pending_first = 0;  // the oldest
static size_t g_pending_count = 0;

// Waits for the range's writeback and advises away the pages the probe found
// absent, so the cache holds what it held before.
static int drop_moved_pages(int fd, uint64_t aligned, const unsigned char* vec, size_t pages) {
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1) return -1;
    if (sync_file_range(fd, (off64_t)aligned, (off64_t)(pages * (uint64_t)page),
                        kSyncWaitWriteWait) != 0)
        return -2;
    drop_pages(fd, aligned, page, vec, pages, false);
    return 0;
}

static void finish_oldest_release() {
    pending_release& p = g_pending_releases[g_pending_first];
    int ret = drop_moved_pages(p.fd.get(), p.aligned, p.vec, p.pages);
    if (ret != 0) log.log(LOG_PRIO_ERROR, "Failed to free page ret %d", ret);
    free(p.vec);
    p.vec = nullptr;
    p.fd.reset();
    g_pending_first = (g_pending_first + 1) % kPendingReleases;
    g_pending_count--;
}

void finish_page_release() {
    while (g_pending_count > 0) finish_oldest_release();
}

// Starts writing the moved range back and leaves its pages to be dropped
// later (see pending_release), or at once when the file cannot be kept open;
// takes the residency vector. 0, or the failure code.
static int release_page_cache(int fd, const move_extent* move, unsigned char* vec, size_t pages) {
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1) {
        free(vec);
        return -1;
    }
    uint64_t start = move->orig_start * kBlockSize;
    uint64_t aligned = start - start % (uint64_t)page;
    if (sync_file_range(fd, (off64_t)aligned, (off64_t)(pages * (uint64_t)page), kSyncWrite) != 0) {
        free(vec);
        return -2;
    }
    if (g_pending_count == kPendingReleases) finish_oldest_release();
    android::base::unique_fd kept(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (kept.get() < 0) {
        int ret = drop_moved_pages(fd, aligned, vec, pages);
        free(vec);
        return ret;
    }
    pending_release& p = g_pending_releases[(g_pending_first + g_pending_count) % kPendingReleases];
    p.fd = std::move(kept);
    p.aligned = aligned;
    p.pages = pages;
    p.vec = vec;
    g_pending_count++;
    return 0;
}

// The move itself with the page cache handled around it: 0 or the negative
// status of the failed step.
static int call_defrag(int fd, move_extent* move) {
    unsigned char* vec = nullptr;
    size_t pages = 0;
    int ret = probe_page_cache(fd, move, &vec, &pages);
    if (ret != 0) {
        log.log(LOG_PRIO_ERROR, "Failed to get file map,ret %d", ret);
        return -3;
    }

    cool_page_cache(fd, move, pages);
    read_ahead(fd, move);
    int moved = ioctl(fd, EXT4_IOC_MOVE_EXT_CODE, move);
    int move_errno = errno;

    ret = release_page_cache(fd, move, vec, pages);
    if (ret != 0) {
        log.log(LOG_PRIO_ERROR, "Failed to free page ret %d", ret);
        return -1;
    }

    if (moved < 0) {
        log.log(LOG_PRIO_ERROR,
                "Failed to defrag with EXT4_IOC_MOVE_EXT ioctl ret %d, %s, move_data: orig_start "
                "%llu, donor_start %llu, len %llu, moved_len %llu",
                moved, strerror(move_errno), (unsigned long long)move->orig_start,
                (unsigned long long)move->donor_start, (unsigned long long)move->len,
                (unsigned long long)move->moved_len);
        errno = move_errno;
        return -2;
    }
    if (move->moved_len != move->len) {
        log.log(LOG_PRIO_ERROR, "move_data.moved_len is %llu", (unsigned long long)move->moved_len);
        // No error from the kernel (a writer took the range's blocks away):
        // an errno left from an earlier call must not pass for the reason.
        errno = 0;
        return -4;
    }
    return 0;
}

int swap_extent(int donor_fd, int index, uint64_t donor_offset) {
    const swap_block_info* entry = &swap_blocks_info[index];
    char path[kPathBufferSize];
    int n = snprintf(path, sizeof(path), "%s%s", g_partition_path, entry->path);
    log.log(LOG_PRIO_VERBOSE, "get file is %s", path);
    // A path cut short would name another file: refuse it like a failed open.
    if (n < 0 || (size_t)n >= sizeof(path)) {
        log.log(LOG_PRIO_ERROR, "open error to orginal file %s: %s", path, strerror(ENAMETOOLONG));
        errno = ENAMETOOLONG;
        return -1;
    }
    // A path a damaged directory gave (a bare name, "./f", ".../f") joined
    // to the mount point names something beside the partition or another
    // file in it: refused like a failed open, before anything is opened.
    if (!partition_path_is_clean(entry->path) || strcmp(entry->path, "/") == 0) {
        log.log(LOG_PRIO_ERROR, "open error to orginal file %s: %s", path,
                "not a path below the partition");
        errno = EINVAL;
        return -1;
    }
    if (g_dry_run) return 0;

    android::base::unique_fd fd;
    if (open_looked_up_file(entry->path, path, entry->ino, &fd) != 0) return -1;

    // The CRCs read through the descriptor just checked, so they cover the
    // very file that is moved.
    uint32_t cksum_before = 0;
    if (g_data_verify) {
        if (cksum_fd(fd.get(), path, &cksum_before) != 0) {
            log.log(LOG_PRIO_ERROR, "cksum_generate befor defrag error");
            return -4;
        }
        log.log(LOG_PRIO_VERBOSE, "before defrag checksum is %u", cksum_before);
    }

    move_extent move;
    memset(&move, 0, sizeof(move));
    move.reserved = 0;
    move.donor_fd = (uint32_t)donor_fd;
    move.orig_start = entry->lblk;
    move.donor_start = donor_offset;
    move.len = (uint64_t)(int64_t)entry->len;
    move.moved_len = 0;

    int status = call_defrag(fd.get(), &move);
    if (status < 0) {
        log.log(LOG_PRIO_ERROR, "call_defrag error, ret %d", status);
        return -2;
    }

    if (g_data_verify) {
        uint32_t cksum_after = 0;
        if (cksum_fd(fd.get(), path, &cksum_after) != 0) {
            log.log(LOG_PRIO_ERROR, "cksum_generate after defrag error");
            return -4;
        }
        log.log(LOG_PRIO_VERBOSE, "after defrag checksum is %u", cksum_after);
        if (cksum_after != cksum_before) {
            log.log(LOG_PRIO_ERROR,
                    "%s checksum before and after defrag is inconsistent, cksum_before %u, "
                    "cksum_after %u",
                    path, cksum_before, cksum_after);
            return -3;
        }
    }
    return 0;
}

}  // namespace vorta
