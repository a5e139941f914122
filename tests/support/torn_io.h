// An I/O manager for libext2fs over the unix one whose reads of chosen
// blocks come back torn (one byte flipped) a chosen number of times, as a
// read racing the kernel's rewrite of a metadata block does.
#pragma once

#include <ext2fs/ext2fs.h>

namespace vorta_test {

io_manager torn_io_manager();

// The next `times` reads that include `block` have the byte at `offset` of
// that block flipped.
void tear_block(unsigned long long block, unsigned offset, int times);
void clear_tears();
// Torn reads served since the last clear_tears().
int tears_served();

}  // namespace vorta_test
