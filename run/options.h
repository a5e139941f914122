// The command line: the option table and its usage text, and the parse
// that turns argv into what main does next. Options that configure the
// logger (-A, -d, -o, -O) and the run's flags (-v, --dry-run) take effect as
// they are met, so an option after --frag-info, -h or -V is never looked at.
#pragma once

#include <stdint.h>

namespace vorta {

struct Options {
    uint32_t start_group = 0;
    uint32_t end_group = 0xFFFFFFFF;           // -1: the last group
    uint32_t max_compact_groups = 0xFFFFFFFF;  // -1: every group of the range
    int policy = 0;                            // POLICY_GREEDY
    const char* partition = nullptr;           // the first non-option argument
};

// What main does after the options.
enum option_action {
    OPTIONS_RUN,        // compact opts.partition
    OPTIONS_USAGE,      // print the usage text, exit 1 (-h or a faulty command line)
    OPTIONS_VERSION,    // -V: the version line was logged, exit 0
    OPTIONS_FRAG_INFO,  // --frag-info: print the report, exit 0
};

// Parses argv with getopt_long (and resets getopt's state first, so it can
// be called again); faults are logged in the tool's own words.
option_action parse_options(int argc, char** argv, Options* opts);

// Logs the usage text, one line per call; returns the exit status 1.
int usage();
// Logs "COMPACT: Ver: %s (%s)".
void log_version();

}  // namespace vorta
