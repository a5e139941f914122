// Moving one file extent into the donor's blocks with the kernel's online
// extent move, with the page cache handled around it, and the whole-file CRC
// that proves the data unchanged.
#pragma once

#include <stdint.h>

namespace vorta {

// What swap_extent answers.
enum swap_status {
    SWAP_MOVED = 0,              // moved, or a dry run
    SWAP_NOT_OPENED = -1,        // the file was not opened (or refused)
    SWAP_MOVE_FAILED = -2,       // the move, or the page cache around it, failed
    SWAP_CRC_CHANGED = -3,       // the file's CRC differs after the move
    SWAP_CRC_NOT_COMPUTED = -4,  // its CRC could not be computed before or after
};

// Moves entry `index` of swap_blocks_info to logical block `donor_offset` of
// the donor; a swap_status. With `err`, *err receives the errno of the call
// that failed (the open, the move request, the write-back), or 0 when the
// failure has none (a CRC, a move shorter than asked) or nothing failed.
int swap_extent(int donor_fd, int index, uint64_t donor_offset, int* err = nullptr);
// Drops the pages the last moves brought into the page cache, once their
// writes are done; the loop calls it at the end of each group, so the cache
// holds what it held before by the time the group is committed.
void finish_page_release();

// The CRC of the whole file at `path`; 0, or -1 when it cannot be opened or
// read, or a stop was requested before it was done.
int cksum_generate(const char* path, uint32_t* result);
// `crc` continued over `count` zero bytes, without feeding them one by one.
uint32_t cksum_zeros(uint32_t crc, uint64_t count);
void crc_init(uint32_t* table);
uint32_t cksum(uint32_t crc, unsigned char byte);

}  // namespace vorta
