// What the get-defrag-range stand-in knows of the group it is working on,
// shared with the donor-allocation stand-in: the owners of the group's
// blocks, read once per visit and kept current from what the run moves, so
// neither stand-in scans inode tables per request.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "lookup/group_owners.h"
#include "platform/standin/ext4_live_map.h"

namespace vorta {

// A group's map as the planner sees it, in blocks relative to the group's
// first block, covering the group without gaps.
enum PlanKind : uint8_t {
    PLAN_FREE,
    // Data of a file the kernel's move can carry; also a block the donor
    // placement may borrow as its hole's neighbour.
    PLAN_MOVABLE,
    // Anything else that is used: metadata, directories, files the move
    // refuses, the allocator's reservations and blocks freed but not yet
    // committed, stretches refused earlier in the run.
    PLAN_FIXED,
};

struct PlanSegment {
    uint64_t start;
    uint64_t len;
    PlanKind kind;
};

// The owners the current visit of `group` read, or nullptr when that group
// is not being visited.
const group_owners* visit_owners(uint32_t group);

// A stretch of a group, first and last block relative to the group.
typedef std::pair<uint64_t, uint64_t> BlockSpan;

// Classifies a group's blocks from its live map, its on-disk bitmap (a block
// the live map shows used but the bitmap free is an allocator reservation or
// a free not yet committed: nobody's data, never moved or borrowed), its
// owners and the stretches the run gave up on (`refused`, sorted).
std::vector<PlanSegment> classify_group(const std::vector<MapSegment>& map,
                                        const std::vector<uint8_t>& bitmap_used,
                                        const group_owners& owners,
                                        const std::vector<BlockSpan>& refused);

// One move of a plan: blocks [from, from + length) to [to, to + length).
struct PlanMove {
    uint64_t from;
    uint64_t to;
    uint64_t length;
};

// The moves to make before the next commit: every target is free now, and
// each move touches a movable block on one side when it is made (the donor
// placement borrows it); a source's blocks are free only after the commit.
std::vector<PlanMove> plan_round(const std::vector<PlanSegment>& map, uint64_t max_island_blocks);

}  // namespace vorta
