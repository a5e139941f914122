// Reading the metadata of a mounted filesystem that the kernel changes under
// the read-only handle: every read goes to the device (the kernel's block
// device cache is current; libext2fs' own block and inode caches are not),
// the group descriptors are read again when a lookup begins, and a block read
// while the kernel rewrites it (a torn read: its checksum fails once and
// reads fine a moment later) is read again a few times before the range in
// hand is given up.
#pragma once

#include <stdint.h>
#include <time.h>

#include <ext2fs/ext2fs.h>

namespace vorta {

// Times a torn read is tried again, and the pause before each try: the
// kernel rewrites a block in microseconds, so a few short pauses outlast
// any rewrite without holding a lookup up noticeably.
constexpr int kTornReadRetries = 5;
constexpr long kTornReadPauseNs = 2L * 1000 * 1000;

// Reads that had to be made again because they came back torn, and ranges
// given up because a read stayed torn; the loop shows both in its statistics.
extern uint64_t g_torn_read_retries;
extern uint64_t g_torn_read_refusals;

// Switches libext2fs' block cache of `fs` off, so that every metadata read
// reaches the device. 0 or the library's error.
errcode_t read_metadata_live(ext2_filsys fs);

// Reads the group descriptors of `fs` again (free and unused inode counts,
// flags) and drops the inodes libext2fs keeps, so the next lookup sees files
// made since the filesystem was opened. A torn descriptor block is read
// again; the old descriptors stay when no good copy is read. 0 or the error.
errcode_t refresh_group_desc(ext2_filsys fs);

// The errors a read of a block the kernel was rewriting gives: a checksum
// or header that does not match.
bool is_torn_read(errcode_t err);

// Runs `read` until it gives something else than a torn read, at most
// kTornReadRetries more times, with a pause and libext2fs' inode cache
// dropped before each; counts the retries. Answers the last result.
template <typename Read>
errcode_t retry_torn_read(ext2_filsys fs, Read read) {
    errcode_t err = read();
    for (int tries = 0; tries < kTornReadRetries && is_torn_read(err); tries++) {
        g_torn_read_retries++;
        struct timespec pause = {0, kTornReadPauseNs};
        nanosleep(&pause, nullptr);
        ext2fs_flush_icache(fs);
        err = read();
    }
    return err;
}

}  // namespace vorta
