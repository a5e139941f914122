// Mount point to block device resolution over /proc/mounts.

#include "run/shared/block_device.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/android_log.h"

namespace vorta {

static const char kTag[] = "VoviZuvozad";
static const char kProcMounts[] = "/proc/mounts";
// A line of the mounts table, and the device path it can carry, is shorter.
static const size_t kMountsLineMax = 1024;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

static int copy_device(const char* src, char* device_out, size_t device_size) {
    size_t len = strlen(src);
    if (len >= device_size) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "device path %s does not fit %zu bytes", src,
                            device_size);
        return -1;
    }
    memcpy(device_out, src, len + 1);
    return 0;
}

// Resolves one level of link. Link targets are read with a PATH_MAX buffer,
// so one of any length the kernel allows is either read whole or refused.
static int resolve_device(char* dev, char* device_out, size_t device_size) {
    struct stat st;
    if (lstat(dev, &st) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "stat error on %s(%s)", dev, strerror(errno));
        return -1;
    }
    if (!S_ISLNK(st.st_mode)) return copy_device(dev, device_out, device_size);

    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s is a symlink", dev);
    char target[PATH_MAX];
    ssize_t n = readlink(dev, target, sizeof(target));
    if (n >= (ssize_t)sizeof(target)) {
        errno = ENAMETOOLONG;
        n = -1;
    }
    if (n < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "readlink error on %s(%s)", dev,
                            strerror(errno));
        return -1;
    }
    target[n] = '\0';
    return copy_device(target, device_out, device_size);
}

int get_block_device_from(const char* mounts_path, const char* mount_point, char* device_out,
                          size_t device_size) {
    std::unique_ptr<FILE, FileCloser> fp(fopen(mounts_path, "re"));
    if (!fp || !mount_point || !device_out || device_size == 0) return -1;

    size_t prefix_len = strlen(mount_point);
    char line[kMountsLineMax];
    for (;;) {
        // fgets puts its terminator in the last byte only when what it read
        // filled the buffer; strlen cannot tell, as a NUL in the line hides
        // its length.
        line[sizeof(line) - 1] = '\n';
        if (!fgets(line, sizeof(line), fp.get())) break;
        if (line[sizeof(line) - 1] == '\0' && line[sizeof(line) - 2] != '\n') {
            // Over-long line: drop the rest of it too, so its tail is never
            // taken for a line of its own.
            int c;
            while ((c = fgetc(fp.get())) != EOF && c != '\n') {
            }
            continue;
        }
        int dev_start = 0, dev_end = 0, dir_start = 0, dir_end = 0;
        int type_start, type_end, opts_start, opts_end, freq, passno;
        // The two numbers only have to be there; their values are not used.
        // NOLINTNEXTLINE(cert-err34-c)
        if (sscanf(line, " %n%*s%n %n%*s%n %n%*s%n %n%*s%n %d %d", &dev_start, &dev_end, &dir_start,
                   &dir_end, &type_start, &type_end, &opts_start, &opts_end, &freq, &passno) != 2)
            continue;
        line[dev_end] = '\0';
        line[dir_end] = '\0';
        char* dev = line + dev_start;
        const char* dir = line + dir_start;

        if (strncmp(dir, mount_point, prefix_len) != 0) continue;
        if (strncmp(dev, "tmpfs", strlen(dev)) == 0) continue;

        __android_log_print(ANDROID_LOG_DEBUG, kTag, "block device path is %s", dev);
        return resolve_device(dev, device_out, device_size) == 0 ? 0 : -1;
    }
    return -1;
}

int get_block_device(const char* mount_point, char* device_out, size_t device_size) {
    return get_block_device_from(kProcMounts, mount_point, device_out, device_size);
}

}  // namespace vorta
