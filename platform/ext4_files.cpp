#include "platform/ext4_files.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <android-base/unique_fd.h>

namespace vorta {

static const char kProcFsExt4[] = "/proc/fs/ext4";
static const char kSysFsExt4[] = "/sys/fs/ext4";
// The kernel's device names are far shorter (a disk name holds 32 bytes).
static const size_t kDeviceNameMax = 63;
// Counter files hold one number; a file this long is no counter.
static const size_t kCounterFileMax = 4096;

static std::string g_proc_fs_ext4 = kProcFsExt4;
static std::string g_sys_fs_ext4 = kSysFsExt4;

std::string block_device_name(const std::string& device_path) {
    size_t slash = device_path.rfind('/');
    return slash == std::string::npos ? device_path : device_path.substr(slash + 1);
}

static std::string kernel_name(const std::string& device_path) {
    std::string name = block_device_name(device_path);
    if (name.size() > kDeviceNameMax) name.resize(kDeviceNameMax);
    return name;
}

std::string mb_groups_path(const std::string& device_path) {
    return g_proc_fs_ext4 + "/" + kernel_name(device_path) + "/mb_groups";
}

std::string lifetime_write_kbytes_path(const std::string& device_path) {
    return g_sys_fs_ext4 + "/" + kernel_name(device_path) + "/lifetime_write_kbytes";
}

void set_ext4_files_dirs(const std::string& proc_fs_ext4, const std::string& sys_fs_ext4) {
    g_proc_fs_ext4 = proc_fs_ext4.empty() ? kProcFsExt4 : proc_fs_ext4;
    g_sys_fs_ext4 = sys_fs_ext4.empty() ? kSysFsExt4 : sys_fs_ext4;
}

// The kernel prints these rows with %u, so every number fits; what sscanf
// reports is which fields a line has, which the strict form's callers log.
int scan_mb_groups_row_strict(const char* line, mb_groups_row* row) {
    // NOLINTNEXTLINE(cert-err34-c)
    return sscanf(line, "#%u%*[ ]: %u%*[ ]%u", &row->group, &row->free, &row->frags);
}

bool parse_mb_groups_row(const char* line, mb_groups_row* row) {
    // NOLINTNEXTLINE(cert-err34-c)
    return sscanf(line, "#%u :%u%u%u", &row->group, &row->free, &row->frags, &row->first) == 4;
}

bool mb_groups_row_group(const char* line, uint32_t* group) {
    // NOLINTNEXTLINE(cert-err34-c)
    return sscanf(line, "#%u", group) == 1;
}

bool read_counter_file(const std::string& path, uint64_t* value) {
    *value = 0;
    android::base::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) return false;
    char buf[kCounterFileMax];
    size_t got = 0;
    for (;;) {
        ssize_t n = TEMP_FAILURE_RETRY(read(fd.get(), buf + got, sizeof(buf) - got));
        if (n <= 0) break;
        got += (size_t)n;
        if (got == sizeof(buf)) break;
    }
    // Parsed by hand: stream and strtoull parsing accept a sign and wrap a
    // negative number round to a huge count.
    size_t i = 0;
    while (i < got && isspace((unsigned char)buf[i])) i++;
    uint64_t v = 0;
    for (; i < got && isdigit((unsigned char)buf[i]); i++) {
        uint64_t digit = (uint64_t)(buf[i] - '0');
        if (v > (UINT64_MAX - digit) / 10) return true;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

}  // namespace vorta
