// The disk usage of the log root, measured in-process: the service's domain
// on Android may not start the system's disk-usage tool, and a walk of our
// own needs no child, pipe or parsing.
#pragma once

#include <stdint.h>

namespace vorta {

// How a measurement went.
enum TreeSizeStatus {
    TREE_SIZE_MEASURED = 0,
    TREE_SIZE_FAILED,     // a call failed on the root itself; errno in `err`
    TREE_SIZE_TOO_DEEP,   // more than kTreeSizeMaxDepth levels of directories
    TREE_SIZE_TOO_LARGE,  // more than kTreeSizeMaxEntries entries
};

struct TreeSize {
    TreeSizeStatus status = TREE_SIZE_FAILED;
    int err = 0;       // with TREE_SIZE_FAILED
    uint64_t kib = 0;  // with TREE_SIZE_MEASURED
};

// Bounds of the walk. The log root holds a directory per run with three
// files in each; a tree beyond these was not made by runs and counts as
// unmeasurable.
constexpr int kTreeSizeMaxDepth = 64;
constexpr uint64_t kTreeSizeMaxEntries = 1000000;

// The space the tree at the open directory `rootfd` takes, in KiB rounded
// up, as `du -s -k -x` counts it: the allocated blocks of the directory and
// of everything below it, a file with several names in the tree counted
// once, no link followed, and nothing on another filesystem (a mount point
// inside the tree and what is under it) counted. A subdirectory that cannot
// be read counts with its own blocks only, as du counts it.
TreeSize measureTreeSize(int rootfd);

}  // namespace vorta
