// The log call: level filter, output channel, kept entries, formats.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "platform/android_log.h"
#include "platform/properties.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::read_file;
using vorta_test::TempDir;

namespace {

// The smallest concrete logger. The 7 is the format version that the constructor test expects to
// see in the first line, and the CSV hook writes nothing because no test here saves a record.
class TestLogger : public LoggerBase {
  public:
    TestLogger() : LoggerBase("test", 7) {}
    void saveCsvInner(std::ofstream&) override {}
};

struct AndroidLine {
    int priority;
    std::string tag;
    std::string message;
};
// Global because the Android logger hook is a plain function pointer and cannot carry a fixture
// object. SetUp clears it, so lines do not leak from one test into the next.
std::vector<AndroidLine> g_android_lines;

void capture_android(const struct __android_logger_data* d, const char* message) {
    // A null tag or message becomes an empty string, since building a std::string from a null
    // pointer is undefined.
    g_android_lines.push_back({d->priority, d->tag ? d->tag : "", message ? message : ""});
}

// Redirects standard error into a file for the life of the object.
class StderrCapture {
  public:
    StderrCapture() : path_(dir_.file("stderr")) {
        // Flushed before the switch so that text already buffered goes to the real standard error.
        // The duplicated descriptor is what restore later puts back.
        fflush(stderr);
        saved_ = dup(2);
        FILE* f = freopen(path_.c_str(), "w", stderr);
        (void)f;
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so buffered output reaches the file first. Anything written
    // to standard error afterwards goes to the real one.
    std::string text() {
        restore();
        return read_file(path_);
    }

  private:
    // Runs from both text and the destructor; saved_ at -1 marks the work as done, which makes the
    // second call a no-op. The flush must come before dup2, or buffered text would land in the
    // real standard error.
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    TempDir dir_{"vorta-stderr"};
    std::string path_;
    int saved_ = -1;
};

class LoggerTest : public ::testing::Test {
  protected:
    TempDir props{"vorta-props"};
    void SetUp() override {
        // Points property lookups at an empty directory, so a logger starts at the default level.
        // This has to happen before a logger is constructed, because the constructor reads the
        // level.
        setenv("VORTA_PROPERTY_DIR", props.path().c_str(), 1);
        g_android_lines.clear();
        __android_log_set_logger(capture_android);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    }
    void TearDown() override {
        __android_log_set_logger(__android_log_stderr_logger);
        unsetenv("VORTA_PROPERTY_DIR");
    }
};

TEST_F(LoggerTest, ConstructorWritesFourLinesToAndroidLogOnly) {
    TestLogger logger;
    // These lines have debug priority, below the level of 4, yet they still arrive: the
    // constructor's output passes neither through the filter nor into the kept entries.
    ASSERT_EQ(4u, g_android_lines.size());
    const char* expected[] = {"CSV_FORMAT_VERSION = 7", "COMPACT_VERSION = 1.2",
                              "FILE_DEFRAG_VERSION = 1.0", "The log level is 4."};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ("QRTLogger", g_android_lines[i].tag);
        EXPECT_EQ(ANDROID_LOG_DEBUG, g_android_lines[i].priority);
        EXPECT_EQ(expected[i], g_android_lines[i].message);
    }
    EXPECT_TRUE(logger.getFirstLogs().empty());
}

TEST_F(LoggerTest, LevelComesFromPropertyThenDefault) {
    struct Case {
        const char* stored;  // nullptr: unset
        int level;
    };
    // Text that is not a number, an empty value and a number too large for an int all fall back to
    // 4, just as an unset property does.
    const Case cases[] = {{nullptr, 4}, {"6", 6}, {"2", 2}, {"x", 4}, {"", 4}, {"99999999999", 4}};
    for (const auto& c : cases) {
        // Removes the value stored by the previous row, so that the unset case is really unset.
        unlink((props.path() + "/persist.sys.mem_log_level").c_str());
        if (c.stored) {
            ASSERT_EQ(0, property_set("persist.sys.mem_log_level", c.stored));
        }
        TestLogger logger;
        EXPECT_EQ(c.level, logger.logLevel) << (c.stored ? c.stored : "unset");
    }
}

TEST(ParseLogLevelArg, Table) {
    struct Case {
        const char* arg;
        int level;
    };
    // Only the exact texts 1 and 2 select another level. Even 02, numerically 2, gives the default
    // of 4.
    const Case cases[] = {{"0", 4}, {"1", 3}, {"2", 2}, {"7", 4}, {"x", 4}, {"", 4}, {"02", 4}};
    for (const auto& c : cases) {
        std::string arg = c.arg;
        EXPECT_EQ(c.level, parseLogLevelArg(&arg[0])) << c.arg;
    }
}

TEST_F(LoggerTest, FilterWritesAtOrAboveLevelButKeepsEverything) {
    TestLogger logger;
    logger.logLevel = 4;
    StderrCapture cap;
    // Priority 3 is below the level, so this line must be missing from standard error and yet be
    // the first kept entry.
    logger.log(3, "debug line");
    logger.log(4, "info line");
    logger.log(6, "error line");
    std::string err = cap.text();
    EXPECT_EQ(std::string::npos, err.find("debug line"));
    EXPECT_NE(std::string::npos, err.find("info line"));
    EXPECT_NE(std::string::npos, err.find("error line"));
    ASSERT_EQ(3u, logger.getFirstLogs().size());
    EXPECT_EQ("debug line", logger.getFirstLogs()[0].message);
}

TEST_F(LoggerTest, StderrLineStartsWithLocalTime) {
    TestLogger logger;
    StderrCapture cap;
    logger.log(6, "hello %d", 42);
    std::string err = cap.text();
    // regex_match has to cover the whole text, so this also proves that exactly one line was
    // written.
    EXPECT_TRUE(
            std::regex_match(err, std::regex(R"(\d{2}/\d{2}/\d{2}-\d{2}:\d{2}:\d{2} hello 42\n)")))
            << err;
}

TEST_F(LoggerTest, AndroidChannelCarriesTagAndNoTimestamp) {
    TestLogger logger;
    // Drops the four lines from the constructor, so the count below covers this test's calls
    // alone.
    g_android_lines.clear();
    logger.logToAndroidLoggingSystem(true);
    StderrCapture cap;
    logger.log(4, "to android");
    logger.log(2, "filtered");
    EXPECT_EQ("", cap.text());
    ASSERT_EQ(1u, g_android_lines.size());
    // Ordinary entries carry a shorter tag than the constructor's lines, which use QRTLogger.
    EXPECT_EQ("QRT", g_android_lines[0].tag);
    EXPECT_EQ(4, g_android_lines[0].priority);
    EXPECT_EQ("to android", g_android_lines[0].message);
    EXPECT_EQ(2u, logger.getFirstLogs().size());
}

TEST_F(LoggerTest, LongMessageIsCutTo1023) {
    TestLogger logger;
    logger.logLevel = 7;  // nothing written out
    std::string big(2000, 'm');
    // 2000 characters go in and 1023 are kept, which with a terminating zero makes 1024 bytes. The
    // rest is dropped without an error.
    logger.log(6, "%s", big.c_str());
    ASSERT_EQ(1u, logger.getFirstLogs().size());
    EXPECT_EQ(std::string(1023, 'm'), logger.getFirstLogs()[0].message);
}

TEST_F(LoggerTest, KeepsFirst1000AndNewest10000) {
    TestLogger logger;
    logger.logLevel = 7;
    for (int i = 1; i <= 1000; i++) logger.log(2, "%d", i);
    EXPECT_EQ(1000u, logger.getFirstLogs().size());
    EXPECT_TRUE(logger.getLastLogs().empty());
    logger.log(2, "1001");
    EXPECT_EQ(1u, logger.getLastLogs().size());
    // 11500 entries less the first 1000 leave 10500 for a list capped at 10000, so 1001 to 1500
    // are discarded and 1501 becomes the oldest in it.
    for (int i = 1002; i <= 11500; i++) logger.log(2, "%d", i);
    EXPECT_EQ(1000u, logger.getFirstLogs().size());
    ASSERT_EQ(10000u, logger.getLastLogs().size());
    EXPECT_EQ("1", logger.getFirstLogs().front().message);
    EXPECT_EQ("1000", logger.getFirstLogs().back().message);
    EXPECT_EQ("1501", logger.getLastLogs().front().message);
    EXPECT_EQ("11500", logger.getLastLogs().back().message);
}

TEST_F(LoggerTest, ExitReasonKeepsTheLast) {
    TestLogger logger;
    logger.markExitReason("stop");
    logger.markExitReason("normal_exit");
    EXPECT_EQ("normal_exit", logger.getExitReason());
}

TEST(FormatRealTime, LocalTimeFormats) {
    // The formatter uses local time, so the zone is fixed to make the expected text the same on
    // every machine. tzset makes the C library take up the change, here and again after the
    // variable is removed.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2019-01-21 09:05:03 UTC, with a sub-second part that is dropped.
    RealTimePoint t = 1548061503LL * 1000000 + 999999;
    EXPECT_EQ("19/01/21-09:05:03", formatRealTime(t, "%y/%m/%d-%H:%M:%S"));
    EXPECT_EQ("190121-090503", formatRealTime(t, "%y%m%d-%H%M%S"));
    LogEntry e{t, "msg"};
    EXPECT_EQ("19/01/21-09:05:03 msg", e.toString());
    unsetenv("TZ");
    tzset();
}

TEST(FormatSeconds, LikePrintfG) {
    // The arguments are start and end in nanoseconds, and the result has six significant digits:
    // 1234.56789 becomes 1234.57, and trailing zeros are dropped, as in 2.5.
    EXPECT_EQ("2.5", formatSeconds(0, 2500000000LL));
    EXPECT_EQ("0.123457", formatSeconds(0, 123456789LL));
    EXPECT_EQ("1234.57", formatSeconds(0, 1234567890000LL));
    EXPECT_EQ("0", formatSeconds(5, 5));
}

}  // namespace
