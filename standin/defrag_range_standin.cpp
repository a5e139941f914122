// Get-defrag-range on a stock kernel. A visit of a group works in rounds:
// a round reads the group's live map and on-disk bitmap once, classifies
// every block with the owners read at the visit's start, plans every move
// it can make before the next commit, and hands them out one range at a
// time, each cut to what the block lookup takes in one iteration. Blocks a
// move frees are free only once the journal commits, so the next round
// begins with one commit (an fsync of the donor, which commits the running
// transaction without writing back every other writer's data).
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "lookup/live_metadata.h"
#include "standin/ext4_live_map.h"
#include "standin/group_visit.h"
#include "standin/standin.h"

namespace vorta {

namespace {

// Offers per visit of a group. A round only offers moves that merge free
// space, so this only bounds a visit while other writers keep splitting the
// group's free space.
const unsigned kMaxOffersPerVisit = 4096;
// Rounds per visit: each plans from a fresh map, so this only bounds a visit
// whose plans keep going stale under other writers.
const unsigned kMaxRoundsPerVisit = 1024;

// One range handed out: a piece of a planned move.
struct Offer {
    uint64_t from;    // group-relative first block to move
    uint64_t to;      // group-relative first block of its target
    uint64_t length;  // blocks
};

struct GroupVisit {
    uint32_t group = 0;
    bool active = false;
    bool outstanding = false;  // an offer is out and not yet answered
    ext4_defrag_range last = {};
    Offer last_offer = {};
    unsigned offers = 0;
    unsigned rounds = 0;
    unsigned commits = 0;
    unsigned map_reads = 0;
    unsigned targets_gone = 0;   // planned holes taken before their offer
    unsigned targets_alone = 0;  // ... left with no neighbour to borrow
    unsigned frags_first = 0;    // free fragments when the visit began
    unsigned frags_last = 0;     // ... when its last round was planned
    unsigned files_joined = 0;   // files the rounds planned into fewer extents
    bool moved_since_commit = false;
    bool owners_read = false;
    group_owners owners;
    std::vector<Offer> queue;     // the round's remaining pieces, in order
    std::set<BlockSpan> refused;  // the lookup could not cover it: never again in this run
    std::set<BlockSpan> blocked;  // no donor could be placed there: not in this visit
};

std::map<uint32_t, GroupVisit> g_visits;

bool same_offer(const ext4_defrag_range& a, const ext4_defrag_range& b) {
    return a.free_start == b.free_start && a.free_end == b.free_end &&
           a.used_start == b.used_start && a.used_end == b.used_end && a.length == b.length;
}

void end_visit(GroupVisit* v) {
    if (v->active && v->rounds > 0)
        log.log(LOG_PRIO_DEBUG,
                "group %u: %u rounds, %u ranges offered, %u map reads, %u commits, owners of "
                "%zu extents, %u planned holes taken before their offer, %u left without a "
                "neighbour to borrow; free fragments %u -> %u, files joined %u",
                v->group, v->rounds, v->offers, v->map_reads, v->commits, v->owners.extents.size(),
                v->targets_gone, v->targets_alone, v->frags_first, v->frags_last, v->files_joined);
    if (current_group_owners(v->owners.group) == &v->owners) set_current_group_owners(nullptr);
    v->active = false;
    v->outstanding = false;
    v->offers = 0;
    v->rounds = 0;
    v->commits = 0;
    v->map_reads = 0;
    v->targets_gone = 0;
    v->targets_alone = 0;
    v->frags_first = v->frags_last = 0;
    v->files_joined = 0;
    v->queue.clear();
    v->owners_read = false;
    v->owners = group_owners();
    v->blocked.clear();
}

// Cuts a planned move into pieces of at most `max_pieces` owned extents,
// at extent boundaries, in the order of the blocks.
void queue_move(const GroupVisit& v, const PlanMove& m, unsigned max_pieces,
                std::vector<Offer>* out) {
    const uint64_t base = v.owners.base;
    uint64_t start = m.from;
    unsigned pieces = 0;
    uint64_t b = m.from;
    while (b < m.from + m.length) {
        const owned_extent* e = find_owner(v.owners, base + b);
        uint64_t run =
                e ? std::min<uint64_t>(e->pblk + e->len - (base + b), m.from + m.length - b) : 1;
        if (pieces == max_pieces) {
            out->push_back({start, m.to + (start - m.from), b - start});
            start = b;
            pieces = 0;
        }
        pieces++;
        b += run;
    }
    if (b > start) out->push_back({start, m.to + (start - m.from), b - start});
}

// The offer's target is still wholly free in the live map.
bool target_still_free(const standin_context& ctx, int dir_fd, uint64_t base, const Offer& o) {
    std::vector<MapSegment> map;
    if (read_live_map(ctx.fs, dir_fd, base + o.to, o.length, &map) != 0) return false;
    return map.size() == 1 && map[0].kind == MAP_FREE;
}

// A donor is placed against a neighbour block the visit knows as written
// data of a movable file: the offer's target still has one on a side. Blocks
// the kernel reserved since the plan (a preallocation beside the hole), or
// data that has moved away, are no one's to borrow.
bool target_has_neighbour(const GroupVisit& v, uint64_t count, const Offer& o) {
    auto borrowable = [&v, count](uint64_t rel) {
        if (rel >= count) return false;
        const owned_extent* e = find_owner(v.owners, v.owners.base + rel);
        return e != nullptr && e->kind == OWNER_MOVABLE && !e->unwritten;
    };
    return (o.to > 0 && borrowable(o.to - 1)) || borrowable(o.to + o.length);
}

// Reads the group and plans the next round; false when nothing is left to
// do in it, with errno set.
bool plan_next_round(const standin_context& ctx, int dir_fd, uint32_t group, GroupVisit* v) {
    uint64_t base, count;
    group_geometry(ctx.fs, group, &base, &count);
    if (v->moved_since_commit && ctx.donor_fd >= 0) {
        // What the round moved left its old blocks with the donor, which
        // the loop truncated: they count as free once the journal commits.
        if (fsync(ctx.donor_fd) != 0)
            log.log(LOG_PRIO_DEBUG, "committing group %u failed, errno %d", group, errno);
        v->commits++;
    }
    v->moved_since_commit = false;
    std::vector<MapSegment> map;
    std::vector<uint8_t> used;
    errcode_t err = ext2fs_refresh_group_desc(ctx.fs);
    if (!err) err = ext2fs_read_group_bitmap(ctx.fs, group, &used);
    if (err) {
        log.log(LOG_PRIO_ERROR, "reading the bitmap of group %u failed, retval is %ld", group,
                (long)err);
        errno = EIO;
        return false;
    }
    if (read_live_map(ctx.fs, dir_fd, base, count, &map) != 0) {
        log.log(LOG_PRIO_ERROR, "reading the free space map of group %u failed, errno %d", group,
                errno);
        return false;
    }
    v->map_reads++;
    unsigned frags = 0;
    for (const auto& seg : map) frags += seg.kind == MAP_FREE;
    if (v->rounds == 0) v->frags_first = frags;
    v->frags_last = frags;
    if (!v->owners_read) {
        // Whose is each block the kernel shows as file space and the bitmap
        // as used; the rest of the file space is nobody's data.
        std::vector<uint8_t> wanted(count, 0);
        for (const auto& s : map)
            if (s.kind == MAP_FILE)
                for (uint64_t b = s.start; b < s.start + s.len && b < count; b++)
                    wanted[b] = used[b];
        err = build_group_owners(ctx.fs, group, wanted, &v->owners);
        if (err) {
            log.log(LOG_PRIO_ERROR, "finding the owners of group %u failed, retval is %ld", group,
                    (long)err);
            errno = EIO;
            return false;
        }
        v->owners_read = true;
        set_current_group_owners(&v->owners);
    }
    std::vector<BlockSpan> refused(v->refused.begin(), v->refused.end());
    std::vector<BlockSpan> blocked(v->blocked.begin(), v->blocked.end());
    std::vector<PlanSegment> segments = classify_group(map, used, v->owners, refused, blocked);
    GroupPlan plan;
    // What keeping files whole costs is asked of the first round only: the
    // later ones start where the first left off.
    std::vector<PlanMove> moves = plan_round(segments, &plan, v->rounds == 0);
    v->rounds++;
    std::string whole = v->rounds == 1 ? std::to_string(plan.frags_whole) : "-";
    for (const PlanMove& m : moves) queue_move(*v, m, ctx.max_pieces, &v->queue);
    v->files_joined += plan.files_joined;
    log.log(LOG_PRIO_DEBUG,
            "group %u: free fragments %u, limit %u, reachable %u, reachable with files kept whole "
            "%s; round %u plans %zu moves in %zu ranges, %llu blocks, for %u fragments; file "
            "extents %u -> %u, files joined %u",
            group, plan.frags_before, plan.frags_limit, plan.frags_reachable, whole.c_str(),
            v->rounds, moves.size(), v->queue.size(), (unsigned long long)plan.blocks_moved,
            plan.frags_after, plan.file_extents_before, plan.file_extents_after, plan.files_joined);
    if (v->queue.empty()) {
        errno = ENODATA;
        return false;
    }
    // A dry run moves nothing, so the next round would plan the same: one
    // round is the whole visit.
    return true;
}

}  // namespace

const group_owners* visit_owners(uint32_t group) { return current_group_owners(group); }

void note_placement_missed(uint32_t group, uint64_t goal, uint64_t length) {
    auto it = g_visits.find(group);
    if (it == g_visits.end() || !it->second.active || length == 0) return;
    it->second.blocked.insert({goal, goal + length - 1});
}

int standin_get_defrag_range(const standin_context& ctx, int dir_fd, ext4_defrag_range* range) {
    uint64_t base, count;
    if (!group_geometry(ctx.fs, range->group, &base, &count) || ctx.fs->blocksize != kBlockSize) {
        errno = EINVAL;
        return -1;
    }
    const uint32_t group = range->group;
    GroupVisit& v = g_visits[group];
    v.group = group;
    if (defrag_range_is_cleared(*range)) {
        if (v.outstanding) {
            v.refused.insert({v.last_offer.from, v.last_offer.from + v.last_offer.length - 1});
        } else {
            end_visit(&v);
        }
    } else if (v.outstanding && same_offer(*range, v.last)) {
        // The iteration is over; whether its move happened or not, its
        // owners are read again so the visit never plans from the past.
        if (!ctx.dry_run) {
            v.moved_since_commit = true;
            std::set<ext2_ino_t> inos;
            for (uint64_t b = v.last_offer.from; b < v.last_offer.from + v.last_offer.length;) {
                const owned_extent* e = find_owner(v.owners, base + b);
                if (!e) {
                    b++;
                    continue;
                }
                inos.insert(e->ino);
                b = e->pblk + e->len - base;
            }
            for (ext2_ino_t ino : inos) refresh_group_owner(ctx.fs, ino, &v.owners);
        }
    }
    v.outstanding = false;
    v.active = true;

    for (;;) {
        if (v.offers >= kMaxOffersPerVisit || v.rounds >= kMaxRoundsPerVisit) {
            end_visit(&v);
            errno = ENODATA;
            return -1;
        }
        if (v.queue.empty()) {
            if (ctx.dry_run && v.rounds > 0) {
                end_visit(&v);
                errno = ENODATA;
                return -1;
            }
            if (!plan_next_round(ctx, dir_fd, group, &v)) {
                int err = errno;
                end_visit(&v);
                errno = err;
                return -1;
            }
        }
        Offer o = v.queue.front();
        v.queue.erase(v.queue.begin());
        // The kernel's own allocations can take a planned hole during the
        // round, or the blocks beside it: a preallocation made anew (the
        // donor's first block comes from one), or another writer's blocks.
        // A target the donor could not be placed in is not offered, and no
        // other move aims at it in this visit; a dry run moves nothing, so
        // its holes stay as planned.
        if (!ctx.dry_run && !target_still_free(ctx, dir_fd, base, o)) {
            v.blocked.insert({o.to, o.to + o.length - 1});
            v.targets_gone++;
            continue;
        }
        if (!ctx.dry_run && !target_has_neighbour(v, count, o)) {
            v.blocked.insert({o.to, o.to + o.length - 1});
            v.targets_alone++;
            continue;
        }
        range->free_start = o.to;
        range->free_end = o.to + o.length - 1;
        range->used_start = o.from;
        range->used_end = o.from + o.length - 1;
        range->length = (uint32_t)o.length;
        v.last = *range;
        v.last_offer = o;
        v.outstanding = true;
        v.offers++;
        return 0;
    }
}

}  // namespace vorta
