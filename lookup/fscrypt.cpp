// Names in encrypted directories. The tool holds no key: the directory's
// encryption context and the stored name go to the kernel, which answers
// with the plain name.
#include "lookup/fscrypt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "logging/log.h"
#include "platform/ext4_requests.h"
#include "run/shared/ext2_error.h"
#include "run/shared/run_state.h"

namespace vorta {

// Only the version-1 context is known to the kernel request.
static const uint8_t kFscryptContextV1 = 1;
// Where the master key descriptor lies in the version-1 context, after the
// format, the two modes and the flags.
static const size_t kContextDescriptorOffset = 4;
static const size_t kContextDescriptorSize = 8;

int ext2fs_is_dir_encrypted(ext2_ino_t dir) {
    struct ext2_inode inode;
    errcode_t retval = ext2fs_read_inode(g_fs, dir, &inode);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "ext2fs_read_inode error, ret is %ld, dir is %u", (long)retval,
                dir);
        log_ext2_error(LOG_PRIO_ERROR, retval);
        return 0;
    }
    if ((inode.i_mode & S_IFMT) != S_IFDIR) {
        log.log(LOG_PRIO_ERROR, "input dir %u is not a directory", dir);
        return 0;
    }
    if (inode.i_flags & EXT4_ENCRYPT_FL) {
        log.log(LOG_PRIO_VERBOSE, "dir %u is encrypted", dir);
        return 1;
    }
    return 0;
}

// Reads the "c" attribute of `dir`; on success *value holds exactly
// FSCRYPT_CONTEXT_SIZE bytes the caller frees with ext2fs_free_mem.
static int ext4_get_fscrypt_context(ext2_ino_t dir, void** value) {
    struct ext2_xattr_handle* handle = nullptr;
    void* ctx = nullptr;
    size_t ctx_len = 0;
    int ret = -1;

    errcode_t retval = ext2fs_xattrs_open(g_fs, dir, &handle);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "ext2fs_xattrs_open error, ret is %ld", (long)retval);
        log_ext2_error(LOG_PRIO_ERROR, retval);
        goto out;
    }
    retval = ext2fs_xattrs_read(handle);
    if (retval) {
        log.log(LOG_PRIO_ERROR, "ext2fs_xattrs_read error, ret is %ld", (long)retval);
        log_ext2_error(LOG_PRIO_ERROR, retval);
        goto out;
    }
    retval = ext2fs_xattr_get(handle, "c", &ctx, &ctx_len);
    if (retval == EXT2_ET_EA_KEY_NOT_FOUND) {
        log.log(LOG_PRIO_ERROR, "fscrypt context is not found, ino is %u", dir);
        goto out;
    }
    if (retval) {
        log.log(LOG_PRIO_ERROR, "ext2fs_xattr_get error, ret is %ld", (long)retval);
        log_ext2_error(LOG_PRIO_ERROR, retval);
        goto out;
    }
    if (ctx_len != FSCRYPT_CONTEXT_SIZE) {
        log.log(LOG_PRIO_ERROR, "invalid fscrypt context");
        goto out;
    }
    if (static_cast<uint8_t*>(ctx)[0] != kFscryptContextV1) {
        log.log(LOG_PRIO_ERROR, "invalid encryption context format");
        goto out;
    }
    *value = ctx;
    ctx = nullptr;
    ret = 0;
out:
    if (handle) ext2fs_xattrs_close(&handle);
    if (ctx) ext2fs_free_mem(&ctx);
    if (ret) log.log(LOG_PRIO_ERROR, "ext4_get_fscrypt_context error, ret is %d", ret);
    return ret;
}

int ext2fs_decrypt_fname(ext2_ino_t dir, const fscrypt_str* stored, fscrypt_str* plain) {
    if (!stored || !plain || stored->len == 0 || stored->len >= FSCRYPT_NAME_MAX) {
        log.log(LOG_PRIO_ERROR, "invalid parameter");
        return -1;
    }
    ext4_encrypt_fname* record = static_cast<ext4_encrypt_fname*>(calloc(1, sizeof(*record)));
    if (!record) {
        log.log(LOG_PRIO_ERROR, "malloc encrypt_fname failed");
        return -1;
    }
    void* ctx = nullptr;
    int ret = -1;
    if (ext4_get_fscrypt_context(dir, &ctx)) goto out;

    static_assert(sizeof(record->encrypted) == sizeof(*stored), "name record layout");
    memcpy(record->context, ctx, FSCRYPT_CONTEXT_SIZE);
    memcpy(record->encrypted.name, stored->name, sizeof(record->encrypted.name));
    record->encrypted.len = stored->len;

    if (ext4_vendor_request(g_donor_fd, EXT4_IOC_DECRYPT_FNAME, record) != 0) {
        log.log(LOG_PRIO_ERROR, "failed to decrypt filename, errno is %d", errno);
        goto out;
    }
    // The answer is copied into paths by its length, so a length the name
    // buffer cannot hold is refused rather than read past.
    if (record->plain.len >= FSCRYPT_NAME_MAX) {
        log.log(LOG_PRIO_ERROR, "invalid decrypted filename length %u", record->plain.len);
        goto out;
    }
    memcpy(plain->name, record->plain.name, sizeof(plain->name));
    plain->len = record->plain.len;
    ret = 0;
out:
    if (ctx) ext2fs_free_mem(&ctx);
    free(record);
    return ret;
}

void fscrypt_report_key_mismatch(ext2_ino_t dir) {
    void* ctx = nullptr;
    if (ext4_get_fscrypt_context(dir, &ctx)) return;
    static const char digits[] = "0123456789abcdef";
    std::string descriptor;
    const uint8_t* d = static_cast<const uint8_t*>(ctx) + kContextDescriptorOffset;
    for (size_t i = 0; i < kContextDescriptorSize; i++) {
        descriptor += digits[d[i] >> 4];
        descriptor += digits[d[i] & 15];
    }
    ext2fs_free_mem(&ctx);

    // One line per key for the whole run: a wrong key fails every name it
    // decrypts.
    static std::set<std::string> reported;
    if (!reported.insert(descriptor).second) return;
    log.log(LOG_PRIO_ERROR,
            "fscrypt key %s in the key directory does not match: the names it decrypts do not "
            "name their files on the mounted filesystem",
            descriptor.c_str());
}

}  // namespace vorta
