// The library's own words for its error codes. A failure's own line
// carries the bare code ("retval is 2133571474"); the line after it says what
// the code means ("Inode checksum does not match inode").
#pragma once

#include <ext2fs/ext2fs.h>

namespace vorta {

// com_err's text for `code`: the library's own for its EXT2_ET_ codes (its
// table is registered on first use), the system's for errno values.
const char* ext2_error_text(errcode_t code);

// Logs "ext2fs error %ld: %s" with the code and its text through the run's
// logger, at `priority`.
void log_ext2_error(int priority, errcode_t code);

}  // namespace vorta
