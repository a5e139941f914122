/*
 * Decodes the extent root in an inode's i_block into host-order fields without touching the disk,
 * and tells the caller whether those extents are the whole tree.
 */
#include "lookup/inline_extents.h"

#include <ext2fs/ext3_extents.h>

namespace vorta {

// 12 + 4 * 12 = 60 bytes, so four entries after the header end exactly where i_block does.
static_assert(sizeof(((struct ext2_inode*)nullptr)->i_block) ==
                      sizeof(struct ext3_extent_header) +
                              kInlineExtentsMax * sizeof(struct ext3_extent),
              "i_block holds a header and four extents");

inline_root read_inline_extents(const struct ext2_inode& inode,
                                inline_extent out[kInlineExtentsMax], unsigned* count) {
    *count = 0;
    const auto* header = reinterpret_cast<const struct ext3_extent_header*>(inode.i_block);
    if (ext2fs_le16_to_cpu(header->eh_magic) != EXT3_EXT_MAGIC) return INLINE_ROOT_NONE;
    if (ext2fs_le16_to_cpu(header->eh_depth) != 0) return INLINE_ROOT_DEEPER;
    unsigned entries = ext2fs_le16_to_cpu(header->eh_entries);
    // Checked before the loop, since a larger count would overrun both i_block and out.
    if (entries > kInlineExtentsMax) return INLINE_ROOT_NONE;
    const auto* extents = reinterpret_cast<const struct ext3_extent*>(header + 1);
    for (unsigned i = 0; i < entries; i++) {
        unsigned len = ext2fs_le16_to_cpu(extents[i].ee_len);
        // Lengths above the largest written extent mark unwritten ones.
        bool unwritten = len > EXT_INIT_MAX_LEN;
        // A stored 32768 stays a written extent of 32768 blocks; 32769 becomes an unwritten one of
        // 1.
        if (unwritten) len -= EXT_INIT_MAX_LEN;
        out[i].lblk = ext2fs_le32_to_cpu(extents[i].ee_block);
        // Widened before the shift, which an int could not hold: high 1 and low 5 give block
        // 4294967301.
        out[i].pblk = ((uint64_t)ext2fs_le16_to_cpu(extents[i].ee_start_hi) << 32) |
                      ext2fs_le32_to_cpu(extents[i].ee_start);
        out[i].len = len;
        out[i].unwritten = unwritten;
    }
    *count = entries;
    return INLINE_ROOT_LEAVES;
}

}  // namespace vorta
