// The Linux property store: a fuzzed sequence of property_set,
// property_get and property_get_int32 calls against a model of the store, a
// map from valid keys to values of at most 91 bytes (a trailing newline not
// counted as part of one). Every set of a valid
// key and a value that fits must succeed and every other set fail, leaving
// the store as it was; every read answers what the model holds (or the
// default), never longer than 91 bytes and terminated within the caller's
// 92; and the directory holds one file per stored key and nothing else, so
// no write is left half done.

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "platform/properties.h"

namespace {

std::string g_dir;

// Keys name files: letters, digits and . _ - : @, not starting with a dot,
// under 256 bytes.
bool valid_key(const std::string& key) {
    if (key.empty() || key[0] == '.' || key.size() >= 256) return false;
    for (char c : key)
        if (!isalnum((unsigned char)c) && !strchr("._-:@", c)) return false;
    return true;
}

// As android-base's ParseInt reads a value: white space first, then
// decimal, or hexadecimal after "0x", and nothing after the number.
bool parse_int32(const std::string& text, int32_t* out) {
    size_t p = 0;
    while (p < text.size() && isspace((unsigned char)text[p])) p++;
    bool hex = text.compare(p, 2, "0x") == 0 || text.compare(p, 2, "0X") == 0;
    size_t q = p;
    bool negative = false;
    if (!hex && q < text.size() && (text[q] == '+' || text[q] == '-')) negative = text[q++] == '-';
    if (hex) q += 2;
    size_t digits = q;
    int64_t v = 0;
    for (; q < text.size(); q++) {
        unsigned char c = (unsigned char)text[q];
        int d = isdigit(c) ? c - '0' : hex && isxdigit(c) ? tolower(c) - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + d;
        if (v > (int64_t)INT32_MAX + 1) return false;
    }
    if (q == digits) return false;
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int32_t)v;
    return true;
}

const char* const kKeys[] = {
        "persist.sys.mem_log_level",
        "persist.sys.mem_clast_group",
        "a",
        "A-b_c:d@e.9",
        ".hidden",
        "",
        "a/b",
        "../escape",
        "with space",
        ".tmp.a.XXXXXX",
};

std::string key_from(FuzzedDataProvider& in) {
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    const size_t n = sizeof(kKeys) / sizeof(kKeys[0]);
    if (pick < n) return kKeys[pick];
    if (pick == 200) return std::string(255, 'k');
    if (pick == 201) return std::string(256, 'k');
    return in.ConsumeRandomLengthString(40);
}

// A value the way the calls see it: a C string.
std::string c_string(const std::string& s) { return s.substr(0, strnlen(s.c_str(), s.size())); }

void clear_store() {
    DIR* d = opendir(g_dir.c_str());
    if (!d) abort();
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        unlink((g_dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

std::set<std::string> stored_files() {
    std::set<std::string> names;
    DIR* d = opendir(g_dir.c_str());
    if (!d) abort();
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = vorta_fuzz::scratch_dir("properties");
    setenv("VORTA_PROPERTY_DIR", g_dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    clear_store();
    std::map<std::string, std::string> model;

    for (int op = 0; op < 32 && in.remaining_bytes() > 0; op++) {
        std::string key = c_string(key_from(in));
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: {
                std::string value = c_string(in.ConsumeRandomLengthString(120));
                bool accepted = valid_key(key) && value.size() < PROPERTY_VALUE_MAX;
                int ret = property_set(key.c_str(), value.c_str());
                FUZZ_CHECK(ret == (accepted ? 0 : -1), "set \"%s\" = \"%s\": %d", key.c_str(),
                           value.c_str(), ret);
                // A value that ends in a newline reads without it, as one
                // written by hand with echo does.
                if (!value.empty() && value.back() == '\n') value.pop_back();
                if (accepted) model[key] = value;
                break;
            }
            case 1: {
                bool has_default = in.ConsumeBool();
                std::string fallback = c_string(in.ConsumeRandomLengthString(120));
                auto it = model.find(key);
                // An empty stored value reads as unset.
                std::string want = it != model.end() && !it->second.empty() ? it->second
                                   : has_default ? fallback.substr(0, PROPERTY_VALUE_MAX - 1)
                                                 : "";
                std::unique_ptr<char[]> value(new char[PROPERTY_VALUE_MAX]);
                memset(value.get(), 0x7f, PROPERTY_VALUE_MAX);
                int len = property_get(key.c_str(), value.get(),
                                       has_default ? fallback.c_str() : nullptr);
                FUZZ_CHECK(len == (int)want.size(), "get \"%s\": length %d, model %zu", key.c_str(),
                           len, want.size());
                FUZZ_CHECK(memcmp(value.get(), want.c_str(), want.size() + 1) == 0,
                           "get \"%s\": value differs from the model", key.c_str());
                break;
            }
            case 2: {
                int32_t fallback = in.ConsumeIntegral<int32_t>();
                auto it = model.find(key);
                int32_t want = fallback;
                if (it != model.end()) parse_int32(it->second, &want);
                int32_t got = property_get_int32(key.c_str(), fallback);
                FUZZ_CHECK(got == want, "get_int32 \"%s\": %d, model %d", key.c_str(), got, want);
                break;
            }
        }
    }

    std::set<std::string> expected;
    for (const auto& kv : model) expected.insert(kv.first);
    FUZZ_CHECK(stored_files() == expected, "the directory holds other files than the keys");
    return 0;
}
