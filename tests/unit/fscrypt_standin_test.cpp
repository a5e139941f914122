// Version-1 name decryption on a stock kernel: names of every padding and
// both name modes, the key directory's rules, and malformed names.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "ncheck_fixture.h"
#include "platform/ext4_requests.h"
#include "standin/standin.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;

namespace {

// Eight raw bytes. The key file is named after their hex form, which is how the tests below find
// its path.
const std::string kDescriptor("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
const std::string kNonce("0123456789abcdef", 16);

// Byte i is 0x40 + 7 * i cut to eight bits, so byte 27 is 0xfd and byte 28 wraps to 0x04. The 64
// bytes are the same on each call, which lets the tests write the key, encrypt with it and search
// the log for it without sharing state.
std::string master_key() {
    std::string key;
    for (int i = 0; i < 64; i++) key += (char)(0x40 + i * 7);
    return key;
}

class FscryptStandinTest : public ::testing::Test {
  protected:
    // gtest builds a new fixture object for each test, so a key file damaged by one test is gone
    // before the next.
    TempDir keys{"vorta-fscrypt-keys"};
    void SetUp() override {
        setenv("VORTA_FSCRYPT_KEY_DIR", keys.path().c_str(), 1);
        ASSERT_TRUE(write_fscrypt_key(keys.path(), kDescriptor, master_key()));
    }
    void TearDown() override { unsetenv("VORTA_FSCRYPT_KEY_DIR"); }

    // Runs the request as the dispatcher does; answers errno on failure.
    int decrypt(const std::string& context, const std::string& stored, std::string* plain) {
        ext4_encrypt_fname rec;
        memset(&rec, 0, sizeof(rec));
        memcpy(rec.context, context.data(), FSCRYPT_CONTEXT_SIZE);
        memcpy(rec.encrypted.name, stored.data(), std::min<size_t>(stored.size(), 256));
        // The length stays unclamped while the copy above stops at 256 bytes, so the request sees
        // the length the caller meant.
        rec.encrypted.len = (uint32_t)stored.size();
        // A stale errno from an earlier call would otherwise pass for this request's answer.
        errno = 0;
        standin_context ctx;
        if (vendor_request_standin(&ctx, -1, EXT4_IOC_DECRYPT_FNAME, &rec) != 0) return errno;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        // The bound also keeps 256 - len below from wrapping.
        EXPECT_LT(rec.plain.len, 256u);
        *plain = std::string((const char*)rec.plain.name, rec.plain.len);
        // The record was zeroed beforehand, so a nonzero byte after the name was written by the
        // request. A name of 4 bytes must leave 252 zeros.
        EXPECT_EQ(std::string(256 - rec.plain.len, '\0'),
                  std::string((const char*)rec.plain.name + rec.plain.len, 256 - rec.plain.len));
        return 0;
    }
};

TEST_F(FscryptStandinTest, NamesOfEveryLengthPaddingAndMode) {
    // The lengths sit on and around 16 and 32, where the block count changes, and end at 255, the
    // longest a name may be.
    const size_t lengths[] = {1, 3, 15, 16, 17, 31, 32, 33, 100, 200, 250, 254, 255};
    for (uint8_t mode : {4, 6}) {
        for (uint8_t flags = 0; flags < 4; flags++) {
            std::string ctx = fscrypt_v1_context(kDescriptor, kNonce, mode, flags);
            for (size_t len : lengths) {
                std::string name;
                // Length 3 gives "din". Only lowercase letters occur, so no name here is refused
                // for a slash or dot, and the step of 5 makes neighbouring 16-byte blocks differ,
                // so swapped blocks would show.
                for (size_t i = 0; i < len; i++) name += (char)('a' + (i * 5 + len) % 26);
                std::string stored = fscrypt_v1_encrypt_name(ctx, master_key(), name);
                std::string plain;
                ASSERT_EQ(0, decrypt(ctx, stored, &plain))
                        << "mode " << (int)mode << " flags " << (int)flags << " len " << len;
                EXPECT_EQ(name, plain) << "mode " << (int)mode << " len " << len;
            }
        }
    }
}

TEST_F(FscryptStandinTest, KeyDirectoryRules) {
    std::string ctx = fscrypt_v1_context(kDescriptor, kNonce);
    // Encrypted once, before the cases touch the key file, so the key's state is all that varies
    // between them.
    std::string stored = fscrypt_v1_encrypt_name(ctx, master_key(), "file.txt");
    std::string key_path = keys.file(hex(kDescriptor));
    struct Case {
        const char* what;
        // Runs in the loop, after the valid key is restored, not when the table is built.
        std::function<void()> prepare;
        int err;
    } cases[] = {
            {"no key directory set", [] { unsetenv("VORTA_FSCRYPT_KEY_DIR"); }, ENOKEY},
            {"no key for the descriptor", [&] { unlink(key_path.c_str()); }, ENOKEY},
            {"readable by everyone", [&] { chmod(key_path.c_str(), 0644); }, EACCES},
            {"readable by the group", [&] { chmod(key_path.c_str(), 0640); }, EACCES},
            // Anyone who may write the key can swap it for one of their own.
            {"writable by everyone", [&] { chmod(key_path.c_str(), 0602); }, EACCES},
            {"writable by the group", [&] { chmod(key_path.c_str(), 0620); }, EACCES},
            {"owned by another user", [&] { ASSERT_EQ(0, chown(key_path.c_str(), 1000, 0)); },
             EACCES},
            {"empty", [&] { write_fscrypt_key(keys.path(), kDescriptor, ""); }, EKEYREJECTED},
            {"longer than a master key",
             [&] { write_fscrypt_key(keys.path(), kDescriptor, master_key() + "x"); },
             EKEYREJECTED},
            {"shorter than the names key",
             [&] { write_fscrypt_key(keys.path(), kDescriptor, master_key().substr(0, 16)); },
             EKEYREJECTED},
            {"a symbolic link",
             [&] {
                 // The link's target is itself a valid key file, so the refusal can only come from
                 // the link.
                 write_fscrypt_key(keys.path(), "elsewhere", master_key());
                 // symlink fails when its path already exists.
                 unlink(key_path.c_str());
                 ASSERT_EQ(0, symlink(keys.file(hex("elsewhere")).c_str(), key_path.c_str()));
             },
             ELOOP},
            {"a directory",
             [&] {
                 unlink(key_path.c_str());
                 // Mode 0700 gives nothing to group or others, so the permission rules above are
                 // not what refuses it.
                 mkdir(key_path.c_str(), 0700);
             },
             EINVAL},
    };
    for (const Case& c : cases) {
        // Sets the variable again after the first case unset it. The cases also rely on rewriting
        // the key to undo an earlier mode or owner: "empty" follows the chown case yet expects
        // EKEYREJECTED, not EACCES.
        SetUp();
        rmdir(key_path.c_str());
        ASSERT_TRUE(write_fscrypt_key(keys.path(), kDescriptor, master_key()));
        // Giving a file to another user needs root. The test goes by the expected error, so the
        // chmod cases are skipped along with the chown one.
        if (geteuid() != 0 && c.err == EACCES) continue;
        c.prepare();
        std::string plain;
        EXPECT_EQ(c.err, decrypt(ctx, stored, &plain)) << c.what;
        // Removes the directory of the last case and fails harmlessly on a regular file. A
        // directory left here would make the key write in the next SetUp fail.
        rmdir(key_path.c_str());
    }
}

TEST_F(FscryptStandinTest, MalformedRecordsAndNames) {
    std::string ctx = fscrypt_v1_context(kDescriptor, kNonce);
    std::string good = fscrypt_v1_encrypt_name(ctx, master_key(), "name");
    // Changes one byte of a valid context, so each case has a single cause. Flags 0x06 are 0x04
    // plus padding value 2, which is accepted on its own, leaving the 0x04 bit as the reason for
    // refusal.
    auto with = [&](int at, char value) {
        std::string c = ctx;
        c[at] = value;
        return c;
    };
    struct Case {
        const char* what;
        std::string context;
        std::string stored;
        int err;
    } cases[] = {
            {"context format 2", with(0, 2), good, EINVAL},
            {"contents-only names mode", with(2, 1), good, EOPNOTSUPP},
            {"direct-key flag", with(3, 0x06), good, EOPNOTSUPP},
            {"empty stored name", ctx, "", EUCLEAN},
            {"stored name shorter than a block", ctx, good.substr(0, 15), EUCLEAN},
            {"stored name longer than a name", ctx, std::string(256, 'x'), EUCLEAN},
            {"decrypts to a name with a slash", ctx,
             fscrypt_v1_encrypt_name(ctx, master_key(), "a/b"), EUCLEAN},
            {"decrypts to a dot", ctx, fscrypt_v1_encrypt_name(ctx, master_key(), "."), EUCLEAN},
            {"decrypts to a dot-dot", ctx, fscrypt_v1_encrypt_name(ctx, master_key(), ".."),
             EUCLEAN},
            {"decrypts to nothing", ctx, fscrypt_v1_encrypt_name(ctx, master_key(), ""), EUCLEAN},
            {"bytes after the padding starts", ctx,
             fscrypt_v1_encrypt_name(ctx, master_key(), std::string("ab\0cd", 5)), EUCLEAN},
    };
    // The names that decrypt to something forbidden are encrypted with the right key and context,
    // so what is refused is the resulting name. No case changes the key file, so their order is
    // free.
    for (const Case& c : cases) {
        std::string plain;
        EXPECT_EQ(c.err, decrypt(c.context, c.stored, &plain)) << c.what;
    }
}

TEST_F(FscryptStandinTest, KeyBytesNeverReachTheLog) {
    size_t mark = log_mark();
    std::string ctx = fscrypt_v1_context(kDescriptor, kNonce);
    std::string plain;
    // The results are ignored: the three requests are there to log what they will on success, on a
    // refused name and on a refused key file.
    decrypt(ctx, fscrypt_v1_encrypt_name(ctx, master_key(), "x"), &plain);
    decrypt(ctx, fscrypt_v1_encrypt_name(ctx, master_key(), "a/b"), &plain);
    chmod(keys.file(hex(kDescriptor)).c_str(), 0644);
    decrypt(ctx, fscrypt_v1_encrypt_name(ctx, master_key(), "x"), &plain);
    std::string key = master_key();
    for (const std::string& m : logged_since(mark)) {
        // The first eight bytes are enough to catch the whole key as well. They run from 0x40 to
        // 0x71, all printable, so the raw form is searched for beside the hex.
        EXPECT_EQ(std::string::npos, m.find(hex(key.substr(0, 8)))) << m;
        EXPECT_EQ(std::string::npos, m.find(key.substr(0, 8))) << m;
    }
}

}  // namespace

// The key directory is reached without following a link at any component:
// a link planted on the way would lead the reads to keys of someone's
// choosing.
TEST_F(FscryptStandinTest, KeyDirectoryReachedWithoutLinks) {
    std::string ctx = fscrypt_v1_context(kDescriptor, kNonce);
    std::string stored = fscrypt_v1_encrypt_name(ctx, master_key(), "file.txt");
    TempDir links("vorta-fscrypt-links");
    std::string dir_link = links.file("keys");
    ASSERT_EQ(0, symlink(keys.path().c_str(), dir_link.c_str()));
    std::string parent_link = links.file("up");
    // "/tmp/k" splits into "/tmp" and "k". Joined again through the link, the path names the same
    // directory, with the link in the middle instead of at the end.
    std::string parent = keys.path().substr(0, keys.path().rfind('/'));
    std::string leaf = keys.path().substr(keys.path().rfind('/') + 1);
    ASSERT_EQ(0, symlink(parent.c_str(), parent_link.c_str()));
    struct Case {
        const char* what;
        std::string dir;
        bool found;
    } cases[] = {
            {"the directory itself", keys.path(), true},
            {"the same with a trailing slash", keys.path() + "/", true},
            {"a link to the directory", dir_link, false},
            {"a link on the way to it", parent_link + "/" + leaf, false},
    };
    for (const Case& c : cases) {
        setenv("VORTA_FSCRYPT_KEY_DIR", c.dir.c_str(), 1);
        std::string plain;
        int err = decrypt(ctx, stored, &plain);
        if (c.found) {
            EXPECT_EQ(0, err) << c.what;
            EXPECT_EQ("file.txt", plain) << c.what;
        } else {
            // ELOOP rather than ENOKEY shows that the link was refused, not that the key was
            // missing.
            EXPECT_EQ(ELOOP, err) << c.what;
        }
    }
    // unlink removes the link itself and leaves the key directory behind it alone.
    unlink(dir_link.c_str());
    unlink(parent_link.c_str());
}
