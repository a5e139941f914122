// The rows of mb_groups: the strict form (group selection), the tolerant
// form (run record) and the group number alone, over one fuzzed line,
// against a reference reading of each grammar.
//
// The kernel writes "#%-5u: %-5u %-5u %-5u [ ...": unsigned decimal numbers.
// Where the reference reads a row, each reader must read it with the same
// numbers; where a reader reads one the reference does not, the line must
// hold what sscanf's %u takes and the kernel never writes: a sign, or a
// number beyond 32 bits.

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "platform/ext4_files.h"

namespace {

class Reader {
  public:
    explicit Reader(const std::string& s) : s_(s) {}

    bool literal(char c) {
        if (p_ >= s_.size() || s_[p_] != c) return false;
        p_++;
        return true;
    }
    // Any white space, as a scanf directive or %u skips it.
    void spaces() {
        while (p_ < s_.size() && isspace((unsigned char)s_[p_])) p_++;
    }
    // One or more blanks, as %*[ ] takes them.
    bool blanks() {
        size_t start = p_;
        while (p_ < s_.size() && s_[p_] == ' ') p_++;
        return p_ > start;
    }
    // Leading white space, then unsigned decimal digits that fit 32 bits.
    bool number(uint32_t* value) {
        spaces();
        size_t start = p_;
        uint64_t v = 0;
        while (p_ < s_.size() && isdigit((unsigned char)s_[p_])) {
            v = v * 10 + (uint64_t)(s_[p_] - '0');
            if (v > UINT32_MAX) return false;
            p_++;
        }
        *value = (uint32_t)v;
        return p_ > start;
    }
    bool at_space() const { return p_ < s_.size() && isspace((unsigned char)s_[p_]); }

  private:
    const std::string& s_;
    size_t p_ = 0;
};

// "#%u%*[ ]: %u%*[ ]%u"
bool strict_reference(const std::string& line, vorta::mb_groups_row* row) {
    Reader r(line);
    return r.literal('#') && r.number(&row->group) && r.blanks() && r.literal(':') &&
           r.number(&row->free) && r.blanks() && r.number(&row->frags);
}

// "#%u :%u%u%u": numbers after the first need white space before them,
// or the one before would have taken their digits.
bool tolerant_reference(const std::string& line, vorta::mb_groups_row* row) {
    Reader r(line);
    if (!r.literal('#') || !r.number(&row->group)) return false;
    r.spaces();
    if (!r.literal(':') || !r.number(&row->free)) return false;
    if (!r.at_space() || !r.number(&row->frags)) return false;
    return r.at_space() && r.number(&row->first);
}

// "#%u"
bool group_reference(const std::string& line, uint32_t* group) {
    Reader r(line);
    return r.literal('#') && r.number(group);
}

// What %u reads and the reference refuses: a sign, or more digits than 32
// bits hold.
bool beyond_the_kernel(const std::string& line) {
    if (line.find_first_of("+-") != std::string::npos) return true;
    size_t run = 0;
    for (char c : line) {
        run = isdigit((unsigned char)c) ? run + 1 : 0;
        if (run >= 10) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A line as the readers get it from fgets: a C string.
    std::string line((const char*)data, strnlen((const char*)data, size));
    bool lenient = beyond_the_kernel(line);

    vorta::mb_groups_row want, got;
    bool want_strict = strict_reference(line, &want);
    int fields = vorta::scan_mb_groups_row_strict(line.c_str(), &got);
    FUZZ_CHECK(fields <= 3, "strict form read %d fields", fields);
    if (want_strict) {
        FUZZ_CHECK(fields == 3, "strict form read %d fields of a row", fields);
        FUZZ_CHECK(got.group == want.group && got.free == want.free && got.frags == want.frags,
                   "strict form read %u %u %u, reference %u %u %u", got.group, got.free, got.frags,
                   want.group, want.free, want.frags);
    } else {
        FUZZ_CHECK(fields < 3 || lenient, "strict form read a row the reference refuses");
    }

    vorta::mb_groups_row want_t, got_t;
    bool want_tolerant = tolerant_reference(line, &want_t);
    bool tolerant = vorta::parse_mb_groups_row(line.c_str(), &got_t);
    if (want_tolerant) {
        FUZZ_CHECK(tolerant, "tolerant form refused a row");
        FUZZ_CHECK(got_t.group == want_t.group && got_t.free == want_t.free &&
                           got_t.frags == want_t.frags && got_t.first == want_t.first,
                   "tolerant form read %u %u %u %u, reference %u %u %u %u", got_t.group, got_t.free,
                   got_t.frags, got_t.first, want_t.group, want_t.free, want_t.frags, want_t.first);
    } else {
        FUZZ_CHECK(!tolerant || lenient, "tolerant form read a row the reference refuses");
    }

    uint32_t want_group = 0, got_group = 0;
    bool want_g = group_reference(line, &want_group);
    bool group = vorta::mb_groups_row_group(line.c_str(), &got_group);
    if (want_g) {
        FUZZ_CHECK(group && got_group == want_group, "group %u, reference %u", got_group,
                   want_group);
    } else {
        FUZZ_CHECK(!group || lenient, "group read from a line the reference refuses");
    }
    return 0;
}
