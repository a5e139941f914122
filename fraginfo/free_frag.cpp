// Free-space fragment scan: the histogram of maximal free block runs of the
// data partition, read from its block bitmap through the block device.

#include <errno.h>
#include <string.h>

#include <ext2fs/ext2fs.h>

#include "fraginfo/frag_info.h"
#include "fraginfo/frag_info_internal.h"
#include "platform/android_log.h"
#include "run/shared/block_device.h"
#include "run/shared/ext2_error.h"

namespace vorta {

namespace {

const char kDataMount[] = "/data";
const size_t kDeviceBufferSize = 256;

// These messages go to the Android log untagged, never to the run's logger
// or standard output: the report owns standard output.
#define FREE_FRAG_ERROR(...) __android_log_print(ANDROID_LOG_ERROR, nullptr, __VA_ARGS__)

// The line after a failure's own: what the library's code means.
void free_frag_error_text(errcode_t retval) {
    FREE_FRAG_ERROR("ext2fs error %ld: %s", (long)retval, ext2_error_text(retval));
}

void update_free_stats(free_blocks_info* info, unsigned long long len) {
    unsigned i = free_extent_class(len);
    info->extent_nr[i]++;
    info->block_nr[i] += len;
}

}  // namespace

unsigned log2_class(uint64_t value, unsigned classes) {
    unsigned shifts = 0;
    while (value) {
        value >>= 1;
        shifts++;
    }
    unsigned i = shifts ? shifts - 1 : 0;
    return i < classes ? i : classes - 1;
}

unsigned free_extent_class(unsigned long long len) { return log2_class(len, FREE_FRAG_CLASSES); }

// The bitmap searches answer in blocks (cluster-aligned on bigalloc), so a run
// is measured from one search to the next instead of testing each block: on a
// phone-sized partition that is the difference between milliseconds and
// seconds, with the same runs found.
void scan_free_blocks(ext2_filsys fs, free_blocks_info* info) {
    blk64_t first = fs->super->s_first_data_block;
    blk64_t count = ext2fs_blocks_count(fs->super);
    if (first >= count) return;
    blk64_t last = count - 1;
    blk64_t block = first;
    while (block <= last) {
        blk64_t free_start, used_start;
        if (ext2fs_find_first_zero_block_bitmap2(fs->block_map, block, last, &free_start) != 0)
            break;
        if (ext2fs_find_first_set_block_bitmap2(fs->block_map, free_start, last, &used_start) !=
            0) {
            update_free_stats(info, last - free_start + 1);
            break;
        }
        update_free_stats(info, used_start - free_start);
        block = used_start;
    }
}

int get_free_frag_of(const char* device, free_blocks_info& info) {
    ext2_filsys fs = nullptr;
    errcode_t retval;
    int result = 0;

    retval = ext2fs_open(device, EXT2_FLAG_FORCE | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs);
    if (retval) {
        FREE_FRAG_ERROR("error while opening filesystem: %s. error %ld", device, (long)retval);
        free_frag_error_text(retval);
        return (int)(retval + FREE_FRAG_OPEN_ERROR_BASE);
    }
    // The tree form keeps a mostly-full phone partition's bitmap small.
    fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    memset(&info, 0, sizeof(info));

    retval = ext2fs_read_block_bitmap(fs);
    if (retval) {
        FREE_FRAG_ERROR("error while read block bitmap,ret %ld", (long)retval);
        free_frag_error_text(retval);
        result = (int)(retval + FREE_FRAG_BITMAP_ERROR_BASE);
        goto out;
    }
    scan_free_blocks(fs, &info);

out:
    retval = ext2fs_close(fs);
    if (retval) {
        FREE_FRAG_ERROR("error while closing filesystem %ld", (long)retval);
        free_frag_error_text(retval);
    }
    return result;
}

int getFreeFrag(free_blocks_info& info) {
    char device[kDeviceBufferSize];
    memset(device, 0, sizeof(device));
    int ret = get_block_device(kDataMount, device, sizeof(device));
    if (ret) return ret + FREE_FRAG_DEVICE_ERROR_BASE;
    return get_free_frag_of(device, info);
}

}  // namespace vorta
