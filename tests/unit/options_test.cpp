// The numeric option arguments, read in-process so that the 32-bit ARM run
// checks them too: read as atoi reads them, and alike on every target.

#include <string>
#include <vector>

#include "run/options.h"
#include "test_support.h"

using namespace vorta;

namespace {

// Parses `args` after the program name; the range's other end is left at
// its widest, so the range check never refuses.
Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vorta");
    args.push_back("/mnt");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(&arg[0]);
    Options opts;
    EXPECT_EQ(OPTIONS_RUN, parse_options((int)argv.size(), argv.data(), &opts));
    return opts;
}

}  // namespace

TEST(OptionNumbers, ReadAsAtoiDoesAndAlikeOnEveryTarget) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    const std::vector<Case> cases = {
            {"7", 7},
            {"  12", 12},
            {"+3", 3},
            {"12abc", 12},
            {"abc", 0},
            {"", 0},
            {"-1", 0xFFFFFFFF},
            {"-2", 0xFFFFFFFE},
            {"2147483647", 2147483647},
            // Beyond int: 32-bit ARM's atoi would clamp these to 2147483647.
            {"3000000000", 3000000000u},
            {"4294967295", 0xFFFFFFFF},
            {"4294967296", 0},
            {"5000000000", 705032704},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, parse({"-s", c.text, "-e", "-1"}).start_group) << c.text;
        EXPECT_EQ(c.value, parse({"-e", c.text}).end_group) << c.text;
        EXPECT_EQ(c.value, parse({"-m", c.text}).max_compact_groups) << c.text;
    }
}
