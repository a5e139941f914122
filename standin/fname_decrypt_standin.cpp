// Name decryption on a stock kernel. The kernel never hands a key back, so
// version-1 names are decrypted here with master keys the administrator
// leaves as files in the key directory, one per key, named by the key's
// descriptor in lowercase hex and holding the raw key bytes.
//
// Version 1 derives a directory's name key by encrypting the master key with
// AES-128-ECB under the directory's nonce, and encrypts names with
// AES-CBC-CTS (ciphertext stealing, last two blocks swapped) and a zero IV;
// names are NUL-padded to the policy's padding and at least one block.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "logging/log.h"
#include "standin/fscrypt_keys.h"
#include "standin/standin.h"

using android::base::make_scope_guard;
using android::base::unique_fd;

namespace vorta {

namespace {

// The version-1 context as the kernel stores it in the "c" attribute.
struct fscrypt_context_v1 {
    uint8_t format;
    uint8_t contents_mode;
    uint8_t filenames_mode;
    uint8_t flags;
    uint8_t descriptor[FSCRYPT_KEY_DESCRIPTOR_BYTES];
    uint8_t nonce[16];
};
static_assert(sizeof(fscrypt_context_v1) == FSCRYPT_CONTEXT_SIZE, "version-1 context");

const uint8_t kContextV1 = 1;
const uint8_t kModeAes256Cts = 4;
const uint8_t kModeAes128Cts = 6;
// Only the padding bits: the other version-1 flag (direct key) is only
// allowed with a mode libcrypto has no name cipher for.
const uint8_t kPolicyPadMask = 0x03;
const size_t kAesBlock = 16;
// The kernel's largest master key.
const size_t kMasterKeyMax = 64;

int fail(int err) {
    errno = err;
    return -1;
}

// AES-ECB over `len` bytes, a whole number of blocks. Answers 0 or -1.
// Only the calls that the device's libcrypto shares with OpenSSL are used.
int aes_ecb(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* in,
            size_t len, uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto release = make_scope_guard([&] { EVP_CIPHER_CTX_free(ctx); });
    if (!ctx || len % kAesBlock) return -1;
    if (!EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0)) return -1;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int outl = 0, finl = 0;
    if (!EVP_CipherUpdate(ctx, out, &outl, in, (int)len)) return -1;
    if (!EVP_CipherFinal_ex(ctx, out + outl, &finl)) return -1;
    return (size_t)outl + (size_t)finl == len ? 0 : -1;
}

// AES-CBC decryption with ciphertext stealing as the kernel does it (the
// last two blocks always swapped, the last one possibly short) and a zero
// IV, over `len` >= one block bytes, built on ECB. With n blocks and d bytes
// in the last: the full block before the short one is the encryption of the
// zero-padded last plaintext block chained to block n-1, whose first d bytes
// are the short block and whose rest that decryption gives back.
int aes_cts_decrypt(const EVP_CIPHER* ecb, const uint8_t* key, const uint8_t* in, size_t len,
                    uint8_t* out) {
    if (len < kAesBlock || len > FSCRYPT_NAME_MAX) return -1;
    size_t n = (len + kAesBlock - 1) / kAesBlock;
    size_t d = len - (n - 1) * kAesBlock;
    uint8_t chain[FSCRYPT_NAME_MAX + kAesBlock] = {};  // IV, then blocks 1..n-1
    uint8_t plain[FSCRYPT_NAME_MAX + kAesBlock];
    auto wipe = make_scope_guard([&] {
        OPENSSL_cleanse(chain, sizeof(chain));
        OPENSSL_cleanse(plain, sizeof(plain));
    });
    if (n == 1) return aes_ecb(ecb, false, key, in, kAesBlock, out);
    const uint8_t* last_full = in + (n - 2) * kAesBlock;
    const uint8_t* stolen = in + (n - 1) * kAesBlock;
    uint8_t z[kAesBlock];
    if (aes_ecb(ecb, false, key, last_full, kAesBlock, z)) return -1;
    memcpy(chain + kAesBlock, in, (n - 2) * kAesBlock);
    uint8_t* block_n1 = chain + (n - 1) * kAesBlock;
    memcpy(block_n1, stolen, d);
    memcpy(block_n1 + d, z + d, kAesBlock - d);
    for (size_t i = 0; i < d; i++) out[(n - 1) * kAesBlock + i] = z[i] ^ stolen[i];
    OPENSSL_cleanse(z, sizeof(z));

    if (aes_ecb(ecb, false, key, chain + kAesBlock, (n - 1) * kAesBlock, plain)) return -1;
    for (size_t i = 0; i < (n - 1) * kAesBlock; i++) out[i] = plain[i] ^ chain[i];
    return 0;
}

// The block cipher of a filenames mode and its key size; null when there is
// none for it here.
const EVP_CIPHER* filenames_cipher(uint8_t mode, size_t* key_size) {
    if (mode == kModeAes256Cts) {
        *key_size = 32;
        return EVP_aes_256_ecb();
    }
    if (mode == kModeAes128Cts) {
        *key_size = 16;
        return EVP_aes_128_ecb();
    }
    log.log(LOG_PRIO_ERROR, "unsupported fscrypt filenames mode %u", mode);
    return nullptr;
}

}  // namespace

std::string fscrypt_key_path(const uint8_t* descriptor) {
    const char* dir = getenv("VORTA_FSCRYPT_KEY_DIR");
    if (!dir || !*dir) return "";
    static const char hex[] = "0123456789abcdef";
    std::string path = std::string(dir) + "/";
    for (size_t i = 0; i < FSCRYPT_KEY_DESCRIPTOR_BYTES; i++) {
        path += hex[descriptor[i] >> 4];
        path += hex[descriptor[i] & 0xf];
    }
    return path;
}

// Opens the key directory one component at a time, following no link on
// the way: a link planted at any component, not only the last, would lead
// the reads to keys of someone else's choosing. -1 with errno (ELOOP for a
// link) when a component is missing, not a directory or a link.
static int open_key_dir(const std::string& dir) {
    unique_fd cur(open(dir[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t pos = 0;
    while (cur >= 0 && pos < dir.size()) {
        size_t end = dir.find('/', pos);
        if (end == std::string::npos) end = dir.size();
        std::string name = dir.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        int next = openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = errno;
            struct stat st;
            if (fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                err = ELOOP;
            errno = err;
            return -1;
        }
        cur.reset(next);
    }
    return cur.release();
}

int fscrypt_read_master_key(const uint8_t* descriptor, uint8_t* key, size_t* key_len) {
    std::string path = fscrypt_key_path(descriptor);
    if (path.empty()) {
        log.log(LOG_PRIO_ERROR, "no fscrypt key directory: VORTA_FSCRYPT_KEY_DIR is not set");
        return fail(ENOKEY);
    }
    std::string dir_path = path.substr(0, path.rfind('/'));
    unique_fd dir(open_key_dir(dir_path));
    if (dir < 0) {
        int err = errno;
        log.log(LOG_PRIO_ERROR, "fscrypt key directory %s cannot be opened, errno is %d",
                dir_path.c_str(), err);
        return fail(err == ENOENT ? ENOKEY : err);
    }
    unique_fd fd(openat(dir.get(), path.c_str() + dir_path.size() + 1,
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) {
        int err = errno;
        log.log(LOG_PRIO_ERROR, "fscrypt key %s cannot be opened, errno is %d", path.c_str(), err);
        return fail(err == ENOENT ? ENOKEY : err);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) {
        log.log(LOG_PRIO_ERROR, "fscrypt key %s is not a regular file", path.c_str());
        return fail(EINVAL);
    }
    // A master key opens every file under its policy: a key that anyone but
    // root may read is already disclosed, and is not used; one that anyone
    // but root may write can be swapped for a key of their own.
    if (st.st_uid != 0 || (st.st_mode & (S_IRGRP | S_IROTH))) {
        log.log(LOG_PRIO_ERROR, "fscrypt key %s is readable by others than root, refused",
                path.c_str());
        return fail(EACCES);
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        log.log(LOG_PRIO_ERROR, "fscrypt key %s is writable by others than root, refused",
                path.c_str());
        return fail(EACCES);
    }
    uint8_t buf[kMasterKeyMax + 1];
    auto wipe = make_scope_guard([&] { OPENSSL_cleanse(buf, sizeof(buf)); });
    size_t got = 0;
    while (got < sizeof(buf)) {
        ssize_t n = TEMP_FAILURE_RETRY(read(fd.get(), buf + got, sizeof(buf) - got));
        if (n < 0) return fail(errno);
        if (n == 0) break;
        got += (size_t)n;
    }
    if (got == 0 || got > kMasterKeyMax) {
        log.log(LOG_PRIO_ERROR, "fscrypt key %s has an invalid size", path.c_str());
        return fail(EKEYREJECTED);
    }
    memcpy(key, buf, got);
    *key_len = got;
    return 0;
}

int fscrypt_v1_decrypt_name(const uint8_t* context, const uint8_t* master_key,
                            size_t master_key_len, const uint8_t* stored, size_t stored_len,
                            uint8_t* plain, size_t* plain_len) {
    const fscrypt_context_v1* ctx = reinterpret_cast<const fscrypt_context_v1*>(context);
    if (ctx->format != kContextV1) return fail(EINVAL);
    size_t key_size = 0;
    const EVP_CIPHER* name_cipher = filenames_cipher(ctx->filenames_mode, &key_size);
    if (!name_cipher) return fail(EOPNOTSUPP);
    if (ctx->flags & ~kPolicyPadMask) {
        log.log(LOG_PRIO_ERROR, "unsupported fscrypt policy flags 0x%x", ctx->flags);
        return fail(EOPNOTSUPP);
    }
    if (master_key_len < key_size) {
        log.log(LOG_PRIO_ERROR, "fscrypt key is shorter than the filenames mode needs");
        return fail(EKEYREJECTED);
    }
    // Stored names are at least one cipher block; nothing shorter, and
    // nothing longer than a name, came from the kernel.
    if (stored_len < kAesBlock || stored_len >= FSCRYPT_NAME_MAX) {
        log.log(LOG_PRIO_ERROR, "encrypted filename has an invalid length %zu", stored_len);
        return fail(EUCLEAN);
    }

    uint8_t derived[32];
    uint8_t out[FSCRYPT_NAME_MAX];
    auto wipe = make_scope_guard([&] {
        OPENSSL_cleanse(derived, sizeof(derived));
        OPENSSL_cleanse(out, sizeof(out));
    });
    if (aes_ecb(EVP_aes_128_ecb(), true, ctx->nonce, master_key, key_size, derived) ||
        aes_cts_decrypt(name_cipher, derived, stored, stored_len, out)) {
        log.log(LOG_PRIO_ERROR, "fscrypt filename cipher failed");
        return fail(EIO);
    }

    size_t len = strnlen(reinterpret_cast<const char*>(out), stored_len);
    // A damaged entry or a wrong key mostly yields noise, which seldom ends
    // in the NUL padding every stored name has; a name that is empty, holds a
    // slash or is a dot entry would make a path name something else.
    bool padded = true;
    for (size_t i = len; i < stored_len; i++) padded = padded && out[i] == 0;
    bool dots = (len == 1 && out[0] == '.') || (len == 2 && out[0] == '.' && out[1] == '.');
    if (len == 0 || !padded || dots || memchr(out, '/', len)) {
        log.log(LOG_PRIO_ERROR, "decrypted filename is not a valid name");
        return fail(EUCLEAN);
    }
    memcpy(plain, out, len);
    *plain_len = len;
    return 0;
}

int standin_decrypt_fname(const standin_context&, int, ext4_encrypt_fname* fname) {
    const fscrypt_context_v1* ctx = reinterpret_cast<const fscrypt_context_v1*>(fname->context);
    // An unsupported policy fails as such, before any key is looked for.
    size_t key_size = 0;
    if (ctx->format != kContextV1) return fail(EINVAL);
    if (!filenames_cipher(ctx->filenames_mode, &key_size)) return fail(EOPNOTSUPP);

    uint8_t key[kMasterKeyMax];
    size_t key_len = 0;
    auto wipe = make_scope_guard([&] { OPENSSL_cleanse(key, sizeof(key)); });
    if (fscrypt_read_master_key(ctx->descriptor, key, &key_len)) return -1;

    uint8_t plain[FSCRYPT_NAME_MAX];
    size_t plain_len = 0;
    if (fscrypt_v1_decrypt_name(fname->context, key, key_len, fname->encrypted.name,
                                fname->encrypted.len, plain, &plain_len))
        return -1;
    memset(fname->plain.name, 0, sizeof(fname->plain.name));
    memcpy(fname->plain.name, plain, plain_len);
    fname->plain.len = (uint32_t)plain_len;
    OPENSSL_cleanse(plain, sizeof(plain));
    return 0;
}

}  // namespace vorta
