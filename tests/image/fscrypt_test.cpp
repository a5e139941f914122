// Encrypted directories read from an image: which directories count as
// encrypted, the checks of the "c" context, the request reaching the name
// stand-in, and what the path lookup does when a name cannot be decrypted.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <string>

#include <android-base/scopeguard.h>

#include "lookup/fscrypt.h"
#include "lookup/group_scan.h"
#include "lookup/ncheck.h"
#include "ncheck_fixture.h"
#include "platform/ext4_requests.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;

namespace {

// The suite builds one small image with debugfs, holding encrypted directories whose "c" attribute
// is absent, malformed or good, and the tests pass inode numbers from it to the lookup functions.
// Results are judged by the return value together with the log lines written since a mark, so the
// mark has to be taken before the call. Keys live in a directory made for each test and announced
// through an environment variable. The last test needs no key, because it swaps the request itself
// for a function that answers from a global.
const std::string kDescriptor("ABCDEFGH", 8);
// Descriptor and nonce go into both the image's good context and the one the request test encrypts
// with; if the two differed, names would not decrypt to what was encrypted.
const std::string kNonce("0123456789abcdef", 16);

// The key file and the name encryption both take the key from here, so they cannot drift apart.
std::string master_key() { return std::string(64, '\x5a'); }

class FscryptImageTest : public ::testing::Test {
  protected:
    // Runs once for the suite: the tests share the image and don't write to it. Key files and the
    // open filesystem are set up per test instead.
    static void SetUpTestSuite() {
        dir_ = new TempDir("vorta-fscrypt-img");
        image_ = dir_->file("img");
        ASSERT_TRUE(make_ext4_image(image_, 8, {"-b", "4096", "-O", "encrypt", "-N", "64"}));
        std::string good = fscrypt_v1_context(kDescriptor, kNonce);
        ASSERT_TRUE(write_file(dir_->file("good"), good));
        // Begins with a valid context and adds twelve zero bytes, so the length is what is wrong
        // with it.
        ASSERT_TRUE(write_file(dir_->file("long"), good + std::string(12, '\0')));
        // Changes the first byte alone, so this context has the right length and fails on its
        // format.
        ASSERT_TRUE(write_file(dir_->file("fmt2"), std::string(1, '\2') + good.substr(1)));
        std::string cmds = "mkdir /plain\nwrite /dev/null /file\n";
        // Each name serves twice, as the directory in the image and as the host file holding its
        // context. The order inside the loop matters: the directory must exist before its flags
        // and attribute are set. sif replaces the whole flags word, so the value must carry every
        // bit the directory needs.
        for (const char* d : {"nocontext", "long", "fmt2", "good"}) {
            cmds += std::string("mkdir /") + d + "\nsif /" + d + " flags 0x80800\n";
            if (strcmp(d, "nocontext") != 0)
                cmds += "ea_set -f " + dir_->file(d) + " /" + d + " c\n";
        }
        // Names stored in the clear under an encrypted directory cannot be
        // decrypted, whatever the key.
        cmds += "write /dev/null /good/stored\nmkdir /good/sub\nwrite /dev/null /good/sub/leaf\n";
        ASSERT_TRUE(write_file(dir_->file("cmds"), cmds));
        // debugfs runs once, after the context files exist, since ea_set reads them while the
        // script runs.
        ASSERT_EQ(0, run_command({"debugfs", "-w", "-f", dir_->file("cmds"), image_}).status);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        fs_.reset(new RunFilesystem(image_));
        ASSERT_TRUE(fs_->ok());
        // The 1 replaces a value already in the environment, so a setting from outside cannot
        // point the test at other keys.
        setenv("VORTA_FSCRYPT_KEY_DIR", keys_.path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VORTA_FSCRYPT_KEY_DIR");
        fs_.reset();
    }

    static TempDir* dir_;
    static std::string image_;
    // Opened anew for each test and dropped in TearDown, while the image file stays until the
    // suite ends.
    std::unique_ptr<RunFilesystem> fs_;
    // A new directory per test, so a key written by one test cannot make a name readable in
    // another.
    TempDir keys_{"vorta-fscrypt-keys"};
};

TempDir* FscryptImageTest::dir_ = nullptr;
std::string FscryptImageTest::image_;

// Zero is the answer for a plain directory, a non-directory and a failed read alike; the log line
// is what tells them apart. A plain directory must log nothing.
TEST_F(FscryptImageTest, WhichDirectoriesAreEncrypted) {
    struct Case {
        const char* what;
        ext2_ino_t ino;
        int encrypted;
        std::string message;
    } cases[] = {
            {"plain directory", fs_->ino("/plain"), 0, ""},
            {"regular file", fs_->ino("/file"), 0,
             "input dir " + std::to_string(fs_->ino("/file")) + " is not a directory"},
            {"encrypted directory", fs_->ino("/good"), 1,
             "dir " + std::to_string(fs_->ino("/good")) + " is encrypted"},
            {"inode beyond the table", 100000, 0,
             "ext2fs_read_inode error, ret is " + std::to_string(EXT2_ET_BAD_INODE_NUM) +
                     ", dir is 100000"},
    };
    for (const Case& c : cases) {
        size_t mark = log_mark();
        EXPECT_EQ(c.encrypted, ext2fs_is_dir_encrypted(c.ino)) << c.what;
        std::vector<std::string> logged = logged_since(mark);
        if (c.message.empty())
            EXPECT_TRUE(logged.empty()) << c.what;
        else
            EXPECT_TRUE(logged_since(mark, c.message)) << c.what;
    }
}

// Each refused context leaves two lines, the specific reason and then the caller's own error.
// /fmt2 has a valid length, so it gets past the check that stops /long.
TEST_F(FscryptImageTest, ContextChecksBeforeTheRequest) {
    ext2_ino_t nocontext = fs_->ino("/nocontext");
    struct Case {
        const char* dir;
        std::string message;
    } cases[] = {
            {"/nocontext", "fscrypt context is not found, ino is " + std::to_string(nocontext)},
            {"/long", "invalid fscrypt context"},
            {"/fmt2", "invalid encryption context format"},
            {"/plain",
             "fscrypt context is not found, ino is " + std::to_string(fs_->ino("/plain"))},
    };
    fscrypt_str stored = {}, plain = {};
    // Sixteen arbitrary bytes: these calls fail on the context, so the name's content plays no
    // part.
    memcpy(stored.name, "0123456789abcdef", 16);
    stored.len = 16;
    for (const Case& c : cases) {
        size_t mark = log_mark();
        EXPECT_EQ(-1, ext2fs_decrypt_fname(fs_->ino(c.dir), &stored, &plain)) << c.dir;
        EXPECT_TRUE(logged_since(mark, c.message)) << c.dir;
        EXPECT_TRUE(logged_since(mark, "ext4_get_fscrypt_context error, ret is -1")) << c.dir;
    }
    size_t mark = log_mark();
    // /good has a valid context, so the null argument is what fails. One line is expected from
    // each of the two calls.
    EXPECT_EQ(-1, ext2fs_decrypt_fname(fs_->ino("/good"), nullptr, &plain));
    EXPECT_EQ(-1, ext2fs_decrypt_fname(fs_->ino("/good"), &stored, nullptr));
    EXPECT_EQ(2u, logged_since(mark).size());
    EXPECT_TRUE(logged_since(mark, "invalid parameter"));
}

TEST_F(FscryptImageTest, RequestGoesToTheStandin) {
    // qemu-user answers ioctls it does not know with ENOSYS instead of
    // passing them to the kernel, so the request never reaches the stand-in.
    ext4_encrypt_fname probe = {};
    errno = 0;
    // ENOTTY doesn't skip the test, and neither does success. Another errno, such as the ENOSYS
    // described above, does.
    if (ioctl(g_donor_fd, EXT4_IOC_DECRYPT_FNAME, &probe) != 0 && errno != ENOTTY)
        GTEST_SKIP() << "the name request does not reach the kernel here, errno " << errno;

    ext2_ino_t good = fs_->ino("/good");
    std::string ctx = fscrypt_v1_context(kDescriptor, kNonce);
    // Lengths of 1, 9, 16 and 200 bytes lie below, at and above the 16-byte cipher block, so a
    // mistake with padding would show in the decrypted length.
    const std::string names[] = {"a", "notes.txt", "exactly16bytes!!", std::string(200, 'z')};
    // The key must be in place before the first request, under the same descriptor that /good's
    // context names.
    ASSERT_TRUE(write_fscrypt_key(keys_.path(), kDescriptor, master_key()));
    for (const std::string& name : names) {
        std::string enc = fscrypt_v1_encrypt_name(ctx, master_key(), name);
        fscrypt_str stored = {}, plain = {};
        memcpy(stored.name, enc.data(), enc.size());
        stored.len = enc.size();
        ASSERT_EQ(0, ext2fs_decrypt_fname(good, &stored, &plain)) << name;
        // The length is taken from plain.len, so padding left on the name would fail the
        // comparison.
        EXPECT_EQ(name, std::string((char*)plain.name, plain.len));
    }

    // Without the key the request fails with the stand-in's errno.
    unlink(keys_.file(hex(kDescriptor)).c_str());
    // The same name decrypted in the loop above, so the removed key file is the one thing that
    // changed.
    std::string enc = fscrypt_v1_encrypt_name(ctx, master_key(), "a");
    fscrypt_str stored = {}, plain = {};
    memcpy(stored.name, enc.data(), enc.size());
    stored.len = enc.size();
    size_t mark = log_mark();
    EXPECT_EQ(-1, ext2fs_decrypt_fname(good, &stored, &plain));
    EXPECT_TRUE(
            logged_since(mark, "failed to decrypt filename, errno is " + std::to_string(ENOKEY)));
}

// /good/stored cannot be decrypted: the directory is abandoned, the entry
// counts as found and keeps an empty path. /good/sub's own name cannot be
// decrypted either, so /good/sub/leaf is named by its bare name.
TEST_F(FscryptImageTest, LookupWhenANameCannotBeDecrypted) {
    // With the key present, the failures below come from the stored names and not from a missing
    // key.
    ASSERT_TRUE(write_fscrypt_key(keys_.path(), kDescriptor, master_key()));
    // One cache serves both cases and is released after the loop. The loop uses EXPECT throughout,
    // because an ASSERT would return before the release.
    create_check_cache();
    struct Case {
        const char* file;
        const char* path;
        std::string message;
    } cases[] = {
            {"/good/stored", "", "ext4_decrypt_fname failed, ret is -1"},
            {"/good/sub/leaf", "leaf",
             "error while calling ext2fs_get_pathname_ex for inode #" +
                     std::to_string(fs_->ino("/good/sub"))},
    };
    for (const Case& c : cases) {
        size_t mark = log_mark();
        LookupTable t;
        t.add(fs_->ino(c.file));
        // The lookup reports success although a name could not be decrypted; the failure shows in
        // the path and the log.
        EXPECT_EQ(0, enhance_ncheck(t.data(), t.count)) << c.file;
        EXPECT_STREQ(c.path, t.entries[0].path) << c.file;
        EXPECT_EQ(0u, t.entries[0].dir_group) << c.file;
        // For the leaf this names the inode of its parent, /good/sub, whose path could not be
        // built. For /good/stored it is the same text as the next check.
        EXPECT_TRUE(logged_since(mark, c.message)) << c.file;
        EXPECT_TRUE(logged_since(mark, "ext4_decrypt_fname failed, ret is -1")) << c.file;
    }
    release_check_cache();
}

// The length of the plain name the request answers with, for
// answer_decrypt_request.
uint32_t g_answer_len = 0;

// Answers every name request with g_answer_len bytes of 'n', whatever room
// the record's name has.
int answer_decrypt_request(int, unsigned long request, void* record) {
    // Other requests get the errno the kernel gives for an unknown ioctl.
    if (request != EXT4_IOC_DECRYPT_FNAME) {
        errno = ENOTTY;
        return -1;
    }
    ext4_encrypt_fname* r = static_cast<ext4_encrypt_fname*>(record);
    // The fill stops at the array's own size, so a larger g_answer_len overstates the length
    // without writing past the record.
    memset(r->plain.name, 'n', sizeof(r->plain.name));
    r->plain.len = g_answer_len;
    return 0;
}

// A name is at most 255 bytes: a longer answer would be copied into paths
// past the name's buffer, and is refused.
TEST_F(FscryptImageTest, DecryptedAnswersLongerThanANameAreRefused) {
    set_vendor_request_for_tests(answer_decrypt_request);
    // The guard runs on every way out, including the return a failed ASSERT makes, so later tests
    // don't meet the fake answers.
    auto restore = android::base::make_scope_guard([] { set_vendor_request_for_tests(nullptr); });
    fscrypt_str stored = {};
    memcpy(stored.name, "0123456789abcdef", 16);
    stored.len = 16;
    // 255 is the longest length accepted and 256 the shortest refused; 300 lies well beyond.
    for (uint32_t len : {255u, 256u, 300u}) {
        g_answer_len = len;
        fscrypt_str plain = {};
        size_t mark = log_mark();
        if (len < FSCRYPT_NAME_MAX) {
            ASSERT_EQ(0, ext2fs_decrypt_fname(fs_->ino("/good"), &stored, &plain)) << len;
            EXPECT_EQ(len, plain.len);
            EXPECT_EQ(std::string(len, 'n'), std::string((char*)plain.name, plain.len));
        } else {
            EXPECT_EQ(-1, ext2fs_decrypt_fname(fs_->ino("/good"), &stored, &plain)) << len;
            EXPECT_TRUE(
                    logged_since(mark, "invalid decrypted filename length " + std::to_string(len)))
                    << len;
            // A refusal leaves the caller's length at zero, so no part of the long answer can be
            // taken for a name.
            EXPECT_EQ(0u, plain.len) << len;
        }
    }
}

}  // namespace
