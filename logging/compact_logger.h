// The compaction run record: per-group free blocks and fragments before and
// after, blocks moved, filesystem bytes written, the lookup statistics and
// the run's constraints, written as the CSV record of a saved run.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/logger.h"

namespace vorta {

struct MbGroupsEntry {
    int groupNo = 0;
    int free = 0;
    int frags = 0;
    int first = 0;
};

struct GroupTraceEntry {
    int groupNo = 0;
    int freeBlockCountBefore = 0;
    int freeBlockCountAfter = 0;
    int fragCountBefore = 0;
    int fragCountAfter = 0;
    int movedBlockNr = 0;
    uint64_t fsWrittenBefore = 0;
    uint64_t fsWrittenAfter = 0;
    RealTimePoint beginRealTime = 0;
    RealTimePoint endRealTime = 0;
    SteadyTimePoint beginSteadyTime = 0;
    SteadyTimePoint endSteadyTime = 0;
};

class CompactLogger : public LoggerBase {
  public:
    CompactLogger();
    ~CompactLogger() override;

    void traceBegin() override;
    using LoggerBase::traceEnd;
    void traceEnd(uint64_t totalIcheckNum, uint64_t icheckHitNum, uint64_t icheckLeftNum,
                  uint64_t icheckRightNum, uint64_t icheckCacheHitNum, uint64_t totalNcheckNum,
                  uint64_t ncheckHitNum, uint64_t ncheckLeftNum, uint64_t ncheckRightNum,
                  uint64_t ncheckCacheHitNum);
    void traceGroupBegin(int group);
    void traceGroupEnd(int group, int blocks);

    std::string getBlockDeviceName();
    bool readMbGroups(std::vector<MbGroupsEntry>& rows);
    MbGroupsEntry readMbGroupsByGroupNo(int group);
    uint64_t readFsLifetimeWriteKBytes();

    std::vector<std::string> checkConstraint() override;
    void saveCsvInner(std::ofstream& out) override;

    const std::vector<GroupTraceEntry>& getGroups() const { return groups; }
    // The filesystem the record describes: the device whose kernel files it
    // reads and the mount point it takes statfs of. main sets both to the
    // partition it compacts.
    void setBlockDevicePath(const std::string& path) { blockDevicePath = path; }
    void setDataMountPoint(const std::string& path) { dataMountPoint = path; }

  protected:
    std::string blockDevicePath;
    GroupTraceEntry curGroup;
    std::vector<GroupTraceEntry> groups;
    uint64_t totalIcheckNum = 0;
    uint64_t icheckHitNum = 0;
    uint64_t icheckLeftNum = 0;
    uint64_t icheckRightNum = 0;
    uint64_t icheckCacheHitNum = 0;
    uint64_t totalNcheckNum = 0;
    uint64_t ncheckHitNum = 0;
    uint64_t ncheckLeftNum = 0;
    uint64_t ncheckRightNum = 0;
    uint64_t ncheckCacheHitNum = 0;
    int constraintGroupThreshold = 16;
    std::string dataMountPoint = "/data";
};

// The unsigned decimal number of a counter file (leading white space
// skipped), 0 when the file cannot be opened (logged) or holds no number.
uint64_t readU64FromFile(const std::string& path);

// The run record of this process: the same object as `log` (logging/log.h).
CompactLogger& compact_logger();

}  // namespace vorta
