// The compaction run record.
// TODO: mb_groups and lifetime counter reads, constraints and the CSV lines.

#include "logging/compact_logger.h"

#include <string.h>

#include "platform/android_log.h"
#include "run/block_device.h"

namespace vorta {

CompactLogger log;

static const char kLoggerTag[] = "QRTLogger";

CompactLogger::CompactLogger() : LoggerBase("compact", 4) {
    char device[1024];
    memset(device, 0, sizeof(device));
    if (get_block_device("/data", device, sizeof(device)) < 0) {
        __android_log_print(LOG_PRIO_ERROR, kLoggerTag, "Failed to get_block_device");
        device[0] = '\0';
    }
    blockDevicePath = device;
}

CompactLogger::~CompactLogger() {}

void CompactLogger::traceBegin() { LoggerBase::traceBegin(); }

void CompactLogger::traceEnd(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                             uint64_t f, uint64_t g, uint64_t h, uint64_t i, uint64_t j) {
    LoggerBase::traceEnd();
    totalIcheckNum = a;
    icheckHitNum = b;
    icheckLeftNum = c;
    icheckRightNum = d;
    icheckCacheHitNum = e;
    totalNcheckNum = f;
    ncheckHitNum = g;
    ncheckLeftNum = h;
    ncheckRightNum = i;
    ncheckCacheHitNum = j;
}

void CompactLogger::traceGroupBegin(int group) {
    curGroup = GroupTraceEntry();
    curGroup.groupNo = group;
    curGroup.beginRealTime = realTimeNow();
    curGroup.beginSteadyTime = steadyTimeNow();
}

void CompactLogger::traceGroupEnd(int, int blocks) {
    curGroup.movedBlockNr = blocks;
    curGroup.endRealTime = realTimeNow();
    curGroup.endSteadyTime = steadyTimeNow();
    groups.push_back(curGroup);
}

std::string CompactLogger::getBlockDeviceName() {
    size_t slash = blockDevicePath.rfind('/');
    return slash == std::string::npos ? blockDevicePath : blockDevicePath.substr(slash + 1);
}

bool CompactLogger::readMbGroups(std::vector<MbGroupsEntry>&) { return false; }
MbGroupsEntry CompactLogger::readMbGroupsByGroupNo(int) { return MbGroupsEntry(); }
uint64_t CompactLogger::readFsLifetimeWriteKBytes() { return 0; }
std::vector<std::string> CompactLogger::checkConstraint() { return {}; }
void CompactLogger::saveCsvInner(std::ofstream&) {}

}  // namespace vorta
