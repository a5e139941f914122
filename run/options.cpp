#include "run/options.h"

#include <getopt.h>
#include <stdlib.h>

#include "compact/group_select.h"
#include "logging/log.h"
#include "run/shared/run_state.h"

namespace vorta {

namespace {

// The option table and the usage text sit together so they cannot drift.
const char kShortOptions[] = "Ad:e:hm:o:O:p:s:vV";
enum { OPT_DRY_RUN = 256, OPT_FRAG_INFO };
const struct option kLongOptions[] = {
        {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
        {"frag-info", no_argument, nullptr, OPT_FRAG_INFO},
        {nullptr, 0, nullptr, 0},
};
const char* const kUsage[] = {
        "Usage: vorta [options...] <partition>",
        "Options:",
        "  -A log to Android logging system instead of stderr",
        "  -d debug level [0:info 1:debug 2:verbose default:0]",
        "  -e end block group [default:last block group]",
        "  -h show this help text",
        "  -m number of block groups compacted each time",
        "  -o path to log root dir",
        "  -O override the generated log subdir name",
        "  -p block group select policy [0:greedy 1:linear default:0]",
        "  -s start block group [default:0]",
        "  -v enable checking file data consistent",
        "  -V show storage compact version",
        "  --dry-run do not really swap extents",
};

// The numbers are read as atoi reads them (text that is no number gives 0,
// a negative number its 32-bit two's complement), but through 64 bits:
// atoi leaves a number beyond int undefined, and 32-bit ARM's clamps it to
// INT_MAX where x86's wraps it, so "-s 3000000000" named two groups.
uint32_t option_number(const char* arg) { return (uint32_t)strtoll(arg, nullptr, 10); }

}  // namespace

int usage() {
    for (const char* line : kUsage) log.log(LOG_PRIO_INFO, "%s", line);
    return 1;
}

void log_version() {
    log.log(LOG_PRIO_INFO, "COMPACT: Ver: %s (%s)", kCompactVersion, kCompactVersionDate);
}

option_action parse_options(int argc, char** argv, Options* opts) {
    *opts = Options();
    optind = 0;  // a full reset of getopt, so a second parse starts afresh
    opterr = 0;  // unknown options get our own message
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (c) {
            case 'A':
                log.logToAndroidLoggingSystem(true);
                break;
            case 'd':
                log.logLevel = parseLogLevelArg(optarg);
                break;
            case 'e':
                opts->end_group = option_number(optarg);
                break;
            case 'h':
                return OPTIONS_USAGE;
            case 'm':
                opts->max_compact_groups = option_number(optarg);
                break;
            case 'o':
                log.setLogRootDirPath(optarg);
                break;
            case 'O':
                log.setLogDirPath(optarg);
                break;
            case 'p':
                opts->policy = (int)option_number(optarg);
                // Other values would be named "linear" yet selected greedily.
                if (opts->policy != POLICY_GREEDY && opts->policy != POLICY_LINEAR) {
                    log.log(LOG_PRIO_ERROR, "Error: Unknown policy %s", optarg);
                    return OPTIONS_USAGE;
                }
                break;
            case 's':
                opts->start_group = option_number(optarg);
                break;
            case 'v':
                g_data_verify = 1;
                break;
            case 'V':
                log_version();
                return OPTIONS_VERSION;
            case OPT_DRY_RUN:
                g_dry_run = 1;
                break;
            case OPT_FRAG_INFO:
                return OPTIONS_FRAG_INFO;
            default:
                log.log(LOG_PRIO_ERROR, "Error: Unknown option");
                return OPTIONS_USAGE;
        }
    }
    if (optind >= argc) {
        log.log(LOG_PRIO_ERROR, "%s: option parse error.\n", argc > 0 ? argv[0] : "vorta");
        return OPTIONS_USAGE;
    }
    if (opts->start_group > opts->end_group) {
        log.log(LOG_PRIO_ERROR, "start group %u is above end group %u", opts->start_group,
                opts->end_group);
        return OPTIONS_USAGE;
    }
    opts->partition = argv[optind];
    return OPTIONS_RUN;
}

}  // namespace vorta
