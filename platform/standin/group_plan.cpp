#include "platform/standin/group_plan.h"

#include <algorithm>
#include <map>
#include <queue>

namespace vorta {

// A block bitmap of one 64 KiB block covers 8 * 65536 blocks.
const uint64_t kMaxPlanBlocks = 8 * 65536;

namespace {

// Steps of the search for the two prices (see plan_group). Each halves the
// interval of one price; 60 steps leave it far below any difference a block
// count can make.
const unsigned kPriceSteps = 60;

// Mixtures tried between the two layouts that bracket the balance: each one
// switches one more compartment from the first to the second.
const unsigned kMaxMixes = 64;

// Layouts carried out in full before choosing. The predicted cost is exact
// for almost every layout; the spares cover the rare one whose moves do not
// all carry out under the borrow rule.
const unsigned kLayoutsTried = 3;

// Rounds of evening out window ends: a round that overshoots (a hole next to
// fixed blocks must go whole) leaves a mismatch of the other sign.
const unsigned kEvenRounds = 4;

enum Block : uint8_t { B_FREE = 0, B_DATA = 1, B_FIXED = 2, B_PENDING = 3 };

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
    std::vector<uint64_t> free_before;  // free blocks in [0, b)
    unsigned frags = 0;
    uint64_t free = 0, data = 0;

    uint64_t free_in(uint64_t s, uint64_t e) const { return free_before[e] - free_before[s]; }
    size_t seg_at(uint64_t b) const {
        auto it = std::upper_bound(segs.begin(), segs.end(), b,
                                   [](uint64_t x, const Seg& s) { return x < s.start; });
        return (size_t)(it - segs.begin()) - 1;
    }
};

// The block kinds from the map, through coverage counts so that overlapping
// or unsorted segments cost no more than sorted ones.
bool build_layout(const std::vector<PlanSegment>& map, Layout* l) {
    uint64_t end = 0;
    for (const auto& s : map) {
        if (s.len == 0) continue;
        if (s.start >= kMaxPlanBlocks || s.len > kMaxPlanBlocks - s.start) return false;
        end = std::max(end, s.start + s.len);
    }
    l->blocks = end;
    std::vector<int32_t> cover[3];
    for (auto& c : cover) c.assign(end + 1, 0);
    for (const auto& s : map) {
        if (s.len == 0) continue;
        int k = s.kind == PLAN_FREE ? 0 : s.kind == PLAN_MOVABLE ? 1 : 2;
        cover[k][s.start]++;
        cover[k][s.start + s.len]--;
    }
    l->kind.assign(end, B_FIXED);
    int32_t depth[3] = {0, 0, 0};
    for (uint64_t b = 0; b < end; b++) {
        for (int k = 0; k < 3; k++) depth[k] += cover[k][b];
        // A block nobody describes, or described as fixed, stays where it is.
        if (depth[2] > 0 || (depth[0] == 0 && depth[1] == 0))
            l->kind[b] = B_FIXED;
        else
            l->kind[b] = depth[1] > 0 ? B_DATA : B_FREE;
    }
    l->free_before.assign(end + 1, 0);
    for (uint64_t b = 0; b < end; b++) {
        l->free_before[b + 1] = l->free_before[b] + (l->kind[b] == B_FREE);
        if (b == 0 || l->kind[b] != l->kind[b - 1])
            l->segs.push_back({b, 1, (Block)l->kind[b]});
        else
            l->segs.back().len++;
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
    return true;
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
// it (data that must move out), less one for the fragment it stays. Windows
// are whole segments; a compartment without data is one window, always.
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
        std::reverse(out->begin() + first_new, out->end());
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
    Evener(const Layout& l, std::vector<Window>* w) : l_(l), w_(*w), version_(w->size(), 0) {}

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
        return excess == 0;
    }

  private:
    struct End {
        double gain;  // blocks that stop costing, per block of the stretch
        size_t w;
        bool left;
        unsigned version;
        bool operator<(const End& o) const { return gain < o.gain; }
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

    void push(std::priority_queue<End>* heap, size_t i, bool shrinking) {
        if (!live(i) || comp(i).data == 0) return;
        for (bool left : {true, false}) {
            Stretch st;
            if (shrinking) {
                st = inner(i, left);
            } else {
                if (at_boundary(i, left)) continue;
                st = outer(i, left);
            }
            uint64_t total = st.first + st.second;
            if (total == 0) continue;
            // What stops costing: data no longer moved out when shrinking,
            // holes no longer filled when growing; a merge is worth more
            // than any block.
            double gain = st.merges ? 2.0 : (double)st.second / (double)total;
            if (!shrinking && l_.kind[left ? w_[i].start - 1 : w_[i].end] == B_FREE)
                gain = st.merges ? 2.0 : 1.0;
            heap->push({gain, i, left, version_[i]});
        }
    }

    void shrink(int64_t* excess) {
        std::priority_queue<End> heap;
        for (size_t i = 0; i < w_.size(); i++) push(&heap, i, true);
        while (*excess > 0 && !heap.empty()) {
            End e = heap.top();
            heap.pop();
            if (!live(e.w) || e.version != version_[e.w]) continue;
            Window& w = w_[e.w];
            Stretch st = inner(e.w, e.left);
            if (at_boundary(e.w, e.left) && st.first > 0) {
                // Against fixed blocks the first hole goes whole: it is then
                // filled from the data behind it, which borrows itself.
                if (st.second == 0 || (uint64_t)*excess < st.first) continue;
            }
            uint64_t t = std::min((uint64_t)*excess, st.first + st.second);
            *excess -= (int64_t)t;
            if (e.left)
                w.start += t;
            else
                w.end -= t;
            version_[e.w]++;
            push(&heap, e.w, true);
        }
    }

    void grow(int64_t* excess) {
        std::priority_queue<End> heap;
        for (size_t i = 0; i < w_.size(); i++) push(&heap, i, false);
        while (*excess < 0 && !heap.empty()) {
            End e = heap.top();
            heap.pop();
            if (!live(e.w) || e.version != version_[e.w]) continue;
            Window& w = w_[e.w];
            Stretch st = outer(e.w, e.left);
            uint64_t total = st.first + st.second;
            uint64_t t = std::min((uint64_t) - *excess, total);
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
            push(&heap, e.w, false);
            size_t left = neighbour(e.w, true), right = neighbour(e.w, false);
            if (left != SIZE_MAX) {
                version_[left]++;
                push(&heap, left, false);
            }
            if (right != SIZE_MAX) {
                version_[right]++;
                push(&heap, right, false);
            }
        }
    }

    const Layout& l_;
    std::vector<Window>& w_;
    std::vector<unsigned> version_;
};

void score(const Layout& l, double price, Candidate* c) {
    c->moved = 0;
    for (const auto& w : c->windows) c->moved += (w.end - w.start) - l.free_in(w.start, w.end);
    c->runs = (unsigned)c->windows.size();
    c->cost = (double)c->runs + price * (double)c->moved;
}

// Moves that carry out a layout, in the order they are made.
class Mover {
  public:
    Mover(const Layout& l, const std::vector<Window>& windows) : l_(l) {
        in_window_.assign(l.blocks, 0);
        for (const auto& w : windows)
            for (uint64_t b = w.start; b < w.end; b++) in_window_[b] = 1;
    }

    // The moves, and the state of every block after them.
    void plan(std::vector<PlanMove>* moves, uint64_t* moved, unsigned* frags) {
        collect();
        match();
        schedule(moves, moved, frags);
    }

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
    struct Move {
        PlanMove m;
        int cls;
        uint64_t key;
        uint64_t target;  // its target run's start, keeps pieces together
        unsigned seq;
    };

    bool stays(uint64_t b) const { return l_.kind[b] == B_DATA && !in_window_[b]; }
    bool moves_out(uint64_t b) const { return l_.kind[b] == B_DATA && in_window_[b]; }

    bool whole_segment(uint64_t start, uint64_t len) const {
        const Seg& s = l_.segs[l_.seg_at(start)];
        return s.start == start && s.len == len;
    }

    void collect() {
        uint64_t n = l_.blocks;
        for (uint64_t b = 0; b < n;) {
            uint64_t e = b + 1;
            bool target = l_.kind[b] == B_FREE && !in_window_[b];
            bool source = moves_out(b);
            if (!target && !source) {
                b = e;
                continue;
            }
            while (e < n && l_.kind[e] == l_.kind[b] && in_window_[e] == in_window_[b]) e++;
            if (target) {
                Target t = {b, e - b, 0, SIZE_MAX, b, e, whole_segment(b, e - b)};
                targets_.push_back(t);
            } else {
                sources_.push_back({b, e, whole_segment(b, e - b)});
            }
            b = e;
        }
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
        moves_.push_back({{from, to, len}, cls, t.len, t.start, (unsigned)moves_.size()});
    }

    void match() {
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

    bool data(uint64_t b) const { return b < l_.blocks && state_[b] == B_DATA; }

    // Targets are free blocks outside the windows and sources data blocks
    // inside them, each block in one move only, so a move's target is free
    // and its source data until the move is made: only the borrow rule
    // needs looking at.
    bool can_make(const PlanMove& m) const {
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
        for (uint64_t b = m.to; b < m.to + m.length; b++) state_[b] = B_DATA;
        for (uint64_t b = m.from; b < m.from + m.length; b++) state_[b] = B_PENDING;
    }

    void schedule(std::vector<PlanMove>* out, uint64_t* moved, unsigned* frags) {
        std::sort(moves_.begin(), moves_.end(), [](const Move& a, const Move& b) {
            if (a.cls != b.cls) return a.cls < b.cls;
            if (a.key != b.key) return a.key < b.key;
            if (a.target != b.target) return a.target < b.target;
            return a.seq < b.seq;
        });
        state_ = l_.kind;
        // Moves whose target ends just before a block, or starts just after.
        std::map<uint64_t, size_t> ending_at, starting_at;
        for (size_t i = 0; i < moves_.size(); i++) {
            ending_at[moves_[i].m.to + moves_[i].m.length] = i;
            if (moves_[i].m.to > 0) starting_at[moves_[i].m.to - 1] = i;
        }
        std::vector<char> done(moves_.size(), 0);
        size_t first = 0;
        *moved = 0;
        for (;;) {
            while (first < moves_.size() && done[first]) first++;
            size_t pick = SIZE_MAX;
            for (size_t i = first; i < moves_.size(); i++) {
                if (!done[i] && can_make(moves_[i].m)) {
                    pick = i;
                    break;
                }
            }
            if (pick == SIZE_MAX) break;
            // A move that would rob another one of its neighbour waits for it.
            for (int guard = 0; guard < 4; guard++) {
                const PlanMove& m = moves_[pick].m;
                size_t other = SIZE_MAX;
                auto a = ending_at.find(m.from);
                if (a != ending_at.end() && !done[a->second] && a->second != pick &&
                    can_make(moves_[a->second].m) && robs(m, moves_[a->second].m))
                    other = a->second;
                auto b = starting_at.find(m.from + m.length - 1);
                if (other == SIZE_MAX && b != starting_at.end() && !done[b->second] &&
                    b->second != pick && can_make(moves_[b->second].m) &&
                    robs(m, moves_[b->second].m))
                    other = b->second;
                if (other == SIZE_MAX) break;
                pick = other;
            }
            make(moves_[pick].m);
            done[pick] = 1;
            out->push_back(moves_[pick].m);
            *moved += moves_[pick].m.length;
        }
        *frags = 0;
        for (uint64_t b = 0; b < l_.blocks; b++) {
            bool free = state_[b] == B_FREE || state_[b] == B_PENDING;
            bool prev = b > 0 && (state_[b - 1] == B_FREE || state_[b - 1] == B_PENDING);
            if (free && !prev) (*frags)++;
        }
    }

    const Layout& l_;
    std::vector<uint8_t> in_window_;
    std::vector<uint8_t> state_;
    std::vector<Target> targets_;
    std::vector<Source> sources_;
    std::vector<Move> moves_;
};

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
GroupPlan plan_group(const std::vector<PlanSegment>& map, const PlanParams& params) {
    GroupPlan plan;
    Layout l;
    if (!build_layout(map, &l)) return plan;
    plan.frags_before = l.frags;
    plan.frags_after = l.frags;
    plan.frags_limit = limit_of(l);
    plan.frags_reachable = reachable_of(l);
    if (l.frags <= plan.frags_reachable) return plan;

    double price = params.max_blocks_per_fragment ? 1.0 / (double)params.max_blocks_per_fragment
                                                  : 1.0 / (2.0 * ((double)l.blocks + 1));
    std::vector<Candidate> candidates;
    std::vector<double> best;
    std::vector<size_t> from;
    auto consider = [&](const std::vector<Window>& windows) {
        Candidate c;
        c.windows = windows;
        if (!Evener(l, &c.windows).run()) return;
        score(l, price, &c);
        candidates.push_back(std::move(c));
    };
    double lo = -price / 2 - 1, hi = 1 + price;
    std::vector<Window> windows, lo_windows, hi_windows;
    choose_windows(l, price / 2 - lo, price / 2 + lo, &lo_windows, &best, &from);
    choose_windows(l, price / 2 - hi, price / 2 + hi, &hi_windows, &best, &from);
    consider(lo_windows);
    consider(hi_windows);
    int64_t last = INT64_MIN;
    for (unsigned step = 0; step < kPriceSteps; step++) {
        double v = (lo + hi) / 2;
        choose_windows(l, price / 2 - v, price / 2 + v, &windows, &best, &from);
        int64_t d = mismatch(l, windows);
        if (d != last) consider(windows);
        last = d;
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

    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
    double best_cost = (double)l.frags;
    std::vector<PlanMove> best_moves;
    unsigned tried = 0;
    for (size_t i = 0; i < candidates.size() && tried < kLayoutsTried; i++) {
        if (i > 0 && candidates[i].cost == candidates[i - 1].cost &&
            candidates[i].runs == candidates[i - 1].runs &&
            candidates[i].moved == candidates[i - 1].moved)
            continue;
        if (candidates[i].cost >= best_cost) break;
        tried++;
        std::vector<PlanMove> moves;
        uint64_t moved;
        unsigned frags;
        Mover(l, candidates[i].windows).plan(&moves, &moved, &frags);
        double cost = (double)frags + price * (double)moved;
        if (cost < best_cost) {
            best_cost = cost;
            best_moves = std::move(moves);
            plan.frags_after = frags;
            plan.blocks_moved = moved;
        }
    }
    if (!best_moves.empty()) plan.rounds.push_back({std::move(best_moves)});
    return plan;
}

}  // namespace vorta
