// The kernel request records must have the kernel's layout on every target
// (these tests also run as 32-bit ARM code), and the request codes must
// encode the records' sizes and directions.

#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "platform/ext4_requests.h"
#include "platform/standin/standin.h"
#include "test_support.h"

using namespace vorta;

TEST(Ext4RequestsTest, RecordLayouts) {
    struct Field {
        const char* name;
        size_t offset, expected;
    };
    const std::vector<Field> fields = {
            {"move_extent size", sizeof(move_extent), 40},
            {"move_extent.donor_fd", offsetof(move_extent, donor_fd), 4},
            {"move_extent.orig_start", offsetof(move_extent, orig_start), 8},
            {"move_extent.donor_start", offsetof(move_extent, donor_start), 16},
            {"move_extent.len", offsetof(move_extent, len), 24},
            {"move_extent.moved_len", offsetof(move_extent, moved_len), 32},
            {"defrag range size", sizeof(ext4_defrag_range), 40},
            {"free_start", offsetof(ext4_defrag_range, free_start), 0},
            {"free_end", offsetof(ext4_defrag_range, free_end), 8},
            {"used_start", offsetof(ext4_defrag_range, used_start), 16},
            {"used_end", offsetof(ext4_defrag_range, used_end), 24},
            {"length", offsetof(ext4_defrag_range, length), 32},
            {"group", offsetof(ext4_defrag_range, group), 36},
            {"donor alloc size", sizeof(ext4_donor_alloc), 32},
            {"mode", offsetof(ext4_donor_alloc, mode), 0},
            {"offset", offsetof(ext4_donor_alloc, offset), 8},
            {"len", offsetof(ext4_donor_alloc, len), 16},
            {"alloc group", offsetof(ext4_donor_alloc, group), 24},
            {"goal", offsetof(ext4_donor_alloc, goal), 28},
            {"name decryption size", sizeof(ext4_encrypt_fname), 548},
            {"stored name", offsetof(ext4_encrypt_fname, encrypted), 28},
            {"stored name length",
             offsetof(ext4_encrypt_fname, encrypted) + offsetof(fscrypt_name_buf, len), 284},
            {"plain name", offsetof(ext4_encrypt_fname, plain), 288},
            {"plain name length",
             offsetof(ext4_encrypt_fname, plain) + offsetof(fscrypt_name_buf, len), 544},
    };
    for (const auto& f : fields) EXPECT_EQ(f.expected, f.offset) << f.name;
}

TEST(Ext4RequestsTest, CodesEncodeTheRecords) {
    struct Code {
        const char* name;
        unsigned long code, expected;
    };
    const std::vector<Code> codes = {
            {"extent move", EXT4_IOC_MOVE_EXT_CODE, _IOWR('f', 15, move_extent)},
            {"get defrag range", EXT4_IOC_GET_DEFRAG_RANGE, _IOWR('f', 22, ext4_defrag_range)},
            {"donor allocation", EXT4_IOC_ALLOC_DONOR, _IOW('f', 23, ext4_donor_alloc)},
            {"name decryption", EXT4_IOC_DECRYPT_FNAME, _IOWR('f', 28, ext4_encrypt_fname)},
    };
    for (const auto& c : codes) EXPECT_EQ(c.expected, c.code) << c.name;
}

TEST(Ext4RequestsTest, SyncFileRange) {
    vorta_test::TempDir dir("vorta-requests");
    std::string path = dir.file("data");
    android::base::unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    std::string data(3 * 4096, 'd');
    ASSERT_EQ((ssize_t)data.size(), write(fd.get(), data.data(), data.size()));

    // The 64-bit offset and count must reach the kernel whole, also where
    // they travel in register pairs.
    EXPECT_EQ(0, vorta::sync_file_range(fd.get(), 4096, 8192, 7));
    EXPECT_EQ(0, vorta::sync_file_range(fd.get(), 1ll << 40, 1ll << 33, 7));

    errno = 0;
    EXPECT_EQ(-1, vorta::sync_file_range(fd.get(), -4096, 4096, 7));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, vorta::sync_file_range(fd.get(), 0, 4096, 0x100));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, vorta::sync_file_range(-1, 0, 4096, 7));
    EXPECT_EQ(EBADF, errno);
}

// Only ENOTTY from the kernel hands a request to the stand-in; any other
// answer comes back as the kernel gave it. (Under qemu-user, which answers
// unknown ioctls itself, that answer is ENOSYS.)
TEST(Ext4RequestsTest, KernelAnswersPassThrough) {
    vorta_test::TempDir dir("vorta-requests");
    android::base::unique_fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    struct Case {
        const char* name;
        int fd;
        unsigned long request;
    };
    const unsigned long unknown = _IOWR('f', 99, ext4_defrag_range);
    const std::vector<Case> cases = {
            {"unknown request", fd.get(), unknown},
            {"bad descriptor", -1, EXT4_IOC_GET_DEFRAG_RANGE},
            {"bad descriptor, donor request", -1, EXT4_IOC_ALLOC_DONOR},
    };
    for (const auto& c : cases) {
        ext4_defrag_range record = {};
        errno = 0;
        int direct = ioctl(c.fd, c.request, &record);
        int kernel_errno = errno;
        ASSERT_EQ(-1, direct) << c.name;
        record.group = 7;
        errno = 0;
        EXPECT_EQ(-1, ext4_vendor_request(c.fd, c.request, &record)) << c.name;
        EXPECT_EQ(kernel_errno, errno) << c.name;
        EXPECT_EQ(7u, record.group) << c.name;
        EXPECT_EQ(0u, record.length) << c.name;
    }
}
