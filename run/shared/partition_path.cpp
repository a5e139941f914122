/*
 * Checks a path by its text alone, then walks it with one openat per component, each relative to
 * the descriptor of the directory before it. open_partition_dir reads the device number from the
 * mount point and hands it to open_partition_dir_at, which compares every directory it enters
 * against it. The caller owns the descriptor returned.
 */
#include "run/shared/partition_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include <utility>

#include <android-base/unique_fd.h>

using android::base::unique_fd;

namespace vorta {

static bool is_dot_entry(const char* name, size_t len) {
    return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

bool partition_path_is_clean(const char* path) {
    if (!path || path[0] != '/') return false;
    const char* p = path + 1;
    // A second leading slash is skipped, so "//name" passes, while "///name" leaves an empty first
    // component and is refused in the loop.
    if (*p == '/') p++;
    // "/" is the top itself; "//" names nothing in it.
    if (*p == '\0') return p == path + 1;
    for (;;) {
        const char* slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        // A trailing slash fails here too: after "/a/" the last component has length 0.
        if (len == 0 || is_dot_entry(p, len)) return false;
        if (!slash) return true;
        p = slash + 1;
    }
}

int open_partition_dir(const char* partition, const char* dir) {
    if (!partition_path_is_clean(dir)) {
        errno = EINVAL;
        return -1;
    }
    unique_fd fd(open(partition, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat top;
    if (fd < 0 || fstat(fd.get(), &top) != 0) return -1;
    if (strspn(dir, "/") == strlen(dir)) return fd.release();
    return open_partition_dir_at(fd.get(), top.st_dev, dir);
}

int open_partition_dir_at(int from, dev_t dev, const char* dir) {
    if (!partition_path_is_clean(dir)) {
        errno = EINVAL;
        return -1;
    }
    unique_fd fd;
    int at = from;
    char name[NAME_MAX + 1];
    const char* p = dir;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        const char* slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(name, p, len);
        name[len] = '\0';
        // O_DIRECTORY with O_NOFOLLOW refuses a link with ENOTDIR instead of
        // following it.
        unique_fd next(openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (next < 0 || fstat(next.get(), &st) != 0) return -1;
        // A filesystem mounted on a component shows up as a different st_dev, even though no link
        // was followed.
        if (st.st_dev != dev) {
            errno = EXDEV;
            return -1;
        }
        // The move closes the parent only after openat has used it; `from` is never held by fd, so
        // it stays open for the caller.
        fd = std::move(next);
        at = fd.get();
        p += len;
    }
    // No component: `from` itself, as a descriptor of its own.
    if (fd < 0) return fcntl(from, F_DUPFD_CLOEXEC, 0);
    return fd.release();
}

}  // namespace vorta
