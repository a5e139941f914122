// Mount point to block device resolution over /proc/mounts.

#include "run/shared/block_device.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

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
// so one of any length the kernel allows is either read whole or refused. A
// relative target names a place relative to the link's own directory
// (/dev/block/mapper/userdata -> ../dm-0), so it is joined to that.
static int resolve_device(const char* dev, char* device_out, size_t device_size) {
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
    std::string path = target;
    const char* slash = strrchr(dev, '/');
    if (target[0] != '/' && slash) path = std::string(dev, (size_t)(slash - dev + 1)) + target;
    return copy_device(path.c_str(), device_out, device_size);
}

// The kernel writes blanks, tabs, newlines and backslashes in the fields of
// the mounts table as three octal digits after a backslash.
static std::string unescape_mounts_field(const char* field) {
    std::string out;
    for (const char* p = field; *p; p++) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            out += (char)((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

namespace {

struct mount_line {
    std::string device;  // as listed, escapes left in place
    std::string options;
};

}  // namespace

// The mount seen at `mount_point`: the last line of the table whose mount
// directory is exactly that path (trailing slashes aside). A directory that
// merely begins with it (/data2 for /data) is another mount, and of several
// mounts stacked at one directory only the last one listed is visible.
static bool find_mount(const char* mounts_path, const char* mount_point, mount_line* found) {
    std::unique_ptr<FILE, FileCloser> fp(fopen(mounts_path, "re"));
    if (!fp || !mount_point) return false;

    std::string wanted = mount_point;
    while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    bool any = false;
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
        int type_start, type_end, opts_start = 0, opts_end = 0, freq, passno;
        // The two numbers only have to be there; their values are not used.
        // NOLINTNEXTLINE(cert-err34-c)
        if (sscanf(line, " %n%*s%n %n%*s%n %n%*s%n %n%*s%n %d %d", &dev_start, &dev_end, &dir_start,
                   &dir_end, &type_start, &type_end, &opts_start, &opts_end, &freq, &passno) != 2)
            continue;
        line[dev_end] = '\0';
        line[dir_end] = '\0';
        line[opts_end] = '\0';
        if (unescape_mounts_field(line + dir_start) != wanted) continue;
        found->device = line + dev_start;
        found->options = line + opts_start;
        any = true;
    }
    return any;
}

int get_block_device_from(const char* mounts_path, const char* mount_point, char* device_out,
                          size_t device_size) {
    if (!device_out || device_size == 0) return -1;
    mount_line m;
    if (!find_mount(mounts_path, mount_point, &m)) return -1;
    // A tmpfs seen at the directory has no device.
    if (strncmp(m.device.c_str(), "tmpfs", m.device.size()) == 0) return -1;

    __android_log_print(ANDROID_LOG_DEBUG, kTag, "block device path is %s", m.device.c_str());
    std::string dev = unescape_mounts_field(m.device.c_str());
    return resolve_device(dev.c_str(), device_out, device_size) == 0 ? 0 : -1;
}

// The device found must be the one the mount point's files live on: a
// mounts line for a directory that another mount has since covered (from
// above or at a parent) names a filesystem the path no longer reaches, and
// its metadata would be read for the wrong files.
static int check_device_of(const char* device, const char* mount_point) {
    struct stat dev_st, mount_st;
    if (stat(device, &dev_st) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "stat error on %s(%s)", device,
                            strerror(errno));
        return -1;
    }
    if (stat(mount_point, &mount_st) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "stat error on %s(%s)", mount_point,
                            strerror(errno));
        return -1;
    }
    if (!S_ISBLK(dev_st.st_mode) || dev_st.st_rdev != mount_st.st_dev) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s is not the device %s is on", device,
                            mount_point);
        return -1;
    }
    return 0;
}

int get_block_device(const char* mount_point, char* device_out, size_t device_size) {
    if (get_block_device_from(kProcMounts, mount_point, device_out, device_size) != 0) return -1;
    if (check_device_of(device_out, mount_point) != 0) {
        device_out[0] = '\0';
        return -1;
    }
    return 0;
}

int get_mount_options_from(const char* mounts_path, const char* mount_point, std::string* options) {
    mount_line m;
    if (!find_mount(mounts_path, mount_point, &m)) return -1;
    *options = unescape_mounts_field(m.options.c_str());
    return 0;
}

int get_mount_options(const char* mount_point, std::string* options) {
    return get_mount_options_from(kProcMounts, mount_point, options);
}

}  // namespace vorta
