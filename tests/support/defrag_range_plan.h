// The choice a get-defrag-range stand-in makes over a group's live map: which
// used island to move and where, so that the move merges the most free
// fragments per block moved. Pure, so it can be checked over fixture maps.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "standin/ext4_live_map.h"

namespace vorta {

// Blocks relative to the group's first block.
struct DefragOffer {
    uint64_t free_start = 0;  // the donor's first block
    uint64_t used_start = 0;  // the island's first block
    uint64_t length = 0;      // blocks of the island, and of the donor
    unsigned merged = 0;      // free fragments the move removes
};

// Picks the best move over `map` (as read_live_map gives it) among islands of
// at most `max_island_blocks` blocks (an island that small has at most that
// many extent pieces, so the block lookup can take it in one iteration),
// leaving out islands for which `skip(first, last)` is true. False when no
// move would reduce the number of free fragments.
bool plan_defrag_offer(const std::vector<MapSegment>& map, uint64_t max_island_blocks,
                       const std::function<bool(uint64_t, uint64_t)>& skip, DefragOffer* offer);

}  // namespace vorta
