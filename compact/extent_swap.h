// Moving one file extent into the donor's blocks with the kernel's online
// extent move, with the page cache handled around it, and the whole-file CRC
// that proves the data unchanged.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include <android-base/unique_fd.h>

namespace vorta {

// The pages the last moves brought into the page cache, to be dropped once
// the moves' writes are on the device. Waiting for those writes right after
// each move would hold every iteration for a device write: their writeback
// starts at once, and the pages go a few moves later or when the owner
// finishes them, while the next iterations' lookups, donor placements and
// moves run. The few moves kept bound what the cache holds beyond what it
// held before. The loop owns one for a run and hands it to every move.
class page_releases {
  public:
    page_releases() = default;
    ~page_releases() { finish(); }
    page_releases(const page_releases&) = delete;
    page_releases& operator=(const page_releases&) = delete;

    // Drops the pages of every move kept, once their writes are done; the
    // loop calls it at the end of each group, so the cache holds what it
    // held before by the time the group is committed.
    void finish();
    // Keeps a moved range of the file open at `fd` (its residency vector
    // `vec`, which it takes) to be dropped later; the oldest goes first
    // when all places are taken.
    void keep(android::base::unique_fd fd, uint64_t aligned, size_t pages, unsigned char* vec);

    // The directories the last moves opened their files in and walked
    // through, by their clean path below the partition, and the partition's
    // device: the files of a group lie in a few directories, and walking
    // down to one again costs two calls a component. A kept descriptor names the directory it was
    // opened as whatever is renamed since, and a file opened in it is
    // checked to be the inode looked up all the same. finish() drops them,
    // so nothing on the partition is held open past a group.
    int kept_dir(const char* partition, const std::string& dir) const;
    void keep_dir(const char* partition, const std::string& dir, android::base::unique_fd fd);
    void forget_dir(const std::string& dir);
    bool partition_dev(const char* partition, dev_t* dev);

  private:
    struct pending {
        android::base::unique_fd fd;
        uint64_t aligned = 0;
        size_t pages = 0;
        unsigned char* vec = nullptr;
    };
    static const size_t kKept = 8;
    void finish_oldest();
    pending kept_[kKept];
    size_t first_ = 0;  // the oldest
    size_t count_ = 0;

    struct open_dir {
        std::string dir;
        android::base::unique_fd fd;
    };
    // Enough for the directories of a group's files and the ones above
    // them, which the walks to their siblings start from.
    static const size_t kDirs = 32;
    void forget_dirs();
    std::string dirs_partition_;  // the mount point the directories and device were read for
    open_dir dirs_[kDirs];
    size_t next_dir_ = 0;
    dev_t dev_ = 0;
    bool dev_known_ = false;
};

// What swap_extent answers.
enum swap_status {
    SWAP_MOVED = 0,              // moved, or a dry run
    SWAP_NOT_OPENED = -1,        // the file was not opened (or refused)
    SWAP_MOVE_FAILED = -2,       // the move, or the page cache around it, failed
    SWAP_CRC_CHANGED = -3,       // the file's CRC differs after the move
    SWAP_CRC_NOT_COMPUTED = -4,  // its CRC could not be computed before or after
};

// Moves entry `index` of swap_blocks_info to logical block `donor_offset` of
// the donor; a swap_status. With `err`, *err receives the errno of the call
// that failed (the open, the move request, the write-back), or 0 when the
// failure has none (a CRC, a move shorter than asked) or nothing failed.
// With `releases` the moved pages are left to it to drop later, else they
// are dropped before the call returns.
int swap_extent(int donor_fd, int index, uint64_t donor_offset, int* err = nullptr,
                page_releases* releases = nullptr);
// Extents of this process whose file was not opened for the move
// (SWAP_NOT_OPENED: no such file any more, another file at its path, or one
// the policy keeps closed): each is passed over, its iteration ends and the
// run goes on. Shown with the run's statistics.
extern uint64_t g_files_not_opened;

// The CRC of the whole file at `path`; 0, or -1 when it cannot be opened or
// read, or a stop was requested before it was done.
int cksum_generate(const char* path, uint32_t* result);
// `crc` continued over `count` zero bytes, without feeding them one by one.
uint32_t cksum_zeros(uint32_t crc, uint64_t count);
void crc_init(uint32_t* table);
uint32_t cksum(uint32_t crc, unsigned char byte);
// `crc` continued over `len` bytes at `data`: what cksum gives byte by byte,
// sixteen bytes a step.
uint32_t cksum_update(uint32_t crc, const unsigned char* data, size_t len);

}  // namespace vorta
