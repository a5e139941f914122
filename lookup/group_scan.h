// Which block groups the lookups read first: a small most-recently-used set
// of group numbers, an inode scan that visits the groups of such a set first
// and then walks downward from a start group, and the two process-wide check
// caches of the icheck and ncheck lookups.
#pragma once

#include <ext2fs/ext2fs.h>

namespace vorta {

struct ext2_block_group_cache_node {
    ext2_block_group_cache_node* next;
    dgrp_t group;
};

struct ext2_block_group_cache {
    int capacity;
    int count;
    ext2_block_group_cache_node* list;  // most recently referenced first
};

ext2_block_group_cache* ext2fs_create_block_group_cache(int capacity);
int ext2fs_is_block_group_cached(ext2_block_group_cache* cache, dgrp_t group);
int ext2fs_block_group_reference(ext2_block_group_cache* cache, dgrp_t group);
void ext2fs_empty_block_group_cache(ext2_block_group_cache* cache);
void ext2fs_release_block_group_cache(ext2_block_group_cache* cache);

// A group-ordered inode scan; its layout is private to group_scan.cpp.
struct ext2_inode_scan_ex;
typedef ext2_inode_scan_ex* ext2_inode_scan_ex_t;

errcode_t ext2fs_open_inode_scan_ex(ext2_filsys fs, int buffer_blocks, dgrp_t start_group,
                                    ext2_block_group_cache* cache, ext2_inode_scan_ex_t* ret_scan);
errcode_t ext2fs_get_next_inode_full_ex(ext2_inode_scan_ex_t scan, ext2_ino_t* ino,
                                        struct ext2_inode* inode, int bufsize, dgrp_t* group);
errcode_t ext2fs_get_next_inode_ex(ext2_inode_scan_ex_t scan, ext2_ino_t* ino,
                                   struct ext2_inode* inode, dgrp_t* group);
void ext2fs_close_inode_scan_ex(ext2_inode_scan_ex_t scan);

// The next inode of a scan of the mounted filesystem, for the lookups:
// inode-table blocks the bad-blocks list names are passed over, and an inode
// read while the kernel rewrote it is read alone again; one that stays torn
// is passed over (logged at debug level, *torn set). 0 with *ino 0 at the
// end of the scan; another error as the scan gives it.
errcode_t get_next_live_inode(ext2_inode_scan_ex_t scan, ext2_ino_t* ino, struct ext2_inode* inode,
                              dgrp_t* group, bool* torn);
// The lookups' line for a scan that failed, at its first inode or later,
// with the library's text for the code.
void log_inode_scan_error(bool first, errcode_t retval);

extern ext2_block_group_cache* g_icheck_cache;  // capacity 16
extern ext2_block_group_cache* g_ncheck_cache;  // capacity 8

void create_check_cache();
void release_check_cache();
void reset_check_cache();
void icheck_cache_add(dgrp_t group);
void ncheck_cache_add(dgrp_t group);
int icheck_is_group_cached(dgrp_t group);
int ncheck_is_group_cached(dgrp_t group);
void print_block_group_cache(ext2_block_group_cache* cache);

}  // namespace vorta
