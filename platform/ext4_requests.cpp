/*
 * Passes ext4 requests to the kernel and falls back to an installed table of functions when the
 * kernel answers ENOTTY. A vendor request tries the test function first, then the kernel, then the
 * table; a refusal is remembered per request, so later calls skip the kernel while a table is
 * installed. The startup probes use the test function or the kernel but never the table, so they
 * report only what those offer. The rest writes back byte ranges and asks whether file pages are
 * cached, preferring one cachestat call over a mapping.
 */
#include "platform/ext4_requests.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "platform/android_api.h"

namespace vorta {

// Only the pointer is kept, so the table must outlive every request made while it is installed.
static const vendor_request_table* g_request_table = nullptr;
static vendor_request_fn g_test_request = nullptr;

void set_vendor_request_for_tests(vendor_request_fn fn) { g_test_request = fn; }

// The vendor requests the kernel answered ENOTTY since the table was
// installed: a kernel does not learn a request during a run, so each goes
// to the table at once from then on, without a refused call per iteration.
static const unsigned long kVendorRequests[] = {EXT4_IOC_GET_DEFRAG_RANGE, EXT4_IOC_ALLOC_DONOR,
                                                EXT4_IOC_DECRYPT_FNAME};
static const size_t kVendorRequestCount = sizeof(kVendorRequests) / sizeof(kVendorRequests[0]);
// Slot i belongs to kVendorRequests[i].
static bool g_kernel_refused[kVendorRequestCount];

// Gives nullptr for a request outside the list, so callers must check before they read or set the
// flag.
static bool* kernel_refused(unsigned long request) {
    for (size_t i = 0; i < kVendorRequestCount; i++)
        if (kVendorRequests[i] == request) return &g_kernel_refused[i];
    return nullptr;
}

void set_vendor_request_table(const vendor_request_table* table) {
    g_request_table = table;
    for (bool& refused : g_kernel_refused) refused = false;
}

int answer_with_table(const vendor_request_table* table, int fd, unsigned long request,
                      void* record) {
    // Unknown requests are turned away before the table is checked, so they fail with ENOTTY even
    // when no table is installed.
    switch (request) {
        case EXT4_IOC_GET_DEFRAG_RANGE:
        case EXT4_IOC_ALLOC_DONOR:
        case EXT4_IOC_DECRYPT_FNAME:
            break;
        default:
            errno = ENOTTY;
            return -1;
    }
    if (table == nullptr) {
        errno = EINVAL;
        return -1;
    }
    switch (request) {
        case EXT4_IOC_GET_DEFRAG_RANGE:
            return table->get_defrag_range(table->owner, fd,
                                           static_cast<ext4_defrag_range*>(record));
        case EXT4_IOC_ALLOC_DONOR:
            return table->alloc_donor(table->owner, fd, static_cast<ext4_donor_alloc*>(record));
        // Only EXT4_IOC_DECRYPT_FNAME can arrive here, because the first switch let just three
        // requests through.
        default:
            return table->decrypt_fname(table->owner, fd, static_cast<ext4_encrypt_fname*>(record));
    }
}

void defrag_range_clear(ext4_defrag_range* range, uint32_t group) {
    memset(range, 0, sizeof(*range));
    range->group = group;
}

// The group is not compared: after defrag_range_clear(&r, 7) the record still holds group 7 and
// counts as cleared.
bool defrag_range_is_cleared(const ext4_defrag_range& r) {
    return r.free_start == 0 && r.free_end == 0 && r.used_start == 0 && r.used_end == 0 &&
           r.length == 0;
}

void defrag_range_move_refused(uint32_t group, uint32_t ino) {
    const vendor_request_table* table = g_request_table;
    if (!g_test_request && table && table->move_refused)
        table->move_refused(table->owner, group, ino);
}

int ext4_vendor_request(int fd, unsigned long request, void* record) {
    if (g_test_request) return g_test_request(fd, request, record);
    bool* refused = kernel_refused(request);
    // With no table installed the kernel is asked again despite an earlier refusal.
    if (refused && *refused && g_request_table)
        return answer_with_table(g_request_table, fd, request, record);
    int ret = ioctl(fd, request, record);
    if (ret < 0 && errno == ENOTTY) {
        if (refused) *refused = true;
        return answer_with_table(g_request_table, fd, request, record);
    }
    return ret;
}

bool ext4_request_offered(int fd, unsigned long request) {
    int ret = g_test_request ? g_test_request(fd, request, nullptr) : ioctl(fd, request, nullptr);
    // A null record typically draws EFAULT from a kernel that knows the request, which counts as
    // offered; errno is read only after a negative result.
    return ret >= 0 || errno != ENOTTY;
}

ext4_request_source probe_ext4_requests(int mount_dir_fd, int donor_fd) {
    bool range = ext4_request_offered(mount_dir_fd, EXT4_IOC_GET_DEFRAG_RANGE);
    bool donor = ext4_request_offered(donor_fd, EXT4_IOC_ALLOC_DONOR);
    if (range && donor) return EXT4_REQUESTS_VENDOR;
    if (range || donor) return EXT4_REQUESTS_PARTIAL;
    if (ext4_request_offered(mount_dir_fd, FS_IOC_GETFSMAP)) return EXT4_REQUESTS_STANDINS;
    return EXT4_REQUESTS_NONE;
}

int sync_byte_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
#if defined(__arm__)
    // The flags come second so that each 64-bit value starts in an even register, as the ARM
    // calling convention requires, low word first: offset 0x100001000 is passed as 0x1000, then 1.
    return (int)syscall(__NR_arm_sync_file_range, fd, flags, (uint32_t)offset,
                        (uint32_t)((uint64_t)offset >> 32), (uint32_t)nbytes,
                        (uint32_t)((uint64_t)nbytes >> 32));
#else
    return (int)syscall(__NR_sync_file_range, fd, offset, nbytes, flags);
#endif
}

// The kernel's page-cache figures of a file range (Linux 6.5 on; the same
// number on every architecture, and in no header of API 27).
#if defined(__NR_cachestat)
static const long kSysCachestat = __NR_cachestat;
#else
static const long kSysCachestat = 451;
#endif
struct kernel_cachestat_range {
    uint64_t off;
    uint64_t len;  // 0: to the end of the file
};
struct kernel_cachestat {
    uint64_t nr_cache;
    uint64_t nr_dirty;
    uint64_t nr_writeback;
    uint64_t nr_evicted;
    uint64_t nr_recently_evicted;
};
static bool g_no_cachestat = false;

int cached_pages_in_range(int fd, off64_t offset, uint64_t length, uint64_t* pages) {
    if (g_no_cachestat) {
        errno = ENOSYS;
        return -1;
    }
    // A zero length is refused because cachestat would take it as reaching to the end of the file.
    if (offset < 0 || length == 0) {
        errno = EINVAL;
        return -1;
    }
    kernel_cachestat_range range = {(uint64_t)offset, length};
    kernel_cachestat stat = {};
    if (syscall(kSysCachestat, fd, &range, &stat, 0) != 0) {
        // Other errors may concern just this descriptor or range, so only ENOSYS stops later
        // calls.
        if (errno == ENOSYS) g_no_cachestat = true;
        return -1;
    }
    *pages = stat.nr_cache;
    return 0;
}

bool range_has_cached_page(int fd, off64_t offset, size_t length) {
    long page = sysconf(_SC_PAGESIZE);
    if (page < 1 || length == 0 || offset % page != 0) return true;
    uint64_t in_cache = 0;
    // Any failure of cachestat, not only a missing call, leads on to the mapping and mincore.
    if (cached_pages_in_range(fd, offset, length, &in_cache) == 0) return in_cache != 0;
    void* map = mmap64(nullptr, length, PROT_READ, MAP_SHARED, fd, offset);
    if (map == MAP_FAILED) return true;
    // One byte per page, rounded up: 10000 bytes with 4096-byte pages need 14095 / 4096 = 3
    // entries.
    std::vector<unsigned char> vec((length + (size_t)page - 1) / (size_t)page);
    // A failed mincore counts as cached, since the vector then says nothing.
    bool cached = mincore(map, length, vec.data()) != 0;
    // Only the lowest bit tells residency; mincore leaves the others undefined.
    for (unsigned char c : vec) cached = cached || (c & 1);
    munmap(map, length);
    return cached;
}

}  // namespace vorta
