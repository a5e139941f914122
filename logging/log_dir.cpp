// Saving a run into the log directory: the root and the run's subdirectory,
// the CSV record, the text log, the finish flag and the "latest" link, with
// their modes and owners, and the root's size limit.
//
// Everything is reached through the safe walk of safe_dir.h.

#include "logging/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include <android-base/file.h>
#include <android-base/stringprintf.h>
#include <android-base/unique_fd.h>

#include "logging/safe_dir.h"
#include "logging/tree_size.h"
#include "platform/android_log.h"
#include "platform/properties.h"

namespace vorta {

using android::base::unique_fd;

// The records of many runs must not fill the data partition; 100 MiB holds
// thousands of them.
static const long kLogRootLimitKiB = 102400;
static const long kLogRootLimitBytes = kLogRootLimitKiB * 1024;

static const char kTextLogFirstHeader[] = "The first 1000 logs:\n";
static const char kTextLogLastHeader[] = "\nThe last 10000 logs:\n";

// A stream over the file open at `fd`: the file is reopened through its
// descriptor, so the path is not looked up again.
static bool openStreamOnFd(int fd, std::ofstream* out) {
    out->open(android::base::StringPrintf("/proc/self/fd/%d", fd), std::ios::out | std::ios::trunc);
    return out->is_open();
}

// Writes one record file `name` in `dirfd` with `write`, on disk before it
// counts as written, then gives it its mode and owner. A file that cannot be
// written whole (a full filesystem, a failing device) is removed rather than
// left short where it would look complete. `path` and `what` name it in the
// error line. True when written whole.
template <typename Writer>
static bool writeRecordFileAt(int dirfd, const std::string& name, const std::string& path,
                              const char* what, Writer write) {
    unique_fd fd = dirfd < 0 ? unique_fd() : openRecordFileAt(dirfd, name);
    std::ofstream out;
    if (fd < 0 || !openStreamOnFd(fd.get(), &out)) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to %s %s, errno=%d", what, path.c_str(), errno);
        return false;
    }
    errno = 0;
    write(out);
    out.close();
    int err = errno;
    bool whole = !out.fail();
    if (whole && fsync(fd.get()) != 0) {
        whole = false;
        err = errno;
    }
    if (!whole) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to %s %s, errno=%d", what, path.c_str(),
                   err ? err : EIO);
        removeRecordFileAt(dirfd, name, fd.get());
        return false;
    }
    changePermissionFd(fd.get(), path, false);
    return true;
}

// The same for a file named by path (outside a run's directory).
template <typename Writer>
static bool writeRecordFile(const std::string& root, const std::string& path, const char* what,
                            Writer write) {
    std::string name;
    unique_fd dirfd = openParentDir(root, path, &name);
    return writeRecordFileAt(dirfd.get(), name, path, what, write);
}

// 1 when the root open at `rootfd` is over the limit or cannot be measured,
// else 0. Without a descriptor, `rootErr` says why the root could not be
// opened: a root that does not exist is within the limit.
static int rootExceedsLimit(const std::string& root, int rootfd, int rootErr) {
    if (rootfd < 0) {
        if (rootErr == ENOENT) {
            LOGGER_LOG(LOG_PRIO_INFO, "Directory %s not exists", root.c_str());
            return 0;
        }
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to measure the total size of log dir %s, errno=%d",
                   root.c_str(), rootErr);
        return 1;
    }
    TreeSize size = measureTreeSize(rootfd);
    switch (size.status) {
        case TREE_SIZE_MEASURED:
            break;
        case TREE_SIZE_FAILED:
            LOGGER_LOG(LOG_PRIO_ERROR, "Failed to measure the total size of log dir %s, errno=%d",
                       root.c_str(), size.err);
            return 1;
        case TREE_SIZE_TOO_DEEP:
            LOGGER_LOG(LOG_PRIO_ERROR,
                       "Failed to measure the total size of log dir %s: more than %d levels of "
                       "directories",
                       root.c_str(), kTreeSizeMaxDepth);
            return 1;
        case TREE_SIZE_TOO_LARGE:
            LOGGER_LOG(LOG_PRIO_ERROR,
                       "Failed to measure the total size of log dir %s: more than %llu entries",
                       root.c_str(), (unsigned long long)kTreeSizeMaxEntries);
            return 1;
    }
    LOGGER_LOG(LOG_PRIO_DEBUG, "The total size of %s is %ld KiB.", root.c_str(), (long)size.kib);
    return size.kib > (uint64_t)kLogRootLimitKiB ? 1 : 0;
}

int LoggerBase::logRootDirExceedLimit() {
    RootProblem problem;
    unique_fd rootfd = openLogRoot(logRootDirPath, false, &problem);
    return rootExceedsLimit(logRootDirPath, rootfd.get(), problem.err);
}

// The root (made if missing), checked, within its limit, then the run's
// subdirectory (made if missing), both kept open until the end of save. A
// run without a log root makes no record and says nothing about it.
bool LoggerBase::openRunDir() {
    if (runDirTried || logRootDirPath.empty()) return runDirUsable;
    runDirTried = true;

    std::string root = stripTrailingSlashes(logRootDirPath);
    std::string dir = getLogDirPath();
    RootProblem problem;
    rootDirFd = openLogRoot(root, true, &problem);
    if (rootDirFd < 0) {
        if (!problem.link.empty()) {
            LOGGER_LOG(LOG_PRIO_ERROR,
                       "Refused log root %s: the link %s is in a directory that users other than "
                       "root can write",
                       logRootDirPath.c_str(), problem.link.c_str());
        } else {
            // A root that exists and is no directory counts as existing;
            // the run's directory cannot be made in it.
            LOGGER_LOG(LOG_PRIO_ERROR, "Failed to create directory %s, errno=%d",
                       problem.notDirectory ? dir.c_str() : logRootDirPath.c_str(), problem.err);
        }
        return false;
    }
    if (writableByOthers(rootDirFd.get())) {
        LOGGER_LOG(LOG_PRIO_ERROR,
                   "Refused log root %s: users other than root and the system user can write it",
                   logRootDirPath.c_str());
        rootDirFd.reset();
        return false;
    }
    if (rootExceedsLimit(logRootDirPath, rootDirFd.get(), 0) == 1) {
        LOGGER_LOG(LOG_PRIO_ERROR,
                   "The total size of storage_compact log dir exceeds the limit %ld bytes.",
                   kLogRootLimitBytes);
        rootDirFd.reset();
        return false;
    }
    std::string name =
            logDirPath.empty() ? formatRealTime(beginRealTime, "%y%m%d-%H%M%S") : logDirPath;
    runDirFd = openBelow(rootDirFd.get(), name, true, dir);
    if (runDirFd < 0) {
        int err = errno;
        // Something that is no directory (or a link) where the run's
        // directory goes counts as existing: each file then fails on its
        // own, and nothing is reached through it.
        std::string last;
        unique_fd parent = openParentDir(logRootDirPath, dir, &last);
        struct stat st;
        if (parent >= 0 && fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            runDirErrno = err;
            runDirUsable = true;
            return true;
        }
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to create directory %s, errno=%d", dir.c_str(), err);
        rootDirFd.reset();
        return false;
    }
    // The directory may hold an earlier run's finish flag (-O), which must
    // not stand next to this run's unfinished files.
    std::string finish = loggerName + ".finish";
    struct stat st;
    if (fstatat(runDirFd.get(), finish.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode))
        unlinkat(runDirFd.get(), finish.c_str(), 0);
    runDirUsable = true;
    return true;
}

void LoggerBase::closeRunDir() {
    textLogFd.reset();
    runDirFd.reset();
    rootDirFd.reset();
    runDirTried = false;
    runDirUsable = false;
    textLogLastHeader = false;
    textLogBroken = false;
    runDirErrno = 0;
}

std::string LoggerBase::textLogText() const {
    std::string text = kTextLogFirstHeader;
    for (const LogEntry& e : firstLogs) text += e.toString() + '\n';
    text += kTextLogLastHeader;
    for (const LogEntry& e : lastLogs) text += e.toString() + '\n';
    text += '\n';
    return text;
}

// Writes all of `text` at the end of the open text log; a failure leaves
// the file marked as not whole.
static bool appendAll(int fd, const std::string& text) {
    return android::base::WriteFully(fd, text.data(), text.size());
}

// The text log file, with what was kept so far; from now on every entry is
// written to it as it is kept. The first section is written in full, and
// the second as it grows: the file is always the saved text log's
// beginning. Since the second section keeps only the newest entries, save
// writes the file again when some had to be dropped.
void LoggerBase::startTextLog() {
    textLogBroken = true;
    if (runDirFd < 0) return;  // save says why
    std::string name = loggerName + ".txt";
    std::string path = getLogDirPath() + "/" + name;
    textLogFd = openRecordFileAt(runDirFd.get(), name);
    if (textLogFd < 0) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to write log file %s, errno=%d", path.c_str(), errno);
        textLogBroken = true;
        return;
    }
    changePermissionFd(textLogFd.get(), path, false);
    textLogBroken = false;
    textLogLastHeader = false;
    std::string text = kTextLogFirstHeader;
    for (const LogEntry& e : firstLogs) text += e.toString() + '\n';
    if (!lastLogs.empty()) {
        text += kTextLogLastHeader;
        textLogLastHeader = true;
        for (const LogEntry& e : lastLogs) text += e.toString() + '\n';
    }
    if (!appendAll(textLogFd.get(), text)) {
        textLogBroken = true;
        textLogFd.reset();
    }
}

void LoggerBase::appendTextLog(const LogEntry& entry, bool last) {
    std::string text;
    if (last && !textLogLastHeader) {
        text = kTextLogLastHeader;
        textLogLastHeader = true;
    }
    text += entry.toString() + '\n';
    if (!appendAll(textLogFd.get(), text)) {
        textLogBroken = true;
        textLogFd.reset();
    }
}

// Ends the text log that was written as the run went, or writes it whole
// when that copy is not exact. True when the file is complete.
bool LoggerBase::finishTextLog() {
    std::string name = loggerName + ".txt";
    std::string path = getLogDirPath() + "/" + name;
    if (textLogFd >= 0 && !textLogBroken && droppedLogs == 0) {
        std::string tail = textLogLastHeader ? "\n" : std::string(kTextLogLastHeader) + "\n";
        if (appendAll(textLogFd.get(), tail) && fsync(textLogFd.get()) == 0) {
            textLogFd.reset();
            return true;
        }
    }
    textLogFd.reset();
    errno = runDirErrno;
    return writeRecordFileAt(runDirFd.get(), name, path, "write log file",
                             [this](std::ofstream& out) { out << textLogText(); });
}

void LoggerBase::save() {
    if (!openRunDir()) {
        closeRunDir();
        return;
    }
    std::string dir = getLogDirPath();
    errno = runDirErrno;
    bool csv =
            writeRecordFileAt(runDirFd.get(), loggerName + ".csv", dir + "/" + loggerName + ".csv",
                              "write csv file", [this](std::ofstream& out) { saveCsvTo(out); });
    bool text = finishTextLog();

    std::string link = stripTrailingSlashes(logRootDirPath) + "/latest";
    struct stat st;
    if (runDirFd < 0) {
        // No directory of this run to point at.
    } else if (fstatat(rootDirFd.get(), "latest", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               unlinkat(rootDirFd.get(), "latest", 0) != 0) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to remove previous symlink \"%s\", errno=%d",
                   link.c_str(), errno);
    } else if (symlinkat(dir.c_str(), rootDirFd.get(), "latest") != 0) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to create symlink \"%s\", errno=%d", link.c_str(),
                   errno);
    } else if (fchownat(rootDirFd.get(), "latest", kSystemUid, kSystemGid, AT_SYMLINK_NOFOLLOW) !=
               0) {
        LOGGER_LOG(LOG_PRIO_DEBUG, "Failed to lchown to user system for path %s, errno=%d.",
                   link.c_str(), errno);
    }

    // Anything that takes the flag for a finished record must find the
    // record and the text log whole next to it.
    if (csv && text) {
        writeRecordFileAt(
                runDirFd.get(), loggerName + ".finish", dir + "/" + loggerName + ".finish",
                "create finish flag file", [this](std::ofstream& out) {
                    out << "This file indicates the end of " << loggerName << " logging.\n";
                });
    }
    closeRunDir();
}

std::string LoggerBase::getLogDirPath() {
    return logRootDirPath + "/" +
           (logDirPath.empty() ? formatRealTime(beginRealTime, "%y%m%d-%H%M%S") : logDirPath);
}

int LoggerBase::createDirAndChangePermission(std::string path) {
    std::string p = stripTrailingSlashes(path);
    unique_fd fd;
    if (p == stripTrailingSlashes(logRootDirPath)) {
        RootProblem problem;
        fd = openLogRoot(p, true, &problem);
        errno = problem.err ? problem.err : errno;
        if (problem.notDirectory) return 1;  // exists, as anything
    } else {
        std::string name;
        unique_fd parent = openParentDir(logRootDirPath, p, &name);
        if (parent >= 0) fd = makeDirAt(parent.get(), name, p);
    }
    if (fd < 0) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to create directory %s, errno=%d", path.c_str(), errno);
        return 0;
    }
    return 1;
}

void LoggerBase::saveCsvTo(std::ofstream& out) {
    auto line = [&out](const std::string& text) {
        out << text << '\n';
        out.flush();
    };
    std::vector<std::string> constraints = checkConstraint();
    line("csvFormatVersion," + std::to_string(csvFormatVersion));
    line("loggerName," + loggerName);
    line(std::string("compactVersion,") + kCompactVersion);
    line(std::string("fileDefragVersion,") + kFileDefragVersion);
    line("bootimageBuildFingerprint," + getBootimageBuildFingerprint());
    line("buildFingerprint," + getBuildFingerprint());
    line("metConstraintNumber," + std::to_string((unsigned long long)constraints.size()));
    for (const std::string& c : constraints) line("constrain," + c);
    line("beginRealTime," + formatRealTime(beginRealTime, "%y/%m/%d-%H:%M:%S"));
    line("endRealTime," + formatRealTime(endRealTime, "%y/%m/%d-%H:%M:%S"));
    line("totalElapsedTime," + formatSeconds(beginSteadyTime, endSteadyTime));
    line("exitReason," + exitReason);
    saveCsvInner(out);
}

bool LoggerBase::saveCsv(std::string path) {
    return writeRecordFile(logRootDirPath, path, "write csv file",
                           [this](std::ofstream& out) { saveCsvTo(out); });
}

bool LoggerBase::saveLog(std::string path) {
    return writeRecordFile(logRootDirPath, path, "write log file",
                           [this](std::ofstream& out) { out << textLogText(); });
}

bool LoggerBase::createFinishFlagFile(std::string path) {
    return writeRecordFile(
            logRootDirPath, path, "create finish flag file", [this](std::ofstream& out) {
                out << "This file indicates the end of " << loggerName << " logging.\n";
            });
}

int LoggerBase::changePermission(std::string path, bool isDir) {
    std::string name;
    unique_fd parent = openParentDir(logRootDirPath, path, &name);
    unique_fd fd;
    if (parent >= 0) {
        int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        struct stat st;
        // Nothing but a regular file or a directory is opened, not even
        // for its mode.
        if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        } else if (!(isDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
            errno = isDir ? ENOTDIR : EPERM;
        } else {
            fd.reset(openat(parent.get(), name.c_str(), isDir ? flags | O_DIRECTORY : flags));
        }
    }
    if (fd < 0) {
        LOGGER_LOG(LOG_PRIO_DEBUG,
                   "Path %s not exists, and would not change the permission, errno=%d.",
                   path.c_str(), errno);
        return 0;
    }
    return changePermissionFd(fd.get(), path, isDir);
}

int LoggerBase::changeSymbolicPermission(std::string path) {
    std::string name;
    unique_fd parent = openParentDir(logRootDirPath, path, &name);
    struct stat st;
    if (parent < 0 || fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        LOGGER_LOG(LOG_PRIO_DEBUG,
                   "The symbolic link %s not exists and it would not change the permission, "
                   "errno=%d.",
                   path.c_str(), errno);
        return 0;
    }
    if (fchownat(parent.get(), name.c_str(), kSystemUid, kSystemGid, AT_SYMLINK_NOFOLLOW) != 0) {
        LOGGER_LOG(LOG_PRIO_DEBUG, "Failed to lchown to user system for path %s, errno=%d.",
                   path.c_str(), errno);
        return 0;
    }
    return 1;
}

static std::string readProperty(const char* key) {
    char value[PROPERTY_VALUE_MAX];
    memset(value, 0, sizeof(value));
    property_get(key, value, "");
    return value;
}

std::string LoggerBase::getBuildFingerprint() { return readProperty("ro.build.fingerprint"); }

std::string LoggerBase::getBootimageBuildFingerprint() {
    return readProperty("ro.bootimage.build.fingerprint");
}

}  // namespace vorta
