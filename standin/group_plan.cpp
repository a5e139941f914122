#include "standin/group_plan.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <queue>
#include <set>

namespace vorta {

// A block bitmap of one 64 KiB block covers 8 * 65536 blocks.
const uint64_t kMaxPlanBlocks = 8ull * 65536;

const uint64_t kWholeBlocksPerFragment = 352;

namespace {

// Steps of the search for the two prices (see plan_group). Each halves the
// interval of one price; 48 steps leave it below 1e-14, far below any
// difference between two layouts of a group.
const unsigned kPriceSteps = 48;

// Mixtures tried between the two layouts that bracket the balance: each one
// switches one more compartment from the first to the second.
const unsigned kMaxMixes = 64;

// Layouts evened, the nearest to the balance first. Evening costs a step per
// stretch crossed, and a layout far from the balance ends up worse than the
// ones the search found near it: on the benchmark's maps the best plan
// never came from beyond the eighth.
const unsigned kLayoutsEvened = 12;

// Layouts carried out in full before choosing. The predicted cost is exact
// for almost every layout; the spares cover the rare one whose moves do not
// all carry out under the borrow rule.
const unsigned kLayoutsTried = 3;
// With files kept whole a layout's blocks seldom balance exactly, so its
// predicted cost is rougher and more layouts are carried out.
const unsigned kLayoutsTriedWhole = 6;

// Outcomes tidied after the matching, the cheapest first: on the
// benchmark's maps the best tidied plan came from the first eight, and
// tidying them all costs half the plan's time again for a fragment or two.
const size_t kOutcomesTidied = 8;

// Work allowed for finding pieces that fill one hole exactly (pieces tried
// times the hole's length).
const uint64_t kFillWork = 4000000;

// Rounds of evening out window ends: a round that overshoots (a hole next to
// fixed blocks must go whole) leaves a mismatch of the other sign.
const unsigned kEvenRounds = 4;

enum Block : uint8_t { B_FREE = 0, B_DATA = 1, B_FIXED = 2, B_PENDING = 3 };

// Runs of blocks whose kind `is_free` maps to 1 (else 0). Written without a
// branch per block, so that the compiler can count many blocks at a time:
// plans count the fragments of the whole group after every matching.
template <typename IsFree>
unsigned count_runs(const std::vector<uint8_t>& kind, IsFree is_free) {
    if (kind.empty()) return 0;
    unsigned runs = is_free(kind[0]);
    for (size_t b = 1; b < kind.size(); b++) runs += is_free(kind[b]) & (is_free(kind[b - 1]) ^ 1);
    return runs;
}

// The first index after `from` whose byte differs from v[from], or the
// size: eight bytes at a time, since most runs of a group's blocks are
// longer than that.
size_t run_end(const std::vector<uint8_t>& v, size_t from) {
    const size_t n = v.size();
    const uint8_t x = v[from];
    const uint64_t all = 0x0101010101010101ull * x;
    size_t i = from + 1;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, &v[i], sizeof(w));
        if (w != all) break;
    }
    while (i < n && v[i] == x) i++;
    return i;
}

// The same over two arrays of one size: the first index after `from` where
// either differs from its byte at `from`.
size_t run_end(const std::vector<uint8_t>& v, const std::vector<uint8_t>& u, size_t from) {
    const size_t n = v.size();
    const uint8_t x = v[from], y = u[from];
    const uint64_t all_x = 0x0101010101010101ull * x, all_y = 0x0101010101010101ull * y;
    size_t i = from + 1;
    for (; i + 8 <= n; i += 8) {
        uint64_t w, z;
        memcpy(&w, &v[i], sizeof(w));
        memcpy(&z, &u[i], sizeof(z));
        if (w != all_x || z != all_y) break;
    }
    while (i < n && v[i] == x && u[i] == y) i++;
    return i;
}

// Sorts `keys`, each a length above `shift` bits of something else. Keys
// that come ordered by that something else (pieces, sources, holes in the
// order of their blocks) with short lengths, as a group's mostly are, are
// sorted by counting their lengths; others by comparing.
void sort_by_length(std::vector<uint64_t>* keys, unsigned shift) {
    const uint64_t low = (1ull << shift) - 1;
    uint64_t longest = 0;
    bool ordered = true;
    for (size_t i = 0; i < keys->size(); i++) {
        longest = std::max(longest, (*keys)[i] >> shift);
        if (i > 0 && ((*keys)[i] & low) <= ((*keys)[i - 1] & low)) ordered = false;
    }
    if (!ordered || longest > 4 * keys->size() + 1024) {
        std::sort(keys->begin(), keys->end());
        return;
    }
    std::vector<uint32_t> at((size_t)longest + 2, 0);
    for (uint64_t k : *keys) at[(size_t)(k >> shift) + 1]++;
    for (size_t len = 1; len < at.size(); len++) at[len] += at[len - 1];
    std::vector<uint64_t> sorted(keys->size());
    for (uint64_t k : *keys) sorted[at[(size_t)(k >> shift)]++] = k;
    keys->swap(sorted);
}

// The first index at or after `from` holding `x`, or the size.
size_t find_byte(const std::vector<uint8_t>& v, size_t from, uint8_t x) {
    if (from >= v.size()) return v.size();
    const void* at = memchr(&v[from], x, v.size() - from);
    return at ? (size_t)((const uint8_t*)at - v.data()) : v.size();
}

struct Seg {
    uint64_t start;
    uint64_t len;
    Block kind;
};

struct Compartment {
    uint64_t start, end;
    size_t first, last;  // its segments
    uint64_t free, data;
};

struct Layout {
    uint64_t blocks = 0;
    std::vector<uint8_t> kind;
    std::vector<Seg> segs;
    std::vector<Compartment> comps;
    std::vector<uint32_t> free_before;  // free blocks in [0, b)
    unsigned frags = 0;
    uint64_t free = 0, data = 0;

    uint64_t free_in(uint64_t s, uint64_t e) const { return free_before[e] - free_before[s]; }
    std::vector<uint32_t> seg_of;  // the segment of each block
    size_t seg_at(uint64_t b) const { return seg_of[b]; }

    // Files kept whole: some block names its owner. Every data segment is
    // then one piece (one file's blocks continuing one another on disk and
    // in the file, or a run of blocks of no known owner), moved whole.
    // A piece's owner, logical blocks and file index are the same for
    // each of its blocks, or continue, so they are kept by segment, not by
    // block: with `whole`, by segment, a data segment's owner (0: none, and
    // on every other segment), the file's logical block at its start, and
    // the file's index among the owners (from 1; 0: none).
    bool whole = false;
    std::vector<uint32_t> seg_owner;
    std::vector<uint64_t> seg_lblk;
    std::vector<uint32_t> seg_file;
    std::vector<unsigned> extents;  // per file index: its extents in the map
    uint32_t owner_at(uint64_t b) const { return seg_owner[seg_of[b]]; }
    uint64_t lblk_at(uint64_t b) const {
        size_t s = seg_of[b];
        return seg_owner[s] ? seg_lblk[s] + (b - segs[s].start) : 0;
    }
    bool piece_break(uint64_t b) const {
        return owner_at(b) != owner_at(b - 1) ||
               (owner_at(b) != 0 && lblk_at(b) != lblk_at(b - 1) + 1);
    }
};

void cover_kinds(const std::vector<PlanSegment>& map, Layout* l);
void finish_layout(Layout* l, const std::vector<uint32_t>& owner,
                   const std::vector<uint64_t>& lblk);
void index_files(Layout* l);

// The blocks of the map, its segments and compartments. A block the map
// leaves out is fixed: nothing is known of it, so nothing moves there.
bool build_layout(const std::vector<PlanSegment>& map, Layout* l) {
    uint64_t end = 0;
    for (const auto& s : map) {
        if (s.len == 0) continue;
        if (s.start >= kMaxPlanBlocks || s.len > kMaxPlanBlocks - s.start) return false;
        end = std::max(end, s.start + s.len);
    }
    l->blocks = end;
    l->kind.assign(end, B_FIXED);
    bool sorted = true;
    uint64_t at = 0;
    for (const auto& s : map) {
        if (s.len == 0) continue;
        if (s.start < at) sorted = false;
        at = s.start + s.len;
    }
    if (sorted) {
        for (const auto& s : map) {
            if (s.len == 0 || s.kind == PLAN_FIXED) continue;
            std::fill(l->kind.begin() + (long)s.start, l->kind.begin() + (long)(s.start + s.len),
                      s.kind == PLAN_FREE      ? B_FREE
                      : s.kind == PLAN_MOVABLE ? B_DATA
                                               : B_FIXED);
        }
    } else {
        cover_kinds(map, l);
    }
    for (const auto& s : map)
        if (s.len && s.kind == PLAN_MOVABLE && s.owner) l->whole = true;
    // The owners by block, only until the segments are cut by them.
    std::vector<uint32_t> owner;
    std::vector<uint64_t> lblk;
    if (l->whole) {
        owner.assign(end, 0);
        lblk.assign(end, 0);
        for (const auto& s : map) {
            if (s.len == 0 || s.kind != PLAN_MOVABLE) continue;
            for (uint64_t b = s.start; b < s.start + s.len; b++) {
                owner[b] = s.owner;
                lblk[b] = s.owner ? s.lblk + (b - s.start) : 0;
            }
        }
    }
    finish_layout(l, owner, lblk);
    if (l->whole) index_files(l);
    return true;
}

// Each owner's index (from 1, in inode order) on its data blocks, and the
// extents each file has in the map: with owners every data segment is one
// piece, and no two pieces continue one another.
void index_files(Layout* l) {
    std::vector<uint32_t> inodes;
    for (uint32_t o : l->seg_owner)
        if (o) inodes.push_back(o);
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    l->seg_file.assign(l->segs.size(), 0);
    l->extents.assign(inodes.size() + 1, 0);
    for (size_t si = 0; si < l->segs.size(); si++) {
        uint32_t o = l->seg_owner[si];
        if (!o) continue;
        uint32_t i =
                (uint32_t)(std::lower_bound(inodes.begin(), inodes.end(), o) - inodes.begin()) + 1;
        l->seg_file[si] = i;
        l->extents[i]++;
    }
}

// Coverage counts give each block its most restrictive kind, for maps whose
// segments overlap or come out of order.
void cover_kinds(const std::vector<PlanSegment>& map, Layout* l) {
    uint64_t end = l->blocks;
    std::vector<int32_t> cover[3];
    for (auto& c : cover) c.assign(end + 1, 0);
    for (const auto& s : map) {
        if (s.len == 0) continue;
        int k = s.kind == PLAN_FREE ? 0 : s.kind == PLAN_MOVABLE ? 1 : 2;
        cover[k][s.start]++;
        cover[k][s.start + s.len]--;
    }
    int32_t depth[3] = {0, 0, 0};
    for (uint64_t b = 0; b < end; b++) {
        for (int k = 0; k < 3; k++) depth[k] += cover[k][b];
        // A block nobody describes, or described as fixed, stays where it is.
        if (depth[2] > 0 || (depth[0] == 0 && depth[1] == 0))
            l->kind[b] = B_FIXED;
        else
            l->kind[b] = depth[1] > 0 ? B_DATA : B_FREE;
    }
}

// `owner` and `lblk` by block, with `whole`.
void finish_layout(Layout* l, const std::vector<uint32_t>& owner,
                   const std::vector<uint64_t>& lblk) {
    uint64_t end = l->blocks;
    l->free_before.assign(end + 1, 0);
    l->seg_of.assign(end, 0);
    auto piece_break = [&owner, &lblk](uint64_t b) {
        return owner[b] != owner[b - 1] || (owner[b] != 0 && lblk[b] != lblk[b - 1] + 1);
    };
    for (uint64_t b = 0; b < end; b++) {
        l->free_before[b + 1] = l->free_before[b] + (l->kind[b] == B_FREE);
        if (b == 0 || l->kind[b] != l->kind[b - 1] ||
            (l->whole && l->kind[b] == B_DATA && piece_break(b)))
            l->segs.push_back({b, 1, (Block)l->kind[b]});
        else
            l->segs.back().len++;
        l->seg_of[b] = (uint32_t)(l->segs.size() - 1);
    }
    if (l->whole) {
        l->seg_owner.assign(l->segs.size(), 0);
        l->seg_lblk.assign(l->segs.size(), 0);
        for (size_t si = 0; si < l->segs.size(); si++) {
            const Seg& g = l->segs[si];
            if (g.kind != B_DATA) continue;
            l->seg_owner[si] = owner[g.start];
            l->seg_lblk[si] = lblk[g.start];
        }
    }
    for (size_t i = 0; i < l->segs.size(); i++) {
        const Seg& s = l->segs[i];
        if (s.kind == B_FREE) l->frags++;
        if (s.kind == B_FREE) l->free += s.len;
        if (s.kind == B_DATA) l->data += s.len;
        if (s.kind == B_FIXED) continue;
        if (i == 0 || l->segs[i - 1].kind == B_FIXED)
            l->comps.push_back({s.start, s.start, i, i, 0, 0});
        Compartment& c = l->comps.back();
        c.end = s.start + s.len;
        c.last = i + 1;
        (s.kind == B_FREE ? c.free : c.data) += s.len;
    }
}

// The fewest compartments left unfilled, out of `sizes`, when `data` blocks
// fill them; filling the smallest first fills the most.
unsigned unfilled_compartments(std::vector<uint64_t> sizes, uint64_t data) {
    std::sort(sizes.begin(), sizes.end());
    unsigned filled = 0;
    for (uint64_t s : sizes) {
        if (s > data) break;
        data -= s;
        filled++;
    }
    return (unsigned)sizes.size() - filled;
}

// Why the limit is exact. Let the compartments have sizes s_1 <= ... <= s_k
// and the movable data M blocks; j is the largest count with s_1 + ... + s_j
// <= M. Lower bound: in any arrangement a compartment holding fewer data
// blocks than its size has a free block, so at least one free fragment, and
// the filled compartments of any arrangement hold at most M blocks between
// them; any j + 1 compartments are together at least s_1 + ... + s_{j+1} > M,
// so at most j are filled and at least k - j fragments remain. Reached: fill
// the j smallest, put the remaining data of every other compartment against
// one of its ends (what is left over after the j smallest is less than
// s_{j+1}, so it fits the next compartment without filling it); every
// unfilled compartment then has one free run. Fixed blocks bound every
// compartment, so free runs never join across them.
unsigned limit_of(const Layout& l) {
    if (l.free == 0) return 0;
    std::vector<uint64_t> sizes;
    for (const auto& c : l.comps) sizes.push_back(c.end - c.start);
    return unfilled_compartments(sizes, l.data);
}

// The borrow rule in the same terms: a compartment without data never gets
// any, since every target in it has only free, fixed or outside neighbours;
// it keeps its one fragment whatever happens elsewhere. The other
// compartments hold all the data, and the bound above applies to them
// alone. It is reached as well: data moved into a compartment that has data
// can always be put against that data, and data inside one can walk one
// block at a time into the free block beside it (the block it leaves is its
// own borrowed neighbour), so every arrangement of the data over the
// compartments that had data is reachable.
unsigned reachable_of(const Layout& l) {
    if (l.free == 0) return 0;
    std::vector<uint64_t> sizes;
    unsigned empty = 0;
    for (const auto& c : l.comps) {
        if (c.data == 0)
            empty++;
        else
            sizes.push_back(c.end - c.start);
    }
    return empty + unfilled_compartments(sizes, l.data);
}

// A run of blocks that ends free.
struct Window {
    uint64_t start, end;
    uint32_t comp;
};

struct Candidate {
    std::vector<Window> windows;
    uint64_t moved = 0;
    unsigned runs = 0;
    double cost = 0;
};

// The best windows of every compartment at the given prices: a window is
// worth free_price per free block in it, less data_price per data block in
// it (data that must move out), less one for the fragment it is. Windows are
// whole segments (within a segment the worth changes in one direction, so an
// end inside one never beats both of its ends); a compartment without data
// is one window, always.
void choose_windows(const Layout& l, double data_price, double free_price, std::vector<Window>* out,
                    std::vector<double>* best, std::vector<size_t>* from) {
    out->clear();
    for (uint32_t ci = 0; ci < l.comps.size(); ci++) {
        const Compartment& c = l.comps[ci];
        if (c.data == 0) {
            out->push_back({c.start, c.end, ci});
            continue;
        }
        size_t n = c.last - c.first;
        best->assign(n + 1, 0);
        from->assign(n + 1, SIZE_MAX);
        double prefix = 0, top = 0;
        size_t top_at = 0;
        bool have_top = false;
        for (size_t i = 0; i < n; i++) {
            if (!have_top || (*best)[i] - prefix > top) {
                top = (*best)[i] - prefix;
                top_at = i;
                have_top = true;
            }
            const Seg& s = l.segs[c.first + i];
            prefix += s.kind == B_FREE ? free_price * (double)s.len : -data_price * (double)s.len;
            double with = prefix - 1 + top;
            if (with > (*best)[i]) {
                (*best)[i + 1] = with;
                (*from)[i + 1] = top_at;
            } else {
                (*best)[i + 1] = (*best)[i];
            }
        }
        size_t first_new = out->size();
        for (size_t i = n; i > 0;) {
            if ((*from)[i] == SIZE_MAX) {
                i--;
                continue;
            }
            size_t j = (*from)[i];
            const Seg& a = l.segs[c.first + j];
            const Seg& b = l.segs[c.first + i - 1];
            out->push_back({a.start, b.start + b.len, ci});
            i = j;
        }
        std::reverse(out->begin() + (ptrdiff_t)first_new, out->end());
    }
}

// Blocks moved out of the windows less blocks filled outside them.
int64_t mismatch(const Layout& l, const std::vector<Window>& windows) {
    uint64_t free_in = 0, data_in = 0;
    for (const auto& w : windows) {
        uint64_t f = l.free_in(w.start, w.end);
        free_in += f;
        data_in += (w.end - w.start) - f;
    }
    return (int64_t)data_in - (int64_t)(l.free - free_in);
}

// Evening out: the windows move `excess` blocks more than the holes outside
// them take (or fewer, when negative). Shrinking a window end turns its end
// blocks into targets (free) or into data that stays (data), and lowers the
// excess by one a block either way; growing an end over an outside island or
// hole raises it by one a block. Neither moves more blocks than the larger
// of the two counts, so the layout's cost stays what it was or drops, and it
// drops by every data block shrunk past and every outside free block taken
// in: each step takes the window end whose next stretch (a hole and the
// island behind it, or an island and the hole beyond it) has most of those
// per block. The ends allowed keep every target next to data: a window end
// against fixed blocks only shrinks past its whole first hole (filled first
// from the data behind it, whose own block is the neighbour borrowed), and a
// hole outside the windows is only cut where the part left outside still
// has a data neighbour.
class Evener {
  public:
    // `by_blocks`: ends ranked by blocks saved rather than by blocks saved
    // per block taken; neither ranking is best on every layout (the first
    // part of a stretch must be taken before its second), so both are tried.
    Evener(const Layout& l, std::vector<Window>* w, bool by_blocks)
        : l_(l), w_(*w), version_(w->size(), 0), by_blocks_(by_blocks) {}

    bool run() {
        int64_t excess = mismatch(l_, w_);
        for (unsigned round = 0; round < kEvenRounds && excess != 0; round++) {
            if (excess > 0)
                shrink(&excess);
            else
                grow(&excess);
        }
        w_.erase(std::remove_if(w_.begin(), w_.end(),
                                [](const Window& w) { return w.start >= w.end; }),
                 w_.end());
        // Whole pieces seldom balance to the block; what the moves then
        // reach is found by carrying them out.
        return excess == 0 || l_.whole;
    }

    // Blocks moved on top of the layout's own by walks.
    uint64_t walked() const { return walked_; }

  private:
    struct End {
        double gain;  // blocks that stop costing, per block of the stretch
        size_t w;
        bool left;
        bool whole;  // the whole window, as one step
        unsigned version;
        uint64_t saved;  // blocks that stop costing, in all
        bool by_blocks;
        uint64_t take;  // with files whole: blocks the step evens, the more the better
        bool operator<(const End& o) const {
            if (by_blocks && (gain < 2.0) == (o.gain < 2.0) && saved != o.saved)
                return saved < o.saved;
            if (gain != o.gain) return gain < o.gain;
            return saved != o.saved ? saved < o.saved : take < o.take;
        }
    };
    // A window end's next stretch: `first` blocks of one kind, then `second`
    // of the other.
    struct Stretch {
        uint64_t first, second;
        bool merges;  // growing over it all reaches the next window
    };

    bool live(size_t i) const { return w_[i].start < w_[i].end; }
    const Compartment& comp(size_t i) const { return l_.comps[w_[i].comp]; }
    bool at_boundary(size_t i, bool left) const {
        return left ? w_[i].start == comp(i).start : w_[i].end == comp(i).end;
    }

    // Blocks of the same kind as the one at `b` going in direction `dir`, up
    // to `limit` (the lowest block allowed going left, one past the highest
    // going right).
    uint64_t run_from(uint64_t b, int dir, uint64_t limit) const {
        const Seg& s = l_.segs[l_.seg_at(b)];
        if (dir > 0) return std::min(s.start + s.len, limit) - b;
        return b + 1 - std::max(s.start, limit);
    }

    // Free blocks at the end, then the data behind them, inside the window.
    Stretch inner(size_t i, bool left) const {
        const Window& w = w_[i];
        Stretch st = {0, 0, false};
        uint64_t b = left ? w.start : w.end - 1;
        if (l_.kind[b] == B_FREE) {
            st.first = left ? run_from(b, +1, w.end) : run_from(b, -1, w.start);
            if (st.first == w.end - w.start) return st;
            b = left ? b + st.first : b - st.first;
        }
        st.second = left ? run_from(b, +1, w.end) : run_from(b, -1, w.start);
        return st;
    }

    // Index of the live window next to `i` on side `left` in its
    // compartment, or SIZE_MAX.
    size_t neighbour(size_t i, bool left) const {
        if (left) {
            for (size_t j = i; j-- > 0;) {
                if (w_[j].comp != w_[i].comp) return SIZE_MAX;
                if (live(j)) return j;
            }
            return SIZE_MAX;
        }
        for (size_t j = i + 1; j < w_.size(); j++) {
            if (w_[j].comp != w_[i].comp) return SIZE_MAX;
            if (live(j)) return j;
        }
        return SIZE_MAX;
    }

    uint64_t outer_bound(size_t i, bool left) const {
        size_t next = neighbour(i, left);
        if (left) return next == SIZE_MAX ? comp(i).start : w_[next].end;
        return next == SIZE_MAX ? comp(i).end : w_[next].start;
    }

    // Outside data at the end, then the free blocks beyond, up to the next
    // window or the compartment's end.
    Stretch outer(size_t i, bool left) const {
        Stretch st = {0, 0, false};
        uint64_t bound = outer_bound(i, left);
        uint64_t o = left ? w_[i].start - 1 : w_[i].end;
        if (l_.kind[o] == B_DATA) {
            st.first = left ? run_from(o, -1, bound) : run_from(o, +1, bound);
            o = left ? o - st.first : o + st.first;
        }
        bool reached = left ? o + 1 == bound : o == bound;
        if (!reached && l_.kind[o] == B_FREE)
            st.second = left ? run_from(o, -1, bound) : run_from(o, +1, bound);
        uint64_t beyond = left ? o + 1 - st.second : o + st.second;
        st.merges = neighbour(i, left) != SIZE_MAX && beyond == bound;
        return st;
    }

    // What stops costing per block of the stretch taken, `amount` blocks
    // at most: data no longer moved out when shrinking, holes no longer
    // filled when growing (the second part of the stretch either way); a
    // merge is worth more than any block.
    double gain(const Stretch& st, uint64_t amount, bool shrinking) const {
        uint64_t take = take_of(st, amount, shrinking);
        if (st.merges && take == st.first + st.second) return 2.0;
        double g = take ? (double)saved(st, amount, shrinking) / (double)take : 0.0;
        // A step past the balance needs another to come back.
        return take > amount ? g / 2 : g;
    }
    uint64_t saved(const Stretch& st, uint64_t amount, bool shrinking) const {
        uint64_t take = take_of(st, amount, shrinking);
        return take > st.first ? take - st.first : 0;
    }
    // The blocks a step over the stretch takes for `amount`. With files
    // whole a piece goes entirely or not at all: shrinking, a step that
    // would end inside the piece behind a hole takes the hole alone, or
    // the piece entirely where no hole is; growing, one over a piece outside
    // takes all of it.
    uint64_t take_of(const Stretch& st, uint64_t amount, bool shrinking) const {
        uint64_t full = st.first + st.second, t = std::min(amount, full);
        if (!l_.whole) return t;
        if (shrinking && t > st.first && t < full) return st.first > 0 ? st.first : full;
        if (!shrinking && t > 0 && t < st.first) return st.first;
        return t;
    }
    uint64_t take_rank(const Stretch& st, uint64_t amount, bool shrinking) const {
        return l_.whole ? take_of(st, amount, shrinking) : 0;
    }

    Stretch stretch(size_t i, bool left, bool shrinking) const {
        return shrinking ? inner(i, left) : outer(i, left);
    }

    // A window the surplus covers entirely goes as a whole: its holes are
    // filled, its data stays, and its fragment is gone. Above any block;
    // among such windows, the one with the most data that then stays.
    double whole_gain(size_t i, uint64_t amount) const {
        uint64_t len = w_[i].end - w_[i].start;
        if (len > amount) return -1.0;
        return 2.0 + (double)(len - l_.free_in(w_[i].start, w_[i].end)) / (double)len;
    }

    void push(std::vector<End>* out, size_t i, bool shrinking, uint64_t amount) const {
        if (!live(i) || comp(i).data == 0) return;
        for (bool left : {true, false}) {
            if (!shrinking && at_boundary(i, left)) continue;
            Stretch st = stretch(i, left, shrinking);
            if (st.first + st.second == 0) continue;
            out->push_back({gain(st, amount, shrinking), i, left, false, version_[i],
                            saved(st, amount, shrinking), by_blocks_,
                            take_rank(st, amount, shrinking)});
        }
        if (shrinking && whole_gain(i, amount) > 0)
            out->push_back({whole_gain(i, amount), i, false, true, version_[i], 0, by_blocks_, 0});
    }

    void push(std::priority_queue<End>* heap, size_t i, bool shrinking, uint64_t amount) {
        scratch_.clear();
        push(&scratch_, i, shrinking, amount);
        for (const End& e : scratch_) heap->push(e);
    }

    // Every end at once, heap built in one pass: most evening takes a few
    // steps out of a heap of every window's ends.
    std::priority_queue<End> all_ends(bool shrinking, uint64_t amount) {
        std::vector<End> ends;
        for (size_t i = 0; i < w_.size(); i++) push(&ends, i, shrinking, amount);
        return std::priority_queue<End>(std::less<End>(), std::move(ends));
    }

    // The best end for `amount` blocks. Rates only fall as the mismatch
    // shrinks, so an end rated before is re-rated when it comes up and put
    // back if others now rate higher.
    bool pop(std::priority_queue<End>* heap, bool shrinking, uint64_t amount, End* out) {
        while (!heap->empty()) {
            End e = heap->top();
            heap->pop();
            if (!live(e.w) || e.version != version_[e.w]) continue;
            Stretch st = stretch(e.w, e.left, shrinking);
            End now = e;
            now.gain = e.whole ? whole_gain(e.w, amount) : gain(st, amount, shrinking);
            now.saved = e.whole ? 0 : saved(st, amount, shrinking);
            now.take = e.whole ? 0 : take_rank(st, amount, shrinking);
            if (now.gain < 0) continue;
            if (now < e && !heap->empty() && now < heap->top()) {
                heap->push(now);
                continue;
            }
            *out = e;
            return true;
        }
        return false;
    }

    void shrink(int64_t* excess) {
        std::priority_queue<End> heap = all_ends(true, (uint64_t)*excess);
        End e;
        while (*excess > 0 && pop(&heap, true, (uint64_t)*excess, &e)) {
            Window& w = w_[e.w];
            if (e.whole) {
                *excess -= (int64_t)(w.end - w.start);
                w.end = w.start;
                version_[e.w]++;
                continue;
            }
            Stretch st = inner(e.w, e.left);
            if (at_boundary(e.w, e.left) && st.first > 0) {
                // Against fixed blocks the first hole goes whole: it is then
                // filled from the data behind it, which borrows itself.
                if (st.second == 0 || (uint64_t)*excess < st.first) continue;
            }
            uint64_t t = take_of(st, (uint64_t)*excess, true);
            *excess -= (int64_t)t;
            if (e.left)
                w.start += t;
            else
                w.end -= t;
            version_[e.w]++;
            push(&heap, e.w, true, (uint64_t)std::max<int64_t>(*excess, 0));
        }
        if (*excess > 0) walk(excess);
    }

    // The last way to place a surplus smaller than a window's first hole
    // against fixed blocks: the hole's far part is filled and its near part
    // stays free. Nothing there can be borrowed, so one block of the data
    // behind the hole walks across the free part, a block at a time, each
    // step borrowing the block it leaves; the rest fills against it. The
    // walk costs the free part's length in extra blocks moved.
    void walk(int64_t* excess) {
        size_t best = SIZE_MAX;
        bool best_left = false;
        uint64_t best_gap = UINT64_MAX;
        for (size_t i = 0; i < w_.size(); i++) {
            if (!live(i) || comp(i).data == 0) continue;
            for (bool left : {true, false}) {
                if (!at_boundary(i, left)) continue;
                Stretch st = inner(i, left);
                if (st.second == 0 || st.first <= (uint64_t)*excess) continue;
                // The walker is one block: with files whole, a piece of one.
                if (l_.whole && st.second != 1) continue;
                uint64_t gap = st.first - (uint64_t)*excess;
                if (gap < best_gap) {
                    best = i;
                    best_left = left;
                    best_gap = gap;
                }
            }
        }
        if (best == SIZE_MAX) return;
        if (best_left)
            w_[best].start += (uint64_t)*excess;
        else
            w_[best].end -= (uint64_t)*excess;
        version_[best]++;
        walked_ += best_gap;
        *excess = 0;
    }

    void grow(int64_t* excess) {
        std::priority_queue<End> heap = all_ends(false, (uint64_t) - *excess);
        End e;
        while (*excess < 0 && pop(&heap, false, (uint64_t) - *excess, &e)) {
            Window& w = w_[e.w];
            Stretch st = outer(e.w, e.left);
            uint64_t total = st.first + st.second;
            uint64_t t = take_of(st, (uint64_t) - *excess, false);
            if (t > st.first && t < total) {
                // The part of the hole left outside needs data beyond it.
                uint64_t beyond = e.left ? w.start - 1 - total : w.end + total;
                uint64_t bound = outer_bound(e.w, e.left);
                bool inside = e.left ? w.start - total > bound : beyond < bound;
                if (!inside || l_.kind[beyond] != B_DATA) t = total;
            }
            *excess += (int64_t)t;
            if (e.left)
                w.start -= t;
            else
                w.end += t;
            version_[e.w]++;
            if (t == total && st.merges) {
                // Touching the next window: one fragment fewer.
                size_t n = neighbour(e.w, e.left);
                if (e.left)
                    w.start = w_[n].start;
                else
                    w.end = w_[n].end;
                w_[n].end = w_[n].start;
                version_[n]++;
            }
            uint64_t amount = (uint64_t)(*excess < 0 ? -*excess : 0);
            push(&heap, e.w, false, amount);
            size_t left = neighbour(e.w, true), right = neighbour(e.w, false);
            if (left != SIZE_MAX) {
                version_[left]++;
                push(&heap, left, false, amount);
            }
            if (right != SIZE_MAX) {
                version_[right]++;
                push(&heap, right, false, amount);
            }
        }
    }

    const Layout& l_;
    std::vector<Window>& w_;
    std::vector<unsigned> version_;
    uint64_t walked_ = 0;
    bool by_blocks_;
    std::vector<End> scratch_;
};

void score(const Layout& l, double price, uint64_t walked, Candidate* c) {
    c->moved = walked;
    for (const auto& w : c->windows) c->moved += (w.end - w.start) - l.free_in(w.start, w.end);
    c->runs = (unsigned)c->windows.size();
    c->cost = (double)c->runs + price * (double)c->moved;
}

// Moves by a block, the last one added for a block winning: a hash table
// of open addressing sized for the moves, since sorting the moves' blocks
// for every plan cost more than the scheduling around it, and a slot per
// block of the group more memory than the plan. A slot holds the block
// above the move's index in one word: blocks stay below kMaxPlanBlocks and
// moves below 2^32.
class BlockIndex {
  public:
    explicit BlockIndex(size_t entries) {
        size_t size = 16;
        while (size < 2 * entries) size *= 2;
        slots_.assign(size, kEmpty);
        mask_ = size - 1;
    }

    void add(uint64_t block, size_t move) {
        size_t i = slot(block);
        while (slots_[i] != kEmpty && slots_[i] >> 32 != block) i = (i + 1) & mask_;
        slots_[i] = block << 32 | (uint32_t)move;
    }
    size_t find(uint64_t block) const {
        for (size_t i = slot(block); slots_[i] != kEmpty; i = (i + 1) & mask_)
            if (slots_[i] >> 32 == block) return (size_t)(slots_[i] & 0xffffffffu);
        return SIZE_MAX;
    }

  private:
    static constexpr uint64_t kEmpty = UINT64_MAX;  // no block of a group
    size_t slot(uint64_t block) const {
        return (size_t)((block * 0x9e3779b97f4a7c15ull) >> 40) & mask_;
    }

    std::vector<uint64_t> slots_;
    size_t mask_ = 0;
};

// Entries (length, id) by length and then id, as a multimap would keep
// them had they been added in the order of their ids: a sorted array whose
// entries are only ever removed, the next and the previous entry still
// present found through links that skip removed ones (shortened on every
// lookup), since a tree's allocations cost more than the matching that uses
// it. Lengths and ids stay below 2^32 (blocks of a group, pieces, sources).
// Positions run from 0 to end().
class LengthIndex {
  public:
    // `entries`: (length, id), ids below `ids`, each once.
    void build(const std::vector<std::pair<uint64_t, size_t>>& entries, size_t ids) {
        auto table = std::make_shared<Table>();
        std::vector<uint64_t>& order = table->order;
        order.reserve(entries.size());
        for (const auto& e : entries) order.push_back(e.first << 32 | (uint32_t)e.second);
        sort_by_length(&order, 32);
        size_t n = order.size();
        table->short_at.resize(kShort + 2);
        for (size_t k = 0, len = 0; len < table->short_at.size(); len++) {
            while (k < n && order[k] >> 32 < len) k++;
            table->short_at[len] = (uint32_t)k;
        }
        table->at.assign(ids, UINT32_MAX);
        for (size_t k = 0; k < n; k++) table->at[order[k] & 0xffffffffu] = (uint32_t)k;
        table_ = std::move(table);
        order_ = table_->order.data();
        at_ = table_->at.data();
        short_at_ = table_->short_at.data();
        n_ = n;
        next_.resize(n + 1);
        prev_.resize(n + 1);
        for (size_t k = 0; k <= n; k++) next_[k] = prev_[k] = (uint32_t)k;
    }

    size_t end() const { return n_; }
    uint64_t len(size_t k) const { return order_[k] >> 32; }
    size_t id(size_t k) const { return (size_t)(order_[k] & 0xffffffffu); }

    void erase(size_t id) {
        uint32_t k = at_[id];
        if (k == UINT32_MAX || next_[k] != k) return;
        next_[k] = k + 1;
        prev_[k + 1] = k;
    }

    // The first entry present at or after `k`, or end().
    size_t at_or_after(size_t k) {
        size_t r = k;
        while (next_[r] != r) r = next_[r];
        while (next_[k] != r) {
            size_t up = next_[k];
            next_[k] = (uint32_t)r;
            k = up;
        }
        return r;
    }
    size_t first() { return at_or_after(0); }
    size_t after(size_t k) { return at_or_after(k + 1); }
    // The last entry present before `k`, or end(). prev_ is shifted by
    // one: its slot k stands for entry k - 1, and slot 0 for none.
    size_t before(size_t k) {
        size_t r = k;
        while (prev_[r] != r) r = prev_[r];
        while (prev_[k] != r) {
            size_t down = prev_[k];
            prev_[k] = (uint32_t)r;
            k = down;
        }
        return r == 0 ? end() : r - 1;
    }
    size_t last() { return before(end()); }

    // The first entry present of length `len`, or end(), as a multimap's
    // find.
    size_t find(uint64_t len) {
        size_t k = at_or_after(lower(len));
        return k < end() && this->len(k) == len ? k : end();
    }
    // The last entry present no longer than `len`, or end().
    size_t last_at_most(uint64_t len) { return before(lower(len + 1)); }

  private:
    // The first entry no shorter than `len`.
    size_t lower(uint64_t len) const {
        if (len < kShort + 2) return short_at_[len];
        return (size_t)(std::lower_bound(order_ + short_at_[kShort + 1], order_ + n_, len << 32) -
                        order_);
    }

    // Lengths up to kShort + 1 are looked up in short_at: most pieces and
    // holes are short, and lookups by length are the matching's commonest
    // step.
    static constexpr size_t kShort = 1024;
    // What never changes once built, shared by the copies of an index (the
    // variants of the matching each take one): only the links differ.
    struct Table {
        std::vector<uint32_t> short_at;  // by length: the first entry no shorter
        std::vector<uint64_t> order;     // length above id
        std::vector<uint32_t> at;        // by id: its entry
    };
    std::shared_ptr<const Table> table_;
    // Its arrays, read through these.
    const uint64_t* order_ = nullptr;
    const uint32_t* at_ = nullptr;
    const uint32_t* short_at_ = nullptr;
    size_t n_ = 0;
    std::vector<uint32_t> next_, prev_;
};

// Moves that carry out a layout, in the order they are made.
class Mover {
  public:
    // The holes outside the windows and the data inside them; a copy of a
    // Mover not yet planned (but prepared) serves each variant of the
    // matching.
    Mover(const Layout& l, const std::vector<Window>& windows) : l_(l) {
        in_window_.assign(l.blocks, 0);
        for (const auto& w : windows)
            std::fill(in_window_.begin() + (ptrdiff_t)w.start,
                      in_window_.begin() + (ptrdiff_t)w.end, (uint8_t)1);
        collect();
    }

    // The moves, and the state of every block after them. `islands_first`,
    // with files whole: whole islands into holes before pieces, fewer moves
    // for the same blocks where the fits allow. `runs_first`: a hole is
    // filled by neighbouring pieces of one source before pieces from
    // anywhere.
    void plan(bool islands_first, bool runs_first, std::vector<PlanMove>* moves, uint64_t* moved,
              unsigned* frags) {
        islands_first_ = islands_first;
        runs_first_ = runs_first;
        if (l_.whole) {
            match_whole();
            release_matching();
        } else {
            match();
        }
        schedule(moves, moved, frags);
    }

    // What every variant of the matching shares, made before the copies
    // that serve them.
    void prepare() {
        if (l_.whole) prepare_whole();
    }

    // Whether a hole took a run of neighbouring pieces: if not, the plan is
    // the one made without runs_first.
    bool used_run() const { return used_run_; }
    // Whether a hole took a whole island ahead of pieces: if not, the plan
    // is the one made without islands_first.
    bool used_island() const { return used_island_; }

  private:
    struct Target {
        uint64_t start, len;
        int side;          // +1: filled from its right end leftwards, -1: from its left end
        size_t dependent;  // source whose end is its only neighbour, or SIZE_MAX
        uint64_t lo, hi;   // the part not yet given a piece
        bool whole_hole;
    };
    struct Source {
        uint64_t lo, hi;  // the part not yet given out
        bool whole_island;
    };
    // A PlanMove in 32-bit words: blocks stay below kMaxPlanBlocks, and a
    // walk makes a move per block it crosses, so the moves can be as many
    // as the group's blocks.
    struct Span {
        uint32_t from, to, length;
        PlanMove plan() const { return {from, to, length}; }
    };
    struct Move {
        Span m;
        uint8_t cls;
        uint32_t hole;    // its target run's place among them by length and start
        uint32_t target;  // its target run's start, keeps pieces together
        uint32_t seq;
        // Its place among the moves into its hole. The donor placement
        // borrows the block beside the hole, for a later piece the one the
        // piece before brought, whose pages that move just read: so every
        // hole's first piece goes first, then every second one, and so on,
        // and the pages are gone by the time their block is borrowed.
        uint32_t rank;
    };

    void add_move(uint64_t from, uint64_t to, uint64_t length, int cls, const Target& t,
                  unsigned rank) {
        moves_.push_back({{(uint32_t)from, (uint32_t)to, (uint32_t)length},
                          (uint8_t)cls,
                          (uint32_t)hole_of(t),
                          (uint32_t)t.start,
                          (uint32_t)moves_.size(),
                          rank});
    }

    bool stays(uint64_t b) const { return l_.kind[b] == B_DATA && !in_window_[b]; }
    bool moves_out(uint64_t b) const { return l_.kind[b] == B_DATA && in_window_[b]; }

    bool whole_segment(uint64_t start, uint64_t len) const {
        const Seg& s = l_.segs[l_.seg_at(start)];
        return s.start == start && s.len == len;
    }

    void collect() {
        uint64_t n = l_.blocks;
        for (uint64_t b = 0; b < n;) {
            uint64_t e = run_end(l_.kind, in_window_, b);
            bool target = l_.kind[b] == B_FREE && !in_window_[b];
            bool source = moves_out(b);
            if (!target && !source) {
                b = e;
                continue;
            }
            if (target) {
                Target t = {b, e - b, 0, SIZE_MAX, b, e, whole_segment(b, e - b)};
                targets_.push_back(t);
            } else {
                sources_.push_back({b, e, whole_segment(b, e - b)});
            }
            b = e;
        }
        order_holes();
        for (auto& t : targets_) {
            uint64_t right = t.start + t.len;
            if (right < n && stays(right))
                t.side = +1;
            else if (t.start > 0 && stays(t.start - 1))
                t.side = -1;
            else if (right < n && moves_out(right)) {
                t.side = +1;
                t.dependent = source_at(right);
            } else if (t.start > 0 && moves_out(t.start - 1)) {
                t.side = -1;
                t.dependent = source_at(t.start - 1);
            }
        }
    }

    size_t source_at(uint64_t b) const {
        auto it = std::upper_bound(sources_.begin(), sources_.end(), b,
                                   [](uint64_t x, const Source& s) { return x < s.lo; });
        return (size_t)(it - sources_.begin()) - 1;
    }

    void add(Target& t, size_t si, uint64_t len, bool from_near_end) {
        Source& s = sources_[si];
        uint64_t from;
        // Taken from the low end in two cases, each with its reason.
        // NOLINTNEXTLINE(bugprone-branch-clone)
        if (from_near_end && t.side > 0) {
            from = s.lo;  // the source starts right of the target
            s.lo += len;
        } else if (from_near_end) {
            from = s.hi - len;
            s.hi -= len;
        } else {
            from = s.lo;
            s.lo += len;
        }
        uint64_t to;
        if (t.side > 0) {
            to = t.hi - len;
            t.hi -= len;
        } else {
            to = t.lo;
            t.lo += len;
        }
        int cls = 2;
        if (t.whole_hole)
            cls = (s.whole_island && len == t.len && len == s.hi - s.lo + len) ? 0 : 1;
        add_move(from, to, len, cls, t, 0);
    }

    // A walk: the data block that starts it, the target it ends in, and the
    // side it comes from.
    struct Walk {
        uint32_t from, target;
        bool from_right;
    };

    // A target against fixed blocks with free blocks of a window on its
    // other side: the nearest data beyond them walks across (see
    // Evener::walk) and ends at the target's inner end. Its steps are added
    // at once, or with `later` kept there and added by add_walk: the steps
    // of long walks are many, and the variants of the whole-files matching
    // each add them to their own moves.
    void walk(Target& t, std::vector<Walk>* later) {
        uint64_t n = l_.blocks, right = t.start + t.len;
        bool from_right = right < n && l_.kind[right] == B_FREE && in_window_[right];
        bool from_left = !from_right && t.start > 0 && l_.kind[t.start - 1] == B_FREE &&
                         in_window_[t.start - 1];
        if (!from_right && !from_left) return;
        uint64_t d = from_right ? right : t.start - 1;
        while (d < n && l_.kind[d] == B_FREE && in_window_[d]) d = from_right ? d + 1 : d - 1;
        if (d >= n || !moves_out(d)) return;
        Source& s = sources_[source_at(d)];
        if (from_right ? s.lo != d : s.hi != d + 1) return;
        if (l_.whole && l_.segs[l_.seg_at(d)].len != 1) return;
        if (from_right)
            s.lo++;
        else
            s.hi--;
        Walk w = {(uint32_t)d, (uint32_t)(&t - targets_.data()), from_right};
        if (later)
            later->push_back(w);
        else
            add_walk(w);
        if (from_right) {
            t.side = +1;
            t.hi--;
        } else {
            t.side = -1;
            t.lo++;
        }
    }

    void add_walk(const Walk& w) {
        const Target& t = targets_[w.target];
        uint64_t end = w.from_right ? t.start + t.len - 1 : t.start;
        for (uint64_t at = w.from; at != end; at = w.from_right ? at - 1 : at + 1) {
            uint64_t to = w.from_right ? at - 1 : at + 1;
            add_move(at, to, 1, 2, t, 0);
        }
    }

    void match() {
        for (auto& t : targets_)
            if (t.side == 0) walk(t, nullptr);
        // A target whose only neighbour moves takes its first piece from
        // that neighbour: the block it leaves is the one the donor borrows.
        for (auto& t : targets_) {
            if (t.side == 0 || t.dependent == SIZE_MAX) continue;
            Source& s = sources_[t.dependent];
            uint64_t len = std::min(t.hi - t.lo, s.hi - s.lo);
            if (len) add(t, t.dependent, len, true);
        }
        std::multimap<uint64_t, size_t> by_len;
        for (size_t i = 0; i < sources_.size(); i++)
            if (sources_[i].hi > sources_[i].lo) by_len.emplace(sources_[i].hi - sources_[i].lo, i);
        // Exact fits first, each one move, the smallest holes first.
        std::vector<size_t> order(targets_.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
            return targets_[a].hi - targets_[a].lo < targets_[b].hi - targets_[b].lo;
        });
        for (size_t ti : order) {
            Target& t = targets_[ti];
            if (t.side == 0 || t.hi == t.lo) continue;
            auto it = by_len.find(t.hi - t.lo);
            if (it == by_len.end()) continue;
            size_t si = it->second;
            by_len.erase(it);
            add(t, si, t.hi - t.lo, false);
        }
        // The rest from the largest sources, so holes take few pieces; an
        // exact fit for what is left of a hole ends it.
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            Target& t = targets_[*it];
            if (t.side == 0) continue;
            while (t.hi > t.lo && !by_len.empty()) {
                auto fit = by_len.find(t.hi - t.lo);
                if (fit == by_len.end()) fit = std::prev(by_len.end());
                size_t si = fit->second;
                by_len.erase(fit);
                Source& s = sources_[si];
                uint64_t len = std::min(t.hi - t.lo, s.hi - s.lo);
                add(t, si, len, false);
                if (s.hi > s.lo) by_len.emplace(s.hi - s.lo, si);
            }
        }
    }

    // The sort keys of lay, looked up once, not at every comparison.
    struct LayKey {
        size_t pi;
        bool first, beside;
        uint32_t owner;
        uint64_t at, lblk, start;
    };

    // A whole piece of a source, as the layout's segments give it.
    struct Piece {
        uint64_t start, len;
        size_t source;
        bool taken;  // else it is in by_len_
    };

    // Pieces of what the sources still give out; one cut by a window end
    // (which evening never leaves) is not offered.
    void collect_pieces() {
        available_.assign(sources_.size(), 0);
        for (size_t si = 0; si < sources_.size(); si++) {
            first_piece_.push_back(pieces_.size());
            const Source& s = sources_[si];
            for (uint64_t b = s.lo; b < s.hi;) {
                const Seg& g = l_.segs[l_.seg_at(b)];
                uint64_t e = std::min(g.start + g.len, s.hi);
                bool whole = g.start == b && g.start + g.len == e;
                pieces_.push_back({b, e - b, si, !whole});
                if (whole) available_[si] += e - b;
                b = e;
            }
        }
        first_piece_.push_back(pieces_.size());
    }

    // Neighbouring available pieces of one source that fill exactly `len`
    // blocks, which go in one move: the first such run in block order.
    bool fill_with_run(uint64_t len, std::vector<size_t>* out) {
        // Pieces are only ever taken, which ends runs and makes none, so a
        // length that found no run finds none again.
        if (len < no_run_.size() && no_run_[len]) return false;
        for (size_t si = 0; si + 1 < first_piece_.size(); si++) {
            size_t lo = first_piece_[si], hi = first_piece_[si + 1];
            // A source with fewer blocks left than the hole holds no run
            // that fills it.
            if (lo == hi || available_[si] < len) continue;
            uint64_t sum = 0;
            size_t a = lo;
            for (size_t b = lo; b < hi; b++) {
                if (pieces_[b].taken || pieces_[b].len > len) {
                    sum = 0;
                    a = b + 1;
                    continue;
                }
                sum += pieces_[b].len;
                while (sum > len) sum -= pieces_[a++].len;
                if (sum == len) {
                    for (size_t k = a; k <= b; k++) out->push_back(k);
                    used_run_ = true;
                    return true;
                }
            }
        }
        if (no_run_.size() <= len) no_run_.resize(len + 1, 0);
        no_run_[len] = 1;
        return false;
    }

    // The largest available piece that fits what is left of `len`, until
    // nothing is left or none fits.
    bool fill_largest_first(uint64_t len, std::vector<size_t>* out) {
        uint64_t left = len;
        // Pieces picked are marked (a piece has one entry in by_len_), and
        // the marks cleared before returning.
        picked_.resize(pieces_.size(), 0);
        const size_t none = by_len_.end();
        auto picked = [this](size_t k) { return picked_[by_len_.id(k)] != 0; };
        while (left > 0) {
            size_t k = by_len_.find(left);
            if (k == none) {
                k = by_len_.last_at_most(left);
                // Not twice the same one.
                while (k != none && picked(k)) k = by_len_.before(k);
                if (k == none) break;
            } else if (picked(k)) {
                break;
            }
            picked_[by_len_.id(k)] = 1;
            out->push_back(by_len_.id(k));
            left -= by_len_.len(k);
        }
        for (size_t pi : *out) picked_[pi] = 0;
        if (left == 0) return true;
        out->clear();
        return false;
    }

    // The sums up to `len` that subsets of the pieces no longer than `len`
    // reach, a bit each, 64 to a word, the pieces taken in the order of
    // by_len_ (as many as kFillWork allows) into `items` until `len` is
    // reached; (*who)[s] is the item whose pass first reached s. A pass
    // adds an item to every sum reached before it (the sums shifted by its
    // length), taking the words from the top down so that each reads the
    // sums of the passes before.
    std::vector<uint64_t> reachable_sums(uint64_t len, std::vector<size_t>* items,
                                         std::vector<int32_t>* who) {
        size_t words = (size_t)(len / 64) + 1;
        uint64_t last_bits = len % 64 == 63 ? ~0ull : (1ull << (len % 64 + 1)) - 1;
        std::vector<uint64_t> reach(words, 0);
        reach[0] = 1;
        for (size_t e = by_len_.first(); e != by_len_.end() && by_len_.len(e) <= len;
             e = by_len_.after(e)) {
            if ((reach[len / 64] >> (len % 64) & 1) || items->size() * len >= kFillWork) break;
            size_t k = items->size();
            items->push_back(by_len_.id(e));
            uint64_t pl = by_len_.len(e);
            size_t shift_words = (size_t)(pl / 64);
            unsigned shift_bits = (unsigned)(pl % 64);
            for (size_t w = words; w-- > shift_words;) {
                uint64_t shifted = reach[w - shift_words] << shift_bits;
                if (shift_bits && w > shift_words)
                    shifted |= reach[w - shift_words - 1] >> (64 - shift_bits);
                if (w == words - 1) shifted &= last_bits;
                for (uint64_t fresh = shifted & ~reach[w]; fresh; fresh &= fresh - 1)
                    (*who)[w * 64 + (size_t)__builtin_ctzll(fresh)] = (int32_t)k;
                reach[w] |= shifted;
            }
        }
        return reach;
    }

    // Available pieces that fill exactly `len` blocks, or none: one piece
    // of that length, else the largest first, else a subset sum over the
    // pieces no longer than `len`.
    bool fill_exactly(uint64_t len, std::vector<size_t>* out) {
        out->clear();
        size_t exact = by_len_.find(len);
        if (exact != by_len_.end()) {
            out->push_back(by_len_.id(exact));
            return true;
        }
        if (runs_first_ && fill_with_run(len, out)) return true;
        if (fill_largest_first(len, out)) return true;
        // Subset sum: who[s] is the item that first reached the sum s, so
        // following it back uses every item once.
        std::vector<size_t> items;
        std::vector<int32_t> who(len + 1, -1);
        std::vector<uint64_t> reach = reachable_sums(len, &items, &who);
        if (!(reach[len / 64] >> (len % 64) & 1)) return false;
        for (uint64_t sum = len; sum > 0;) {
            size_t k = (size_t)who[sum];
            out->push_back(items[k]);
            sum -= pieces_[items[k]].len;
        }
        return true;
    }

    void take(size_t pi) {
        Piece& p = pieces_[pi];
        if (!p.taken) {
            by_len_.erase(pi);
            available_[p.source] -= p.len;
        }
        p.taken = true;
    }

    // Whether the target's hole is bounded by blocks of windows on a side:
    // left partly unfilled, its rest joins their free run.
    bool elastic(const Target& t) const {
        uint64_t right = t.start + t.len;
        return (t.start > 0 && in_window_[t.start - 1]) || (right < l_.blocks && in_window_[right]);
    }

    // Lays the pieces given to `t` from its side that stays, each file's
    // pieces together in logical order, a file that continues the block
    // beside the target first, so files end in as few extents as the
    // pieces allow. `first`: a piece that must lie against that side.
    void lay(Target& t, const size_t* given, size_t count, size_t first) {
        uint64_t beside = t.side > 0 ? t.start + t.len : t.start - 1;
        bool known = beside < l_.blocks && l_.kind[beside] == B_DATA && l_.owner_at(beside) != 0;
        uint32_t beside_owner = known ? l_.owner_at(beside) : 0;
        auto owner_of = [this](size_t pi) { return l_.owner_at(pieces_[pi].start); };
        auto lblk_of = [this](size_t pi) { return l_.lblk_at(pieces_[pi].start); };
        // In the order of the blocks, which keeps neighbouring pieces in one
        // move, but a file's pieces together at the place of its first and
        // in logical order; laid outward from the side that stays.
        // The first block of each file's pieces: its first entry here.
        // A single piece has no order to find.
        std::vector<std::pair<uint32_t, uint64_t>>& file_at = file_at_;
        file_at.clear();
        for (size_t k = 0; count > 1 && k < count; k++)
            if (owner_of(given[k]))
                file_at.push_back({owner_of(given[k]), pieces_[given[k]].start});
        std::sort(file_at.begin(), file_at.end());
        auto first_of = [&file_at](uint32_t o) {
            return std::lower_bound(file_at.begin(), file_at.end(), std::make_pair(o, (uint64_t)0))
                    ->second;
        };
        // The sort keys are looked up once, not at every comparison.
        std::vector<LayKey>& keys = keys_;
        keys.clear();
        for (size_t k = 0; k < count; k++) {
            size_t pi = given[k];
            uint32_t o = owner_of(pi);
            keys.push_back({pi, pi == first, o && o == beside_owner, o,
                            o && count > 1 ? first_of(o) : pieces_[pi].start, lblk_of(pi),
                            pieces_[pi].start});
        }
        bool outward = t.side > 0;
        if (count > 1)
            std::sort(keys.begin(), keys.end(), [outward](const LayKey& a, const LayKey& b) {
                if (a.first != b.first) return a.first;
                if (a.beside != b.beside) return a.beside;
                if (a.at != b.at) return outward ? a.at > b.at : a.at < b.at;
                if (a.owner && a.owner == b.owner)
                    return outward ? a.lblk > b.lblk : a.lblk < b.lblk;
                return outward ? a.start > b.start : a.start < b.start;
            });
        unsigned placed = 0;
        for (const LayKey& key : keys) {
            const Piece& p = pieces_[key.pi];
            const Source& s = sources_[p.source];
            uint64_t to;
            if (t.side > 0) {
                to = t.hi - p.len;
                t.hi -= p.len;
            } else {
                to = t.lo;
                t.lo += p.len;
            }
            int cls = 2;
            if (t.whole_hole) cls = s.whole_island && p.len == t.len && count == 1 ? 0 : 1;
            // A piece that continues the last one on both sides joins its move.
            if (!moves_.empty() && moves_.back().target == t.start) {
                Move& last = moves_.back();
                bool joins = t.side > 0 ? p.start + p.len == last.m.from && to + p.len == last.m.to
                                        : last.m.from + last.m.length == p.start &&
                                                  last.m.to + last.m.length == to;
                if (joins) {
                    if (t.side > 0) {
                        last.m.from = (uint32_t)p.start;
                        last.m.to = (uint32_t)to;
                    }
                    last.m.length += (uint32_t)p.len;
                    continue;
                }
            }
            add_move(p.start, to, p.len, cls, t, placed++);
        }
    }

    // The matching with files kept whole. Pieces move whole and each lands
    // in one hole. A hole between blocks that stay (rigid) is worth filling
    // only exactly; one beside a window (elastic) takes what fits, from its
    // side that stays, and its rest joins the window's free run. Exact
    // fits first, then the other rigid holes, shortest first, then the
    // elastic ones, the largest pieces first, each into the hole it leaves
    // least of.
    //
    // What comes before the variants part ways (walks, pieces, the
    // neighbours that go first, the holes sorted, the intact islands) is
    // the same for all of them: prepare_whole, made once before the copies.
    void prepare_whole() {
        prepared_ = true;
        for (auto& t : targets_)
            if (t.side == 0) walk(t, &walks_);
        collect_pieces();
        std::vector<std::pair<uint64_t, size_t>> lens;
        for (size_t i = 0; i < pieces_.size(); i++)
            if (!pieces_[i].taken) lens.push_back({pieces_[i].len, i});
        by_len_.build(lens, pieces_.size());
        first_.assign(targets_.size(), SIZE_MAX);
        room_.assign(targets_.size(), 0);
        for (size_t ti = 0; ti < targets_.size(); ti++) {
            Target& t = targets_[ti];
            room_[ti] = t.side == 0 ? 0 : t.hi - t.lo;
            if (t.side == 0 || t.dependent == SIZE_MAX) continue;
            // The neighbour that moves out goes first, against its own
            // old place, whose block is the one borrowed.
            const Source& s = sources_[t.dependent];
            uint64_t near = t.side > 0 ? s.lo : s.hi - 1;
            auto at = std::upper_bound(pieces_.begin(), pieces_.end(), near,
                                       [](uint64_t b, const Piece& p) { return b < p.start; });
            size_t pi = at == pieces_.begin() ? SIZE_MAX : (size_t)(at - pieces_.begin()) - 1;
            if (pi != SIZE_MAX &&
                (pieces_[pi].taken || near >= pieces_[pi].start + pieces_[pi].len))
                pi = SIZE_MAX;
            if (pi == SIZE_MAX || pieces_[pi].len > room_[ti]) {
                room_[ti] = 0;
                continue;
            }
            take(pi);
            give(ti, pi);
            first_[ti] = pi;
            room_[ti] -= pieces_[pi].len;
        }
        for (size_t ti = 0; ti < targets_.size(); ti++) {
            if (room_[ti] == 0) continue;
            (elastic(targets_[ti]) ? flexible_ : rigid_).push_back(ti);
        }
        std::stable_sort(rigid_.begin(), rigid_.end(),
                         [this](size_t a, size_t b) { return room_[a] < room_[b]; });
        // Whole islands first: an island that fits a hole exactly goes in
        // one move, and islands fill the holes beside windows, the largest
        // first, before pieces do. A source's pieces are the ones from its
        // first_piece_ to the next source's.
        std::vector<std::pair<uint64_t, size_t>> intact;
        for (size_t si = 0; si < sources_.size(); si++) {
            bool whole = first_piece_[si] < first_piece_[si + 1];
            uint64_t len = 0;
            for (size_t pi = first_piece_[si]; pi < first_piece_[si + 1]; pi++) {
                whole = whole && !pieces_[pi].taken;
                len += pieces_[pi].len;
            }
            if (whole) intact.push_back({len, si});
        }
        islands_.build(intact, sources_.size());
        all_ = rigid_;
        all_.insert(all_.end(), flexible_.begin(), flexible_.end());
        std::stable_sort(all_.begin(), all_.end(),
                         [this](size_t a, size_t b) { return room_[a] < room_[b]; });
        // The windows are all in the targets and sources now: the copies
        // need no block map of them.
        std::vector<uint8_t>().swap(in_window_);
    }

    void give(size_t ti, size_t pi) { given_.push_back({ti, pi}); }

    // What only the matching needs, released before the schedule, which
    // holds the moves a second time.
    void release_matching() {
        std::vector<Piece>().swap(pieces_);
        std::vector<size_t>().swap(first_piece_);
        std::vector<uint64_t>().swap(available_);
        std::vector<char>().swap(picked_);
        std::vector<char>().swap(no_run_);
        by_len_ = LengthIndex();
        islands_ = LengthIndex();
        std::vector<std::pair<size_t, size_t>>().swap(given_);
        std::vector<size_t>().swap(first_);
        std::vector<uint64_t>().swap(room_);
        std::vector<size_t>().swap(rigid_);
        std::vector<size_t>().swap(flexible_);
        std::vector<size_t>().swap(all_);
        std::vector<Walk>().swap(walks_);
        std::vector<std::pair<uint32_t, uint64_t>>().swap(file_at_);
        std::vector<LayKey>().swap(keys_);
    }

    void match_whole() {
        if (!prepared_) prepare_whole();
        // The moves in one allocation: a walk's steps and one at most for
        // each piece (see lay).
        size_t steps = 0;
        for (const Walk& w : walks_) {
            const Target& t = targets_[w.target];
            steps += w.from_right ? w.from - (t.start + t.len - 1) : t.start - w.from;
        }
        moves_.reserve(moves_.size() + steps + pieces_.size());
        for (const Walk& w : walks_) add_walk(w);
        auto give_island = [&](size_t ti, size_t si) {
            used_island_ = true;
            for (size_t pi = first_piece_[si]; pi < first_piece_[si + 1]; pi++) {
                take(pi);
                give(ti, pi);
                room_[ti] -= pieces_[pi].len;
            }
        };
        if (islands_first_) {
            for (size_t ti : all_) {
                size_t k = islands_.find(room_[ti]);
                if (k == islands_.end()) continue;
                size_t si = islands_.id(k);
                give_island(ti, si);
                islands_.erase(si);
            }
        }
        std::vector<size_t> chosen;
        for (size_t ti : rigid_) {
            size_t k = by_len_.find(room_[ti]);
            if (k == by_len_.end()) continue;
            size_t pi = by_len_.id(k);
            take(pi);
            give(ti, pi);
            room_[ti] = 0;
        }
        for (size_t ti : rigid_) {
            if (room_[ti] == 0 || !fill_exactly(room_[ti], &chosen)) continue;
            for (size_t pi : chosen) {
                take(pi);
                give(ti, pi);
            }
            room_[ti] = 0;
        }
        std::multimap<uint64_t, size_t> by_room;
        for (size_t ti : flexible_)
            if (room_[ti]) by_room.emplace(room_[ti], ti);
        if (islands_first_) {
            for (size_t k = islands_.last(); k != islands_.end() && !by_room.empty();
                 k = islands_.before(k)) {
                size_t si = islands_.id(k);
                bool whole = true;
                for (size_t pi = first_piece_[si]; pi < first_piece_[si + 1]; pi++)
                    whole = whole && !pieces_[pi].taken;
                auto fit = by_room.lower_bound(islands_.len(k));
                if (!whole || fit == by_room.end()) continue;
                size_t ti = fit->second;
                by_room.erase(fit);
                give_island(ti, si);
                if (room_[ti]) by_room.emplace(room_[ti], ti);
            }
        }
        for (size_t k = by_len_.last(); k != by_len_.end() && !by_room.empty();) {
            size_t pi = by_len_.id(k);
            auto fit = by_room.lower_bound(by_len_.len(k));
            if (fit == by_room.end()) {
                k = by_len_.before(k);
                continue;
            }
            size_t ti = fit->second;
            uint64_t left = fit->first - pieces_[pi].len;
            by_room.erase(fit);
            if (left) by_room.emplace(left, ti);
            give(ti, pi);
            take(pi);
            k = by_len_.before(k);
        }
        // Each target's pieces in the order given: a stable counting sort
        // by target.
        std::vector<size_t> start(targets_.size() + 1, 0);
        for (const auto& g : given_) start[g.first + 1]++;
        for (size_t ti = 0; ti < targets_.size(); ti++) start[ti + 1] += start[ti];
        std::vector<size_t> by_target(given_.size());
        {
            std::vector<size_t> at(start.begin(), start.end() - 1);
            for (const auto& g : given_) by_target[at[g.first]++] = g.second;
        }
        for (size_t ti = 0; ti < targets_.size(); ti++)
            if (start[ti] < start[ti + 1])
                lay(targets_[ti], &by_target[start[ti]], start[ti + 1] - start[ti], first_[ti]);
    }

    bool data(uint64_t b) const { return b < l_.blocks && state_[b] == B_DATA; }

    // Targets are free blocks outside the windows and sources data blocks
    // inside them, each block in one move only, so a move's target is free
    // and its source data until the move is made, but for the steps of a
    // walk, whose source is the step before: the borrow rule and that.
    bool can_make(const PlanMove& m) const {
        if (state_[m.from] != B_DATA) return false;  // a walk's next step
        return (m.to > 0 && data(m.to - 1)) || data(m.to + m.length);
    }

    // Whether making `m` first would take the only borrowable neighbour of
    // the target of the move `other`.
    bool robs(const PlanMove& m, const PlanMove& other) const {
        bool left = other.to > 0 && data(other.to - 1);
        bool right = data(other.to + other.length);
        bool left_lost = left && other.to - 1 >= m.from && other.to - 1 < m.from + m.length;
        bool right_lost = right && other.to + other.length >= m.from &&
                          other.to + other.length < m.from + m.length;
        return (left || right) && (!left || left_lost) && (!right || right_lost);
    }

    void make(const PlanMove& m) {
        std::fill_n(state_.begin() + (ptrdiff_t)m.to, m.length, (uint8_t)B_DATA);
        std::fill_n(state_.begin() + (ptrdiff_t)m.from, m.length, (uint8_t)B_PENDING);
    }

    // By class, rank, hole length, hole and the order they were added
    // (`seq`, also the move's index): two stable counting passes, by the
    // hole's place (see order_holes) and then by class and rank, which
    // leave the moves of one hole, class and rank in the order added. A
    // rank counts the moves laid before it into one hole, so it stays below
    // the moves.
    void sort_moves() {
        const size_t n = moves_.size();
        size_t ranks = 1;
        for (const Move& m : moves_) ranks = std::max(ranks, (size_t)m.rank + 1);
        auto by = [this, n](const std::vector<uint32_t>& in, size_t buckets, auto bucket_of) {
            std::vector<uint32_t> at(buckets + 1, 0), out(n);
            for (uint32_t i : in) at[bucket_of(moves_[i]) + 1]++;
            for (size_t k = 1; k <= buckets; k++) at[k] += at[k - 1];
            for (uint32_t i : in) out[at[bucket_of(moves_[i])]++] = i;
            return out;
        };
        std::vector<uint32_t> order(n);
        for (size_t i = 0; i < n; i++) order[i] = (uint32_t)i;
        order = by(order, targets_.size(), [](const Move& m) { return (size_t)m.hole; });
        order = by(order, 3 * ranks,
                   [ranks](const Move& m) { return (size_t)m.cls * ranks + m.rank; });
        // Move k becomes moves_[order[k]], in place, a cycle of the
        // permutation at a time: a sorted copy would hold the moves twice.
        const uint32_t placed = UINT32_MAX;
        for (size_t k = 0; k < n; k++) {
            if (order[k] == placed) continue;
            Move held = moves_[k];
            size_t at = k;
            while (order[at] != k) {
                size_t from = order[at];
                moves_[at] = moves_[from];
                order[at] = placed;
                at = from;
            }
            moves_[at] = held;
            order[at] = placed;
        }
    }

    // Each target's place among them by length and then start, which
    // orders the moves into it.
    void order_holes() {
        std::vector<uint64_t> keys;
        keys.reserve(targets_.size());
        for (size_t ti = 0; ti < targets_.size(); ti++)
            keys.push_back(targets_[ti].len << 40 | targets_[ti].start << 20 | ti);
        sort_by_length(&keys, 40);
        hole_order_.resize(targets_.size());
        for (size_t k = 0; k < keys.size(); k++) hole_order_[keys[k] & ((1u << 20) - 1)] = k;
    }
    uint64_t hole_of(const Target& t) const { return hole_order_[(size_t)(&t - targets_.data())]; }

    void schedule(std::vector<PlanMove>* out, uint64_t* moved, unsigned* frags) {
        sort_moves();
        state_ = l_.kind;
        // Moves whose target ends just before a block, or starts just after.
        BlockIndex ending_at(moves_.size()), starting_at(moves_.size());
        for (size_t i = 0; i < moves_.size(); i++) {
            ending_at.add((uint64_t)moves_[i].m.to + moves_[i].m.length, i);
            if (moves_[i].m.to > 0) starting_at.add(moves_[i].m.to - 1, i);
        }
        std::vector<char> done(moves_.size(), 0);
        size_t first = 0;
        *moved = 0;
        // Kept for the plan's life: as large as it gets, not a growth
        // step more.
        out->reserve(out->size() + moves_.size());
        for (;;) {
            while (first < moves_.size() && done[first]) first++;
            size_t pick = SIZE_MAX;
            for (size_t i = first; i < moves_.size(); i++) {
                if (!done[i] && can_make(moves_[i].m.plan())) {
                    pick = i;
                    break;
                }
            }
            if (pick == SIZE_MAX) break;
            // A move that would rob another one of its neighbour waits for it.
            for (int guard = 0; guard < 4; guard++) {
                const PlanMove m = moves_[pick].m.plan();
                size_t other = SIZE_MAX;
                size_t a = ending_at.find(m.from);
                if (a != SIZE_MAX && !done[a] && a != pick && can_make(moves_[a].m.plan()) &&
                    robs(m, moves_[a].m.plan()))
                    other = a;
                size_t b = starting_at.find(m.from + m.length - 1);
                if (other == SIZE_MAX && b != SIZE_MAX && !done[b] && b != pick &&
                    can_make(moves_[b].m.plan()) && robs(m, moves_[b].m.plan()))
                    other = b;
                if (other == SIZE_MAX) break;
                pick = other;
            }
            make(moves_[pick].m.plan());
            done[pick] = 1;
            out->push_back(moves_[pick].m.plan());
            *moved += moves_[pick].m.length;
        }
        // Free and pending blocks (B_FREE, B_PENDING) are those whose two
        // low bits agree.
        *frags = count_runs(state_, [](uint8_t k) { return (uint8_t)(~(k ^ (k >> 1)) & 1); });
    }

    const Layout& l_;
    std::vector<uint8_t> in_window_;
    std::vector<uint8_t> state_;
    std::vector<Target> targets_;
    std::vector<Source> sources_;
    std::vector<Move> moves_;
    std::vector<uint32_t> hole_order_;  // by target: see order_holes
    std::vector<Piece> pieces_;
    std::vector<size_t> first_piece_;  // of each source, and one past the last
    std::vector<uint64_t> available_;  // by source: blocks of its pieces not yet given
    std::vector<char> picked_;         // by piece, during fill_largest_first
    std::vector<char> no_run_;         // by length: fill_with_run found no run
    LengthIndex by_len_;               // pieces not yet given, by length
    // The matching's state that prepare_whole sets up (see match_whole).
    bool prepared_ = false;
    std::vector<std::pair<size_t, size_t>> given_;  // (target, piece), in the order given
    std::vector<size_t> first_;                     // by target: the piece that goes first
    std::vector<uint64_t> room_;                    // by target: blocks not yet given
    std::vector<size_t> rigid_, flexible_, all_;    // targets, by room
    std::vector<Walk> walks_;                       // made by each variant (see walk)
    LengthIndex islands_;                           // intact sources, by length
    // Scratch of lay.
    std::vector<std::pair<uint32_t, uint64_t>> file_at_;
    std::vector<LayKey> keys_;
    bool islands_first_ = false;
    bool runs_first_ = false;
    bool used_run_ = false;
    bool used_island_ = false;
};

// Moves added after the matching, where what it leaves makes them cheap.
// Keeping files whole leaves holes between staying files that only an exact
// fit of whole pieces fills, and the layouts price a hole's removal by the
// data of the windows around it; but what is left is often removed far more
// cheaply by the data that stays:
// - a hole between data filled by the pieces at the end of an island of
//   the same length, taken from the island's end beside a free run (which
//   the blocks they leave join), or by the runs at the ends of two islands,
//   the second laid against the first: one fragment for the hole's length;
// - an island between two free runs moved whole to a free stretch, against
//   data: the runs join into one, for the island's length, and a stretch of
//   its exact length is one fragment fewer again.
// Pieces move whole and together in their order, so no file ends in more
// extents. A target is a stretch free before the round (not one a move of
// the round frees, and no block another move fills) beside data, which the
// move borrows; a source holds no block another move of the round filled or
// freed. The cheapest first, each while it is worth its blocks at
// `max_blocks` per fragment (0: any).
class Tidier {
  public:
    Tidier(const Layout& l, uint64_t max_blocks, std::vector<PlanMove>* moves)
        : l_(l),
          max_(max_blocks),
          moves_(*moves),
          state_(l.kind),
          busy_(l.blocks, 0),
          open_code_(l.kind) {
        for (const PlanMove& m : moves_) mark(m);
    }

    void run(uint64_t* moved, unsigned* frags) {
        for (unsigned pass = 0; pass < 4; pass++) {
            bool any = fill_holes(moved);
            any = move_islands(moved) || any;
            if (!any) break;
        }
        *frags = count_runs(state_, [](uint8_t k) { return (uint8_t)(k == B_FREE); });
    }

  private:
    bool free(uint64_t b) const { return state_[b] == B_FREE; }
    bool data(uint64_t b) const { return b < l_.blocks && state_[b] == B_DATA; }
    // Free before the round and no move's target.
    bool open(uint64_t b) const { return free(b) && !busy_[b]; }
    bool still(uint64_t b) const { return state_[b] == B_DATA && !busy_[b]; }
    bool worth(uint64_t len, unsigned frags) const { return max_ == 0 || len <= frags * max_; }

    void mark(const PlanMove& m) {
        std::fill_n(state_.begin() + (ptrdiff_t)m.to, m.length, (uint8_t)B_DATA);
        std::fill_n(state_.begin() + (ptrdiff_t)m.from, m.length, (uint8_t)B_FREE);
        std::fill_n(busy_.begin() + (ptrdiff_t)m.to, m.length, (uint8_t)1);
        std::fill_n(busy_.begin() + (ptrdiff_t)m.from, m.length, (uint8_t)1);
        std::fill_n(open_code_.begin() + (ptrdiff_t)m.to, m.length, (uint8_t)kBusy);
        std::fill_n(open_code_.begin() + (ptrdiff_t)m.from, m.length, (uint8_t)kBusy);
    }

    void add(uint64_t from, uint64_t to, uint64_t len, uint64_t* moved) {
        PlanMove m = {from, to, len};
        mark(m);
        moves_.push_back(m);
        *moved += len;
    }

    // Holes between data, and the runs of pieces at islands' ends that fit
    // them exactly.
    bool fill_holes(uint64_t* moved) {
        const uint64_t n = l_.blocks;
        struct Hole {
            uint64_t start, len;
        };
        std::vector<Hole> holes;
        uint64_t longest = 0;
        for (uint64_t b = find_byte(state_, 1, B_FREE); b < n; b = find_byte(state_, b, B_FREE)) {
            uint64_t e = run_end(state_, b);
            bool whole = find_byte(busy_, b, 1) >= e;
            if (whole && data(b - 1) && data(e) && worth(e - b, 1)) {
                holes.push_back({b, e - b});
                longest = std::max(longest, e - b);
            }
            b = e;
        }
        if (holes.empty()) return false;
        // Ends: (length, first block) of every run of whole pieces from an
        // island's end beside a free run, up to the longest hole.
        std::multimap<uint64_t, uint64_t> ends;
        for (uint64_t b = find_byte(state_, 0, B_DATA); b < n; b = find_byte(state_, b, B_DATA)) {
            uint64_t e = run_end(state_, b);
            if (b > 0 && free(b - 1))
                for (uint64_t at = b; at < e && still(at);) {
                    const Seg& g = l_.segs[l_.seg_at(at)];
                    uint64_t z = g.start + g.len;
                    if (g.start != at || z > e || !still(z - 1) || z - b > longest) break;
                    ends.emplace(z - b, b);
                    at = z;
                }
            if (e < n && free(e))
                for (uint64_t at = e; at > b && still(at - 1);) {
                    const Seg& g = l_.segs[l_.seg_at(at - 1)];
                    if (g.start + g.len != at || g.start < b || !still(g.start) ||
                        e - g.start > longest)
                        break;
                    ends.emplace(e - g.start, g.start);
                    at = g.start;
                }
            b = e;
        }
        std::stable_sort(holes.begin(), holes.end(),
                         [](const Hole& a, const Hole& b) { return a.len < b.len; });
        bool any = false;
        // A run goes if its pieces are still in place at an end beside a
        // free run, and not beside the hole (which it would only move along).
        auto usable = [&](uint64_t from, uint64_t len, const Hole& h) {
            uint64_t z = from + len;
            if (z == h.start || from == h.start + h.len) return false;
            for (uint64_t b = from; b < z; b++)
                if (!still(b)) return false;
            return (from > 0 && free(from - 1)) || (z < n && free(z));
        };
        for (const Hole& h : holes) {
            // Still a hole between data: a run taken for another hole may
            // have been its neighbour.
            bool open_hole = data(h.start - 1) && data(h.start + h.len);
            for (uint64_t b = h.start; open_hole && b < h.start + h.len; b++) open_hole = open(b);
            if (!open_hole) continue;
            bool done = false;
            for (auto it = ends.find(h.len); it != ends.end() && it->first == h.len; ++it) {
                if (!usable(it->second, h.len, h)) continue;
                add(it->second, h.start, h.len, moved);
                ends.erase(it);
                done = true;
                break;
            }
            // Else two runs, the shorter first, the second against it.
            auto first = ends.end(), second = ends.end();
            for (auto a = ends.begin(); !done && a != ends.end() && 2 * a->first <= h.len; ++a) {
                uint64_t rest = h.len - a->first, af = a->second;
                if (!usable(af, a->first, h)) continue;
                for (auto b = ends.find(rest); b != ends.end() && b->first == rest; ++b) {
                    uint64_t bf = b->second;
                    if (b == a || (af < bf + rest && bf < af + a->first) || !usable(bf, rest, h))
                        continue;
                    first = a;
                    second = b;
                    done = true;
                    break;
                }
            }
            if (first != ends.end()) {
                add(first->second, h.start, first->first, moved);
                add(second->second, h.start + first->first, second->first, moved);
                ends.erase(first);
                ends.erase(second);
            }
            any = any || done;
        }
        return any;
    }

    bool move_islands(uint64_t* moved) {
        const uint64_t n = l_.blocks;
        struct Island {
            uint64_t start, len;
        };
        std::vector<Island> islands;
        // A run of data not after a free block holds no island start.
        for (uint64_t b = find_byte(state_, 1, B_DATA); b < n; b = find_byte(state_, b, B_DATA)) {
            uint64_t e = run_end(state_, b);
            bool stays = find_byte(busy_, b, 1) >= e;
            if (free(b - 1) && e < n && free(e) && stays && worth(e - b, 2))
                islands.push_back({b, e - b});
            b = e;
        }
        if (islands.empty()) return false;
        std::stable_sort(islands.begin(), islands.end(),
                         [](const Island& a, const Island& b) { return a.len < b.len; });
        // Stretches free before the round, by length: where islands go.
        std::multimap<uint64_t, uint64_t> stretches;
        for (uint64_t b = find_byte(open_code_, 0, B_FREE); b < n;
             b = find_byte(open_code_, b, B_FREE)) {
            uint64_t e = run_end(open_code_, b);
            stretches.emplace(e - b, b);
            b = e;
        }
        bool any = false;
        for (const Island& is : islands) {
            uint64_t s = is.start, e = s + is.len;
            // What the moves so far changed around it.
            bool ok = free(s - 1) && e < n && free(e);
            for (uint64_t b = s; ok && b < e; b++) ok = still(b);
            if (!ok) continue;
            uint64_t to = 0;
            // A stretch beside the island would only move it along.
            auto fits = [&](std::multimap<uint64_t, uint64_t>::iterator it, bool exact) {
                uint64_t a = it->second, z = a + it->first;
                if (z == s || a == e) return false;
                bool left = a > 0 && data(a - 1), right = data(z);
                // Filled, the stretch is a fragment fewer only if it was a
                // free run of its own.
                if (exact ? !(left && right) : !(left || right)) return false;
                to = left ? a : z - is.len;
                return true;
            };
            unsigned gain = 0;
            auto used = stretches.end();
            for (auto it = stretches.find(is.len); it != stretches.end() && it->first == is.len;
                 ++it)
                if (fits(it, true)) {
                    gain = 2;
                    used = it;
                    break;
                }
            for (auto it = stretches.rbegin();
                 !gain && it != stretches.rend() && it->first > is.len; ++it) {
                auto fw = std::prev(it.base());
                if (fits(fw, false)) {
                    gain = 1;
                    used = fw;
                }
            }
            if (!gain || !worth(is.len, gain)) continue;
            uint64_t a = used->second, z = a + used->first;
            stretches.erase(used);
            if (gain == 1) {
                if (to == a)
                    stretches.emplace(z - (a + is.len), a + is.len);
                else
                    stretches.emplace(to - a, a);
            }
            add(s, to, is.len, moved);
            any = true;
        }
        return any;
    }

    const Layout& l_;
    uint64_t max_;
    std::vector<PlanMove>& moves_;
    std::vector<uint8_t> state_, busy_;
    // B_FREE exactly where a block is open, else another kind or kBusy:
    // open stretches are runs of it.
    static constexpr uint8_t kBusy = 0xff;
    std::vector<uint8_t> open_code_;
};

// Extents of every owned file as the group shows them, before and after
// `moves` (made in order; a move's source keeps nobody's blocks after it).
struct FileFigures {
    unsigned before = 0, after = 0, joined = 0, split = 0;
};

FileFigures file_figures(const Layout& l, const std::vector<PlanMove>& moves) {
    FileFigures f;
    if (!l.whole) return f;
    // Where each block's data came from (kNone: nobody's), so that counting
    // the files' extents is one pass over their index among the owners
    // (0: none) and logical blocks, read where the data was.
    const uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> from(l.blocks);
    for (uint64_t b = 0; b < l.blocks; b++) from[b] = (uint32_t)b;
    for (const PlanMove& m : moves)
        for (uint64_t k = 0; k < m.length; k++) {
            from[m.to + k] = from[m.from + k];
            from[m.from + k] = kNone;
        }
    std::vector<unsigned> now(l.extents.size(), 0);
    uint32_t last_file = 0;
    uint64_t last_lblk = 0;
    for (uint64_t b = 0; b < l.blocks; b++) {
        uint32_t file = 0;
        uint64_t lblk = 0;
        if (from[b] != kNone) {
            size_t g = l.seg_of[from[b]];
            file = l.seg_file[g];
            // A file index is given to segments with an owner only.
            if (file) lblk = l.seg_lblk[g] + (from[b] - l.segs[g].start);
        }
        bool continues = file != 0 && file == last_file && last_lblk + 1 == lblk;
        if (file != 0 && !continues) now[file]++;
        last_file = file;
        last_lblk = lblk;
    }
    // Moves carry blocks of the files there were, so no others appear.
    for (size_t i = 1; i < now.size(); i++) {
        const unsigned n = l.extents[i], a = now[i];
        f.before += n;
        f.after += a;
        f.joined += a < n;
        f.split += a > n;
    }
    return f;
}

// Layouts that pack each compartment's data against one of its ends: one
// window from where the free blocks before it would hold the data after it
// to the far end (or mirrored). Many pieces move, so the holes left among
// the data that stays, which only an exact fit removes, have many to choose
// from. The cut lies where the counts meet, or at either end of the piece
// it falls in.
std::vector<std::vector<Window>> packed_layouts(const Layout& l) {
    std::vector<std::vector<Window>> out;
    for (bool tail : {true, false})
        for (bool up : {false, true}) {
            std::vector<Window> windows;
            for (uint32_t ci = 0; ci < l.comps.size(); ci++) {
                const Compartment& c = l.comps[ci];
                if (c.data == 0) {
                    windows.push_back({c.start, c.end, ci});
                    continue;
                }
                auto data_in = [&l](uint64_t a, uint64_t b) { return (b - a) - l.free_in(a, b); };
                // Tail: the least cut with the free blocks before it holding
                // the data after it; head: the most with the data before it
                // fitting the free blocks after it.
                uint64_t lo = c.start, hi = c.end;
                while (lo < hi) {
                    uint64_t mid = lo + (hi - lo) / 2;
                    bool ok = tail ? l.free_in(c.start, mid) >= data_in(mid, c.end)
                                   : data_in(c.start, mid + 1) > l.free_in(mid + 1, c.end);
                    if (ok)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                uint64_t cut = lo;
                if (cut > c.start && cut < c.end && l.kind[cut] == B_DATA &&
                    l.kind[cut - 1] == B_DATA && !l.piece_break(cut)) {
                    const Seg& g = l.segs[l.seg_at(cut)];
                    cut = up ? g.start + g.len : g.start;
                }
                // One piece stays at the end the data packs against: the
                // first piece laid there borrows it.
                uint64_t first_end = 0, last_start = 0;
                for (size_t si = c.first; si < c.last; si++)
                    if (l.segs[si].kind == B_DATA) {
                        if (!first_end) first_end = l.segs[si].start + l.segs[si].len;
                        last_start = l.segs[si].start;
                    }
                cut = tail ? std::max(cut, first_end) : std::min(cut, last_start);
                if (tail && cut < c.end) windows.push_back({cut, c.end, ci});
                if (!tail && cut > c.start) windows.push_back({c.start, cut, ci});
            }
            out.push_back(std::move(windows));
        }
    return out;
}

}  // namespace

unsigned count_free_fragments(const std::vector<PlanSegment>& map) {
    Layout l;
    return build_layout(map, &l) ? l.frags : 0;
}

unsigned free_fragment_limit(const std::vector<PlanSegment>& map) {
    Layout l;
    return build_layout(map, &l) ? limit_of(l) : 0;
}

unsigned free_fragment_reachable(const std::vector<PlanSegment>& map) {
    Layout l;
    return build_layout(map, &l) ? reachable_of(l) : 0;
}

namespace {

// What carrying out one set of windows with one variant of the matching
// gave. It does not depend on the price, so the layouts a search meets
// twice and the second search of report_whole share it.
struct Outcome {
    unsigned search = 0;  // the last search that weighed it; 0: not made yet
    std::vector<PlanMove> moves;
    uint64_t moved = 0;
    unsigned frags = 0;
    bool used_run = false;
    bool used_island = false;
    bool counted = false;  // `files` filled in
    FileFigures files;
};

// Outcomes by the variant followed by the windows' ends.
struct Outcomes {
    std::map<std::vector<uint64_t>, Outcome> by_key;
    unsigned searches = 0;
};

// The search. A layout of R windows moving W blocks costs R + price * W, the
// price being one fragment per max_blocks_per_fragment blocks (or, with no
// bound, small enough that any fragment outweighs every block of the
// group). Its blocks moved out of windows (D) must equal the blocks filled
// outside them (F); writing W as (D + F) / 2 and pricing the difference
// apart gives a data price a = price/2 - v and a free price b = price/2 + v,
// and for given prices the best windows of each compartment come from one
// pass over its segments. A higher v makes windows take in more, so D - F
// grows with v; halving the interval of v brackets the balance, and the
// windows found on the way, evened out, are the candidate layouts.
GroupPlan plan_layout(const Layout& l, uint64_t max_blocks_per_fragment, Outcomes* outcomes) {
    GroupPlan plan;
    plan.frags_before = l.frags;
    plan.frags_after = l.frags;
    plan.frags_limit = limit_of(l);
    plan.frags_reachable = reachable_of(l);
    if (l.frags <= plan.frags_reachable) {
        plan.frags_whole = l.frags;
        plan.file_extents_before = plan.file_extents_after = file_figures(l, {}).before;
        return plan;
    }

    double price = max_blocks_per_fragment ? 1.0 / (double)max_blocks_per_fragment
                                           : 1.0 / (2.0 * ((double)l.blocks + 1));
    std::vector<Candidate> candidates;
    std::vector<double> best;
    std::vector<size_t> from;
    // Layouts seen before (the search and the mixtures meet the same ones
    // often) are not evened again.
    std::set<uint64_t> seen;
    std::vector<std::pair<uint64_t, std::vector<Window>>> layouts;
    auto consider = [&](const std::vector<Window>& windows) {
        uint64_t hash = 14695981039346656037ull;
        for (const auto& w : windows)
            hash = (hash ^ (w.start * 0x9e3779b97f4a7c15ull ^ w.end)) * 1099511628211ull;
        if (!seen.insert(hash).second) return;
        int64_t d = mismatch(l, windows);
        layouts.push_back({(uint64_t)(d < 0 ? -d : d), windows});
    };
    double lo = -price / 2 - 1, hi = 1 + price;
    std::vector<Window> windows, lo_windows, hi_windows;
    choose_windows(l, price / 2 - lo, price / 2 + lo, &lo_windows, &best, &from);
    choose_windows(l, price / 2 - hi, price / 2 + hi, &hi_windows, &best, &from);
    consider(lo_windows);
    consider(hi_windows);
    for (unsigned step = 0; step < kPriceSteps; step++) {
        double v = (lo + hi) / 2;
        choose_windows(l, price / 2 - v, price / 2 + v, &windows, &best, &from);
        int64_t d = mismatch(l, windows);
        consider(windows);
        if (d >= 0) {
            hi = v;
            hi_windows = windows;
        } else {
            lo = v;
            lo_windows = windows;
        }
    }
    // Between the two bracketing layouts, compartment by compartment.
    std::vector<std::vector<Window>> lo_by(l.comps.size()), hi_by(l.comps.size());
    for (const auto& w : lo_windows) lo_by[w.comp].push_back(w);
    for (const auto& w : hi_windows) hi_by[w.comp].push_back(w);
    std::vector<uint32_t> differ;
    for (uint32_t ci = 0; ci < l.comps.size(); ci++) {
        bool same = lo_by[ci].size() == hi_by[ci].size();
        for (size_t k = 0; same && k < lo_by[ci].size(); k++)
            same = lo_by[ci][k].start == hi_by[ci][k].start && lo_by[ci][k].end == hi_by[ci][k].end;
        if (!same) differ.push_back(ci);
    }
    std::vector<char> use_hi(l.comps.size(), 0);
    for (unsigned k = 0; k < differ.size() && k < kMaxMixes; k++) {
        use_hi[differ[k]] = 1;
        std::vector<Window> mix;
        for (uint32_t ci = 0; ci < l.comps.size(); ci++)
            for (const auto& w : use_hi[ci] ? hi_by[ci] : lo_by[ci]) mix.push_back(w);
        consider(mix);
    }

    std::stable_sort(layouts.begin(), layouts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    unsigned evened = 0;
    for (const auto& layout : layouts) {
        if (evened++ >= kLayoutsEvened) break;
        for (bool by_blocks : {false, true}) {
            Candidate c;
            c.windows = layout.second;
            Evener evener(l, &c.windows, by_blocks);
            if (!evener.run()) continue;
            score(l, price, evener.walked(), &c);
            candidates.push_back(std::move(c));
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
    double best_cost = (double)l.frags;
    std::vector<PlanMove> best_moves;
    FileFigures best_files;
    unsigned tried = 0;
    const unsigned to_try = l.whole ? kLayoutsTriedWhole : kLayoutsTried;
    // Of two plans at one cost, the one with fewer moves (each is a range
    // handed out, a donor placed, a move made). An outcome weighed before in
    // this search is skipped: the best so far is at least as good as it.
    const unsigned search = ++outcomes->searches;
    struct Weighed {
        double cost;
        Outcome* o;
    };
    std::vector<Weighed> weighed;
    double weighed_best = (double)l.frags;
    auto carry_out = [&](const std::vector<Window>& windows) {
        std::unique_ptr<Mover> base;
        std::vector<uint64_t> key(1, 0);
        for (const auto& w : windows) {
            key.push_back(w.start);
            key.push_back(w.end);
        }
        // Variants 0 to 3: islands first and runs first, runs first only,
        // islands first only, neither. same[v]: the variant whose plan v's
        // is, where what sets v apart never came into play.
        int same[4] = {0, 1, 2, 3};
        auto outcome = [&](int variant) -> Outcome& {
            key[0] = (uint64_t)same[variant];
            return outcomes->by_key[key];
        };
        for (int variant = 0; variant < 4; variant++) {
            if (variant < 3 && !l.whole) continue;
            if (l.whole) {
                if (variant == 1 && !outcome(0).used_island) same[1] = same[0];
                if (variant == 2 && !outcome(0).used_run) same[2] = same[0];
                if (variant == 3 && !outcome(1).used_run)
                    same[3] = same[1];
                else if (variant == 3 && !outcome(2).used_island)
                    same[3] = same[2];
                if (same[variant] != variant) continue;
            }
            Outcome& o = outcome(variant);
            if (o.search == search) continue;
            if (o.search == 0) {
                if (!base) {
                    base.reset(new Mover(l, windows));
                    base->prepare();
                }
                // The last variant needs no copy.
                Mover mover = variant == 3 ? std::move(*base) : *base;
                mover.plan(variant % 2 == 0 && variant < 3, variant < 2, &o.moves, &o.moved,
                           &o.frags);
                o.used_run = mover.used_run();
                o.used_island = mover.used_island();
            }
            o.search = search;
            double cost = (double)o.frags + price * (double)o.moved;
            if (cost > (double)l.frags || (cost == (double)l.frags && !l.whole)) continue;
            weighed.push_back({cost, &o});
            weighed_best = std::min(weighed_best, cost);
        }
    };
    for (size_t i = 0; i < candidates.size() && tried < to_try; i++) {
        if (i > 0 && candidates[i].cost == candidates[i - 1].cost &&
            candidates[i].runs == candidates[i - 1].runs &&
            candidates[i].moved == candidates[i - 1].moved)
            continue;
        if (candidates[i].cost >= weighed_best && !l.whole) break;
        tried++;
        carry_out(candidates[i].windows);
    }
    if (l.whole)
        for (const auto& windows : packed_layouts(l)) carry_out(windows);
    std::stable_sort(weighed.begin(), weighed.end(), [](const Weighed& a, const Weighed& b) {
        return a.cost != b.cost ? a.cost < b.cost : a.o->moves.size() < b.o->moves.size();
    });
    // With files whole, the cheapest few are tidied (see Tidier) and
    // weighed again; the moves added never split a file.
    const size_t tidied = l.whole ? (max_blocks_per_fragment ? kOutcomesTidied : 1) : 0;
    for (size_t i = 0, checked = 0; i < weighed.size(); i++) {
        Outcome& o = *weighed[i].o;
        if (checked > tidied && weighed[i].cost > best_cost) break;
        // Checked apart from the matching: no file ends in more extents.
        if (!o.counted) {
            o.files = file_figures(l, o.moves);
            o.counted = true;
        }
        if (o.files.split) continue;
        std::vector<PlanMove> moves = o.moves;
        uint64_t moved = o.moved;
        unsigned frags = o.frags;
        if (checked++ < tidied) Tidier(l, max_blocks_per_fragment, &moves).run(&moved, &frags);
        double cost = (double)frags + price * (double)moved;
        if (cost > best_cost || (cost == best_cost && moves.size() >= best_moves.size())) continue;
        if (cost == best_cost && best_moves.empty()) continue;
        best_cost = cost;
        best_moves = std::move(moves);
        plan.frags_after = frags;
        plan.blocks_moved = moved;
    }
    if (!best_moves.empty()) best_files = file_figures(l, best_moves);
    if (!best_moves.empty()) plan.rounds.push_back({std::move(best_moves)});
    if (plan.rounds.empty()) best_files = file_figures(l, {});
    plan.file_extents_before = best_files.before;
    plan.file_extents_after = plan.rounds.empty() ? best_files.before : best_files.after;
    plan.files_joined = plan.rounds.empty() ? 0 : best_files.joined;
    plan.files_split = plan.rounds.empty() ? 0 : best_files.split;
    return plan;
}

}  // namespace

GroupPlan plan_group(const std::vector<PlanSegment>& map, const PlanParams& params) {
    Layout l;
    if (!build_layout(map, &l)) return GroupPlan();
    Outcomes outcomes;
    GroupPlan plan = plan_layout(l, params.max_blocks_per_fragment, &outcomes);
    if (params.report_whole && l.frags > plan.frags_reachable) {
        // Either plan keeps files whole; the searches differ, so the
        // better of the two.
        plan.frags_whole =
                params.max_blocks_per_fragment == 0
                        ? plan.frags_after
                        : std::min(plan.frags_after, plan_layout(l, 0, &outcomes).frags_after);
    }
    return plan;
}

}  // namespace vorta
