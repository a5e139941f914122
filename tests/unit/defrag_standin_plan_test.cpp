// The get-defrag-range stand-in's choice over fixture maps of a group: one
// character per block, '.' free, 'F' file space, 'M' fixed metadata.

#include <string>
#include <vector>

#include "defrag_range_plan.h"
#include "test_support.h"

using namespace vorta;

namespace {

// The block lookup's table size, which bounds the islands offered.
const uint64_t kMaxIsland = 130;

std::vector<MapSegment> parse_map(const std::string& text) {
    std::vector<MapSegment> map;
    for (size_t i = 0; i < text.size(); i++) {
        MapKind kind = text[i] == '.' ? MAP_FREE : text[i] == 'F' ? MAP_FILE : MAP_FIXED;
        if (!map.empty() && map.back().kind == kind)
            map.back().len++;
        else
            map.push_back({i, 1, kind});
    }
    return map;
}

std::string times(char c, size_t n) { return std::string(n, c); }

struct Case {
    const char* name;
    std::string map;
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    bool found;
    uint64_t free_start, used_start, length;
};

}  // namespace

TEST(DefragStandinPlanTest, ChoosesTheMoveThatMergesMostPerBlock) {
    const std::vector<Case> cases = {
            {"no file space", "MM......", {}, false, 0, 0, 0},
            {"island walled in by metadata", "M.MFM.M", {}, false, 0, 0, 0},
            {"island into a hole that fits it exactly", "MF.F.FM", {}, true, 4, 1, 1},
            {"exact fit away from the island merges two", "M.F.M.FM", {}, true, 5, 2, 1},
            {"the smaller island wins per block", "M....FF....F....M", {}, true, 4, 11, 1},
            {"a left-over island is skipped", "M....FF....F....M", {{11, 11}}, true, 9, 5, 2},
            {"into the hole on its left, at that hole's start", "F...F..M", {}, true, 1, 4, 1},
            {"no borrowable neighbour next to any hole", "M...F...M", {}, false, 0, 0, 0},
            // The file space on the left is too long to be an island itself.
            {"island of 130 blocks",
             "M" + times('F', 140) + times('.', 200) + times('F', 130) + ".M",
             {},
             true,
             141,
             341,
             130},
            {"island of 131 blocks is too many pieces",
             "M" + times('F', 140) + times('.', 200) + times('F', 131) + ".M",
             {},
             false,
             0,
             0,
             0},
            {"every island skipped", "MF.F.FM", {{1, 1}, {3, 3}, {5, 5}}, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto skip = [&c](uint64_t first, uint64_t last) {
            for (const auto& s : c.skipped)
                if (s.first == first && s.second == last) return true;
            return false;
        };
        DefragOffer offer;
        bool found = plan_defrag_offer(parse_map(c.map), kMaxIsland, skip, &offer);
        ASSERT_EQ(c.found, found) << c.name;
        if (!found) continue;
        EXPECT_EQ(c.free_start, offer.free_start) << c.name;
        EXPECT_EQ(c.used_start, offer.used_start) << c.name;
        EXPECT_EQ(c.length, offer.length) << c.name;
    }
}

// Moving the offered island into the offered stretch, on the map itself,
// must leave fewer free fragments, as many fewer as the plan says.
TEST(DefragStandinPlanTest, OfferedMovesReallyMerge) {
    const std::vector<std::string> maps = {
            "MF.F.FM",
            "M.F.M.FM",
            "M....FF....F....M",
            "F...F..M",
            "MM.F..FF...F.F....FFF..F...M",
            "F.F.F.F.F.F.F.F.F.F",
    };
    for (std::string map : maps) {
        for (int step = 0; step < 20; step++) {
            DefragOffer offer;
            std::vector<MapSegment> segments = parse_map(map);
            if (!plan_defrag_offer(segments, kMaxIsland, nullptr, &offer)) break;
            unsigned before = 0, after = 0;
            for (const auto& s : segments) before += s.kind == MAP_FREE;
            for (uint64_t i = 0; i < offer.length; i++) {
                ASSERT_EQ('F', map[offer.used_start + i]) << map;
                ASSERT_EQ('.', map[offer.free_start + i]) << map;
                map[offer.used_start + i] = '.';
                map[offer.free_start + i] = 'F';
            }
            for (const auto& s : parse_map(map)) after += s.kind == MAP_FREE;
            EXPECT_EQ(before - offer.merged, after) << map;
            EXPECT_LT(after, before) << map;
        }
    }
}
