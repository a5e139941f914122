// Version-1 name decryption in user space, for the stock kernel's stand-in:
// master keys read from the key directory (VORTA_FSCRYPT_KEY_DIR) and the
// name cipher. Failures answer -1 with errno set; key bytes are never logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vorta {

#define FSCRYPT_KEY_DESCRIPTOR_BYTES 8

// The key file of a descriptor: the key directory, "/", 16 lowercase hex
// digits; empty when no key directory is set.
std::string fscrypt_key_path(const uint8_t* descriptor);

// Reads the master key named by `descriptor` into `key` (room for 64 bytes).
// ENOKEY when there is none; EACCES when anyone but root may read or write
// the file; ELOOP when a link is met at any component of its path.
int fscrypt_read_master_key(const uint8_t* descriptor, uint8_t* key, size_t* key_len);

// Decrypts one stored name of a directory with the 28-byte version-1
// `context` under `master_key`; `plain` has room for 256 bytes.
int fscrypt_v1_decrypt_name(const uint8_t* context, const uint8_t* master_key,
                            size_t master_key_len, const uint8_t* stored, size_t stored_len,
                            uint8_t* plain, size_t* plain_len);

}  // namespace vorta
