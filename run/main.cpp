// vorta: compacts the free space of a mounted ext4 partition in place, or
// with --frag-info prints a JSON survey of the data partition.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <android-base/unique_fd.h>
#include <ext2fs/ext2fs.h>

#include "compact/compact.h"
#include "fraginfo/frag_info.h"
#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "run/block_device.h"
#include "run/run_state.h"

using namespace vorta;

namespace {

const char kDonorName[] = "/olbex/.tmp_defrag";
const size_t kPathBufferSize = 4096;

enum { POLICY_GREEDY = 0, POLICY_LINEAR = 1 };

// Only async-signal-safe work here: the signal can interrupt the loop
// anywhere, the logger included. The message is logged by the loop when it
// next looks at the flag.
void thread_exit_handler(int signal) {
    note_stop_signal(signal);
    g_stop_flag = 1;
}

int install_stop_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = thread_exit_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
    return sigaction(SIGUSR1, &sa, nullptr);
}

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

int usage() {
    for (const char* line : kUsage) log.log(LOG_PRIO_INFO, "%s", line);
    return 1;
}

void log_version() {
    log.log(LOG_PRIO_INFO, "COMPACT: Ver: %s (%s)", kCompactVersion, kCompactVersionDate);
}

struct Options {
    uint32_t start_group = 0;
    uint32_t end_group = 0xFFFFFFFF;
    uint32_t max_compact_groups = 0xFFFFFFFF;
    int policy = POLICY_GREEDY;
};

// Closes the filesystem on every way out of the run.
struct FsCloser {
    ~FsCloser() {
        if (g_fs) {
            ext2fs_close(g_fs);
            g_fs = nullptr;
        }
    }
};

int run_compaction(const char* partition, Options opts) {
    log_version();
    g_stop_flag = 0;
    g_partition_path = partition;

    char device[kPathBufferSize];
    memset(device, 0, sizeof(device));
    if (get_block_device(partition, device, sizeof(device)) < 0) {
        log.log(LOG_PRIO_ERROR, "get_block_device error");
        return -1;
    }

    errcode_t err = ext2fs_open(device, EXT2_FLAG_64BITS | EXT2_FLAG_SOFTSUPP_FEATURES, 0, 4096,
                                unix_io_manager, &g_fs);
    if (err) {
        log.log(LOG_PRIO_ERROR, "ext2fs_open error, ret = %d", (int)err);
        g_fs = nullptr;
        return -1;
    }
    FsCloser fs_closer;

    char donor_path[kPathBufferSize];
    android::base::unique_fd donor_fd;
    int n = snprintf(donor_path, sizeof(donor_path), "%s%s", partition, kDonorName);
    bool donor_path_fits = n > 0 && (size_t)n < sizeof(donor_path);
    if (donor_path_fits) {
        unlink(donor_path);
        // O_NOFOLLOW and O_EXCL: a link planted at the donor's name is
        // never followed.
        donor_fd.reset(open(donor_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0400));
    }
    g_donor_fd = donor_fd.get();

    uint32_t groups = g_fs->group_desc_count;
    if (opts.end_group >= groups) opts.end_group = groups - 1;
    uint32_t count = opts.end_group - opts.start_group + 1;
    if (opts.max_compact_groups > count) opts.max_compact_groups = count;

    if (donor_fd < 0) {
        log.log(LOG_PRIO_ERROR, "create donor file error");
        g_donor_fd = -1;
        return -1;
    }

    // A start beyond the end would make the unsigned group count wrap and
    // the linear policy revisit one group for ever.
    if (opts.start_group > opts.end_group) {
        log.log(LOG_PRIO_ERROR, "start group %u is beyond end group %u", opts.start_group,
                opts.end_group);
        donor_fd.reset();
        g_donor_fd = -1;
        unlink(donor_path);
        return -2;
    }

    android::base::unique_fd dir_fd(
            open(partition, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd < 0) {
        log.log(LOG_PRIO_ERROR, "failed to open(%s)", partition);
        g_donor_fd = -1;
        return -1;
    }

    create_check_cache();
    log.log(LOG_PRIO_INFO,
            "compact path: %s, first group: %u, end group: %u, max compact groups: %u, "
            "policy: %s, dry run: %d, data verify: %d",
            partition, opts.start_group, opts.end_group, opts.max_compact_groups,
            opts.policy == POLICY_GREEDY ? "greedy" : "linear", g_dry_run, g_data_verify);

    int ret = storage_compact(g_fs, dir_fd.get(), opts.start_group, opts.end_group,
                              opts.max_compact_groups, opts.policy);
    if (ret < 0) log.log(LOG_PRIO_ERROR, "storage_compact on %s failed, ret is %d", partition, ret);

    release_check_cache();
    dir_fd.reset();
    donor_fd.reset();
    g_donor_fd = -1;
    unlink(donor_path);
    ext2fs_close(g_fs);
    g_fs = nullptr;
    log_stop_request();
    g_stop_flag = 0;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    install_stop_handler();

    Options opts;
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
                opts.end_group = (uint32_t)atoi(optarg);
                break;
            case 'h':
                return usage();
            case 'm':
                opts.max_compact_groups = (uint32_t)atoi(optarg);
                break;
            case 'o':
                log.setLogRootDirPath(optarg);
                break;
            case 'O':
                log.setLogDirPath(optarg);
                break;
            case 'p':
                opts.policy = atoi(optarg);
                // Other values would be named "linear" yet selected greedily.
                if (opts.policy != POLICY_GREEDY && opts.policy != POLICY_LINEAR) {
                    log.log(LOG_PRIO_ERROR, "Error: Unknown policy %s", optarg);
                    return usage();
                }
                break;
            case 's':
                opts.start_group = (uint32_t)atoi(optarg);
                break;
            case 'v':
                g_data_verify = 1;
                break;
            case 'V':
                log_version();
                return 0;
            case OPT_DRY_RUN:
                g_dry_run = 1;
                break;
            case OPT_FRAG_INFO:
                printFragInfo();
                return 0;
            default:
                log.log(LOG_PRIO_ERROR, "Error: Unknown option");
                return usage();
        }
    }
    if (optind >= argc) {
        log.log(LOG_PRIO_ERROR, "%s: option parse error.\n", argv[0]);
        return usage();
    }
    if (opts.start_group > opts.end_group) {
        log.log(LOG_PRIO_ERROR, "start group %u is above end group %u", opts.start_group,
                opts.end_group);
        return usage();
    }

    int ret = run_compaction(argv[optind], opts);
    if (ret == -2) return usage();
    return ret;
}
