// TODO: the move and the CRC.
#include "compact/extent_swap.h"

namespace vorta {

int swap_extent(int, int, uint64_t) { return -2; }
int cksum_generate(const char*, uint32_t*) { return -1; }
void crc_init(uint32_t*) {}
uint32_t cksum(uint32_t crc, unsigned char) { return crc; }

}  // namespace vorta
