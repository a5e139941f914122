// Moving one file extent into the donor's blocks with the kernel's online
// extent move, with the page cache handled around it, and the whole-file CRC
// that proves the data unchanged.
#pragma once

#include <stdint.h>

namespace vorta {

// Moves entry `index` of swap_blocks_info to logical block `donor_offset` of
// the donor. 0 moved (or dry run); -1 not opened; -2 move failed; -3 CRC
// changed; -4 CRC not computed.
int swap_extent(int donor_fd, int index, uint64_t donor_offset);
// Extents of this process whose file was not opened for the move (-1 above:
// no such file any more, another file at its path, or one the policy keeps
// closed): each is passed over, its iteration ends and the run goes on.
// Shown with the run's statistics.
extern uint64_t g_files_not_opened;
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
