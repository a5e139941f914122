// The compaction run record over fixture kernel files: mb_groups rows, the
// lifetime write counter, group traces, the constraints and the CSV lines.

#include <errno.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <sstream>
#include <string>
#include <vector>

#include <android-base/stringprintf.h>
#include <android-base/strings.h>

#include "android_log_capture.h"
#include "logging/compact_logger.h"
#include "platform/ext4_files.h"
#include "platform/properties.h"
#include "record_test_support.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::AndroidLogCapture;
using vorta_test::lines_of;
using vorta_test::read_file;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

// The tag expected on the captured log lines, both from the logger's own methods and from the free
// function readU64FromFile.
const char kTag[] = "QRTLogger";
// Column titles as the first line of each fixture file. They start with '#' as the rows do, so the
// parser has to pass over them without making an entry.
const char kHeader[] =
        "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   "
        "2^10  2^11  2^12  2^13  ]\n";

// Exposes the run's times so a test can fix the durations it checks.
class TestLogger : public CompactLogger {
  public:
    using CompactLogger::beginSteadyTime;
    using CompactLogger::endSteadyTime;
    using CompactLogger::groups;
};

// Only the four leading numbers vary. The padding is part of the fixture: group 0 gives "#0    :
// ", with blanks before the colon, which the parser must accept. The bracketed counts are fixed
// and do not add up to `free`.
std::string mbRow(int group, int free, int frags, int first) {
    return android::base::StringPrintf(
            "#%-5d: %-5d %-5d %-5d [ 1     0     0     0     0     0     0     0     0     0     0"
            "     0     0     0     ]\n",
            group, free, frags, first);
}

// Each test gets its own directory tree and logger. A test writes the files first and then calls
// the logger, which reads them at the time of the call, so the order of writes and trace calls
// decides what each snapshot holds.
class RecordTest : public ::testing::Test {
  protected:
    // Declared before the logger, so it is built first and destroyed after it.
    TempDir dir{"vorta-record"};
    TestLogger logger;

    // The parents are made before their loop7 children, as mkdir creates one level only. The last
    // part of the device path, loop7, is the directory name under both proc and sys, so the two
    // must stay the same.
    void SetUp() override {
        mkdir(dir.file("proc").c_str(), 0755);
        mkdir(dir.file("proc/loop7").c_str(), 0755);
        mkdir(dir.file("sys").c_str(), 0755);
        mkdir(dir.file("sys/loop7").c_str(), 0755);
        logger.logLevel = 100;  // keep the test output quiet
        logger.setBlockDevicePath("/dev/loop7");
        set_ext4_files_dirs(dir.file("proc"), dir.file("sys"));
        // The statfs line of the record describes this directory, which lets a test compare it
        // with its own statfs call.
        logger.setDataMountPoint(dir.path());
    }
    // The directories are set outside the fixture object and would stay in force for later tests,
    // so they are replaced before this test's `dir` goes away.
    void TearDown() override { set_ext4_files_dirs("", ""); }

    std::string mbGroupsPath() { return dir.file("proc/loop7/mb_groups"); }
    std::string lifetimePath() { return dir.file("sys/loop7/lifetime_write_kbytes"); }

    // The ASSERT returns from this helper only: a failed write marks the test as failed, but the
    // caller goes on to its next line.
    void setGroups(const std::string& rows) {
        ASSERT_TRUE(write_file(mbGroupsPath(), kHeader + rows));
    }

    // One finished group whose row reads `before` at its start and `after`
    // at its end, as (free, frags).
    void traceGroup(int group, std::pair<int, int> before, std::pair<int, int> after,
                    int moved = 0) {
        setGroups(mbRow(group, before.first, before.second, 0));
        // The "before" row must be in place by now and the "after" row must not, since the begin
        // call takes its snapshot from the file as it stands.
        logger.traceGroupBegin(group);
        setGroups(mbRow(group, after.first, after.second, 0));
        logger.traceGroupEnd(group, moved);
    }
};

// Of the seven lines written, header included, four give entries, in file order. A line with text
// only and "#3    : 5", which has one number instead of four, are left out without failing the
// read. A row without padding and one with negative numbers are kept.
TEST_F(RecordTest, MbGroupsRowsAreParsedAndOddLinesLeftOut) {
    setGroups(mbRow(0, 6643, 1, 1549) + mbRow(1, 300, 7, 12) + "not a group row\n" +
              "#12345: 10 2 3 [ 0 ]\n" + "#3    : 5\n" + mbRow(-1, -2, -3, -4));
    std::vector<MbGroupsEntry> rows;
    ASSERT_TRUE(logger.readMbGroups(rows));
    struct Want {
        int groupNo, free, frags, first;
    };
    const std::vector<Want> want = {
            {0, 6643, 1, 1549}, {1, 300, 7, 12}, {12345, 10, 2, 3}, {-1, -2, -3, -4}};
    // Must stop the test on a mismatch, because the loop below indexes `rows` by the size of
    // `want`.
    ASSERT_EQ(want.size(), rows.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(want[i].groupNo, rows[i].groupNo) << i;
        EXPECT_EQ(want[i].free, rows[i].free) << i;
        EXPECT_EQ(want[i].frags, rows[i].frags) << i;
        EXPECT_EQ(want[i].first, rows[i].first) << i;
    }
}

TEST_F(RecordTest, ReadMbGroupsAppendsToWhatTheCallerHas) {
    setGroups(mbRow(4, 10, 2, 1));
    // Two default entries stand for what the caller already holds; the one row read must land
    // behind them, at index 2.
    std::vector<MbGroupsEntry> rows(2);
    ASSERT_TRUE(logger.readMbGroups(rows));
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ(4, rows[2].groupNo);
}

TEST_F(RecordTest, MissingMbGroupsFileAndMissingRowGiveZeros) {
    // The fixture's log level of 100 does not keep messages from the capture, so errors can still
    // be checked here.
    AndroidLogCapture capture;
    // No mb_groups file has been written yet, so the open fails with errno 2 (ENOENT). Two errors
    // are expected, one from the read and one from the lookup that called it.
    MbGroupsEntry none = logger.readMbGroupsByGroupNo(3);
    EXPECT_EQ(0, none.groupNo);
    EXPECT_EQ(0, none.free);
    EXPECT_EQ(0, none.frags);
    EXPECT_TRUE(capture.has(kTag, "Failed to read mb_groups " + mbGroupsPath() + ", errno=2",
                            LOG_PRIO_ERROR));
    EXPECT_TRUE(capture.has(kTag, "Failed to call readMbGroups().", LOG_PRIO_ERROR));

    // Group 1 is missing between two present rows, so the lookup has to match the number in the
    // row and not the row's position.
    setGroups(mbRow(0, 100, 5, 1) + mbRow(2, 200, 6, 1));
    MbGroupsEntry two = logger.readMbGroupsByGroupNo(2);
    EXPECT_EQ(2, two.groupNo);
    EXPECT_EQ(200, two.free);
    EXPECT_EQ(6, two.frags);
    MbGroupsEntry missing = logger.readMbGroupsByGroupNo(1);
    EXPECT_EQ(0, missing.free);
    EXPECT_EQ(0, missing.frags);
    EXPECT_TRUE(capture.has(kTag, "Can't find entry by readMbGroupsByGroupNo(groupNo=1).",
                            LOG_PRIO_ERROR));
}

// The counter's texts are the shared reader's (ext4_files_test); here only
// that the record reads the counter of its own device.
TEST_F(RecordTest, LifetimeCounterOfTheRecordsDevice) {
    // Blank lines before the number are skipped. After the switch to loop8, which has no counter
    // file, the result is 0, so neither the old path nor the old value is kept.
    ASSERT_TRUE(write_file(lifetimePath(), "\n\n7\n"));
    EXPECT_EQ(7u, logger.readFsLifetimeWriteKBytes());
    logger.setBlockDevicePath("/dev/loop8");
    EXPECT_EQ(0u, logger.readFsLifetimeWriteKBytes());
}

TEST_F(RecordTest, MissingLifetimeCounterIsLoggedAndZero) {
    AndroidLogCapture capture;
    // Calls the reader directly with a path of its own; the call further down goes through the
    // logger and fails on the path built from the device name.
    EXPECT_EQ(0u, readU64FromFile(dir.file("none")));
    EXPECT_TRUE(
            capture.has(kTag, "Failed to read " + dir.file("none") + ", errno=2", LOG_PRIO_ERROR));
    EXPECT_EQ(0u, logger.readFsLifetimeWriteKBytes());
    EXPECT_TRUE(capture.has(kTag, "Failed to read " + lifetimePath() + ", errno=2"));
}

TEST_F(RecordTest, GroupTraceTakesBothSnapshots) {
    // Group 0's row comes first and stays the same, so a trace that took the first row instead of
    // group 5's would show 10 free blocks, not 1000.
    setGroups(mbRow(0, 10, 1, 0) + mbRow(5, 1000, 40, 7));
    ASSERT_TRUE(write_file(lifetimePath(), "5000\n"));
    logger.traceGroupBegin(5);
    setGroups(mbRow(0, 10, 1, 0) + mbRow(5, 990, 12, 7));
    ASSERT_TRUE(write_file(lifetimePath(), "5400\n"));
    logger.traceGroupEnd(5, 321);

    ASSERT_EQ(1u, logger.getGroups().size());
    const GroupTraceEntry& g = logger.getGroups()[0];
    EXPECT_EQ(5, g.groupNo);
    EXPECT_EQ(1000, g.freeBlockCountBefore);
    EXPECT_EQ(990, g.freeBlockCountAfter);
    EXPECT_EQ(40, g.fragCountBefore);
    EXPECT_EQ(12, g.fragCountAfter);
    EXPECT_EQ(321, g.movedBlockNr);
    EXPECT_EQ(5000u, g.fsWrittenBefore);
    EXPECT_EQ(5400u, g.fsWrittenAfter);
    // Equal times are allowed because the clock may not advance between the two calls. The check
    // against 0 further down shows that the steady time was set at all.
    EXPECT_LE(g.beginRealTime, g.endRealTime);
    EXPECT_LE(g.beginSteadyTime, g.endSteadyTime);
    EXPECT_GT(g.beginSteadyTime, 0);
}

TEST_F(RecordTest, GroupWithoutRowIsStillTracedAndUnfinishedGroupIsNot) {
    setGroups(mbRow(0, 10, 1, 0));
    // Group 9 has no row, so its counts read as 0 in both snapshots, yet the group and its moved
    // blocks are recorded.
    logger.traceGroupBegin(9);
    logger.traceGroupEnd(9, 4);
    // A group joins the list once its end call has run, so this one, begun and never ended, leaves
    // the size at 1.
    logger.traceGroupBegin(0);  // the run stops inside this group
    ASSERT_EQ(1u, logger.getGroups().size());
    EXPECT_EQ(9, logger.getGroups()[0].groupNo);
    EXPECT_EQ(0, logger.getGroups()[0].freeBlockCountBefore);
    EXPECT_EQ(0, logger.getGroups()[0].fragCountAfter);
    EXPECT_EQ(4, logger.getGroups()[0].movedBlockNr);
}

TEST_F(RecordTest, EndTraceStoresTheTenCountersInOrder) {
    // Ten different values, so that any two swapped counters would show. The inner part begins
    // with the two statfs lines, which puts the icheck values at index 3 and the ncheck values at
    // index 5.
    logger.traceEnd(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    std::ofstream out(dir.file("inner.csv"));
    logger.saveCsvInner(out);
    // Flushes the stream, so that the read that follows sees the whole text.
    out.close();
    std::vector<std::string> lines = lines_of(read_file(dir.file("inner.csv")));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ("icheck,1,2,3,4,5", lines[3]);
    EXPECT_EQ("ncheck,6,7,8,9,10", lines[5]);
}

struct ConstraintCase {
    const char* name;
    int groups;
    // The first `worse` groups are the ones that get more fragments.
    int worse;  // of them, how many ended with more fragments
    const char* exitReason;
    std::vector<std::string> met;
};

// With few groups, groupNr_1 is met unless the exit reason excuses the short run. Sixteen groups
// meet neither constraint, even if all got worse. With seventeen, groupNr_2 is met only when every
// group got worse: one better group among them is enough to clear it.
TEST_F(RecordTest, ConstraintsTable) {
    const std::vector<ConstraintCase> cases = {
            {"short normal run", 3, 0, "normal_exit", {"groupNr_1"}},
            {"no run at all", 0, 0, "normal_exit", {"groupNr_1"}},
            {"no group to compact (0)", 3, 0, "no_group_need_be_defrag_0", {}},
            {"no group to compact (1)", 3, 0, "no_group_need_be_defrag_1", {}},
            {"stop request", 3, 0, "stop", {}},
            {"cancelled before the first group", 0, 0, "user_cancel", {}},
            // The partition ran short of free space: like a lack of groups,
            // nothing the run could have done; a filesystem that can no
            // longer be written is a failure.
            {"free space down to the reserve", 3, 0, "low_free_space", {}},
            {"filesystem no longer writable", 3, 0, "filesystem_error", {"groupNr_1"}},
            {"no exit reason marked", 2, 0, "", {"groupNr_1"}},
            {"exactly sixteen groups", 16, 16, "normal_exit", {}},
            {"seventeen groups, all worse", 17, 17, "normal_exit", {"groupNr_2"}},
            {"seventeen groups, sixteen worse", 17, 16, "normal_exit", {}},
            {"seventeen groups, none worse", 17, 0, "normal_exit", {}},
    };
    for (const auto& c : cases) {
        // A new logger for each case, since groups and the exit reason would otherwise carry over.
        // It reads the same fixture files, because their directories are not set per logger.
        TestLogger l;
        l.logLevel = 100;
        l.setBlockDevicePath("/dev/loop7");
        for (int i = 0; i < c.groups; i++) {
            // Each group starts with 5 fragments, so 9 is worse and 3 is better.
            int after = i < c.worse ? 9 : 3;
            setGroups(mbRow(i, 500, 5, 0));
            l.traceGroupBegin(i);
            setGroups(mbRow(i, 500, after, 0));
            l.traceGroupEnd(i, 1);
        }
        l.markExitReason(c.exitReason);
        EXPECT_EQ(c.met, l.checkConstraint()) << c.name;
    }
}

TEST_F(RecordTest, EqualFragmentCountsAreNotWorse) {
    // Seventeen groups are needed here: if an equal count passed for worse, all of them would be
    // worse and groupNr_2 would be met.
    for (int i = 0; i < 17; i++) traceGroup(i, {500, 5}, {500, 5});
    logger.markExitReason("normal_exit");
    EXPECT_TRUE(logger.checkConstraint().empty());
}

// Sets two properties in a private store for the test's lifetime.
class PropertyStore {
  public:
    // Only redirects the store; the test itself sets the properties. The old value is copied into
    // a string because the setenv below may invalidate the pointer from getenv.
    PropertyStore() {
        const char* old = getenv("VORTA_PROPERTY_DIR");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("VORTA_PROPERTY_DIR", dir_.path().c_str(), 1);
    }
    ~PropertyStore() {
        if (had_)
            setenv("VORTA_PROPERTY_DIR", old_.c_str(), 1);
        else
            unsetenv("VORTA_PROPERTY_DIR");
    }

  private:
    TempDir dir_{"vorta-props"};
    // Tells a variable that was unset from one set to an empty value, so the destructor can
    // restore either state.
    bool had_ = false;
    std::string old_;
};

TEST_F(RecordTest, WholeCsvRecordLineByLine) {
    // Must be alive before the property_set calls and until saveCsv has run, so that both use the
    // private directory.
    PropertyStore props;
    ASSERT_EQ(0, property_set("ro.build.fingerprint", "vendor/board:9/PQ1A/42:user/keys"));
    ASSERT_EQ(0, property_set("ro.bootimage.build.fingerprint", "boot,with,commas"));

    // Not changed during the run, so both written-KB columns of both groups read 100.
    ASSERT_TRUE(write_file(lifetimePath(), "100\n"));
    logger.traceBegin();
    traceGroup(3, {1000, 50}, {1200, 20}, 200);
    traceGroup(7, {400, 9}, {400, 11}, 0);
    logger.markExitReason("normal_exit");
    logger.traceEnd(11, 12, 13, 14, 15, 21, 22, 23, 24, 25);
    // The times are fixed only after the trace calls, which store their own clock readings. The
    // bases 1000 and 5 show that the difference counts: 2500000000 ns gives 2.5, and 1234567890123
    // ns gives 1234.57 at six significant digits.
    logger.beginSteadyTime = 1000;
    logger.endSteadyTime = 1000 + 2500000000LL;
    logger.groups[0].beginSteadyTime = 0;
    logger.groups[0].endSteadyTime = 123456789;
    logger.groups[1].beginSteadyTime = 5;
    logger.groups[1].endSteadyTime = 5 + 1234567890123LL;

    std::string path = dir.file("compact.csv");
    logger.saveCsv(path);
    std::vector<std::string> lines = lines_of(read_file(path));

    struct statfs st;
    ASSERT_EQ(0, statfs(dir.path().c_str(), &st));
    auto t = [](RealTimePoint p) { return formatRealTime(p, "%y/%m/%d-%H:%M:%S"); };
    const GroupTraceEntry& g0 = logger.getGroups()[0];
    const GroupTraceEntry& g1 = logger.getGroups()[1];
    // The whole record in order. The indices used below (8 and 9 for the times, 13 for statfs)
    // count from the top of this list, so a line added above them shifts them. The commas in the
    // boot fingerprint are expected unescaped.
    std::vector<std::string> want = {
            "csvFormatVersion,4",
            "loggerName,compact",
            "compactVersion,1.2",
            "fileDefragVersion,1.0",
            "bootimageBuildFingerprint,boot,with,commas",
            "buildFingerprint,vendor/board:9/PQ1A/42:user/keys",
            "metConstraintNumber,1",
            "constrain,groupNr_1",
            "beginRealTime,<time>",
            "endRealTime,<time>",
            "totalElapsedTime,2.5",
            "exitReason,normal_exit",
            // One line of the record, split for width.
            // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
            "comment,errno,f_type,f_bsize,f_blocks,f_bfree,f_bavail,f_files,f_ffree,f_namelen,"
            "f_frsize,f_flags",
            "",
            "comment,totalIcheckNum,icheckHitNum,icheckLeftNum,icheckRightNum,icheckCacheHitNum",
            "icheck,11,12,13,14,15",
            "comment,totalNcheckNum,ncheckHitNum,ncheckLeftNum,ncheckRightNum,ncheckCacheHitNum",
            "ncheck,21,22,23,24,25",
            "groupNumber,2",
            "comment,groupNo,freeBlockCountBefore,freeBlockCountAfter,fragCountBefore,"
            "fragCountAfter,movedBlockNr,fsWrittenBefore,fsWrittenAfter,beginRealTime,"
            "beginEndTime,getElapsedSeconds()",
            "group,3,1000,1200,50,20,200,100,100," + t(g0.beginRealTime) + "," + t(g0.endRealTime) +
                    ",0.123457",
            "group,7,400,400,9,11,0,100,100," + t(g1.beginRealTime) + "," + t(g1.endRealTime) +
                    ",1234.57",
    };
    ASSERT_EQ(want.size(), lines.size()) << read_file(path);
    // The run's wall-clock times are only known to the logger: check their
    // form, not their value.
    EXPECT_EQ(0u, lines[8].rfind("beginRealTime,", 0));
    EXPECT_EQ(0u, lines[9].rfind("endRealTime,", 0));
    // A time has 17 characters, 8 of them the date before the dash, which must be the day the
    // first group began. Once checked, the line is replaced by its placeholder so that the full
    // comparison at the end passes.
    for (size_t i : {8, 9}) {
        std::string v = lines[i].substr(lines[i].find(',') + 1);
        EXPECT_EQ(17u, v.size()) << v;
        EXPECT_EQ(t(g0.beginRealTime).substr(0, 8), v.substr(0, 8)) << v;
        lines[i] = want[i];
    }
    // The first value, 0, is the errno of a successful statfs. The casts give each field one
    // printed width, whatever type the platform's struct uses.
    want[13] = android::base::StringPrintf(
            "statfs,0,%u,%u,%llu,%llu,%llu,%llu,%llu,%u,%u,%u", (unsigned)(uint32_t)st.f_type,
            (unsigned)(uint32_t)st.f_bsize, (unsigned long long)st.f_blocks,
            (unsigned long long)st.f_bfree, (unsigned long long)st.f_bavail,
            (unsigned long long)st.f_files, (unsigned long long)st.f_ffree,
            (unsigned)(uint32_t)st.f_namelen, (unsigned)(uint32_t)st.f_frsize,
            (unsigned)(uint32_t)st.f_flags);
    // The free counts move with whatever else the machine writes.
    std::vector<std::string> got13 = android::base::Split(lines[13], ",");
    std::vector<std::string> want13 = android::base::Split(want[13], ",");
    ASSERT_EQ(want13.size(), got13.size()) << lines[13];
    // Counting from the word "statfs" at 0, fields 5, 6 and 8 are f_bfree, f_bavail and f_ffree.
    // The other fields must match exactly.
    for (size_t i : {5, 6, 8}) got13[i] = want13[i];
    lines[13] = android::base::Join(got13, ",");
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(want[i], lines[i]) << "line " << i + 1;
}

TEST_F(RecordTest, FailingStatfsGivesShortLines) {
    AndroidLogCapture capture;
    // A path that does not exist makes statfs fail with ENOENT. The record then has only the errno
    // column, but still two lines, so the icheck titles stay at index 2.
    logger.setDataMountPoint(dir.file("no-such-mount"));
    std::ofstream out(dir.file("inner.csv"));
    logger.saveCsvInner(out);
    out.close();
    std::vector<std::string> lines = lines_of(read_file(dir.file("inner.csv")));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("comment,errno", lines[0]);
    EXPECT_EQ("statfs,2", lines[1]);
    EXPECT_EQ("comment,totalIcheckNum,icheckHitNum,icheckLeftNum,icheckRightNum,icheckCacheHitNum",
              lines[2]);
    EXPECT_TRUE(capture.has(kTag,
                            "Failed to statfs path " + dir.file("no-such-mount") + ", errno=2",
                            LOG_PRIO_ERROR));
}

TEST_F(RecordTest, CancelledRunWritesNoGroupLines) {
    logger.traceBegin();
    logger.markExitReason("user_cancel");
    logger.traceEnd(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    std::string path = dir.file("compact.csv");
    logger.saveCsv(path);
    std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_FALSE(lines.empty());
    // With no constraint met there is no "constrain" line, so beginRealTime moves up from index 8
    // to 7. The record ends with the group column titles and no rows.
    EXPECT_EQ("metConstraintNumber,0", lines[6]);
    EXPECT_EQ("beginRealTime,", lines[7].substr(0, 14));
    EXPECT_EQ("groupNumber,0", lines[lines.size() - 2]);
    EXPECT_EQ(0u, lines.back().rfind("comment,groupNo,", 0));
}

TEST_F(RecordTest, ExitReasonWithCommaIsWrittenUnchanged) {
    logger.markExitReason("odd,reason");
    std::string path = dir.file("compact.csv");
    logger.saveCsv(path);
    std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_GT(lines.size(), 11u);
    // Index 11 counts on one "constrain" line above it: no group was traced and this reason does
    // not excuse that, so groupNr_1 is met.
    EXPECT_EQ("exitReason,odd,reason", lines[11]);
}

// Six significant digits, without trailing zeros, and an exponent for very small or large values:
// 1500 ns gives 1.5e-06. A negative duration keeps its sign.
TEST_F(RecordTest, DurationsAreWrittenLikePercentG) {
    struct Case {
        int64_t nanoseconds;
        const char* text;
    };
    const std::vector<Case> cases = {
            {2500000000LL, "2.5"},
            {123456789, "0.123457"},
            {1234567890123LL, "1234.57"},
            {0, "0"},
            {1000000000, "1"},
            {1500, "1.5e-06"},
            {-2000000000LL, "-2"},
            {123456789000000000LL, "1.23457e+08"},
    };
    // This reason excuses the missing groups, so there is no "constrain" line and totalElapsedTime
    // is at index 9, not 10.
    logger.markExitReason("stop");
    for (const auto& c : cases) {
        logger.beginSteadyTime = 100;
        logger.endSteadyTime = 100 + c.nanoseconds;
        // The same file is used for each case, so saveCsv has to replace the old record; if it
        // appended, index 9 would keep showing the first case.
        std::string path = dir.file("d.csv");
        logger.saveCsv(path);
        std::vector<std::string> lines = lines_of(read_file(path));
        ASSERT_GT(lines.size(), 10u);
        EXPECT_EQ(std::string("totalElapsedTime,") + c.text, lines[9]) << c.nanoseconds;
    }
}

}  // namespace
