#include "lookup/live_metadata.h"

#include <string.h>

namespace vorta {

uint64_t g_torn_read_retries = 0;
uint64_t g_torn_read_refusals = 0;

errcode_t read_metadata_live(ext2_filsys fs) {
    if (!fs || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    return io_channel_set_options(fs->io, "cache=off");
}

bool is_torn_read(errcode_t err) {
    switch (err) {
        case EXT2_ET_INODE_CSUM_INVALID:
        case EXT2_ET_INODE_IS_GARBAGE:
        case EXT2_ET_EXTENT_CSUM_INVALID:
        case EXT2_ET_EXTENT_HEADER_BAD:
        case EXT2_ET_DIR_CSUM_INVALID:
        case EXT2_ET_DIR_CORRUPTED:
        case EXT2_ET_EXT_ATTR_CSUM_INVALID:
        case EXT2_ET_BAD_EA_HEADER:
        case EXT2_ET_BLOCK_BITMAP_CSUM_INVALID:
        case EXT2_ET_INODE_BITMAP_CSUM_INVALID:
            return true;
        default:
            return false;
    }
}

// Reads all descriptor blocks into `buf`; *whole is false when a group's
// checksum does not match (a torn read).
static errcode_t read_group_desc(ext2_filsys fs, char* buf, bool* whole) {
    for (dgrp_t i = 0; i < fs->desc_blocks; i++) {
        blk64_t blk = ext2fs_descriptor_block_loc2(fs, fs->super->s_first_data_block, i);
        errcode_t err = io_channel_read_blk64(fs->io, blk, 1, buf + (size_t)i * fs->blocksize);
        if (err) return err;
    }
    // The checksums are computed over fs->group_desc: the new copy stands
    // there for the check only.
    struct opaque_ext2_group_desc* old = fs->group_desc;
    fs->group_desc = reinterpret_cast<struct opaque_ext2_group_desc*>(buf);
    *whole = true;
    for (dgrp_t g = 0; g < fs->group_desc_count && *whole; g++)
        *whole = ext2fs_group_desc_csum_verify(fs, g) != 0;
    fs->group_desc = old;
    return 0;
}

errcode_t refresh_group_desc(ext2_filsys fs) {
    if (!fs || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    ext2fs_flush_icache(fs);
    // Without a table in memory libext2fs reads each one when it is asked for.
    if (!fs->group_desc || fs->desc_blocks == 0) return 0;
    char* buf = nullptr;
    errcode_t err = ext2fs_get_array(fs->desc_blocks, fs->blocksize, &buf);
    if (err) return err;
    bool whole = false;
    for (int tries = 0; !err; tries++) {
        err = read_group_desc(fs, buf, &whole);
        if (err || whole || tries == kTornReadRetries) break;
        g_torn_read_retries++;
        struct timespec pause = {0, kTornReadPauseNs};
        nanosleep(&pause, nullptr);
    }
    if (!err && whole) memcpy(fs->group_desc, buf, (size_t)fs->desc_blocks * fs->blocksize);
    ext2fs_free_mem(&buf);
    if (!err && !whole) err = EXT2_ET_GDESC_READ;
    return err;
}

}  // namespace vorta
