// The process-wide state of one run, set up by main and read by the loop,
// the lookups and the extent moves.
#pragma once

#include <atomic>

#include <ext2fs/ext2fs.h>

namespace vorta {

// The donor file's place below the partition's mount point. The directory
// must exist on the partition; the run never creates it.
extern const char kDonorName[];      // "/olbex/.tmp_defrag"
extern const char kDonorDirName[];   // "olbex", at the partition's top
extern const char kDonorFileName[];  // ".tmp_defrag", in that directory

extern const char* g_partition_path;  // the partition argument, a mount point
extern ext2_filsys g_fs;              // the partition, opened read-only
extern int g_donor_fd;                // the donor file, open for writing
extern int g_dry_run;                 // 1: do everything but the extent moves
extern int g_data_verify;             // 1: checksum every moved file
extern std::atomic<int> g_stop_flag;  // 1 once a stop has been requested

static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");

}  // namespace vorta

namespace vorta {

// The stop request's signal, noted by the handler so the message can be
// logged outside it: the logger is not safe inside a signal handler.
void note_stop_signal(int signal);
// Logs "stop defrag and the signal is %d" once per request, if one arrived.
void log_stop_request();

}  // namespace vorta
