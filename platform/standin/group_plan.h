// The plan a get-defrag-range stand-in follows in one block group: which data
// blocks to move where, in which order, so that the group's free space ends in
// the fewest fragments worth the blocks moved. Pure: it reads a map and answers
// moves, so fixture maps can check every rule below.
//
// How a plan is made
//
// 1. The limit. Fixed blocks cut the group into compartments (maximal runs of
//    free or movable blocks). Movable data may end anywhere in them, so a
//    compartment ends with no free fragment when it is filled and with one
//    when it is not (its data packed against its ends). The least number of
//    fragments is the number of compartments less the most compartments the
//    data can fill, the smallest first (proof at free_fragment_limit). The
//    borrow rule adds one thing: a compartment without data can never receive
//    any (no target in it touches movable data), so it keeps its one
//    fragment (free_fragment_reachable).
//
// 2. The plan is chosen as a final layout, not move by move. A final layout
//    is a set of windows, runs of blocks that end free; data inside a window
//    moves out, free blocks outside every window are filled, and both counts
//    are equal. A layout with R windows that moves W blocks costs
//    R + W / max_blocks_per_fragment; the planner looks for the cheapest.
//    This is what a per-move greedy misses: a window that swallows three
//    small islands merges four holes although no single one of those moves
//    merges anything, and a hole beside an island longer than itself is
//    filled from the island's far end (the island rotates into the hole, the
//    hole reappears beyond the island and joins the next one) for the hole's
//    length, where sliding the island through it would move all of it.
//    The windows come from a per-compartment dynamic programme that prices a
//    block moved out of a window and a block filled outside apart, the two
//    prices searched until the blocks moved out match the blocks filled; the
//    last mismatch is evened out by moving window ends into a neighbouring
//    island or hole. Every layout is then checked by carrying out its moves
//    under the execution model below, and the best one that carries out is
//    the plan.
//
// 3. Moves. Each free block outside the windows receives one data block from
//    inside a window, straight from its first place to its last: no block
//    moves twice and no move waits for another one's freed blocks, so a plan
//    is one round, one journal commit. Whole islands go into holes of their
//    length as one move; other holes take pieces, filled from the side whose
//    neighbour stays, so every piece touches data the donor placement can
//    borrow.
//
// 4. Order. Moves that empty a whole island into a whole hole of its length
//    come first (two fragments for its length), then holes in ascending
//    length (one fragment each, the cheapest first), then the blocks that
//    only move window ends, which free nothing by themselves. A group
//    stopped halfway keeps the best part of its plan. A move goes earlier
//    than that when it would otherwise lose its only borrowable neighbour to
//    another move's source.
//
// 5. Where it stops: max_blocks_per_fragment.
#pragma once

#include <stdint.h>

#include <vector>

namespace vorta {

// A group's map as the planner sees it, in blocks relative to the group's
// first block.
enum PlanKind {
    PLAN_FREE,
    // Data of a regular file the kernel's move can carry; also a block the
    // donor placement may borrow as the neighbour of its hole.
    PLAN_MOVABLE,
    // Any other used block: metadata, directories, files the kernel's move
    // refuses, preallocations, ranges refused earlier in the run.
    PLAN_FIXED,
};

struct PlanSegment {
    uint64_t start;
    uint64_t len;
    PlanKind kind;
};

// Blocks [from, from + length) move to [to, to + length).
struct PlanMove {
    uint64_t from;
    uint64_t to;
    uint64_t length;
};

// Moves made in order between two journal commits.
struct PlanRound {
    std::vector<PlanMove> moves;
};

struct PlanParams {
    // Blocks a removed free fragment may cost at the margin. A free fragment
    // saves later allocations from splitting, but a block moved is a block
    // written on a flash device that wears; past a few dozen blocks the move
    // costs more than the fragment is worth (merging two small holes by
    // carrying a large island across is the typical case left out). 0 puts
    // no bound: the plan goes to the limit the borrow rule allows, for the
    // fewest blocks it finds.
    uint64_t max_blocks_per_fragment = 64;
};

struct GroupPlan {
    unsigned frags_before = 0;     // free fragments of the map
    unsigned frags_limit = 0;      // the least any arrangement of the data reaches
    unsigned frags_reachable = 0;  // the least moves under the borrow rule can reach
    unsigned frags_after = 0;      // what carrying out the plan reaches
    uint64_t blocks_moved = 0;
    std::vector<PlanRound> rounds;
};

// Plans the group whose map is `map`. Segments must cover the group from
// block 0; blocks the map leaves out count as fixed, a block described twice
// takes the more restrictive kind, and a map beyond kMaxPlanBlocks gets an
// empty plan with zero counts.
GroupPlan plan_group(const std::vector<PlanSegment>& map, const PlanParams& params);

// Maximal free runs of `map`.
unsigned count_free_fragments(const std::vector<PlanSegment>& map);

// The least number of free fragments any arrangement of the movable data of
// `map` reaches, and the least the borrow rule lets moves reach.
unsigned free_fragment_limit(const std::vector<PlanSegment>& map);
unsigned free_fragment_reachable(const std::vector<PlanSegment>& map);

// The largest map planned (blocks per group of a 64 KiB block size).
extern const uint64_t kMaxPlanBlocks;

}  // namespace vorta
