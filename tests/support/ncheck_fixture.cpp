/*
 * Prepares what path lookup and encrypted-name tests compare against. An image is opened and
 * placed in the run's globals, and the earlier values return when the holder is destroyed. The
 * damaged tree is built intact, its inode numbers are read while the paths still resolve, and only
 * then are directory bytes overwritten. Log marks are plain indexes into the kept messages. The
 * encryption helpers compose a context string and later read the mode, flags and nonce back from
 * fixed positions in it.
 */
#include "ncheck_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "logging/compact_logger.h"
#include "run/shared/run_state.h"
#include "test_support.h"

namespace vorta_test {

RunFilesystem::RunFilesystem(const std::string& image) {
    // Saved before anything can fail, so the destructor restores the right values even after the
    // early return below.
    saved_fs_ = vorta::g_fs;
    saved_donor_fd_ = vorta::g_donor_fd;
    errcode_t retval = ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs_);
    if (retval) {
        ADD_FAILURE() << "ext2fs_open " << image << ": " << retval;
        fs_ = nullptr;
        return;
    }
    char donor[] = "/tmp/vorta-donor-XXXXXX";
    donor_fd_ = mkstemp(donor);
    // Unlinked at once: the open descriptor keeps the file usable, and nothing stays in /tmp when
    // the test dies.
    if (donor_fd_ >= 0) unlink(donor);
    vorta::g_fs = fs_;
    vorta::g_donor_fd = donor_fd_;
    context_.fs = fs_;
    requests_ = std::make_unique<vorta::standin_requests>(&context_);
}

RunFilesystem::~RunFilesystem() {
    // The requests go first, while the filesystem behind context_ is still open, and the globals
    // are put back before it is closed.
    requests_.reset();
    vorta::g_fs = saved_fs_;
    vorta::g_donor_fd = saved_donor_fd_;
    if (fs_) ext2fs_close_free(&fs_);
    if (donor_fd_ >= 0) close(donor_fd_);
}

ext2_ino_t RunFilesystem::ino(const std::string& path) const {
    ext2_ino_t ino = 0;
    if (ext2fs_namei(fs_, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str(), &ino)) return 0;
    return ino;
}

dgrp_t RunFilesystem::group_of(ext2_ino_t ino) const {
    // Inode numbers start at 1: with 32 inodes per group, inode 32 is in group 0 and 33 in group
    // 1. Do not pass the 0 that ino() gives for a missing path.
    return (ino - 1) / fs_->super->s_inodes_per_group;
}

LookupTable::LookupTable() : entries(SWAP_BLOCKS_INFO_MAX) {
    memset(entries.data(), 0, entries.size() * sizeof(entries[0]));
}

vorta::swap_block_info& LookupTable::add(uint32_t ino, uint32_t ino_group) {
    // at() throws once the table is full. The third call (count 2) yields pblk 1002, lblk 2 and
    // len 3, and len is never 0.
    vorta::swap_block_info& e = entries.at(count);
    e.ino = ino;
    e.ino_group = ino_group;
    e.pblk = 1000 + count;
    e.lblk = count;
    e.len = count + 1;
    count++;
    return e;
}

bool make_damaged_directories(const std::string& image, const std::string& content,
                              std::map<std::string, ext2_ino_t>* inos) {
    if (!make_ext4_image(image, 16, {"-b", "4096", "-N", "128", "-O", "^metadata_csum"}))
        return false;
    std::string data = image + ".content";
    if (!write_file(data, content)) return false;
    // Each "x" entry is the first after "." and ".." in its directory: at
    // byte 24, its name at 32.
    std::vector<std::string> build = {
            "mkdir /dself",
            "write " + data + " /dself/f005",
            "mkdir /dzero",
            "write /dev/null /dzero/dummy",
            "write " + data + " /dzero/f005",
            "mkdir /top",
            "mkdir /top/mid",
            "write " + data + " /top/mid/f005",
            "mkdir /dslash",
            "write " + data + " /dslash/..x5",
            "write " + data + " /5",
            "mkdir /dnul",
            "write " + data + " /dnul/aXb",
            "write " + data + " /dnul/a",
            "mkdir /dbadsub",
            "mkdir /dbadsub/sXb",
            "write " + data + " /dbadsub/sXb/f005",
            "mkdir /ok",
            "write " + data + " /ok/f005",
    };
    // The output is not looked at here; an entry that was not created fails the path lookups
    // below.
    debugfs_script(image, build);
    unlink(data.c_str());

    // Label (the name as it reads after the damage) to the name before it.
    const std::map<std::string, std::string> names = {
            {"/dself", "/dself"},
            {"/dself/f005", "/dself/f005"},
            {"/dzero/f005", "/dzero/f005"},
            {"/top/mid", "/top/mid"},
            {"/top/mid/f005", "/top/mid/f005"},
            {"/dslash", "/dslash"},
            {"/dslash/../5", "/dslash/..x5"},
            {"/5", "/5"},
            {"/dnul", "/dnul"},
            {"/dnul/a<NUL>b", "/dnul/aXb"},
            {"/dnul/a", "/dnul/a"},
            {"/dbadsub", "/dbadsub"},
            {"/dbadsub/s/b", "/dbadsub/sXb"},
            {"/dbadsub/s/b/f005", "/dbadsub/sXb/f005"},
            {"/ok/f005", "/ok/f005"},
    };
    ext2_filsys fs = nullptr;
    if (ext2fs_open(image.c_str(), 0, 0, 0, unix_io_manager, &fs)) return false;
    bool ok = true;
    for (const auto& n : names) {
        ext2_ino_t ino = 0;
        // The lookup stands before "&& ok" so that it runs for each name even after one has
        // failed.
        ok = ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, n.second.c_str(), &ino) == 0 && ok;
        (*inos)[n.first] = ino;
    }
    ext2fs_close_free(&fs);
    if (!ok) return false;

    // The number is written byte by byte, lowest first, as ext4 stores it: 300 would become 44, 1,
    // 0, 0 at bytes 12 to 15.
    ext2_ino_t self = (*inos)["/dself"];
    std::vector<std::string> damage;
    // ".." is the second entry: its inode number at byte 12.
    for (int i = 0; i < 4; i++)
        damage.push_back("zap_block -f /dself -o " + std::to_string(12 + i) + " -l 1 -p " +
                         std::to_string((self >> (8 * i)) & 0xff) + " 0");
    damage.push_back("zap_block -f /dzero -o 12 -l 4 -p 0 0");
    // In "..x5", starting at byte 32, the x is byte 34; 47 is the code of a slash. In "aXb" and
    // "sXb" the X is byte 33.
    damage.push_back("zap_block -f /dslash -o 34 -l 1 -p 47 0");
    damage.push_back("zap_block -f /dnul -o 33 -l 1 -p 0 0");
    damage.push_back("zap_block -f /dbadsub -o 33 -l 1 -p 47 0");
    damage.push_back("zap_block -f /top 0");
    debugfs_script(image, damage);
    // Read back to see that both slashes landed inside the names.
    std::string ls = debugfs(image, "ls /dslash") + debugfs(image, "ls /dbadsub");
    return ls.find("../5") != std::string::npos && ls.find("s/b") != std::string::npos;
}

static std::vector<std::string> all_messages() {
    std::vector<std::string> out;
    for (const auto& e : vorta::log.getFirstLogs()) out.push_back(e.message);
    for (const auto& e : vorta::log.getLastLogs()) out.push_back(e.message);
    return out;
}

// The mark indexes the first and last logs joined in that order, so it holds only while the
// earlier entries stay in place.
size_t log_mark() { return all_messages().size(); }

std::vector<std::string> logged_since(size_t mark) {
    std::vector<std::string> all = all_messages();
    // A log that has become shorter than the mark gives an empty result instead of an iterator
    // past the end.
    if (mark > all.size()) mark = all.size();
    return std::vector<std::string>(all.begin() + mark, all.end());
}

bool logged_since(size_t mark, const std::string& message) {
    std::vector<std::string> since = logged_since(mark);
    return std::find(since.begin(), since.end(), message) != since.end();
}

}  // namespace vorta_test

#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace vorta_test {

std::string fscrypt_v1_context(const std::string& descriptor, const std::string& nonce,
                               uint8_t filenames_mode, uint8_t flags) {
    // The layout is 4 + 8 + 16 = 28 bytes. A shorter descriptor or nonce would shift what follows,
    // and the nonce is later read at byte 12.
    std::string ctx;
    ctx += (char)1;
    ctx += (char)1;
    ctx += (char)filenames_mode;
    ctx += (char)flags;
    return ctx + descriptor.substr(0, 8) + nonce.substr(0, 16);
}

static std::string aes(const char* cipher_name, const std::string& key, const std::string& in,
                       bool cts) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {};
    // CS3 swaps the last two ciphertext blocks even when the input is a whole number of blocks,
    // which is the form the kernel's CTS mode gives.
    char mode[] = "CS3";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
                           OSSL_PARAM_construct_end()};
    std::string out(in.size() + 32, '\0');
    int outl = 0, finl = 0;
    // Padding is off, so ECB input must be a multiple of 16 bytes, and `key` must hold as many
    // bytes as the cipher reads.
    bool ok = cipher && ctx &&
              EVP_EncryptInit_ex2(ctx, cipher, (const unsigned char*)key.data(), cts ? iv : nullptr,
                                  cts ? params : nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) &&
              EVP_EncryptUpdate(ctx, (unsigned char*)&out[0], &outl,
                                (const unsigned char*)in.data(), (int)in.size()) &&
              EVP_EncryptFinal_ex(ctx, (unsigned char*)&out[outl], &finl);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) ADD_FAILURE() << "test cipher " << cipher_name << " failed";
    out.resize(outl + finl);
    return out;
}

std::string fscrypt_v1_encrypt_name(const std::string& context, const std::string& master_key,
                                    const std::string& name) {
    uint8_t mode = context[2];
    size_t key_size = mode == 4 ? 32 : 16;
    size_t pad = 4u << (context[3] & 3);
    std::string nonce = context.substr(12, 16);
    // The nonce is the AES key here and the master key is the data, so the derived key is as long
    // as the part of the master key used.
    std::string derived = aes("AES-128-ECB", nonce, master_key.substr(0, key_size), false);
    // With flags 2 the padding is 16: a 4-byte name becomes 16 bytes and a 17-byte one 32. With
    // flags 3, 250 bytes round up to 256 and are cut to 255. The name itself must not exceed 255
    // bytes.
    size_t len = std::max<size_t>(name.size(), 16);
    len = std::min<size_t>((len + pad - 1) / pad * pad, 255);
    std::string padded = name + std::string(len - name.size(), '\0');
    return aes(key_size == 32 ? "AES-256-CBC-CTS" : "AES-128-CBC-CTS", derived, padded, true);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool write_fscrypt_key(const std::string& dir, const std::string& descriptor,
                       const std::string& key, mode_t mode) {
    std::string path = dir + "/" + hex(descriptor);
    // An older file goes first, so its mode cannot stop the write; chmod then sets the exact mode
    // whatever the umask is.
    unlink(path.c_str());
    if (!write_file(path, key)) return false;
    return chmod(path.c_str(), mode) == 0;
}

}  // namespace vorta_test
