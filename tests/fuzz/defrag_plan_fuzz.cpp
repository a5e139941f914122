// The get-defrag-range stand-in's planner over fuzzed maps of a group.
// Whatever it offers must be a move its contract allows (a whole file
// island of at most the block lookup's size that is not skipped, into free
// blocks), and applying the offer to the map must leave fewer free
// fragments, by as many as the offer says it merges.
//
// The group planner over the same map with owners (each island one file's
// piece, every other file in two pieces) must plan moves the kernel can
// make in one round (sources data, targets free, each beside data the donor
// placement can borrow) that leave no file in more extents, with the counts
// it reports.
//
// Input: the largest island, the skipped islands' starts (a bit each, by
// index), then (kind, length) pairs, in bytes.

#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "defrag_range_plan.h"
#include "fuzz_support.h"
#include "standin/group_plan.h"

using vorta::MapSegment;

namespace {

// A quarter of a group of 4 KiB blocks: room for many islands, and quick.
const uint64_t kGroupBlocks = 8192;

unsigned free_fragments(const std::vector<uint8_t>& used) {
    unsigned n = 0;
    for (size_t i = 0; i < used.size(); i++) n += !used[i] && (i == 0 || used[i - 1]);
    return n;
}

// Extents of each owner over `owner`/`lblk` (0: no owner).
std::vector<unsigned> owner_extents(const std::vector<uint32_t>& owner,
                                    const std::vector<uint64_t>& lblk, size_t owners) {
    std::vector<unsigned> n(owners + 1, 0);
    for (size_t i = 0; i < owner.size(); i++) {
        if (!owner[i]) continue;
        if (i > 0 && owner[i - 1] == owner[i] && lblk[i - 1] + 1 == lblk[i]) continue;
        n[owner[i]]++;
    }
    return n;
}

void check_group_plan(const std::vector<MapSegment>& map) {
    std::vector<vorta::PlanSegment> plan_map;
    std::vector<uint32_t> owner;
    std::vector<uint64_t> lblk;
    uint32_t islands = 0;
    for (const auto& s : map) {
        vorta::PlanSegment p = {s.start, s.len,
                                s.kind == vorta::MAP_FREE   ? vorta::PLAN_FREE
                                : s.kind == vorta::MAP_FILE ? vorta::PLAN_MOVABLE
                                                            : vorta::PLAN_FIXED};
        if (s.kind == vorta::MAP_FILE) {
            // Islands 2k and 2k+1 are one file, the first piece first.
            islands++;
            p.owner = (islands + 1) / 2;
            p.lblk = islands % 2 ? 0 : 1u << 20;
        }
        plan_map.push_back(p);
        for (uint64_t b = 0; b < s.len; b++) {
            owner.push_back(p.owner);
            lblk.push_back(p.owner ? p.lblk + b : 0);
        }
    }
    size_t files = (islands + 1) / 2;
    vorta::GroupPlan plan = vorta::plan_group(plan_map, vorta::PlanParams());
    std::vector<unsigned> before = owner_extents(owner, lblk, files);
    std::vector<uint8_t> state(owner.size());  // 0 free, 1 data, 2 fixed, 3 freed this round
    for (const auto& s : map)
        for (uint64_t b = s.start; b < s.start + s.len; b++)
            state[b] = s.kind == vorta::MAP_FREE ? 0 : s.kind == vorta::MAP_FILE ? 1 : 2;
    uint64_t n = state.size(), moved = 0;
    auto data = [&](uint64_t b) { return b < n && state[b] == 1; };
    for (const auto& round : plan.rounds)
        for (const auto& m : round.moves) {
            FUZZ_CHECK(m.length > 0 && m.from < n && m.length <= n - m.from && m.to < n &&
                               m.length <= n - m.to,
                       "move %llu -> %llu x%llu out of the group", (unsigned long long)m.from,
                       (unsigned long long)m.to, (unsigned long long)m.length);
            for (uint64_t k = 0; k < m.length; k++) {
                FUZZ_CHECK(state[m.from + k] == 1, "source block %llu is no data",
                           (unsigned long long)(m.from + k));
                FUZZ_CHECK(state[m.to + k] == 0, "target block %llu is not free",
                           (unsigned long long)(m.to + k));
            }
            FUZZ_CHECK((m.to > 0 && data(m.to - 1)) || data(m.to + m.length),
                       "target %llu has no neighbour to borrow", (unsigned long long)m.to);
            for (uint64_t k = 0; k < m.length; k++) {
                state[m.to + k] = 1;
                state[m.from + k] = 3;
                owner[m.to + k] = owner[m.from + k];
                lblk[m.to + k] = lblk[m.from + k];
                owner[m.from + k] = 0;
            }
            moved += m.length;
        }
    std::vector<unsigned> after = owner_extents(owner, lblk, files);
    unsigned joined = 0;
    for (size_t f = 1; f <= files; f++) {
        FUZZ_CHECK(after[f] <= before[f], "file %zu in %u extents, was %u", f, after[f], before[f]);
        joined += after[f] < before[f];
    }
    std::vector<uint8_t> used(n);
    for (uint64_t b = 0; b < n; b++) used[b] = state[b] == 1 || state[b] == 2;
    FUZZ_CHECK(free_fragments(used) == plan.frags_after, "plan says %u fragments, %u after",
               plan.frags_after, free_fragments(used));
    FUZZ_CHECK(moved == plan.blocks_moved, "plan says %llu blocks moved, %llu made",
               (unsigned long long)plan.blocks_moved, (unsigned long long)moved);
    FUZZ_CHECK(joined == plan.files_joined && plan.files_split == 0,
               "files joined %u, plan says %u (split %u)", joined, plan.files_joined,
               plan.files_split);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    uint64_t max_island = in.ConsumeIntegralInRange<uint64_t>(1, 200);
    uint64_t skip_bits = in.ConsumeIntegral<uint64_t>();

    // Maximal segments, as read_live_map gives them, covering the group
    // from block 0 without gaps.
    std::vector<MapSegment> map;
    std::vector<uint8_t> used;  // 1: file and fixed blocks
    while (in.remaining_bytes() >= 2 && used.size() < kGroupBlocks) {
        uint8_t k = in.ConsumeIntegral<uint8_t>();
        vorta::MapKind kind = k < 110   ? vorta::MAP_FREE
                              : k < 220 ? vorta::MAP_FILE
                                        : vorta::MAP_FIXED;
        uint8_t l = in.ConsumeIntegral<uint8_t>();
        uint64_t len = l < 240 ? 1 + l % 16 : 1 + (uint64_t)(l - 240) * 100;
        len = std::min(len, kGroupBlocks - used.size());
        if (!map.empty() && map.back().kind == kind)
            map.back().len += len;
        else
            map.push_back({used.size(), len, kind});
        used.insert(used.end(), len, kind != vorta::MAP_FREE ? 1 : 0);
    }

    // Islands are named by their index among the file segments.
    std::vector<uint64_t> skipped;
    unsigned island_index = 0;
    for (const auto& s : map) {
        if (s.kind != vorta::MAP_FILE) continue;
        if (island_index < 64 && (skip_bits >> island_index) & 1) skipped.push_back(s.start);
        island_index++;
    }
    auto skip = [&](uint64_t first, uint64_t last) {
        for (uint64_t start : skipped)
            if (start == first) {
                FUZZ_CHECK(last >= first, "skip asked for %llu-%llu", (unsigned long long)first,
                           (unsigned long long)last);
                return true;
            }
        return false;
    };

    check_group_plan(map);

    vorta::DefragOffer offer;
    if (!vorta::plan_defrag_offer(map, max_island, skip, &offer)) return 0;

    const MapSegment* island = nullptr;
    for (const auto& s : map)
        if (s.kind == vorta::MAP_FILE && s.start == offer.used_start) island = &s;
    FUZZ_CHECK(island != nullptr, "offer at %llu is no island",
               (unsigned long long)offer.used_start);
    FUZZ_CHECK(offer.length == island->len, "offer of %llu blocks of an island of %llu",
               (unsigned long long)offer.length, (unsigned long long)island->len);
    FUZZ_CHECK(offer.length <= max_island, "island of %llu over %llu",
               (unsigned long long)offer.length, (unsigned long long)max_island);
    FUZZ_CHECK(!skip(island->start, island->start + island->len - 1), "a skipped island offered");
    FUZZ_CHECK(offer.free_start + offer.length <= used.size(), "donor beyond the group");
    for (uint64_t b = offer.free_start; b < offer.free_start + offer.length; b++)
        FUZZ_CHECK(!used[b], "donor block %llu is not free", (unsigned long long)b);

    // The move: the island's blocks are freed, the donor's taken.
    unsigned before = free_fragments(used);
    for (uint64_t b = island->start; b < island->start + island->len; b++) used[b] = 0;
    for (uint64_t b = offer.free_start; b < offer.free_start + offer.length; b++) used[b] = 1;
    unsigned after = free_fragments(used);
    FUZZ_CHECK(after < before, "free fragments %u before, %u after", before, after);
    FUZZ_CHECK(before - after == offer.merged, "merged %u, offer says %u", before - after,
               offer.merged);
    return 0;
}
