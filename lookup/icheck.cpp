// The block lookup scans inodes in the order of the icheck cache and walks
// each candidate's extent tree with the library's extent handle, which
// yields one report per extent (not per block) and meets the tree's own
// blocks on the way down. It stops as soon as the range is covered.
#include "lookup/icheck.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <ext2fs/ext3_extents.h>

#include "logging/log.h"
#include "lookup/group_owners.h"
#include "lookup/group_scan.h"
#include "lookup/inline_extents.h"
#include "lookup/live_metadata.h"
#include "platform/android_api.h"
#include "run/shared/ext2_error.h"
#include "run/shared/run_state.h"

namespace vorta {

swap_block_info* swap_blocks_info = nullptr;
uint64_t totalIcheckNum = 0;
uint64_t icheckHitNum = 0;
uint64_t icheckLeftNum = 0;
uint64_t icheckRightNum = 0;
uint64_t icheckCacheHitNum = 0;
uint64_t g_icheck_answered_from_owners = 0;
uint64_t g_icheck_scans = 0;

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
    } else if (st->ino <= kLastReservedIno || st->is_metadata) {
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
    inline_extent extents[kInlineExtentsMax];
    unsigned count;
    if (read_inline_extents(*inode, extents, &count) != INLINE_ROOT_LEAVES) return true;
    for (unsigned i = 0; i < count; i++) {
        blk64_t first = extents[i].pblk;
        unsigned len = extents[i].len;
        if (len == 0) continue;
        blk64_t last = first + len - 1;
        if (first <= st->end && last >= st->start) return true;
    }
    return false;
}

static bool stop_test(const icheck_state* st) {
    return st->blocks_left == 0 || st->unmovable || st->count >= SWAP_BLOCKS_INFO_MAX;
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

// Inodes that hold the filesystem's own data although their numbers lie
// above the reserved range: the ones the superblock names (journal, quota,
// orphan file, snapshot) and extended-attribute value inodes. Their blocks
// never move, like those of the reserved inodes.
bool is_metadata_inode(ext2_filsys fs, ext2_ino_t ino, const struct ext2_inode* inode) {
    if (ino < EXT2_FIRST_INODE(fs->super) || ino <= kLastReservedIno) return true;
    const struct ext2_super_block* sb = fs->super;
    if (ino == sb->s_journal_inum || ino == sb->s_usr_quota_inum || ino == sb->s_grp_quota_inum ||
        ino == sb->s_prj_quota_inum || ino == superblock_orphan_file_inum(sb) ||
        ino == sb->s_snapshot_inum)
        return true;
    return inode && (inode->i_flags & EXT4_EA_INODE_FL);
}

namespace {

// The blocks of one inode that meet the range. Entries recorded for it by a
// walk that then failed are taken back, so the walk can be made again.
errcode_t examine_inode(ext2_ino_t ino, struct ext2_inode* inode, icheck_state* st) {
    if (!inode->i_links_count || !(inode->i_flags & EXT4_EXTENTS_FL)) return 0;
    st->ino = ino;
    st->is_reg = LINUX_S_ISREG(inode->i_mode);
    st->is_metadata = is_metadata_inode(g_fs, ino, inode);

    blk64_t acl = ext2fs_file_acl_block(g_fs, inode);
    if (acl) {
        icheck_proc(g_fs, &acl, kXattrBlockCount, 0, 0, st);
        if (stop_test(st)) return 0;
    }
    if (!ext2fs_inode_has_valid_blocks2(g_fs, inode) || inode->i_dtime != 0 ||
        !root_may_meet_range(inode, st))
        return 0;
    const int count = st->count;
    const blk64_t blocks_left = st->blocks_left;
    errcode_t retval = walk_extents(g_fs, ino, inode, st);
    if (retval && !st->unmovable) {
        for (int i = count; i < st->count; i++) memset(&st->table[i], 0, sizeof(st->table[i]));
        st->count = count;
        st->blocks_left = blocks_left;
    }
    return retval;
}

// Answers from the owners the compaction of `group` already read, each
// checked against its file as it is now (the kernel's map of it, through
// `mount_fd` when there is one, or a fresh read of its inode): the answer the scan would give,
// without the scan. The count, or -3 when they cannot answer (a block they
// do not know as movable data, an owner that changed, too many pieces): the
// scan then decides.
int answer_from_owners(const group_owners& owners, int mount_fd, dgrp_t group, blk64_t start,
                       blk64_t end) {
    std::vector<owned_extent> pieces;
    for (blk64_t b = start; b <= end;) {
        const owned_extent* e = find_owner(owners, b);
        if (!e || e->kind != OWNER_MOVABLE) return -3;
        owned_extent piece = *e;
        blk64_t last = std::min<blk64_t>(e->pblk + e->len - 1, end);
        piece.lblk += b - e->pblk;
        piece.pblk = b;
        piece.len = (uint32_t)(last - b + 1);
        pieces.push_back(piece);
        if (pieces.size() > SWAP_BLOCKS_INFO_MAX) return -3;
        b = last + 1;
    }
    if (!owners_still_map(g_fs, pieces, mount_fd)) return -3;
    icheck_state st;
    memset(&st, 0, sizeof(st));
    st.table = swap_blocks_info;
    for (const owned_extent& p : pieces) {
        swap_block_info* e = &st.table[st.count++];
        e->pblk = p.pblk;
        e->lblk = p.lblk;
        e->len = (int32_t)p.len;
        e->ino = p.ino;
        e->ino_group = ext2fs_group_of_ino(g_fs, p.ino);
        e->status = SWAP_BLOCK_MOVABLE;
    }
    count_and_cache(&st, group);
    return st.count;
}

}  // namespace

int enhance_icheck(dgrp_t group, blk64_t start, blk64_t end) {
    return enhance_icheck(group, start, end, nullptr);
}

// Marks the first `count` entries whose stretch the stand-ins read ahead.
static void mark_read_ahead(const owners_hint* hint, int count) {
    if (!hint) return;
    for (int i = 0; i < count; i++) {
        swap_block_info& e = swap_blocks_info[i];
        e.read_ahead = 0;
        for (const file_stretch& r : hint->read_ahead)
            if (r.ino == e.ino && e.len > 0 && e.lblk >= r.lblk &&
                e.lblk + (uint64_t)e.len <= r.lblk + r.len)
                e.read_ahead = 1;
    }
}

int enhance_icheck(dgrp_t group, blk64_t start, blk64_t end, const owners_hint* hint) {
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
        return ICHECK_REFUSED;
    }

    int result = -1;
    errcode_t retval;
    ext2_inode_scan_ex_t scan = nullptr;
    ext2_ino_t ino = 0;
    dgrp_t ino_group = 0;
    struct ext2_inode inode;
    icheck_state st;
    memset(&st, 0, sizeof(st));
    // An inode or extent block that stayed torn: its owner is unknown, so an
    // uncovered range is given up rather than taken as nobody's.
    bool torn = false;

    if (const group_owners* owners = hinted_owners(hint, group)) {
        int found = answer_from_owners(*owners, hint ? hint->mount_fd : -1, group, start, end);
        if (found >= 0) {
            g_icheck_answered_from_owners++;
            mark_read_ahead(hint, found);
            return found;
        }
    }
    // Files made since the last lookup are in the groups' inode counts only
    // once the descriptors are read again.
    retval = refresh_group_desc(g_fs);
    if (retval == EXT2_ET_GDESC_READ) {
        g_torn_read_refusals++;
        log.log(LOG_PRIO_DEBUG, "range %llu - %llu given up: group descriptors read torn",
                (unsigned long long)start, (unsigned long long)end);
        return ICHECK_REFUSED;
    }
    if (retval) {
        log.log(LOG_PRIO_ERROR, "error while reading group descriptors, retval is %ld",
                (long)retval);
        log_ext2_error(LOG_PRIO_ERROR, retval);
        return -1;
    }

    g_icheck_scans++;

    retval = ext2fs_get_array(3, g_fs->blocksize, &st.block_buf);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "error while allocating block buffer");
        log_ext2_error(LOG_PRIO_ERROR, retval);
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
        log_ext2_error(LOG_PRIO_ERROR, retval);
        goto out;
    }
    for (bool first = true;; first = false) {
        retval = get_next_live_inode(scan, &ino, &inode, &ino_group, &torn);
        if (retval) {
            log_inode_scan_error(first, retval);
            goto out;
        }
        if (!ino) break;
        st.ino_group = ino_group;
        retval = examine_inode(ino, &inode, &st);
        if (is_torn_read(retval)) {
            // An extent block read torn: walk this inode again from a fresh
            // copy of it.
            retval = retry_torn_read(g_fs, [&] {
                errcode_t err = ext2fs_read_inode_full(g_fs, ino, &inode, sizeof(inode));
                return err ? err : examine_inode(ino, &inode, &st);
            });
            if (is_torn_read(retval)) torn = true;
        }
        if (retval) {
            log.log(LOG_PRIO_ERROR, "error while calling ext2fs_block_iterate, retval is %ld",
                    (long)retval);
            log_ext2_error(LOG_PRIO_ERROR, retval);
        } else if (stop_test(&st)) {
            break;
        }
    }

    if (st.blocks_left != 0 || st.unmovable) {
        log.log(LOG_PRIO_DEBUG,
                "some blocks in range %llu - %llu can not find corresponding inode or can not be "
                "moved",
                (unsigned long long)start, (unsigned long long)end);
        if (torn && !st.unmovable) {
            g_torn_read_refusals++;
            log.log(LOG_PRIO_DEBUG, "range %llu - %llu given up: metadata read torn",
                    (unsigned long long)start, (unsigned long long)end);
        }
        result = ICHECK_REFUSED;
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
