// Donor allocation on a stock kernel. Upstream ext4 has no way to ask for
// blocks at a chosen place, but its allocator tries the exact spot next to
// an existing extent of the same file when a normal write's request is cut
// off by that extent. So the donor borrows the file block next to the hole
// for a moment, writes against it, takes the rest of the hole from the
// preallocation that write made, and gives the borrowed block back.
//
// Inside a visit of a group, that placement is made once per planned hole,
// into a reservation file that holds the hole for all the pieces planned
// into it; each donor request then swaps its piece's unwritten blocks from
// the reservation into the empty donor, which writes no data.
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
// Two mapping flags share their names with kinds of the live map's space;
// neither flag is used here.
#undef MAP_FILE
#undef MAP_FIXED

#include <algorithm>
#include <memory>
#include <vector>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "logging/log.h"
#include "standin/ext4_live_map.h"
#include "standin/group_visit.h"
#include "standin/standin.h"

namespace vorta {

// Files of this many blocks or fewer take their blocks from the per-CPU
// group preallocation, which ignores any goal.
static const uint64_t kStreamMinBlocks = 17;
// Blocks taken per write-and-fallocate step. One normalised request's
// preallocation covers a hole of this many blocks next to the borrowed one,
// and a step leaves two extents (the written block, the rest unwritten):
// with the borrowed block that still fits in the inode, so no extent tree
// block gets allocated, which could land in the hole itself.
static const uint64_t kChunkBlocks = 512;

namespace {

// Where the borrowed block sits and where the hole's blocks go, in the
// donor's logical blocks.
struct BorrowLayout {
    bool right;            // borrowing the block just right of the hole
    uint64_t neighbour;    // its physical block
    uint64_t borrow_lblk;  // the donor's logical block that holds it
    uint64_t first_lblk;   // the donor's logical block of the hole's first block
};

struct Donor {
    ext2_filsys fs;
    uint32_t group;
    int fd;
    uint64_t goal;    // absolute first block of the hole
    uint64_t length;  // blocks
    android::base::unique_fd neighbour_fd;
    uint64_t neighbour_lblk = 0;
    bool borrowed = false;
    bool neighbour_found = false;  // a layout got past finding its neighbour
    // The file came with its anchor at logical block 0 and the hole's bound
    // at 1, both taken before the hole was planned (take_reservation_file).
    bool pre_taken = false;
    bool wrote = false;   // a block of the hole was written from zeroes
    ino_t donor_ino = 0;  // the inode of `fd`, once known
    const standin_context* ctx = nullptr;
    BorrowLayout layout = {};  // the layout whose first half was made
    // A placement of a window: a failure leaves the file's blocks to the
    // window's end (see ReservationWindow::finish).
    bool keep_blocks = false;
};

// A test's fault at `step` of a placement: the step fails with EIO.
bool fault_at(const Donor& d, const char* step) {
    if (!d.ctx || !d.ctx->placement_fault || !d.ctx->placement_fault(step)) return false;
    errno = EIO;
    return true;
}

// The hole is still wholly free in the live map. For the range the visit
// handed out just now, the map showed it free a moment ago: what another
// writer allocated since is in the group's bitmap at once, which costs one
// block's read where a map read costs the whole filesystem's metadata.
bool hole_still_free(const Donor& d) {
    bool clear = false;
    if (d.ctx && visit_target_checked(*d.ctx, d.group, d.goal, d.length) &&
        bitmap_range_free(d.fs, d.goal, d.length, &clear) == 0)
        return clear;
    std::vector<MapSegment> map;
    if (read_live_map(d.fs, d.fd, d.goal, d.length, &map) != 0) return false;
    return map.size() == 1 && map[0].kind == MAP_FREE;
}

using AlignedBlock = std::unique_ptr<void, decltype(&free)>;

AlignedBlock zero_block() {
    void* p = nullptr;
    if (posix_memalign(&p, kBlockSize, kBlockSize) != 0) return AlignedBlock(nullptr, free);
    memset(p, 0, kBlockSize);
    return AlignedBlock(p, free);
}

// What the fill's direct writes write from. A page that cannot be read
// first: the direct write maps its block through the normal write path (an
// unwritten extent inside the size, the same normalised request as a real
// write) before it fails copying the page with EFAULT, so nothing reaches
// the device and no block holds data. A kernel whose direct write reads the
// buffer first maps nothing; the block is then written from zeroes.
class FillSource {
  public:
    // The page no one can read: mapped once, for the process's life (it
    // holds no memory).
    static const void* unreadable() {
        static void* const page = [] {
            // An anonymous mapping takes no file: -1 is the descriptor the
            // manual asks for, which the library model does not know.
            // cppcheck-suppress invalidFunctionArg
            void* p = mmap(nullptr, kBlockSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            return p == MAP_FAILED ? nullptr : p;
        }();
        return page;
    }
    // The zeroed block, made on first use; nullptr when out of memory.
    const void* zeroes() {
        if (!zeroes_) zeroes_ = zero_block();
        return zeroes_.get();
    }
    // A block was written from zeroes: it holds written data now.
    bool wrote = false;

  private:
    AlignedBlock zeroes_{nullptr, free};
};

int fail(const char* what) {
    log.log(LOG_PRIO_DEBUG, "donor placement: %s failed, errno %d", what, errno);
    return -1;
}

// A placement that did not work out though no call failed: says what
// happened, and answers as for a hole that cannot be had right now (EAGAIN),
// not with a system error that did not occur.
int missed(const char* what, uint64_t block) {
    log.log(LOG_PRIO_DEBUG, "donor placement: %s (block %llu)", what, (unsigned long long)block);
    errno = EAGAIN;
    return -1;
}

// The owner of a neighbour block as the group's visit knows it: written
// data of a movable file. False when it is anything else, or when no visit
// of the group knows its blocks (`known` then false too).
bool visit_neighbour(const Donor& d, uint64_t block, bool* known, ext2_ino_t* ino,
                     uint32_t* generation, uint64_t* lblk) {
    const group_owners* owners = visit_owners(d.ctx, d.group);
    *known = owners != nullptr;
    if (!owners) return false;
    const owned_extent* e = find_owner(*owners, block);
    if (!e || e->kind != OWNER_MOVABLE || e->unwritten) return false;
    *ino = e->ino;
    *generation = e->generation;
    *lblk = e->lblk + (block - e->pblk);
    return true;
}

// Opens the regular file owning `block` and checks, live, that its logical
// block still maps there.
int open_neighbour(Donor* d, uint64_t block) {
    ext2_ino_t ino;
    uint32_t generation;
    uint64_t lblk;
    bool known = false;
    if (!visit_neighbour(*d, block, &known, &ino, &generation, &lblk)) {
        // Outside a visit (a request made on its own) the inode tables are
        // searched; inside one, a block the visit does not know as movable
        // data is nobody's to borrow.
        if (known || find_block_owner(d->fs, block, &ino, &generation, &lblk) != 0) {
            errno = ENOENT;
            return fail("finding the neighbour's owner");
        }
    }
    if (d->donor_ino == 0) {
        struct stat donor_st;
        if (fstat(d->fd, &donor_st) != 0) return fail("fstat of the donor");
        d->donor_ino = donor_st.st_ino;
    }
    if (d->donor_ino == ino) {
        errno = EBUSY;
        return fail("borrowing from the donor itself");
    }
    android::base::unique_fd fd(open_inode(d->fd, ino, generation));
    if (fd < 0) return fail("opening the neighbour");
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return fail("checking the neighbour");
    }
    if (plain_block_at(fd.get(), lblk, kBlockSize) != block) {
        errno = ESTALE;
        return fail("checking the neighbour's block");
    }
    // The borrow's move reads the block, which is seldom in the page cache:
    // its read starts now and runs beside the anchor's placement.
    posix_fadvise(fd.get(), (off_t)(lblk * kBlockSize), kBlockSize, POSIX_FADV_WILLNEED);
    d->neighbour_fd = std::move(fd);
    d->neighbour_lblk = lblk;
    d->neighbour_found = true;
    return 0;
}

bool in_hole(const Donor& d, uint64_t block) {
    return block >= d.goal && block < d.goal + d.length;
}

// The first of the donor's blocks `first` .. `last` (`first` > 0) mapped
// outside the hole, by `extents`; 0 when none is.
uint64_t first_block_outside(const Donor& d, const std::vector<FileExtent>& extents, uint64_t first,
                             uint64_t last) {
    for (const FileExtent& e : extents)
        for (uint64_t l = std::max(first, e.lblk); l <= last && l < e.lblk + e.len; l++)
            if (!in_hole(d, e.pblk + (l - e.lblk))) return l;
    return 0;
}

// A lone unwritten block the donor asks for (the anchor, the bound) comes
// from the per-CPU group preallocation when the CPU has one; else from a
// small free piece near the goal, and the holes the planner fills are
// often that, or the first part of one (a later target of a free stretch
// an earlier move of the round filled the start of). When donor block
// `lblk` took a block of the hole, `length` more are taken for `lblk` + 1
// on, while it is still held: of those length + 1 blocks at most `length`
// lie in the hole, so one does not, wherever the allocator took them (in
// the rest of the hole and past its end, or in pieces). That one is kept
// and shifted down to `lblk`; the rest goes back (the hole's blocks are
// free again once `commit_hole`). The donor's size grows over all of them
// meanwhile, since a punch past it does nothing, and ends just past `lblk`.
int step_out_of_hole(Donor* d, uint64_t lblk) {
    if (fault_at(*d, "stepping out of the hole") ||
        fallocate(d->fd, 0, (off_t)((lblk + 1) * kBlockSize), (off_t)(d->length * kBlockSize)) != 0)
        return fail("blocks beside the hole");
    std::vector<FileExtent> extents;
    if (read_file_extents(d->fd, lblk, d->length + 1, kBlockSize, &extents) != 0)
        return fail("reading the donor's blocks");
    const uint64_t keep = first_block_outside(*d, extents, lblk + 1, lblk + d->length);
    if (keep == 0) {
        errno = EBUSY;
        return fail("a block outside the hole");
    }
    const int punch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    const uint64_t before = keep - lblk, after = lblk + d->length - keep;
    if (fallocate(d->fd, punch, (off_t)(lblk * kBlockSize), (off_t)(before * kBlockSize)) != 0 ||
        (after > 0 && fallocate(d->fd, punch, (off_t)((keep + 1) * kBlockSize),
                                (off_t)(after * kBlockSize)) != 0))
        return fail("giving the hole's block back");
    if (fallocate(d->fd, FALLOC_FL_COLLAPSE_RANGE, (off_t)(lblk * kBlockSize),
                  (off_t)(before * kBlockSize)) != 0 ||
        ftruncate(d->fd, (off_t)((lblk + 1) * kBlockSize)) != 0)
        return fail("shifting the kept block down");
    return 0;
}

int commit_hole(Donor* d) {
    if (fsync(d->fd) != 0) return fail("committing the hole's block");
    if (!hole_still_free(*d)) {
        errno = EBUSY;
        return fail("finding the hole free after the step out of it");
    }
    return 0;
}

// The physical block of the donor's block `lblk`, which is unwritten.
int unwritten_block(Donor* d, uint64_t lblk, uint64_t* at) {
    *at = plain_block_at(d->fd, lblk, kBlockSize, true);
    if (*at != 0) return 0;
    return missed("the donor's block is not mapped as allocated", lblk);
}

// Gives the empty donor one block and shifts it to `lblk`: the block the
// borrowed one is swapped with. It is only swapped, never read, so it is
// allocated unwritten, which writes nothing.
int place_anchor(Donor* d, uint64_t lblk) {
    uint64_t at;
    if (fallocate(d->fd, 0, 0, kBlockSize) != 0) return fail("the anchor block");
    if (unwritten_block(d, 0, &at) != 0) return -1;
    if (in_hole(*d, at) && (step_out_of_hole(d, 0) != 0 || commit_hole(d) != 0)) return -1;
    if (lblk != 0 && fallocate(d->fd, FALLOC_FL_INSERT_RANGE, 0, (off_t)(lblk * kBlockSize)) != 0)
        return fail("shifting the anchor");
    return 0;
}

// Moves the blocks a reservation file came with to where layout `l` wants
// them: the anchor to `l.borrow_lblk`, and for a left neighbour the bound
// just past the hole. Both were taken before the hole was planned, so
// neither lies in it. A right neighbour's hole is bounded by the borrowed
// block itself: its bound ends up just past the anchor, where it cuts off
// no request of the fill (those lie left of the borrowed block), and the
// final trim drops it with the anchor.
int position_pre_taken(Donor* d, const BorrowLayout& l) {
    const off_t block = kBlockSize;
    if (l.right) {
        if (fallocate(d->fd, FALLOC_FL_INSERT_RANGE, 0, (off_t)(l.borrow_lblk * kBlockSize)) != 0)
            return fail("shifting the anchor");
    } else if (fallocate(d->fd, FALLOC_FL_INSERT_RANGE, block, (off_t)(d->length * kBlockSize)) !=
               0) {
        return fail("bounding the hole");
    }
    uint64_t at;
    if (unwritten_block(d, l.borrow_lblk, &at) != 0) return -1;
    if (in_hole(*d, at)) {
        errno = EBUSY;
        return fail("keeping the hole free");
    }
    return 0;
}

// The exact try against the borrowed block asks for all of a write's
// normalised request, which runs from there to an aligned end, past a short
// hole, unless another extent of the donor cuts it off: a block just beyond
// the hole's end does. Trimming the donor drops it.
int bound_hole(Donor* d) {
    uint64_t at, lblk = d->length + 1;
    if (fallocate(d->fd, FALLOC_FL_KEEP_SIZE, (off_t)(lblk * kBlockSize), kBlockSize) != 0)
        return fail("bounding the hole");
    if (unwritten_block(d, lblk, &at) != 0) return -1;
    if (!in_hole(*d, at)) return 0;
    if (step_out_of_hole(d, lblk) != 0) return -1;
    return commit_hole(d);
}

// Writes one block at `lblk` (the allocator places it against the borrowed
// block and preallocates beyond it), then takes `count` blocks from `first`
// out of that preallocation. With `borrowed`, the first step of its layout
// (its block is next to `lblk`), the same read of the donor's map checks
// that the borrowed block is still the neighbour.
int fill_step(Donor* d, FillSource* source, uint64_t lblk, uint64_t first, uint64_t count,
              const BorrowLayout* borrowed) {
    const off_t at = (off_t)(lblk * kBlockSize);
    const bool tried = FillSource::unreadable() &&
                       pwrite(d->fd, FillSource::unreadable(), kBlockSize, at) < 0 &&
                       errno == EFAULT && !fault_at(*d, "mapping without a write");
    const uint64_t low = borrowed ? std::min(lblk, borrowed->borrow_lblk) : lblk;
    std::vector<FileExtent> extents;
    if ((tried || borrowed) && read_file_extents(d->fd, low, 2, kBlockSize, &extents) != 0)
        return fail("reading the donor's blocks");
    bool unwritten;
    // The kernel leaves the block it swapped into the donor marked
    // unwritten; where it sits is what counts.
    if (borrowed &&
        plain_block_in(extents, borrowed->borrow_lblk, &unwritten) != borrowed->neighbour)
        return missed("the borrowed block is not where it was: its file changed meanwhile",
                      borrowed->neighbour);
    // Anything but a failed copy with the block left unwritten (a kernel
    // that mapped it written, or nothing at all) is written over for real.
    if (!tried || plain_block_in(extents, lblk, &unwritten) == 0 || !unwritten) {
        const void* zeroes = source->zeroes();
        if (!zeroes) {
            errno = ENOMEM;
            return fail("a write buffer");
        }
        if (pwrite(d->fd, zeroes, kBlockSize, at) != (ssize_t)kBlockSize)
            return fail("writing against the neighbour");
        source->wrote = true;
    }
    if (count == 0) return 0;
    if (fallocate(d->fd, FALLOC_FL_KEEP_SIZE, (off_t)(first * kBlockSize),
                  (off_t)(count * kBlockSize)) != 0)
        return fail("taking the preallocation");
    return 0;
}

// The logical stretch a write's request is normalised to is aligned to a
// window that grows with the file's size: up to 1 MiB it starts at block 0
// and reaches past the size; up to 4 MiB it is 2 MiB, up to 8 MiB 4 MiB,
// beyond that 8 MiB (for a one-block request). A step's preallocation ends
// at its window's edge, and a fallocate that starts outside it takes its
// blocks anywhere: a step never crosses a window's edge. 0: no edge below
// the size.
uint64_t request_window(uint64_t size_blocks) {
    const uint64_t mib = 1024 * 1024 / kBlockSize;
    if (size_blocks <= mib) return 0;
    if (size_blocks <= 4 * mib) return 2 * mib;
    if (size_blocks <= 8 * mib) return 4 * mib;
    return 8 * mib;
}

int fill_hole(Donor* d, const BorrowLayout& l, FillSource* source, uint64_t size_blocks) {
    const uint64_t first = l.first_lblk, end = l.first_lblk + d->length;
    const uint64_t window = request_window(size_blocks);
    // Each step works against the blocks already placed: from right to left
    // next to a right neighbour, from left to right next to a left one.
    for (uint64_t done = 0; done < d->length;) {
        uint64_t step = d->length - done < kChunkBlocks ? d->length - done : kChunkBlocks;
        int ret;
        const BorrowLayout* borrowed = done == 0 ? &l : nullptr;
        if (l.right) {
            uint64_t stop = end - done;
            if (window) step = std::min(step, stop - (stop - 1) / window * window);
            ret = fill_step(d, source, stop - 1, stop - step, step - 1, borrowed);
        } else {
            uint64_t start = first + done;
            if (window) step = std::min(step, (start / window + 1) * window - start);
            ret = fill_step(d, source, start, start + 1, step - 1, borrowed);
        }
        if (ret != 0) return -1;
        done += step;
    }
    return 0;
}

// Every donor block 0 .. length-1 at goal + its logical block, and nothing
// else in the donor.
bool donor_in_place(const Donor& d) {
    std::vector<FileExtent> extents;
    if (read_file_extents(d.fd, 0, UINT32_MAX, kBlockSize, &extents) != 0) return false;
    uint64_t covered = 0;
    for (const auto& e : extents) {
        if (e.lblk != covered || e.pblk != d.goal + e.lblk) return false;
        covered += e.len;
    }
    return covered == d.length;
}

// The borrow's move left the neighbour's block dirty in the page cache.
// Moved back while dirty, it would wait for a journal commit (12 ms against
// well under one here), so it is written out first: its writeback was
// started right after the borrow and has run beside the hole's filling.
int give_back(Donor* d, uint64_t borrow_lblk) {
    if (vorta::sync_byte_range(d->neighbour_fd.get(), (off64_t)(d->neighbour_lblk * kBlockSize),
                               kBlockSize, kSyncWaitWriteWait) != 0)
        return fail("writing the neighbour's block out");
    if (move_one_block(d->neighbour_fd.get(), d->neighbour_lblk, d->fd, borrow_lblk) != 0)
        return fail("giving the borrowed block back");
    d->borrowed = false;
    return 0;
}

// The first half of a placement with layout `l`: the borrow, the start of
// the borrowed block's writeback, and the fill against it. The second half
// waits for that writeback: made later, the waits of many placements run
// together.
int place_first_half(Donor* d, const BorrowLayout& l) {
    if (open_neighbour(d, l.neighbour) != 0) return -1;
    // Direct writes allocate at once, through the normal write path.
    int flags = fcntl(d->fd, F_GETFL);
    if (flags < 0 || fcntl(d->fd, F_SETFL, flags | O_DIRECT) != 0) return fail("direct writes");
    auto restore = android::base::make_scope_guard([d, flags] { fcntl(d->fd, F_SETFL, flags); });
    if (d->pre_taken) {
        if (position_pre_taken(d, l) != 0) return -1;
    } else {
        if (place_anchor(d, l.borrow_lblk) != 0) return -1;
        if (!l.right && bound_hole(d) != 0) return -1;
    }
    // The extent move only reaches donor blocks below its size, and only
    // files above the stream size keep a write's goal. A bound stepped out
    // of the hole lies within the size already: it is not cut off.
    uint64_t size = d->length + 1 > kStreamMinBlocks ? d->length + 1 : kStreamMinBlocks;
    struct stat st;
    if (fstat(d->fd, &st) != 0 || ((uint64_t)st.st_size < size * kBlockSize &&
                                   ftruncate(d->fd, (off_t)(size * kBlockSize)) != 0))
        return fail("sizing the donor");
    if (move_one_block(d->neighbour_fd.get(), d->neighbour_lblk, d->fd, l.borrow_lblk) != 0)
        return fail("borrowing the neighbour's block");
    d->borrowed = true;
    if (fault_at(*d, "after the borrow")) return fail("a step after the borrow");
    // Its writeback starts now and runs beside the filling (see give_back).
    if (vorta::sync_byte_range(d->neighbour_fd.get(), (off64_t)(d->neighbour_lblk * kBlockSize),
                               kBlockSize, kSyncWrite) != 0)
        return fail("writing the neighbour's block out");
    // The fill's first step checks that the borrowed block is still there.
    FillSource source;
    const int filled =
            fill_hole(d, l, &source, std::max<uint64_t>(size, (uint64_t)st.st_size / kBlockSize));
    d->wrote = source.wrote;
    return filled;
}

// The second half: the give-back once the borrowed block is written out,
// the trim to the hole, and the check that the donor holds it exactly.
int place_second_half(Donor* d, const BorrowLayout& l) {
    if (fault_at(*d, "before the give-back")) return fail("a step before the give-back");
    if (give_back(d, l.borrow_lblk) != 0) return -1;
    if (!l.right) {
        // The borrowed block's slot goes, so the hole starts at block 0.
        if (fallocate(d->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kBlockSize) != 0)
            return fail("dropping the returned block");
        if (fallocate(d->fd, FALLOC_FL_COLLAPSE_RANGE, 0, kBlockSize) != 0)
            return fail("shifting the donor down");
    }
    if (ftruncate(d->fd, (off_t)(d->length * kBlockSize)) != 0) return fail("trimming the donor");
    if (fault_at(*d, "trimming to less than the hole") &&
        ftruncate(d->fd, (off_t)((d->length - 1) * kBlockSize)) != 0)
        return fail("trimming the donor");
    if (!donor_in_place(*d)) {
        errno = EAGAIN;
        return fail("placing the donor at the goal");
    }
    d->neighbour_fd.reset();
    return 0;
}

// Leaves the donor empty and the neighbour as it was.
void undo(Donor* d, const BorrowLayout& l) {
    int saved = errno;
    if (d->borrowed && give_back(d, l.borrow_lblk) != 0)
        log.log(LOG_PRIO_ERROR, "donor placement: block %llu could not be given back, errno %d",
                (unsigned long long)l.neighbour, errno);
    // A reservation file whose neighbour could not even be opened keeps
    // the blocks it came with, for the other layout.
    if ((!d->pre_taken || d->neighbour_found) && !d->keep_blocks && ftruncate(d->fd, 0) != 0)
        log.log(LOG_PRIO_ERROR, "donor placement: emptying the donor failed, errno %d", errno);
    d->neighbour_fd.reset();
    errno = saved;
}

// Makes the first half of placing `d` at its goal against a neighbour the
// visit knows as movable data (any file's, outside a visit): the right one
// first, then the left one. A layout whose neighbour is one of the blocks
// in `busy` (borrowed by a placement whose second half is still to come)
// is not tried: 1 then, to be asked again once those are back. 0, 1, or -1
// with errno and the donor empty.
int begin_in_hole(Donor* d, uint64_t base, uint64_t count, const std::vector<uint64_t>* busy) {
    const uint64_t total = ext2fs_blocks_count(d->fs->super);
    std::vector<BorrowLayout> layouts;
    // Within a visit, only neighbours it knows as movable data are tried,
    // and only inside the group: that costs no search at all.
    auto usable = [d, base, count](uint64_t block) {
        if (!visit_owners(d->ctx, d->group)) return true;
        if (block < base || block >= base + count) return false;
        bool known;
        ext2_ino_t ino;
        uint32_t generation;
        uint64_t lblk;
        return visit_neighbour(*d, block, &known, &ino, &generation, &lblk);
    };
    if (d->goal + d->length < total && usable(d->goal + d->length))
        layouts.push_back({true, d->goal + d->length, d->length, 0});
    if (d->goal > d->fs->super->s_first_data_block && usable(d->goal - 1))
        layouts.push_back({false, d->goal - 1, 0, 1});
    if (layouts.empty()) {
        errno = ENOENT;
        return fail("finding a neighbour to borrow");
    }
    int ret = -1;
    errno = ENOSPC;
    for (const auto& l : layouts) {
        if (busy && std::find(busy->begin(), busy->end(), l.neighbour) != busy->end()) return 1;
        ret = place_first_half(d, l);
        if (ret == 0) {
            d->layout = l;
            break;
        }
        undo(d, l);
        // Once a layout got to work on the hole, the blocks it just gave up
        // stay busy until the journal commits: another try cannot land.
        if (d->neighbour_found) break;
    }
    return ret;
}

// The second half of the placement begin_in_hole began; on a failure the
// borrowed block is back and the donor empty.
int finish_in_hole(Donor* d) {
    if (place_second_half(d, d->layout) == 0) return 0;
    undo(d, d->layout);
    return -1;
}

// Places `d` at its goal, both halves at once.
int place_in_hole(Donor* d, uint64_t base, uint64_t count) {
    if (begin_in_hole(d, base, count, nullptr) != 0) return -1;
    return finish_in_hole(d);
}

// Swaps `length` blocks from logical block `lblk` of `orig_fd` with the
// donor's first ones. Both unwritten, the kernel swaps the extents and
// copies no data.
int swap_blocks(int orig_fd, uint64_t lblk, int donor_fd, uint64_t length) {
    move_extent move = {};
    move.donor_fd = (uint32_t)donor_fd;
    move.orig_start = lblk;
    move.donor_start = 0;
    move.len = length;
    return ioctl(orig_fd, EXT4_IOC_MOVE_EXT_CODE, &move) < 0 ? -1 : 0;
}

// Empties the donor, which the loop normally left empty already: then no
// truncate is needed. Its inode, for `d`.
int empty_donor(Donor* d) {
    struct stat st;
    if (fstat(d->fd, &st) != 0) return -1;
    d->donor_ino = st.st_ino;
    return st.st_size == 0 && st.st_blocks == 0 ? 0 : ftruncate(d->fd, 0);
}

}  // namespace

static int place_donor(const standin_context& ctx, int donor_fd, ext4_donor_alloc* alloc) {
    uint64_t base, count;
    if (!group_geometry(ctx.fs, alloc->group, &base, &count) || ctx.fs->blocksize != kBlockSize ||
        alloc->mode != EXT4_DONOR_ALLOC_MODE || alloc->offset != 0 || alloc->len == 0 ||
        alloc->len % kBlockSize != 0 || alloc->goal >= count ||
        alloc->len / kBlockSize > count - alloc->goal) {
        errno = EINVAL;
        return -1;
    }
    if (ctx.dry_run) {
        // Placing a donor here means borrowing a block of a file next to the
        // hole, which a dry run must never do: the donor stays empty.
        log.log(LOG_PRIO_VERBOSE, "dry run: no donor placed in group %u, no block borrowed",
                alloc->group);
        return 0;
    }
    Donor d;
    d.fs = ctx.fs;
    d.group = alloc->group;
    d.fd = donor_fd;
    d.goal = base + alloc->goal;
    d.length = alloc->len / kBlockSize;
    d.ctx = &ctx;
    if (empty_donor(&d) != 0) return -1;
    if (!hole_still_free(d)) {
        errno = EBUSY;
        return fail("finding the hole free");
    }
    return place_in_hole(&d, base, count);
}

// Gives the empty donor the blocks [goal, goal + length) that reservation
// `r` holds: the donor takes as many blocks anywhere (unwritten, so
// nothing is written), swaps them for the reservation's, and the
// reservation drops them again at once.
static int serve_from_reservation(const standin_context& ctx, int donor_fd, uint32_t group,
                                  const ReservedHole& r, uint64_t goal, uint64_t length) {
    Donor d;
    d.fs = ctx.fs;
    d.group = group;
    d.fd = donor_fd;
    d.goal = goal;
    d.length = length;
    d.ctx = &ctx;
    const off_t at = (off_t)((goal - r.first) * kBlockSize), bytes = (off_t)(length * kBlockSize);
    if (empty_donor(&d) != 0) return fail("emptying the donor");
    if (fallocate(donor_fd, 0, 0, bytes) != 0) return fail("the donor's blocks to swap");
    int ret = 0;
    if (swap_blocks(r.fd, goal - r.first, donor_fd, length) != 0) {
        ret = fail("taking the reserved blocks");
    } else if (fallocate(r.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, bytes) != 0) {
        ret = fail("dropping the swapped blocks");
    } else if (fault_at(d, "serving less than the piece") &&
               ftruncate(donor_fd, (off_t)((length - 1) * kBlockSize)) != 0) {
        ret = fail("emptying the donor");
    } else if (!donor_in_place(d)) {
        errno = EAGAIN;
        ret = fail("placing the donor at the goal");
    }
    if (ret != 0) {
        int saved = errno;
        if (ftruncate(donor_fd, 0) != 0)
            log.log(LOG_PRIO_ERROR, "donor placement: emptying the donor failed, errno %d", errno);
        errno = saved;
    }
    return ret;
}

int take_reservation_file(int dir_fd, android::base::unique_fd* out) {
    // The donor's directory. An unnamed file is an orphan from the start:
    // the kernel frees its blocks when the last descriptor closes, after a
    // kill too, and at the next mount after a power loss.
    android::base::unique_fd fd(
            openat(dir_fd, "olbex", O_TMPFILE | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd < 0) return -1;
    struct stat dir_st, st;
    if (fstat(dir_fd, &dir_st) != 0 || fstat(fd.get(), &st) != 0) return -1;
    if (st.st_dev != dir_st.st_dev) {
        errno = EXDEV;
        return -1;
    }
    // The anchor at 0 and the bound at 1 (see position_pre_taken).
    if (fallocate(fd.get(), 0, 0, 2 * (off_t)kBlockSize) != 0) return -1;
    *out = std::move(fd);
    return 0;
}

bool reservation_file_blocks(int fd, uint64_t* anchor, uint64_t* bound) {
    // Both in one read of the map; as fallocated, both are plainly unwritten.
    std::vector<FileExtent> extents;
    bool anchor_unwritten = false, bound_unwritten = false;
    *anchor = *bound = 0;
    if (read_file_extents(fd, 0, 2, kBlockSize, &extents) == 0) {
        *anchor = plain_block_in(extents, 0, &anchor_unwritten);
        *bound = plain_block_in(extents, 1, &bound_unwritten);
    }
    return *anchor != 0 && *bound != 0 && anchor_unwritten && bound_unwritten;
}

// A reservation whose placement's second half is still to come.
struct ReservationWindow::Placement {
    Donor d;
};

ReservationWindow::ReservationWindow(const standin_context& ctx, uint32_t group)
    : ctx_(ctx), group_(group) {
    geometry_ = group_geometry(ctx.fs, group, &base_, &count_);
}

ReservationWindow::~ReservationWindow() { finish(nullptr); }

int ReservationWindow::begin(int fd, uint64_t first, uint64_t length) {
    if (!geometry_ || length == 0 || first < base_ || first + length > base_ + count_) {
        errno = EINVAL;
        return -1;
    }
    for (const auto& p : pending_)
        if (p->d.fd == fd) {
            errno = EINVAL;
            return -1;
        }
    auto p = std::make_unique<Placement>();
    Donor& d = p->d;
    d.fs = ctx_.fs;
    d.group = group_;
    d.fd = fd;
    d.goal = first;
    d.length = length;
    d.pre_taken = true;
    d.ctx = &ctx_;
    d.keep_blocks = true;
    std::vector<uint64_t> busy;
    for (const auto& q : pending_) busy.push_back(q->d.layout.neighbour);
    int ret = begin_in_hole(&d, base_, count_, &busy);
    if (ret < 0) {
        to_empty_.push_back(fd);
        if (pending_.empty()) empty_failed();
        return -1;
    }
    if (ret == 0) pending_.push_back(std::move(p));
    return ret;
}

void ReservationWindow::finish(std::vector<Result>* results) {
    for (const auto& p : pending_) {
        Donor& d = p->d;
        int ret = finish_in_hole(&d);
        // A fill that wrote zeroed blocks has them turned unwritten in place,
        // so that no swap out of the reservation copies anything.
        if (ret == 0 && d.wrote &&
            fallocate(d.fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0,
                      (off_t)(d.length * kBlockSize)) != 0)
            ret = fail("turning the reservation unwritten");
        int error = ret == 0 ? 0 : errno;
        if (ret != 0) to_empty_.push_back(d.fd);
        if (results) results->push_back({d.fd, d.goal, d.length, error});
    }
    pending_.clear();
    empty_failed();
}

// The files of failed placements are emptied only once no placement of the
// window is pending: blocks freed in the group while others are (the
// failed one's fill) made later placements of the same window miss.
void ReservationWindow::empty_failed() {
    int saved = errno;
    for (int fd : to_empty_)
        if (ftruncate(fd, 0) != 0)
            log.log(LOG_PRIO_ERROR, "donor placement: emptying a reservation failed, errno %d",
                    errno);
    to_empty_.clear();
    errno = saved;
}

int standin_alloc_donor(const standin_context& ctx, int donor_fd, ext4_donor_alloc* alloc) {
    int ret;
    uint64_t base, count;
    ReservedHole r;
    if (!ctx.dry_run && alloc->mode == EXT4_DONOR_ALLOC_MODE && alloc->offset == 0 &&
        alloc->len != 0 && alloc->len % kBlockSize == 0 &&
        group_geometry(ctx.fs, alloc->group, &base, &count) && alloc->goal < count &&
        visit_reservation(ctx, alloc->group, base + alloc->goal, alloc->len / kBlockSize, &r))
        ret = serve_from_reservation(ctx, donor_fd, alloc->group, r, base + alloc->goal,
                                     alloc->len / kBlockSize);
    else
        ret = place_donor(ctx, donor_fd, alloc);
    // The visit plans no other move into a hole that could not be had.
    if (ret != 0 && alloc->len % kBlockSize == 0)
        note_placement_missed(ctx, alloc->group, alloc->goal, alloc->len / kBlockSize);
    return ret;
}

}  // namespace vorta
