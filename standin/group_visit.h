// What the get-defrag-range stand-in knows of the group it is working on,
// shared with the donor-allocation stand-in: the owners of the group's
// blocks, read once per visit and kept current from what the run moves, so
// neither stand-in scans inode tables per request.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "lookup/group_owners.h"
#include "standin/ext4_live_map.h"
#include "standin/group_plan.h"

namespace vorta {

// The owners the current visit of `group` read, or nullptr when that group
// is not being visited.
const group_owners* visit_owners(uint32_t group);

// A stretch of a group, first and last block relative to the group.
typedef std::pair<uint64_t, uint64_t> BlockSpan;

// A donor could not be placed at [goal, goal + length) of `group` (the
// hole taken meanwhile, or the allocator's own reservation put there by the
// placement's first write): the visit plans nothing more into it.
void note_placement_missed(uint32_t group, uint64_t goal, uint64_t length);

// Classifies a group's blocks from its live map, its on-disk bitmap (a block
// the live map shows used but the bitmap free is an allocator reservation or
// a free not yet committed: nobody's data, never moved or borrowed), its
// owners, the stretches of data the run gave up on (`refused`) and the holes
// a donor could not be placed in (`blocked`), both sorted.
std::vector<PlanSegment> classify_group(const std::vector<MapSegment>& map,
                                        const std::vector<uint8_t>& bitmap_used,
                                        const group_owners& owners,
                                        const std::vector<BlockSpan>& refused,
                                        const std::vector<BlockSpan>& blocked);

// The moves to make before the next commit, from the group's plan (which
// `plan` receives, with its counts): every target is free now, and each move
// touches a movable block on one side when it is made (the donor placement
// borrows it); a source's blocks are free only after the commit. With
// `report_whole` the plan also says what keeping files whole lets moves
// reach (a second search).
std::vector<PlanMove> plan_round(const std::vector<PlanSegment>& map, GroupPlan* plan,
                                 bool report_whole = false);

}  // namespace vorta
