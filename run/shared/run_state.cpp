/*
 * Defines the run's globals with their starting values, and carries a stop signal's number from
 * the handler to a later log call.
 */
#include "run/shared/run_state.h"

namespace vorta {

const char kDonorName[] = "/olbex/.tmp_defrag";
const char kDonorDirName[] = "olbex";
const char kDonorFileName[] = ".tmp_defrag";

const char* g_partition_path = "";
ext2_filsys g_fs = nullptr;
int g_donor_fd = -1;
int g_dry_run = 0;
int g_data_verify = 0;
std::atomic<int> g_stop_flag{0};

}  // namespace vorta

#include <signal.h>

#include "logging/log.h"

namespace vorta {

static volatile sig_atomic_t g_stop_signal = 0;

void note_stop_signal(int signal) { g_stop_signal = signal; }

void log_stop_request() {
    int signal = g_stop_signal;
    if (signal == 0) return;
    // Cleared before logging, so a signal arriving while the line is written stays noted for the
    // next call.
    g_stop_signal = 0;
    log.log(LOG_PRIO_INFO, "stop defrag and the signal is %d", signal);
}

}  // namespace vorta
