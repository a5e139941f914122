#include "standin/ext4_live_map.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>

#include <ext2fs/ext3_extents.h>

#include <android-base/scopeguard.h>

#include "lookup/inline_extents.h"
#include "lookup/live_metadata.h"
#include "platform/android_api.h"
#include "platform/ext4_requests.h"

namespace vorta {

// Records asked for per GETFSMAP or FIEMAP call: a group's map rarely needs
// a second call, and the buffers stay small.
static const unsigned kMapRecords = 512;

// Handle type of an ext4 file handle holding a 32-bit inode number and its
// generation.
static const int kFileIdIno32Gen = 1;

bool group_geometry(ext2_filsys fs, uint32_t group, uint64_t* base, uint64_t* count) {
    if (fs == nullptr || group >= fs->group_desc_count) return false;
    *base = ext2fs_group_first_block2(fs, group);
    *count = ext2fs_group_blocks_count(fs, group);
    return *count != 0;
}

static void add_segment(std::vector<MapSegment>* segments, uint64_t start, uint64_t len,
                        MapKind kind) {
    if (len == 0) return;
    if (!segments->empty()) {
        MapSegment& last = segments->back();
        if (last.kind == kind && last.start + last.len == start) {
            last.len += len;
            return;
        }
    }
    segments->push_back({start, len, kind});
}

static MapKind kind_of_owner(uint64_t owner) {
    if (owner == FMR_OWN_FREE) return MAP_FREE;
    // Stock ext4 names no inode owners: whatever is neither free nor fixed
    // metadata is file space (data, directories, extent and xattr blocks).
    if (owner == FMR_OWN_UNKNOWN) return MAP_FILE;
    return MAP_FIXED;
}

// One request's worth of map: blocks [base, base + count), all inside one
// group, appended to `segments` (relative to `origin`).
static int read_group_map(int fd, uint32_t device, uint64_t origin, uint64_t base, uint64_t count,
                          std::vector<uint8_t>* buf, std::vector<MapSegment>* segments,
                          LiveMapCost* cost) {
    fsmap_head* head = reinterpret_cast<fsmap_head*>(buf->data());
    memset(head, 0, sizeof(*head));
    head->fmh_count = kMapRecords;
    // Both keys name the filesystem's device. With any other device in the
    // low key the kernel drops the whole low key and walks every record
    // from block 0; with a larger one in the high key it goes on past the
    // range into the following groups, and of every group but the last one
    // a request covers ext4 leaves some file data unreported.
    head->fmh_keys[0].fmr_device = device;
    head->fmh_keys[0].fmr_physical = base * kBlockSize;
    head->fmh_keys[1].fmr_device = device;
    head->fmh_keys[1].fmr_physical = (base + count) * kBlockSize - 1;
    head->fmh_keys[1].fmr_flags = UINT32_MAX;
    head->fmh_keys[1].fmr_owner = UINT64_MAX;
    head->fmh_keys[1].fmr_offset = UINT64_MAX;

    const uint64_t end = base + count;
    uint64_t pos = base;
    for (;;) {
        if (ioctl(fd, FS_IOC_GETFSMAP, head) != 0) return -1;
        cost->calls++;
        cost->records += head->fmh_entries;
        if (head->fmh_entries == 0) break;
        bool last = false;
        for (uint32_t i = 0; i < head->fmh_entries; i++) {
            const fsmap& rec = head->fmh_recs[i];
            uint64_t start = rec.fmr_physical / kBlockSize;
            uint64_t stop = (rec.fmr_physical + rec.fmr_length + kBlockSize - 1) / kBlockSize;
            if (stop <= base || start >= end) cost->outside++;
            if (start < pos) start = pos;
            if (stop > end) stop = end;
            if (rec.fmr_flags & FMR_OF_LAST) last = true;
            if (start >= stop) continue;
            add_segment(segments, pos - origin, start - pos, MAP_FIXED);
            add_segment(segments, start - origin, stop - start, kind_of_owner(rec.fmr_owner));
            pos = stop;
        }
        if (last || head->fmh_entries < head->fmh_count || pos >= end) break;
        fsmap_advance(head);
    }
    add_segment(segments, pos - origin, end - pos, MAP_FIXED);
    return 0;
}

static bool map_range_valid(ext2_filsys fs, uint64_t base, uint64_t count) {
    return fs != nullptr && count != 0 && base + count <= ext2fs_blocks_count(fs->super) &&
           base >= fs->super->s_first_data_block;
}

int read_live_map(ext2_filsys fs, int fd, uint64_t base, uint64_t count,
                  std::vector<MapSegment>* segments, LiveMapCost* cost) {
    dev_t device = 0;
    if (map_range_valid(fs, base, count)) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            segments->clear();
            if (cost) *cost = LiveMapCost();
            return -1;
        }
        device = st.st_dev;
    }
    return read_live_map_on(fs, fd, device, base, count, segments, cost);
}

int read_live_map_on(ext2_filsys fs, int fd, dev_t device, uint64_t base, uint64_t count,
                     std::vector<MapSegment>* segments, LiveMapCost* cost) {
    segments->clear();
    LiveMapCost unused;
    if (!cost) cost = &unused;
    *cost = LiveMapCost();
    if (!map_range_valid(fs, base, count)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<uint8_t> buf(fsmap_sizeof(kMapRecords));
    const uint64_t first_data = fs->super->s_first_data_block;
    const uint64_t per_group = EXT2_BLOCKS_PER_GROUP(fs->super);
    for (uint64_t pos = base; pos < base + count;) {
        uint64_t group_end = first_data + ((pos - first_data) / per_group + 1) * per_group;
        uint64_t stop = std::min(group_end, base + count);
        if (read_group_map(fd, (uint32_t)device, base, pos, stop - pos, &buf, segments, cost) != 0)
            return -1;
        pos = stop;
    }
    return 0;
}

int bitmap_range_free(ext2_filsys fs, uint64_t first, uint64_t count, bool* is_free) {
    if (fs == nullptr || count == 0 || first < fs->super->s_first_data_block ||
        first + count > ext2fs_blocks_count(fs->super) || EXT2FS_CLUSTER_RATIO(fs) != 1 ||
        fs->blocksize != kBlockSize)
        return -1;
    const dgrp_t group = ext2fs_group_of_blk2(fs, first);
    const uint64_t base = ext2fs_group_first_block2(fs, group);
    if (ext2fs_group_of_blk2(fs, first + count - 1) != group ||
        ext2fs_bg_flags_test(fs, group, EXT2_BG_BLOCK_UNINIT))
        return -1;
    // Read past any cache of libext2fs' own (the run's handle keeps none),
    // and only up to the range's last byte (a negative count is a byte
    // count). The bitmap's checksum in the descriptors read earlier is not
    // checked: it changes with every allocation.
    const uint64_t last = first - base + count - 1;
    std::vector<uint8_t> block(last / 8 + 1);
    if (read_metadata_live(fs) != 0 ||
        io_channel_read_blk64(fs->io, ext2fs_block_bitmap_loc(fs, group), -(int)block.size(),
                              block.data()) != 0)
        return -1;
    *is_free = true;
    for (uint64_t b = first - base; b < first - base + count; b++)
        if ((block[b / 8] >> (b % 8)) & 1) {
            *is_free = false;
            break;
        }
    return 0;
}

int read_file_extents(int fd, uint64_t lblk, uint64_t count, unsigned block_size,
                      std::vector<FileExtent>* extents) {
    extents->clear();
    std::vector<uint8_t> buf(sizeof(fiemap) + kMapRecords * sizeof(fiemap_extent));
    fiemap* map = reinterpret_cast<fiemap*>(buf.data());
    uint64_t start = lblk * block_size;
    const uint64_t end = (lblk + count) * block_size;
    while (start < end) {
        memset(buf.data(), 0, buf.size());
        map->fm_start = start;
        map->fm_length = end - start;
        map->fm_extent_count = kMapRecords;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return -1;
        if (map->fm_mapped_extents == 0) break;
        bool last = false;
        for (uint32_t i = 0; i < map->fm_mapped_extents; i++) {
            const fiemap_extent& e = map->fm_extents[i];
            extents->push_back({e.fe_logical / block_size, e.fe_physical / block_size,
                                e.fe_length / block_size, e.fe_flags});
            start = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last || map->fm_mapped_extents < map->fm_extent_count) break;
    }
    return 0;
}

uint64_t plain_block_in(const std::vector<FileExtent>& extents, uint64_t lblk, bool* unwritten) {
    const uint32_t odd = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                         FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED |
                         FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_SHARED;
    *unwritten = false;
    for (const auto& e : extents) {
        if (lblk < e.lblk || lblk >= e.lblk + e.len) continue;
        if (e.flags & odd) return 0;
        *unwritten = (e.flags & FIEMAP_EXTENT_UNWRITTEN) != 0;
        return e.pblk + (lblk - e.lblk);
    }
    return 0;
}

uint64_t plain_block_at(int fd, uint64_t lblk, unsigned block_size, bool unwritten_ok) {
    std::vector<FileExtent> extents;
    if (read_file_extents(fd, lblk, 1, block_size, &extents) != 0) return 0;
    bool unwritten;
    const uint64_t at = plain_block_in(extents, lblk, &unwritten);
    return unwritten && !unwritten_ok ? 0 : at;
}

// Written extent of a depth-0 tree, read straight from the inode.
static bool inline_tree_maps(const ext2_inode& inode, uint64_t blk, uint64_t* lblk, bool* deeper) {
    inline_extent extents[kInlineExtentsMax];
    unsigned count;
    inline_root root = read_inline_extents(inode, extents, &count);
    *deeper = root == INLINE_ROOT_DEEPER;
    for (unsigned i = 0; i < count; i++) {
        const inline_extent& e = extents[i];
        if (e.unwritten) continue;
        if (blk >= e.pblk && blk < e.pblk + e.len) {
            *lblk = e.lblk + (blk - e.pblk);
            return true;
        }
    }
    return false;
}

static bool deep_tree_maps(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, uint64_t blk,
                           uint64_t* lblk) {
    ext2_extent_handle_t handle;
    if (ext2fs_extent_open2(fs, ino, inode, &handle) != 0) return false;
    auto close_handle = android::base::make_scope_guard([handle] { ext2fs_extent_free(handle); });
    ext2fs_extent extent;
    errcode_t err = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
    while (err == 0) {
        if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) &&
            !(extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) && blk >= extent.e_pblk &&
            blk < extent.e_pblk + extent.e_len) {
            *lblk = extent.e_lblk + (blk - extent.e_pblk);
            return true;
        }
        err = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
    }
    return false;
}

static bool movable_file(const ext2_inode& inode) {
    return inode.i_links_count != 0 && inode.i_dtime == 0 && LINUX_S_ISREG(inode.i_mode) &&
           (inode.i_flags & EXT4_EXTENTS_FL) &&
           !(inode.i_flags &
             (EXT4_INLINE_DATA_FL | EXT4_ENCRYPT_FL | EXT2_IMMUTABLE_FL | EXT2_APPEND_FL));
}

errcode_t find_block_owner(ext2_filsys fs, uint64_t blk, ext2_ino_t* ino, uint32_t* generation,
                           uint64_t* lblk) {
    if (fs == nullptr || blk >= ext2fs_blocks_count(fs->super)) return EXT2_ET_BAD_BLOCK_NUM;
    // The allocator puts a file's data in its inode's flexible group while
    // that has room, so the search starts there. Once a flexible group is
    // full its files' data spills into the next ones (with 128 MiB groups a
    // flexible group is 2 GiB, less than many partitions' files), so the
    // search goes on round every inode table. Inode tables past a group's
    // last used inode are not read, which keeps that affordable.
    dgrp_t first = ext2fs_group_of_blk2(fs, blk);
    if (ext2fs_has_feature_flex_bg(fs->super) && fs->super->s_log_groups_per_flex < 31)
        first &= ~((1u << fs->super->s_log_groups_per_flex) - 1);
    const dgrp_t count = fs->group_desc_count;

    // Groups `first` to the last, then from group 0 up to `first`.
    for (int pass = 0; pass < 2; pass++) {
        dgrp_t from = pass == 0 ? first : 0;
        dgrp_t to = pass == 0 ? count : first;
        if (from >= to) continue;
        ext2_inode_scan scan;
        errcode_t err = ext2fs_open_inode_scan(fs, 0, &scan);
        if (err) return err;
        auto close_scan =
                android::base::make_scope_guard([scan] { ext2fs_close_inode_scan(scan); });
        if (from != 0) {
            err = ext2fs_inode_scan_goto_blockgroup(scan, (int)from);
            if (err) return err;
        }
        for (;;) {
            ext2_ino_t current;
            ext2_inode inode;
            err = ext2fs_get_next_inode(scan, &current, &inode);
            // Inodes the kernel is rewriting may read torn: not our owner.
            if (err == EXT2_ET_INODE_CSUM_INVALID || err == EXT2_ET_INODE_IS_GARBAGE) continue;
            if (err) return err;
            if (current == 0 || ext2fs_group_of_ino(fs, current) >= to) break;
            if (current < EXT2_FIRST_INODE(fs->super) || !movable_file(inode)) continue;
            bool deeper;
            bool found = inline_tree_maps(inode, blk, lblk, &deeper);
            if (!found && deeper) found = deep_tree_maps(fs, current, &inode, blk, lblk);
            if (found) {
                *ino = current;
                *generation = inode.i_generation;
                return 0;
            }
        }
    }
    return EXT2_ET_NO_CURRENT_NODE;
}

static int open_inode_with(int mount_fd, ext2_ino_t ino, uint32_t generation, int flags) {
    alignas(kernel_file_handle) uint8_t storage[sizeof(kernel_file_handle) + 2 * sizeof(uint32_t)];
    kernel_file_handle* handle = reinterpret_cast<kernel_file_handle*>(storage);
    handle->handle_bytes = 2 * sizeof(uint32_t);
    handle->handle_type = kFileIdIno32Gen;
    uint32_t id[2] = {ino, generation};
    memcpy(handle->f_handle, id, sizeof(id));
    // O_NONBLOCK: a file under another process's lease answers at once
    // instead of holding the run until the lease is broken (45 s).
    return open_by_kernel_handle(mount_fd, handle, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

int open_inode(int mount_fd, ext2_ino_t ino, uint32_t generation) {
    return open_inode_with(mount_fd, ino, generation, O_RDWR);
}

int open_inode_for_reading(int mount_fd, ext2_ino_t ino, uint32_t generation) {
    return open_inode_with(mount_fd, ino, generation, O_RDONLY);
}

int move_one_block(int orig_fd, uint64_t orig_lblk, int donor_fd, uint64_t donor_lblk) {
    move_extent move = {};
    move.donor_fd = (uint32_t)donor_fd;
    move.orig_start = orig_lblk;
    move.donor_start = donor_lblk;
    move.len = 1;
    if (ioctl(orig_fd, EXT4_IOC_MOVE_EXT_CODE, &move) < 0) return -1;
    if (move.moved_len != 1) {
        // The kernel answers 0 for a move into a hole of the donor.
        errno = ENODATA;
        return -1;
    }
    return 0;
}

}  // namespace vorta
