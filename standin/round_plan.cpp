// Classifying a group's blocks for planning, and the moves of one round.

#include <algorithm>

#include "standin/group_visit.h"

namespace vorta {

namespace {

void add_plan_segment(std::vector<PlanSegment>* out, uint64_t start, uint64_t len, PlanKind kind,
                      uint32_t owner = 0, uint64_t lblk = 0) {
    if (len == 0) return;
    if (!out->empty()) {
        PlanSegment& last = out->back();
        // Movable blocks join only while they continue one file's piece.
        bool same = last.kind == kind && last.start + last.len == start &&
                    (kind != PLAN_MOVABLE || (last.owner == owner && last.lblk + last.len == lblk));
        if (same) {
            last.len += len;
            return;
        }
    }
    out->push_back({start, len, kind, owner, lblk});
}

// A file's piece against the group's first or last block may continue in
// the group beside it, where the map does not show it: moving it would cut
// that extent, so it stays. A piece at the first block that holds its
// file's logical block 0 continues nothing before it; it stays movable, and
// so borrowable, unless it also reaches the last block.
void fix_edge_pieces(std::vector<PlanSegment>* out, uint64_t count) {
    if (out->empty()) return;
    for (PlanSegment* s : {&out->front(), &out->back()}) {
        bool at_start = s->start == 0 && !(s->owner != 0 && s->lblk == 0);
        bool edge = at_start || s->start + s->len >= count;
        if (s->kind == PLAN_MOVABLE && edge) *s = {s->start, s->len, PLAN_FIXED, 0, 0};
    }
}

// Adds free blocks [start, start + len) as free, but the parts `blocked`
// names as fixed.
void add_free(std::vector<PlanSegment>* out, uint64_t start, uint64_t len,
              const std::vector<BlockSpan>& blocked) {
    uint64_t b = start, end = start + len;
    for (const BlockSpan& s : blocked) {
        if (s.second < b || s.first >= end) continue;
        uint64_t first = std::max(s.first, b), last = std::min(s.second + 1, end);
        add_plan_segment(out, b, first - b, PLAN_FREE);
        add_plan_segment(out, first, last - first, PLAN_FIXED);
        b = last;
    }
    add_plan_segment(out, b, end - b, PLAN_FREE);
}

}  // namespace

std::vector<PlanSegment> classify_group(const std::vector<MapSegment>& map,
                                        const std::vector<uint8_t>& bitmap_used,
                                        const group_owners& owners,
                                        const std::vector<BlockSpan>& refused,
                                        const std::vector<BlockSpan>& blocked) {
    std::vector<PlanSegment> out;
    size_t next_refused = 0;
    for (const MapSegment& seg : map) {
        if (seg.kind == MAP_FREE) {
            add_free(&out, seg.start, seg.len, blocked);
            continue;
        }
        if (seg.kind != MAP_FILE) {
            add_plan_segment(&out, seg.start, seg.len, PLAN_FIXED);
            continue;
        }
        // File space block by block: owned data of a movable file, used in
        // the bitmap too, and not refused.
        for (uint64_t b = seg.start; b < seg.start + seg.len;) {
            PlanKind kind = PLAN_FIXED;
            uint64_t run = 1;
            uint32_t owner = 0;
            uint64_t lblk = 0;
            const owned_extent* e = b < bitmap_used.size() && bitmap_used[b]
                                            ? find_owner(owners, owners.base + b)
                                            : nullptr;
            if (e) {
                run = e->pblk + e->len - (owners.base + b);
                if (e->kind == OWNER_MOVABLE) {
                    kind = PLAN_MOVABLE;
                    owner = e->ino;
                    lblk = e->lblk + (owners.base + b - e->pblk);
                }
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
                if (r.first <= b) {
                    kind = PLAN_FIXED;
                    run = std::min(run, r.second - b + 1);
                } else {
                    run = std::min(run, r.first - b);
                }
            }
            if (kind != PLAN_MOVABLE) {
                owner = 0;
                lblk = 0;
            }
            add_plan_segment(&out, b, run, kind, owner, lblk);
            b += run;
        }
    }
    fix_edge_pieces(&out, owners.count);
    return out;
}

std::vector<PlanMove> plan_round(const std::vector<PlanSegment>& map, GroupPlan* plan,
                                 bool report_whole) {
    PlanParams params;
    params.report_whole = report_whole;
    bool owned = std::any_of(map.begin(), map.end(), [](const PlanSegment& s) {
        return s.kind == PLAN_MOVABLE && s.owner != 0;
    });
    if (owned) params.max_blocks_per_fragment = kWholeBlocksPerFragment;
    *plan = plan_group(map, params);
    if (plan->rounds.empty()) return {};
    return plan->rounds.front().moves;
}

}  // namespace vorta
