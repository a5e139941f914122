// The compaction run record: group traces from the kernel's per-group
// statistics, the lookup statistics, the run's constraints and the lines of
// the CSV record after the run header.

#include "logging/compact_logger.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/vfs.h>

#include <fstream>
#include <initializer_list>

#include "platform/android_log.h"
#include "platform/ext4_files.h"

namespace vorta {

// Both `log` and compact_logger() refer to this one object, so entries logged through the base and
// the group traces added by the compaction loop end up in the same saved record.
static CompactLogger g_compact_logger;
LoggerBase& log = g_compact_logger;

CompactLogger& compact_logger() { return g_compact_logger; }

static const char kLoggerTag[] = "QRTLogger";

// Exit reasons of runs that ended for want of work or by request; a short
// run for any other reason is worth flagging.
static const char kNoGroupReasonPrefix[] = "no_group_need_be_defrag_";
static const char kLowFreeSpaceReason[] = "low_free_space";

// The device is not resolved here: the record describes the partition a
// run compacts, which only main knows (setBlockDevicePath), and an
// invocation that makes no record (-h, -V, --frag-info) has no device to
// look for.
CompactLogger::CompactLogger() : LoggerBase("compact", 4) {}

CompactLogger::~CompactLogger() {}

void CompactLogger::traceBegin() { LoggerBase::traceBegin(); }

// Overloads the base's traceEnd rather than overriding it. The first five numbers are the icheck
// statistics and the last five the ncheck ones, each as total, hit, left, right, cache hit. All
// ten share one type, so swapped arguments still compile and land under the wrong CSV column.
void CompactLogger::traceEnd(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                             uint64_t g, uint64_t h, uint64_t i, uint64_t j) {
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
    MbGroupsEntry row = readMbGroupsByGroupNo(group);
    // Starting from a fresh entry keeps the After values of the previous group out of this one.
    curGroup = GroupTraceEntry();
    curGroup.groupNo = group;
    curGroup.freeBlockCountBefore = row.free;
    curGroup.fragCountBefore = row.frags;
    curGroup.fsWrittenBefore = readFsLifetimeWriteKBytes();
    // The clocks are read last, so the time spent scanning mb_groups above is not counted in the
    // group's elapsed time.
    curGroup.beginRealTime = realTimeNow();
    curGroup.beginSteadyTime = steadyTimeNow();
}

// Completes the entry traceGroupBegin started, so the two must be called in pairs with the same
// group: the recorded groupNo stays the one given at the beginning and is not compared with
// `group`.
void CompactLogger::traceGroupEnd(int group, int blocks) {
    MbGroupsEntry row = readMbGroupsByGroupNo(group);
    curGroup.freeBlockCountAfter = row.free;
    curGroup.fragCountAfter = row.frags;
    curGroup.movedBlockNr = blocks;
    curGroup.fsWrittenAfter = readFsLifetimeWriteKBytes();
    curGroup.endRealTime = realTimeNow();
    curGroup.endSteadyTime = steadyTimeNow();
    // A group enters the record only here; one that was begun but not ended leaves no line and is
    // not counted by checkConstraint.
    groups.push_back(curGroup);
}

std::string CompactLogger::getBlockDeviceName() { return block_device_name(blockDevicePath); }

// Appends to `rows` without clearing it, so the caller passes an empty vector to get only the
// current state. True means the file could be opened, even when no row was parsed.
bool CompactLogger::readMbGroups(std::vector<MbGroupsEntry>& rows) {
    std::string path = mb_groups_path(blockDevicePath);
    std::ifstream in(path);
    if (!in.is_open()) {
        __android_log_print(LOG_PRIO_ERROR, kLoggerTag, "Failed to read mb_groups %s, errno=%d",
                            path.c_str(), errno);
        return false;
    }
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        // The kernel pads group numbers to five places, so from group 10000
        // on the colon follows the number directly: the tolerant form reads
        // both. A line that is no group row is left out.
        mb_groups_row parsed;
        if (!parse_mb_groups_row(line.c_str(), &parsed)) continue;
        MbGroupsEntry row;
        row.groupNo = (int)parsed.group;
        row.free = (int)parsed.free;
        row.frags = (int)parsed.frags;
        row.first = (int)parsed.first;
        rows.push_back(row);
    }
    return true;
}

// Scans the whole file again on each call, so the values are current. On failure it returns an
// entry of zeros, whose groupNo 0 looks like group 0; only the log tells the two apart.
MbGroupsEntry CompactLogger::readMbGroupsByGroupNo(int group) {
    std::vector<MbGroupsEntry> rows;
    if (!readMbGroups(rows)) {
        __android_log_print(LOG_PRIO_ERROR, kLoggerTag, "Failed to call readMbGroups().");
        return MbGroupsEntry();
    }
    for (const MbGroupsEntry& row : rows) {
        if (row.groupNo == group) return row;
    }
    __android_log_print(LOG_PRIO_ERROR, kLoggerTag,
                        "Can't find entry by readMbGroupsByGroupNo(groupNo=%d).", group);
    return MbGroupsEntry();
}

// The counter covers the whole filesystem, so the difference between a group's two readings also
// includes what other processes wrote meanwhile.
uint64_t CompactLogger::readFsLifetimeWriteKBytes() {
    return readU64FromFile(lifetime_write_kbytes_path(blockDevicePath));
}

uint64_t readU64FromFile(const std::string& path) {
    uint64_t value = 0;
    if (!read_counter_file(path, &value))
        __android_log_print(LOG_PRIO_ERROR, kLoggerTag, "Failed to read %s, errno=%d", path.c_str(),
                            errno);
    return value;
}

std::vector<std::string> CompactLogger::checkConstraint() {
    std::vector<std::string> met;
    size_t n = groups.size();
    size_t threshold = (size_t)constraintGroupThreshold;
    bool stopped = exitReason == "stop" || exitReason == "user_cancel";
    bool noGroup = exitReason.compare(0, strlen(kNoGroupReasonPrefix), kNoGroupReasonPrefix) == 0;
    // A partition short of free space ends the run early as a lack of
    // groups does: for want of anything the run could do, not by a fault.
    bool lowSpace = exitReason == kLowFreeSpaceReason;
    if (n < threshold && !stopped && !noGroup && !lowSpace) met.push_back("groupNr_1");
    if (n > threshold) {
        size_t worse = 0;
        for (const GroupTraceEntry& g : groups) {
            if (g.fragCountAfter > g.fragCountBefore) worse++;
        }
        if (worse > threshold) met.push_back("groupNr_2");
    }
    return met;
}

static void writeLine(std::ofstream& out, const std::string& line) {
    out << line << '\n';
    // Flushing each line makes a write error show in the stream's state, which writeRecordFileAt
    // tests before it accepts the file as whole.
    out.flush();
}

// One record line: the fields joined by single commas, nothing quoted.
static std::string csvLine(std::initializer_list<std::string> fields) {
    std::string line;
    bool first = true;
    for (const std::string& f : fields) {
        // A flag rather than a test for an empty `line`, so that an empty first field still gets
        // its comma and the columns stay aligned.
        if (!first) line += ',';
        line += f;
        first = false;
    }
    return line;
}

static std::string u64(uint64_t v) { return std::to_string((unsigned long long)v); }
static std::string u32(uint32_t v) { return std::to_string(v); }

// The second column tells the reader which layout follows: 0 comes with the full set of values,
// anything else is the errno and ends the line.
static void writeStatfsLines(std::ofstream& out, const std::string& mountPoint) {
    struct statfs st;
    if (statfs(mountPoint.c_str(), &st) != 0) {
        // Saved at once, because the log call may change errno before it is written to the record.
        int err = errno;
        __android_log_print(LOG_PRIO_ERROR, kLoggerTag, "Failed to statfs path %s, errno=%d",
                            mountPoint.c_str(), err);
        writeLine(out, "comment,errno");
        writeLine(out, csvLine({"statfs", std::to_string(err)}));
        return;
    }
    writeLine(out,
              "comment,errno,f_type,f_bsize,f_blocks,f_bfree,f_bavail,f_files,f_ffree,"
              "f_namelen,f_frsize,f_flags");
    // The order must match the column names above. The cast prints f_type as an unsigned decimal
    // whatever its type on the platform, so ext4's 0xEF53 appears as 61267.
    writeLine(out, csvLine({"statfs", "0", u32((uint32_t)st.f_type), u32((uint32_t)st.f_bsize),
                            u64(st.f_blocks), u64(st.f_bfree), u64(st.f_bavail), u64(st.f_files),
                            u64(st.f_ffree), u32((uint32_t)st.f_namelen),
                            u32((uint32_t)st.f_frsize), u32((uint32_t)st.f_flags)}));
}

// The format holds no comma, so a time stays one field of the unquoted line.
static std::string csvTime(RealTimePoint t) { return formatRealTime(t, "%y/%m/%d-%H:%M:%S"); }

// Called by saveCsvTo after the run header. A line starting with "comment" names the columns of
// the data lines after it, and a data line starts with its own kind, so a new column has to be
// added to both in the same place.
void CompactLogger::saveCsvInner(std::ofstream& out) {
    writeStatfsLines(out, dataMountPoint);
    writeLine(out,
              "comment,totalIcheckNum,icheckHitNum,icheckLeftNum,icheckRightNum,"
              "icheckCacheHitNum");
    writeLine(out, csvLine({"icheck", u64(totalIcheckNum), u64(icheckHitNum), u64(icheckLeftNum),
                            u64(icheckRightNum), u64(icheckCacheHitNum)}));
    writeLine(out,
              "comment,totalNcheckNum,ncheckHitNum,ncheckLeftNum,ncheckRightNum,"
              "ncheckCacheHitNum");
    writeLine(out, csvLine({"ncheck", u64(totalNcheckNum), u64(ncheckHitNum), u64(ncheckLeftNum),
                            u64(ncheckRightNum), u64(ncheckCacheHitNum)}));
    // Equals the number of "group" lines below.
    writeLine(out, csvLine({"groupNumber", u64(groups.size())}));
    writeLine(out,
              "comment,groupNo,freeBlockCountBefore,freeBlockCountAfter,fragCountBefore,"
              "fragCountAfter,movedBlockNr,fsWrittenBefore,fsWrittenAfter,beginRealTime,"
              "beginEndTime,getElapsedSeconds()");
    // Lines follow the order of the traceGroupEnd calls; a group traced twice has two lines.
    for (const GroupTraceEntry& g : groups) {
        // The two times shown are wall clock, while the elapsed time comes from the steady clock,
        // so it need not equal their difference if the clock was set during the group.
        writeLine(
                out,
                csvLine({"group", std::to_string(g.groupNo), std::to_string(g.freeBlockCountBefore),
                         std::to_string(g.freeBlockCountAfter), std::to_string(g.fragCountBefore),
                         std::to_string(g.fragCountAfter), std::to_string(g.movedBlockNr),
                         u64(g.fsWrittenBefore), u64(g.fsWrittenAfter), csvTime(g.beginRealTime),
                         csvTime(g.endRealTime),
                         formatSeconds(g.beginSteadyTime, g.endSteadyTime)}));
    }
}

}  // namespace vorta
