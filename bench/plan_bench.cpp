// The group planner over random maps shaped like an aged group of 32768
// blocks (about 2000 segments: islands and holes of mixed sizes, the group's
// metadata at its start in one group of four, a scattering of fixed blocks),
// against the landed greedy get-defrag-range choice (plan_defrag_offer)
// repeated on the same maps until it offers nothing: time per plan, free
// fragments before, after, at the limit and at what the borrow rule lets
// moves reach, blocks moved, blocks moved per fragment removed, moves, and
// the most heap one plan held (over what was held before it). The
// planner runs once per bound on blocks per fragment; the rows in between
// give what the last fragments cost. Last, the smallest bound that leaves no
// more fragments than the landed choice, and the blocks each moves for it.
//
// Run: bench/plan_bench [maps] [seed]

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "defrag_range_plan.h"
#include "standin/group_plan.h"

using namespace vorta;

// Every allocation of the benchmark is counted, so that a plan's peak heap
// is what was live at its most less what was live before it.
namespace {
size_t g_heap_live = 0, g_heap_peak = 0;
}  // namespace

void* operator new(size_t n) {
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    g_heap_live += malloc_usable_size(p);
    g_heap_peak = std::max(g_heap_peak, g_heap_live);
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (!p) return;
    g_heap_live -= malloc_usable_size(p);
    free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

const uint64_t kGroupBlocks = 32768;
const unsigned kSegments = 2000;
// The block lookup's table size, which bounds the landed planner's islands.
const uint64_t kMaxIsland = 130;

double now_ms() {
    return std::chrono::duration<double, std::milli>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Lengths from a log-uniform spread (1 to 1024 blocks), scaled to fill the
// group: most islands and holes short, a few long, as aging leaves them.
std::vector<PlanSegment> random_map(std::mt19937* rng) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<PlanSegment> map;
    uint64_t at = 0;
    if (unit(*rng) < 0.25) {
        map.push_back({0, 530, PLAN_FIXED});
        at = 530;
    }
    std::vector<double> raw;
    for (unsigned i = 0; i < kSegments; i++) raw.push_back(std::pow(1024.0, unit(*rng)));
    double sum = 0;
    for (double r : raw) sum += r;
    double scale = (double)(kGroupBlocks - at) / sum;
    for (unsigned i = 0; i < kSegments && at < kGroupBlocks; i++) {
        uint64_t len = std::max<uint64_t>(1, (uint64_t)(raw[i] * scale));
        if (i + 1 == kSegments || at + len > kGroupBlocks) len = kGroupBlocks - at;
        PlanKind kind = (i % 2) ? PLAN_FREE : PLAN_MOVABLE;
        if (kind == PLAN_MOVABLE && unit(*rng) < 0.03) kind = PLAN_FIXED;
        map.push_back({at, len, kind});
        at += len;
    }
    return map;
}

// The same map with owners: each island cut into files of 1 to 256 blocks
// (log-uniform), one in eight continuing a file of an earlier island (its
// next logical blocks), so the planner keeps files whole.
std::vector<PlanSegment> with_owners(const std::vector<PlanSegment>& map, std::mt19937* rng) {
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<PlanSegment> out;
    uint32_t next_owner = 1;
    std::vector<std::pair<uint32_t, uint64_t>> files;  // owner, its next logical block
    for (const auto& s : map) {
        if (s.kind != PLAN_MOVABLE) {
            out.push_back(s);
            continue;
        }
        for (uint64_t at = s.start; at < s.start + s.len;) {
            uint64_t len =
                    std::min<uint64_t>(s.start + s.len - at, (uint64_t)std::pow(256.0, unit(*rng)));
            len = std::max<uint64_t>(len, 1);
            PlanSegment p = {at, len, PLAN_MOVABLE, 0, 0};
            if (!files.empty() && unit(*rng) < 0.125) {
                auto& f = files[(size_t)(unit(*rng) * (double)files.size()) % files.size()];
                p.owner = f.first;
                p.lblk = f.second;
                f.second += len;
            } else {
                p.owner = next_owner++;
                files.push_back({p.owner, len});
            }
            out.push_back(p);
            at += len;
        }
    }
    return out;
}

struct Totals {
    double ms = 0, max_ms = 0;
    uint64_t before = 0, after = 0, limit = 0, reachable = 0, moved = 0, moves = 0;
    size_t heap = 0;  // the most one plan held, bytes
};

// Starts counting one plan's heap.
size_t heap_start() {
    g_heap_peak = g_heap_live;
    return g_heap_live;
}
void heap_end(size_t start, Totals* t) { t->heap = std::max(t->heap, g_heap_peak - start); }

void print(const char* name, const Totals& t, unsigned maps) {
    uint64_t removed = t.before - t.after;
    printf("%-22s %8.3f %8.3f %7.1f %7.1f %7.1f %7.1f %9.1f %8.2f %7.1f %8.0f\n", name, t.ms / maps,
           t.max_ms, (double)t.before / maps, (double)t.after / maps, (double)t.limit / maps,
           (double)t.reachable / maps, (double)t.moved / maps,
           removed ? (double)t.moved / (double)removed : 0.0, (double)t.moves / maps,
           (double)t.heap / 1024);
}

// The landed choice, one offer at a time, each move applied to the map as
// the kernel would after a commit.
void run_greedy(std::vector<PlanSegment> map, Totals* t) {
    std::vector<char> blocks(kGroupBlocks);
    for (const auto& s : map)
        for (uint64_t b = s.start; b < s.start + s.len; b++)
            blocks[b] = s.kind == PLAN_FREE ? '.' : s.kind == PLAN_MOVABLE ? 'F' : 'M';
    auto segments = [&blocks]() {
        std::vector<MapSegment> m;
        for (uint64_t b = 0; b < kGroupBlocks; b++) {
            MapKind k = blocks[b] == '.' ? MAP_FREE : blocks[b] == 'F' ? MAP_FILE : MAP_FIXED;
            if (!m.empty() && m.back().kind == k)
                m.back().len++;
            else
                m.push_back({b, 1, k});
        }
        return m;
    };
    auto frags = [&blocks]() {
        uint64_t n = 0;
        for (uint64_t b = 0; b < kGroupBlocks; b++)
            n += blocks[b] == '.' && (b == 0 || blocks[b - 1] != '.');
        return n;
    };
    t->before += frags();
    size_t heap = heap_start();
    double start = now_ms();
    DefragOffer offer;
    while (plan_defrag_offer(segments(), kMaxIsland, nullptr, &offer)) {
        for (uint64_t i = 0; i < offer.length; i++) {
            blocks[offer.used_start + i] = '.';
            blocks[offer.free_start + i] = 'F';
        }
        t->moved += offer.length;
        t->moves++;
    }
    double ms = now_ms() - start;
    heap_end(heap, t);
    t->ms += ms;
    t->max_ms = std::max(t->max_ms, ms);
    t->after += frags();
}

}  // namespace

int main(int argc, char** argv) {
    unsigned maps = argc > 1 ? (unsigned)atoi(argv[1]) : 50;
    unsigned seed = argc > 2 ? (unsigned)atoi(argv[2]) : 1;
    if (maps == 0) maps = 1;
    std::vector<std::vector<PlanSegment>> all;
    std::mt19937 rng(seed);
    size_t segments = 0;
    for (unsigned i = 0; i < maps; i++) {
        all.push_back(random_map(&rng));
        segments += all.back().size();
    }
    printf("%u maps of %llu blocks, %.0f segments on average\n", maps,
           (unsigned long long)kGroupBlocks, (double)segments / maps);
    printf("%-22s %8s %8s %7s %7s %7s %7s %9s %8s %7s %8s\n", "planner", "ms/plan", "max ms",
           "before", "after", "limit", "reach", "moved", "mv/frag", "moves", "heap KiB");

    const uint64_t bounds[] = {8, 16, 32, 64, 128, 256, 512, 1024, 4096, 0};
    std::vector<std::pair<uint64_t, Totals>> rows;
    for (uint64_t bound : bounds) {
        PlanParams params;
        params.max_blocks_per_fragment = bound;
        Totals t;
        for (const auto& map : all) {
            size_t heap = heap_start();
            double start = now_ms();
            GroupPlan plan = plan_group(map, params);
            double ms = now_ms() - start;
            heap_end(heap, &t);
            t.ms += ms;
            t.max_ms = std::max(t.max_ms, ms);
            t.before += plan.frags_before;
            t.after += plan.frags_after;
            t.limit += plan.frags_limit;
            t.reachable += plan.frags_reachable;
            t.moved += plan.blocks_moved;
            for (const auto& r : plan.rounds) t.moves += r.moves.size();
        }
        char name[64];
        if (bound)
            snprintf(name, sizeof(name), "plan_group, %llu/frag", (unsigned long long)bound);
        else
            snprintf(name, sizeof(name), "plan_group, no bound");
        print(name, t, maps);
        rows.push_back({bound, t});
    }
    // Files kept whole: the price of it beside the rows above, at the bound
    // the stand-in plans such maps with, and at the others'.
    std::vector<std::vector<PlanSegment>> owned;
    for (const auto& map : all) owned.push_back(with_owners(map, &rng));
    for (uint64_t bound : {kWholeBlocksPerFragment, (uint64_t)512, (uint64_t)0}) {
        PlanParams params;
        params.max_blocks_per_fragment = bound;
        Totals t;
        uint64_t joined = 0, extents_before = 0, extents_after = 0, split = 0;
        for (const auto& map : owned) {
            size_t heap = heap_start();
            double start = now_ms();
            GroupPlan plan = plan_group(map, params);
            double ms = now_ms() - start;
            heap_end(heap, &t);
            t.ms += ms;
            t.max_ms = std::max(t.max_ms, ms);
            t.before += plan.frags_before;
            t.after += plan.frags_after;
            t.limit += plan.frags_limit;
            t.reachable += plan.frags_reachable;
            t.moved += plan.blocks_moved;
            for (const auto& r : plan.rounds) t.moves += r.moves.size();
            joined += plan.files_joined;
            split += plan.files_split;
            extents_before += plan.file_extents_before;
            extents_after += plan.file_extents_after;
        }
        char name[64];
        snprintf(name, sizeof(name), "files whole, %s",
                 bound ? std::to_string(bound).append("/frag").c_str() : "no bound");
        print(name, t, maps);
        printf("  files joined %llu, split %llu; file extents %llu -> %llu\n",
               (unsigned long long)joined, (unsigned long long)split,
               (unsigned long long)extents_before, (unsigned long long)extents_after);
    }
    Totals greedy;
    for (const auto& map : all) {
        run_greedy(map, &greedy);
        greedy.limit += free_fragment_limit(map);
        greedy.reachable += free_fragment_reachable(map);
    }
    print("landed greedy", greedy, maps);

    for (const auto& row : rows) {
        if (row.first != PlanParams().max_blocks_per_fragment) continue;
        const Totals& t = row.second;
        printf("default bound (%llu): %.1f%% fewer free fragments, %.2f blocks moved per "
               "fragment removed, %.1f fragments above the reachable limit per group\n",
               (unsigned long long)row.first,
               100.0 * (double)(t.before - t.after) / (double)t.before,
               (double)t.moved / (double)(t.before - t.after),
               (double)(t.after - t.reachable) / maps);
    }
    // The same effort compared: the smallest bound that leaves no more
    // fragments than the landed choice does.
    for (const auto& row : rows) {
        const Totals& t = row.second;
        if (t.after > greedy.after) continue;
        printf("plan_group at %llu/frag leaves %.1f free fragments per group, the landed greedy "
               "%.1f\n",
               (unsigned long long)row.first, (double)t.after / maps, (double)greedy.after / maps);
        printf("blocks moved, plan_group / landed greedy: %.2f\n",
               (double)t.moved / (double)greedy.moved);
        break;
    }
    return 0;
}
