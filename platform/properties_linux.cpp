// Linux store for system properties: one file per property, named by its key,
// in one directory. A value is replaced by writing a temporary file in the
// same directory and renaming it over the old one, so a reader sees either
// the old or the new value, never a torn one.

#include "platform/properties.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <android-base/file.h>
#include <android-base/parseint.h>
#include <android-base/unique_fd.h>

using android::base::unique_fd;

namespace vorta {

static const char kDefaultPropertyDir[] = "/var/lib/vorta/properties";

const char* property_store_dir() {
    const char* dir = getenv("VORTA_PROPERTY_DIR");
    return (dir && *dir) ? dir : kDefaultPropertyDir;
}

// Keys name files, so only the characters property keys use are allowed:
// nothing that could climb out of the store or name a hidden temporary.
static bool property_key_valid(const char* key) {
    if (!key || !*key || key[0] == '.' || strlen(key) >= 256) return false;
    for (const char* p = key; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || c == ':' || c == '@';
        if (!ok) return false;
    }
    return true;
}

static bool mkdir_parents(const std::string& dir) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Reads the stored value; false when the property is unset. Only a regular
// file holds a value: a FIFO planted in the store would block the open and
// the read of every invocation, and opening a device can have effects of
// its own, so the name is looked at before it is opened, opened so that it
// can neither block nor lead elsewhere, and the descriptor checked again.
static bool property_read(const char* key, std::string* out) {
    if (!property_key_valid(key)) return false;
    unique_fd dir(open(property_store_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return false;
    struct stat st;
    if (fstatat(dir.get(), key, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    unique_fd fd(openat(dir.get(), key, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // One byte more than a value holds, for the line end of a value
    // written by hand.
    char buf[PROPERTY_VALUE_MAX + 1];
    ssize_t n = TEMP_FAILURE_RETRY(read(fd.get(), buf, sizeof(buf) - 1));
    if (n < 0) return false;
    buf[n] = '\0';
    size_t len = strnlen(buf, (size_t)n);
    // A value written with echo ends in a newline, which Android's values
    // never hold.
    if (len > 0 && buf[len - 1] == '\n') len--;
    if (len > PROPERTY_VALUE_MAX - 1) len = PROPERTY_VALUE_MAX - 1;
    out->assign(buf, len);
    return true;
}

}  // namespace vorta

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::string stored;
    const char* src = nullptr;
    size_t len = 0;
    if (vorta::property_read(key, &stored) && !stored.empty()) {
        src = stored.c_str();
        len = stored.size();
    } else if (default_value) {
        src = default_value;
        len = strnlen(default_value, PROPERTY_VALUE_MAX - 1);
    }
    if (src) memcpy(value, src, len);
    value[len] = '\0';
    return (int)len;
}

extern "C" int32_t property_get_int32(const char* key, int32_t default_value) {
    std::string stored;
    if (!vorta::property_read(key, &stored)) return default_value;
    int32_t v;
    if (!android::base::ParseInt(stored, &v)) return default_value;
    return v;
}

extern "C" int property_set(const char* key, const char* value) {
    if (!vorta::property_key_valid(key) || !value) return -1;
    size_t len = strlen(value);
    if (len >= PROPERTY_VALUE_MAX) return -1;

    std::string dir = vorta::property_store_dir();
    if (!vorta::mkdir_parents(dir)) return -1;
    // The key is not part of the temporary name: a key may be as long as a
    // file name can be, and the name must stay hidden (keys never start
    // with a dot).
    std::string tmp = dir + "/.tmp.XXXXXX";
    unique_fd fd(mkostemp(&tmp[0], O_CLOEXEC));
    if (fd < 0) return -1;
    bool ok = android::base::WriteFully(fd.get(), value, len) && fchmod(fd.get(), 0644) == 0 &&
              fsync(fd.get()) == 0;
    fd.reset();
    if (!ok || rename(tmp.c_str(), (dir + "/" + key).c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}
