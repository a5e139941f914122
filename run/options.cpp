#include "run/options.h"

#include <getopt.h>
#include <stdint.h>
#include <string.h>

#include "compact/group_select.h"
#include "logging/log.h"
#include "platform/android_api.h"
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

// A group or count argument: decimal digits with at most one leading minus
// and nothing else, so that "3x", " 3" or "0x10" are refused instead of read
// as something else. A negative number wraps to its 32-bit two's complement,
// as an end group of -1 has always meant the last group; the range is what
// an int or an unsigned 32-bit number can hold.
bool parse_number(const char* text, uint32_t* value) {
    const char* p = text;
    bool negative = *p == '-';
    if (negative) p++;
    if (*p == '\0') return false;
    uint64_t v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > UINT32_MAX) return false;
    }
    if (negative) {
        if (v > (uint64_t)INT32_MAX + 1) return false;
        *value = (uint32_t)(0 - v);
    } else {
        *value = (uint32_t)v;
    }
    return true;
}

bool parse_number_option(int option, const char* text, uint32_t* value) {
    if (parse_number(text, value)) return true;
    log.log(LOG_PRIO_ERROR, "Error: invalid number \"%s\" for -%c", text, option);
    return false;
}

// -d takes the levels its usage line names and nothing else: a level the
// tool does not know is a faulty command line, as a faulty number is.
bool log_level_arg_valid(const char* text) {
    uint32_t level = 0;
    if (parse_number(text, &level) && text[0] != '-' && text[1] == '\0' && level <= 2) return true;
    log.log(LOG_PRIO_ERROR, "Error: invalid number \"%s\" for -d", text);
    return false;
}

// The run's log subdirectory is made below the log root, so its name must
// be one path component: with a '/' or as "..", it would name a directory
// anywhere on the system, made and given away by root.
bool log_dir_name_valid(const char* text) {
    if (text[0] != '\0' && strchr(text, '/') == nullptr && strcmp(text, ".") != 0 &&
        strcmp(text, "..") != 0)
        return true;
    log.log(LOG_PRIO_ERROR, "Error: invalid log subdir name \"%s\" for -O: one path component",
            text);
    return false;
}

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
                if (!log_level_arg_valid(optarg)) return OPTIONS_USAGE;
                log.logLevel = parseLogLevelArg(optarg);
                // With -A the Android log filters too, by its own minimum.
                android_log_set_minimum(log.logLevel);
                break;
            case 'e':
                if (!parse_number_option(c, optarg, &opts->end_group)) return OPTIONS_USAGE;
                break;
            case 'h':
                return OPTIONS_USAGE;
            case 'm':
                if (!parse_number_option(c, optarg, &opts->max_compact_groups))
                    return OPTIONS_USAGE;
                break;
            case 'o':
                log.setLogRootDirPath(optarg);
                break;
            case 'O':
                if (!log_dir_name_valid(optarg)) return OPTIONS_USAGE;
                log.setLogDirPath(optarg);
                break;
            case 'p': {
                uint32_t policy = 0;
                bool number = parse_number(optarg, &policy);
                opts->policy = (int)policy;
                // Other values would be named "linear" yet selected greedily.
                if (!number || (opts->policy != POLICY_GREEDY && opts->policy != POLICY_LINEAR)) {
                    log.log(LOG_PRIO_ERROR, "Error: Unknown policy %s", optarg);
                    return OPTIONS_USAGE;
                }
                break;
            }
            case 's':
                if (!parse_number_option(c, optarg, &opts->start_group)) return OPTIONS_USAGE;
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
