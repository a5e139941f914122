// Saving a run into the log directory: the root and the run's subdirectory,
// the CSV record, the text log, the finish flag and the "latest" link, with
// their modes and owners, and the root's size limit.
//
// The root and everything in it belong to the system user after the first
// run, so that user can plant links, FIFOs or other files where this root
// process will write next. Below the root nothing is reached through a link:
// every component is opened without following one, files are created through
// such a directory descriptor, and modes and owners are changed through the
// descriptor that was opened, never by path.

#include "logging/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <android-base/stringprintf.h>
#include <android-base/unique_fd.h>

#include "platform/android_log.h"
#include "platform/properties.h"

extern char** environ;

namespace vorta {

using android::base::unique_fd;

static const char kLoggerTag[] = "QRTLogger";

// The Android system user, which reads and clears the records.
static const uid_t kSystemUid = 1000;
static const gid_t kSystemGid = 1000;

// The records of many runs must not fill the data partition; 100 MiB holds
// thousands of them.
static const long kLogRootLimitKiB = 102400;
static const long kLogRootLimitBytes = kLogRootLimitKiB * 1024;

static const size_t kDuLineMax = 1023;

#define LOGGER_LOG(prio, ...) __android_log_print(prio, kLoggerTag, __VA_ARGS__)

// A path with its trailing slashes removed ("/" stays "/").
static std::string stripTrailingSlashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Opens, one component at a time and without following links, the
// directory `rel` below the open directory `dirfd`. Empty components and
// an empty `rel` leave it at `dirfd` itself.
static unique_fd openDirNoFollowBelow(int dirfd, const std::string& rel) {
    unique_fd cur(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    size_t pos = 0;
    while (cur >= 0 && pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) slash = rel.size();
        std::string part = rel.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty()) continue;
        cur.reset(openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return cur;
}

// The open parent directory of `path` and its last component. The root is
// the administrator's choice and is opened as given; what lies below it is
// opened without following links. On failure errno is set.
static unique_fd openParentDir(const std::string& root, const std::string& path,
                               std::string* name) {
    std::string p = stripTrailingSlashes(path);
    size_t slash = p.rfind('/');
    *name = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));

    std::string r = stripTrailingSlashes(root);
    std::string prefix = r == "/" ? r : r + "/";
    if (!r.empty() && p.compare(0, prefix.size(), prefix) == 0 && p.size() > prefix.size()) {
        unique_fd rootfd(open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (rootfd < 0) return rootfd;
        std::string rel = slash + 1 > prefix.size() ? p.substr(prefix.size(), slash - prefix.size())
                                                    : std::string();
        return openDirNoFollowBelow(rootfd.get(), rel);
    }
    return unique_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Mode and owner through a descriptor of the object itself.
static int changePermissionFd(int fd, const std::string& path, bool isDir) {
    if (fchmod(fd, isDir ? 0755 : 0644) != 0) {
        LOGGER_LOG(LOG_PRIO_DEBUG, "Failed to chmod for path %s, errno=%d.", path.c_str(), errno);
        return 0;
    }
    if (fchown(fd, kSystemUid, kSystemGid) != 0) {
        LOGGER_LOG(LOG_PRIO_DEBUG, "Failed to chown to user system for path %s, errno=%d.",
                   path.c_str(), errno);
        return 0;
    }
    return 1;
}

// Opens `path` for writing as an empty regular file of its own. A link is
// never followed; a FIFO does not block; a file with other names (a hard
// link planted to a file elsewhere) is left as it is.
static unique_fd openRecordFile(const std::string& root, const std::string& path) {
    std::string name;
    unique_fd dirfd = openParentDir(root, path, &name);
    if (dirfd < 0) return dirfd;
    unique_fd fd(openat(dirfd.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (fd < 0) return fd;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return unique_fd();
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
        return unique_fd();
    }
    if (ftruncate(fd.get(), 0) != 0) return unique_fd();
    return fd;
}

// A stream over the file open at `fd`: the file is reopened through its
// descriptor, so the path is not looked up again.
static bool openStreamOnFd(int fd, std::ofstream* out) {
    out->open(android::base::StringPrintf("/proc/self/fd/%d", fd), std::ios::out | std::ios::trunc);
    return out->is_open();
}

// Writes one record file with `write`, then gives it its mode and owner.
// `what` names the file in the error line.
template <typename Writer>
static void writeRecordFile(const std::string& root, const std::string& path, const char* what,
                            Writer write) {
    unique_fd fd = openRecordFile(root, path);
    std::ofstream out;
    if (fd < 0 || !openStreamOnFd(fd.get(), &out)) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to %s %s, errno=%d", what, path.c_str(), errno);
        return;
    }
    write(out);
    out.close();
    if (out.fail()) {
        // A full partition or a failing device: say so rather than leave
        // a short file that looks complete.
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to %s %s, errno=%d", what, path.c_str(), errno);
    }
    changePermissionFd(fd.get(), path, false);
}

void LoggerBase::save() {
    if (createDirAndChangePermission(logRootDirPath) != 1) return;
    if (logRootDirExceedLimit() == 1) {
        LOGGER_LOG(LOG_PRIO_ERROR,
                   "The total size of storage_compact log dir exceeds the limit %ld bytes.",
                   kLogRootLimitBytes);
        return;
    }
    std::string dir = getLogDirPath();
    if (createDirAndChangePermission(dir) != 1) return;

    saveCsv(dir + "/" + loggerName + ".csv");
    saveLog(dir + "/" + loggerName + ".txt");

    std::string link = logRootDirPath + "/latest";
    std::string linkName;
    unique_fd rootfd = openParentDir("", link, &linkName);
    struct stat st;
    // No directory to make the link in logs as a failed symlinkat does.
    if (rootfd < 0) {  // NOLINT(bugprone-branch-clone)
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to create symlink \"%s\", errno=%d", link.c_str(),
                   errno);
    } else if (fstatat(rootfd.get(), linkName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               unlinkat(rootfd.get(), linkName.c_str(), 0) != 0) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to remove previous symlink \"%s\", errno=%d",
                   link.c_str(), errno);
    } else if (symlinkat(dir.c_str(), rootfd.get(), linkName.c_str()) != 0) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to create symlink \"%s\", errno=%d", link.c_str(),
                   errno);
    } else {
        changeSymbolicPermission(link);
    }

    createFinishFlagFile(dir + "/" + loggerName + ".finish");
}

std::string LoggerBase::getLogDirPath() {
    return logRootDirPath + "/" +
           (logDirPath.empty() ? formatRealTime(beginRealTime, "%y%m%d-%H%M%S") : logDirPath);
}

int LoggerBase::createDirAndChangePermission(std::string path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return 1;

    std::string name;
    unique_fd parent = openParentDir(logRootDirPath, path, &name);
    if (parent < 0 || mkdirat(parent.get(), name.c_str(), 0700) != 0) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to create directory %s, errno=%d", path.c_str(), errno);
        return 0;
    }
    LOGGER_LOG(LOG_PRIO_DEBUG, "Created directory %s", path.c_str());
    unique_fd fd(
            openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) {
        LOGGER_LOG(LOG_PRIO_DEBUG,
                   "Path %s not exists, and would not change the permission, errno=%d.",
                   path.c_str(), errno);
    } else {
        changePermissionFd(fd.get(), path, true);
    }
    return 1;
}

// Runs du on the root without a shell: one total for the whole tree, in
// KiB, on the root's filesystem only, following the root itself when it is
// a link. Collects the first line of its output and of its errors.
static bool runDu(const std::string& root, std::string* outLine, std::string* errLine, int* err) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        *err = errno;
        return false;
    }
    unique_fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        *err = errno;
        return false;
    }
    unique_fd errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    const char* argv[] = {"du", "-s", "-k", "-x", "-H", "--", root.c_str(), nullptr};
    // Its messages are matched in English.
    std::vector<char*> env;
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>("LC_ALL=C"));
    env.push_back(nullptr);
    pid_t pid;
    int rc =
            posix_spawnp(&pid, "du", &actions, nullptr, const_cast<char* const*>(argv), env.data());
    posix_spawn_file_actions_destroy(&actions);
    outWrite.reset();
    errWrite.reset();
    if (rc != 0) {
        *err = rc;
        return false;
    }

    // Both streams are drained to the end so that du never blocks on a
    // full pipe; only their first lines are kept.
    std::string out, errText;
    struct pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    std::string* bufs[2] = {&out, &errText};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                if (bufs[i]->size() < kDuLineMax + 1) bufs[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                open--;
            }
        }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *outLine = out.substr(0, std::min(out.find('\n'), kDuLineMax));
    *errLine = errText.substr(0, std::min(errText.find('\n'), kDuLineMax));
    if (out.empty()) *err = 0;
    return true;
}

int LoggerBase::logRootDirExceedLimit() {
    std::string outLine, errLine;
    int err = 0;
    if (!runDu(logRootDirPath, &outLine, &errLine, &err)) {
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to popen du for the total size of log dir %s, errno=%d",
                   logRootDirPath.c_str(), err);
        return 1;
    }
    if (outLine.empty()) {
        if (errLine.find("No such file or directory") != std::string::npos) {
            LOGGER_LOG(LOG_PRIO_INFO, "Directory %s not exists", logRootDirPath.c_str());
            return 0;
        }
        LOGGER_LOG(LOG_PRIO_ERROR, "Failed to get output of du, errno=%d", err);
        return 1;
    }
    long size = strtol(outLine.c_str(), nullptr, 10);
    LOGGER_LOG(LOG_PRIO_DEBUG, "The total size of %s is %ld KiB.", logRootDirPath.c_str(), size);
    return size > kLogRootLimitKiB ? 1 : 0;
}

void LoggerBase::saveCsv(std::string path) {
    writeRecordFile(logRootDirPath, path, "write csv file", [this](std::ofstream& out) {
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
    });
}

void LoggerBase::saveLog(std::string path) {
    writeRecordFile(logRootDirPath, path, "write log file", [this](std::ofstream& out) {
        out << "The first " << kFirstLogsMax << " logs:\n";
        for (const LogEntry& e : firstLogs) out << e.toString() << '\n';
        out << "\nThe last " << kLastLogsMax << " logs:\n";
        for (const LogEntry& e : lastLogs) out << e.toString() << '\n';
        out << '\n';
    });
}

void LoggerBase::createFinishFlagFile(std::string path) {
    writeRecordFile(logRootDirPath, path, "create finish flag file", [this](std::ofstream& out) {
        out << "This file indicates the end of " << loggerName << " logging.\n";
    });
}

int LoggerBase::changePermission(std::string path, bool isDir) {
    std::string name;
    unique_fd parent = openParentDir(logRootDirPath, path, &name);
    unique_fd fd;
    if (parent >= 0) {
        int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        fd.reset(openat(parent.get(), name.c_str(), isDir ? flags | O_DIRECTORY : flags));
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
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        LOGGER_LOG(LOG_PRIO_DEBUG,
                   "The symbolic link %s not exists and it would not change the permission, "
                   "errno=%d.",
                   path.c_str(), errno);
        return 0;
    }
    if (lchown(path.c_str(), kSystemUid, kSystemGid) != 0) {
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
