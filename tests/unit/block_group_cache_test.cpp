// The most-recently-used set of block groups and the two check caches.

#include <string>
#include <vector>

#include "logging/compact_logger.h"
#include "lookup/group_scan.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::logged_after;

namespace {

// Walks the next links from the head, so the result is in recency order, newest reference first,
// and a comparison checks order as well as membership. The cache is dereferenced at once and must
// not be null.
std::vector<dgrp_t> groups_of(const ext2_block_group_cache* cache) {
    std::vector<dgrp_t> out;
    for (auto* node = cache->list; node; node = node->next) out.push_back(node->group);
    return out;
}

// Owns one cache for the length of a scope, so a test that leaves early through ASSERT_NE still
// releases it. When creation gave null, the destructor passes that null on, which release accepts.
struct CacheGuard {
    ext2_block_group_cache* cache;
    explicit CacheGuard(int capacity) : cache(ext2fs_create_block_group_cache(capacity)) {}
    ~CacheGuard() { ext2fs_release_block_group_cache(cache); }
};

TEST(BlockGroupCache, ReferenceSequences) {
    struct Case {
        const char* name;
        int capacity;
        std::vector<dgrp_t> references;
        std::vector<dgrp_t> expected;  // head first
    };
    std::vector<dgrp_t> seventeen;
    // Groups 0 to 16 are one more than the capacity of 16, so only group 0 is pushed out and 16
    // down to 1 remain.
    for (dgrp_t g = 0; g < 17; g++) seventeen.push_back(g);
    std::vector<dgrp_t> newest_sixteen;
    for (dgrp_t g = 16; g >= 1; g--) newest_sixteen.push_back(g);
    std::vector<dgrp_t> with_refresh;
    for (dgrp_t g = 0; g < 16; g++) with_refresh.push_back(g);
    with_refresh.push_back(0);
    with_refresh.push_back(16);
    // After 0..15, 0 again and 16: 1 was the least recently used and goes.
    std::vector<dgrp_t> refresh_expected = {16, 0};
    // The list is 16, 0, then 15 down to 2: 14 older groups plus the two at the head make the full
    // 16.
    for (dgrp_t g = 15; g >= 2; g--) refresh_expected.push_back(g);

    const std::vector<Case> cases = {
            {"new groups go to the head", 16, {4, 2}, {2, 4}},
            {"a held group moves to the head", 16, {1, 2, 3, 1}, {1, 3, 2}},
            {"the tail moves to the head", 16, {1, 2, 3}, {3, 2, 1}},
            {"the same group twice changes nothing", 16, {1, 2, 2}, {2, 1}},
            {"the head referenced again stays", 16, {7, 7, 7}, {7}},
            {"a full cache drops the least recent", 16, seventeen, newest_sixteen},
            {"a refreshed group survives eviction", 16, with_refresh, refresh_expected},
            {"capacity one keeps the newest", 1, {3, 5, 9}, {9}},
    };
    for (const auto& c : cases) {
        CacheGuard g(c.capacity);
        ASSERT_NE(nullptr, g.cache);
        // A reference answers non-zero whether it inserts a group, moves a held one or evicts
        // another; zero is the answer for a null cache.
        for (dgrp_t r : c.references) EXPECT_NE(0, ext2fs_block_group_reference(g.cache, r));
        EXPECT_EQ(c.expected, groups_of(g.cache)) << c.name;
        // The count follows the distinct groups held, not the calls: three references to 7 leave
        // 1, and the 18 references of the refresh case leave 16.
        EXPECT_EQ((int)c.expected.size(), g.cache->count) << c.name;
        EXPECT_EQ(c.capacity, g.cache->capacity) << c.name;
        for (dgrp_t e : c.expected)
            EXPECT_EQ(1, ext2fs_is_block_group_cached(g.cache, e)) << c.name;
    }
}

TEST(BlockGroupCache, MembershipEmptyAndRelease) {
    CacheGuard g(16);
    // Group 0 is a valid group number, so an empty cache must not report it as held.
    EXPECT_EQ(0, ext2fs_is_block_group_cached(g.cache, 0));
    ext2fs_block_group_reference(g.cache, 5);
    EXPECT_EQ(1, ext2fs_is_block_group_cached(g.cache, 5));
    EXPECT_EQ(0, ext2fs_is_block_group_cached(g.cache, 6));
    // Emptying drops the nodes but keeps the cache and its capacity, so the fields below can still
    // be read through the same pointer.
    ext2fs_empty_block_group_cache(g.cache);
    EXPECT_EQ(0, g.cache->count);
    EXPECT_EQ(nullptr, g.cache->list);
    EXPECT_EQ(16, g.cache->capacity);
    EXPECT_EQ(0, ext2fs_is_block_group_cached(g.cache, 5));
    // Null caches are accepted everywhere.
    EXPECT_EQ(0, ext2fs_is_block_group_cached(nullptr, 1));
    EXPECT_EQ(0, ext2fs_block_group_reference(nullptr, 1));
    ext2fs_empty_block_group_cache(nullptr);
    ext2fs_release_block_group_cache(nullptr);
    // A capacity of 0 gives no cache at all; one is the smallest capacity tried in the table
    // above.
    EXPECT_EQ(nullptr, ext2fs_create_block_group_cache(0));
}

TEST(BlockGroupCache, PrintLines) {
    CacheGuard g(16);
    ext2fs_block_group_reference(g.cache, 2);
    ext2fs_block_group_reference(g.cache, 4);
    // The marker separates the lines printed below from whatever was logged before them, and
    // logged_after looks it up by this exact text.
    vorta::log.log(LOG_PRIO_VERBOSE, "-- print cache --");
    print_block_group_cache(g.cache);
    // Printing a null cache must add no line: the expected list holds just the three lines of the
    // first call, with 4 before 2 because the newest group is at the head.
    print_block_group_cache(nullptr);
    const std::vector<std::string> expected = {
            "block group cache: count is 2, cached groups are:", "group: 4", "group: 2"};
    EXPECT_EQ(expected, logged_after("-- print cache --"));
}

TEST(CheckCaches, LifecycleAndAbsentCaches) {
    // The two check caches are globals, so the test first brings them to the absent state instead
    // of relying on what ran before.
    release_check_cache();
    // Absent caches: adds do nothing, tests answer 0.
    icheck_cache_add(3);
    ncheck_cache_add(3);
    EXPECT_EQ(0, icheck_is_group_cached(3));
    EXPECT_EQ(0, ncheck_is_group_cached(3));
    reset_check_cache();

    create_check_cache();
    ASSERT_NE(nullptr, g_icheck_cache);
    ASSERT_NE(nullptr, g_ncheck_cache);
    EXPECT_EQ(16, g_icheck_cache->capacity);
    EXPECT_EQ(8, g_ncheck_cache->capacity);
    // Twenty groups overflow both caches: the one of 16 ends with 4 to 19 and the one of 8 with 12
    // to 19. Group 4 is therefore the oldest still held in the first and already gone from the
    // second.
    for (dgrp_t grp = 0; grp < 20; grp++) {
        icheck_cache_add(grp);
        ncheck_cache_add(grp);
    }
    EXPECT_EQ(16, g_icheck_cache->count);
    EXPECT_EQ(8, g_ncheck_cache->count);
    EXPECT_EQ(1, icheck_is_group_cached(4));
    EXPECT_EQ(0, ncheck_is_group_cached(4));
    EXPECT_EQ(1, ncheck_is_group_cached(19));
    // A reset empties the caches without freeing them, which is why the counts can be read through
    // the same globals afterwards.
    reset_check_cache();
    EXPECT_EQ(0, g_icheck_cache->count);
    EXPECT_EQ(0, g_ncheck_cache->count);
    EXPECT_EQ(0, icheck_is_group_cached(19));
    // Release must also null the globals, since the absent state tested at the start is recognised
    // by that.
    release_check_cache();
    EXPECT_EQ(nullptr, g_icheck_cache);
    EXPECT_EQ(nullptr, g_ncheck_cache);
}

}  // namespace
