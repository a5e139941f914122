// The option parser: parse_options over fuzzed command lines.
//
// Command lines built from the option table's own words (options with
// their arguments apart or attached, clusters, abbreviated long options,
// words, "--") are checked against a reference walk: the action, the first
// word as the partition, the numbers (decimal digits after at most one
// minus, what an int or an unsigned 32-bit number holds, a negative one
// taken as its two's complement; anything else refused), the policy and
// range rules, and the flags and logger settings met before
// the walk stopped. Raw command lines (the input split at NULs) are checked
// for what holds of any: a known action, a partition that is one of the
// arguments, a range that does not run backwards, a policy of 0 or 1.
//
// The logger writes to the Android log, which says nothing here.

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "logging/log.h"
#include "run/options.h"
#include "run/shared/run_state.h"

using vorta::Options;

namespace {

const int kQuietLevel = 100;  // above every priority

// What the reference walk expects.
struct Expected {
    vorta::option_action action = vorta::OPTIONS_RUN;
    Options opts;
    std::string partition;
    int verify = 0, dry_run = 0;
    int log_level = kQuietLevel;
    std::string log_root;
};

// A group or count argument; false when it is refused. Texts here have at
// most 12 digits.
bool number(const std::string& text, uint32_t* value) {
    bool negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.size() > 12) return false;
    int64_t v = 0;
    for (char c : digits) {
        if (!isdigit((unsigned char)c)) return false;
        v = v * 10 + (c - '0');
    }
    if (negative ? v > (int64_t)1 << 31 : v > (int64_t)UINT32_MAX) return false;
    *value = (uint32_t)(negative ? -v : v);
    return true;
}

std::string number_text(FuzzedDataProvider& in) {
    static const char* const kTexts[] = {
            "0",    "1",          "2",          "-1",         "7",           "+3",
            " 5",   "12abc",      "abc",        "",           "-",           "-0",
            "0x10", "4294967295", "4294967296", "3000000000", "-2147483648", "-2147483649",
    };
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    if (pick < sizeof(kTexts) / sizeof(kTexts[0])) return kTexts[pick];
    std::string digits = std::to_string(in.ConsumeIntegral<uint32_t>() % 1000000);
    return (pick & 1) ? "-" + digits : digits;
}

// A word: no leading "-", so it is never taken for an option.
std::string word(FuzzedDataProvider& in) {
    std::string w = "w" + in.ConsumeRandomLengthString(8);
    return w.substr(0, strnlen(w.c_str(), w.size()));
}

struct Walk {
    std::vector<std::string> args;
    Expected want;
    bool stopped = false;  // an action other than a run was reached
    std::vector<std::string> words;

    void stop(vorta::option_action action) {
        if (!stopped) want.action = action;
        stopped = true;
    }
    // One option with its argument, as the parser meets it.
    void option(char c, const std::string& arg) {
        if (stopped) return;
        uint32_t n = 0;
        bool valid = number(arg, &n);
        switch (c) {
            case 's':
            case 'e':
            case 'm':
                if (!valid) {
                    stop(vorta::OPTIONS_USAGE);
                } else if (c == 's') {
                    want.opts.start_group = n;
                } else if (c == 'e') {
                    want.opts.end_group = n;
                } else {
                    want.opts.max_compact_groups = n;
                }
                break;
            case 'p':
                if (!valid || (n != 0 && n != 1)) stop(vorta::OPTIONS_USAGE);
                want.opts.policy = (int)n;
                break;
            case 'd':
                // Only the three levels; anything else is a faulty command line.
                if (arg != "0" && arg != "1" && arg != "2")
                    stop(vorta::OPTIONS_USAGE);
                else
                    want.log_level = arg == "0" ? 4 : arg == "1" ? 3 : 2;
                break;
            case 'o':
                want.log_root = arg;
                break;
            case 'v':
                want.verify = 1;
                break;
            case 'D':  // --dry-run
                want.dry_run = 1;
                break;
            case 'h':
                stop(vorta::OPTIONS_USAGE);
                break;
            case 'V':
                stop(vorta::OPTIONS_VERSION);
                break;
            case 'F':  // --frag-info
                stop(vorta::OPTIONS_FRAG_INFO);
                break;
            case 'O':
                // One path component below the log root.
                if (arg.empty() || arg.find('/') != std::string::npos || arg == "." || arg == "..")
                    stop(vorta::OPTIONS_USAGE);
                break;
            case 'A':
                break;
            default:
                stop(vorta::OPTIONS_USAGE);
                break;
        }
    }
    void finish() {
        if (stopped) return;
        if (words.empty() || want.opts.start_group > want.opts.end_group) {
            want.action = vorta::OPTIONS_USAGE;
        } else {
            want.action = vorta::OPTIONS_RUN;
            want.partition = words[0];
        }
    }
};

// Builds a command line from the table's words and walks it as the
// parser must.
Walk structured(FuzzedDataProvider& in) {
    Walk w;
    static const char kWithArg[] = "sempdoO";
    static const char kNoArg[] = "vAhVx";  // x is no option
    bool after_dashes = false;
    for (int i = 0; i < 12 && in.remaining_bytes() > 0; i++) {
        if (after_dashes) {
            // Everything after "--" is a word, even what looks like an option.
            std::string a = in.ConsumeBool() ? "-v" : word(in);
            w.args.push_back(a);
            w.words.push_back(a);
            continue;
        }
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: {  // -s 5
                char c = kWithArg[in.ConsumeIntegralInRange<size_t>(0, sizeof(kWithArg) - 2)];
                std::string arg = number_text(in);
                w.args.push_back(std::string("-") + c);
                w.args.push_back(arg);
                w.option(c, arg);
                break;
            }
            case 1: {  // -s5
                char c = kWithArg[in.ConsumeIntegralInRange<size_t>(0, sizeof(kWithArg) - 2)];
                std::string arg = number_text(in);
                if (arg.empty()) arg = "0";
                w.args.push_back(std::string("-") + c + arg);
                w.option(c, arg);
                break;
            }
            case 2: {  // -vA, -vs5
                std::string cluster = "-";
                int n = in.ConsumeIntegralInRange<int>(1, 3);
                for (int k = 0; k < n; k++) {
                    char c = kNoArg[in.ConsumeIntegralInRange<size_t>(0, sizeof(kNoArg) - 2)];
                    cluster += c;
                    w.option(c, "");
                }
                if (in.ConsumeBool()) {
                    char c = kWithArg[in.ConsumeIntegralInRange<size_t>(0, sizeof(kWithArg) - 2)];
                    std::string arg = number_text(in);
                    if (arg.empty()) arg = "1";
                    cluster += c + arg;
                    w.option(c, arg);
                }
                w.args.push_back(cluster);
                break;
            }
            case 3: {  // long options, abbreviated or not
                static const char* const kLong[] = {"--dry-run",   "--dry",  "--d",
                                                    "--frag-info", "--frag", "--f",
                                                    "--dry-run=1", "--bogus"};
                static const char kMeaning[] = "DDDFFFxx";
                size_t k = in.ConsumeIntegralInRange<size_t>(0, 7);
                w.args.push_back(kLong[k]);
                w.option(kMeaning[k], "");
                break;
            }
            case 4:
                w.args.push_back("--");
                after_dashes = true;
                break;
            default: {
                std::string a = word(in);
                w.args.push_back(a);
                w.words.push_back(a);
                break;
            }
        }
    }
    w.finish();
    return w;
}

void reset() {
    vorta::g_data_verify = 0;
    vorta::g_dry_run = 0;
    vorta::log.logLevel = kQuietLevel;
    vorta::log.logToAndroidLoggingSystem(true);
    vorta::log.setLogRootDirPath("");
    vorta::log.setLogDirPath("");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorta_fuzz::quiet_logger();
    unsetenv("POSIXLY_CORRECT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    reset();
    bool raw = data[0] & 1;
    FuzzedDataProvider in(data + 1, size - 1);

    Walk w;
    if (raw) {
        std::string rest = in.ConsumeRemainingBytesAsString();
        size_t p = 0;
        while (p <= rest.size() && w.args.size() < 16) {
            size_t nul = rest.find('\0', p);
            if (nul == std::string::npos) nul = rest.size();
            w.args.push_back(rest.substr(p, nul - p));
            p = nul + 1;
        }
    } else {
        w = structured(in);
    }

    std::vector<std::string> args = w.args;
    args.insert(args.begin(), "vorta");
    // The parser permutes argv; the strings stay where they are.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    std::vector<char*> strings = argv;
    argv.push_back(nullptr);
    Options opts;
    vorta::option_action action = vorta::parse_options((int)args.size(), argv.data(), &opts);

    FUZZ_CHECK(action == vorta::OPTIONS_RUN || action == vorta::OPTIONS_USAGE ||
                       action == vorta::OPTIONS_VERSION || action == vorta::OPTIONS_FRAG_INFO,
               "action %d", (int)action);
    FUZZ_CHECK(vorta::g_data_verify == 0 || vorta::g_data_verify == 1, "verify %d",
               vorta::g_data_verify);
    FUZZ_CHECK(vorta::g_dry_run == 0 || vorta::g_dry_run == 1, "dry run %d", vorta::g_dry_run);
    if (action == vorta::OPTIONS_RUN) {
        bool one_of = false;
        for (size_t i = 1; i < strings.size(); i++) one_of = one_of || opts.partition == strings[i];
        FUZZ_CHECK(one_of, "the partition is none of the arguments");
        FUZZ_CHECK(opts.start_group <= opts.end_group, "range %u-%u", opts.start_group,
                   opts.end_group);
        FUZZ_CHECK(opts.policy == 0 || opts.policy == 1, "policy %d", opts.policy);
    }
    if (raw) return 0;

    const Expected& want = w.want;
    FUZZ_CHECK(action == want.action, "action %d, reference %d", (int)action, (int)want.action);
    FUZZ_CHECK(vorta::g_data_verify == want.verify, "verify %d, reference %d", vorta::g_data_verify,
               want.verify);
    FUZZ_CHECK(vorta::g_dry_run == want.dry_run, "dry run %d, reference %d", vorta::g_dry_run,
               want.dry_run);
    FUZZ_CHECK(vorta::log.logLevel == want.log_level, "log level %d, reference %d",
               vorta::log.logLevel, want.log_level);
    FUZZ_CHECK(vorta::log.getLogRootDirPath() == want.log_root, "log root \"%s\", reference \"%s\"",
               vorta::log.getLogRootDirPath().c_str(), want.log_root.c_str());
    if (action != vorta::OPTIONS_RUN) return 0;
    FUZZ_CHECK(opts.partition == want.partition, "partition \"%s\", reference \"%s\"",
               opts.partition, want.partition.c_str());
    FUZZ_CHECK(opts.start_group == want.opts.start_group && opts.end_group == want.opts.end_group &&
                       opts.max_compact_groups == want.opts.max_compact_groups &&
                       opts.policy == want.opts.policy,
               "numbers %u %u %u %d, reference %u %u %u %d", opts.start_group, opts.end_group,
               opts.max_compact_groups, opts.policy, want.opts.start_group, want.opts.end_group,
               want.opts.max_compact_groups, want.opts.policy);
    return 0;
}
