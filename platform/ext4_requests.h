// The kernel's ext4 requests the tool changes the filesystem through: the
// online extent move and three vendor requests (defrag range, donor
// allocation, name decryption), the range write-back, and the seam to the
// stand-ins (standin/) that answer the vendor requests on a stock
// kernel.
//
// Records are little-endian with 64-bit members 8-aligned on every target;
// the padding is explicit so 32-bit ARM and x86 lay them out the same.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <ext2fs/ext2fs.h>

namespace vorta {

// The filesystem block size every block-to-byte conversion of the engine and
// the stand-ins uses. It is safe because main opens the partition with
// exactly this block size (ext2fs_open refuses any other), so a filesystem
// with other blocks never gets this far.
constexpr uint32_t kBlockSize = 4096;

struct move_extent {
    uint32_t reserved;
    uint32_t donor_fd;
    uint64_t orig_start;
    uint64_t donor_start;
    uint64_t len;
    uint64_t moved_len;
};
static_assert(sizeof(move_extent) == 40, "move_extent");
static_assert(offsetof(move_extent, orig_start) == 8, "move_extent");
static_assert(offsetof(move_extent, moved_len) == 32, "move_extent");

// Blocks relative to the group's first block.
struct ext4_defrag_range {
    uint64_t free_start;
    uint64_t free_end;
    uint64_t used_start;
    uint64_t used_end;  // inclusive
    uint32_t length;
    uint32_t group;
};
static_assert(sizeof(ext4_defrag_range) == 40, "ext4_defrag_range");

// What the loop hands back in the record tells the kernel how the last offer
// went: the offer itself after a completed iteration, or a cleared record.
// A cleared record while an offer is out means the block lookup refused that
// range, which is then never offered again in this run; a cleared record at
// a group's start, with no offer out, begins a new visit of the group.
void defrag_range_clear(ext4_defrag_range* range, uint32_t group);
bool defrag_range_is_cleared(const ext4_defrag_range& range);
// The loop's word that a move from the range last offered for `group`
// failed (the kernel refused it, or the file could not be opened for it):
// neither that range nor any other block of `ino` is offered again in this
// visit of the group, so a refusal costs one failed move, not one per
// offer. The vendor kernel's request has no such word; there it does
// nothing.
void defrag_range_move_refused(uint32_t group, uint32_t ino);
static_assert(offsetof(ext4_defrag_range, used_end) == 24, "ext4_defrag_range");
static_assert(offsetof(ext4_defrag_range, length) == 32, "ext4_defrag_range");
static_assert(offsetof(ext4_defrag_range, group) == 36, "ext4_defrag_range");

struct ext4_donor_alloc {
    uint32_t mode;
    uint32_t pad;  // not written
    uint64_t offset;
    uint64_t len;  // bytes
    uint32_t group;
    uint32_t goal;  // group-relative first block
};
static_assert(sizeof(ext4_donor_alloc) == 32, "ext4_donor_alloc");
static_assert(offsetof(ext4_donor_alloc, offset) == 8, "ext4_donor_alloc");
static_assert(offsetof(ext4_donor_alloc, len) == 16, "ext4_donor_alloc");
static_assert(offsetof(ext4_donor_alloc, group) == 24, "ext4_donor_alloc");
static_assert(offsetof(ext4_donor_alloc, goal) == 28, "ext4_donor_alloc");

#define EXT4_DONOR_ALLOC_MODE 0x80

#define FSCRYPT_CONTEXT_SIZE 28
#define FSCRYPT_NAME_MAX 256

struct fscrypt_name_buf {
    uint8_t name[FSCRYPT_NAME_MAX];
    uint32_t len;
};

struct ext4_encrypt_fname {
    uint8_t context[FSCRYPT_CONTEXT_SIZE];
    fscrypt_name_buf encrypted;  // in
    fscrypt_name_buf plain;      // out
};
static_assert(sizeof(ext4_encrypt_fname) == 548, "ext4_encrypt_fname");
static_assert(offsetof(ext4_encrypt_fname, encrypted) == 28, "ext4_encrypt_fname");
static_assert(offsetof(ext4_encrypt_fname, plain) == 288, "ext4_encrypt_fname");

#define EXT4_IOC_MOVE_EXT_CODE 0xC028660FUL
#define EXT4_IOC_GET_DEFRAG_RANGE 0xC0286616UL
#define EXT4_IOC_ALLOC_DONOR 0x40206617UL
#define EXT4_IOC_DECRYPT_FNAME 0xC224661CUL

// Issues a vendor request. When the kernel does not know it (ENOTTY), the
// same record goes to our stand-in, which answers as the vendor kernel
// would; any other answer of the kernel is returned as it is.
int ext4_vendor_request(int fd, unsigned long request, void* record);

// For tests only: a function that answers every vendor request in place of
// the kernel and the stand-ins, so that a test can give answers no kernel
// gives. The tool never sets it; nullptr restores the usual way.
typedef int (*vendor_request_fn)(int fd, unsigned long request, void* record);
void set_vendor_request_for_tests(vendor_request_fn fn);

// What the stand-ins work with, handed over explicitly rather than read from
// the run's globals: built once by main for a run (tests build their own).
struct standin_context {
    ext2_filsys fs = nullptr;  // the partition, opened read-only
    int donor_fd = -1;         // the run's donor: an fsync of it commits the journal
    int donor_dir_fd = -1;     // the donor's directory, held open: files beside the
                               // donor are made relative to it, never by path
    bool dry_run = false;      // nothing of any file may move
    unsigned max_pieces = 0;   // extent pieces the block lookup takes per range
};

// The context the stand-ins answer with from now on; nullptr: none, and
// every stand-in answers EINVAL.
void set_standin_context(const standin_context* context);

// The stand-ins' one entry, defined in standin/: called only after
// the kernel refused `request` with ENOTTY; 0 or more, or -1 with errno.
int vendor_request_standin(const standin_context* context, int fd, unsigned long request,
                           void* record);
// The stand-in's side of defrag_range_move_refused, also defined in standin/.
void standin_move_refused(const standin_context* context, uint32_t group, uint32_t ino);

// Writes back and waits for a byte range of a file (flags as for the Linux
// call). On 32-bit ARM this is sync_file_range2 with its argument order.
int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags);
// Its flags: SYNC_FILE_RANGE_WRITE starts the writeback and does not wait;
// with WAIT_BEFORE and WAIT_AFTER the range is on the device on return.
constexpr unsigned kSyncWrite = 2;
constexpr unsigned kSyncWaitWriteWait = 7;

}  // namespace vorta
