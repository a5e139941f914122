// TODO: the iterations.
#include "compact/compact.h"

#include "logging/compact_logger.h"
#include "lookup/icheck.h"
#include "lookup/ncheck.h"
#include "run/run_state.h"

namespace vorta {

int g_swap_blocks_count = 0;

int storage_compact(ext2_filsys, int, uint32_t, uint32_t, uint32_t, int) {
    log.traceBegin();
    log.log(LOG_PRIO_INFO, "storage_compact enter:");
    if (g_stop_flag) {
        log.log(LOG_PRIO_INFO, "user cancel storage compact");
        log.markExitReason("user_cancel");
    } else {
        log.log(LOG_PRIO_DEBUG, "no block group need to defrag");
        log.markExitReason("no_group_need_be_defrag_0");
    }
    log.traceEnd(totalIcheckNum, icheckHitNum, icheckLeftNum, icheckRightNum, icheckCacheHitNum,
                 totalNcheckNum, ncheckHitNum, ncheckLeftNum, ncheckRightNum, ncheckCacheHitNum);
    log.save();
    return 0;
}

}  // namespace vorta
