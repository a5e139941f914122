#include "defrag_range_plan.h"

#include <algorithm>

namespace vorta {

// Holes looked at per island before giving up on finding a placement.
static const unsigned kMaxHoleTries = 64;

namespace {

struct Hole {
    uint64_t len;
    uint64_t start;
    size_t index;  // in the map
    bool operator<(const Hole& o) const { return len != o.len ? len < o.len : start < o.start; }
};

struct Placement {
    uint64_t free_start;
    unsigned merged;
};

class Planner {
  public:
    explicit Planner(const std::vector<MapSegment>& map) : map_(map) {
        for (size_t i = 0; i < map.size(); i++)
            if (map[i].kind == MAP_FREE) holes_.push_back({map[i].len, map[i].start, i});
        std::sort(holes_.begin(), holes_.end());
    }

    // The best placement of island `i`, or merged 0 when none helps.
    Placement place(size_t i) const {
        const MapSegment& island = map_[i];
        unsigned free_sides = (is(i, -1, MAP_FREE) ? 1 : 0) + (is(i, +1, MAP_FREE) ? 1 : 0);
        Placement best = {0, 0};
        if (free_sides == 0) return best;

        // Filling a hole exactly removes it, on top of the island's old
        // blocks joining the free space on its sides. The island's own
        // neighbouring hole, filled, no longer touches the freed blocks.
        auto it = std::lower_bound(holes_.begin(), holes_.end(), Hole{island.len, 0, 0});
        unsigned tries = 0;
        for (; it != holes_.end() && it->len == island.len && tries < kMaxHoleTries;
             ++it, ++tries) {
            bool adjacent = it->index + 1 == i || it->index == i + 1;
            unsigned merged = adjacent ? free_sides - 1 : free_sides;
            if (merged > best.merged &&
                (is(it->index, -1, MAP_FILE) || is(it->index, +1, MAP_FILE)))
                best = {it->start, merged};
        }
        if (free_sides < 2 || best.merged >= free_sides - 1) return best;

        // Otherwise the smallest hole it fits, the donor against a file block
        // it can borrow: in the hole on the island's left only at that hole's
        // start, in the one on its right only at its end, or the old blocks
        // would not meet the rest of the free stretch.
        tries = 0;
        for (; it != holes_.end() && tries < kMaxHoleTries; ++it, ++tries) {
            size_t h = it->index;
            uint64_t left_end = it->start;
            uint64_t right_end = it->start + it->len - island.len;
            bool at_left = false, at_right = false;
            // The island's left hole and a hole with no file block on its
            // right both take the donor at their start.
            if (h + 1 == i)
                at_left = is(h, -1, MAP_FILE);  // NOLINT(bugprone-branch-clone)
            else if (h == i + 1)
                at_right = is(h, +1, MAP_FILE);
            else if (is(h, +1, MAP_FILE))
                at_right = true;
            else
                at_left = is(h, -1, MAP_FILE);
            if (!at_left && !at_right) continue;
            return Placement{at_right ? right_end : left_end, free_sides - 1};
        }
        return best;
    }

  private:
    bool is(size_t i, int side, MapKind kind) const {
        if (side < 0) return i > 0 && map_[i - 1].kind == kind;
        return i + 1 < map_.size() && map_[i + 1].kind == kind;
    }

    const std::vector<MapSegment>& map_;
    std::vector<Hole> holes_;
};

}  // namespace

bool plan_defrag_offer(const std::vector<MapSegment>& map, uint64_t max_island_blocks,
                       const std::function<bool(uint64_t, uint64_t)>& skip, DefragOffer* offer) {
    Planner planner(map);
    bool found = false;
    for (size_t i = 0; i < map.size(); i++) {
        const MapSegment& island = map[i];
        if (island.kind != MAP_FILE || island.len > max_island_blocks) continue;
        if (skip && skip(island.start, island.start + island.len - 1)) continue;
        Placement p = planner.place(i);
        if (p.merged == 0) continue;
        // Most fragments merged per block moved; the lower island on a tie.
        if (found && (uint64_t)p.merged * offer->length <= (uint64_t)offer->merged * island.len)
            continue;
        offer->free_start = p.free_start;
        offer->used_start = island.start;
        offer->length = island.len;
        offer->merged = p.merged;
        found = true;
    }
    return found;
}

}  // namespace vorta
