// Helpers for the path lookup and encrypted-name tests: an image opened
// read-only as the run's filesystem, inode numbers by path, a lookup table,
// and the messages logged since a mark.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ext2fs/ext2fs.h>
#include <gtest/gtest.h>

#include "lookup/icheck.h"
#include "platform/ext4_requests.h"
#include "standin/standin.h"

namespace vorta_test {

// Opens `image` read-only and makes it vorta::g_fs until destroyed; also
// gives g_donor_fd a descriptor on which the name request reaches the
// stand-in (the kernel answers ENOTTY for it on a plain file).
class RunFilesystem {
  public:
    explicit RunFilesystem(const std::string& image);
    ~RunFilesystem();
    RunFilesystem(const RunFilesystem&) = delete;
    RunFilesystem& operator=(const RunFilesystem&) = delete;
    bool ok() const { return fs_ != nullptr; }
    ext2_filsys fs() const { return fs_; }
    // Inode number of an absolute path inside the image; 0 when missing.
    ext2_ino_t ino(const std::string& path) const;
    dgrp_t group_of(ext2_ino_t ino) const;

  private:
    ext2_filsys fs_ = nullptr;
    ext2_filsys saved_fs_ = nullptr;
    int saved_donor_fd_ = -1;
    int donor_fd_ = -1;
    vorta::standin_context context_;
    std::unique_ptr<vorta::standin_requests> requests_;
};

// A zeroed table of SWAP_BLOCKS_INFO_MAX entries, as the loop hands it over.
struct LookupTable {
    std::vector<vorta::swap_block_info> entries;
    LookupTable();
    // Appends an owner; pblk/lblk/len carry the index so order can be checked.
    vorta::swap_block_info& add(uint32_t ino, uint32_t ino_group = 0);
    int count = 0;
    vorta::swap_block_info* data() { return entries.data(); }
};

// An image of 4 KiB blocks without metadata checksums (so that single bytes
// of a directory block can be changed with debugfs), its directories damaged
// the ways a lookup may meet them. Each file holds `content`:
//   /dself/f005         its directory's ".." names the directory itself
//   /dzero/f005         its directory's ".." entry is cleared
//   /top/mid/f005       the block of /top is zeroed, so /top/mid has no path
//   /dslash/../5        stored as "..x5", the x then made a slash
//   /dnul/a<NUL>b       stored as "aXb", the X then made a NUL
//   /dbadsub/s/b/f005   stored as "sXb/f005", the directory's X made a slash
//   /ok/f005            intact
// and /5 and /dnul/a, which the damaged names would lead to read as texts.
// `inos` receives the inode numbers of these files, of their directories
// and of /top/mid, keyed by the names as they read above.
bool make_damaged_directories(const std::string& image, const std::string& content,
                              std::map<std::string, ext2_ino_t>* inos);

// Position in the logger's kept messages, and what was logged after it.
size_t log_mark();
std::vector<std::string> logged_since(size_t mark);
bool logged_since(size_t mark, const std::string& message);

}  // namespace vorta_test

namespace vorta_test {

// A version-1 context: format 1, contents AES-256-XTS, the given names mode
// and flags, descriptor and nonce.
std::string fscrypt_v1_context(const std::string& descriptor, const std::string& nonce,
                               uint8_t filenames_mode = 4, uint8_t flags = 2);
// The stored form of `name` as the kernel writes it in a directory with that
// context and master key (NUL padding to the policy's padding, then
// AES-CBC-CTS under the derived key).
std::string fscrypt_v1_encrypt_name(const std::string& context, const std::string& master_key,
                                    const std::string& name);
// Writes the master key file of `descriptor` in `dir` with `mode`.
bool write_fscrypt_key(const std::string& dir, const std::string& descriptor,
                       const std::string& key, mode_t mode = 0600);
std::string hex(const std::string& bytes);

}  // namespace vorta_test
