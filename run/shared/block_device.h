// Mount point to block device: the device the kernel lists for a mount point
// in /proc/mounts, with one level of symbolic link resolved, so that its last
// path component is the kernel's device name (dm-0, sda17, loop3).
#pragma once

#include <stddef.h>

#include <string>

namespace vorta {

// Writes the device path of `mount_point` into `device_out` (`device_size`
// bytes, terminator included): the device of the mount seen there (the last
// mounts line whose directory is exactly that path), a relative link target
// taken relative to the link's directory. 0 on success; -1 when nothing
// matches, the device cannot be examined, the path does not fit, or the
// device is not the one the mount point's files live on (st_rdev against
// st_dev).
int get_block_device(const char* mount_point, char* device_out, size_t device_size);

// The same over another mounts table, for tests; the device is not checked
// against the mount point.
int get_block_device_from(const char* mounts_path, const char* mount_point, char* device_out,
                          size_t device_size);

// The options field of the same mount ("rw,noatime,data=ordered"); 0, or -1
// when no mount is listed at `mount_point`.
int get_mount_options(const char* mount_point, std::string* options);
int get_mount_options_from(const char* mounts_path, const char* mount_point, std::string* options);

}  // namespace vorta
