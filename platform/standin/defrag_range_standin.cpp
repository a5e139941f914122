// Get-defrag-range on a stock kernel: offers, from the group's live map, the
// used island whose move into a free stretch merges the most free fragments
// per block moved.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "platform/standin/defrag_range_plan.h"
#include "platform/standin/ext4_live_map.h"
#include "platform/standin/standin.h"

namespace vorta {

// Offers per visit of a group. Every completed move merges at least one
// free fragment and a refused or unmoved range is never offered twice in a
// visit, so this only bounds a visit while other writers keep splitting the
// group's free space.
static const unsigned kMaxOffersPerVisit = 4096;

typedef std::pair<uint64_t, uint64_t> UsedRange;

struct GroupCursor {
    bool outstanding = false;  // an offer is out and not yet answered
    ext4_defrag_range last = {};
    unsigned offers = 0;
    std::set<UsedRange> done;     // offered in this visit
    std::set<UsedRange> refused;  // the lookup could not cover it: never again
};

static std::map<uint32_t, GroupCursor> g_group_cursors;

static bool same_offer(const ext4_defrag_range& a, const ext4_defrag_range& b) {
    return a.free_start == b.free_start && a.free_end == b.free_end &&
           a.used_start == b.used_start && a.used_end == b.used_end && a.length == b.length;
}

static void end_visit(GroupCursor* cursor) {
    cursor->outstanding = false;
    cursor->offers = 0;
    cursor->done.clear();
}

int standin_get_defrag_range(const standin_context& ctx, int dir_fd, ext4_defrag_range* range) {
    uint64_t base, count;
    if (!group_geometry(ctx.fs, range->group, &base, &count) || ctx.fs->blocksize != kBlockSize) {
        errno = EINVAL;
        return -1;
    }
    GroupCursor& cursor = g_group_cursors[range->group];
    UsedRange last_used(cursor.last.used_start, cursor.last.used_end);
    if (defrag_range_is_cleared(*range)) {
        if (cursor.outstanding)
            cursor.refused.insert(last_used);
        else
            end_visit(&cursor);
    } else if (cursor.outstanding && same_offer(*range, cursor.last)) {
        cursor.done.insert(last_used);
        // Blocks freed by the move count as free once the journal commits.
        if (!ctx.dry_run) syncfs(dir_fd);
    }
    cursor.outstanding = false;

    if (cursor.offers >= kMaxOffersPerVisit) {
        end_visit(&cursor);
        errno = ENODATA;
        return -1;
    }
    std::vector<MapSegment> map;
    if (read_live_map(ctx.fs, dir_fd, base, count, &map) != 0) {
        log.log(LOG_PRIO_ERROR, "reading the free space map of group %u failed, errno %d",
                range->group, errno);
        end_visit(&cursor);
        return -1;
    }
    DefragOffer offer;
    auto skip = [&cursor](uint64_t start, uint64_t end) {
        UsedRange r(start, end);
        return cursor.done.count(r) != 0 || cursor.refused.count(r) != 0;
    };
    if (!plan_defrag_offer(map, ctx.max_pieces, skip, &offer)) {
        end_visit(&cursor);
        errno = ENODATA;
        return -1;
    }
    range->free_start = offer.free_start;
    range->free_end = offer.free_start + offer.length - 1;
    range->used_start = offer.used_start;
    range->used_end = offer.used_start + offer.length - 1;
    range->length = (uint32_t)offer.length;
    cursor.last = *range;
    cursor.outstanding = true;
    cursor.offers++;
    return 0;
}

}  // namespace vorta
