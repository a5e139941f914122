// The kernel's ext4 requests the tool changes the filesystem through: the
// online extent move and three vendor requests (defrag range, donor
// allocation, name decryption), the range write-back, and the seam through
// which the stand-ins (standin/) answer the vendor requests on a stock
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

// What answers the vendor requests when the kernel does not know them
// (ENOTTY): the stand-ins, whose table the run installs, so that this layer
// names nothing of the folders above it. Each entry is handed back `owner`,
// the state its installer keeps; 0 or more, or -1 with errno.
struct vendor_request_table {
    void* owner;
    int (*get_defrag_range)(void* owner, int dir_fd, ext4_defrag_range* range);
    int (*alloc_donor)(void* owner, int donor_fd, ext4_donor_alloc* alloc);
    int (*decrypt_fname)(void* owner, int donor_fd, ext4_encrypt_fname* fname);
    // The loop's word of defrag_range_move_refused; nullptr: not wanted.
    void (*move_refused)(void* owner, uint32_t group, uint32_t ino);
};

// The table the requests the kernel refuses with ENOTTY go to from now on;
// nullptr: none, and each of the three vendor requests then fails with
// EINVAL.
void set_vendor_request_table(const vendor_request_table* table);

// Answers one of the three vendor requests with `table` (nullptr: EINVAL);
// any other request fails with ENOTTY. What the request entry does with the
// installed table when the kernel answers ENOTTY.
int answer_with_table(const vendor_request_table* table, int fd, unsigned long request,
                      void* record);

// Issues a vendor request. When the kernel does not know it (ENOTTY), the
// same record goes to the installed table, which answers as the vendor
// kernel would; any other answer of the kernel is returned as it is. Once
// the kernel refused a request, the same request goes to the table without
// asking the kernel again, until a table is installed anew.
int ext4_vendor_request(int fd, unsigned long request, void* record);

// For tests only: a function that answers every vendor request in place of
// the kernel and the stand-ins, so that a test can give answers no kernel
// gives; it also answers the start's probes (with a null record). The tool
// never sets it; nullptr restores the usual way.
typedef int (*vendor_request_fn)(int fd, unsigned long request, void* record);
void set_vendor_request_for_tests(vendor_request_fn fn);

// Which requests can serve a run, found at its start. A device kernel has
// the vendor requests, and then only they serve; a stock kernel has none of
// them, and the stand-ins can serve only where it has the live space map
// (FS_IOC_GETFSMAP, Linux 4.12 on). Android 8.1 devices run 3.18 to 4.9.
enum ext4_request_source {
    EXT4_REQUESTS_VENDOR,    // the kernel's defrag range and donor allocation
    EXT4_REQUESTS_STANDINS,  // none of them, but the live space map
    EXT4_REQUESTS_NONE,      // neither: nothing can be compacted
    EXT4_REQUESTS_PARTIAL,   // one of the two vendor requests without the other
};
// Asks the kernel, on the mounted partition's top directory and on the
// donor, which requests it knows; nothing changes on the filesystem. Each
// request is issued without a record: a kernel that knows it refuses the
// missing record (or the caller) before it acts, one that does not answers
// ENOTTY. Through the test seam below when one is set.
ext4_request_source probe_ext4_requests(int mount_dir_fd, int donor_fd);
// Whether the kernel knows `request` on `fd`, asked as above.
bool ext4_request_offered(int fd, unsigned long request);

// Writes back and waits for a byte range of a file (flags as for the Linux
// call). On 32-bit ARM this is sync_file_range2 with its argument order.
int sync_byte_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags);
// Its flags: SYNC_FILE_RANGE_WRITE starts the writeback and does not wait;
// with WAIT_BEFORE and WAIT_AFTER the range is on the device on return.
constexpr unsigned kSyncWrite = 2;
constexpr unsigned kSyncWaitWriteWait = 7;

// Whether any page of `length` bytes from `offset` (a multiple of the page
// size) of `fd` is in the page cache; true when it cannot be told.
bool range_has_cached_page(int fd, off64_t offset, size_t length);

// How many pages of `length` bytes from `offset` of `fd` are in the page
// cache, asked without mapping the file, where the kernel answers that
// (cachestat, Linux 6.5): one call, where a mapping, its residency and its
// removal cost three and the setting up of a mapping. 0 with *pages; -1
// when it cannot be told so, with errno (ENOSYS: the kernel lacks the call,
// which is then never asked again in this process).
int cached_pages_in_range(int fd, off64_t offset, uint64_t length, uint64_t* pages);

}  // namespace vorta
