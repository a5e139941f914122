// Classifying a group's blocks for planning, and the moves of one round.

#include <algorithm>

#include "platform/standin/defrag_range_plan.h"
#include "platform/standin/group_visit.h"

namespace vorta {

namespace {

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
            const owned_extent* e = b < bitmap_used.size() && bitmap_used[b]
                                            ? find_owner(owners, owners.base + b)
                                            : nullptr;
            if (e && e->kind == OWNER_MOVABLE) {
                kind = PLAN_MOVABLE;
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
            while (next_refused < refused.size() && refused[next_refused].second < b)
                next_refused++;
            if (kind == PLAN_MOVABLE && next_refused < refused.size()) {
                const BlockSpan& r = refused[next_refused];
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

// For now each round takes the greedy choice over and over on a map where
// every move made so far counts: its old blocks stay used (a free is only
// seen after the commit) and its new ones are movable data.
std::vector<PlanMove> plan_round(const std::vector<PlanSegment>& map, uint64_t max_island_blocks) {
    std::vector<MapSegment> sim;
    for (const PlanSegment& s : map) {
        MapKind kind = s.kind == PLAN_FREE      ? MAP_FREE
                       : s.kind == PLAN_MOVABLE ? MAP_FILE
                                                : MAP_FIXED;
        if (!sim.empty() && sim.back().kind == kind)
            sim.back().len += s.len;
        else
            sim.push_back({s.start, s.len, kind});
    }
    std::vector<PlanMove> moves;
    std::vector<BlockSpan> taken;
    auto skip = [&taken](uint64_t first, uint64_t last) {
        for (const auto& t : taken)
            if (first <= t.second && t.first <= last) return true;
        return false;
    };
    for (;;) {
        DefragOffer offer;
        if (!plan_defrag_offer(sim, max_island_blocks, skip, &offer)) break;
        moves.push_back({offer.used_start, offer.free_start, offer.length});
        taken.push_back({offer.free_start, offer.free_start + offer.length - 1});
        // Rewrite the simulated map: the target becomes file data, the
        // source stays used (pending) and is no longer movable.
        std::vector<MapSegment> next;
        auto put = [&next](uint64_t start, uint64_t len, MapKind kind) {
            if (len == 0) return;
            if (!next.empty() && next.back().kind == kind &&
                next.back().start + next.back().len == start)
                next.back().len += len;
            else
                next.push_back({start, len, kind});
        };
        for (const MapSegment& s : sim) {
            uint64_t b = s.start, end = s.start + s.len;
            while (b < end) {
                uint64_t stop = end;
                MapKind kind = s.kind;
                uint64_t t0 = offer.free_start, t1 = offer.free_start + offer.length;
                uint64_t u0 = offer.used_start, u1 = offer.used_start + offer.length;
                if (b >= t0 && b < t1) {
                    kind = MAP_FILE;
                    stop = std::min(stop, t1);
                } else if (b >= u0 && b < u1) {
                    kind = MAP_FIXED;
                    stop = std::min(stop, u1);
                } else {
                    if (b < t0) stop = std::min(stop, t0);
                    if (b < u0) stop = std::min(stop, u0);
                }
                put(b, stop - b, kind);
                b = stop;
            }
        }
        sim.swap(next);
        if (moves.size() >= 1024) break;
    }
    return moves;
}

}  // namespace vorta
