// Names in encrypted directories: whether a directory is encrypted, and the
// plain form of one stored name, asked of the kernel with the directory's
// encryption context.
#pragma once

#include <stdint.h>

#include <ext2fs/ext2fs.h>

namespace vorta {

struct fscrypt_str {
    unsigned char name[256];
    uint32_t len;
};

int ext2fs_is_dir_encrypted(ext2_ino_t dir);
int ext2fs_decrypt_fname(ext2_ino_t dir, const fscrypt_str* stored, fscrypt_str* plain);

// Says, once per master key and in one line, that the key of `dir` in the key
// directory does not match: names decrypted with it do not name their files
// on the mounted filesystem.
void fscrypt_report_key_mismatch(ext2_ino_t dir);

}  // namespace vorta
