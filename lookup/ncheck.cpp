// TODO: the path lookup.
#include "lookup/ncheck.h"

namespace vorta {

uint64_t totalNcheckNum = 0;
uint64_t ncheckHitNum = 0;
uint64_t ncheckLeftNum = 0;
uint64_t ncheckRightNum = 0;
uint64_t ncheckCacheHitNum = 0;

int enhance_ncheck(swap_block_info*, int) { return -1; }
errcode_t ext2fs_get_pathname_ex(ext2_filsys, ext2_ino_t, ext2_ino_t, char**) {
    return EXT2_ET_UNIMPLEMENTED;
}

}  // namespace vorta
