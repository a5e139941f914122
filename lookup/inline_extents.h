// The extent tree's root as the inode holds it in i_block: most files keep
// their few extents there, and reading them straight from the inode spares
// the library's extent handle (an allocation and a tree set-up per inode).
#pragma once

#include <stdint.h>

#include <ext2fs/ext2fs.h>

namespace vorta {

// i_block holds a header and at most four extents.
constexpr unsigned kInlineExtentsMax = 4;

struct inline_extent {
    uint64_t lblk;
    uint64_t pblk;
    uint32_t len;  // blocks
    bool unwritten;
};

enum inline_root {
    INLINE_ROOT_LEAVES,  // a tree of depth 0: its extents are all there is
    INLINE_ROOT_DEEPER,  // the root of a deeper tree: only the library can walk it
    INLINE_ROOT_NONE,    // no extent root (no magic, or more entries than fit)
};

// The extents of `inode`'s root, in the order the root holds them; *count of
// them in `out` with INLINE_ROOT_LEAVES, else 0.
inline_root read_inline_extents(const struct ext2_inode& inode,
                                inline_extent out[kInlineExtentsMax], unsigned* count);

}  // namespace vorta
