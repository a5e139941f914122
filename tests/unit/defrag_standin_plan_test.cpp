// The get-defrag-range stand-in's choice over fixture maps of a group: one
// character per block, '.' free, 'F' file space, 'M' fixed metadata.

#include <string>
#include <vector>

#include "defrag_range_plan.h"
#include "standin/group_visit.h"
#include "test_support.h"

using namespace vorta;

namespace {

// The block lookup's table size, which bounds the islands offered.
const uint64_t kMaxIsland = 130;

// Joins neighbouring blocks of one kind into a segment of start, length and kind: "MF..M" becomes
// fixed 0+1, file 1+1, free 2+2, fixed 4+1. Characters other than '.' and 'F' count as fixed.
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
    // First and last block of islands to leave out, both inclusive, so {11, 11} is a single block.
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    bool found;
    uint64_t free_start, used_start, length;
};

}  // namespace

// In "M....FF....F....M" moving either island joins two of the three free stretches. The one at 11
// costs one block and the one at 5 costs two, so 11 goes first, to block 4 beside the other
// island. With 11 skipped, 5-6 moves to 9-10.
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
        // An island is skipped when both ends match; overlapping one is not enough.
        auto skip = [&c](uint64_t first, uint64_t last) {
            for (const auto& s : c.skipped)
                if (s.first == first && s.second == last) return true;
            return false;
        };
        DefragOffer offer;
        bool found = plan_defrag_offer(parse_map(c.map), kMaxIsland, skip, &offer);
        ASSERT_EQ(c.found, found) << c.name;
        // The offer's fields are not looked at when no move was found.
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
    // A copy, because the moves are carried out on the string itself.
    for (std::string map : maps) {
        // Offers are followed until none is left. The bound keeps a plan that moves blocks back
        // and forth from looping forever.
        for (int step = 0; step < 20; step++) {
            DefragOffer offer;
            std::vector<MapSegment> segments = parse_map(map);
            if (!plan_defrag_offer(segments, kMaxIsland, nullptr, &offer)) break;
            unsigned before = 0, after = 0;
            for (const auto& s : segments) before += s.kind == MAP_FREE;
            for (uint64_t i = 0; i < offer.length; i++) {
                // Checked block by block before the map is changed, so an offer that touches
                // metadata or a block already taken fails here.
                ASSERT_EQ('F', map[offer.used_start + i]) << map;
                ASSERT_EQ('.', map[offer.free_start + i]) << map;
                map[offer.used_start + i] = '.';
                map[offer.free_start + i] = 'F';
            }
            // The map is parsed again because segments still describes it before the move.
            // "MF.F.FM" goes from two free stretches to one when block 1 moves to 4.
            for (const auto& s : parse_map(map)) after += s.kind == MAP_FREE;
            EXPECT_EQ(before - offer.merged, after) << map;
            // Needed besides the line above, which an offer that merges nothing could also meet.
            EXPECT_LT(after, before) << map;
        }
    }
}

// The planner's map from the live map, the bitmap and the owners: each
// movable segment names its file and logical block and stays one file's
// piece (a new segment where the file changes or its logical blocks jump),
// and a piece against the group's ends, which may continue in the next
// group, stays where it is.
TEST(DefragStandinPlanTest, ClassifyNamesOwnersOfPieces) {
    group_owners owners;
    owners.base = 1000;
    owners.count = 20;
    auto extent = [](uint64_t pblk, uint64_t lblk, uint32_t len, ext2_ino_t ino, uint8_t kind) {
        owned_extent e = {};
        e.pblk = pblk;
        e.lblk = lblk;
        e.len = len;
        e.ino = ino;
        e.kind = kind;
        return e;
    };
    owners.extents = {
            extent(1000, 7, 2, 11, OWNER_MOVABLE),   // blocks 0-1: file 11, at the group's start
            extent(1004, 0, 3, 12, OWNER_MOVABLE),   // 4-6: file 12
            extent(1007, 3, 2, 12, OWNER_MOVABLE),   // 7-8: file 12 again, continuing it
            extent(1009, 9, 2, 12, OWNER_MOVABLE),   // 9-10: file 12, logical blocks jump
            extent(1011, 0, 2, 13, OWNER_MOVABLE),   // 11-12: file 13
            extent(1013, 0, 1, 14, OWNER_METADATA),  // 13: a directory
            extent(1018, 0, 2, 15, OWNER_MOVABLE),   // 18-19: file 15, at the group's end
    };
    std::vector<MapSegment> map = {{0, 2, MAP_FILE},
                                   {2, 2, MAP_FREE},
                                   {4, 10, MAP_FILE},
                                   {14, 4, MAP_FREE},
                                   {18, 2, MAP_FILE}};
    std::vector<uint8_t> used(20, 1);
    for (uint64_t b : {2, 3, 14, 15, 16, 17}) used[b] = 0;
    std::vector<PlanSegment> out = classify_group(map, used, owners, {}, {});
    struct Want {
        uint64_t start, len;
        PlanKind kind;
        uint32_t owner;
        uint64_t lblk;
    };
    const std::vector<Want> want = {
            {0, 2, PLAN_FIXED, 0, 0},    {2, 2, PLAN_FREE, 0, 0},      {4, 5, PLAN_MOVABLE, 12, 0},
            {9, 2, PLAN_MOVABLE, 12, 9}, {11, 2, PLAN_MOVABLE, 13, 0}, {13, 1, PLAN_FIXED, 0, 0},
            {14, 4, PLAN_FREE, 0, 0},    {18, 2, PLAN_FIXED, 0, 0},
    };
    ASSERT_EQ(want.size(), out.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].start, out[i].start);
        EXPECT_EQ(want[i].len, out[i].len);
        EXPECT_EQ(want[i].kind, out[i].kind);
        EXPECT_EQ(want[i].owner, out[i].owner);
        EXPECT_EQ(want[i].lblk, out[i].lblk);
    }
}

// A piece at the group's first block that starts its file continues nothing
// in the group before: it stays movable, so a hole beside it has a
// neighbour to borrow and the round fills it. One that holds a later
// logical block may continue there, stays fixed, and the hole is left.
TEST(DefragStandinPlanTest, APieceStartingItsFileAtTheGroupsStartCanBeBorrowed) {
    // 'A' x64, "....", fixed, 'C' x8, "...", 'I' x2, "...", 'J' x2, free.
    struct Case {
        const char* name;
        uint64_t lblk_a;  // file A's logical block at the group's first block
        std::vector<PlanMove> moves;
    };
    const std::vector<Case> cases = {
            {"starts its file", 0, {{80, 64, 2}, {85, 66, 2}}},
            {"may continue before the group", 5, {{85, 77, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        group_owners owners;
        owners.base = 4096;
        owners.count = 1024;
        auto extent = [](uint64_t pblk, uint64_t lblk, uint32_t len, ext2_ino_t ino) {
            owned_extent e = {};
            e.pblk = 4096 + pblk;
            e.lblk = lblk;
            e.len = len;
            e.ino = ino;
            e.kind = OWNER_MOVABLE;
            return e;
        };
        owners.extents = {extent(0, c.lblk_a, 64, 11), extent(69, 0, 8, 13), extent(80, 0, 2, 14),
                          extent(85, 0, 2, 15)};
        std::vector<MapSegment> map = {{0, 64, MAP_FILE}, {64, 4, MAP_FREE}, {68, 1, MAP_FIXED},
                                       {69, 8, MAP_FILE}, {77, 3, MAP_FREE}, {80, 2, MAP_FILE},
                                       {82, 3, MAP_FREE}, {85, 2, MAP_FILE}, {87, 937, MAP_FREE}};
        std::vector<uint8_t> used(1024, 0);
        for (const auto& s : map)
            if (s.kind != MAP_FREE)
                std::fill(used.begin() + s.start, used.begin() + s.start + s.len, 1);
        GroupPlan plan;
        std::vector<PlanMove> moves = plan_round(classify_group(map, used, owners, {}, {}), &plan);
        ASSERT_EQ(c.moves.size(), moves.size());
        for (size_t i = 0; i < moves.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.moves[i].from, moves[i].from);
            EXPECT_EQ(c.moves[i].to, moves[i].to);
            EXPECT_EQ(c.moves[i].length, moves[i].length);
        }
    }
}
