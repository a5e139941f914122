// Names in real version-1 encrypted directories: the kernel encrypts them on
// a loop-mounted ext4, and the path lookup, reading the device with the
// master key in the key directory, must name every file exactly as the
// mounted filesystem shows it with the key loaded; with a wrong key in the
// key directory it must name none.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fscrypt.h>
#include <linux/keyctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "compact/extent_swap.h"
#include "lookup/group_scan.h"
#include "lookup/icheck.h"
#include "lookup/ncheck.h"
#include "ncheck_fixture.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;

namespace {

const std::string kDescriptor("\x3c\x91\x07\xe2\x55\xaa\x10\xfe", 8);

std::string master_key() {
    std::string key;
    for (int i = 0; i < 64; i++) key += (char)(i * 37 + 11);
    return key;
}

// Every regular file below `dir`: inode number to path relative to `root`.
bool walk(const std::string& root, const std::string& rel, std::map<ino_t, std::string>* out) {
    DIR* d = opendir((root + rel).c_str());
    if (!d) return false;
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "lost+found") continue;
        std::string path = rel + "/" + name;
        struct stat st;
        if (lstat((root + path).c_str(), &st) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            ok = walk(root, path, out) && ok;
        else if (S_ISREG(st.st_mode))
            (*out)[st.st_ino] = path;
    }
    closedir(d);
    return ok;
}

bool make_file(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, "x", 1) == 1;
    return close(fd) == 0 && ok;
}

// The master key loaded for the kernel in a session keyring of this process
// alone, so the machine's keyrings are left alone; invalidated when
// destroyed.
class KernelKey {
  public:
    KernelKey() {
        if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) return;
        struct fscrypt_key payload = {};
        std::string key = master_key();
        memcpy(payload.raw, key.data(), key.size());
        payload.size = key.size();
        std::string desc = "fscrypt:" + hex(kDescriptor);
        id_ = syscall(SYS_add_key, "logon", desc.c_str(), &payload, sizeof(payload),
                      KEY_SPEC_SESSION_KEYRING);
    }
    ~KernelKey() {
        if (id_ >= 0) syscall(SYS_keyctl, KEYCTL_INVALIDATE, id_);
    }
    KernelKey(const KernelKey&) = delete;
    KernelKey& operator=(const KernelKey&) = delete;
    bool ok() const { return id_ >= 0; }

  private:
    long id_ = -1;
};

// With the key loaded: makes encrypted directories with each name padding,
// fills them, and lists every file as the mounted filesystem names it.
// Answers 0 on success.
int populate_encrypted(const std::string& mnt, const std::string& listing) {
    int rc = 0;
    const char* long_name_chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (uint8_t pad = 0; pad < 4 && rc == 0; pad++) {
        std::string dir = mnt + "/enc" + std::to_string(4 << pad);
        if (mkdir(dir.c_str(), 0755) != 0) {
            rc = 12;
            break;
        }
        struct fscrypt_policy_v1 policy = {};
        policy.version = FSCRYPT_POLICY_V1;
        policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
        policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
        policy.flags = pad;
        memcpy(policy.master_key_descriptor, kDescriptor.data(), 8);
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ioctl(fd, FS_IOC_SET_ENCRYPTION_POLICY, &policy) != 0) rc = 13;
        if (fd >= 0) close(fd);
        if (rc) break;
        // Subdirectories inherit the policy.
        if (mkdir((dir + "/sub").c_str(), 0755) != 0 ||
            mkdir((dir + "/sub/deeper").c_str(), 0755) != 0) {
            rc = 14;
            break;
        }
        for (size_t len : {1, 2, 15, 16, 17, 31, 32, 33, 63, 100, 254, 255}) {
            std::string name;
            for (size_t i = 0; i < len; i++) name += long_name_chars[(i + len + pad) % 36];
            if (!make_file(dir + "/" + name)) rc = 15;
        }
        if (!make_file(dir + "/sub/n\xc3\xa4me with spaces.txt") ||
            !make_file(dir + "/sub/deeper/leaf"))
            rc = 16;
    }
    std::map<ino_t, std::string> files;
    if (rc == 0 && !walk(mnt, "", &files)) rc = 17;
    if (rc == 0) {
        std::ofstream out(listing);
        for (const auto& f : files) out << f.first << '\t' << f.second << '\n';
        if (!out) rc = 18;
    }
    return rc;
}

std::map<ext2_ino_t, std::string> read_listing(const std::string& path) {
    std::map<ext2_ino_t, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out[(ext2_ino_t)std::stoul(line.substr(0, tab))] = line.substr(tab + 1);
    }
    return out;
}

TEST(FscryptNcheckSystemTest, PathsInEncryptedDirectoriesMatchTheMountedNames) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-fscrypt-sys");
    std::string image = dir.file("img");
    ASSERT_TRUE(make_ext4_image(image, 32, {"-b", "4096", "-O", "encrypt", "-N", "1024"}));
    std::string listing = dir.file("listing");
    // The lookup checks every decrypted name on the mounted filesystem, so
    // the filesystem stays mounted with the key loaded while it runs.
    KernelKey kernel_key;
    ASSERT_TRUE(kernel_key.ok()) << strerror(errno);
    LoopMount mount(image, dir.file("mnt"));
    ASSERT_TRUE(mount.ok());
    int rc = populate_encrypted(mount.mount_point(), listing);
    if (rc == 13) GTEST_SKIP() << "kernel without fscrypt";
    ASSERT_EQ(0, rc);
    std::map<ext2_ino_t, std::string> files = read_listing(listing);
    ASSERT_EQ(4u * 14, files.size());
    {
        android::base::unique_fd top(open(mount.mount_point().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(0, syncfs(top.get()));
    }

    TempDir keys("vorta-fscrypt-keys");
    setenv("VORTA_FSCRYPT_KEY_DIR", keys.path().c_str(), 1);
    ASSERT_TRUE(write_fscrypt_key(keys.path(), kDescriptor, master_key()));
    create_check_cache();
    RunFilesystem fs(mount.device());
    ASSERT_TRUE(fs.ok());
    g_partition_path = mount.mount_point().c_str();
    auto restore = android::base::make_scope_guard([] {
        g_partition_path = "";
        unsetenv("VORTA_FSCRYPT_KEY_DIR");
        release_check_cache();
    });

    // The stored names really are ciphertext.
    std::string ls = debugfs(mount.device(), "ls -l /enc16");
    EXPECT_EQ(std::string::npos, ls.find("abcdefghijklmnop")) << ls;

    const std::string mismatch = "fscrypt key " + hex(kDescriptor) +
                                 " in the key directory does not match: the names it decrypts do "
                                 "not name their files on the mounted filesystem";
    {
        size_t mark = log_mark();
        LookupTable t;
        for (const auto& f : files) t.add(f.first);
        ASSERT_EQ(0, enhance_ncheck(t.data(), t.count));
        int i = 0;
        for (const auto& f : files) {
            EXPECT_EQ(f.second, std::string(t.entries[i].path)) << "inode " << f.first;
            i++;
        }
        EXPECT_FALSE(logged_since(mark, mismatch));

        // No decrypted name reaches a log line: neither the lookup's, nor
        // the move's naming the file, nor an error line about it.
        swap_blocks_info = t.data();
        g_dry_run = 1;
        for (int k = 0; k < t.count; k++) EXPECT_EQ(0, swap_extent(-1, k, 0));
        g_dry_run = 0;
        t.entries[0].ino += 1000;  // opened, then found not to be the file looked up
        EXPECT_EQ(-1, swap_extent(-1, 0, 0));
        swap_blocks_info = nullptr;
        std::vector<std::string> names;
        for (const auto& f : files) {
            std::string name = f.second.substr(f.second.rfind('/') + 1);
            if (name.size() >= 15) names.push_back(name);
        }
        names.push_back("/sub/");
        names.push_back("/deeper/");
        for (const std::string& line : logged_since(mark))
            for (const std::string& name : names)
                EXPECT_EQ(std::string::npos, line.find(name)) << line;
    }

    // A key file one bit off decrypts to noise, much of which passes every
    // test of a name; the mounted filesystem knows none of it, so no entry
    // is named and one line says why.
    {
        std::string wrong = master_key();
        wrong[0] ^= 1;
        ASSERT_TRUE(write_fscrypt_key(keys.path(), kDescriptor, wrong));
        size_t mark = log_mark();
        LookupTable t;
        for (const auto& f : files) t.add(f.first);
        EXPECT_EQ(-1, enhance_ncheck(t.data(), t.count));
        for (int i = 0; i < t.count; i++)
            EXPECT_STREQ("", t.entries[i].path) << "inode " << t.entries[i].ino;
        std::vector<std::string> logged = logged_since(mark);
        EXPECT_EQ(1, std::count(logged.begin(), logged.end(), mismatch));
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& m) {
            return m.find("does not name it on the mounted filesystem") != std::string::npos;
        }));
        ASSERT_TRUE(write_fscrypt_key(keys.path(), kDescriptor, master_key()));
    }

    // Without the key no name can be read: each lookup abandons the
    // directory, counts the entry found and leaves its path empty.
    ASSERT_EQ(0, unlink(keys.file(hex(kDescriptor)).c_str()));
    for (const char* rel : {"/enc16/sub/deeper/leaf", "/enc4/sub/n\xc3\xa4me with spaces.txt"}) {
        ext2_ino_t ino = 0;
        for (const auto& f : files)
            if (f.second == rel) ino = f.first;
        ASSERT_NE(0u, ino) << rel;
        size_t mark = log_mark();
        LookupTable none;
        none.add(ino);
        EXPECT_EQ(0, enhance_ncheck(none.data(), none.count)) << rel;
        EXPECT_STREQ("", none.entries[0].path) << rel;
        EXPECT_TRUE(logged_since(mark,
                                 "failed to decrypt filename, errno is " + std::to_string(ENOKEY)))
                << rel;
        EXPECT_TRUE(logged_since(mark, "ext4_decrypt_fname failed, ret is -1")) << rel;
    }
}

}  // namespace
