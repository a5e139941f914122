// The plan a get-defrag-range stand-in follows in one block group: which data
// blocks move where, and in which order, so that the group's free space ends
// in the fewest fragments worth the blocks moved. Pure: a map in, moves out,
// so fixture maps can check every rule below.
//
// The limit. Fixed blocks cut the group into compartments (maximal runs of
// free or movable blocks). Data can end anywhere in them, so a compartment
// ends with no free fragment if it is filled and with one if it is not; the
// least number is the compartments less the most of them the data can fill,
// the smallest first (proof at limit_of). A compartment without data never
// receives any (no target in it touches data the donor placement could
// borrow), so it keeps its fragment: frags_reachable.
//
// A final layout, not a chain of single moves. A layout is a set of windows,
// runs of blocks that end free: data inside a window moves out, and as many
// free blocks outside every window are filled. R windows for W blocks moved
// cost R + W / max_blocks_per_fragment; the plan is the cheapest layout
// found. For a price of a block moved out of a window against one filled
// outside, one pass over a compartment's segments gives its best windows;
// the price is searched until the two counts meet, and the layouts nearest
// to meeting are evened out by moving window ends over the holes and islands
// beside them. A move-by-move greedy stops where no single move merges
// anything; a layout sees that three small islands between four holes go as
// one window, and that a hole beside an island longer than itself is filled
// from the island's far end (the island rotates into the hole, which
// reappears at the far end and joins the hole there) for the hole's length,
// where sliding the island through it moves all of it, over several commits.
//
// Moves. Every free block outside the windows receives one data block from
// inside them, straight from where it is to where it ends: nothing moves
// twice and no target waits for blocks another move frees, so a plan is one
// round, one journal commit. An island goes into a hole of its length in one
// move; other holes take pieces, laid from the side whose neighbour stays,
// each piece against data the donor placement can borrow. A hole whose only
// neighbour is data moving out takes its first piece from that data, whose
// own first block is then the neighbour borrowed. A sliver of a hole against
// fixed blocks, with free blocks kept between it and the data, is reached by
// one block walking across them a block at a time (each step borrows the
// block it leaves); the layout pays for the walk.
//
// Order. Islands into holes of their length first (two fragments for their
// length), then the other holes, shortest first (one fragment each, the
// cheapest first), then the blocks that only shift window ends, which free
// nothing by themselves: a group stopped half-way keeps the best part of its
// plan. A move goes ahead of its turn when another would otherwise take its
// only borrowable neighbour away.
//
// Files kept whole. Once the map names the owners of its data, a plan
// leaves no file in more extents than it had: data moves in whole pieces
// (one file's blocks that continue one another on disk and in the file),
// each into one hole, window ends lie between pieces, and a walk is made
// only by a piece of one block. A hole between blocks that stay is worth
// filling only exactly (an island of its length, else pieces that sum to
// it); one beside a window takes what fits from its side that stays, its
// rest joining the window's free run. Besides the searched layouts, each
// compartment is also tried packed against one end, which gives the holes
// among the data that stays many pieces to choose from. A file's pieces
// that land in one hole are laid together in logical order, beside its own
// neighbouring extent where the hole has one, so files also end in fewer
// extents. What the matching leaves is then tidied, for the cheapest plans,
// which are weighed again: a hole between data that stays takes the run of
// whole pieces at an island's end beside a free run (or the runs at the
// ends of two islands) that fills it exactly, and an island between two
// free runs moves whole to a free stretch, which joins the two runs. Every
// plan is checked by replaying its moves over the owners; the counts are in
// GroupPlan.
//
// Where it stops: PlanParams::max_blocks_per_fragment, the blocks a fragment
// is worth (the stand-in plans maps with owners at kWholeBlocksPerFragment).
// A fragment that would cost more to remove stays.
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
    // Movable data only: the file whose blocks these are (its inode) and the
    // file's logical block at `start`; 0 where no owner is known. Once any
    // segment names an owner the plan keeps files whole: it moves whole
    // pieces (runs of one file's blocks that continue one another on disk
    // and in the file), so no file ends in more extents than it had.
    uint32_t owner = 0;
    uint64_t lblk = 0;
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
    // What a free fragment is worth in blocks moved: the plan removes the
    // fragments that cost less and leaves those that cost more. The last
    // fragments of a group are the dear ones (a small hole between two large
    // islands, a compartment filled from far away): on maps shaped like aged
    // groups (bench/plan_bench) those beyond 256 blocks cost about 360 blocks
    // each and those beyond 512 about 700, for a fraction of a fragment per
    // group, while every block moved is a block written to flash. At 512
    // blocks (2 MiB of 4 KiB blocks) the same maps end within half a
    // fragment of what the borrow rule allows and average under 8 blocks per
    // fragment removed. 0 puts no bound: the plan goes to the limit the
    // borrow rule allows, for the fewest blocks it finds.
    uint64_t max_blocks_per_fragment = 512;
    // Also plan the group with no bound, files kept whole, and report what
    // that reaches (frags_whole): the price of keeping files whole beside
    // frags_reachable. Costs a second plan.
    bool report_whole = false;
};

struct GroupPlan {
    unsigned frags_before = 0;     // free fragments of the map
    unsigned frags_limit = 0;      // the least any arrangement of the data reaches
    unsigned frags_reachable = 0;  // the least moves under the borrow rule can reach
    unsigned frags_after = 0;      // what carrying out the plan reaches
    // What the search reaches with no bound and files kept whole (with
    // report_whole; else 0). Found, not proven least: a bound from above.
    unsigned frags_whole = 0;
    uint64_t blocks_moved = 0;
    // Files with owners in the map, as far as the group shows them (extents
    // are runs of a file's blocks that continue one another on disk and in
    // the file): their extents before and after the plan, and the files
    // that end in fewer (joined) or more (split; never, once owners are
    // known) extents than they had.
    unsigned file_extents_before = 0;
    unsigned file_extents_after = 0;
    unsigned files_joined = 0;
    unsigned files_split = 0;
    std::vector<PlanRound> rounds;
};

// Plans the group whose map is `map`, segments covering its blocks from 0
// to its last one. A block the map leaves out counts as fixed, a block it
// describes twice takes the more restrictive kind, and a map reaching beyond
// kMaxPlanBlocks gets an empty plan with zero counts. The plan has one round
// or none.
GroupPlan plan_group(const std::vector<PlanSegment>& map, const PlanParams& params);

// Maximal free runs of `map`.
unsigned count_free_fragments(const std::vector<PlanSegment>& map);

// The least number of free fragments any arrangement of the movable data of
// `map` reaches, and the least the borrow rule lets moves reach.
unsigned free_fragment_limit(const std::vector<PlanSegment>& map);
unsigned free_fragment_reachable(const std::vector<PlanSegment>& map);

// The largest map planned (blocks per group of a 64 KiB block size).
extern const uint64_t kMaxPlanBlocks;

// What a free fragment is worth in blocks moved once files are kept whole,
// for maps that name owners. Whole pieces fill a hole only exactly, so the
// last fragments of a group are holes between files that stay, each removed
// by moving a whole file or island of a few hundred blocks. On the
// benchmark's aged groups of files up to 2 MiB, 352 blocks leaves 2.7 % of
// their fragments, for about the blocks that cutting files into pieces
// moved for the same; 512 leaves 1.6 to 2.7 % for half as many blocks again.
extern const uint64_t kWholeBlocksPerFragment;

}  // namespace vorta
