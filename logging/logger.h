// The logger core: the one log call every module uses, its level filter and
// output channel (standard error or the Android log), the entries kept in
// memory for the saved text log, run timing, the exit reason, and saving a
// run into the log directory.
#pragma once

#include <stdint.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

namespace vorta {

// Wall-clock time in microseconds since the epoch; monotonic time in
// nanoseconds.
typedef int64_t RealTimePoint;
typedef int64_t SteadyTimePoint;

RealTimePoint realTimeNow();
SteadyTimePoint steadyTimeNow();

// Android log priorities used by the tool.
enum {
    LOG_PRIO_VERBOSE = 2,
    LOG_PRIO_DEBUG = 3,
    LOG_PRIO_INFO = 4,
    LOG_PRIO_ERROR = 6,
};

extern const char kCompactVersion[];      // "1.2"
extern const char kCompactVersionDate[];  // "2019-1-21"
extern const char kFileDefragVersion[];   // "1.0"

struct LogEntry {
    RealTimePoint time = 0;
    std::string message;

    std::string toString() const;
};

class LoggerBase {
  public:
    static const size_t kFirstLogsMax = 1000;
    static const size_t kLastLogsMax = 10000;
    // Largest message kept or written; longer ones are cut.
    static const size_t kMessageMax = 1023;

    LoggerBase(std::string name, int csvFormatVersion);
    virtual ~LoggerBase();

    virtual void traceBegin();
    virtual void traceEnd();
    virtual void saveCsvInner(std::ofstream& out) = 0;
    virtual std::vector<std::string> checkConstraint();

    // Leaves errno as it found it.
    void log(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));

    void setLogRootDirPath(const std::string& path) { logRootDirPath = path; }
    void setLogDirPath(const std::string& name) { logDirPath = name; }
    void logToAndroidLoggingSystem(bool enable) { logToAndroid = enable; }
    void markExitReason(std::string reason) { exitReason = std::move(reason); }

    // Writes the run into the log directory. The run's directory is made
    // when the run begins (traceBegin), so that the text log is written
    // there entry by entry as the run goes; save finishes it, writes the
    // CSV record and the "latest" link, and the finish flag last, only when
    // the other two are complete.
    void save();
    std::string getLogDirPath();
    int createDirAndChangePermission(std::string path);
    int logRootDirExceedLimit();
    // The record files at a path of their own; true when written whole. A
    // file whose write fails is removed.
    bool saveCsv(std::string path);
    bool saveLog(std::string path);
    bool createFinishFlagFile(std::string path);
    int changePermission(std::string path, bool isDir);
    int changeSymbolicPermission(std::string path);
    std::string getBuildFingerprint();
    std::string getBootimageBuildFingerprint();

    // Read-only views for the record writers and tests.
    const std::vector<LogEntry>& getFirstLogs() const { return firstLogs; }
    const std::deque<LogEntry>& getLastLogs() const { return lastLogs; }
    const std::string& getExitReason() const { return exitReason; }
    const std::string& getLoggerName() const { return loggerName; }
    const std::string& getLogRootDirPath() const { return logRootDirPath; }

  protected:
    std::string loggerName;
    std::string logRootDirPath;
    std::string logDirPath;
    int csvFormatVersion;

  public:
    int logLevel;

  protected:
    bool logToAndroid;
    RealTimePoint beginRealTime;
    RealTimePoint endRealTime;
    SteadyTimePoint beginSteadyTime;
    SteadyTimePoint endSteadyTime;
    std::string exitReason;
    std::vector<LogEntry> firstLogs;
    std::deque<LogEntry> lastLogs;

  private:
    // The run's directory, open from the run's start (or from save) to the
    // end of save: false when there is no log root or it cannot be used.
    bool openRunDir();
    void closeRunDir();
    // The text log written as entries are kept.
    void startTextLog();
    void appendTextLog(const LogEntry& entry, bool last);
    bool finishTextLog();
    std::string textLogText() const;
    // The CSV record: the run header, then the subclass's lines.
    void saveCsvTo(std::ofstream& out);

    bool runDirTried = false;
    bool runDirUsable = false;
    int runDirErrno = 0;  // the run's directory could not be opened: why
    android::base::unique_fd rootDirFd;
    android::base::unique_fd runDirFd;
    android::base::unique_fd textLogFd;
    bool textLogLastHeader = false;  // the second section has begun in the file
    bool textLogBroken = false;      // a write failed: the file is not whole
    size_t droppedLogs = 0;          // entries that left lastLogs
};

// Maps the -d argument to a level: "0" info, "1" debug, "2" verbose,
// anything else info.
int parseLogLevelArg(char* arg);

std::string formatRealTime(RealTimePoint time, std::string format);

// Durations in the records are written like printf's %g.
std::string formatSeconds(SteadyTimePoint begin, SteadyTimePoint end);

}  // namespace vorta
