// TODO: the block lookup.
#include "lookup/icheck.h"

namespace vorta {

swap_block_info* swap_blocks_info = nullptr;
uint64_t totalIcheckNum = 0;
uint64_t icheckHitNum = 0;
uint64_t icheckLeftNum = 0;
uint64_t icheckRightNum = 0;
uint64_t icheckCacheHitNum = 0;

int enhance_icheck(dgrp_t, blk64_t, blk64_t) { return -1; }

}  // namespace vorta
