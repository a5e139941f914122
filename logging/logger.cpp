// The logger core: formatting, filtering, the output channel and the kept
// entries of the saved text log.

#include "logging/logger.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cctype>

#include "platform/android_api.h"
#include "platform/android_log.h"
#include "platform/properties.h"

namespace vorta {

const char kCompactVersion[] = "1.2";
const char kCompactVersionDate[] = "2019-1-21";
const char kFileDefragVersion[] = "1.0";

static const char kLoggerTag[] = "QRTLogger";
static const char kRunTag[] = "QRT";
static const char kLogLevelProperty[] = "persist.sys.mem_log_level";
// Android's main log buffer.
static const int kLogIdMain = 0;

// Puts errno back when it leaves its scope (android-base has no such guard
// before Android 11).
namespace {
class ErrnoKeeper {
  public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

  private:
    int saved_;
};
}  // namespace

RealTimePoint realTimeNow() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

SteadyTimePoint steadyTimeNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

std::string formatRealTime(RealTimePoint time, std::string format) {
    time_t seconds = (time_t)(time / 1000000);
    struct tm tm;
    if (!localtime_r(&seconds, &tm)) return "";
    char buf[256];
    size_t n = strftime(buf, sizeof(buf), format.c_str(), &tm);
    return std::string(buf, n);
}

std::string formatSeconds(SteadyTimePoint begin, SteadyTimePoint end) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%g", (double)(int64_t)(end - begin) / 1000000000);
    return buf;
}

std::string LogEntry::toString() const {
    return formatRealTime(time, "%y/%m/%d-%H:%M:%S") + " " + message;
}

int parseLogLevelArg(char* arg) {
    std::string level(arg ? arg : "");
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (level == "0") return LOG_PRIO_INFO;
    if (level == "1") return LOG_PRIO_DEBUG;
    if (level == "2") return LOG_PRIO_VERBOSE;
    return LOG_PRIO_INFO;
}

LoggerBase::LoggerBase(std::string name, int csvFormatVersion)
    : loggerName(std::move(name)),
      csvFormatVersion(csvFormatVersion),
      logLevel(LOG_PRIO_INFO),
      logToAndroid(false),
      beginRealTime(0),
      endRealTime(0),
      beginSteadyTime(0),
      endSteadyTime(0) {
    __android_log_print(LOG_PRIO_DEBUG, kLoggerTag, "CSV_FORMAT_VERSION = %d", csvFormatVersion);
    __android_log_print(LOG_PRIO_DEBUG, kLoggerTag, "COMPACT_VERSION = %s", kCompactVersion);
    __android_log_print(LOG_PRIO_DEBUG, kLoggerTag, "FILE_DEFRAG_VERSION = %s", kFileDefragVersion);
    logLevel = property_get_int32(kLogLevelProperty, LOG_PRIO_INFO);
    // The Android log keeps its own minimum, info by default: a lower level
    // chosen by the property must reach it when lines go there (-A).
    if (logLevel < LOG_PRIO_INFO) android_log_set_minimum(logLevel);
    __android_log_print(LOG_PRIO_DEBUG, kLoggerTag, "The log level is %d.", logLevel);
}

LoggerBase::~LoggerBase() {}

void LoggerBase::traceBegin() {
    beginRealTime = realTimeNow();
    beginSteadyTime = steadyTimeNow();
    // From here on the text log is written as it grows, so that a run that
    // is killed leaves what it logged.
    if (openRunDir()) startTextLog();
}

void LoggerBase::traceEnd() {
    endRealTime = realTimeNow();
    endSteadyTime = steadyTimeNow();
}

std::vector<std::string> LoggerBase::checkConstraint() { return {}; }

void LoggerBase::log(int priority, const char* format, ...) {
    // Callers log a failure and then hand its errno on: logging must never
    // change it.
    ErrnoKeeper errno_keeper;
    char buf[kMessageMax + 1];
    memset(buf, 0, sizeof(buf));
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);

    LogEntry entry{realTimeNow(), buf};
    if (priority >= logLevel) {
        if (logToAndroid) {
            __android_log_buf_write(kLogIdMain, priority, kRunTag, buf);
        } else {
            std::string line = entry.toString();
            fprintf(stderr, "%s\n", line.c_str());
            fflush(stderr);
        }
    }

    if (firstLogs.size() < kFirstLogsMax) {
        if (textLogFd >= 0) appendTextLog(entry, false);
        firstLogs.push_back(std::move(entry));
        return;
    }
    while (lastLogs.size() >= kLastLogsMax) {
        lastLogs.pop_front();
        droppedLogs++;
    }
    if (textLogFd >= 0) appendTextLog(entry, true);
    lastLogs.push_back(std::move(entry));
}

}  // namespace vorta
