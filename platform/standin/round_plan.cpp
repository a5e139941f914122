// Classifying a group's blocks for planning, and the moves of one round.

#include <algorithm>

#include "platform/standin/group_visit.h"

namespace vorta {

namespace {

// Only the last segment is tried for a merge, so callers must append in ascending order: {10, 5}
// followed by start 15, length 3 of the same kind becomes {10, 8}.
void add_plan_segment(std::vector<PlanSegment>* out, uint64_t start, uint64_t len, PlanKind kind) {
    if (len == 0) return;
    if (!out->empty() && out->back().kind == kind && out->back().start + out->back().len == start) {
        out->back().len += len;
        return;
    }
    out->push_back({start, len, kind});
}

}  // namespace

std::vector<PlanSegment> classify_group(const std::vector<MapSegment>& map,
                                        const std::vector<uint8_t>& bitmap_used,
                                        const group_owners& owners,
                                        const std::vector<BlockSpan>& refused) {
    std::vector<PlanSegment> out;
    size_t next_refused = 0;
    for (const MapSegment& seg : map) {
        if (seg.kind != MAP_FILE) {
            add_plan_segment(&out, seg.start, seg.len,
                             seg.kind == MAP_FREE ? PLAN_FREE : PLAN_FIXED);
            continue;
        }
        // File space block by block: owned data of a movable file, used in
        // the bitmap too, and not refused.
        for (uint64_t b = seg.start; b < seg.start + seg.len;) {
            PlanKind kind = PLAN_FIXED;
            uint64_t run = 1;
            // A block beyond the bitmap, free in it or without an owner stays fixed and advances
            // the walk by one; add_plan_segment joins such single blocks again.
            const owned_extent* e = b < bitmap_used.size() && bitmap_used[b]
                                            ? find_owner(owners, owners.base + b)
                                            : nullptr;
            if (e && e->kind == OWNER_MOVABLE) {
                kind = PLAN_MOVABLE;
                // Owners hold filesystem block numbers, b is relative to the group: with base
                // 32768, b 10 and an extent of 20 blocks at 32770, 12 blocks remain.
                run = e->pblk + e->len - (owners.base + b);
            } else if (e) {
                run = e->pblk + e->len - (owners.base + b);
            }
            run = std::min(run, seg.start + seg.len - b);
            // Bitmap bits can differ within an extent (a block just freed).
            uint64_t same = 1;
            while (same < run && b + same < bitmap_used.size() &&
                   bitmap_used[b + same] == bitmap_used[b])
                same++;
            run = same;
            // The cursor never moves back, so both the map and the refused stretches must ascend.
            while (next_refused < refused.size() && refused[next_refused].second < b)
                next_refused++;
            if (kind == PLAN_MOVABLE && next_refused < refused.size()) {
                const BlockSpan& r = refused[next_refused];
                // Spans include their last block, hence the + 1. With 20 to 24 refused, a movable
                // run of 20 blocks at 12 gives 8 movable, 5 fixed, then 7 movable.
                if (r.first <= b)
                    kind = PLAN_FIXED, run = std::min(run, r.second - b + 1);
                else
                    run = std::min(run, r.first - b);
            }
            add_plan_segment(&out, b, run, kind);
            b += run;
        }
    }
    return out;
}

std::vector<PlanMove> plan_round(const std::vector<PlanSegment>& map, GroupPlan* plan) {
    *plan = plan_group(map, PlanParams());
    // front() needs at least one round; a plan without any gives no moves.
    if (plan->rounds.empty()) return {};
    return plan->rounds.front().moves;
}

}  // namespace vorta
