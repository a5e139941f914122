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
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <android-base/unique_fd.h>

#include "logging/log.h"
#include "lookup/icheck.h"
#include "platform/android_api.h"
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

// crc_tables[k][b]: the register contribution of byte b followed by k zero
// bytes, so sixteen bytes are folded in one step of sixteen lookups
// (slicing) instead of sixteen dependent steps; crc_tables[0] is the table
// of the byte-at-a-time update.
static const int kCrcSlices = 16;
static uint32_t crc_tables[kCrcSlices][256];
static uint32_t* const crc_table = crc_tables[0];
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
    crc_init(crc_tables[0]);
    for (int k = 1; k < kCrcSlices; k++)
        for (int i = 0; i < 256; i++) {
            uint32_t c = crc_tables[k - 1][i];
            crc_tables[k][i] = (c << 8) ^ crc_tables[0][c >> 24];
        }
    crc_table_built = true;
}

uint32_t cksum(uint32_t crc, unsigned char byte) {
    crc_table_ensure();
    return crc_table[((crc >> 24) ^ byte) & 0xFF] ^ (crc << 8);
}

// The register is most significant bit first, so the next four bytes meet
// it in big-endian order, whatever the CPU's order is.
static uint32_t cksum_update_sliced(uint32_t crc, const unsigned char* p, size_t len) {
    const uint32_t(*t)[256] = crc_tables;
    for (; len >= 16; len -= 16, p += 16) {
        uint32_t x = crc ^ ((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 |
                            (uint32_t)p[3]);
        crc = t[15][x >> 24] ^ t[14][(x >> 16) & 0xFF] ^ t[13][(x >> 8) & 0xFF] ^ t[12][x & 0xFF] ^
              t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
              t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    }
    for (; len; len--, p++) crc = t[0][((crc >> 24) ^ *p) & 0xFF] ^ (crc << 8);
    return crc;
}

#if defined(__x86_64__) || defined(__i386__)
// x^n modulo the polynomial.
static constexpr uint32_t crc_x_pow(unsigned n) {
    uint32_t r = 1;
    while (n--) r = (r & 0x80000000u) ? (r << 1) ^ kCrcPolynomial : r << 1;
    return r;
}

// Sixteen bytes as a polynomial, the first byte in the top bits.
__attribute__((target("ssse3"))) static inline __m128i crc_load_lane(const unsigned char* at,
                                                                     __m128i reverse) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
}

// Four 16-byte lanes, each a polynomial of degree below 128 (byte 0 of the
// lane in its top bits), are carried 64 bytes on at a time: a lane times
// x^512 is its high half times x^576 plus its low half times x^512, both
// reduced to 32 bits first, and one carry-less multiply each. The lanes then
// stand for a 64-byte message with the same CRC as all that was folded, which
// the tables finish. Takes at least 64 bytes; *used is what it consumed.
__attribute__((target("pclmul,ssse3"))) static uint32_t cksum_update_folded(uint32_t crc,
                                                                            const unsigned char* p,
                                                                            size_t len,
                                                                            size_t* used) {
    constexpr uint32_t k576 = crc_x_pow(576), k512 = crc_x_pow(512);
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k = _mm_set_epi64x((long long)k576, (long long)k512);
    __m128i lane[4];
    for (size_t i = 0; i < 4; i++) lane[i] = crc_load_lane(p + 16 * i, reverse);
    // The register meets the first four bytes, as in the byte loop.
    lane[0] = _mm_xor_si128(lane[0], _mm_set_epi32((int)crc, 0, 0, 0));
    size_t at = 64;
    for (; len - at >= 64; at += 64)
        for (size_t i = 0; i < 4; i++)
            lane[i] = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane[i], k, 0x11),
                                                  _mm_clmulepi64_si128(lane[i], k, 0x00)),
                                    crc_load_lane(p + at + 16 * i, reverse));
    unsigned char tail[64];
    for (size_t i = 0; i < 4; i++)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tail + 16 * i),
                         _mm_shuffle_epi8(lane[i], reverse));
    *used = at;
    return cksum_update_sliced(0, tail, sizeof(tail));
}

static bool crc_folding_usable() {
    static const bool usable = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return usable;
}
#endif

uint32_t cksum_update(uint32_t crc, const unsigned char* p, size_t len) {
    crc_table_ensure();
#if defined(__x86_64__) || defined(__i386__)
    // The CPU's carry-less multiply reads several times faster than the
    // tables; only whole 64-byte steps go that way.
    if (len >= 128 && crc_folding_usable()) {
        size_t used = 0;
        crc = cksum_update_folded(crc, p, len, &used);
        p += used;
        len -= used;
    }
#endif
    return cksum_update_sliced(crc, p, len);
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

// The CRCs of a file's aligned sections, each from a zero register at the
// section's first byte, as the last read of them left them. Combined they
// are the CRC of the whole file, so after a move only the sections the move
// touched need reading again. Sections of 64 KiB, doubled until a file has
// at most 4096 of them: a check after a move reads little more than the
// moved range, and what is kept of a file stays within 16 KiB whatever its
// size.
static const unsigned kSectionShiftMin = 16;
static const size_t kSectionsMax = 4096;

struct section_crcs {
    uint64_t size = 0;                  // the file size they cover
    unsigned shift = kSectionShiftMin;  // log2 of the section size
    size_t count = 0;
    bool complete = false;  // false until read, and while read again
    uint32_t crcs[kSectionsMax];
};

static unsigned section_shift(uint64_t size) {
    unsigned shift = kSectionShiftMin;
    while (shift < 63 && (size >> shift) >= kSectionsMax) shift++;
    return shift;
}

// Feeds `n` bytes at file offset `offset` (data, or zeros when `p` is null)
// into the CRCs of the sections they fall in.
static void feed_sections(section_crcs* s, uint64_t offset, const unsigned char* p, uint64_t n) {
    while (n) {
        size_t i = (size_t)(offset >> s->shift);
        uint64_t left = ((uint64_t)(i + 1) << s->shift) - offset;
        uint64_t part = n < left ? n : left;
        // Zeros leave a zero register as it is: a hole costs nothing.
        if (p)
            s->crcs[i] = cksum_update(s->crcs[i], p, (size_t)part);
        else if (s->crcs[i] != 0)
            s->crcs[i] = cksum_zeros(s->crcs[i], part);
        offset += part;
        n -= part;
        if (p) p += part;
    }
}

// The CRC of the file the sections cover: each section's CRC continued
// over the bytes after it is the same multiplication by x^(8 * length) that
// feeding those bytes as zeros would be, so the combination is exact.
static uint32_t combined_crc(const section_crcs& s) {
    uint64_t length = 1ull << s.shift;
    uint32_t step = cksum_zeros(1, length);  // x^(8 * length)
    uint32_t crc = 0;
    for (size_t i = 0; i < s.count; i++) {
        uint64_t rest = s.size - ((uint64_t)i << s.shift);
        crc = (rest >= length ? crc_mulmod(crc, step) : cksum_zeros(crc, rest)) ^ s.crcs[i];
    }
    return crc;
}

// Reads [from, to) of `fd` into the CRCs of its sections, `from` at a
// section's start; `path` only names the file in the messages. Holes read
// as zeros, so only the data the filesystem reports is read and each hole's
// zeros are fed arithmetically. A stop request is looked at between reads
// and once more at the end, and ends the reading unfinished. 0 when read;
// 1 when the file ended early, *reached where; -1 when it failed or was
// stopped.
static int read_sections(int fd, const char* path, section_crcs* s, uint64_t from, uint64_t to,
                         uint64_t* reached) {
    crc_table_ensure();
    *reached = from;
    if (from >= to) return crc_stop_requested(path) ? -1 : 0;
    size_t first = (size_t)(from >> s->shift);
    size_t last = (size_t)((to - 1) >> s->shift);
    for (size_t i = first; i <= last; i++) s->crcs[i] = 0;
    size_t buf_size = to - from < kCrcChunk ? (size_t)(to - from) : kCrcChunk;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[buf_size]);
    if (!buf) {
        __android_log_print(ANDROID_LOG_ERROR, kCrcTag, "fail to read %s, errno %d", path, ENOMEM);
        return -1;
    }
    uint64_t offset = from;
    // The data the filesystem reported last, [data, hole); without hole
    // reporting everything is read as data.
    uint64_t data = 0, hole = 0;
    bool holes_reported = true;
    while (offset < to) {
        if (crc_stop_requested(path)) return -1;
        if (offset >= hole) {
            off64_t d = holes_reported ? lseek64(fd, (off64_t)offset, SEEK_DATA) : -1;
            off64_t h = d >= 0 ? lseek64(fd, d, SEEK_HOLE) : -1;
            if (d < 0 && holes_reported && errno == ENXIO) {
                // Nothing but a hole up to the end.
                data = hole = to;
            } else if (d < 0 || h <= d) {
                holes_reported = false;
                data = offset;
                hole = UINT64_MAX;
            } else {
                data = (uint64_t)d;
                hole = (uint64_t)h;
            }
        }
        if (offset < data) {
            uint64_t zeros_end = data < to ? data : to;
            feed_sections(s, offset, nullptr, zeros_end - offset);
            offset = zeros_end;
            continue;
        }
        uint64_t data_end = hole < to ? hole : to;
        size_t want = data_end - offset < buf_size ? (size_t)(data_end - offset) : buf_size;
        std::vector<unsigned char> cached = resident_pages(fd, offset, want);
        ssize_t n = pread64(fd, buf.get(), want, (off64_t)offset);
        if (n > 0 && !cached.empty()) drop_pages_read(fd, offset, cached);
        if (n < 0) {
            __android_log_print(ANDROID_LOG_ERROR, kCrcTag, "fail to read %s, errno %d", path,
                                errno);
            return -1;
        }
        if (n == 0) {
            *reached = offset;
            return 1;
        }
        feed_sections(s, offset, buf.get(), (uint64_t)n);
        offset += (uint64_t)n;
    }
    *reached = offset;
    return crc_stop_requested(path) ? -1 : 0;
}

// The CRC of the whole file at `fd`, read from its start to its size, with
// the CRCs of its sections left in `s`; `path` only names it in the
// messages. 0, or -1 when it cannot be read or a stop was requested.
static int cksum_fd(int fd, const char* path, uint32_t* result, section_crcs* s) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kCrcTag, "fail to read %s, errno %d", path, errno);
        return -1;
    }
    uint64_t size = st.st_size > 0 ? (uint64_t)st.st_size : 0;
    s->complete = false;
    s->shift = section_shift(size);
    uint64_t reached = 0;
    if (read_sections(fd, path, s, 0, size, &reached) < 0) return -1;
    // A file that ended early is what was read of it.
    s->size = reached;
    s->count = reached ? (size_t)(((reached - 1) >> s->shift) + 1) : 0;
    s->complete = true;
    *result = combined_crc(*s);
    return 0;
}

// The CRC of the file after a move of its bytes [start, end), from the
// sections as the last read of them left them and a new read of those the
// move touched: the moved data is read from where the move put it, and the
// CRC is the one a whole read would give while the rest is unchanged (which
// the caller tells by the file's stamps). 0; -1 when it failed or was
// stopped; 1 when the sections cannot serve, and the file is to be read
// whole.
static int cksum_moved_sections(int fd, const char* path, section_crcs* s, uint64_t start,
                                uint64_t end, uint32_t* result) {
    if (!s->complete || end <= start) return 1;
    unsigned shift = s->shift;
    uint64_t from = start >= s->size ? s->size : start >> shift << shift;
    uint64_t to = end >= s->size ? s->size : ((end - 1) >> shift << shift) + (1ull << shift);
    if (to > s->size) to = s->size;
    s->complete = false;
    uint64_t reached = 0;
    int ret = read_sections(fd, path, s, from, to, &reached);
    if (ret != 0) return ret;
    s->complete = true;
    *result = combined_crc(*s);
    return 0;
}

int cksum_generate(const char* path, uint32_t* result) {
    android::base::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kCrcTag, "fail to open %s, errno %d", path, errno);
        return -1;
    }
    std::unique_ptr<section_crcs> sections(new (std::nothrow) section_crcs);
    if (!sections) {
        __android_log_print(ANDROID_LOG_ERROR, kCrcTag, "fail to read %s, errno %d", path, ENOMEM);
        return -1;
    }
    return cksum_fd(fd.get(), path, result, sections.get());
}

static int open_priority(int err) { return err == EACCES ? LOG_PRIO_VERBOSE : LOG_PRIO_ERROR; }

// The directory `dir` (clean, "/" for the top) walked to from the nearest
// of its ancestors the last moves kept open, or from the mount point when
// none is kept or `from_top`; every directory walked through is kept for
// the next moves, whose files mostly lie in the same few directories or
// beside them. The descriptor answered is the kept one; -1 with errno.
static int walk_to_kept_dir(page_releases* kept, const std::string& dir, dev_t dev, bool from_top,
                            bool* from_kept) {
    *from_kept = false;
    std::vector<std::pair<std::string, android::base::unique_fd>> walked;
    size_t done = 0;  // length of the prefix of `dir` reached
    int at = -1;
    if (!from_top) {
        // Ancestors are the prefixes that end before a slash; the top is "/".
        for (size_t end = dir.size(); at < 0;) {
            std::string prefix = end <= 1 ? std::string("/") : dir.substr(0, end);
            at = kept->kept_dir(g_partition_path, prefix);
            if (at >= 0) {
                done = end <= 1 ? 1 : end;
                *from_kept = true;
                break;
            }
            if (end <= 1) break;
            end = dir.rfind('/', end - 1);
            if (end == std::string::npos) break;
        }
    }
    if (at < 0) {
        android::base::unique_fd top(open_partition_dir(g_partition_path, "/"));
        if (top < 0) return -1;
        at = top.get();
        done = 1;
        walked.emplace_back("/", std::move(top));
    }
    while (done < dir.size()) {
        size_t start = dir[done] == '/' ? done + 1 : done;
        size_t slash = dir.find('/', start);
        size_t end = slash == std::string::npos ? dir.size() : slash;
        std::string component = "/" + dir.substr(start, end - start);
        android::base::unique_fd next(open_partition_dir_at(at, dev, component.c_str()));
        if (next < 0) return -1;
        at = next.get();
        walked.emplace_back(dir.substr(0, end), std::move(next));
        done = end;
    }
    // Kept only once the walk is done, so that no descriptor the walk still
    // stands on is let go to make room; the directory itself goes last.
    for (auto& [name, fd] : walked) kept->keep_dir(g_partition_path, name, std::move(fd));
    return kept->kept_dir(g_partition_path, dir);
}

// Opens the file the lookup named, for the move. Between the lookup and now
// the name may have been replaced, or a link planted at it or at a directory
// above it; a root process must never open for writing, move or read a file
// it did not look up. So the path is resolved from the partition's top
// without following a link or leaving its filesystem, and anything but that
// very inode on the compacted filesystem is refused like a failed open.
// `entry_path` is clean and names a file; `path` is the joined path for the
// messages. With `kept`, the directory comes from the ones the last moves
// opened when it is there, or is walked to from the nearest kept one above
// it; the walk is made anew from the top when the file cannot be had
// through a kept one.
static int open_looked_up_file(const char* entry_path, const char* path, uint32_t ino,
                               page_releases* kept, android::base::unique_fd* out) {
    const char* name = strrchr(entry_path, '/') + 1;
    std::string dir(entry_path, (size_t)(name - 1 - entry_path));
    if (dir.empty()) dir = "/";
    dev_t partition_dev = 0;
    if (!kept || !kept->partition_dev(g_partition_path, &partition_dev)) {
        struct stat fs_st;
        if (stat(g_partition_path, &fs_st) != 0) {
            log.log(open_priority(errno), "open error to orginal file %s: %s", path,
                    strerror(errno));
            return -1;
        }
        partition_dev = fs_st.st_dev;
    }
    // Pass 0: the directory itself kept; 1: walked from a kept ancestor (or
    // the top when none is kept); 2: walked from the top, when pass 1 went
    // through a kept directory.
    bool walked_from_kept = false;
    for (int pass = kept ? 0 : 1; pass < 3; pass++) {
        if (pass == 2 && !walked_from_kept) break;
        android::base::unique_fd walked;
        int dir_fd = -1;
        if (pass == 0) {
            dir_fd = kept->kept_dir(g_partition_path, dir);
            if (dir_fd < 0) continue;
        } else if (kept) {
            dir_fd = walk_to_kept_dir(kept, dir, partition_dev, pass == 2, &walked_from_kept);
        } else {
            walked.reset(open_partition_dir(g_partition_path, dir.c_str()));
            dir_fd = walked.get();
        }
        // The walk from the top is the last way to the file.
        const bool last = pass == 2 || (pass == 1 && !walked_from_kept);
        if (pass > 0 && dir_fd < 0) {
            if (!last) continue;
            log.log(open_priority(errno), "open error to orginal file %s: %s", path,
                    strerror(errno));
            return -1;
        }
        // O_NONBLOCK: a file under another process's lease answers at once
        // instead of holding the run until the lease is broken.
        android::base::unique_fd fd(
                openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd < 0) {
            if (!last) {
                kept->forget_dir(dir);
                continue;
            }
            log.log(open_priority(errno), "open error to orginal file %s: %s", path,
                    strerror(errno));
            return -1;
        }
        struct stat file_st;
        if (fstat(fd.get(), &file_st) != 0 || !S_ISREG(file_st.st_mode) ||
            file_st.st_dev != partition_dev || file_st.st_ino != (ino_t)ino) {
            if (!last) {
                kept->forget_dir(dir);
                continue;
            }
            log.log(LOG_PRIO_ERROR, "open error to orginal file %s: %s", path,
                    "not the file that was looked up");
            errno = ESTALE;
            return -1;
        }
        *out = std::move(fd);
        return 0;
    }
    errno = ESTALE;
    return -1;
}

// Notes which pages of the extent's byte range are in the page cache now, so
// that only those are dropped again after the move. A range read ahead for
// the move when none of its pages was cached (`none_before`) is not looked
// at: every page counts as absent before, so all go again after it. 0, or
// the failure code.
static int probe_page_cache(int fd, const move_extent* move, bool none_before, unsigned char** vec,
                            size_t* pages) {
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return -2;
    uint64_t start = move->orig_start * kBlockSize;
    uint64_t aligned = start - start % (uint64_t)page;
    uint64_t length = (move->orig_start + move->len) * kBlockSize - aligned;
    if (move->len == 0 || move->len > (uint64_t)INT32_MAX || length > (uint64_t)SIZE_MAX) return -3;
    // A range with no page in the cache needs no page by page look.
    uint64_t cached = 0;
    if (!none_before && cached_pages_in_range(fd, (off64_t)aligned, length, &cached) == 0 &&
        cached == 0)
        none_before = true;
    if (none_before) {
        size_t count = (size_t)((length + page - 1) / page);
        unsigned char* v = (unsigned char*)calloc(count, 1);
        if (!v) return -4;
        *vec = v;
        *pages = count;
        return 0;
    }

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

// Whether the probe found any page of the range in the cache.
static bool any_page_resident(const unsigned char* vec, size_t pages) {
    for (size_t i = 0; i < pages; i++)
        if (vec[i] & 1) return true;
    return false;
}

// Before the move: writes the range back and, with `drop`, drops it from the
// page cache. The kernel's move of a page in the cache waits for a journal
// commit of its own, which makes a move of cached data many times slower and
// writes it several times over; from the device it is read and written once.
static void cool_page_cache(int fd, const move_extent* move, size_t pages, bool drop) {
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1) return;
    uint64_t start = move->orig_start * kBlockSize;
    uint64_t aligned = start - start % (uint64_t)page;
    off64_t bytes = (off64_t)(pages * (uint64_t)page);
    if (sync_byte_range(fd, (off64_t)aligned, bytes, kSyncWaitWriteWait) != 0 ||
        (drop && posix_fadvise(fd, (off_t)aligned, (off_t)bytes, POSIX_FADV_DONTNEED) != 0))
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

// Waits for the range's writeback and advises away the pages the probe found
// absent, so the cache holds what it held before.
static int drop_moved_pages(int fd, uint64_t aligned, const unsigned char* vec, size_t pages) {
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1) return -1;
    if (sync_byte_range(fd, (off64_t)aligned, (off64_t)(pages * (uint64_t)page),
                        kSyncWaitWriteWait) != 0)
        return -2;
    drop_pages(fd, aligned, page, vec, pages, false);
    return 0;
}

void page_releases::finish_oldest() {
    pending& p = kept_[first_];
    int ret = drop_moved_pages(p.fd.get(), p.aligned, p.vec, p.pages);
    if (ret != 0) log.log(LOG_PRIO_ERROR, "Failed to free page ret %d", ret);
    free(p.vec);
    p.vec = nullptr;
    p.fd.reset();
    first_ = (first_ + 1) % kKept;
    count_--;
}

void page_releases::finish() {
    while (count_ > 0) finish_oldest();
    forget_dirs();
}

void page_releases::forget_dirs() {
    for (open_dir& d : dirs_) {
        d.fd.reset();
        d.dir.clear();
    }
    dirs_partition_.clear();
    dev_known_ = false;
}

int page_releases::kept_dir(const char* partition, const std::string& dir) const {
    if (dirs_partition_ != partition) return -1;
    for (const open_dir& d : dirs_)
        if (d.fd >= 0 && d.dir == dir) return d.fd.get();
    return -1;
}

void page_releases::keep_dir(const char* partition, const std::string& dir,
                             android::base::unique_fd fd) {
    if (dirs_partition_ != partition) {
        forget_dirs();
        dirs_partition_ = partition;
    }
    forget_dir(dir);
    open_dir& d = dirs_[next_dir_];
    next_dir_ = (next_dir_ + 1) % kDirs;
    d.dir = dir;
    d.fd = std::move(fd);
}

void page_releases::forget_dir(const std::string& dir) {
    for (open_dir& d : dirs_)
        if (d.dir == dir) {
            d.fd.reset();
            d.dir.clear();
        }
}

// Read once a group: the mount point's device stays what the kept
// directories were opened on.
bool page_releases::partition_dev(const char* partition, dev_t* dev) {
    if (dirs_partition_ != partition) {
        forget_dirs();
        dirs_partition_ = partition;
    }
    if (!dev_known_) {
        struct stat st;
        if (stat(partition, &st) != 0) return false;
        dev_ = st.st_dev;
        dev_known_ = true;
    }
    *dev = dev_;
    return true;
}

void page_releases::keep(android::base::unique_fd fd, uint64_t aligned, size_t pages,
                         unsigned char* vec) {
    if (count_ == kKept) finish_oldest();
    pending& p = kept_[(first_ + count_) % kKept];
    p.fd = std::move(fd);
    p.aligned = aligned;
    p.pages = pages;
    p.vec = vec;
    count_++;
}

// Starts writing the moved range back and leaves its pages to `releases`
// to drop later, or drops them at once when there is none or the file
// cannot be kept open; takes the residency vector. With `owned` (the
// descriptor `fd` is, which the caller needs no more) `releases` keeps
// that one instead of a copy. 0, or the failure code with *err the failed
// call's errno (0 when none set one).
static int release_page_cache(int fd, const move_extent* move, unsigned char* vec, size_t pages,
                              page_releases* releases, android::base::unique_fd* owned, int* err) {
    *err = 0;
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1) {
        free(vec);
        return -1;
    }
    uint64_t start = move->orig_start * kBlockSize;
    uint64_t aligned = start - start % (uint64_t)page;
    if (sync_byte_range(fd, (off64_t)aligned, (off64_t)(pages * (uint64_t)page), kSyncWrite) != 0) {
        *err = errno;
        free(vec);
        return -2;
    }
    android::base::unique_fd kept;
    if (releases && owned && owned->get() == fd)
        kept = std::move(*owned);
    else if (releases)
        kept.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (kept.get() < 0) {
        int ret = drop_moved_pages(fd, aligned, vec, pages);
        if (ret == -2) *err = errno;
        free(vec);
        return ret;
    }
    releases->keep(std::move(kept), aligned, pages, vec);
    return 0;
}

// The move itself with the page cache handled around it: 0 or the negative
// status of the failed step, with *err the errno of the call that failed
// (0 when the failure has none).
// With `owned` (the descriptor `fd` is) the kept pages hold it, and it is
// gone when the call returns.
static int call_defrag(int fd, move_extent* move, bool read_ahead_before, page_releases* releases,
                       android::base::unique_fd* owned, int* err) {
    *err = 0;
    unsigned char* vec = nullptr;
    size_t pages = 0;
    int ret = probe_page_cache(fd, move, read_ahead_before, &vec, &pages);
    if (ret != 0) {
        log.log(LOG_PRIO_ERROR, "Failed to get file map,ret %d", ret);
        return -3;
    }

    if (read_ahead_before) {
        // Its pages came in clean, but the file's owner may have written to
        // the range since: a dirty page is written back before the move.
        cool_page_cache(fd, move, pages, false);
    } else {
        // Nothing of the range in the cache, nothing of it dirty: there is
        // nothing to write back or drop before the move.
        if (any_page_resident(vec, pages)) cool_page_cache(fd, move, pages, true);
        read_ahead(fd, move);
    }
    int moved = ioctl(fd, EXT4_IOC_MOVE_EXT_CODE, move);
    int move_errno = errno;

    ret = release_page_cache(fd, move, vec, pages, releases, owned, err);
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
        *err = move_errno;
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

// What tells a change by the file's owner: every write, truncate or
// allocation of the file moves its change time (and most its size), and
// the kernel's extent move changes neither. Read with fstat, which every
// target has (statx is not in bionic at API 27); nanoseconds, so that two
// writes a few microseconds apart are told apart.
struct file_stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t ctime_sec = 0, ctime_nsec = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    int64_t size = -1;
};

static bool read_file_stamp(int fd, file_stamp* out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->ctime_sec = (int64_t)st.st_ctim.tv_sec;
    out->ctime_nsec = (int64_t)st.st_ctim.tv_nsec;
    out->mtime_sec = (int64_t)st.st_mtim.tv_sec;
    out->mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
    out->size = (int64_t)st.st_size;
    return true;
}

static bool same_stamp(const file_stamp& a, const file_stamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.ctime_sec == b.ctime_sec &&
           a.ctime_nsec == b.ctime_nsec && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec && a.size == b.size;
}

// The CRCs the last checks ended with, each with the stamp the file had
// then: while a file's stamp stays the same its CRC is known, so the CRC
// after one move is the CRC before the next move of the same file, and
// each check reads the file once. The moves of one iteration interleave a
// few files at most.
struct known_crc {
    file_stamp stamp;
    uint32_t crc = 0;
    bool valid = false;  // crc and sections are the file's while its stamp is
    std::unique_ptr<section_crcs> sections;
};
static const size_t kKnownCrcs = 8;
static known_crc g_known_crcs[kKnownCrcs];
static size_t g_known_next = 0;

// The entry of the file of `stamp`: its own, or the oldest's place, which
// holds nothing of this file yet.
static known_crc* known_crc_of(const file_stamp& stamp) {
    for (known_crc& k : g_known_crcs)
        if (k.stamp.dev == stamp.dev && k.stamp.ino == stamp.ino) return &k;
    known_crc* k = &g_known_crcs[g_known_next];
    g_known_next = (g_known_next + 1) % kKnownCrcs;
    k->valid = false;
    k->stamp = stamp;
    return k;
}

// The file's CRC before the move, the stamp the check starts from, and the
// file's entry, which holds the CRCs of its sections. A page written
// through another process's shared mapping moves the change time only when
// it is written to after a writeback: the file is written back first, so
// that every later write of its owner shows in the stamp.
static int crc_before_move(int fd, const char* path, file_stamp* stamp, uint32_t* crc,
                           known_crc** entry) {
    if (!read_file_stamp(fd, stamp)) return -1;
    known_crc* k = known_crc_of(*stamp);
    *entry = k;
    if (k->valid && same_stamp(k->stamp, *stamp)) {
        *crc = k->crc;
        return 0;
    }
    k->valid = false;
    if (!k->sections) k->sections.reset(new (std::nothrow) section_crcs);
    if (!k->sections) {
        __android_log_print(ANDROID_LOG_ERROR, kCrcTag, "fail to read %s, errno %d", path, ENOMEM);
        return -1;
    }
    if (sync_byte_range(fd, 0, 0, kSyncWaitWriteWait) != 0 || !read_file_stamp(fd, stamp))
        return -1;
    k->stamp = *stamp;
    return cksum_fd(fd, path, crc, k->sections.get());
}

// The file's CRC after the move of its blocks [lblk, lblk + len): from the
// sections the move touched, read again, while the entry's sections are of
// a file of the size the check started from; else from a whole read. The
// entry holds the file's CRC again only once the caller finds the check
// passed.
static int crc_after_move(int fd, const char* path, const file_stamp& before, uint64_t lblk,
                          uint64_t len, known_crc* k, uint32_t* crc) {
    k->valid = false;
    section_crcs* s = k->sections.get();
    if (s->size == (uint64_t)before.size) {
        int ret = cksum_moved_sections(fd, path, s, lblk * kBlockSize, (lblk + len) * kBlockSize,
                                       crc);
        if (ret <= 0) return ret;
    }
    return cksum_fd(fd, path, crc, s);
}

// How the log names the file of `entry`: its path, or, for a path through
// an encrypted directory, whose names there are decrypted ones (the user's
// secret), the partition and the inode number.
static std::string entry_log_path(const swap_block_info* entry, const char* path) {
    if (!entry->path_private) return path;
    char buf[kPathBufferSize];
    snprintf(buf, sizeof(buf), "%s/<inode %u, in an encrypted directory>", g_partition_path,
             entry->ino);
    return buf;
}

uint64_t g_files_not_opened = 0;

int swap_extent(int donor_fd, int index, uint64_t donor_offset, int* err, page_releases* releases) {
    int unused;
    if (err == nullptr) err = &unused;
    *err = 0;
    const swap_block_info* entry = &swap_blocks_info[index];
    char full_path[kPathBufferSize];
    int n = snprintf(full_path, sizeof(full_path), "%s%s", g_partition_path, entry->path);
    // Every message names the file by this; the full path only opens it.
    const std::string log_path_text = entry_log_path(entry, full_path);
    const char* path = log_path_text.c_str();
    log.log(LOG_PRIO_VERBOSE, "get file is %s", path);
    // A path cut short would name another file: refuse it like a failed open.
    if (n < 0 || (size_t)n >= sizeof(full_path)) {
        log.log(LOG_PRIO_ERROR, "open error to orginal file %s: %s", path, strerror(ENAMETOOLONG));
        g_files_not_opened++;
        errno = *err = ENAMETOOLONG;
        return SWAP_NOT_OPENED;
    }
    // A path a damaged directory gave (a bare name, "./f", ".../f") joined
    // to the mount point names something beside the partition or another
    // file in it: refused like a failed open, before anything is opened.
    if (!partition_path_is_clean(entry->path) || strcmp(entry->path, "/") == 0) {
        log.log(LOG_PRIO_ERROR, "open error to orginal file %s: %s", path,
                "not a path below the partition");
        g_files_not_opened++;
        errno = *err = EINVAL;
        return SWAP_NOT_OPENED;
    }
    if (g_dry_run) return SWAP_MOVED;

    android::base::unique_fd fd;
    if (open_looked_up_file(entry->path, path, entry->ino, releases, &fd) != 0) {
        *err = errno;
        g_files_not_opened++;
        return SWAP_NOT_OPENED;
    }

    // The CRCs read through the descriptor just checked, so they cover the
    // very file that is moved.
    uint32_t cksum_before = 0;
    file_stamp stamp_before;
    known_crc* known = nullptr;
    if (g_data_verify) {
        if (crc_before_move(fd.get(), path, &stamp_before, &cksum_before, &known) != 0) {
            // A stop request ends the checksum unfinished, which is no error.
            log.log(g_stop_flag ? LOG_PRIO_VERBOSE : LOG_PRIO_ERROR,
                    "cksum_generate befor defrag error");
            return SWAP_CRC_NOT_COMPUTED;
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

    // Without the checks the descriptor is done with after the move: the
    // moved pages hold it until they are dropped.
    const bool verify = g_data_verify != 0;
    int status = call_defrag(fd.get(), &move, entry->read_ahead != 0, releases,
                             verify ? nullptr : &fd, err);
    if (status < 0) {
        log.log(LOG_PRIO_ERROR, "call_defrag error, ret %d", status);
        return SWAP_MOVE_FAILED;
    }

    if (verify) {
        uint32_t cksum_after = 0;
        file_stamp stamp_after;
        if (crc_after_move(fd.get(), path, stamp_before, entry->lblk, move.len, known,
                           &cksum_after) != 0 ||
            !read_file_stamp(fd.get(), &stamp_after)) {
            log.log(g_stop_flag ? LOG_PRIO_VERBOSE : LOG_PRIO_ERROR,
                    "cksum_generate after defrag error");
            return SWAP_CRC_NOT_COMPUTED;
        }
        log.log(LOG_PRIO_VERBOSE, "after defrag checksum is %u", cksum_after);
        // Written by its owner between the two CRCs: the CRCs cannot tell
        // anything of the move, which did happen and counts as moved.
        if (!same_stamp(stamp_before, stamp_after)) {
            log.log(LOG_PRIO_DEBUG,
                    "%s changed by its owner during the check, its checksums are not compared",
                    path);
            return 0;
        }
        if (cksum_after != cksum_before) {
            log.log(LOG_PRIO_ERROR,
                    "%s checksum before and after defrag is inconsistent, cksum_before %u, "
                    "cksum_after %u",
                    path, cksum_before, cksum_after);
            return SWAP_CRC_CHANGED;
        }
        known->stamp = stamp_after;
        known->crc = cksum_after;
        known->valid = true;
    }
    return SWAP_MOVED;
}

}  // namespace vorta
