// TODO: the caches and the group-ordered scan.
#include "lookup/group_scan.h"

namespace vorta {

ext2_block_group_cache* g_icheck_cache = nullptr;
ext2_block_group_cache* g_ncheck_cache = nullptr;

void create_check_cache() {}
void release_check_cache() {}
void reset_check_cache() {}
void icheck_cache_add(dgrp_t) {}
void ncheck_cache_add(dgrp_t) {}
int icheck_is_group_cached(dgrp_t) { return 0; }
int ncheck_is_group_cached(dgrp_t) { return 0; }
void print_block_group_cache(ext2_block_group_cache*) {}

}  // namespace vorta
