// The log directory's safe walk: the log root reached one component at a
// time, everything below it reached, created, opened and re-owned through
// the descriptor of the directory holding it (see safe_dir.h for whom the
// directory is trusted to).

#include "logging/safe_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "logging/logger.h"
#include "platform/android_log.h"

namespace vorta {

using android::base::unique_fd;

// As many links as the kernel follows in one path.
static const int kMaxLinks = 40;
// O_NOFOLLOW guards only the final component of a path, so callers pass one component at a time;
// with a longer path, links in the middle would still be followed.
static const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string stripTrailingSlashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Splits at each slash, so "a//./b/" gives a, b. ".." is kept as a component and is resolved by
// the kernel when it is opened.
std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = slash + 1;
    }
    return parts;
}

// A failed fstat answers false here and true in writableByOthers, so in both an unreadable
// directory counts as writable by others. The owner is checked whatever the mode says, since an
// owner can always change it. For example, 0775 root:root passes, while 0775 with group 1000 does
// not.
bool writableByRootOnly(int dirfd) {
    struct stat st;
    if (fstat(dirfd, &st) != 0) return false;
    if (st.st_uid != 0) return false;
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return false;
    return (st.st_mode & S_IWOTH) == 0;
}

bool writableByOthers(int dirfd) {
    struct stat st;
    if (fstat(dirfd, &st) != 0) return true;
    bool owner = st.st_uid == 0 || st.st_uid == kSystemUid;
    bool group = st.st_gid == 0 || st.st_gid == kSystemGid;
    return !owner || (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !group);
}

// The two steps are not undone together: if fchown fails, as it does without root, the new mode
// stays and the result is 0.
int changePermissionFd(int fd, const std::string& path, bool isDir) {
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

unique_fd makeDirAt(int dirfd, const std::string& name, const std::string& path) {
    // The directory starts out closed to everyone but its creator; the final mode is set through
    // the descriptor, which the umask does not affect.
    if (mkdirat(dirfd, name.c_str(), 0700) == 0) {
        LOGGER_LOG(LOG_PRIO_DEBUG, "Created directory %s", path.c_str());
        unique_fd fd(openat(dirfd, name.c_str(), kDirFlags));
        if (fd < 0) {
            LOGGER_LOG(LOG_PRIO_DEBUG,
                       "Path %s not exists, and would not change the permission, errno=%d.",
                       path.c_str(), errno);
        } else {
            // The result is ignored, so a directory that could not be given away is still returned
            // open.
            changePermissionFd(fd.get(), path, true);
        }
        return fd;
    }
    // An existing name falls through to a plain open, which leaves mode and owner alone and fails
    // if the name is a link or no directory.
    if (errno != EEXIST) return unique_fd();
    return unique_fd(openat(dirfd, name.c_str(), kDirFlags));
}

unique_fd openLogRoot(const std::string& root, bool create, RootProblem* problem) {
    std::deque<std::string> pending = components(root);
    bool absolute = !root.empty() && root[0] == '/';
    unique_fd cur(open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string walked = absolute ? "" : ".";
    int links = 0;
    auto fail = [&](int err) {
        problem->err = err;
        errno = err;
        return unique_fd();
    };
    while (!pending.empty()) {
        // Catches a failed open of the starting directory or of the previous component before its
        // descriptor is used.
        if (cur < 0) return fail(errno);
        std::string part = pending.front();
        pending.pop_front();
        struct stat st;
        if (fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only the last component may be created: with "/a/b/c" and b missing, c is still
            // pending and the walk fails with ENOENT.
            if (errno != ENOENT || !pending.empty() || !create) return fail(errno);
            unique_fd made = makeDirAt(cur.get(), part, stripTrailingSlashes(root));
            if (made < 0) return fail(errno);
            return made;
        }
        if (S_ISLNK(st.st_mode)) {
            // In a directory only root can write, no other user can swap the link between the look
            // above and the readlinkat below.
            if (!writableByRootOnly(cur.get())) {
                problem->link = walked + "/" + part;
                return fail(EPERM);
            }
            char target[PATH_MAX];
            ssize_t n = readlinkat(cur.get(), part.c_str(), target, sizeof(target));
            if (n < 0) return fail(errno);
            // The count covers the whole walk, so a loop of links ends at the 41st. A target that
            // fills the buffer may have been cut short and is refused too.
            if (++links > kMaxLinks || n >= (ssize_t)sizeof(target) || n == 0) return fail(ELOOP);
            std::string link(target, (size_t)n);
            std::deque<std::string> inner = components(link);
            // The target's components go ahead of what is left. With "/a/l/run" and l pointing to
            // "x/y", pending becomes x, y, run and cur stays at "/a", where a relative target
            // starts; an absolute one restarts from "/" below.
            pending.insert(pending.begin(), inner.begin(), inner.end());
            if (link[0] == '/') {
                cur.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                walked = "";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // Set only when the root itself is the non-directory; a file in the middle of the path
            // gives ENOTDIR alone.
            problem->notDirectory = pending.empty();
            return fail(ENOTDIR);
        }
        // If the component was replaced by a link since the look, this open fails instead of
        // following it. The failure shows up at the next check of cur.
        cur.reset(openat(cur.get(), part.c_str(), kDirFlags));
        walked += "/" + part;
    }
    if (cur < 0) return fail(errno);
    return cur;
}

unique_fd openBelow(int dirfd, const std::string& rel, bool create, const std::string& path) {
    std::deque<std::string> parts = components(rel);
    // Works on a duplicate, so the caller keeps ownership of dirfd and an empty `rel` still
    // returns a descriptor of its own.
    unique_fd cur(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    while (cur >= 0 && !parts.empty()) {
        std::string part = parts.front();
        parts.pop_front();
        if (create && parts.empty()) {
            cur = makeDirAt(cur.get(), part, path);
        } else {
            cur.reset(openat(cur.get(), part.c_str(), kDirFlags));
        }
    }
    return cur;
}

unique_fd openParentDir(const std::string& root, const std::string& path, std::string* name) {
    std::string p = stripTrailingSlashes(path);
    size_t slash = p.rfind('/');
    *name = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));

    std::string r = stripTrailingSlashes(root);
    // The slash at the end keeps root "/data/log" from matching "/data/logs/x".
    std::string prefix = r == "/" ? r : r + "/";
    // The match is on text alone. The root itself does not match and takes the plain open of its
    // parent below.
    if (!r.empty() && p.compare(0, prefix.size(), prefix) == 0 && p.size() > prefix.size()) {
        RootProblem problem;
        unique_fd rootfd = openLogRoot(r, false, &problem);
        if (rootfd < 0) return rootfd;
        // With root "/data/log" and path "/data/log/run/a.txt", the prefix is 10 long and the last
        // slash is at 13, so `rel` is "run". For "/data/log/a.txt" the slash is at 9 and `rel` is
        // empty, meaning the root itself.
        std::string rel = slash + 1 > prefix.size() ? p.substr(prefix.size(), slash - prefix.size())
                                                    : std::string();
        return openBelow(rootfd.get(), rel, false, p);
    }
    return unique_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Records are given to the system user; a tool that cannot give files away
// (not run as root) keeps them as its own.
static uid_t recordOwner() { return geteuid() == 0 ? kSystemUid : geteuid(); }

unique_fd openRecordFileAt(int dirfd, const std::string& name) {
    struct stat seen;
    if (fstatat(dirfd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        // Run as root, this accepts only files of uid 1000; otherwise only the caller's own. A
        // second hard link also refuses the file, with EPERM.
        if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1 || seen.st_uid != recordOwner()) {
            errno = S_ISDIR(seen.st_mode) ? EISDIR : S_ISLNK(seen.st_mode) ? ELOOP : EPERM;
            return unique_fd();
        }
        // An earlier record of ours: it goes, and this one is made anew
        // rather than written over it.
        if (unlinkat(dirfd, name.c_str(), 0) != 0) return unique_fd();
    } else if (errno != ENOENT) {
        return unique_fd();
    }
    // Created here, or not at all: whatever appears at the name in the
    // meantime is not opened.
    return unique_fd(openat(
            dirfd, name.c_str(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
}

// Device and inode together identify the file, and while `fd` is open its inode number cannot be
// reused. If the name now stands for another file, or either stat fails, nothing is removed.
void removeRecordFileAt(int dirfd, const std::string& name, int fd) {
    struct stat open_st, named_st;
    if (fstat(fd, &open_st) == 0 &&
        fstatat(dirfd, name.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
        open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino)
        unlinkat(dirfd, name.c_str(), 0);
}

}  // namespace vorta
