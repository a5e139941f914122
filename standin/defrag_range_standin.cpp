// Get-defrag-range on a stock kernel. A visit of a group works in rounds:
// a round reads the group's live map and on-disk bitmap once, classifies
// every block with the owners read at the visit's start, plans every move
// it can make before the next commit, and hands them out one range at a
// time, each cut to what the block lookup takes in one iteration. Blocks a
// move frees are free only once the journal commits, so the next round
// begins with one commit (an fsync of the donor, which commits the running
// transaction without writing back every other writer's data).
//
// Each hole a round plans pieces into is reserved right after the plan, once
// for all of them (see group_visit.h); the reservation ends with its last
// piece, with the round, the visit, or the run's context.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <android-base/unique_fd.h>

#include "logging/log.h"
#include "lookup/live_metadata.h"
#include "platform/ext4_requests.h"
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
// The longest hole reserved: what one placement fills at its goal. The
// pieces of a longer one each have their own donor placed, as outside a
// reservation.
const uint64_t kMaxReservedBlocks = 512;
// Reservations placed together, whose borrowed blocks are written out at
// the same time (see ReservationWindow).
const size_t kReservationWindow = 64;
// Reservations per round: each holds a descriptor until its last piece is
// offered. The holes past them have their donors placed one per piece.
const size_t kMaxReservations = 512;
// Files of the next offer read ahead at most: an offer is one lookup's
// table, seldom more than one file.
const size_t kMaxReadAheadFiles = 4;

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
    // The outstanding offer's target was free in the live map when it was
    // handed out, and no donor request has used that answer yet.
    bool target_checked = false;
    ext4_defrag_range last = {};
    Offer last_offer = {};
    unsigned offers = 0;
    unsigned rounds = 0;
    unsigned commits = 0;
    unsigned map_reads = 0;
    unsigned targets_gone = 0;   // planned holes taken before their offer
    unsigned targets_busy = 0;   // ... of them only until a commit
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
    // Holes held for the round's pieces, absolute blocks.
    struct Reservation {
        uint64_t first;
        uint64_t length;
        android::base::unique_fd fd;
    };
    std::vector<Reservation> reservations;
    bool no_reservations = false;  // reservation files cannot be made: one donor per piece
    unsigned holes_reserved = 0;
    unsigned holes_missed = 0;   // planned holes a reservation could not be placed in
    std::set<BlockSpan> failed;  // a move from there failed: not offered in this visit
    // The next offer's stretches, read ahead while the current offer's
    // iteration runs, each with the file it was read through.
    Offer ahead_offer = {};
    std::vector<std::pair<android::base::unique_fd, file_stretch>> ahead;
    // The device the live map is read for, learnt once a visit from the
    // descriptor every offer's target check reads it through.
    dev_t map_device = 0;
    bool map_device_known = false;
};

// Drops the pages read ahead for an offer that was not made after all: the
// cache holds what it held before. A page whose read is still under way is
// locked, and the drop passes it by: reading the stretch first waits for
// those reads, from pages already in the cache (an offer not made is rare,
// and its stretches are an offer long).
void drop_read_ahead(GroupVisit* v) {
    std::unique_ptr<char[]> buffer;
    const size_t chunk = (size_t)16 * kBlockSize;
    for (auto& [fd, r] : v->ahead) {
        const off_t start = (off_t)(r.lblk * kBlockSize), bytes = (off_t)(r.len * kBlockSize);
        if (!buffer) buffer.reset(new (std::nothrow) char[chunk]);
        for (off_t at = 0; buffer && at < bytes;) {
            ssize_t n =
                    pread(fd.get(), buffer.get(), std::min<off_t>(bytes - at, chunk), start + at);
            if (n <= 0) break;
            at += n;
        }
        posix_fadvise(fd.get(), start, bytes, POSIX_FADV_DONTNEED);
    }
    v->ahead.clear();
}

// The move of offer `o` reads its blocks from the device, most of its time
// when it waits for them: started one offer ahead, the reads run beside the
// iteration before it, its donor placement and its move. Only stretches
// with no page in the cache are read, so that the move can drop every page
// of them again.
void read_ahead_offer(int dir_fd, uint64_t base, GroupVisit* v, const Offer& o) {
    drop_read_ahead(v);
    v->ahead_offer = o;
    if (sysconf(_SC_PAGESIZE) != (long)kBlockSize) return;
    for (uint64_t b = o.from; b < o.from + o.length && v->ahead.size() < kMaxReadAheadFiles;) {
        const owned_extent* e = find_owner(v->owners, base + b);
        if (!e) {
            b++;
            continue;
        }
        const uint64_t end = std::min<uint64_t>(o.from + o.length, e->pblk + e->len - base);
        file_stretch r = {e->ino, e->lblk + (base + b - e->pblk), end - b};
        b = end;
        if (e->kind != OWNER_MOVABLE || e->unwritten) continue;
        android::base::unique_fd fd(open_inode_for_reading(dir_fd, e->ino, e->generation));
        if (fd < 0 || range_has_cached_page(fd.get(), (off64_t)(r.lblk * kBlockSize),
                                            (size_t)(r.len * kBlockSize)))
            continue;
        if (posix_fadvise(fd.get(), (off_t)(r.lblk * kBlockSize), (off_t)(r.len * kBlockSize),
                          POSIX_FADV_WILLNEED) != 0)
            continue;
        v->ahead.emplace_back(std::move(fd), r);
    }
}

// Tells the lookups what was read ahead for offer `o`, which is being made;
// what was read for another offer is dropped.
void hand_over_read_ahead(const standin_context& ctx, GroupVisit* v, const Offer& o) {
    if (ctx.owners) ctx.owners->read_ahead.clear();
    const Offer& a = v->ahead_offer;
    if (ctx.owners && a.from == o.from && a.to == o.to && a.length == o.length) {
        for (const auto& [fd, r] : v->ahead) ctx.owners->read_ahead.push_back(r);
        v->ahead.clear();
    }
    drop_read_ahead(v);
}

bool same_offer(const ext4_defrag_range& a, const ext4_defrag_range& b) {
    return a.free_start == b.free_start && a.free_end == b.free_end &&
           a.used_start == b.used_start && a.used_end == b.used_end && a.length == b.length;
}

void end_visit(const standin_context& ctx, GroupVisit* v) {
    v->reservations.clear();
    drop_read_ahead(v);
    if (ctx.owners) ctx.owners->read_ahead.clear();
    if (v->active && v->rounds > 0)
        log.log(LOG_PRIO_DEBUG,
                "group %u: %u rounds, %u ranges offered, %u map reads, %u commits, owners of "
                "%zu extents, %u planned holes taken before their offer (%u of them until a "
                "commit), %u left without a neighbour to borrow; free fragments %u -> %u, files "
                "joined %u; %u holes reserved, %u could not be reserved",
                v->group, v->rounds, v->offers, v->map_reads, v->commits, v->owners.extents.size(),
                v->targets_gone, v->targets_busy, v->targets_alone, v->frags_first, v->frags_last,
                v->files_joined, v->holes_reserved, v->holes_missed);
    v->holes_reserved = v->holes_missed = 0;
    v->no_reservations = false;
    v->map_device_known = false;
    if (ctx.owners && ctx.owners->owners == &v->owners) set_owners_hint(ctx.owners, nullptr);
    v->active = false;
    v->outstanding = false;
    v->target_checked = false;
    v->offers = 0;
    v->rounds = 0;
    v->commits = 0;
    v->map_reads = 0;
    v->targets_gone = 0;
    v->targets_busy = 0;
    v->targets_alone = 0;
    v->frags_first = v->frags_last = 0;
    v->files_joined = 0;
    v->queue.clear();
    v->owners_read = false;
    v->owners = group_owners();
    v->blocked.clear();
    v->failed.clear();
}

bool overlaps_failed(const GroupVisit& v, const Offer& o) {
    for (const BlockSpan& f : v.failed)
        if (f.first < o.from + o.length && o.from <= f.second) return true;
    return false;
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

enum TargetState {
    TARGET_FREE,   // wholly free in the live map
    TARGET_TAKEN,  // a block of it is allocated, or the map cannot be read
    TARGET_BUSY,   // free in the bitmap, but the allocator cannot give it yet
};

// Where the offer's target stands now. What anyone allocated since the plan
// shows in the group's bitmap at once, which costs one block's read where a
// live-map read costs the whole filesystem's metadata. Free there, it is
// checked in the live map, which is the allocator's view: blocks freed
// since the last commit (every donor request and move of a round frees
// some, anywhere the allocator had put them) and the allocator's
// preallocations are free in the bitmap but no one can have them yet. Those
// freed come back with the next commit, which the next round's map shows.
TargetState target_state(const standin_context& ctx, int dir_fd, uint64_t base, GroupVisit* v,
                         const Offer& o) {
    bool clear = false;
    const bool bitmap_read = bitmap_range_free(ctx.fs, base + o.to, o.length, &clear) == 0;
    if (bitmap_read && !clear) return TARGET_TAKEN;
    if (!v->map_device_known) {
        struct stat st;
        if (fstat(dir_fd, &st) != 0) return TARGET_TAKEN;
        v->map_device = st.st_dev;
        v->map_device_known = true;
    }
    std::vector<MapSegment> map;
    if (read_live_map_on(ctx.fs, dir_fd, v->map_device, base + o.to, o.length, &map) != 0)
        return TARGET_TAKEN;
    if (map.size() == 1 && map[0].kind == MAP_FREE) return TARGET_FREE;
    return bitmap_read ? TARGET_BUSY : TARGET_TAKEN;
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

// Reads the group's bitmap, live map and (once per visit) owners, and plans
// a round from them; false on a read failure, with errno set.
bool read_and_plan(const standin_context& ctx, int dir_fd, uint32_t group, GroupVisit* v,
                   GroupPlan* plan, std::vector<PlanMove>* moves) {
    uint64_t base, count;
    group_geometry(ctx.fs, group, &base, &count);
    std::vector<MapSegment> map;
    std::vector<uint8_t> used;
    errcode_t err = refresh_group_desc(ctx.fs);
    if (!err) err = read_group_bitmap(ctx.fs, group, &used);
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
        err = build_group_owners(ctx.fs, group, wanted, &v->owners, ctx.owners_index);
        if (err) {
            log.log(LOG_PRIO_ERROR, "finding the owners of group %u failed, retval is %ld", group,
                    (long)err);
            errno = EIO;
            return false;
        }
        log.log(LOG_PRIO_DEBUG, "group %u: owners read from %llu inodes%s, %llu KiB", group,
                (unsigned long long)v->owners.inodes_read,
                v->owners.read_every_table ? " (every inode table)"
                : v->owners.tables_read    ? " (inode tables read)"
                                           : "",
                (unsigned long long)(v->owners.bytes_read / 1024));
        v->owners_read = true;
        // A dry run moves nothing, and opens no file for the check before
        // a move either: the check reads the inodes.
        set_owners_hint(ctx.owners, &v->owners, ctx.owners_index, ctx.dry_run ? -1 : dir_fd);
    }
    std::vector<BlockSpan> refused(v->refused.begin(), v->refused.end());
    refused.insert(refused.end(), v->failed.begin(), v->failed.end());
    std::sort(refused.begin(), refused.end());
    std::vector<BlockSpan> blocked(v->blocked.begin(), v->blocked.end());
    std::vector<PlanSegment> segments = classify_group(map, used, v->owners, refused, blocked);
    // What keeping files whole costs is asked of the first round only: the
    // later ones start where the first left off.
    *moves = plan_round(segments, plan, v->rounds == 0);
    return true;
}

// The stretches the pieces of the moves aim at, group-relative, sorted, with
// targets that touch or overlap joined: each is one free stretch of the map
// planned from. A hole of one piece is among them too: reserved with the
// others, its placement's writeback wait overlaps theirs, and its offer
// needs no live-map check (a reservation holds it).
std::vector<BlockSpan> target_spans(const GroupVisit& v, const std::vector<PlanMove>& moves,
                                    unsigned max_pieces) {
    std::vector<Offer> pieces;
    for (const PlanMove& m : moves) queue_move(v, m, max_pieces, &pieces);
    std::vector<BlockSpan> targets;
    for (const Offer& o : pieces)
        if (o.length > 0) targets.push_back({o.to, o.to + o.length - 1});
    std::sort(targets.begin(), targets.end());
    std::vector<BlockSpan> spans;
    for (const BlockSpan& t : targets) {
        if (!spans.empty() && t.first <= spans.back().second + 1)
            spans.back().second = std::max(spans.back().second, t.second);
        else
            spans.push_back(t);
    }
    return spans;
}

// The reservation files a round with `spans` needs: one per span short
// enough to reserve, up to kMaxReservations.
size_t reservations_wanted(const std::vector<BlockSpan>& spans) {
    size_t n = 0;
    for (const BlockSpan& s : spans) n += s.second - s.first + 1 <= kMaxReservedBlocks;
    return std::min(n, kMaxReservations);
}

bool pool_block_in_spans(const std::vector<BlockSpan>& spans, uint64_t base, uint64_t block) {
    for (const BlockSpan& s : spans)
        if (block >= base + s.first && block <= base + s.second) return true;
    return false;
}

// Adds reservation files to `pool` until it has `wanted`; false when none
// can be made at all.
bool fill_pool(int dir_fd, size_t wanted, std::vector<android::base::unique_fd>* pool) {
    while (pool->size() < wanted) {
        android::base::unique_fd fd;
        if (take_reservation_file(dir_fd, &fd) != 0) {
            log.log(LOG_PRIO_DEBUG, "no reservation file, errno %d: a donor per piece", errno);
            return false;
        }
        pool->push_back(std::move(fd));
    }
    return true;
}

void read_neighbour_ahead(int dir_fd, uint64_t base, uint64_t count, const GroupVisit& v,
                          const Offer& o);

// Places a reservation over every span the round aims at, a window of
// placements at a time: their borrowed blocks' writebacks run together, and
// every block is back with its file before the round's first offer. A span
// that cannot be had is a counted miss: no piece of the round is offered
// into it, and no later round of the visit plans into it.
void reserve_round(const standin_context& ctx, int dir_fd, uint32_t group, uint64_t base,
                   const std::vector<BlockSpan>& spans, std::vector<android::base::unique_fd>* pool,
                   GroupVisit* v) {
    // Each placement's borrow waits for its neighbour's block: all of them
    // are read at once first, rather than one after the other.
    uint64_t group_base, count;
    if (group_geometry(ctx.fs, group, &group_base, &count))
        for (const BlockSpan& span : spans)
            if (span.second - span.first + 1 <= kMaxReservedBlocks)
                read_neighbour_ahead(dir_fd, base, count, *v,
                                     {0, span.first, span.second - span.first + 1});
    auto missed = [group, base, v](const BlockSpan& span, int error) {
        const uint64_t first = base + span.first, last = base + span.second;
        log.log(LOG_PRIO_DEBUG, "group %u: no reservation of blocks %llu to %llu, errno %d", group,
                (unsigned long long)first, (unsigned long long)last, error);
        v->holes_missed++;
        v->blocked.insert(span);
        v->queue.erase(std::remove_if(v->queue.begin(), v->queue.end(),
                                      [&span](const Offer& o) {
                                          return o.to >= span.first && o.to <= span.second;
                                      }),
                       v->queue.end());
    };
    ReservationWindow window(ctx, group);
    std::vector<size_t> begun;  // the pool's files of the window's placements, in order
    auto finish_window = [&window, &begun, pool, v, &missed, base]() {
        std::vector<ReservationWindow::Result> results;
        window.finish(&results);
        for (size_t k = 0; k < results.size() && k < begun.size(); k++) {
            const ReservationWindow::Result& r = results[k];
            if (r.error == 0) {
                v->reservations.push_back({r.first, r.length, std::move((*pool)[begun[k]])});
                v->holes_reserved++;
            } else {
                missed({r.first - base, r.first + r.length - 1 - base}, r.error);
            }
        }
        begun.clear();
    };
    size_t next = 0, tried = 0;
    for (const BlockSpan& span : spans) {
        uint64_t first = base + span.first, length = span.second - span.first + 1;
        if (length > kMaxReservedBlocks || tried == kMaxReservations) continue;
        tried++;
        // A file whose own blocks fell into a planned hole is not used: the
        // hole it lies in cannot be had this round anyway.
        while (next < pool->size()) {
            uint64_t anchor, bound;
            int fd = (*pool)[next].get();
            if (reservation_file_blocks(fd, &anchor, &bound) &&
                !pool_block_in_spans(spans, base, anchor) &&
                !pool_block_in_spans(spans, base, bound))
                break;
            next++;
        }
        // Out of clean files: one more, made now, will do when its blocks
        // do not lie in a hole still to be reserved.
        if (next == pool->size()) {
            android::base::unique_fd fd;
            uint64_t anchor, bound;
            if (take_reservation_file(dir_fd, &fd) == 0 &&
                reservation_file_blocks(fd.get(), &anchor, &bound) &&
                !pool_block_in_spans(spans, base, anchor) &&
                !pool_block_in_spans(spans, base, bound))
                pool->push_back(std::move(fd));
            else
                errno = EBUSY;
        }
        if (next == pool->size()) {
            missed(span, errno);
            continue;
        }
        int ret = window.begin((*pool)[next].get(), first, length);
        if (ret == 1) {
            // Its neighbour is a block the window borrowed: back first.
            finish_window();
            ret = window.begin((*pool)[next].get(), first, length);
        }
        if (ret == 0) {
            begun.push_back(next++);
            if (window.pending() >= kReservationWindow) finish_window();
            continue;
        }
        // A failed placement empties its file. It may have given a block
        // back while others were pending: the window ends before the next.
        const int error = errno;
        next++;
        finish_window();
        missed(span, error);
    }
    finish_window();
}

// The reservation holding the offer's target, or nullptr.
const GroupVisit::Reservation* reservation_of(const GroupVisit& v, const Offer& o) {
    const uint64_t first = v.owners.base + o.to;
    for (const auto& r : v.reservations)
        if (first >= r.first && first + o.length <= r.first + r.length) return &r;
    return nullptr;
}

// Ends the reservations no piece still to be offered aims at, `o` being the
// one handed out now.
// The donor placement of an offer outside a reservation borrows the written
// block beside its target (the right one first), and waits for that block's
// read: read one offer ahead, it is there when the placement comes to it.
void read_neighbour_ahead(int dir_fd, uint64_t base, uint64_t count, const GroupVisit& v,
                          const Offer& o) {
    if (reservation_of(v, o)) return;
    uint64_t sides[2] = {o.to + o.length, o.to > 0 ? o.to - 1 : count};
    for (uint64_t rel : sides) {
        if (rel >= count) continue;
        const owned_extent* e = find_owner(v.owners, base + rel);
        if (!e || e->kind != OWNER_MOVABLE || e->unwritten) continue;
        android::base::unique_fd fd(open_inode_for_reading(dir_fd, e->ino, e->generation));
        if (fd >= 0)
            posix_fadvise(fd.get(), (off_t)((e->lblk + (base + rel - e->pblk)) * kBlockSize),
                          kBlockSize, POSIX_FADV_WILLNEED);
        return;
    }
}

void release_served(GroupVisit* v, const Offer& o) {
    const uint64_t base = v->owners.base;
    auto needed = [v, base, &o](const GroupVisit::Reservation& r) {
        auto inside = [&r, base](const Offer& q) {
            return base + q.to >= r.first && base + q.to < r.first + r.length;
        };
        if (inside(o)) return true;
        for (const Offer& q : v->queue)
            if (inside(q)) return true;
        return false;
    };
    v->reservations.erase(
            std::remove_if(v->reservations.begin(), v->reservations.end(),
                           [&needed](const GroupVisit::Reservation& r) { return !needed(r); }),
            v->reservations.end());
}

// Reads the group and plans the next round; false when nothing is left to
// do in it, with errno set.
bool plan_next_round(const standin_context& ctx, int dir_fd, uint32_t group, GroupVisit* v) {
    uint64_t base, count;
    group_geometry(ctx.fs, group, &base, &count);
    // The last round's reservations go before its commit, so that the
    // commit frees what they held.
    v->reservations.clear();
    if (v->moved_since_commit && ctx.donor_fd >= 0) {
        // What the round moved left its old blocks with the donor, which
        // the loop truncated: they count as free once the journal commits.
        if (fsync(ctx.donor_fd) != 0)
            log.log(LOG_PRIO_DEBUG, "committing group %u failed, errno %d", group, errno);
        v->commits++;
    }
    v->moved_since_commit = false;
    GroupPlan plan;
    std::vector<PlanMove> moves;
    if (!read_and_plan(ctx, dir_fd, group, v, &plan, &moves)) return false;
    std::vector<BlockSpan> spans = target_spans(*v, moves, ctx.max_pieces);
    std::vector<android::base::unique_fd> pool;
    // A dry run borrows nothing, so it reserves nothing either.
    bool reserving = !ctx.dry_run && !v->no_reservations && reservations_wanted(spans) != 0;
    if (reserving && !fill_pool(dir_fd, 1, &pool)) {
        v->no_reservations = true;
        reserving = false;
        pool.clear();
    }
    if (reserving) {
        // The files take their blocks near the donor's directory; when that
        // is this group, they would take its small holes, the very ones the
        // visit fills, round after round: its donors are placed one per
        // piece instead.
        uint64_t anchor, bound;
        bool here = !reservation_file_blocks(pool[0].get(), &anchor, &bound) ||
                    (anchor >= base && anchor < base + count) ||
                    (bound >= base && bound < base + count);
        bool in_span = here && (pool_block_in_spans(spans, base, anchor) ||
                                pool_block_in_spans(spans, base, bound));
        if (here) {
            v->no_reservations = true;
            reserving = false;
            pool.clear();
            if (in_span && !read_and_plan(ctx, dir_fd, group, v, &plan, &moves)) return false;
        } else if (!fill_pool(dir_fd, reservations_wanted(spans), &pool)) {
            v->no_reservations = true;
            reserving = false;
            pool.clear();
        }
    }
    if (reserving) {
        // The files' blocks came from wherever the allocator had them: when
        // one fell into a planned hole, the round is planned again around
        // them, as they stand in the map now.
        bool clean = true;
        for (const auto& fd : pool) {
            uint64_t anchor, bound;
            if (!reservation_file_blocks(fd.get(), &anchor, &bound) ||
                pool_block_in_spans(spans, base, anchor) || pool_block_in_spans(spans, base, bound))
                clean = false;
        }
        if (!clean) {
            if (!read_and_plan(ctx, dir_fd, group, v, &plan, &moves)) return false;
            spans = target_spans(*v, moves, ctx.max_pieces);
            if (!fill_pool(dir_fd, reservations_wanted(spans), &pool)) {
                v->no_reservations = true;
                reserving = false;
                pool.clear();
            }
        }
    }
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
    if (reserving) reserve_round(ctx, dir_fd, group, base, spans, &pool, v);
    if (v->queue.empty()) {
        errno = ENODATA;
        return false;
    }
    // A dry run moves nothing, so the next round would plan the same: one
    // round is the whole visit.
    return true;
}

}  // namespace

struct standin_visits {
    std::map<uint32_t, GroupVisit> groups;
};

std::shared_ptr<standin_visits> make_standin_visits() { return std::make_shared<standin_visits>(); }

const group_owners* visit_owners(const standin_context* ctx, uint32_t group) {
    if (!ctx || !ctx->visits) return nullptr;
    auto it = ctx->visits->groups.find(group);
    return it != ctx->visits->groups.end() && it->second.active && it->second.owners_read
                   ? &it->second.owners
                   : nullptr;
}

void note_placement_missed(const standin_context& ctx, uint32_t group, uint64_t goal,
                           uint64_t length) {
    if (!ctx.visits) return;
    auto it = ctx.visits->groups.find(group);
    if (it == ctx.visits->groups.end() || !it->second.active || length == 0) return;
    it->second.blocked.insert({goal, goal + length - 1});
}

bool visit_target_checked(const standin_context& ctx, uint32_t group, uint64_t goal,
                          uint64_t length) {
    if (!ctx.visits) return false;
    auto it = ctx.visits->groups.find(group);
    if (it == ctx.visits->groups.end()) return false;
    GroupVisit& v = it->second;
    if (!v.active || !v.outstanding || !v.target_checked) return false;
    v.target_checked = false;
    return goal == v.owners.base + v.last_offer.to && length == v.last_offer.length;
}

bool visit_reservation(const standin_context& ctx, uint32_t group, uint64_t goal, uint64_t length,
                       ReservedHole* hole) {
    if (!ctx.visits) return false;
    auto it = ctx.visits->groups.find(group);
    if (it == ctx.visits->groups.end() || !it->second.active) return false;
    for (const auto& r : it->second.reservations)
        if (goal >= r.first && goal + length <= r.first + r.length) {
            hole->fd = r.fd.get();
            hole->first = r.first;
            hole->length = r.length;
            return true;
        }
    return false;
}

void standin_context_ended(const standin_context* context) {
    if (!context || !context->visits) return;
    for (auto& [group, v] : context->visits->groups) {
        v.reservations.clear();
        drop_read_ahead(&v);
    }
    if (context->owners) context->owners->read_ahead.clear();
}

void standin_move_refused(const standin_context* ctx, uint32_t group, uint32_t ino) {
    if (!ctx || !ctx->visits) return;
    auto it = ctx->visits->groups.find(group);
    if (it == ctx->visits->groups.end() || !it->second.active) return;
    GroupVisit& v = it->second;
    if (v.outstanding)
        v.failed.insert({v.last_offer.from, v.last_offer.from + v.last_offer.length - 1});
    for (const owned_extent& e : v.owners.extents)
        if (e.ino == ino)
            v.failed.insert({e.pblk - v.owners.base, e.pblk - v.owners.base + e.len - 1});
}

int standin_get_defrag_range(const standin_context& ctx, int dir_fd, ext4_defrag_range* range) {
    uint64_t base, count;
    if (!ctx.visits || !group_geometry(ctx.fs, range->group, &base, &count) ||
        ctx.fs->blocksize != kBlockSize) {
        errno = EINVAL;
        return -1;
    }
    const uint32_t group = range->group;
    GroupVisit& v = ctx.visits->groups[group];
    v.group = group;
    if (defrag_range_is_cleared(*range)) {
        if (v.outstanding) {
            v.refused.insert({v.last_offer.from, v.last_offer.from + v.last_offer.length - 1});
        } else {
            end_visit(ctx, &v);
        }
    } else if (v.outstanding && same_offer(*range, v.last)) {
        // The iteration is over; whether its move happened or not, its
        // owners are read again so the visit never plans from the past.
        if (!ctx.dry_run) {
            v.moved_since_commit = true;
            std::map<ext2_ino_t, uint32_t> inos;  // and their generations
            for (uint64_t b = v.last_offer.from; b < v.last_offer.from + v.last_offer.length;) {
                const owned_extent* e = find_owner(v.owners, base + b);
                if (!e) {
                    b++;
                    continue;
                }
                inos.emplace(e->ino, e->generation);
                b = e->pblk + e->len - base;
            }
            // The kernel answers for a file it holds: no inode is read.
            for (const auto& [ino, generation] : inos) {
                android::base::unique_fd fd(open_inode_for_reading(dir_fd, ino, generation));
                refresh_group_owner(ctx.fs, ino, &v.owners, ctx.owners_index, fd.get());
            }
        }
    }
    v.outstanding = false;
    v.target_checked = false;
    v.active = true;

    for (;;) {
        if (v.offers >= kMaxOffersPerVisit || v.rounds >= kMaxRoundsPerVisit) {
            end_visit(ctx, &v);
            errno = ENODATA;
            return -1;
        }
        if (v.queue.empty()) {
            if (ctx.dry_run && v.rounds > 0) {
                end_visit(ctx, &v);
                errno = ENODATA;
                return -1;
            }
            if (!plan_next_round(ctx, dir_fd, group, &v)) {
                int err = errno;
                end_visit(ctx, &v);
                errno = err;
                return -1;
            }
        }
        Offer o = v.queue.front();
        v.queue.erase(v.queue.begin());
        // Planned before a move of the same blocks or owner failed.
        if (overlaps_failed(v, o)) continue;
        // The kernel's own allocations can take a planned hole during the
        // round, or the blocks beside it: a preallocation made anew (the
        // donor's first block comes from one), or another writer's blocks.
        // A target the donor could not be placed in is not offered, and no
        // other move aims at it in this visit; a dry run moves nothing, so
        // its holes stay as planned. One that is only busy until the next
        // commit is left to the later rounds, which plan from the map as it
        // then is.
        // A reserved target is held for this piece: nothing else can take it.
        const bool reserved = !ctx.dry_run && reservation_of(v, o) != nullptr;
        const TargetState state =
                ctx.dry_run || reserved ? TARGET_FREE : target_state(ctx, dir_fd, base, &v, o);
        if (state != TARGET_FREE) {
            if (state == TARGET_TAKEN) v.blocked.insert({o.to, o.to + o.length - 1});
            v.targets_gone++;
            v.targets_busy += state == TARGET_BUSY;
            continue;
        }
        if (!ctx.dry_run && !reserved && !target_has_neighbour(v, count, o)) {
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
        v.target_checked = !ctx.dry_run && !reserved;
        v.offers++;
        release_served(&v, o);
        hand_over_read_ahead(ctx, &v, o);
        if (!ctx.dry_run) {
            auto next = std::find_if(v.queue.begin(), v.queue.end(),
                                     [&v](const Offer& q) { return !overlaps_failed(v, q); });
            if (next != v.queue.end()) {
                read_ahead_offer(dir_fd, base, &v, *next);
                read_neighbour_ahead(dir_fd, base, count, v, *next);
            }
        }
        return 0;
    }
}

}  // namespace vorta
