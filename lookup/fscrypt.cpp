// TODO: encrypted names.
#include "lookup/fscrypt.h"

namespace vorta {

int ext2fs_is_dir_encrypted(ext2_ino_t) { return 0; }
int ext2fs_decrypt_fname(ext2_ino_t, const fscrypt_str*, fscrypt_str*) { return -1; }

}  // namespace vorta
