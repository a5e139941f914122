#include "lookup/group_owners.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "lookup/icheck.h"
#include "lookup/inline_extents.h"
#include "lookup/live_metadata.h"
#include "platform/android_api.h"

namespace vorta {

namespace {

// The handle type of an inode number and generation (FILEID_INO32_GEN).
const int kFileIdIno32Gen = 1;

// Flags of files the kernel's extent move refuses: encrypted (EOPNOTSUPP
// upstream), immutable and append-only (EPERM), journaled data and inline
// data (EOPNOTSUPP), verity (read-only by design).
const uint32_t kUnmovableFlags = EXT4_ENCRYPT_FL | EXT2_IMMUTABLE_FL | EXT2_APPEND_FL |
                                 EXT3_JOURNAL_DATA_FL | EXT4_INLINE_DATA_FL | EXT4_VERITY_FL;

struct scan_state {
    ext2_filsys fs;
    uint64_t base, end;            // the group's blocks [base, end)
    std::vector<uint8_t> claimed;  // one byte per block, kept only while blocks are wanted
    const std::vector<uint8_t>* wanted;
    uint64_t left;  // wanted blocks not yet claimed
    std::vector<owned_extent>* out;
    ext2_ino_t ino;
    uint32_t generation;
    owner_index* index;    // while inode tables are read into it, or a refresh adds to it
    bool appending;        // reading tables: each inode is met once, sorted afterwards
    uint64_t inodes_read;  // inodes examined
    uint64_t size_blocks;  // the file's size in blocks, rounded up
    // The lowest and highest block owned by the inodes read since the
    // table block in hand was begun.
    uint64_t reach_first, reach_last;
    uint64_t reach_groups;      // see table_block_reach::groups
    dgrp_t reach_base;          // the first group of the table block's flexible group
    std::vector<bool> touched;  // groups whose tables this build read from
    unsigned tables;            // ... and how many
};

// A search reads on until every wanted block has an owner: a block left
// without one is a block the visit cannot move, and a few such blocks (of
// files written much later than their neighbours, say) cost the plans
// more fragments than their tables cost to read.
bool still_searching(const scan_state* st) { return st->left != 0; }

// Notes in the index being built that the current inode owns blocks
// [pblk, pblk + len) wherever they are.
void index_blocks(scan_state* st, uint64_t pblk, uint64_t len) {
    ext2_filsys fs = st->fs;
    const uint64_t total = ext2fs_blocks_count(fs->super);
    if (len == 0 || pblk < fs->super->s_first_data_block || pblk >= total) return;
    uint64_t last = std::min(pblk + len, total) - 1;
    dgrp_t first_group = ext2fs_group_of_blk2(fs, pblk);
    dgrp_t last_group = ext2fs_group_of_blk2(fs, last);
    for (dgrp_t g = first_group; g <= last_group && g < st->index->by_group.size(); g++) {
        auto& inos = st->index->by_group[g];
        if (st->appending) {
            if (inos.empty() || inos.back() != st->ino) inos.push_back(st->ino);
            continue;
        }
        auto at = std::lower_bound(inos.begin(), inos.end(), st->ino);
        if (at == inos.end() || *at != st->ino) inos.insert(at, st->ino);
    }
}

// A node of an extent tree: a block that is no data, which the reach of its
// inode's table block leaves out (see account_tree_nodes).
const bool kTreeNode = true;

void claim(scan_state* st, uint64_t pblk, uint64_t len, uint64_t lblk, owner_kind kind,
           bool unwritten, bool tree_node = false) {
    if (len == 0 || pblk + len < pblk) return;
    // The kernel's move takes no range that begins at or beyond the file's
    // end: blocks a file holds past it (preallocated with
    // FALLOC_FL_KEEP_SIZE, as any app can do) stay where they are.
    if (kind == OWNER_MOVABLE && lblk + len > st->size_blocks) {
        uint64_t inside = lblk < st->size_blocks ? std::min(len, st->size_blocks - lblk) : 0;
        if (inside) claim(st, pblk, inside, lblk, kind, unwritten);
        claim(st, pblk + inside, len - inside, lblk + inside, OWNER_FIXED_DATA, unwritten);
        return;
    }
    if (st->index) index_blocks(st, pblk, len);
    // A file's tree nodes go near its inode, wherever its data went: a
    // table block's reach follows the data, which the search is after.
    if (!tree_node) {
        st->reach_first = std::min(st->reach_first, pblk);
        st->reach_last = std::max(st->reach_last, pblk + len - 1);
        const uint64_t total = ext2fs_blocks_count(st->fs->super);
        if (pblk >= st->fs->super->s_first_data_block && pblk < total) {
            const dgrp_t from = ext2fs_group_of_blk2(st->fs, pblk);
            const dgrp_t to = ext2fs_group_of_blk2(st->fs, std::min(pblk + len, total) - 1);
            for (dgrp_t g = std::max(from, st->reach_base); g <= to && g < st->reach_base + 64; g++)
                st->reach_groups |= 1ull << (g - st->reach_base);
        }
    }
    uint64_t first = std::max(pblk, st->base);
    uint64_t last = std::min(pblk + len, st->end);  // exclusive
    if (first >= last) return;
    owned_extent e;
    e.pblk = first;
    e.lblk = lblk + (first - pblk);
    e.len = (uint32_t)(last - first);
    e.ino = st->ino;
    e.generation = st->generation;
    e.kind = kind;
    e.unwritten = unwritten ? 1 : 0;
    st->out->push_back(e);
    if (!st->wanted) return;
    for (uint64_t b = first; b < last; b++) {
        uint8_t& c = st->claimed[b - st->base];
        if (c) continue;
        c = 1;
        if (st->wanted && (*st->wanted)[b - st->base] && st->left) st->left--;
    }
}

// Extents of a tree that sits wholly in the inode; false when it does not.
bool claim_inline_tree(scan_state* st, const struct ext2_inode& inode, owner_kind kind) {
    inline_extent extents[kInlineExtentsMax];
    unsigned count;
    if (read_inline_extents(inode, extents, &count) != INLINE_ROOT_LEAVES) return false;
    for (unsigned i = 0; i < count; i++)
        claim(st, extents[i].pblk, extents[i].len, extents[i].lblk, kind, extents[i].unwritten);
    return true;
}

errcode_t claim_tree(scan_state* st, struct ext2_inode* inode, owner_kind kind) {
    ext2_extent_handle_t handle = nullptr;
    errcode_t err = ext2fs_extent_open2(st->fs, st->ino, inode, &handle);
    if (err) return err;
    auto release = android::base::make_scope_guard([handle] { ext2fs_extent_free(handle); });
    struct ext2fs_extent e;
    int op = EXT2_EXTENT_ROOT;
    for (;;) {
        err = ext2fs_extent_get(handle, op, &e);
        op = EXT2_EXTENT_NEXT;
        if (err == EXT2_ET_EXTENT_NO_NEXT) return 0;
        if (err) return err;
        if (!(e.e_flags & EXT2_EXTENT_FLAGS_LEAF)) {
            if (!(e.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT))
                claim(st, e.e_pblk, 1, 0, OWNER_METADATA, false, kTreeNode);
            continue;
        }
        claim(st, e.e_pblk, e.e_len, e.e_lblk, kind, (e.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0);
    }
}

int claim_mapped_block(ext2_filsys, blk64_t* blocknr, e2_blkcnt_t blockcnt, blk64_t, int,
                       void* priv) {
    auto* st = static_cast<scan_state*>(priv);
    // Indirect blocks count negative; data blocks of a block-mapped file
    // never move (the kernel's move takes extent-mapped files only).
    claim(st, *blocknr, 1, blockcnt >= 0 ? (uint64_t)blockcnt : 0,
          blockcnt >= 0 ? OWNER_FIXED_DATA : OWNER_METADATA, false);
    return st->wanted && st->left == 0 && !st->index ? BLOCK_ABORT : 0;
}

// Everything inode `st->ino` owns in the group.
errcode_t collect_inode(scan_state* st, struct ext2_inode* inode) {
    if (!inode->i_links_count || inode->i_dtime) return 0;
    st->generation = inode->i_generation;
    st->size_blocks = (EXT2_I_SIZE(inode) + st->fs->blocksize - 1) / st->fs->blocksize;
    owner_kind kind = LINUX_S_ISREG(inode->i_mode) ? data_owner_kind(st->fs, st->ino, *inode)
                                                   : OWNER_METADATA;
    blk64_t acl = ext2fs_file_acl_block(st->fs, inode);
    if (acl) claim(st, acl, 1, 0, OWNER_METADATA, false);
    if ((inode->i_flags & EXT4_INLINE_DATA_FL) || !ext2fs_inode_has_valid_blocks2(st->fs, inode))
        return 0;
    if (st->ino == EXT2_RESIZE_INO && !(inode->i_flags & EXT4_EXTENTS_FL)) {
        // The resize inode maps the reserved descriptor blocks of every
        // group that keeps a backup, fixed metadata the live map shows as
        // such: walking it reads a thousand indirect blocks on a large
        // partition. Only its double-indirect block lies among other blocks.
        blk64_t dind = inode->i_block[EXT2_DIND_BLOCK];
        if (dind) claim(st, dind, 1, 0, OWNER_METADATA, false);
        return 0;
    }
    if (inode->i_flags & EXT4_EXTENTS_FL) {
        if (claim_inline_tree(st, *inode, kind)) return 0;
        return claim_tree(st, inode, kind);
    }
    return ext2fs_block_iterate3(st->fs, st->ino, BLOCK_FLAG_READ_ONLY, nullptr, claim_mapped_block,
                                 st);
}

// collect_inode with torn reads of the inode or its tree read again; what
// it recorded before a failed walk is taken back first.
errcode_t collect_fresh(scan_state* st, struct ext2_inode* inode, bool reread) {
    size_t recorded = st->out->size();
    auto attempt = [&]() -> errcode_t {
        st->out->resize(recorded);
        if (reread) {
            ext2fs_flush_icache(st->fs);
            errcode_t err = ext2fs_read_inode_full(st->fs, st->ino, inode, sizeof(*inode));
            if (err) return err;
        }
        return collect_inode(st, inode);
    };
    errcode_t err = attempt();
    if (is_torn_read(err)) {
        reread = true;
        err = retry_torn_read(st->fs, attempt);
    }
    if (err) st->out->resize(recorded);
    return err;
}

// Scans the inodes of groups [from, to); false once nothing is left to find.
errcode_t scan_groups(scan_state* st, dgrp_t from, dgrp_t to, bool* done) {
    ext2_inode_scan scan = nullptr;
    errcode_t err = ext2fs_open_inode_scan(st->fs, 0, &scan);
    if (err) return err;
    auto close_scan = android::base::make_scope_guard([scan] { ext2fs_close_inode_scan(scan); });
    if (from != 0) {
        err = ext2fs_inode_scan_goto_blockgroup(scan, (int)from);
        if (err) return err;
    }
    for (;;) {
        ext2_ino_t ino;
        struct ext2_inode inode;
        err = ext2fs_get_next_inode(scan, &ino, &inode);
        if (err == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) continue;
        bool torn = is_torn_read(err) && ino != 0;
        if (err && !torn) return err;
        if (ino == 0 || ext2fs_group_of_ino(st->fs, ino) >= to) return 0;
        st->ino = ino;
        collect_fresh(st, &inode, torn);
        st->inodes_read++;
        if (st->wanted && st->left == 0) {
            *done = true;
            return 0;
        }
    }
}

}  // namespace

void set_owners_hint(owners_hint* hint, const group_owners* owners, const owner_index* index,
                     int mount_fd) {
    if (!hint) return;
    hint->owners = owners;
    hint->index = owners && index && index->built ? index : nullptr;
    hint->mount_fd = owners ? mount_fd : -1;
    hint->generation++;
}

const group_owners* hinted_owners(const owners_hint* hint, dgrp_t group) {
    return hint && hint->owners && hint->owners->group == group ? hint->owners : nullptr;
}

owner_kind data_owner_kind(ext2_filsys fs, ext2_ino_t ino, const struct ext2_inode& inode) {
    if (!LINUX_S_ISREG(inode.i_mode) || !(inode.i_flags & EXT4_EXTENTS_FL) ||
        (inode.i_flags & kUnmovableFlags) || is_metadata_inode(fs, ino, &inode))
        return OWNER_FIXED_DATA;
    return OWNER_MOVABLE;
}

errcode_t read_group_bitmap(ext2_filsys fs, dgrp_t group, std::vector<uint8_t>* used) {
    used->assign(ext2fs_group_blocks_count(fs, group), 0);
    if (ext2fs_bg_flags_test(fs, group, EXT2_BG_BLOCK_UNINIT)) return 0;
    std::vector<uint8_t> block(fs->blocksize);
    blk64_t where = ext2fs_block_bitmap_loc(fs, group);
    const size_t bytes = EXT2_CLUSTERS_PER_GROUP(fs->super) / 8;
    errcode_t err = retry_torn_read(fs, [&]() -> errcode_t {
        errcode_t e = io_channel_read_blk64(fs->io, where, 1, block.data());
        if (e) return e;
        if (!ext2fs_block_bitmap_csum_verify(fs, group, (char*)block.data(), (int)bytes))
            return EXT2_ET_BLOCK_BITMAP_CSUM_INVALID;
        return 0;
    });
    if (err) return err;
    for (size_t i = 0; i < used->size(); i++) (*used)[i] = (block[i / 8] >> (i % 8)) & 1;
    return 0;
}

// A scan that records into `owners`' extents what lies in its group.
static scan_state start_scan(ext2_filsys fs, group_owners* owners) {
    scan_state st = {};
    st.fs = fs;
    st.base = owners->base;
    st.end = owners->base + owners->count;
    st.out = &owners->extents;
    return st;
}

// find_owner searches the extents by their first block.
static bool by_pblk(const owned_extent& a, const owned_extent& b) { return a.pblk < b.pblk; }

// Reads the inodes `inos` lists (ascending, so each inode-table block is
// read once) into the scan; a torn inode is read again on its own.
static errcode_t scan_listed(scan_state* st, const std::vector<ext2_ino_t>& inos) {
    ext2fs_flush_icache(st->fs);
    for (ext2_ino_t ino : inos) {
        struct ext2_inode inode;
        st->ino = ino;
        errcode_t err = ext2fs_read_inode_full(st->fs, ino, &inode, sizeof(inode));
        bool torn = is_torn_read(err);
        if (err && !torn) return err;
        collect_fresh(st, &inode, torn);
        st->inodes_read++;
        if (st->left == 0) break;
    }
    return 0;
}

static unsigned flex_shift(ext2_filsys fs);

// Every inode table, the flexible group of `group` first, where the
// allocator puts the data of its inodes; data that spilled over from other
// flexible groups is found in the rest, round from there. Stops once
// nothing is left to find.
static errcode_t scan_every_table(scan_state* st, dgrp_t group) {
    ext2_filsys fs = st->fs;
    dgrp_t first = (group >> flex_shift(fs)) << flex_shift(fs);
    bool done = st->left == 0;
    errcode_t err = 0;
    if (!done) err = scan_groups(st, first, fs->group_desc_count, &done);
    if (!err && !done && first > 0) err = scan_groups(st, 0, first, &done);
    return err;
}

static unsigned flex_shift(ext2_filsys fs) {
    if (ext2fs_has_feature_flex_bg(fs->super) && fs->super->s_log_groups_per_flex < 31)
        return fs->super->s_log_groups_per_flex;
    return 0;
}

// Empties the index, to be filled from the inode tables again.
static void begin_index(ext2_filsys fs, owner_index* index) {
    const dgrp_t groups = fs->group_desc_count;
    index->built = false;
    index->by_group.assign(groups, std::vector<ext2_ino_t>());
    index->directories.clear();
    index->directories_walked = false;
    index->blocks_read.clear();
    index->table_read.assign(groups, false);
    index->passes++;
}

// Sorts what tables read out of order added to the index.
static void settle_index(owner_index* index) {
    for (auto& inos : index->by_group) {
        if (std::is_sorted(inos.begin(), inos.end())) continue;
        std::sort(inos.begin(), inos.end());
        inos.erase(std::unique(inos.begin(), inos.end()), inos.end());
    }
    std::sort(index->directories.begin(), index->directories.end());
    index->directories.erase(std::unique(index->directories.begin(), index->directories.end()),
                             index->directories.end());
}

static uint64_t inodes_per_table_block(ext2_filsys fs) {
    return fs->blocksize / EXT2_INODE_SIZE(fs->super);
}

static uint64_t table_blocks_per_group(ext2_filsys fs) {
    const uint64_t per_block = inodes_per_table_block(fs);
    return (fs->super->s_inodes_per_group + per_block - 1) / per_block;
}

// The blocks of `g`'s inode table that can hold an inode in use: none of a
// table never initialised, and none past the inodes the descriptor counts
// as never used, where the descriptors carry a checksum that vouches for
// the count (as the library's own inode scan reads them).
static uint64_t table_blocks_in_use(ext2_filsys fs, dgrp_t g) {
    uint64_t inodes = fs->super->s_inodes_per_group;
    if (ext2fs_has_group_desc_csum(fs)) {
        if (ext2fs_bg_flags_test(fs, g, EXT2_BG_INODE_UNINIT)) return 0;
        inodes -= std::min<uint64_t>(inodes, ext2fs_bg_itable_unused(fs, g));
    }
    const uint64_t per_block = inodes_per_table_block(fs);
    return (inodes + per_block - 1) / per_block;
}

// Reads block `b` of group `g`'s inode table into the scan and the index:
// every inode it holds, whatever is left to find; notes where their blocks
// lie. A block read before is not read again: its reach is answered.
static errcode_t read_table_block(scan_state* st, dgrp_t g, uint64_t b, table_block_reach* reach,
                                  uint64_t* blocks) {
    ext2_filsys fs = st->fs;
    owner_index* index = st->index;
    const uint64_t key = (uint64_t)g * table_blocks_per_group(fs) + b;
    auto known = index->blocks_read.find(key);
    if (known != index->blocks_read.end()) {
        if (reach) *reach = known->second;
        return 0;
    }
    const uint64_t per_block = inodes_per_table_block(fs);
    const uint64_t first = (uint64_t)g * fs->super->s_inodes_per_group + b * per_block + 1;
    const uint64_t last =
            std::min<uint64_t>(first + per_block - 1,
                               std::min<uint64_t>((uint64_t)(g + 1) * fs->super->s_inodes_per_group,
                                                  fs->super->s_inodes_count));
    st->reach_first = UINT64_MAX;
    st->reach_last = 0;
    st->reach_groups = 0;
    st->reach_base = (dgrp_t)((g >> flex_shift(fs)) << flex_shift(fs));
    st->appending = true;
    ext2fs_flush_icache(fs);
    for (uint64_t ino = first; ino <= last; ino++) {
        struct ext2_inode inode;
        st->ino = (ext2_ino_t)ino;
        errcode_t err = ext2fs_read_inode_full(fs, st->ino, &inode, sizeof(inode));
        bool torn = is_torn_read(err);
        if (err && !torn) {
            st->appending = false;
            return err;
        }
        collect_fresh(st, &inode, torn);
        st->inodes_read++;
        // Without file types in the entries the walk from the root cannot
        // tell directories, so they are listed from the tables.
        if (!ext2fs_has_feature_filetype(fs->super) && LINUX_S_ISDIR(inode.i_mode) &&
            inode.i_links_count && !inode.i_dtime)
            index->directories.push_back(st->ino);
    }
    st->appending = false;
    table_block_reach r;
    if (st->reach_first <= st->reach_last) {
        r.first = st->reach_first;
        r.last = st->reach_last;
        r.groups = st->reach_groups;
    }
    index->blocks_read.emplace(key, r);
    if (reach) *reach = r;
    (*blocks)++;
    if (st->touched.size() != fs->group_desc_count) st->touched.assign(fs->group_desc_count, false);
    if (!st->touched[g]) {
        st->touched[g] = true;
        st->tables++;
    }
    return 0;
}

// Reads every in-use block of group `g`'s table not read yet, while a
// wanted block is left (or every one, with `whole`).
static errcode_t read_group_table(scan_state* st, dgrp_t g, bool whole, uint64_t* blocks) {
    const uint64_t in_use = table_blocks_in_use(st->fs, g);
    uint64_t b = 0;
    for (; b < in_use && (whole || still_searching(st)); b++) {
        errcode_t err = read_table_block(st, g, b, nullptr, blocks);
        if (err) return err;
    }
    if (b == in_use) st->index->table_read[g] = true;
    return 0;
}

// The outward read from the block the halving found ends after this many
// table blocks in a row whose files have data past the group and none in
// it: files
// written at about the same time can lie a little out of order, while the
// blocks of files written much later lie further on. (Their span alone
// would not tell: the files of one table block can have data both before
// and after the group and none in it.)
const unsigned kBlocksPastTheGroup = 8;

// Whether the data of a table block's inodes, whose flexible group begins
// at group `flex_first`, lies in `group` (blocks [base, end)).
static bool reaches_group(const table_block_reach& r, dgrp_t flex_first, dgrp_t group,
                          uint64_t base, uint64_t end) {
    if (r.first > r.last) return false;
    if (group >= flex_first && group - flex_first < 64)
        return (r.groups >> (group - flex_first)) & 1;
    return r.first < end && r.last >= base;
}
// At most this many empty table blocks (every inode free) are read past a
// halving's probe before it counts the probe as reaching nothing.
const unsigned kEmptyBlocksProbed = 4;

// Searches the in-use table blocks of groups [from, to) (one flexible
// group), in inode order, for those whose files reach into the group
// [st->base, st->end):
// halves the range to the first block that reaches up to the group or
// past it, then reads on from there until nothing is left to find or the
// blocks reach only past the group.
static errcode_t search_flex_group(scan_state* st, dgrp_t from, dgrp_t to, uint64_t* blocks,
                                   unsigned past_limit = kBlocksPastTheGroup) {
    // Position i of the search is block i - starts[k] of groups[k], for the
    // last k whose start is at or below i.
    std::vector<dgrp_t> groups;
    std::vector<uint64_t> starts;
    uint64_t count = 0;
    for (dgrp_t g = from; g < to; g++) {
        const uint64_t in_use = st->index->table_read[g] ? 0 : table_blocks_in_use(st->fs, g);
        if (in_use == 0) continue;
        groups.push_back(g);
        starts.push_back(count);
        count += in_use;
    }
    if (count == 0) return 0;
    auto read_at = [&](uint64_t i, table_block_reach* r) -> errcode_t {
        size_t k = (size_t)(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) - 1;
        return read_table_block(st, groups[k], i - starts[k], r, blocks);
    };
    // The reach of position i, or of the first block after it with any
    // (up to kEmptyBlocksProbed of them).
    auto reach_at = [&](uint64_t i, table_block_reach* r) -> errcode_t {
        for (uint64_t j = i; j < count && j < i + kEmptyBlocksProbed; j++) {
            errcode_t err = read_at(j, r);
            if (err || r->first <= r->last) return err;
        }
        return 0;
    };
    const dgrp_t group = ext2fs_group_of_blk2(st->fs, st->base);
    uint64_t lo = 0, hi = count;
    while (lo < hi && still_searching(st)) {
        uint64_t mid = lo + (hi - lo) / 2;
        table_block_reach r;
        errcode_t err = reach_at(mid, &r);
        if (err) return err;
        if (r.first <= r.last && r.last < st->base)
            lo = mid + 1;
        else
            hi = mid;
    }
    unsigned past = 0;
    for (uint64_t i = lo > 0 ? lo - 1 : 0; i < count && still_searching(st); i++) {
        table_block_reach r;
        errcode_t err = read_at(i, &r);
        if (err) return err;
        if (r.first > r.last) continue;
        // Files that lie wholly before the group were written before the
        // allocator came round to it again (it goes on from the end of the
        // partition at its start): later ones can still reach it.
        if (reaches_group(r, from, group, st->base, st->end) || r.last < st->base)
            past = 0;
        else if (++past >= past_limit)
            break;
    }
    return 0;
}

// The flexible groups in the order their tables are searched for the
// owners of `group`: its own, then the ones before it (whose files spill
// over into later groups once their own are full), then the ones after.
static std::vector<dgrp_t> flex_search_order(ext2_filsys fs, dgrp_t group) {
    const uint64_t flex_size = 1ull << flex_shift(fs);
    const dgrp_t flexes = (dgrp_t)((fs->group_desc_count + flex_size - 1) / flex_size);
    const dgrp_t own = (dgrp_t)(group / flex_size);
    std::vector<dgrp_t> order;
    for (dgrp_t k = 0; k <= own; k++) order.push_back(own - k);
    for (dgrp_t f = flexes; f > own + 1; f--) order.push_back(f - 1);
    return order;
}

// Whether `buf`, block `blk` of `fs`, holds a node of some file's extent
// tree: a header whose capacity is a whole block's, entries in order, each
// pointing inside the filesystem. Data shaped like that exactly (a
// filesystem image kept in a file, say) is taken for a tree node too, which
// only leaves it where it is.
static bool holds_extent_node(ext2_filsys fs, const uint8_t* buf) {
    const auto* h = reinterpret_cast<const struct ext3_extent_header*>(buf);
    const unsigned entries = ext2fs_le16_to_cpu(h->eh_entries);
    const unsigned depth = ext2fs_le16_to_cpu(h->eh_depth);
    const size_t capacity =
            (fs->blocksize - sizeof(struct ext3_extent_header)) / sizeof(struct ext3_extent);
    if (ext2fs_le16_to_cpu(h->eh_magic) != EXT3_EXT_MAGIC ||
        ext2fs_le16_to_cpu(h->eh_max) != capacity || entries == 0 || entries > capacity ||
        depth > 5)
        return false;
    const uint64_t total = ext2fs_blocks_count(fs->super);
    uint64_t last_lblk = 0;
    for (unsigned i = 0; i < entries; i++) {
        const uint8_t* at =
                buf + sizeof(struct ext3_extent_header) + i * sizeof(struct ext3_extent);
        uint64_t lblk, pblk;
        if (depth == 0) {
            const auto* e = reinterpret_cast<const struct ext3_extent*>(at);
            unsigned len = ext2fs_le16_to_cpu(e->ee_len);
            if (len > EXT_INIT_MAX_LEN) len -= EXT_INIT_MAX_LEN;
            lblk = ext2fs_le32_to_cpu(e->ee_block);
            pblk = ((uint64_t)ext2fs_le16_to_cpu(e->ee_start_hi) << 32) +
                   ext2fs_le32_to_cpu(e->ee_start);
            if (len == 0 || pblk + len > total) return false;
        } else {
            const auto* x = reinterpret_cast<const struct ext3_extent_idx*>(at);
            lblk = ext2fs_le32_to_cpu(x->ei_block);
            pblk = ((uint64_t)ext2fs_le16_to_cpu(x->ei_leaf_hi) << 32) +
                   ext2fs_le32_to_cpu(x->ei_leaf);
            if (pblk >= total) return false;
        }
        if (pblk < fs->super->s_first_data_block || (i > 0 && lblk <= last_lblk)) return false;
        last_lblk = lblk;
    }
    return true;
}

// Reads wanted blocks no inode read so far owns and counts those that hold
// an extent-tree node as accounted for: such a block is no data to move,
// whoever owns it. A file's tree blocks go near its inode, so a file whose
// inode lies far on in the tables can have one in a group that holds none
// of its data, and finding its inode would mean reading every table before
// it. Each stretch of such blocks is read from both ends until a block is
// not a node: data of a file not found yet lies in long stretches, left
// for the tables to account for. With more than kStretchesProbed
// stretches left none is read.
const uint64_t kStretchesProbed = 64;

static errcode_t account_tree_nodes(scan_state* st) {
    ext2_filsys fs = st->fs;
    std::vector<uint8_t> buf(fs->blocksize);
    auto unaccounted = [st](uint64_t rel) { return (*st->wanted)[rel] && !st->claimed[rel]; };
    // 1: a node, now accounted for; 0: not one; the error when it cannot be read.
    auto probe = [&](uint64_t rel, bool* node) -> errcode_t {
        errcode_t err = io_channel_read_blk64(fs->io, st->base + rel, 1, buf.data());
        if (err) return err;
        *node = holds_extent_node(fs, buf.data());
        if (*node) {
            st->claimed[rel] = 1;
            st->left--;
        }
        return 0;
    };
    const uint64_t count = st->end - st->base;
    // Many stretches left are data of files not found yet, which the
    // tables must account for anyway: reading their ends would only add
    // to that.
    uint64_t stretches = 0;
    for (uint64_t rel = 0; rel < count && rel < st->wanted->size(); rel++)
        if (unaccounted(rel) && (rel == 0 || !unaccounted(rel - 1))) stretches++;
    if (stretches > kStretchesProbed) return 0;
    for (uint64_t rel = 0; rel < count && st->left != 0;) {
        if (rel >= st->wanted->size() || !unaccounted(rel)) {
            rel++;
            continue;
        }
        uint64_t end = rel;
        while (end < count && end < st->wanted->size() && unaccounted(end)) end++;
        uint64_t lo = rel, hi = end;
        bool node = true;
        while (lo < hi && node) {
            errcode_t err = probe(lo, &node);
            if (err) return err;
            if (node) lo++;
        }
        node = true;
        while (lo < hi && node) {
            errcode_t err = probe(hi - 1, &node);
            if (err) return err;
            if (node) hi--;
        }
        rel = end;
    }
    return 0;
}

// Reads the inode-table blocks not read yet until no wanted block is left:
// first those the search of each flexible group finds (see owner_index),
// then every other one, the group's own flexible group first, round from
// there.
static errcode_t read_unread_tables(scan_state* st, dgrp_t group, uint64_t* blocks) {
    ext2_filsys fs = st->fs;
    const dgrp_t groups = fs->group_desc_count;
    const uint64_t flex_size = 1ull << flex_shift(fs);
    const std::vector<dgrp_t> flexes = flex_search_order(fs, group);
    for (dgrp_t f : flexes) {
        if (!still_searching(st)) break;
        const dgrp_t from = (dgrp_t)(f * flex_size);
        const dgrp_t to = (dgrp_t)std::min<uint64_t>(groups, from + flex_size);
        errcode_t err = search_flex_group(st, from, to, blocks);
        if (err) return err;
    }
    if (still_searching(st)) {
        errcode_t err = account_tree_nodes(st);
        if (err) return err;
    }
    const dgrp_t own = (dgrp_t)(group / flex_size);
    // The owners left are most likely a little further on in the group's
    // own flexible group than its search read: the read goes on from there
    // to that group's end (what was read already costs nothing again).
    if (still_searching(st)) {
        const dgrp_t from = (dgrp_t)(own * flex_size);
        const dgrp_t to = (dgrp_t)std::min<uint64_t>(groups, from + flex_size);
        errcode_t err = search_flex_group(st, from, to, blocks, UINT_MAX);
        if (err) return err;
    }
    const dgrp_t count = (dgrp_t)flexes.size();
    for (dgrp_t k = 0; k < count && still_searching(st); k++) {
        const uint64_t from = (uint64_t)((own + k) % count) * flex_size;
        const uint64_t to = std::min<uint64_t>(groups, from + flex_size);
        for (uint64_t g = from; g < to && still_searching(st); g++) {
            if (st->index->table_read[g]) continue;
            errcode_t err = read_group_table(st, (dgrp_t)g, false, blocks);
            if (err) return err;
        }
    }
    return 0;
}

struct walk_state {
    std::vector<ext2_ino_t>* pending;
    std::unordered_set<ext2_ino_t>* seen;
    ext2_ino_t inodes;      // the filesystem's inode count
    uint32_t subdirs_left;  // UINT32_MAX: not known
};

static int walk_entry_proc(struct ext2_dir_entry* dirent, int, int, char*, void* priv) {
    auto* w = static_cast<walk_state*>(priv);
    unsigned len = ext2fs_dirent_name_len(dirent);
    if (dirent->inode == 0 || dirent->inode > w->inodes ||
        ext2fs_dirent_file_type(dirent) != EXT2_FT_DIR)
        return 0;
    if ((len == 1 && dirent->name[0] == '.') ||
        (len == 2 && dirent->name[0] == '.' && dirent->name[1] == '.'))
        return 0;
    if (w->seen->insert(dirent->inode).second) w->pending->push_back(dirent->inode);
    if (w->subdirs_left != UINT32_MAX && --w->subdirs_left == 0) return DIRENT_ABORT;
    return 0;
}

// Lists the directories by walking the tree from the root, and claims
// their blocks (a large directory grows wherever there is room). A
// directory's link count is 2 plus its subdirectories, so one of 2 is not
// read, and the others only until each subdirectory was met; with more
// links than the count holds (1) it is read whole. A directory that cannot
// be read leaves its subtree unlisted: the name lookup then reads every
// table for the names it does not find.
static errcode_t walk_directories(scan_state* st) {
    ext2_filsys fs = st->fs;
    owner_index* index = st->index;
    std::vector<ext2_ino_t> pending = {EXT2_ROOT_INO};
    std::unordered_set<ext2_ino_t> seen = {EXT2_ROOT_INO};
    ext2fs_flush_icache(fs);
    while (!pending.empty()) {
        const ext2_ino_t dir = pending.back();
        pending.pop_back();
        struct ext2_inode inode;
        errcode_t err = retry_torn_read(
                fs, [&] { return ext2fs_read_inode_full(fs, dir, &inode, sizeof(inode)); });
        if (err || !LINUX_S_ISDIR(inode.i_mode) || !inode.i_links_count || inode.i_dtime) continue;
        st->ino = dir;
        collect_fresh(st, &inode, false);
        st->inodes_read++;
        index->directories.push_back(dir);
        if (inode.i_links_count == 2) continue;
        walk_state w = {&pending, &seen, fs->super->s_inodes_count,
                        inode.i_links_count > 2 ? (uint32_t)inode.i_links_count - 2 : UINT32_MAX};
        const size_t pending_before = pending.size();
        err = retry_torn_read(fs, [&]() -> errcode_t {
            for (size_t i = pending_before; i < pending.size(); i++) seen.erase(pending[i]);
            pending.resize(pending_before);
            w.subdirs_left =
                    inode.i_links_count > 2 ? (uint32_t)inode.i_links_count - 2 : UINT32_MAX;
            return ext2fs_dir_iterate(fs, dir, 0, nullptr, walk_entry_proc, &w);
        });
        (void)err;
    }
    index->directories_walked = true;
    return 0;
}

// Lists the directories: by the walk where the entries carry file types,
// else from the tables of the groups the descriptors count any in.
static errcode_t list_directories(scan_state* st, uint64_t* blocks) {
    ext2_filsys fs = st->fs;
    if (st->index->directories_walked) return 0;
    if (ext2fs_has_feature_filetype(fs->super)) return walk_directories(st);
    for (dgrp_t g = 0; g < fs->group_desc_count; g++) {
        if (ext2fs_bg_used_dirs_count(fs, g) == 0 || st->index->table_read[g]) continue;
        errcode_t err = read_group_table(st, g, true, blocks);
        if (err) return err;
    }
    st->index->directories_walked = true;
    return 0;
}

uint64_t metadata_bytes_read(ext2_filsys fs) {
    io_stats stats = nullptr;
    if (!fs || !fs->io || !fs->io->manager->get_stats ||
        fs->io->manager->get_stats(fs->io, &stats) != 0 || !stats)
        return 0;
    return stats->bytes_read;
}

errcode_t build_group_owners(ext2_filsys fs, dgrp_t group, const std::vector<uint8_t>& wanted,
                             group_owners* out, owner_index* index) {
    const uint64_t read_before = metadata_bytes_read(fs);
    out->group = group;
    out->base = ext2fs_group_first_block2(fs, group);
    out->count = ext2fs_group_blocks_count(fs, group);
    out->extents.clear();
    out->complete = false;
    out->inodes_read = 0;
    out->tables_read = 0;
    out->read_every_table = false;
    scan_state st = start_scan(fs, out);
    st.wanted = &wanted;
    st.claimed.assign(out->count, 0);
    uint64_t wanted_count = 0;
    for (size_t i = 0; i < wanted.size() && i < out->count; i++) wanted_count += wanted[i] != 0;
    st.left = wanted_count;

    errcode_t err = 0;
    unsigned tables = 0;
    uint64_t blocks = 0;
    if (index) {
        const bool fresh = !index->built || index->by_group.size() != fs->group_desc_count;
        if (fresh) begin_index(fs, index);
        if (!fresh) err = scan_listed(&st, index->by_group[group]);
        st.index = index;
        if (!err) err = list_directories(&st, &blocks);
        if (!err && st.left != 0) err = read_unread_tables(&st, group, &blocks);
        if (!err && still_searching(&st) && !fresh) {
            // Blocks no inode of any table read owns: files written since.
            out->extents.clear();
            st.claimed.assign(out->count, 0);
            st.left = wanted_count;
            begin_index(fs, index);
            err = list_directories(&st, &blocks);
            if (!err && st.left != 0) err = read_unread_tables(&st, group, &blocks);
        }
        settle_index(index);
        if (!err) index->built = true;
        tables = st.tables;
        bool every = blocks != 0;
        for (dgrp_t g = 0; g < fs->group_desc_count && every; g++)
            every = index->table_read[g] || table_blocks_in_use(fs, g) == 0;
        out->read_every_table = every;
    } else {
        st.left = wanted_count;
        err = scan_every_table(&st, group);
        tables = fs->group_desc_count;
        out->read_every_table = true;
    }
    std::sort(out->extents.begin(), out->extents.end(), by_pblk);
    // An inode the index listed for the group may be met again in a table
    // read afterwards.
    out->extents.erase(std::unique(out->extents.begin(), out->extents.end(),
                                   [](const owned_extent& a, const owned_extent& b) {
                                       return a.pblk == b.pblk && a.len == b.len && a.ino == b.ino;
                                   }),
                       out->extents.end());
    out->complete = !err && st.left == 0;
    out->inodes_read = st.inodes_read;
    out->tables_read = tables;
    out->table_blocks_read = blocks;
    out->bytes_read = metadata_bytes_read(fs) - read_before;
    return err;
}

// The data extents of the file open at `fd` as the kernel maps them now,
// into `st` (its generation and size set), when they are all the file owns:
// the blocks the kernel counts for it are those extents' and no more (no
// extent-tree block, no attribute block, nothing delayed), and nothing
// changed while they were asked for. False otherwise, with nothing claimed.
static bool collect_live(scan_state* st, int fd, ext2_ino_t ino, uint64_t first_lblk = 0,
                         uint64_t end_lblk = UINT64_MAX) {
    const bool whole = first_lblk == 0 && end_lblk == UINT64_MAX;
    struct stat before, after;
    if (fstat(fd, &before) != 0 || before.st_ino != (ino_t)ino || !S_ISREG(before.st_mode) ||
        before.st_nlink == 0)
        return false;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    struct ext2_inode inode = {};
    inode.i_mode = LINUX_S_IFREG;
    inode.i_flags = (uint32_t)flags;
    if (data_owner_kind(st->fs, ino, inode) != OWNER_MOVABLE) return false;
    const unsigned bs = st->fs->blocksize;
    // Odd extents (delayed, inline, shared, encoded) are not plain blocks.
    const uint32_t odd = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                         FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED |
                         FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_SHARED;
    const uint32_t kRecords = 64;
    std::vector<uint8_t> buf(sizeof(struct fiemap) + kRecords * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(buf.data());
    std::vector<struct fiemap_extent> extents;
    uint64_t start = first_lblk * bs;
    const uint64_t end =
            whole || end_lblk > FIEMAP_MAX_OFFSET / bs ? FIEMAP_MAX_OFFSET : end_lblk * bs;
    while (start < end) {
        memset(buf.data(), 0, buf.size());
        map->fm_start = start;
        map->fm_length = end - start;
        map->fm_extent_count = kRecords;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
        bool last = map->fm_mapped_extents == 0;
        for (uint32_t i = 0; i < map->fm_mapped_extents; i++) {
            const struct fiemap_extent& e = map->fm_extents[i];
            if ((e.fe_flags & odd) || e.fe_logical % bs || e.fe_physical % bs || e.fe_length % bs)
                return false;
            extents.push_back(e);
            start = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last || map->fm_mapped_extents < kRecords) break;
    }
    uint64_t data_blocks = 0;
    for (const auto& e : extents) data_blocks += e.fe_length / bs;
    if (fstat(fd, &after) != 0 || after.st_blocks != before.st_blocks ||
        after.st_size != before.st_size ||
        (whole && (uint64_t)before.st_blocks * 512 != data_blocks * bs))
        return false;
    uint32_t generation = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) return false;
    st->generation = generation;
    st->size_blocks = ((uint64_t)before.st_size + bs - 1) / bs;
    for (const auto& e : extents)
        claim(st, e.fe_physical / bs, e.fe_length / bs, e.fe_logical / bs, OWNER_MOVABLE,
              (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0);
    return true;
}

errcode_t refresh_group_owner(ext2_filsys fs, ext2_ino_t ino, group_owners* owners,
                              owner_index* index, int fd) {
    auto& v = owners->extents;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [ino](const owned_extent& e) { return e.ino == ino; }),
            v.end());
    // The rest stays sorted: only the file's own extents, appended at the
    // end, are sorted and merged in.
    size_t kept = v.size();
    scan_state st = start_scan(fs, owners);
    st.ino = ino;
    // A move can give the file new extent-tree blocks, which the allocator
    // puts near its inode, in another group.
    if (index && index->built) st.index = index;
    errcode_t err = 0;
    if (fd < 0 || !collect_live(&st, fd, ino)) {
        v.resize(kept);
        struct ext2_inode inode;
        err = collect_fresh(&st, &inode, true);
    }
    std::sort(v.begin() + (ptrdiff_t)kept, v.end(), by_pblk);
    std::inplace_merge(v.begin(), v.begin() + (ptrdiff_t)kept, v.end(), by_pblk);
    return err;
}

const owned_extent* find_owner(const group_owners& owners, uint64_t blk) {
    const auto& v = owners.extents;
    auto it = std::upper_bound(v.begin(), v.end(), blk,
                               [](uint64_t b, const owned_extent& e) { return b < e.pblk; });
    // Extents do not overlap on a sound filesystem: only the last one that
    // starts at or before the block can hold it.
    if (it == v.begin()) return nullptr;
    --it;
    return blk < it->pblk + it->len ? &*it : nullptr;
}

// Whether what was found of an inode's blocks maps each of `pieces` as it
// says: the same kind, logical blocks and every block.
static bool found_cover(const std::vector<owned_extent>& found, const owned_extent* pieces,
                        size_t count) {
    for (size_t i = 0; i < count; i++) {
        const owned_extent& e = pieces[i];
        uint64_t covered = 0;
        for (const auto& f : found) {
            const uint64_t from = std::max(f.pblk, e.pblk);
            const uint64_t to = std::min(f.pblk + f.len, e.pblk + e.len);
            if (from >= to) continue;
            if (f.kind != e.kind || f.lblk - f.pblk != e.lblk - e.pblk) return false;
            covered += to - from;
        }
        if (covered != e.len) return false;
    }
    return true;
}

// A walk of inode `ino` over the blocks [first, end) only, into `found`: what
// a check of pieces against the file's map reads.
static void begin_stretch_check(scan_state* st, ext2_filsys fs, ext2_ino_t ino, uint64_t first,
                                uint64_t end, std::vector<owned_extent>* found) {
    *st = {};
    st->fs = fs;
    st->base = first;
    st->end = end;
    st->out = found;
    st->ino = ino;
}

// The check of pieces_still_mapped asked of the kernel, through the file
// opened by its inode and generation from `mount_fd`: 1 when they are
// still mapped, 0 when not, -1 when the kernel cannot tell (the file cannot
// be opened, its map has odd extents, or it changed while asked) and the
// inode is read instead. The file is about to be opened for the move
// anyway, so the kernel reads nothing of it that the move would not.
static int pieces_mapped_live(ext2_filsys fs, int mount_fd, ext2_ino_t ino,
                              const owned_extent* pieces, size_t count) {
    alignas(kernel_file_handle) uint8_t storage[sizeof(kernel_file_handle) + 2 * sizeof(uint32_t)];
    auto* handle = reinterpret_cast<kernel_file_handle*>(storage);
    handle->handle_bytes = 2 * sizeof(uint32_t);
    handle->handle_type = kFileIdIno32Gen;
    const uint32_t id[2] = {ino, pieces[0].generation};
    memcpy(handle->f_handle, id, sizeof(id));
    android::base::unique_fd fd(open_by_kernel_handle(
            mount_fd, handle, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return -1;
    uint64_t first = UINT64_MAX, end = 0, first_lblk = UINT64_MAX, end_lblk = 0;
    for (size_t i = 0; i < count; i++) {
        const owned_extent& e = pieces[i];
        if (e.generation != pieces[0].generation || e.kind != OWNER_MOVABLE) return -1;
        first = std::min(first, e.pblk);
        end = std::max(end, e.pblk + e.len);
        first_lblk = std::min(first_lblk, e.lblk);
        end_lblk = std::max(end_lblk, e.lblk + e.len);
    }
    std::vector<owned_extent> found;
    scan_state st;
    begin_stretch_check(&st, fs, ino, first, end, &found);
    if (!collect_live(&st, fd.get(), ino, first_lblk, end_lblk)) return -1;
    if (st.generation != pieces[0].generation) return 0;
    return found_cover(found, pieces, count) ? 1 : 0;
}

// Reads inode `ino` afresh (from the table block in libext2fs' buffer when
// the last read of it was made since the caller dropped its cache) and
// checks each of `pieces` (all of that inode) against it.
static bool pieces_still_mapped(ext2_filsys fs, ext2_ino_t ino, const owned_extent* pieces,
                                size_t count) {
    struct ext2_inode inode;
    errcode_t err = retry_torn_read(
            fs, [&] { return ext2fs_read_inode_full(fs, ino, &inode, sizeof(inode)); });
    if (err || !inode.i_links_count || inode.i_dtime) return false;
    uint64_t first = UINT64_MAX, end = 0;
    for (size_t i = 0; i < count; i++) {
        const owned_extent& e = pieces[i];
        if (inode.i_generation != e.generation) return false;
        if (e.kind == OWNER_MOVABLE && data_owner_kind(fs, ino, inode) != OWNER_MOVABLE)
            return false;
        first = std::min(first, e.pblk);
        end = std::max(end, e.pblk + e.len);
    }
    // One walk of the tree over the stretch all the pieces lie in.
    std::vector<owned_extent> found;
    scan_state st;
    begin_stretch_check(&st, fs, ino, first, end, &found);
    if (retry_torn_read(fs, [&] {
            found.clear();
            return collect_inode(&st, &inode);
        }) != 0)
        return false;
    return found_cover(found, pieces, count);
}

bool owner_still_maps(ext2_filsys fs, const owned_extent& e) {
    return owners_still_map(fs, std::vector<owned_extent>{e});
}

bool owners_still_map(ext2_filsys fs, const std::vector<owned_extent>& pieces, int mount_fd) {
    // Dropped once: the inodes read after it come from the device, and an
    // inode-table block several of them share is read once.
    ext2fs_flush_icache(fs);
    std::vector<owned_extent> sorted(pieces);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const owned_extent& a, const owned_extent& b) { return a.ino < b.ino; });
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j < sorted.size() && sorted[j].ino == sorted[i].ino) j++;
        const int live =
                mount_fd >= 0 ? pieces_mapped_live(fs, mount_fd, sorted[i].ino, &sorted[i], j - i)
                              : -1;
        if (live == 0) return false;
        if (live < 0 && !pieces_still_mapped(fs, sorted[i].ino, &sorted[i], j - i)) return false;
        i = j;
    }
    return true;
}

}  // namespace vorta
