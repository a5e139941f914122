// The group-ordered scan rides on the library's own inode scan: the library
// keeps reading inode-table blocks, skipping uninitialised groups, counting
// unused inodes and checking the bad-blocks list and checksums, while this
// module decides which group it reads next. The library calls back when it
// runs out of inodes in a group; the callback stops it there, and the scan
// moves it to the next group of our order with
// ext2fs_inode_scan_goto_blockgroup.
#include "lookup/group_scan.h"

#include <stdlib.h>

#include "logging/log.h"
#include "lookup/live_metadata.h"
#include "run/shared/ext2_error.h"

namespace vorta {

ext2_block_group_cache* g_icheck_cache = nullptr;
ext2_block_group_cache* g_ncheck_cache = nullptr;

// Capacities of the check caches: the block lookup meets owners from many
// groups while one group is compacted; a file's directory sits in fewer.
static const int kIcheckCacheCapacity = 16;
static const int kNcheckCacheCapacity = 8;

// Inode-table blocks per read when the caller leaves it to us.
static const int kDefaultScanBufferBlocks = 8;

// Our own magic for the wrapper; the library's codes tell a caller what a
// bad handle is, so a mismatch still answers EXT2_ET_MAGIC_INODE_SCAN.
static const errcode_t kScanExMagic = 0x76534378;

// Answer of the group-done callback that halts the library's scan at the end
// of a group; it never leaves this module.
static const errcode_t kGroupDone = EXT2_ET_CALLBACK_NOTHANDLED;

struct ext2_inode_scan_ex {
    errcode_t magic;
    ext2_filsys fs;
    ext2_inode_scan scan;  // the library's scan, owned
    dgrp_t start_group;
    ext2_block_group_cache* cache;  // borrowed, may be null
    dgrp_t current_group;
    dgrp_t groups_left;  // groups still to enter after the current one
    // Position in the visit order: the cache node of the current group while
    // the cached groups are visited, then the next group of the downward walk.
    ext2_block_group_cache_node* cache_pos;
    dgrp_t next_down;
    int done;
};

// ---- block group cache ----------------------------------------------------

ext2_block_group_cache* ext2fs_create_block_group_cache(int capacity) {
    if (capacity < 1) return nullptr;
    auto* cache = static_cast<ext2_block_group_cache*>(calloc(1, sizeof(ext2_block_group_cache)));
    if (!cache) return nullptr;
    cache->capacity = capacity;
    return cache;
}

int ext2fs_is_block_group_cached(ext2_block_group_cache* cache, dgrp_t group) {
    if (!cache) return 0;
    for (auto* node = cache->list; node; node = node->next) {
        if (node->group == group) return 1;
    }
    return 0;
}

int ext2fs_block_group_reference(ext2_block_group_cache* cache, dgrp_t group) {
    if (!cache) return 0;
    ext2_block_group_cache_node* prev = nullptr;
    for (auto* node = cache->list; node; prev = node, node = node->next) {
        if (node->group != group) continue;
        if (prev) {
            prev->next = node->next;
            node->next = cache->list;
            cache->list = node;
        }
        return 1;
    }
    if (cache->count >= cache->capacity && cache->list) {
        ext2_block_group_cache_node** tail = &cache->list;
        while ((*tail)->next) tail = &(*tail)->next;
        free(*tail);
        *tail = nullptr;
        cache->count--;
    }
    auto* node =
            static_cast<ext2_block_group_cache_node*>(malloc(sizeof(ext2_block_group_cache_node)));
    if (!node) return 0;
    node->group = group;
    node->next = cache->list;
    cache->list = node;
    cache->count++;
    return 1;
}

void ext2fs_empty_block_group_cache(ext2_block_group_cache* cache) {
    if (!cache) return;
    while (cache->list) {
        auto* next = cache->list->next;
        free(cache->list);
        cache->list = next;
    }
    cache->count = 0;
}

void ext2fs_release_block_group_cache(ext2_block_group_cache* cache) {
    if (!cache) return;
    ext2fs_empty_block_group_cache(cache);
    free(cache);
}

// ---- visit order ----------------------------------------------------------

// A cache may hold group numbers of another filesystem (or a damaged one);
// only groups this filesystem has are ever entered.
static bool is_visitable(const ext2_inode_scan_ex* scan, dgrp_t group) {
    return group < scan->fs->group_desc_count;
}

static ext2_block_group_cache_node* first_visitable_node(const ext2_inode_scan_ex* scan,
                                                         ext2_block_group_cache_node* node) {
    while (node && !is_visitable(scan, node->group)) node = node->next;
    return node;
}

static bool held_in_cache(const ext2_inode_scan_ex* scan, dgrp_t group) {
    return ext2fs_is_block_group_cached(scan->cache, group) != 0;
}

static dgrp_t group_below(const ext2_inode_scan_ex* scan, dgrp_t group) {
    return group == 0 ? scan->fs->group_desc_count - 1 : group - 1;
}

// Picks the group after the current one; false when no group is left.
static bool next_group_in_order(ext2_inode_scan_ex* scan, dgrp_t* group) {
    if (scan->groups_left == 0) return false;
    if (scan->cache_pos) {
        scan->cache_pos = first_visitable_node(scan, scan->cache_pos->next);
        if (scan->cache_pos) {
            *group = scan->cache_pos->group;
            return true;
        }
    }
    // The downward walk passes over cached groups; it can meet at most every
    // group once before the count of groups to enter runs out.
    for (dgrp_t tries = 0; tries < scan->fs->group_desc_count; tries++) {
        dgrp_t candidate = scan->next_down;
        scan->next_down = group_below(scan, candidate);
        if (!held_in_cache(scan, candidate)) {
            *group = candidate;
            return true;
        }
    }
    return false;
}

static errcode_t enter_group(ext2_inode_scan_ex* scan, dgrp_t group) {
    scan->current_group = group;
    // The library's call takes the group as an int.
    errcode_t retval = ext2fs_inode_scan_goto_blockgroup(scan->scan, (int)group);
    // The library walks the sorted bad-blocks list alongside a scan that
    // only ever moves upward, and stops checking for good once it has read
    // past the last bad block. Ours comes back down, so every group starts
    // checking again from the head of the list.
    if (scan->fs->badblocks && ext2fs_u32_list_count(scan->fs->badblocks) > 0) {
        ext2fs_inode_scan_flags(scan->scan, EXT2_SF_CHK_BADBLOCKS, 0);
    }
    return retval;
}

static errcode_t stop_at_group_end(ext2_filsys, ext2_inode_scan, dgrp_t, void*) {
    return kGroupDone;
}

// ---- group-ordered scan ---------------------------------------------------

errcode_t ext2fs_open_inode_scan_ex(ext2_filsys fs, int buffer_blocks, dgrp_t start_group,
                                    ext2_block_group_cache* cache, ext2_inode_scan_ex_t* ret_scan) {
    if (!fs || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (!ret_scan) return EXT2_ET_INVALID_ARGUMENT;
    *ret_scan = nullptr;
    if (fs->group_desc_count == 0 || start_group >= fs->group_desc_count) {
        return EXT2_ET_INVALID_ARGUMENT;
    }
    if (buffer_blocks <= 0) buffer_blocks = kDefaultScanBufferBlocks;

    auto* scan = static_cast<ext2_inode_scan_ex*>(calloc(1, sizeof(ext2_inode_scan_ex)));
    if (!scan) return EXT2_ET_NO_MEMORY;
    scan->magic = kScanExMagic;
    scan->fs = fs;
    scan->start_group = start_group;
    scan->cache = cache;
    scan->groups_left = fs->group_desc_count - 1;
    // With a cache the start group comes last, unless the cache holds it;
    // without one it comes first. Either way the walk below it starts here.
    scan->next_down = group_below(scan, start_group);

    // The library reads the bad-blocks inode here when the handle has no list.
    errcode_t retval = ext2fs_open_inode_scan(fs, buffer_blocks, &scan->scan);
    if (retval) {
        free(scan);
        return retval;
    }
    ext2fs_set_inode_callback(scan->scan, stop_at_group_end, nullptr);

    dgrp_t first = start_group;
    scan->cache_pos = cache ? first_visitable_node(scan, cache->list) : nullptr;
    if (scan->cache_pos) first = scan->cache_pos->group;
    retval = enter_group(scan, first);
    if (retval) {
        ext2fs_close_inode_scan_ex(scan);
        return retval;
    }
    *ret_scan = scan;
    return 0;
}

errcode_t ext2fs_get_next_inode_full_ex(ext2_inode_scan_ex_t scan, ext2_ino_t* ino,
                                        struct ext2_inode* inode, int bufsize, dgrp_t* group) {
    if (!scan || scan->magic != kScanExMagic) return EXT2_ET_MAGIC_INODE_SCAN;
    if (!ino || !inode) return EXT2_ET_INVALID_ARGUMENT;
    while (!scan->done) {
        errcode_t retval = ext2fs_get_next_inode_full(scan->scan, ino, inode, bufsize);
        if (retval != kGroupDone) {
            if (*ino && group) *group = scan->current_group;
            if (!retval && *ino == 0) scan->done = 1;  // the library ran out by itself
            return retval;
        }
        dgrp_t next;
        if (!next_group_in_order(scan, &next)) break;
        scan->groups_left--;
        retval = enter_group(scan, next);
        if (retval) return retval;
    }
    scan->done = 1;
    *ino = 0;
    return 0;
}

errcode_t ext2fs_get_next_inode_ex(ext2_inode_scan_ex_t scan, ext2_ino_t* ino,
                                   struct ext2_inode* inode, dgrp_t* group) {
    return ext2fs_get_next_inode_full_ex(scan, ino, inode, sizeof(struct ext2_inode), group);
}

void ext2fs_close_inode_scan_ex(ext2_inode_scan_ex_t scan) {
    if (!scan || scan->magic != kScanExMagic) return;
    if (scan->scan) ext2fs_close_inode_scan(scan->scan);
    scan->magic = 0;
    free(scan);
}

errcode_t get_next_live_inode(ext2_inode_scan_ex_t scan, ext2_ino_t* ino, struct ext2_inode* inode,
                              dgrp_t* group, bool* torn) {
    for (;;) {
        errcode_t retval;
        do {
            retval = ext2fs_get_next_inode_ex(scan, ino, inode, group);
        } while (retval == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE);
        if (!is_torn_read(retval) || *ino == 0) return retval;
        // The scan read this inode while the kernel rewrote it: read it
        // alone again.
        ext2_filsys fs = scan->fs;
        ext2_ino_t current = *ino;
        retval = retry_torn_read(
                fs, [&] { return ext2fs_read_inode_full(fs, current, inode, sizeof(*inode)); });
        if (!is_torn_read(retval)) return retval;
        log.log(LOG_PRIO_DEBUG, "inode %u still reads torn, passed over, retval is %ld", current,
                (long)retval);
        log_ext2_error(LOG_PRIO_DEBUG, retval);
        *torn = true;
    }
}

void log_inode_scan_error(bool first, errcode_t retval) {
    if (first)
        log.log(LOG_PRIO_ERROR, "error while starting inode scan, retval is %ld", (long)retval);
    else
        log.log(LOG_PRIO_ERROR, "error while doing inode scan, retval is %ld", (long)retval);
    log_ext2_error(LOG_PRIO_ERROR, retval);
}

// ---- check caches ---------------------------------------------------------

void create_check_cache() {
    g_icheck_cache = ext2fs_create_block_group_cache(kIcheckCacheCapacity);
    if (!g_icheck_cache) {
        log.log(LOG_PRIO_ERROR, "failed to create icheck block group cache");
        return;
    }
    g_ncheck_cache = ext2fs_create_block_group_cache(kNcheckCacheCapacity);
    if (!g_ncheck_cache) log.log(LOG_PRIO_ERROR, "failed to create ncheck block group cache");
}

void release_check_cache() {
    ext2fs_release_block_group_cache(g_icheck_cache);
    g_icheck_cache = nullptr;
    ext2fs_release_block_group_cache(g_ncheck_cache);
    g_ncheck_cache = nullptr;
}

void reset_check_cache() {
    ext2fs_empty_block_group_cache(g_icheck_cache);
    ext2fs_empty_block_group_cache(g_ncheck_cache);
}

void icheck_cache_add(dgrp_t group) { ext2fs_block_group_reference(g_icheck_cache, group); }

void ncheck_cache_add(dgrp_t group) { ext2fs_block_group_reference(g_ncheck_cache, group); }

int icheck_is_group_cached(dgrp_t group) {
    return ext2fs_is_block_group_cached(g_icheck_cache, group);
}

int ncheck_is_group_cached(dgrp_t group) {
    return ext2fs_is_block_group_cached(g_ncheck_cache, group);
}

void print_block_group_cache(ext2_block_group_cache* cache) {
    if (!cache) return;
    log.log(LOG_PRIO_VERBOSE, "block group cache: count is %d, cached groups are:", cache->count);
    for (auto* node = cache->list; node; node = node->next) {
        log.log(LOG_PRIO_VERBOSE, "group: %u", node->group);
    }
}

}  // namespace vorta
