// The numeric option arguments, read in-process so that the 32-bit ARM run
// checks them too: the same numbers accepted, and read alike, on every
// target, long and int of 32 bits or not.

#include <string>
#include <vector>

#include "logging/log.h"
#include "run/options.h"
#include "test_support.h"

using namespace vorta;

namespace {

// Parses `args` after the program name, with a partition after them.
option_action parse(std::vector<std::string> args, Options* opts) {
    args.insert(args.begin(), "vorta");
    args.push_back("/mnt");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(&arg[0]);
    return parse_options((int)argv.size(), argv.data(), opts);
}

}  // namespace

TEST(OptionNumbers, AcceptedAndReadAlikeOnEveryTarget) {
    struct Case {
        const char* text;
        bool accepted;
        uint32_t value;
    };
    const std::vector<Case> cases = {
            {"7", true, 7},
            {"0", true, 0},
            {"-0", true, 0},
            {"-1", true, 0xFFFFFFFF},
            {"2147483647", true, 2147483647},
            // Beyond a 32-bit long: read whole, not clamped.
            {"3000000000", true, 3000000000u},
            {"4294967295", true, 0xFFFFFFFF},
            {"-2147483648", true, 0x80000000},
            {"4294967296", false, 0},
            {"-2147483649", false, 0},
            {"99999999999999999999", false, 0},
            {"12abc", false, 0},
            {"", false, 0},
    };
    for (const auto& c : cases) {
        Options opts;
        // The other end of each range is left at its widest, so that the
        // range check never refuses.
        option_action start = parse({"-s", c.text, "-e", "-1"}, &opts);
        EXPECT_EQ(c.accepted ? OPTIONS_RUN : OPTIONS_USAGE, start) << c.text;
        if (c.accepted) {
            EXPECT_EQ(c.value, opts.start_group) << c.text;
        }
        option_action end = parse({"-e", c.text}, &opts);
        EXPECT_EQ(c.accepted ? OPTIONS_RUN : OPTIONS_USAGE, end) << c.text;
        if (c.accepted) {
            EXPECT_EQ(c.value, opts.end_group) << c.text;
        }
        option_action max = parse({"-m", c.text}, &opts);
        EXPECT_EQ(c.accepted ? OPTIONS_RUN : OPTIONS_USAGE, max) << c.text;
        if (c.accepted) {
            EXPECT_EQ(c.value, opts.max_compact_groups) << c.text;
        }
    }
}

// -d takes exactly the levels its usage line names; anything else is a
// faulty command line, as a faulty number is for -s, -e and -m.
TEST(OptionLogLevel, OnlyTheNamedLevelsAreAccepted) {
    const int level = log.logLevel;
    struct Case {
        const char* text;
        bool accepted;
    };
    const std::vector<Case> cases = {
            {"0", true},    {"1", true}, {"2", true},   {"9", false},  {"3", false},
            {"abc", false}, {"", false}, {"-1", false}, {"02", false}, {"1x", false},
    };
    for (const auto& c : cases) {
        Options opts;
        EXPECT_EQ(c.accepted ? OPTIONS_RUN : OPTIONS_USAGE, parse({"-d", c.text}, &opts)) << c.text;
    }
    log.logLevel = level;
}

// The run's log subdirectory is made below the log root: its name must be
// one path component, or it could name a directory anywhere.
TEST(OptionLogDirName, OnlyOnePathComponentIsAccepted) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const std::vector<Case> cases = {
            {"run1", true},   {"210101-000000", true},
            {"..name", true}, {"../../escape", false},
            {"..", false},    {".", false},
            {"", false},      {"a/b", false},
            {"/tmp", false},  {"name/", false},
    };
    for (const auto& c : cases) {
        Options opts;
        EXPECT_EQ(c.accepted ? OPTIONS_RUN : OPTIONS_USAGE, parse({"-O", c.text}, &opts)) << c.text;
    }
    log.setLogDirPath("");
}
