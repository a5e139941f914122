// The log directory's safe walk: the log root and what is below it
// reached, created and opened without following links an untrusted user
// could plant.
//
// Whom the directory is trusted to. The root and everything in it belong to
// the system user after the first run, and on Android so does the directory
// the root sits in (/data/system): that user can rename, replace and plant
// entries wherever this root process writes next. So:
// - the root is reached one component at a time from "/" (from the current
//   directory for a relative root) without following links, except a link
//   that sits in a directory only root can write (owned by root, writable
//   by no group but root's and not by others): a link the administrator made
//   there stays usable, one in a directory another user can write is
//   refused, for it may have been planted;
// - a root that users other than root and the system user can write is
//   refused;
// - below the root nothing is reached through a link, and every directory,
//   file and link is created, opened, re-moded, re-owned and removed through
//   the descriptor of the directory holding it;
// - a record file is created fresh, as a regular file of its own: what
//   stands at its name is removed first only when it is an earlier record
//   of ours (a regular file with one link, owned by the user records are
//   given to); anything else there (a link, a device, a FIFO, a directory,
//   a hard link to a file elsewhere, a file of another owner) is refused,
//   never truncated, re-moded or re-owned.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>

#include <android-base/unique_fd.h>

#include "platform/android_log.h"

namespace vorta {

// The logger's own diagnostics go straight to the Android log under this
// tag, past the level filter.
constexpr char kLoggerTag[] = "QRTLogger";
#define LOGGER_LOG(prio, ...) __android_log_print(prio, ::vorta::kLoggerTag, __VA_ARGS__)

// The Android system user, which reads and clears the records.
constexpr uid_t kSystemUid = 1000;
constexpr gid_t kSystemGid = 1000;

// A path with its trailing slashes removed ("/" stays "/").
std::string stripTrailingSlashes(const std::string& path);

// The non-empty components of `path` other than ".".
std::deque<std::string> components(const std::string& path);

// Only root can add, remove or replace entries in the directory at `dirfd`.
bool writableByRootOnly(int dirfd);

// Users other than root and the system user could plant entries in it.
bool writableByOthers(int dirfd);

// Mode (0755 for a directory, else 0644) and owner (the system user) through
// a descriptor of the object itself; `path` names it in the messages. 1 on
// success, else 0.
int changePermissionFd(int fd, const std::string& path, bool isDir);

// Creates directory `name` in `dirfd` as the tool's own (0755, system
// user's) and opens it; an existing one is opened as it is. `path` names it
// in the messages.
android::base::unique_fd makeDirAt(int dirfd, const std::string& name, const std::string& path);

// Why a log root could not be opened: errno, or a refusal of our own.
struct RootProblem {
    int err = 0;
    std::string link;           // a link refused on the way
    bool notDirectory = false;  // the root exists but is no directory
};

// Opens the log root `root`, one component at a time (see the top of the
// file); with `create` a missing last component is made.
android::base::unique_fd openLogRoot(const std::string& root, bool create, RootProblem* problem);

// Opens `rel` below the open directory `dirfd` without following any link;
// with `create` its last component is made when missing. Empty components
// and an empty `rel` leave it at `dirfd` itself.
android::base::unique_fd openBelow(int dirfd, const std::string& rel, bool create,
                                   const std::string& path);

// The directory holding `path` and the last component of it. Below the root
// the way is taken as openBelow does, from the root opened as openLogRoot
// does; elsewhere (a path the caller chose outside any log root) the parent
// is opened as given. On failure errno is set.
android::base::unique_fd openParentDir(const std::string& root, const std::string& path,
                                       std::string* name);

// Creates `name` in `dirfd` for writing as a new, empty regular file of its
// own (see the top of the file); an earlier record of ours at the name is
// removed first. The create follows no link and cannot block. On failure
// errno is set: EPERM when something not ours stands at the name (ELOOP a
// link, EISDIR a directory).
android::base::unique_fd openRecordFileAt(int dirfd, const std::string& name);

// Removes `name` from `dirfd` if it still is the file open at `fd`.
void removeRecordFileAt(int dirfd, const std::string& name, int fd);

}  // namespace vorta
