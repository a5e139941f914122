/*
 * Issues ext4 ioctls, with a fallback for unsupported requests, and the raw writeback system call.
 */
#include "compact/ext4_requests.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/vendor_ext4.h"

namespace vorta {

int ext4_vendor_request(int fd, unsigned long request, void* record) {
    int ret = ioctl(fd, request, record);
    // Only ENOTTY, an unknown request, falls back; other errors reach the caller.
    if (ret < 0 && errno == ENOTTY) return vendor_request_standin(fd, request, record);
    return ret;
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
#if defined(__arm__)
    // Flags go second so each 64-bit value, low half first, starts in an even register: r2, r4.
    return (int)syscall(__NR_arm_sync_file_range, fd, flags, (uint32_t)offset,
                        (uint32_t)((uint64_t)offset >> 32), (uint32_t)nbytes,
                        (uint32_t)((uint64_t)nbytes >> 32));
#else
    return (int)syscall(__NR_sync_file_range, fd, offset, nbytes, flags);
#endif
}

}  // namespace vorta
