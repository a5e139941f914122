// Name decryption on a stock kernel: the version-1 name cipher and the
// request's record and key files.
//
// Round trip: a random valid name, a random master key and context are
// encrypted here as the kernel does (per-directory key = AES-128-ECB of the
// master key under the nonce; AES-CBC with ciphertext stealing, last two
// blocks swapped, zero IV; NUL padding to the policy's padding and at least
// one block, at most 255 bytes), written out in C over single AES blocks;
// decrypting must give the name back, both through the cipher and through
// the whole request with the key in a key file.
//
// Malformed records: a fuzzed record (context, stored length and bytes)
// and a fuzzed key file (missing, a link, a directory, or a file of any
// size and mode) go through the request, with the record allocated to its
// exact size, so that a read or write beyond it is caught. Whether it
// succeeds and what it answers must agree with a reference decryption, and
// a missing key must be ENOKEY, a key readable by others EACCES.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/ext4_requests.h"
#include "standin/fscrypt_keys.h"
#include "standin/standin.h"

namespace {

const size_t kBlock = 16;
const size_t kStoredMax = 255;  // a name on disk
const uint8_t kModeAes256 = 4, kModeAes128 = 6;

std::string g_key_dir;
bool g_root = false;

using Bytes = std::vector<uint8_t>;

// One AES block, either way, with a 16- or 32-byte key.
void aes_block(const Bytes& key, bool encrypt, const uint8_t* in, uint8_t* out) {
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    if (!ctx || !EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) ||
        !EVP_CIPHER_CTX_set_padding(ctx, 0) || !EVP_CipherUpdate(ctx, out, &len, in, kBlock) ||
        len != (int)kBlock)
        abort();
    EVP_CIPHER_CTX_free(ctx);
}

void xor_into(uint8_t* dst, const uint8_t* src, size_t n) {
    for (size_t i = 0; i < n; i++) dst[i] ^= src[i];
}

// CBC with ciphertext stealing (CS3), zero IV; `in` is at least a block.
Bytes cts_encrypt(const Bytes& key, const Bytes& in) {
    size_t n = (in.size() + kBlock - 1) / kBlock;
    Bytes padded(in);
    padded.resize(n * kBlock, 0);
    Bytes cbc(n * kBlock);
    uint8_t chain[kBlock] = {};
    for (size_t i = 0; i < n; i++) {
        uint8_t block[kBlock];
        memcpy(block, &padded[i * kBlock], kBlock);
        xor_into(block, chain, kBlock);
        aes_block(key, true, block, &cbc[i * kBlock]);
        memcpy(chain, &cbc[i * kBlock], kBlock);
    }
    if (n == 1) return cbc;
    // The last block goes before the one before it, cut to what is left.
    size_t tail = in.size() - (n - 1) * kBlock;
    Bytes out(cbc.begin(), cbc.begin() + (n - 2) * kBlock);
    out.insert(out.end(), cbc.begin() + (n - 1) * kBlock, cbc.end());
    out.insert(out.end(), cbc.begin() + (n - 2) * kBlock, cbc.begin() + (n - 2) * kBlock + tail);
    return out;
}

Bytes cts_decrypt(const Bytes& key, const Bytes& in) {
    size_t n = (in.size() + kBlock - 1) / kBlock;
    Bytes out(in.size());
    uint8_t chain[kBlock] = {};
    // Plain CBC up to the two stolen blocks.
    size_t plain_blocks = n == 1 ? 1 : n - 2;
    for (size_t i = 0; i < plain_blocks; i++) {
        aes_block(key, false, &in[i * kBlock], &out[i * kBlock]);
        xor_into(&out[i * kBlock], chain, kBlock);
        memcpy(chain, &in[i * kBlock], kBlock);
    }
    if (n == 1) return out;
    size_t tail = in.size() - (n - 1) * kBlock;
    const uint8_t* last = &in[(n - 2) * kBlock];    // the last CBC block
    const uint8_t* stolen = &in[(n - 1) * kBlock];  // the one before, cut
    uint8_t z[kBlock], before[kBlock];
    aes_block(key, false, last, z);
    memcpy(before, stolen, tail);
    memcpy(before + tail, z + tail, kBlock - tail);
    for (size_t i = 0; i < tail; i++) out[(n - 1) * kBlock + i] = z[i] ^ stolen[i];
    aes_block(key, false, before, &out[(n - 2) * kBlock]);
    xor_into(&out[(n - 2) * kBlock], chain, kBlock);
    return out;
}

struct Context {
    uint8_t format = 1, contents_mode = 1, filenames_mode = kModeAes256, flags = 0;
    uint8_t descriptor[FSCRYPT_KEY_DESCRIPTOR_BYTES] = {};
    uint8_t nonce[16] = {};
};
static_assert(sizeof(Context) == FSCRYPT_CONTEXT_SIZE, "version-1 context");

size_t key_size(uint8_t mode) { return mode == kModeAes256 ? 32 : mode == kModeAes128 ? 16 : 0; }

// The directory's name key: the master key's first bytes, encrypted with
// AES-128-ECB under the nonce.
Bytes derive(const Context& ctx, const Bytes& master) {
    Bytes nonce(ctx.nonce, ctx.nonce + 16), key(key_size(ctx.filenames_mode));
    for (size_t i = 0; i < key.size(); i += kBlock) aes_block(nonce, true, &master[i], &key[i]);
    return key;
}

size_t stored_length(const Context& ctx, size_t len) {
    size_t pad = (size_t)4 << (ctx.flags & 3);
    size_t n = len < kBlock ? kBlock : len;
    n = (n + pad - 1) / pad * pad;
    return n < kStoredMax ? n : kStoredMax;
}

std::string key_file(const Context& ctx) { return vorta::fscrypt_key_path(ctx.descriptor); }

void remove_key(const Context& ctx) {
    std::string path = key_file(ctx);
    if (unlink(path.c_str()) != 0 && errno == EISDIR) rmdir(path.c_str());
}

void write_key(const Context& ctx, const Bytes& key, mode_t mode) {
    remove_key(ctx);
    std::string path = key_file(ctx);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, key.data(), key.size()) != (ssize_t)key.size() ||
        fchmod(fd, mode) != 0 || close(fd) != 0)
        abort();
}

// Runs the request over a record of exactly its size; the plain name it
// answers, or the errno.
int request(const Context& ctx, const Bytes& stored, uint32_t stored_len, Bytes* plain) {
    std::unique_ptr<vorta::ext4_encrypt_fname> record(new vorta::ext4_encrypt_fname);
    memset(record.get(), 0x7f, sizeof(*record));
    memcpy(record->context, &ctx, sizeof(ctx));
    memset(record->encrypted.name, 0, sizeof(record->encrypted.name));
    memcpy(record->encrypted.name, stored.data(), stored.size());
    record->encrypted.len = stored_len;
    vorta::standin_context standin;
    errno = 0;
    int ret = vorta::vendor_request_standin(&standin, -1, EXT4_IOC_DECRYPT_FNAME, record.get());
    if (ret != 0) {
        FUZZ_CHECK(ret == -1 && errno != 0, "failure %d with errno %d", ret, errno);
        return errno;
    }
    const vorta::fscrypt_name_buf& out = record->plain;
    FUZZ_CHECK(out.len >= 1 && out.len <= kStoredMax, "plain length %u", out.len);
    for (size_t i = out.len; i < sizeof(out.name); i++)
        FUZZ_CHECK(out.name[i] == 0, "plain name not cleared after its end");
    plain->assign(out.name, out.name + out.len);
    return 0;
}

bool valid_name(const Bytes& name) {
    if (name.empty() || memchr(name.data(), '/', name.size()) ||
        memchr(name.data(), 0, name.size()))
        return false;
    return !(name.size() == 1 && name[0] == '.') &&
           !(name.size() == 2 && name[0] == '.' && name[1] == '.');
}

void round_trip(FuzzedDataProvider& in) {
    Context ctx;
    ctx.filenames_mode = in.ConsumeBool() ? kModeAes256 : kModeAes128;
    ctx.flags = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    in.ConsumeData(ctx.descriptor, sizeof(ctx.descriptor));
    in.ConsumeData(ctx.nonce, sizeof(ctx.nonce));
    Bytes master = in.ConsumeBytes<uint8_t>(
            in.ConsumeIntegralInRange<size_t>(key_size(ctx.filenames_mode), 64));
    master.resize(std::max(master.size(), key_size(ctx.filenames_mode)), 0x5a);
    Bytes name = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, kStoredMax));
    if (name.empty()) name.push_back('n');
    for (auto& c : name)
        if (c == 0 || c == '/') c = 'x';
    if (!valid_name(name)) name.push_back('x');

    Bytes padded(name);
    padded.resize(stored_length(ctx, name.size()), 0);
    Bytes stored = cts_encrypt(derive(ctx, master), padded);

    uint8_t plain[FSCRYPT_NAME_MAX];
    size_t plain_len = 0;
    int ret = vorta::fscrypt_v1_decrypt_name(reinterpret_cast<const uint8_t*>(&ctx), master.data(),
                                             master.size(), stored.data(), stored.size(), plain,
                                             &plain_len);
    FUZZ_CHECK(ret == 0, "decryption failed, errno %d", errno);
    FUZZ_CHECK(plain_len == name.size() && memcmp(plain, name.data(), name.size()) == 0,
               "decrypted name differs (%zu bytes, %zu expected)", plain_len, name.size());

    // Key files are used only when root owns them.
    if (!g_root) return;
    write_key(ctx, master, 0600);
    Bytes answer;
    int err = request(ctx, stored, (uint32_t)stored.size(), &answer);
    FUZZ_CHECK(err == 0, "request failed, errno %d", err);
    FUZZ_CHECK(answer == name, "request answered another name");
    remove_key(ctx);
}

void malformed(FuzzedDataProvider& in) {
    Context ctx;
    ctx.format = in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint8_t>();
    uint8_t mode_pick = in.ConsumeIntegralInRange<uint8_t>(0, 2);
    ctx.filenames_mode = mode_pick == 0   ? kModeAes256
                         : mode_pick == 1 ? kModeAes128
                                          : in.ConsumeIntegral<uint8_t>();
    ctx.flags = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint8_t>(0, 3)
                                 : in.ConsumeIntegral<uint8_t>();
    ctx.descriptor[0] = in.ConsumeIntegral<uint8_t>() & 1;  // two key files in turn
    in.ConsumeData(ctx.nonce, sizeof(ctx.nonce));

    enum {
        NONE,
        REGULAR,
        LINK,
        DIRECTORY
    } kind = (decltype(NONE))in.ConsumeIntegralInRange<int>(0, 3);
    static const mode_t kModes[] = {0600, 0400, 0640, 0604, 0644};
    mode_t mode = kModes[in.ConsumeIntegralInRange<size_t>(0, 4)];
    Bytes master = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 80));

    static const uint32_t kLengths[] = {0, 15, 16, 17, 31, 32, 100, 255, 256, 300, 0xFFFFFFFF};
    uint8_t len_pick = in.ConsumeIntegralInRange<uint8_t>(0, 11);
    uint32_t stored_len = len_pick < 11 ? kLengths[len_pick] : in.ConsumeIntegral<uint32_t>();
    // Either raw bytes, which seldom decrypt to a name, or a fuzzed plain
    // text (a name or not, padded or not) encrypted under the right key.
    bool encrypt = in.ConsumeBool();
    Bytes stored = in.ConsumeBytes<uint8_t>(FSCRYPT_NAME_MAX);
    stored.resize(FSCRYPT_NAME_MAX, 0);
    size_t ksize = key_size(ctx.filenames_mode);
    if (encrypt && ksize != 0 && master.size() >= ksize && stored_len >= kBlock &&
        stored_len <= kStoredMax) {
        Bytes plain_text(stored.begin(), stored.begin() + stored_len);
        Bytes cipher_text = cts_encrypt(derive(ctx, master), plain_text);
        std::copy(cipher_text.begin(), cipher_text.end(), stored.begin());
    }

    remove_key(ctx);
    std::string path = key_file(ctx);
    switch (kind) {
        case NONE:
            break;
        case REGULAR:
            write_key(ctx, master, mode);
            break;
        case LINK:
            if (symlink("elsewhere", path.c_str()) != 0) abort();
            break;
        case DIRECTORY:
            if (mkdir(path.c_str(), 0700) != 0) abort();
            break;
    }

    // What the request must answer.
    bool policy_ok = ctx.format == 1 && ksize != 0;
    bool key_ok =
            kind == REGULAR && g_root && !(mode & 044) && !master.empty() && master.size() <= 64;
    bool ok = policy_ok && key_ok && (ctx.flags & ~3) == 0 && master.size() >= ksize &&
              stored_len >= kBlock && stored_len <= kStoredMax;
    Bytes name;
    if (ok) {
        Bytes cipher_text(stored.begin(), stored.begin() + stored_len);
        Bytes padded = cts_decrypt(derive(ctx, master), cipher_text);
        size_t len = strnlen(reinterpret_cast<const char*>(padded.data()), padded.size());
        name.assign(padded.begin(), padded.begin() + len);
        ok = valid_name(name);
        for (size_t i = len; i < padded.size(); i++) ok = ok && padded[i] == 0;
    }

    Bytes answer;
    int err = request(ctx, stored, stored_len, &answer);
    FUZZ_CHECK((err == 0) == ok, "request %s, reference %s (errno %d)",
               err == 0 ? "succeeded" : "failed", ok ? "succeeds" : "fails", err);
    if (ok) FUZZ_CHECK(answer == name, "request answered another name");
    if (policy_ok && kind == NONE) FUZZ_CHECK(err == ENOKEY, "missing key: errno %d", err);
    if (policy_ok && kind == REGULAR && (mode & 044))
        FUZZ_CHECK(err == EACCES, "key readable by others: errno %d", err);
    remove_key(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorta_fuzz::quiet_logger();  // the stand-in logs every refusal
    g_root = geteuid() == 0;
    g_key_dir = vorta_fuzz::scratch_dir("fscrypt-keys");
    setenv("VORTA_FSCRYPT_KEY_DIR", g_key_dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        round_trip(in);
    else
        malformed(in);
    return 0;
}
