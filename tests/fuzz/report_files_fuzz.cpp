// The report's file readers over a fuzzed file: readFileHeader must answer
// the file's first 4096 bytes up to its first NUL, and read_counter_file
// the decimal number the file begins with after white space (its first
// 4096 bytes), or 0 when there is none or it does not fit 64 bits. A file
// that cannot be opened gives an empty header and no counter.

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fraginfo/frag_info_internal.h"
#include "fuzz_support.h"
#include "platform/ext4_files.h"

namespace {

const size_t kFileMax = 4096;

std::string g_dir;

uint64_t counter_reference(const std::string& content) {
    std::string head = content.substr(0, kFileMax);
    size_t p = 0;
    while (p < head.size() && isspace((unsigned char)head[p])) p++;
    unsigned __int128 v = 0;
    for (; p < head.size() && isdigit((unsigned char)head[p]); p++) {
        v = v * 10 + (unsigned)(head[p] - '0');
        if (v > UINT64_MAX) return 0;
    }
    return (uint64_t)v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = vorta_fuzz::scratch_dir("report-files");
    uint64_t value = 7;
    FUZZ_CHECK(vorta::readFileHeader(g_dir + "/missing").empty(), "header of a missing file");
    FUZZ_CHECK(!vorta::read_counter_file(g_dir + "/missing", &value) && value == 0,
               "counter of a missing file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string content((const char*)data, size);
    std::string path = g_dir + "/file";
    vorta_fuzz::write_file(path, content);

    std::string head = content.substr(0, kFileMax);
    std::string want_header = head.substr(0, strnlen(head.c_str(), head.size()));
    std::string header = vorta::readFileHeader(path);
    FUZZ_CHECK(header == want_header, "header of %zu bytes, reference %zu", header.size(),
               want_header.size());

    uint64_t value = 1;
    FUZZ_CHECK(vorta::read_counter_file(path, &value), "counter file not read");
    uint64_t want = counter_reference(content);
    FUZZ_CHECK(value == want, "counter %llu, reference %llu", (unsigned long long)value,
               (unsigned long long)want);
    return 0;
}
