// What the oldest platform the tool is built for (Android 8.1, API 27:
// bionic, its kernel headers, system/core and e2fsprogs 1.43.3) lacks, decided
// here once. Constants fixed by the kernel's or the disk's ABI are defined
// where the headers miss them; what a newer library adds is used only where
// the build has it, and has a stated fallback otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <android/log.h>
#include <ext2fs/ext2_fs.h>
#include <linux/types.h>

// lseek's data and hole search (kernel ABI since Linux 3.1; bionic's
// unistd.h names them only from API 28, its linux/fs.h always).
#ifndef SEEK_DATA
#define SEEK_DATA 3
#endif
#ifndef SEEK_HOLE
#define SEEK_HOLE 4
#endif

// The inode flag of a verity file (on-disk ABI; e2fsprogs names it from
// 1.45). A device kernel older than 5.4 never sets it, so the test is just
// always false there.
#ifndef EXT4_VERITY_FL
#define EXT4_VERITY_FL 0x00100000
#endif

// The live space map request, FS_IOC_GETFSMAP (kernel ABI since Linux 4.12;
// the 8.1 kernel headers predate it). On an older kernel the request answers
// ENOTTY or EINVAL, which the caller sees.
#if __has_include(<linux/fsmap.h>)
#include <linux/fsmap.h>
#else
#include <sys/ioctl.h>
struct fsmap {
    __u32 fmr_device;
    __u32 fmr_flags;
    __u64 fmr_physical;
    __u64 fmr_owner;
    __u64 fmr_offset;
    __u64 fmr_length;
    __u64 fmr_reserved[3];
};
struct fsmap_head {
    __u32 fmh_iflags;
    __u32 fmh_oflags;
    __u32 fmh_count;
    __u32 fmh_entries;
    __u64 fmh_reserved[6];
    struct fsmap fmh_keys[2];
    struct fsmap fmh_recs[];
};
static_assert(sizeof(struct fsmap) == 64, "fsmap");
static_assert(sizeof(struct fsmap_head) == 192, "fsmap_head");
static inline size_t fsmap_sizeof(unsigned int nr) {
    return sizeof(struct fsmap_head) + nr * sizeof(struct fsmap);
}
static inline void fsmap_advance(struct fsmap_head* head) {
    head->fmh_keys[0] = head->fmh_recs[head->fmh_entries - 1];
}
#define FMR_OF_LAST 0x20
#define FMR_OWNER(type, code) (((__u64)(type) << 32) | ((__u64)(code)&0xFFFFFFFFULL))
#define FMR_OWN_FREE FMR_OWNER(0, 1)
#define FMR_OWN_UNKNOWN FMR_OWNER(0, 2)
#define FMR_OWN_METADATA FMR_OWNER(0, 3)
#define FS_IOC_GETFSMAP _IOWR('X', 59, struct fsmap_head)
#endif

namespace vorta {

// A file handle as open_by_handle_at takes it (kernel ABI since Linux
// 2.6.39). Bionic has neither the call's wrapper nor the record, so the tool
// makes the call itself on every platform.
struct kernel_file_handle {
    uint32_t handle_bytes;
    int32_t handle_type;
    unsigned char f_handle[];
};
static_assert(offsetof(kernel_file_handle, handle_type) == 4, "kernel_file_handle");
static_assert(sizeof(kernel_file_handle) == 8, "kernel_file_handle");
inline int open_by_kernel_handle(int mount_fd, kernel_file_handle* handle, int flags) {
    return (int)syscall(__NR_open_by_handle_at, mount_fd, handle, flags);
}

// The orphan file's inode, which the superblock names from e2fsprogs 1.47
// on. A libext2fs without the field has no such feature either, and no
// kernel that a device running it has creates one: 0, no inode.
inline uint32_t superblock_orphan_file_inum(const struct ext2_super_block* sb) {
#ifdef EXT4_FEATURE_COMPAT_ORPHAN_FILE
    return sb->s_orphan_file_inum;
#else
    (void)sb;
    return 0;
#endif
}

// Whether liblog lets a process set its own Android log hook and minimum
// priority (liblog of API 30 on; Debian's build of it has both). Before
// that, the device's log properties (log.tag.*) decide what is kept.
#if !defined(__ANDROID__) || __ANDROID_API__ >= 30
#define VORTA_LIBLOG_HAS_LOGGER_HOOKS 1
#else
#define VORTA_LIBLOG_HAS_LOGGER_HOOKS 0
#endif

// The lowest priority the Android log passes on, where liblog has the call.
inline void android_log_set_minimum(int priority) {
#if VORTA_LIBLOG_HAS_LOGGER_HOOKS
    __android_log_set_minimum_priority(priority);
#else
    (void)priority;
#endif
}

}  // namespace vorta
