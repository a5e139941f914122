// Stand-ins for the vendor ext4 requests on a stock kernel, which answers
// them with ENOTTY. Each answers as the vendor kernel would, with what
// upstream ext4 offers, from the context the run hands over (never from the
// run's globals); they return 0 or more on success, or -1 with errno.
// They reach the request entry (platform/ext4_requests.h) only through the
// table that standin_requests installs.
#pragma once

#include <memory>

#include "platform/ext4_requests.h"

namespace vorta {

struct owners_hint;
struct owner_index;
// What the get-defrag-range stand-in learns of each group it visits, kept
// from one request to the next (standin/defrag_range_standin.cpp); each
// context has its own.
struct standin_visits;
std::shared_ptr<standin_visits> make_standin_visits();

// What the stand-ins work with, handed over explicitly rather than read from
// the run's globals: built once by main for a run (tests build their own).
struct standin_context {
    ext2_filsys fs = nullptr;  // the partition, opened read-only
    int donor_fd = -1;         // the run's donor: an fsync of it commits the journal
    int donor_dir_fd = -1;     // the donor's directory, held open: files beside the
                               // donor are made relative to it, never by path
    bool dry_run = false;      // nothing of any file may move
    unsigned max_pieces = 0;   // extent pieces the block lookup takes per range
    // The owners of the group visited are handed to the run's lookups here
    // (nullptr: nowhere), and found through this index of the run (nullptr:
    // by reading every inode table per visit).
    owners_hint* owners = nullptr;
    owner_index* owners_index = nullptr;
    // For tests only: asked at the named steps of a donor placement; true
    // makes that step fail, so that a test reaches the failure paths.
    bool (*placement_fault)(const char* step) = nullptr;
    std::shared_ptr<standin_visits> visits = make_standin_visits();
};

// The stand-ins let go of everything they hold for `context` (the
// reservations of its visits), which is no longer answered with; the
// destructor of standin_requests calls it.
void standin_context_ended(const standin_context* context);

// The loop's word that a move from the range last offered for `group`
// failed (defrag_range_move_refused): neither that range nor any other
// block of `ino` is offered again in this visit.
void standin_move_refused(const standin_context* context, uint32_t group, uint32_t ino);

// Answers `request` with `context` (nullptr: EINVAL), the way the installed
// table does; a request that is none of the three vendor ones fails with
// ENOTTY. 0 or more, or -1 with errno.
int vendor_request_standin(const standin_context* context, int fd, unsigned long request,
                           void* record);

// While it lives, the requests the kernel refuses with ENOTTY are answered
// by the stand-ins with `context`, which must outlive it.
class standin_requests {
  public:
    explicit standin_requests(const standin_context* context);
    ~standin_requests();
    standin_requests(const standin_requests&) = delete;
    standin_requests& operator=(const standin_requests&) = delete;

  private:
    vendor_request_table table_;
};

int standin_get_defrag_range(const standin_context& ctx, int dir_fd, ext4_defrag_range* range);
int standin_alloc_donor(const standin_context& ctx, int donor_fd, ext4_donor_alloc* alloc);
int standin_decrypt_fname(const standin_context& ctx, int donor_fd, ext4_encrypt_fname* fname);

}  // namespace vorta
