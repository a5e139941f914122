// Mount point to block device: the device the kernel lists for a mount point
// in /proc/mounts, with one level of symbolic link resolved, so that its last
// path component is the kernel's device name (dm-0, sda17, loop3).
#pragma once

#include <stddef.h>

namespace vorta {

// Writes the device path of `mount_point` into `device_out` (`device_size`
// bytes, terminator included). 0 on success; -1 when nothing matches, the
// device cannot be examined, or the path does not fit.
int get_block_device(const char* mount_point, char* device_out, size_t device_size);

// The same over another mounts table, for tests.
int get_block_device_from(const char* mounts_path, const char* mount_point, char* device_out,
                          size_t device_size);

}  // namespace vorta
