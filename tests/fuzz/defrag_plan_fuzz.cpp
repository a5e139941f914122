// The get-defrag-range stand-in's planner over fuzzed maps of a group.
// Whatever it offers must be a move its contract allows (a whole file
// island of at most the block lookup's size that is not skipped, into free
// blocks), and applying the offer to the map must leave fewer free
// fragments, by as many as the offer says it merges.
//
// Input: the largest island, the skipped islands' starts (a bit each, by
// index), then (kind, length) pairs, in bytes.

#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "defrag_range_plan.h"
#include "fuzz_support.h"

using vorta::MapSegment;

namespace {

// A quarter of a group of 4 KiB blocks: room for many islands, and quick.
const uint64_t kGroupBlocks = 8192;

unsigned free_fragments(const std::vector<uint8_t>& used) {
    unsigned n = 0;
    for (size_t i = 0; i < used.size(); i++) n += !used[i] && (i == 0 || used[i - 1]);
    return n;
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
