// The one logger of the process. Every module logs through it; only the
// compaction loop and main, which fill and configure the run record, need
// the record's own class (logging/compact_logger.h).
#pragma once

#include "logging/logger.h"

namespace vorta {

// Built by static initialisation before main runs; a CompactLogger, seen
// here through its base so that logging needs nothing of the record.
extern LoggerBase& log;

}  // namespace vorta
