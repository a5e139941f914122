#include "platform/ext4_requests.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorta {

static const standin_context* g_standin_context = nullptr;
static vendor_request_fn g_test_request = nullptr;

void set_vendor_request_for_tests(vendor_request_fn fn) { g_test_request = fn; }

void set_standin_context(const standin_context* context) { g_standin_context = context; }

void defrag_range_clear(ext4_defrag_range* range, uint32_t group) {
    memset(range, 0, sizeof(*range));
    range->group = group;
}

bool defrag_range_is_cleared(const ext4_defrag_range& r) {
    return r.free_start == 0 && r.free_end == 0 && r.used_start == 0 && r.used_end == 0 &&
           r.length == 0;
}

void defrag_range_move_refused(uint32_t group, uint32_t ino) {
    if (!g_test_request) standin_move_refused(g_standin_context, group, ino);
}

int ext4_vendor_request(int fd, unsigned long request, void* record) {
    if (g_test_request) return g_test_request(fd, request, record);
    int ret = ioctl(fd, request, record);
    if (ret < 0 && errno == ENOTTY)
        return vendor_request_standin(g_standin_context, fd, request, record);
    return ret;
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
#if defined(__arm__)
    return (int)syscall(__NR_arm_sync_file_range, fd, flags, (uint32_t)offset,
                        (uint32_t)((uint64_t)offset >> 32), (uint32_t)nbytes,
                        (uint32_t)((uint64_t)nbytes >> 32));
#else
    return (int)syscall(__NR_sync_file_range, fd, offset, nbytes, flags);
#endif
}

}  // namespace vorta
