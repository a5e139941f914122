// The block lookup scans inodes in the order of the icheck cache and walks
// each candidate's extent tree with the library's extent handle, which
// yields one report per extent (not per block) and meets the tree's own
// blocks on the way down. It stops as soon as the range is covered.
#include "lookup/icheck.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include <ext2fs/ext3_extents.h>

#include "logging/log.h"
#include "lookup/group_scan.h"
#include "run/shared/run_state.h"

namespace vorta {

swap_block_info* swap_blocks_info = nullptr;
uint64_t totalIcheckNum = 0;
uint64_t icheckHitNum = 0;
uint64_t icheckLeftNum = 0;
uint64_t icheckRightNum = 0;
uint64_t icheckCacheHitNum = 0;

// Counts the walk hands to icheck_proc for blocks that are no data extent.
static const e2_blkcnt_t kTreeBlockCount = -1;
static const e2_blkcnt_t kXattrBlockCount = -2;

// The library reserves inodes 1 to 10 (bad blocks, root, journal, ...).
static const ext2_ino_t kLastReservedIno = 10;

static int record_unmovable(icheck_state* st, int status) {
    st->unmovable = 1;
    if (st->count < SWAP_BLOCKS_INFO_MAX) {
        swap_block_info* slot = &st->table[st->count];
        slot->status = status;
        slot->ino = st->ino;
        slot->ino_group = st->ino_group;
    }
    return BLOCK_ABORT;
}

// True when the piece overlaps one already recorded: two owners claim the
// same block, which a consistent filesystem never shows; counting both
// would report the range covered while part of it is not.
static bool overlaps_recorded(const icheck_state* st, blk64_t first, blk64_t last) {
    for (int i = 0; i < st->count; i++) {
        blk64_t b = st->table[i].pblk;
        blk64_t e = b + st->table[i].len - 1;
        if (first <= e && b <= last) return true;
    }
    return false;
}

int icheck_proc(ext2_filsys, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t ref_blk, int,
                void* priv) {
    auto* st = static_cast<icheck_state*>(priv);
    blk64_t b = *blocknr;
    blk64_t last;
    if (blockcnt >= 1) {
        last = b + (blk64_t)blockcnt - 1;
        if (last < b) last = ~(blk64_t)0;  // a damaged extent must not wrap
    } else if (blockcnt == kTreeBlockCount || blockcnt == kXattrBlockCount) {
        last = b;
    } else {
        return 0;
    }
    if (last < st->start || b > st->end) return 0;

    int status;
    if (!st->is_reg) {
        status = SWAP_BLOCK_NOT_REGULAR;
    } else if (blockcnt == kXattrBlockCount) {
        status = SWAP_BLOCK_XATTR;
    } else if (blockcnt == kTreeBlockCount) {
        status = SWAP_BLOCK_EXTENT_TREE;
    } else if (st->ino <= kLastReservedIno) {
        status = SWAP_BLOCK_RESERVED_INODE;
    } else {
        status = SWAP_BLOCK_MOVABLE;
    }
    log.log(LOG_PRIO_VERBOSE,
            "block %llu is found, blockcnt = %lld, its inode number is %u, inode is in group %u",
            (unsigned long long)b, (long long)blockcnt, st->ino, st->ino_group);
    if (status != SWAP_BLOCK_MOVABLE) return record_unmovable(st, status);

    if (st->count >= SWAP_BLOCKS_INFO_MAX) return BLOCK_ABORT;
    blk64_t first = std::max(b, st->start);
    blk64_t piece_last = std::min(last, st->end);
    if (overlaps_recorded(st, first, piece_last)) {
        log.log(LOG_PRIO_ERROR, "block %llu of inode %u is claimed twice",
                (unsigned long long)first, st->ino);
        st->unmovable = 1;
        return BLOCK_ABORT;
    }
    swap_block_info* e = &st->table[st->count];
    e->pblk = first;
    e->len = (int32_t)(piece_last - first + 1);
    e->lblk = ref_blk + (first - b);
    e->ino = st->ino;
    e->ino_group = st->ino_group;
    e->status = SWAP_BLOCK_MOVABLE;
    st->count++;
    st->blocks_left -= (blk64_t)e->len;
    return st->blocks_left == 0 ? BLOCK_ABORT : 0;
}

// Hands icheck_proc every tree block below the root where a depth-first
// walk first meets it, and every leaf extent in logical order.
static errcode_t walk_extents(ext2_filsys fs, ext2_ino_t ino, struct ext2_inode* inode,
                              icheck_state* st) {
    ext2_extent_handle_t handle = nullptr;
    errcode_t retval = ext2fs_extent_open2(fs, ino, inode, &handle);
    if (retval) return retval;
    struct ext2fs_extent extent;
    int op = EXT2_EXTENT_ROOT;
    for (;;) {
        retval = ext2fs_extent_get(handle, op, &extent);
        op = EXT2_EXTENT_NEXT;
        if (retval == EXT2_ET_EXTENT_NO_NEXT) {
            retval = 0;
            break;
        }
        if (retval) break;
        int r;
        if (!(extent.e_flags & EXT2_EXTENT_FLAGS_LEAF)) {
            if (extent.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT) continue;
            blk64_t blk = extent.e_pblk;
            r = icheck_proc(fs, &blk, kTreeBlockCount, 0, 0, st);
        } else {
            blk64_t blk = extent.e_pblk;
            r = icheck_proc(fs, &blk, extent.e_len, extent.e_lblk, 0, st);
        }
        if (r & BLOCK_ABORT) break;
    }
    ext2fs_extent_free(handle);
    return retval;
}

// Most inodes keep their few extents in the inode itself. When none of
// those meets the range the walk would report nothing relevant, so the
// extent handle (an allocation and a tree set-up per inode) is skipped.
// Deeper trees and roots that do not look like extent roots are walked.
static bool root_may_meet_range(const struct ext2_inode* inode, const icheck_state* st) {
    const auto* header = reinterpret_cast<const struct ext3_extent_header*>(inode->i_block);
    if (ext2fs_le16_to_cpu(header->eh_magic) != EXT3_EXT_MAGIC ||
        ext2fs_le16_to_cpu(header->eh_depth) != 0) {
        return true;
    }
    const auto* extents = reinterpret_cast<const struct ext3_extent*>(header + 1);
    const unsigned room = (sizeof(inode->i_block) - sizeof(*header)) / sizeof(struct ext3_extent);
    unsigned entries = ext2fs_le16_to_cpu(header->eh_entries);
    if (entries > room) return true;
    for (unsigned i = 0; i < entries; i++) {
        blk64_t first = ((blk64_t)ext2fs_le16_to_cpu(extents[i].ee_start_hi) << 32) |
                        ext2fs_le32_to_cpu(extents[i].ee_start);
        unsigned len = ext2fs_le16_to_cpu(extents[i].ee_len);
        if (len > EXT_INIT_MAX_LEN) len -= EXT_INIT_MAX_LEN;
        if (len == 0) continue;
        blk64_t last = first + len - 1;
        if (first <= st->end && last >= st->start) return true;
    }
    return false;
}

static bool stop_test(const icheck_state* st) {
    return st->blocks_left == 0 || st->unmovable || st->count >= SWAP_BLOCKS_INFO_MAX;
}

// Reads the next inode, passing over inodes in bad inode-table blocks.
static errcode_t next_inode(ext2_inode_scan_ex_t scan, ext2_ino_t* ino, struct ext2_inode* inode,
                            dgrp_t* group) {
    errcode_t retval;
    do {
        retval = ext2fs_get_next_inode_ex(scan, ino, inode, group);
    } while (retval == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE);
    return retval;
}

// Stable sort by pblk that moves each (page-sized) entry at most once: the
// order is worked out on indices, then applied cycle by cycle.
static void sort_by_pblk(swap_block_info* table, int count) {
    if (count < 2) return;
    int order[SWAP_BLOCKS_INFO_MAX];
    for (int i = 0; i < count; i++) order[i] = i;
    // count is at most SWAP_BLOCKS_INFO_MAX: the lookup never fills more.
    // cppcheck-suppress pointerOutOfBoundsCond
    std::sort(order, order + count, [table](int a, int b) {
        return table[a].pblk != table[b].pblk ? table[a].pblk < table[b].pblk : a < b;
    });
    bool placed[SWAP_BLOCKS_INFO_MAX] = {};
    swap_block_info held;
    for (int i = 0; i < count; i++) {
        if (placed[i] || order[i] == i) continue;
        // Slot i receives table[order[i]], whose slot receives the next, ...
        memcpy(&held, &table[i], sizeof(held));
        int dst = i;
        for (;;) {
            int src = order[dst];
            placed[dst] = true;
            if (src == i) {
                memcpy(&table[dst], &held, sizeof(held));
                break;
            }
            memcpy(&table[dst], &table[src], sizeof(held));
            dst = src;
        }
    }
}

static void count_and_cache(const icheck_state* st, dgrp_t group) {
    for (int i = 0; i < st->count; i++) {
        dgrp_t g = st->table[i].ino_group;
        totalIcheckNum++;
        if (g == group) {
            icheckHitNum++;
        } else if (g < group) {
            icheckLeftNum++;
        } else {
            icheckRightNum++;
        }
        if (icheck_is_group_cached(g)) icheckCacheHitNum++;
    }
    for (int i = 0; i < st->count; i++) {
        icheck_cache_add(st->table[i].ino_group);
        ncheck_cache_add(st->table[i].ino_group);
    }
}

int enhance_icheck(dgrp_t group, blk64_t start, blk64_t end) {
    log.log(LOG_PRIO_VERBOSE,
            "enhance_icheck enter, group is %u, start block is %llu, end block is %llu", group,
            (unsigned long long)start, (unsigned long long)end);
    if (!g_fs || !swap_blocks_info) {
        log.log(LOG_PRIO_ERROR, "enhance_icheck called without an open filesystem or table");
        return -1;
    }
    if (end < start) {
        log.log(LOG_PRIO_ERROR, "empty block range %llu - %llu", (unsigned long long)start,
                (unsigned long long)end);
        return -2;
    }

    int result = -1;
    errcode_t retval;
    ext2_inode_scan_ex_t scan = nullptr;
    ext2_ino_t ino = 0;
    dgrp_t ino_group = 0;
    struct ext2_inode inode;
    icheck_state st;
    memset(&st, 0, sizeof(st));

    retval = ext2fs_get_array(3, g_fs->blocksize, &st.block_buf);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "error while allocating block buffer");
        return -1;
    }
    st.table = swap_blocks_info;
    st.start = start;
    st.end = end;
    st.blocks_left = end - start + 1;

    print_block_group_cache(g_icheck_cache);
    retval = ext2fs_open_inode_scan_ex(g_fs, 0, group, g_icheck_cache, &scan);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "error while opening inode scan, retval is %ld", (long)retval);
        goto out;
    }
    retval = next_inode(scan, &ino, &inode, &ino_group);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "error while starting inode scan, retval is %ld", (long)retval);
        goto out;
    }

    while (ino) {
        if (inode.i_links_count && (inode.i_flags & EXT4_EXTENTS_FL)) {
            st.ino = ino;
            st.ino_group = ino_group;
            st.is_reg = LINUX_S_ISREG(inode.i_mode);

            blk64_t acl = ext2fs_file_acl_block(g_fs, &inode);
            if (acl) {
                icheck_proc(g_fs, &acl, kXattrBlockCount, 0, 0, &st);
                if (stop_test(&st)) break;
            }
            if (ext2fs_inode_has_valid_blocks2(g_fs, &inode) && inode.i_dtime == 0 &&
                root_may_meet_range(&inode, &st)) {
                retval = walk_extents(g_fs, ino, &inode, &st);
                if (retval) {
                    log.log(LOG_PRIO_ERROR,
                            "error while calling ext2fs_block_iterate, retval is %ld",
                            (long)retval);
                } else if (stop_test(&st)) {
                    break;
                }
            }
        }
        retval = next_inode(scan, &ino, &inode, &ino_group);
        if (retval) {
            log.log(LOG_PRIO_ERROR, "error while doing inode scan, retval is %ld", (long)retval);
            goto out;
        }
    }

    if (st.blocks_left != 0 || st.unmovable) {
        log.log(LOG_PRIO_DEBUG,
                "some blocks in range %llu - %llu can not find corresponding inode or can not be "
                "moved",
                (unsigned long long)start, (unsigned long long)end);
        result = -2;
        goto out;
    }

    sort_by_pblk(st.table, st.count);
    count_and_cache(&st, group);
    result = st.count;

out:
    ext2fs_close_inode_scan_ex(scan);
    ext2fs_free_mem(&st.block_buf);
    return result;
}

}  // namespace vorta
