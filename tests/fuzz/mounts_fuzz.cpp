// The mounts table: get_block_device_from and get_mount_options_from over
// a fuzzed table, a fuzzed mount point and a fuzzed buffer size, against a
// reference reading of the table. The mount seen at the mount point is the
// last line whose mount directory, unescaped, is that path (trailing
// slashes aside); the device is its device field, unescaped, or that
// field's link target (a relative one taken from the link's directory), and
// no tmpfs. It must come back NUL-terminated within the buffer, or -1 when
// there is none, it cannot be examined or it does not fit; the options are
// that line's options field, unescaped.
//
// Input: one byte for the buffer size, the mount point up to the first
// newline, then the table. The scratch directory is the working directory
// while an input runs, and holds devices the table can name: "dev-a" and
// "dev-b" (files), "link-a" (a link to "dev-a-target"), "dir/link-b" (a
// link to "../dev-b") and "link-long" (a link whose target fills PATH_MAX -
// 1 bytes).

#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "run/shared/block_device.h"

namespace {

// The table's lines: one over 1022 characters (1023 with its newline) does
// not fit the reader's line and is passed over whole.
const size_t kLineMax = 1022;

std::string g_dir;
int g_start_dir = -1;  // where libFuzzer runs, for its own relative paths

bool is_space(char c) { return isspace((unsigned char)c) != 0; }

// The kernel's escapes in a field: a backslash and three octal digits, the
// first of them 0 to 3, stand for one byte.
std::string unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        auto octal = [&](size_t k, char top) {
            return k < field.size() && field[k] >= '0' && field[k] <= top;
        };
        if (field[i] == '\\' && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
            out += (char)((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                          (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A line of the table as the reader splits it: blank-separated fields, the
// first four of them named, then two numbers ("%d %d": an optional sign and
// digits each, blanks before either).
bool split_line(const std::string& line, std::string* device, std::string* dir,
                std::string* options) {
    size_t p = 0;
    std::vector<std::string> fields;
    for (int i = 0; i < 4; i++) {
        while (p < line.size() && is_space(line[p])) p++;
        size_t start = p;
        while (p < line.size() && !is_space(line[p])) p++;
        if (p == start) return false;
        fields.push_back(line.substr(start, p - start));
    }
    for (int i = 0; i < 2; i++) {
        while (p < line.size() && is_space(line[p])) p++;
        if (p < line.size() && (line[p] == '+' || line[p] == '-')) p++;
        if (p >= line.size() || !isdigit((unsigned char)line[p])) return false;
        while (p < line.size() && isdigit((unsigned char)line[p])) p++;
    }
    *device = fields[0];
    *dir = fields[1];
    *options = fields[3];
    return true;
}

struct Mount {
    std::string device, options;  // as listed
};

// The mount seen at `mount_point`; false when no line lists it.
bool seen_mount(const std::string& table, const std::string& mount_point, Mount* mount) {
    std::string wanted = mount_point;
    while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    bool found = false;
    size_t pos = 0;
    while (pos < table.size()) {
        size_t nl = table.find('\n', pos);
        size_t end = nl == std::string::npos ? table.size() : nl;
        std::string line = table.substr(pos, end - pos);
        pos = nl == std::string::npos ? table.size() : nl + 1;
        if (line.size() > kLineMax) continue;
        // The reader's line is a C string: it ends at a NUL.
        line.resize(strnlen(line.c_str(), line.size()));

        std::string device, dir, options;
        if (!split_line(line, &device, &dir, &options) || unescape(dir) != wanted) continue;
        *mount = {device, options};
        found = true;
    }
    return found;
}

// 0 and the expected device, or -1.
int reference(const std::string& table, const std::string& mount_point, size_t size,
              std::string* expected) {
    Mount m;
    if (!seen_mount(table, mount_point, &m)) return -1;
    if (m.device.size() <= 5 && std::string("tmpfs").compare(0, m.device.size(), m.device) == 0)
        return -1;
    std::string device = unescape(m.device);
    device.resize(strnlen(device.c_str(), device.size()));

    struct stat st;
    if (lstat(device.c_str(), &st) != 0) return -1;
    std::string result = device;
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(PATH_MAX + 1);
        ssize_t n = readlink(device.c_str(), target.data(), target.size());
        if (n < 0 || n >= PATH_MAX) return -1;
        result.assign(target.data(), (size_t)n);
        size_t slash = device.rfind('/');
        if (result[0] != '/' && slash != std::string::npos)
            result = device.substr(0, slash + 1) + result;
    }
    if (result.size() >= size) return -1;
    *expected = result;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorta_fuzz::silence_android_log();
    g_dir = vorta_fuzz::scratch_dir("mounts");
    g_start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_start_dir < 0) abort();
    vorta_fuzz::write_file(g_dir + "/dev-a", "");
    vorta_fuzz::write_file(g_dir + "/dev-b", "");
    if (symlink("dev-a-target", (g_dir + "/link-a").c_str()) != 0) abort();
    if (mkdir((g_dir + "/dir").c_str(), 0755) != 0) abort();
    if (symlink("../dev-b", (g_dir + "/dir/link-b").c_str()) != 0) abort();
    std::string long_target(PATH_MAX - 1, 'x');
    if (symlink(long_target.c_str(), (g_dir + "/link-long").c_str()) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Sizes around the devices' lengths, and the callers' 256 and 4096.
    size_t buffer_size = data[0] < 200 ? 1 + data[0] : data[0] < 230 ? 256 : 4096;
    std::string rest((const char*)data + 1, size - 1);
    size_t nl = rest.find('\n');
    if (nl == std::string::npos) return 0;
    std::string mount_point = rest.substr(0, nl);
    mount_point.resize(strnlen(mount_point.c_str(), mount_point.size()));
    std::string table = rest.substr(nl + 1);
    if (chdir(g_dir.c_str()) != 0) abort();
    vorta_fuzz::write_file("mounts", table);

    std::string expected;
    int want = reference(table, mount_point, buffer_size, &expected);

    // Exactly the caller's size, so that a write past it is caught.
    std::unique_ptr<char[]> device(new char[buffer_size]);
    memset(device.get(), 0x7f, buffer_size);
    int got =
            vorta::get_block_device_from("mounts", mount_point.c_str(), device.get(), buffer_size);
    FUZZ_CHECK(got == want, "result %d, reference %d", got, want);
    if (got == 0) {
        FUZZ_CHECK(memchr(device.get(), '\0', buffer_size) != nullptr, "no terminator");
        FUZZ_CHECK(expected == device.get(), "device \"%s\", reference \"%s\"", device.get(),
                   expected.c_str());
    }

    Mount m;
    bool listed = seen_mount(table, mount_point, &m);
    std::string options = "unchanged";
    int ret = vorta::get_mount_options_from("mounts", mount_point.c_str(), &options);
    FUZZ_CHECK(ret == (listed ? 0 : -1), "options result %d", ret);
    if (listed)
        FUZZ_CHECK(options == unescape(m.options), "options \"%s\", reference \"%s\"",
                   options.c_str(), unescape(m.options).c_str());
    if (fchdir(g_start_dir) != 0) abort();
    return 0;
}
