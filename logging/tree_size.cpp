#include "logging/tree_size.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <utility>

namespace vorta {

namespace {

struct Walk {
    dev_t dev = 0;
    uint64_t blocks = 0;  // 512-byte units, as st_blocks counts
    uint64_t entries = 0;
    std::set<std::pair<dev_t, ino_t>> seen;  // files with several names
    TreeSizeStatus status = TREE_SIZE_MEASURED;
};

void closeDir(DIR* dir) {
    if (dir) closedir(dir);
}

// Adds what is below the directory open at `fd` (which it takes over), at
// `depth` levels below the root. False when a bound stopped the walk.
bool addBelow(Walk* walk, int fd, int depth) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return true;  // unreadable: its own blocks only
    }
    std::unique_ptr<DIR, void (*)(DIR*)> guard(dir, closeDir);
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (e == nullptr) return true;  // the end, or a read error: what was read counts
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (++walk->entries > kTreeSizeMaxEntries) {
            walk->status = TREE_SIZE_TOO_LARGE;
            return false;
        }
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (st.st_dev != walk->dev) continue;  // another filesystem mounted here
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 &&
            !walk->seen.insert(std::make_pair(st.st_dev, st.st_ino)).second)
            continue;
        walk->blocks += (uint64_t)st.st_blocks;
        if (!S_ISDIR(st.st_mode)) continue;
        if (depth + 1 > kTreeSizeMaxDepth) {
            walk->status = TREE_SIZE_TOO_DEEP;
            return false;
        }
        int sub = openat(dirfd(dir), e->d_name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub < 0) continue;
        // A directory replaced between the look and the open is not
        // counted twice, nor one from elsewhere counted at all.
        struct stat opened;
        if (fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            close(sub);
            continue;
        }
        if (!addBelow(walk, sub, depth + 1)) return false;
    }
}

}  // namespace

TreeSize measureTreeSize(int rootfd) {
    TreeSize result;
    struct stat st;
    if (fstat(rootfd, &st) != 0) {
        result.err = errno;
        return result;
    }
    Walk walk;
    walk.dev = st.st_dev;
    walk.blocks = (uint64_t)st.st_blocks;
    int fd = openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        result.err = errno;
        return result;
    }
    addBelow(&walk, fd, 0);
    result.status = walk.status;
    if (walk.status == TREE_SIZE_MEASURED) result.kib = (walk.blocks + 1) / 2;
    return result;
}

}  // namespace vorta
