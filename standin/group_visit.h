// What the get-defrag-range stand-in knows of the group it is working on,
// shared with the donor-allocation stand-in: the owners of the group's
// blocks, read once per visit and kept current from what the run moves, so
// neither stand-in scans inode tables per request.
#pragma once

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

#include <android-base/unique_fd.h>

#include "lookup/group_owners.h"
#include "platform/ext4_requests.h"
#include "standin/ext4_live_map.h"
#include "standin/group_plan.h"
#include "standin/standin.h"

namespace vorta {

// The owners the current visit of `group` read, or nullptr when that group
// is not being visited.
const group_owners* visit_owners(const standin_context* ctx, uint32_t group);

// A stretch of a group, first and last block relative to the group.
typedef std::pair<uint64_t, uint64_t> BlockSpan;

// A donor could not be placed at [goal, goal + length) of `group` (the
// hole taken meanwhile, or the allocator's own reservation put there by the
// placement's first write): the visit plans nothing more into it.
void note_placement_missed(const standin_context& ctx, uint32_t group, uint64_t goal,
                           uint64_t length);

// Whether [goal, goal + length) of `group` is the target of the range the
// visit handed out last and the live map showed it wholly free when it did
// (no reservation held it). A live-map read costs what the whole
// filesystem's fixed metadata costs to list, so the donor request that
// follows at once asks this instead of reading the map again; the answer is
// given once per range, and the placement still checks where its blocks
// landed.
bool visit_target_checked(const standin_context& ctx, uint32_t group, uint64_t goal,
                          uint64_t length);

// Reservations. A hole the visit plans pieces into is placed once, in a
// reservation file that holds it until the last of those pieces has had its
// donor, and each donor request inside it is served from it (no borrow, no
// write). A reservation file is unnamed (O_TMPFILE in the donor's directory
// olbex/): the kernel frees what it holds when its last descriptor closes,
// so also after a kill, and an orphan left by a power loss is freed by the
// next mount. It never holds data of any file: its blocks are unwritten.

// Makes a reservation file on the filesystem of `dir_fd` (its top
// directory), already holding the two blocks a placement needs besides the
// hole (the one swapped with the borrowed neighbour, and the one bounding
// the hole). Taken before a round's map is read, neither can lie in a hole
// the round plans. 0, or -1 with errno (no reservations then: each donor
// request places its own donor).
int take_reservation_file(int dir_fd, android::base::unique_fd* fd);

// The physical blocks of a fresh reservation file's two blocks.
bool reservation_file_blocks(int fd, uint64_t* anchor, uint64_t* bound);

// Reservations placed together. A placement borrows the written block next
// to its hole, starts that block's writeback and fills the hole against it
// (its first half, made by begin); it then waits for the writeback, gives
// the block back and checks the hole (its second half, made by finish for
// every placement begun). One wait then covers the writebacks of all.
// Until finish, the borrowed blocks are away from their files: a window is
// finished before anything else reads those files or blocks, and its
// destructor finishes what is still pending.
class ReservationWindow {
  public:
    ReservationWindow(const standin_context& ctx, uint32_t group);
    ~ReservationWindow();
    ReservationWindow(const ReservationWindow&) = delete;
    ReservationWindow& operator=(const ReservationWindow&) = delete;

    // Begins placing reservation file `fd` (as take_reservation_file made
    // it) over the absolute blocks [first, first + length) of the group,
    // against a neighbour block the visit knows as movable data: once
    // finished, it holds exactly those blocks, unwritten, as its logical
    // blocks 0 .. length-1. 0: its second half is pending; 1: its neighbour
    // is a block a pending placement borrowed, so it is begun again after
    // finish; -1 with errno: it failed, with nothing borrowed (the file is
    // empty once no placement of the window is pending).
    int begin(int fd, uint64_t first, uint64_t length);
    size_t pending() const { return pending_.size(); }

    // A placement the window finished: its file and hole, and 0 or the
    // errno it failed with (the file then empty).
    struct Result {
        int fd;
        uint64_t first;
        uint64_t length;
        int error;
    };
    // Makes the second halves of the pending placements in the order they
    // were begun, each result appended to `results` (nullptr: dropped).
    void finish(std::vector<Result>* results);

  private:
    struct Placement;
    const standin_context& ctx_;
    uint32_t group_;
    bool geometry_ = false;
    uint64_t base_ = 0, count_ = 0;
    std::vector<std::unique_ptr<Placement>> pending_;
    std::vector<int> to_empty_;  // files of failed placements
    void empty_failed();
};

// A hole a visit holds: its reservation file and absolute first block.
struct ReservedHole {
    int fd = -1;
    uint64_t first = 0;
    uint64_t length = 0;
};

// The reservation of the current visit of `group` that holds the absolute
// blocks [goal, goal + length), if any.
bool visit_reservation(const standin_context& ctx, uint32_t group, uint64_t goal, uint64_t length,
                       ReservedHole* hole);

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
