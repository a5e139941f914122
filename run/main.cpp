// vorta: compacts the free space of a mounted ext4 partition in place, or
// with --frag-info prints a JSON survey of the data partition.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <android-base/scopeguard.h>
#include <android-base/stringprintf.h>
#include <android-base/strings.h>
#include <android-base/unique_fd.h>
#include <ext2fs/ext2fs.h>

#include "compact/compact.h"
#include "compact/group_select.h"
#include "fraginfo/frag_info.h"
#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "lookup/icheck.h"
#include "lookup/live_metadata.h"
#include "platform/ext4_requests.h"
#include "run/options.h"
#include "run/shared/block_device.h"
#include "run/shared/ext2_error.h"
#include "run/shared/run_state.h"
#include "standin/standin.h"

using namespace vorta;

namespace {

// The run's logger, not the C library's log(): a device's <math.h> comes in
// through the C++ headers.
using vorta::log;

const size_t kPathBufferSize = 4096;
// The loop's exit reasons when the donor could not be truncated, and when
// a stop request ended the loop after an iteration.
const char kDonorNotTruncated[] = "ftruncate_donor_file_err";
const char kStopped[] = "stop";
// What compact_partition answers besides 0 and -1: the options were
// wrong, and the usage text is shown; the kernel offers no way to compact.
const int kShowUsage = -2;
const int kNoRequests = -3;
// The exit status of a run on a kernel that offers no way to compact.
const int kExitNoRequests = 3;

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

// Runs before anything else of the process: before the libraries' and this
// program's static initialisation (the logger's constructor alone reads the
// property store and writes to the Android log), which takes milliseconds
// in which SIGUSR1 would otherwise still end the process. A write to
// standard error or output whose reader has gone (vorta ... 2>&1 | head)
// fails with EPIPE instead of ending a run with its donor in place and no
// record.
void install_early_handlers(int, char**, char**) {
    install_stop_handler();
    signal(SIGPIPE, SIG_IGN);
}

__attribute__((section(".preinit_array"),
               used)) void (*const g_early_handlers)(int, char**, char**) = install_early_handlers;

// The partition's filesystem, open read-only as g_fs for the run.
class RunFilesystem {
  public:
    RunFilesystem() = default;
    RunFilesystem(const RunFilesystem&) = delete;
    RunFilesystem& operator=(const RunFilesystem&) = delete;
    ~RunFilesystem() {
        if (g_fs) ext2fs_close(g_fs);
        g_fs = nullptr;
    }
    // The block size is fixed at kBlockSize, so every block-to-byte
    // conversion of the run holds: a filesystem with other blocks fails here.
    errcode_t open(const char* device) {
        errcode_t err = ext2fs_open(device, EXT2_FLAG_64BITS | EXT2_FLAG_SOFTSUPP_FEATURES, 0,
                                    kBlockSize, unix_io_manager, &g_fs);
        // The kernel changes the metadata under this handle all the time:
        // no block may be answered from libext2fs' own cache.
        if (!err) err = read_metadata_live(g_fs);
        return err;
    }
};

// The run's donor file, published as g_donor_fd while it is open. Whatever
// way the run ends, the descriptor is closed, g_donor_fd reset and the file
// removed, so no donor (with or without blocks) outlives the run.
//
// The donor's directory is opened once, from the partition's top and
// without following a link, and held: every later remove and create is
// made relative to it. Others than root can write the top of a data
// partition, so they can rename olbex away and plant a link there at any
// moment; a path walked again would lead root's remove and create to a
// directory of their choosing.
class DonorFile {
  public:
    DonorFile() = default;
    DonorFile(const DonorFile&) = delete;
    DonorFile& operator=(const DonorFile&) = delete;
    ~DonorFile() { release(); }

    // Creates the donor below `partition`: 0, or -1 (errno set) with the
    // reason in *why when the directory is refused.
    int create(const char* partition, std::string* why) {
        char path[kPathBufferSize];
        int n = snprintf(path, sizeof(path), "%s%s", partition, kDonorName);
        if (n < 0 || (size_t)n >= sizeof(path)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (open_dir(partition, why) != 0) return -1;
        // A donor left by a killed run is removed first; O_NOFOLLOW and
        // O_EXCL keep a link planted at the name from ever being followed.
        unlinkat(dir_fd_.get(), kDonorFileName, 0);
        fd_.reset(openat(dir_fd_.get(), kDonorFileName,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
        if (fd_ < 0) return -1;
        path_ = path;
        g_donor_fd = fd_.get();
        return 0;
    }

    const std::string& path() const { return path_; }
    // The donor's directory, held for the run: files beside the donor are
    // made relative to it, never through the path.
    int dir_fd() const { return dir_fd_.get(); }

    void release() {
        if (fd_ >= 0) {
            fd_.reset();
            g_donor_fd = -1;
        }
        if (!path_.empty()) unlinkat(dir_fd_.get(), kDonorFileName, 0);
        path_.clear();
    }

  private:
    // Opens olbex below the partition's top and checks that it is a
    // directory of root's on the same filesystem that only root may change.
    int open_dir(const char* partition, std::string* why) {
        std::string dir = std::string(partition) + "/" + kDonorDirName;
        android::base::unique_fd top(
                open(partition, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (top < 0) return -1;
        dir_fd_.reset(
                openat(top.get(), kDonorDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir_fd_ < 0) {
            int err = errno;
            if (err == ELOOP || err == ENOTDIR)
                *why = "donor directory " + dir + " is a link or not a directory, refused";
            errno = err;
            return -1;
        }
        struct stat top_st, dir_st;
        if (fstat(top.get(), &top_st) != 0 || fstat(dir_fd_.get(), &dir_st) != 0) {
            int err = errno;
            dir_fd_.reset();
            errno = err;
            return -1;
        }
        if (dir_st.st_dev != top_st.st_dev) {
            *why = "donor directory " + dir + " is on another filesystem than " + partition +
                   ", refused";
        } else if (dir_st.st_uid != 0 || (dir_st.st_mode & (S_IWGRP | S_IWOTH))) {
            *why = android::base::StringPrintf(
                    "donor directory %s may be changed by others than root, refused (owner %u, "
                    "mode %03o)",
                    dir.c_str(), (unsigned)dir_st.st_uid, (unsigned)(dir_st.st_mode & 07777));
        } else {
            return 0;
        }
        dir_fd_.reset();
        errno = EPERM;
        return -1;
    }

    std::string path_;
    android::base::unique_fd dir_fd_;
    android::base::unique_fd fd_;
};

// The two lookup caches, for the run.
class CheckCaches {
  public:
    CheckCaches() { create_check_cache(); }
    CheckCaches(const CheckCaches&) = delete;
    CheckCaches& operator=(const CheckCaches&) = delete;
    ~CheckCaches() { release_check_cache(); }
};

// data=journal among the options of the mount at `partition`.
bool mounted_with_journalled_data(const char* partition) {
    std::string options;
    if (get_mount_options(partition, &options) != 0) return false;
    for (const std::string& option : android::base::Split(options, ",")) {
        if (option == "data=journal") return true;
    }
    return false;
}

// Finds which requests serve the run (*vendor: the kernel's own, else the
// stand-ins); false, after one line that says why, when the kernel offers
// no way to compact (nothing has moved then).
bool requests_can_serve(const char* partition, int dir_fd, bool* vendor) {
    *vendor = false;
    switch (probe_ext4_requests(dir_fd, g_donor_fd)) {
        case EXT4_REQUESTS_VENDOR:
            *vendor = true;
            log.log(LOG_PRIO_INFO, "ext4 requests: the kernel's own");
            if (!ext4_request_offered(g_donor_fd, EXT4_IOC_DECRYPT_FNAME))
                log.log(LOG_PRIO_INFO,
                        "the kernel has no name decryption: files in encrypted directories "
                        "are passed over");
            return true;
        case EXT4_REQUESTS_STANDINS:
            log.log(LOG_PRIO_INFO, "ext4 requests: stand-ins over the kernel's live space map");
            return true;
        case EXT4_REQUESTS_PARTIAL:
            log.log(LOG_PRIO_ERROR,
                    "the kernel offers only one of the defrag range and donor allocation "
                    "requests: %s cannot be compacted",
                    partition);
            return false;
        case EXT4_REQUESTS_NONE:
            break;
    }
    log.log(LOG_PRIO_ERROR,
            "the kernel offers neither the vendor ext4 requests nor FS_IOC_GETFSMAP "
            "(Linux 4.12): %s cannot be compacted",
            partition);
    return false;
}

// The run from resolving the device to the end of the loop. Everything it
// opens is owned by an object in this scope, so each way out releases it:
// the caches, the directory, the donor (closed and removed), the filesystem.
int compact_partition(const char* partition, Options opts) {
    char device[kPathBufferSize];
    memset(device, 0, sizeof(device));
    if (get_block_device(partition, device, sizeof(device)) < 0) {
        log.log(LOG_PRIO_ERROR, "get_block_device error");
        return -1;
    }
    if (mounted_with_journalled_data(partition)) {
        log.log(LOG_PRIO_ERROR,
                "%s is mounted with data=journal: the kernel moves no extents of such a mount, "
                "so it cannot be compacted",
                partition);
        return -1;
    }

    RunFilesystem fs;
    errcode_t err = fs.open(device);
    if (err) {
        log.log(LOG_PRIO_ERROR, "ext2fs_open error, ret = %d", (int)err);
        log_ext2_error(LOG_PRIO_ERROR, err);
        if (err == EXT2_ET_UNEXPECTED_BLOCK_SIZE)
            log.log(LOG_PRIO_ERROR, "only filesystems with %zu-byte blocks can be compacted",
                    (size_t)kBlockSize);
        return -1;
    }
    // The record describes the filesystem this run compacts.
    compact_logger().setBlockDevicePath(device);
    compact_logger().setDataMountPoint(partition);

    DonorFile donor;
    std::string donor_refused;
    int donor_ret = donor.create(partition, &donor_refused);
    int donor_errno = errno;

    uint32_t groups = g_fs->group_desc_count;
    if (opts.end_group >= groups) opts.end_group = groups - 1;
    uint32_t count = opts.end_group - opts.start_group + 1;
    if (opts.max_compact_groups > count) opts.max_compact_groups = count;

    if (donor_ret < 0) {
        log.log(LOG_PRIO_ERROR, "create donor file error");
        if (!donor_refused.empty())
            log.log(LOG_PRIO_ERROR, "%s", donor_refused.c_str());
        else if (donor_errno == ENOENT)
            log.log(LOG_PRIO_ERROR, "%s needs a directory olbex at its top for the donor file",
                    partition);
        return -1;
    }

    // A start beyond the end would make the unsigned group count wrap and
    // the linear policy revisit one group for ever.
    if (opts.start_group > opts.end_group) {
        log.log(LOG_PRIO_ERROR, "start group %u is beyond end group %u", opts.start_group,
                opts.end_group);
        return kShowUsage;
    }

    android::base::unique_fd dir_fd(
            open(partition, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd < 0) {
        log.log(LOG_PRIO_ERROR, "failed to open(%s)", partition);
        return -1;
    }

    // With the vendor requests only they serve: the stand-ins get no
    // context, so they answer nothing. Without them the stand-ins work
    // from this, not from the run's globals.
    bool vendor_requests;
    if (!requests_can_serve(partition, dir_fd.get(), &vendor_requests)) return kNoRequests;
    standin_context standin;
    standin.fs = g_fs;
    standin.donor_fd = g_donor_fd;
    standin.donor_dir_fd = donor.dir_fd();
    standin.dry_run = g_dry_run != 0;
    standin.max_pieces = SWAP_BLOCKS_INFO_MAX;
    owners_hint owners;
    owner_index index;
    standin.owners = &owners;
    standin.owners_index = &index;
    // A vendor kernel answers every request itself: the stand-ins are not
    // installed, so nothing of theirs can act on a guess there.
    std::unique_ptr<standin_requests> standin_installed;
    if (!vendor_requests) standin_installed = std::make_unique<standin_requests>(&standin);

    CheckCaches caches;
    log.log(LOG_PRIO_INFO,
            "compact path: %s, first group: %u, end group: %u, max compact groups: %u, "
            "policy: %s, dry run: %d, data verify: %d",
            partition, opts.start_group, opts.end_group, opts.max_compact_groups,
            opts.policy == POLICY_GREEDY ? "greedy" : "linear", g_dry_run, g_data_verify);

    int ret = storage_compact(g_fs, dir_fd.get(), opts.start_group, opts.end_group,
                              opts.max_compact_groups, opts.policy, &owners);
    // A scheduler must be able to tell a failed run from a good one. A run
    // ended by a stop request is not failed, even when the request cut the
    // iteration in progress short (a move interrupted by the signal, a
    // checksum left unfinished): it says nothing of a failure. A donor that
    // could not be emptied ends the loop with the result of the iteration
    // before, which may be 0.
    const std::string& reason = log.getExitReason();
    bool stopped = reason == kStopped;
    if (ret < 0 && !stopped)
        log.log(LOG_PRIO_ERROR, "storage_compact on %s failed, ret is %d", partition, ret);
    if ((ret < 0 && !stopped) || reason == kDonorNotTruncated) return -1;
    return 0;
}

// The stop flag is not cleared at the start: a request that came while the
// process was starting still stops the run.
int run_compaction(const char* partition, const Options& opts) {
    log_version();
    g_partition_path = partition;
    int ret = compact_partition(partition, opts);
    log_stop_request();
    g_stop_flag = 0;
    return ret;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    switch (parse_options(argc, argv, &opts)) {
        case OPTIONS_USAGE:
            return usage();
        case OPTIONS_VERSION:
            return 0;
        case OPTIONS_FRAG_INFO:
            printFragInfo();
            return 0;
        case OPTIONS_RUN:
            break;
    }
    int ret = run_compaction(opts.partition, opts);
    if (ret == kShowUsage) return usage();
    if (ret == kNoRequests) return kExitNoRequests;
    return ret;
}
