// The group planner over fixture maps, one character per block: '.' free,
// 'F' movable file data of no known owner, 'M' fixed, a lowercase letter a
// block of that file, the file's logical blocks in the order its letters
// appear (so "a.a" is one file in two extents). Every plan is carried out here by a
// simulator of the kernel's execution model, written apart from the planner:
// a move's source must be data, its target free blocks, apart from the
// source, next to data the donor placement can borrow (the block before the
// target or the one after it, inside the group); the blocks a move frees stay
// unusable ("pending") until the round's commit. Small maps are checked
// against an exhaustive search.

#include <stdint.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "defrag_range_plan.h"
#include "standin/group_plan.h"
#include "test_support.h"

using namespace vorta;

namespace {

bool is_file(char c) { return c >= 'a' && c <= 'z'; }
bool is_data(char c) { return c == 'F' || is_file(c); }

// Logical block of each block of a file, in the order of the map.
std::vector<uint64_t> logical_blocks(const std::string& text) {
    std::vector<uint64_t> lblk(text.size(), 0);
    uint64_t next[26] = {};
    for (size_t i = 0; i < text.size(); i++)
        if (is_file(text[i])) lblk[i] = next[text[i] - 'a']++;
    return lblk;
}

std::vector<PlanSegment> parse_map(const std::string& text,
                                   const std::vector<uint64_t>& lblk = {}) {
    std::vector<uint64_t> order = lblk.empty() ? logical_blocks(text) : lblk;
    std::vector<PlanSegment> map;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        PlanKind kind = c == '.' ? PLAN_FREE : is_data(c) ? PLAN_MOVABLE : PLAN_FIXED;
        uint32_t owner = is_file(c) ? (uint32_t)(c - 'a' + 1) : 0;
        if (!map.empty() && map.back().kind == kind && map.back().owner == owner &&
            (!owner || map.back().lblk + map.back().len == order[i]))
            map.back().len++;
        else
            map.push_back({i, 1, kind, owner, owner ? order[i] : 0});
    }
    return map;
}

// Extents of each file of `blocks` (a block's file and logical block in
// `owner`/`lblk`): runs that continue one another on disk and in the file.
std::vector<unsigned> file_extents(const std::vector<char>& owner,
                                   const std::vector<uint64_t>& lblk) {
    std::vector<unsigned> n(27, 0);
    for (size_t i = 0; i < owner.size(); i++) {
        if (!is_file(owner[i])) continue;
        if (i > 0 && owner[i - 1] == owner[i] && lblk[i - 1] + 1 == lblk[i]) continue;
        n[owner[i] - 'a' + 1]++;
    }
    return n;
}

std::string times(char c, size_t n) { return std::string(n, c); }

// `map` with free blocks after it up to `blocks`.
std::string group_tail(const std::string& map, size_t blocks) {
    return map + times('.', blocks - map.size());
}

unsigned free_runs(const std::string& blocks) {
    unsigned runs = 0;
    for (size_t i = 0; i < blocks.size(); i++)
        if (blocks[i] == '.' && (i == 0 || blocks[i - 1] != '.')) runs++;
    return runs;
}

struct Outcome {
    std::string error;  // empty when every move could be made
    std::string blocks;
    unsigned frags = 0;
    uint64_t moved = 0;
    // Files in more extents than before the round, or fewer; their extents.
    unsigned split = 0, joined = 0, extents_before = 0, extents_after = 0;
};

// Carries out `plan` on `map` round by round. '~' marks a pending block.
// A move carries each block's file and logical block along.
Outcome carry_out(const std::string& map, const GroupPlan& plan,
                  const std::vector<uint64_t>& lblk_of = {}) {
    Outcome o;
    std::string b = map;
    uint64_t n = b.size();
    std::vector<uint64_t> lblk = lblk_of.empty() ? logical_blocks(map) : lblk_of;
    std::vector<char> owner(map.begin(), map.end());
    std::vector<unsigned> extents_first = file_extents(owner, lblk);
    auto is_data = [&](uint64_t i) { return i < n && ::is_data(b[i]); };
    for (size_t r = 0; r < plan.rounds.size() && o.error.empty(); r++) {
        for (size_t k = 0; k < plan.rounds[r].moves.size(); k++) {
            const PlanMove& m = plan.rounds[r].moves[k];
            std::string where = "round " + std::to_string(r) + " move " + std::to_string(k) + " (" +
                                std::to_string(m.from) + " -> " + std::to_string(m.to) + " x" +
                                std::to_string(m.length) + "): ";
            if (m.length == 0 || m.from > n || m.length > n - m.from || m.to > n ||
                m.length > n - m.to) {
                o.error = where + "out of the group";
                break;
            }
            if (m.from < m.to + m.length && m.to < m.from + m.length) {
                o.error = where + "target overlaps source";
                break;
            }
            bool ok = true;
            for (uint64_t i = 0; i < m.length; i++) {
                if (!::is_data(b[m.from + i])) ok = false;
            }
            if (!ok) {
                o.error = where + "source not all data";
                break;
            }
            for (uint64_t i = 0; i < m.length; i++) {
                if (b[m.to + i] != '.') ok = false;
            }
            if (!ok) {
                o.error = where + "target not all free";
                break;
            }
            if (!((m.to > 0 && is_data(m.to - 1)) || is_data(m.to + m.length))) {
                o.error = where + "no borrowable neighbour";
                break;
            }
            for (uint64_t i = 0; i < m.length; i++) {
                b[m.to + i] = b[m.from + i];
                owner[m.to + i] = owner[m.from + i];
                lblk[m.to + i] = lblk[m.from + i];
                b[m.from + i] = '~';
                owner[m.from + i] = '.';
            }
            o.moved += m.length;
        }
        for (auto& c : b)
            if (c == '~') c = '.';
        std::vector<unsigned> extents_now = file_extents(owner, lblk);
        for (size_t f = 1; f < extents_now.size(); f++) {
            o.split += extents_now[f] > extents_first[f];
            o.joined += extents_now[f] < extents_first[f];
        }
        if (r + 1 < plan.rounds.size()) extents_first = extents_now;
    }
    std::vector<unsigned> before = file_extents(std::vector<char>(map.begin(), map.end()),
                                                lblk_of.empty() ? logical_blocks(map) : lblk_of);
    std::vector<unsigned> after = file_extents(owner, lblk);
    for (size_t f = 1; f < before.size(); f++) {
        o.extents_before += before[f];
        o.extents_after += after[f];
    }
    o.blocks = b;
    o.frags = free_runs(b);
    return o;
}

// The least free runs of any arrangement of the data over the non-fixed blocks.
unsigned brute_limit(const std::string& map) {
    std::vector<size_t> open;
    size_t data = 0;
    for (size_t i = 0; i < map.size(); i++) {
        if (map[i] != 'M') open.push_back(i);
        if (map[i] == 'F') data++;
    }
    std::vector<char> pick(open.size(), 0);
    std::fill(pick.end() - (long)data, pick.end(), 1);
    unsigned best = UINT32_MAX;
    do {
        std::string b = map;
        for (size_t k = 0; k < open.size(); k++) b[open[k]] = pick[k] ? 'F' : '.';
        best = std::min(best, free_runs(b));
    } while (std::next_permutation(pick.begin(), pick.end()));
    return best;
}

struct Reach {
    unsigned frags;   // the least free runs moves can reach
    uint64_t blocks;  // the fewest blocks moved to reach it
};

// Every state moves can reach, one block a move (a move of several blocks
// is that many one-block moves made from its borrowed side, so the fewest
// blocks are the same), a commit between any two moves allowed and free.
Reach brute_reach(const std::string& map) {
    std::vector<size_t> open;
    for (size_t i = 0; i < map.size(); i++)
        if (map[i] != 'M') open.push_back(i);
    size_t n = open.size();
    // Two bits a non-fixed block: 0 free, 1 data, 2 pending.
    auto encode = [&](const std::string& b) {
        uint32_t code = 0;
        for (size_t k = 0; k < n; k++)
            code |= (uint32_t)(b[open[k]] == 'F' ? 1 : b[open[k]] == 'p' ? 2 : 0) << (2 * k);
        return code;
    };
    auto decode = [&](uint32_t code) {
        std::string b = map;
        for (size_t k = 0; k < n; k++) {
            uint32_t v = (code >> (2 * k)) & 3;
            b[open[k]] = v == 1 ? 'F' : v == 2 ? 'p' : '.';
        }
        return b;
    };
    std::vector<uint32_t> dist((size_t)1 << (2 * n), UINT32_MAX);
    std::deque<uint32_t> queue;
    uint32_t start = encode(map);
    dist[start] = 0;
    queue.push_back(start);
    Reach best = {UINT32_MAX, UINT64_MAX};
    while (!queue.empty()) {
        uint32_t code = queue.front();
        queue.pop_front();
        std::string b = decode(code);
        uint32_t d = dist[code];
        std::string settled = b;
        for (auto& c : settled)
            if (c == 'p') c = '.';
        unsigned frags = free_runs(settled);
        if (frags < best.frags || (frags == best.frags && d < best.blocks)) best = {frags, d};
        uint32_t commit = encode(settled);
        if (dist[commit] > d) {
            dist[commit] = d;
            queue.push_front(commit);
        }
        auto is_data = [&](size_t i) { return i < b.size() && b[i] == 'F'; };
        for (size_t s = 0; s < b.size(); s++) {
            if (b[s] != 'F') continue;
            for (size_t t = 0; t < b.size(); t++) {
                if (b[t] != '.' || !((t > 0 && is_data(t - 1)) || is_data(t + 1))) continue;
                std::string next = b;
                next[t] = 'F';
                next[s] = 'p';
                uint32_t c = encode(next);
                if (dist[c] > d + 1) {
                    dist[c] = d + 1;
                    queue.push_back(c);
                }
            }
        }
    }
    return best;
}

// brute_reach with files kept whole: every state single-block moves reach
// (a commit between any two), counted only where no file ends in more
// extents than it had. Each data block keeps its identity.
Reach brute_reach_whole(const std::string& map) {
    std::vector<uint64_t> lblk = logical_blocks(map);
    std::vector<char> id_owner;
    std::vector<uint64_t> id_lblk;
    std::string start(map.size(), 0);
    for (size_t i = 0; i < map.size(); i++) {
        if (map[i] == 'M') {
            start[i] = 1;
        } else if (is_data(map[i])) {
            start[i] = (char)(3 + id_owner.size());
            id_owner.push_back(map[i]);
            id_lblk.push_back(lblk[i]);
        }
    }
    auto extents = [&](const std::string& st) {
        std::vector<char> o(st.size(), '.');
        std::vector<uint64_t> l(st.size(), 0);
        for (size_t i = 0; i < st.size(); i++)
            if ((unsigned char)st[i] >= 3) {
                o[i] = id_owner[(unsigned char)st[i] - 3];
                l[i] = id_lblk[(unsigned char)st[i] - 3];
            }
        return file_extents(o, l);
    };
    std::vector<unsigned> first = extents(start);
    std::map<std::string, uint64_t> dist;
    std::deque<std::string> queue;
    dist[start] = 0;
    queue.push_back(start);
    Reach best = {UINT32_MAX, UINT64_MAX};
    while (!queue.empty()) {
        std::string b = queue.front();
        queue.pop_front();
        uint64_t d = dist[b];
        std::string settled = b;
        for (auto& c : settled)
            if (c == 2) c = 0;
        std::string text(settled.size(), '.');
        for (size_t i = 0; i < settled.size(); i++) text[i] = settled[i] == 0 ? '.' : 'M';
        std::vector<unsigned> now = extents(settled);
        bool whole = true;
        for (size_t f = 0; f < now.size(); f++) whole = whole && now[f] <= first[f];
        unsigned frags = free_runs(text);
        if (whole && (frags < best.frags || (frags == best.frags && d < best.blocks)))
            best = {frags, d};
        auto it = dist.find(settled);
        if (it == dist.end() || it->second > d) {
            dist[settled] = d;
            queue.push_front(settled);
        }
        auto data = [&](size_t i) { return i < b.size() && (unsigned char)b[i] >= 3; };
        for (size_t s = 0; s < b.size(); s++) {
            if (!data(s)) continue;
            for (size_t t = 0; t < b.size(); t++) {
                if (b[t] != 0 || !((t > 0 && data(t - 1)) || data(t + 1))) continue;
                std::string next = b;
                next[t] = b[s];
                next[s] = 2;
                auto n = dist.find(next);
                if (n == dist.end() || n->second > d + 1) {
                    dist[next] = d + 1;
                    queue.push_back(next);
                }
            }
        }
    }
    return best;
}

PlanParams unbounded() {
    PlanParams p;
    p.max_blocks_per_fragment = 0;
    return p;
}

std::string random_map(std::mt19937* rng, size_t len, unsigned free_pct, unsigned fixed_pct) {
    std::string m(len, '.');
    std::uniform_int_distribution<unsigned> pct(0, 99);
    for (auto& c : m) {
        unsigned r = pct(*rng);
        c = r < fixed_pct ? 'M' : r < fixed_pct + free_pct ? '.' : 'F';
    }
    return m;
}

PlanParams bounded(uint64_t blocks) {
    PlanParams p;
    p.max_blocks_per_fragment = blocks;
    return p;
}

// The fewest blocks any sequence of moves needs to leave a compartment
// bounded by fixed blocks or the group's ends with one free run: whatever
// data lies in the run's final place moves, and the run is as long as the
// free space, so the best place is the stretch of that length holding the
// least data.
uint64_t one_run_bound(const std::string& map) {
    size_t free = std::count(map.begin(), map.end(), '.');
    size_t best = SIZE_MAX, data = 0;
    for (size_t i = 0; i < map.size(); i++) {
        data += map[i] == 'F';
        if (i >= free) data -= map[i - free] == 'F';
        if (i + 1 >= free) best = std::min(best, data);
    }
    return best;
}

// What every plan must satisfy on `map`, whatever its bound.
void check_plan(const std::string& map, const GroupPlan& plan, const PlanParams& params,
                const std::vector<uint64_t>& lblk = {}) {
    Outcome o = carry_out(map, plan, lblk);
    ASSERT_EQ("", o.error) << map;
    // No file ends in more extents; the plan counts what it joins.
    EXPECT_EQ(0u, o.split) << map;
    EXPECT_EQ(0u, plan.files_split) << map;
    EXPECT_EQ(o.joined, plan.files_joined) << map;
    EXPECT_EQ(o.extents_before, plan.file_extents_before) << map;
    EXPECT_EQ(o.extents_after, plan.file_extents_after) << map;
    EXPECT_EQ(free_runs(map), plan.frags_before) << map;
    EXPECT_EQ(o.frags, plan.frags_after) << map;
    EXPECT_EQ(o.moved, plan.blocks_moved) << map;
    EXPECT_LE(plan.frags_limit, plan.frags_reachable) << map;
    EXPECT_LE(plan.frags_reachable, plan.frags_after) << map;
    EXPECT_LE(plan.frags_after, plan.frags_before) << map;
    for (const auto& r : plan.rounds) EXPECT_FALSE(r.moves.empty()) << map;
    if (plan.rounds.empty()) {
        EXPECT_EQ(plan.frags_before, plan.frags_after) << map;
        EXPECT_EQ(0u, plan.blocks_moved) << map;
    } else {
        // A plan is only made when it pays at its own price.
        EXPECT_LT(plan.frags_after, plan.frags_before) << map;
        if (params.max_blocks_per_fragment) {
            EXPECT_LT((double)plan.frags_after +
                              (double)plan.blocks_moved / (double)params.max_blocks_per_fragment,
                      (double)plan.frags_before)
                    << map;
        }
    }
}

struct Fixture {
    const char* name;
    std::string map;
    uint64_t bound;  // max_blocks_per_fragment, 0 none
    unsigned after;
    uint64_t moved;
};

}  // namespace

// The limit against every arrangement of the data, what the borrow rule
// allows against every state moves can reach.
TEST(GroupPlanTest, LimitsAgreeWithExhaustiveSearch) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<size_t> len(1, 14);
    for (int i = 0; i < 400; i++) {
        std::string map = random_map(&rng, len(rng), 40 + i % 20, i % 4 == 0 ? 0 : 15);
        auto segments = parse_map(map);
        EXPECT_EQ(brute_limit(map), free_fragment_limit(segments)) << map;
        size_t open = std::count_if(map.begin(), map.end(), [](char c) { return c != 'M'; });
        if (open <= 8) {
            EXPECT_EQ(brute_reach(map).frags, free_fragment_reachable(segments)) << map;
        }
        EXPECT_EQ(free_runs(map), count_free_fragments(segments)) << map;
    }
    // A compartment without data never receives any: the limit fills the
    // small one on the left, the borrow rule cannot.
    auto segments = parse_map("M.MFF..FFF");
    EXPECT_EQ(1u, free_fragment_limit(segments));
    EXPECT_EQ(2u, free_fragment_reachable(segments));
}

// With no bound, small maps end where the exhaustive search ends, for the
// blocks it needs.
TEST(GroupPlanTest, SmallMapsReachTheOptimum) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> len(3, 11);
    unsigned maps = 0, optimal = 0;
    uint64_t over = 0;
    for (int i = 0; i < 800 && maps < 300; i++) {
        std::string map = random_map(&rng, len(rng), 45, 12);
        size_t open = std::count_if(map.begin(), map.end(), [](char c) { return c != 'M'; });
        if (open > 8) continue;
        maps++;
        GroupPlan plan = plan_group(parse_map(map), unbounded());
        check_plan(map, plan, unbounded());
        Reach best = brute_reach(map);
        EXPECT_EQ(best.frags, plan.frags_after) << map;
        EXPECT_GE(plan.blocks_moved, best.blocks) << map;
        optimal += plan.blocks_moved == best.blocks;
        over += plan.blocks_moved - std::min(plan.blocks_moved, best.blocks);
    }
    // The search behind the plan is not exhaustive; on these maps it misses
    // the fewest blocks nowhere, and on others by a block in a thousand.
    EXPECT_GE(optimal * 100, maps * 99) << over << " blocks over the optimum";
}

TEST(GroupPlanTest, FixturesWithKnownOptimum) {
    const std::string big = times('F', 3000);
    const std::vector<Fixture> cases = {
            // Nothing to gain.
            {"already one run", "MFFF....FFM", 0, 1, 0},
            {"free space in one run at the end", "FFFF....", 0, 1, 0},
            {"only fixed and free", "M..M.M..", 0, 3, 0},
            {"the empty compartment is the only other run", "M.MFF..FFF", 0, 2, 0},
            // One island into a hole of its length: two fragments.
            {"exact fit", "MFF.FF..F..FFM", 0, 1, 1},
            // The island beside a short hole rotates into it from its far
            // end, one block, where sliding it would move all six.
            {"hole shorter than the island beside it", "M.FFFFFF......M", 0, 1, 1},
            // Holes of two between islands of three: no island fits any hole,
            // yet filling each hole from the next island's far end carries
            // the free space to the end.
            {"no island fits any hole", "M..FFF..FFF..FFF..FFF....M", 0, 1,
             one_run_bound("..FFF..FFF..FFF..FFF....")},
            // Islands of thousands of blocks around a hole of ten.
            {"large islands", "M" + big + times('.', 10) + big + times('.', 5000) + "M", 64, 1, 10},
            {"large islands, the hole between them too dear",
             "M" + big + times('.', 600) + big + times('.', 600) + "M", 512, 2, 0},
            {"large islands, no bound", "M" + big + times('.', 600) + big + times('.', 600) + "M",
             0, 1, 600},
            // Fixed islands split the group; the first part is filled from
            // the second, which empties; the third has one run already.
            {"unmovable islands", "F.FM.F.MF..F", 0, 2, 1},
            // The small compartment fills from the large one.
            {"a compartment filled", "MF.MF....", 0, 1, 1},
            // The middle compartment has no data and keeps its fragment; the
            // right one is filled from the left one.
            {"compartment that cannot receive", "F.F.FM...MF..F", 0, 2, 2},
            // The data must walk to the group's end: no free block beside
            // the target touches data.
            {"walk to the end", "..F..", 0, 1, 2},
            // Layouts that end in as many fragments differ in blocks moved:
            // the fewest wins, not the first found.
            {"layouts ranked by their blocks too", "F..FF.F.....FF.FFFFFFFFF.FFFFF.F.FF.F", 8, 1,
             6},
    };
    for (const auto& c : cases) {
        PlanParams params = bounded(c.bound);
        GroupPlan plan = plan_group(parse_map(c.map), params);
        SCOPED_TRACE(c.name);
        check_plan(c.map, plan, params);
        EXPECT_EQ(c.after, plan.frags_after);
        EXPECT_EQ(c.moved, plan.blocks_moved);
        // The expectations of the small ones are the exhaustive search's.
        size_t open = std::count_if(c.map.begin(), c.map.end(), [](char b) { return b != 'M'; });
        if (c.bound == 0 && open <= 10) {
            Reach best = brute_reach(c.map);
            EXPECT_EQ(best.frags, c.after);
            EXPECT_EQ(best.blocks, c.moved);
        }
    }
}

// The landed choice moves an island only into a hole that holds it whole;
// on these maps it finds nothing, the plan reaches one run.
TEST(GroupPlanTest, WhereTheGreedyChoiceIsStuck) {
    const std::vector<std::string> maps = {
            "M..FFF..FFF..FFF..FFFM",
            "M." + times('F', 6) + "." + times('F', 6) + "." + times('F', 6) + "M",
            // Islands too large for the landed choice to offer at all.
            "M" + times('F', 400) + "." + times('F', 400) + ".." + times('F', 400) +
                    times('.', 300) + "M",
    };
    for (const auto& map : maps) {
        std::vector<MapSegment> landed;
        for (const auto& s : parse_map(map))
            landed.push_back({s.start, s.len,
                              s.kind == PLAN_FREE      ? MAP_FREE
                              : s.kind == PLAN_MOVABLE ? MAP_FILE
                                                       : MAP_FIXED});
        DefragOffer offer;
        EXPECT_FALSE(plan_defrag_offer(landed, 130, nullptr, &offer)) << map;
        GroupPlan plan = plan_group(parse_map(map), unbounded());
        check_plan(map, plan, unbounded());
        EXPECT_EQ(1u, plan.frags_after) << map;
        EXPECT_EQ(one_run_bound(map.substr(1, map.size() - 2)), plan.blocks_moved) << map;
    }
}

// The moves of a rotation, as the stand-in will make them.
TEST(GroupPlanTest, MovesOfARotation) {
    GroupPlan plan = plan_group(parse_map("M.FFFFFF......M"), unbounded());
    ASSERT_EQ(1u, plan.rounds.size());
    ASSERT_EQ(1u, plan.rounds[0].moves.size());
    const PlanMove& m = plan.rounds[0].moves[0];
    EXPECT_EQ(7u, m.from);
    EXPECT_EQ(1u, m.to);
    EXPECT_EQ(1u, m.length);
}

// The order of moves: an island into a hole of its length first (two
// fragments for its length), then holes in ascending length.
TEST(GroupPlanTest, OrderOfMoves) {
    std::string map = "MFFFF..FFF.FF...FF" + times('.', 40) + "M";
    GroupPlan plan = plan_group(parse_map(map), unbounded());
    check_plan(map, plan, unbounded());
    ASSERT_EQ(1u, plan.rounds.size());
    const auto& moves = plan.rounds[0].moves;
    ASSERT_FALSE(moves.empty());
    ASSERT_EQ(2u, moves.size());
    // The hole of two takes the island of two whole, then the hole of one
    // takes the end of the island beside the large hole.
    EXPECT_EQ(16u, moves[0].from);
    EXPECT_EQ(5u, moves[0].to);
    EXPECT_EQ(2u, moves[0].length);
    EXPECT_EQ(12u, moves[1].from);
    EXPECT_EQ(10u, moves[1].to);
    EXPECT_EQ(1u, moves[1].length);
}

// A bound that grows never leaves more fragments, and no bound at all ends at
// the reachable limit.
TEST(GroupPlanTest, BoundsTradeFragmentsForBlocks) {
    std::mt19937 rng(5);
    for (int i = 0; i < 40; i++) {
        std::string map = random_map(&rng, 300, 40, 3);
        GroupPlan prev = plan_group(parse_map(map), bounded(1));
        check_plan(map, prev, bounded(1));
        for (uint64_t bound : {4, 16, 64, 256}) {
            GroupPlan plan = plan_group(parse_map(map), bounded(bound));
            check_plan(map, plan, bounded(bound));
            EXPECT_LE(plan.frags_after, prev.frags_after) << map << " bound " << bound;
            prev = plan;
        }
        GroupPlan all = plan_group(parse_map(map), unbounded());
        check_plan(map, all, unbounded());
        EXPECT_EQ(all.frags_reachable, all.frags_after) << map;
    }
}

// Random maps of every shape: executable, no worse, blocks as claimed; with
// no bound at the reachable limit.
TEST(GroupPlanTest, RandomMapsCarryOut) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<size_t> len(1, 2000);
    for (int i = 0; i < 120; i++) {
        unsigned free_pct = 10 + i % 70, fixed_pct = i % 5 == 0 ? 0 : i % 13;
        std::string map = random_map(&rng, len(rng), free_pct, fixed_pct);
        // Runs rather than single blocks in half of them.
        if (i % 2) {
            std::string runs;
            for (char c : map) runs += std::string(1 + rng() % 40, c);
            map = runs.substr(0, 4000);
        }
        for (const PlanParams& params : {bounded(8), PlanParams(), unbounded()}) {
            GroupPlan plan = plan_group(parse_map(map), params);
            check_plan(map, plan, params);
            if (params.max_blocks_per_fragment == 0) {
                EXPECT_EQ(plan.frags_reachable, plan.frags_after) << map;
            }
        }
    }
}

// A group of 32768 blocks in 2000 segments, as the stand-in sees them.
TEST(GroupPlanTest, FullGroup) {
    std::mt19937 rng(9);
    std::string map;
    while (map.size() < 32768) {
        char c = map.size() / 16 % 2 ? '.' : (rng() % 30 ? 'F' : 'M');
        map += std::string(std::min<size_t>(32768 - map.size(), 1 + rng() % 31), c);
    }
    for (const PlanParams& params : {PlanParams(), unbounded()}) {
        GroupPlan plan = plan_group(parse_map(map), params);
        check_plan(map, plan, params);
        EXPECT_GT(plan.frags_before, 500u);
    }
    GroupPlan plan = plan_group(parse_map(map), unbounded());
    EXPECT_EQ(plan.frags_reachable, plan.frags_after);
}

// Maps as they may come: out of order, overlapping, with gaps, empty, too
// large, of unknown kinds.
TEST(GroupPlanTest, MapsOfAnyForm) {
    // Out of order and split: the same plan as the tidy map.
    std::vector<PlanSegment> tidy = parse_map("F.F.FF..F");
    std::vector<PlanSegment> messy = tidy;
    std::reverse(messy.begin(), messy.end());
    messy.push_back({3, 0, PLAN_MOVABLE});
    GroupPlan a = plan_group(tidy, unbounded()), b = plan_group(messy, unbounded());
    EXPECT_EQ(a.frags_after, b.frags_after);
    EXPECT_EQ(a.blocks_moved, b.blocks_moved);

    // A block described twice takes the stricter kind; one left out is
    // fixed.
    std::vector<PlanSegment> overlapping = {
            {0, 6, PLAN_FREE}, {2, 1, PLAN_MOVABLE}, {4, 1, PLAN_FIXED}};  // "..F.M."
    EXPECT_EQ(3u, count_free_fragments(overlapping));
    EXPECT_EQ(1u, free_fragment_limit(overlapping));
    EXPECT_EQ(2u, free_fragment_reachable(overlapping));
    GroupPlan o = plan_group(overlapping, unbounded());
    check_plan("..F.M.", o, unbounded());
    EXPECT_EQ(2u, o.frags_after);
    std::vector<PlanSegment> gap = {{0, 2, PLAN_FREE}, {3, 2, PLAN_FREE}};  // "..M.."
    EXPECT_EQ(2u, count_free_fragments(gap));
    EXPECT_EQ(2u, free_fragment_reachable(gap));
    EXPECT_TRUE(plan_group(gap, unbounded()).rounds.empty());

    // Nothing at all.
    GroupPlan empty = plan_group({}, PlanParams());
    EXPECT_EQ(0u, empty.frags_before);
    EXPECT_TRUE(empty.rounds.empty());

    // The largest group is planned; one block more is refused, with zero
    // counts.
    std::vector<PlanSegment> largest = {{0, 1, PLAN_MOVABLE},
                                        {1, 2, PLAN_FREE},
                                        {3, kMaxPlanBlocks - 4, PLAN_MOVABLE},
                                        {kMaxPlanBlocks - 1, 1, PLAN_FREE}};
    GroupPlan l = plan_group(largest, unbounded());
    EXPECT_EQ(2u, l.frags_before);
    EXPECT_EQ(1u, l.frags_after);
    std::vector<PlanSegment> huge = {{0, kMaxPlanBlocks + 1, PLAN_FREE}};
    GroupPlan h = plan_group(huge, PlanParams());
    EXPECT_EQ(0u, h.frags_before);
    EXPECT_TRUE(h.rounds.empty());
    std::vector<PlanSegment> wrapping = {{UINT64_MAX - 1, 4, PLAN_FREE}};
    EXPECT_EQ(0u, plan_group(wrapping, PlanParams()).frags_before);

    // A kind outside the enumeration is fixed: "FFM.." has its data in a
    // full compartment and its free space in one without data.
    std::vector<PlanSegment> odd = {{0, 2, PLAN_MOVABLE}, {2, 1, (PlanKind)3}, {3, 2, PLAN_FREE}};
    EXPECT_EQ(1u, count_free_fragments(odd));
    EXPECT_EQ(1u, free_fragment_limit(odd));
    EXPECT_TRUE(plan_group(odd, unbounded()).rounds.empty());
}

namespace {

// A map of files: islands of one to three files' pieces between holes, some
// files in two pieces far apart, fixed blocks here and there.
std::string random_file_map(std::mt19937* rng, size_t len, unsigned files) {
    std::string m;
    std::uniform_int_distribution<unsigned> pct(0, 99);
    while (m.size() < len) {
        unsigned r = pct(*rng);
        size_t run = 1 + (*rng)() % 4;
        char c = r < 8 ? 'M' : r < 50 ? '.' : (char)('a' + (*rng)() % files);
        m += std::string(run, c);
    }
    return m.substr(0, len);
}

}  // namespace

// With owners known, every plan keeps every file whole, counts what it
// joins, and ends no better than the exhaustive search that keeps files
// whole over any number of rounds; on most maps it ends where that does.
TEST(GroupPlanTest, FilesStayWholeOnSmallMaps) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<size_t> len(3, 11);
    unsigned maps = 0, optimal = 0;
    for (int i = 0; i < 3000 && maps < 250; i++) {
        std::string map = random_file_map(&rng, len(rng), 3);
        size_t open = std::count_if(map.begin(), map.end(), [](char c) { return c != 'M'; });
        size_t data = std::count_if(map.begin(), map.end(), is_file);
        if (open > 8 || data == 0 || data > 5) continue;
        maps++;
        GroupPlan plan = plan_group(parse_map(map), unbounded());
        check_plan(map, plan, unbounded());
        Reach best = brute_reach_whole(map);
        EXPECT_LE(best.frags, plan.frags_after) << map;
        EXPECT_LE(plan.frags_reachable, best.frags) << map;
        optimal += plan.frags_after == best.frags;
    }
    EXPECT_GE(optimal * 100, maps * 90) << optimal << " of " << maps;
}

struct FileFixture {
    const char* name;
    std::string map;
    unsigned after;
    uint64_t moved;
    unsigned joined;
};

TEST(GroupPlanTest, FixturesWithFiles) {
    const std::vector<FileFixture> cases = {
            // The rotation of an island of one file would cut it: the file
            // moves whole into the hole that holds it.
            {"no rotation through a file", "M.aaaaaa......M", 1, 6, 0},
            // An island of two files rotates by the one at its far end.
            {"rotation by a whole file", "M..aaaabb......M", 1, 2, 0},
            // A hole between two files that stay takes a file that fits it
            // exactly, not pieces of a longer one.
            {"exact fit from a longer island", "Mbb..aaaa.cc......M", 1, 2, 0},
            // The file's second piece fills the hole beside its first.
            {"pieces put back together", "Maa..bbaa...M", 1, 2, 1},
            // The hole of one takes nothing; the file beside it moves on.
            {"a file shifts into the hole beyond it", "Maa.bb..cccM", 1, 2, 0},
            // A file between two holes shorter than itself stays.
            {"nothing fits", "Maa.bbbb.cccc.ddM", 3, 0, 0},
            // Two islands fill the hole beside a file at the group's start
            // exactly, the second against the first where it went; the rest
            // of the group ends one free run.
            {"two islands into one hole",
             group_tail(times('a', 64) + "....M" + times('c', 8) + "...ii...jj", 1024), 1, 4, 0},
            // The same with that file fixed (a piece that may continue in the
            // group before): the hole has nothing to borrow, and the
            // three-block hole takes one island, not both.
            {"the same hole with nothing to borrow",
             group_tail(times('M', 64) + "....M" + times('c', 8) + "...ii...jj", 1024), 3, 2, 0},
            // The hole between two files that stay takes the file at the end
            // of the island beside the free run, whose blocks join that run.
            {"a hole filled from an island's end", "Maaaaaaaa..bbbbbbbbcc.dddddddd.........M", 2, 2,
             0},
            // No run of pieces at one island's end fits the hole of five;
            // the two at the ends of two islands do, one against the other.
            {"a hole filled from two islands' ends", "Maaaaaaaa.....bbbbbbbbcc.dddddddddeee......M",
             2, 5, 0},
            // The file at the end of the island beside the hole of three
            // fills the hole of two; the hole of three, no longer between
            // data, takes nothing (the file of three would leave a hole of
            // two there).
            {"a hole whose neighbour filled another",
             "Maaaaaaaa..bbbbbbbb...ccdddddddd..eeeffffffffM", 2, 2, 0},
            // An island between two holes goes whole to the free run beyond,
            // against the data there: the holes join where it was.
            {"an island between two holes moves whole", "Maaaaaaaa.bbb.cccccccc.......M", 2, 3, 0},
            // A file of one block, with nothing beside it to borrow, walks
            // to the group's end a block at a time.
            {"a file of one block walks", "..a..", 1, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPlan plan = plan_group(parse_map(c.map), unbounded());
        check_plan(c.map, plan, unbounded());
        EXPECT_EQ(c.after, plan.frags_after);
        EXPECT_EQ(c.moved, plan.blocks_moved);
        EXPECT_EQ(c.joined, plan.files_joined);
        size_t open = std::count_if(c.map.begin(), c.map.end(), [](char b) { return b != 'M'; });
        if (open <= 8) {
            EXPECT_EQ(brute_reach_whole(c.map).frags, c.after);
        }
    }
}

// The moves a plan adds after its matching are made only where they pay at
// the plan's bound: a fragment for the two blocks of a file, or the three of
// an island.
TEST(GroupPlanTest, AddedMovesKeepToTheBound) {
    struct Case {
        std::string map;
        uint64_t bound;
        unsigned after;
        uint64_t moved;
    };
    const std::string hole = "Maaaaaaaa..bbbbbbbbcc.dddddddd.........M";
    const std::string island = "Maaaaaaaa.bbb.cccccccc.......M";
    const Case cases[] = {
            {hole, 2, 3, 0},
            {hole, 3, 2, 2},
            {island, 3, 3, 0},
            {island, 4, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map + " bound " + std::to_string(c.bound));
        GroupPlan plan = plan_group(parse_map(c.map), bounded(c.bound));
        check_plan(c.map, plan, bounded(c.bound));
        EXPECT_EQ(c.after, plan.frags_after);
        EXPECT_EQ(c.moved, plan.blocks_moved);
    }
}

// Large maps of files, split files among them: executable, whole, joins
// counted; a file laid out of order on disk is put back in order when its
// pieces move.
TEST(GroupPlanTest, RandomFileMapsCarryOut) {
    std::mt19937 rng(23);
    std::uniform_int_distribution<size_t> len(20, 3000);
    unsigned joined = 0;
    for (int i = 0; i < 60; i++) {
        std::string map = random_file_map(&rng, len(rng), 26);
        std::vector<uint64_t> lblk = logical_blocks(map);
        // Some files with their logical blocks in reverse on disk.
        if (i % 3 == 0)
            for (size_t k = 0; k < map.size(); k++)
                if (is_file(map[k]) && map[k] % 2) lblk[k] = 1000000 - lblk[k];
        for (const PlanParams& params : {bounded(8), PlanParams(), unbounded()}) {
            GroupPlan plan = plan_group(parse_map(map, lblk), params);
            check_plan(map, plan, params, lblk);
            if (params.max_blocks_per_fragment == 0) joined += plan.files_joined;
        }
    }
    EXPECT_GT(joined, 0u);
}
