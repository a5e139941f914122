// The request codes must encode the records' sizes and directions on every
// target (these tests also run as 32-bit ARM code), the range write-back must
// get its 64-bit arguments whole, and only ENOTTY from the kernel reaches the
// stand-ins.

#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "platform/android_api.h"
#include "platform/ext4_requests.h"
#include "standin/standin.h"
#include "test_support.h"

using namespace vorta;

// Each code is worked out here from its record's type, so a record that
// changes size no longer matches the code the kernel is sent. The codes
// must also pass through ioctl's unsigned long unchanged: 32 bits on ARM,
// and no sign extension on 64 bits.
TEST(Ext4RequestsTest, CodesAreDerivedFromTheRecordSizes) {
    struct Code {
        const char* name;
        unsigned long code, derived;
    };
    const std::vector<Code> codes = {
            {"extent move", EXT4_IOC_MOVE_EXT_CODE, _IOWR('f', 15, move_extent)},
            {"get defrag range", EXT4_IOC_GET_DEFRAG_RANGE, _IOWR('f', 22, ext4_defrag_range)},
            {"donor allocation", EXT4_IOC_ALLOC_DONOR, _IOW('f', 23, ext4_donor_alloc)},
            {"name decryption", EXT4_IOC_DECRYPT_FNAME, _IOWR('f', 28, ext4_encrypt_fname)},
    };
    for (const auto& c : codes) {
        EXPECT_EQ(c.derived, c.code) << c.name;
        EXPECT_EQ(0UL, c.code >> 31 >> 1) << c.name;
    }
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
    EXPECT_EQ(0, vorta::sync_byte_range(fd.get(), 4096, 8192, 7));
    EXPECT_EQ(0, vorta::sync_byte_range(fd.get(), 1ll << 40, 1ll << 33, 7));

    errno = 0;
    EXPECT_EQ(-1, vorta::sync_byte_range(fd.get(), -4096, 4096, 7));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, vorta::sync_byte_range(fd.get(), 0, 4096, 0x100));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, vorta::sync_byte_range(-1, 0, 4096, 7));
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

namespace {

unsigned g_table_ranges = 0, g_table_donors = 0;

int table_range(void*, int, ext4_defrag_range*) {
    g_table_ranges++;
    return 0;
}
int table_donor(void*, int, ext4_donor_alloc*) {
    g_table_donors++;
    return 0;
}
int table_fname(void*, int, ext4_encrypt_fname*) { return 0; }

}  // namespace

// A request the kernel refused once goes to the installed table without
// asking the kernel again (a bad descriptor, which the kernel would refuse
// with EBADF, shows which one answers), each request on its own, until a
// table is installed anew.
TEST(Ext4RequestsTest, ARequestTheKernelRefusedGoesStraightToTheTable) {
    vorta_test::TempDir dir("vorta-requests");
    android::base::unique_fd fd(open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ext4_defrag_range range = {};
    errno = 0;
    ASSERT_EQ(-1, ioctl(fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range));
    if (errno != ENOTTY) GTEST_SKIP() << "this kernel answers " << strerror(errno);
    const vendor_request_table table = {nullptr, table_range, table_donor, table_fname, nullptr};
    g_table_ranges = g_table_donors = 0;
    set_vendor_request_table(&table);
    EXPECT_EQ(0, ext4_vendor_request(fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range));
    EXPECT_EQ(0, ext4_vendor_request(-1, EXT4_IOC_GET_DEFRAG_RANGE, &range));
    EXPECT_EQ(2u, g_table_ranges);
    ext4_donor_alloc alloc = {};
    errno = 0;
    EXPECT_EQ(-1, ext4_vendor_request(-1, EXT4_IOC_ALLOC_DONOR, &alloc));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(0u, g_table_donors);
    set_vendor_request_table(&table);
    errno = 0;
    EXPECT_EQ(-1, ext4_vendor_request(-1, EXT4_IOC_GET_DEFRAG_RANGE, &range));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(2u, g_table_ranges);
    set_vendor_request_table(nullptr);
}

namespace {

// What the fake kernel of the probe knows; a request it knows refuses the
// missing record with EFAULT, the others answer ENOTTY.
struct known_requests {
    bool range, donor, fsmap;
};
known_requests g_known;
std::vector<unsigned long> g_probed;

int probe_answer(int, unsigned long request, void* record) {
    g_probed.push_back(request);
    bool known = (request == EXT4_IOC_GET_DEFRAG_RANGE && g_known.range) ||
                 (request == EXT4_IOC_ALLOC_DONOR && g_known.donor) ||
                 (request == FS_IOC_GETFSMAP && g_known.fsmap);
    errno = record ? EINVAL : known ? EFAULT : ENOTTY;
    return -1;
}

}  // namespace

// The start's probe: the vendor requests serve whenever the kernel has them
// (GETFSMAP is then not even asked about), the stand-ins only without them
// and with the live map, and a kernel with neither, or with half of the
// vendor pair, serves nothing.
TEST(Ext4RequestsTest, ProbeFindsWhichRequestsServe) {
    struct Case {
        const char* name;
        known_requests known;
        ext4_request_source want;
        bool fsmap_asked;
    };
    const std::vector<Case> cases = {
            {"vendor kernel, 3.18 to 4.9", {true, true, false}, EXT4_REQUESTS_VENDOR, false},
            {"vendor kernel with GETFSMAP", {true, true, true}, EXT4_REQUESTS_VENDOR, false},
            {"stock kernel, 4.12 on", {false, false, true}, EXT4_REQUESTS_STANDINS, true},
            {"stock kernel before 4.12", {false, false, false}, EXT4_REQUESTS_NONE, true},
            {"range request only", {true, false, true}, EXT4_REQUESTS_PARTIAL, false},
            {"donor request only", {false, true, false}, EXT4_REQUESTS_PARTIAL, false},
    };
    set_vendor_request_for_tests(probe_answer);
    for (const auto& c : cases) {
        g_known = c.known;
        g_probed.clear();
        EXPECT_EQ(c.want, probe_ext4_requests(10, 11)) << c.name;
        bool asked = false;
        for (unsigned long r : g_probed) asked = asked || r == FS_IOC_GETFSMAP;
        EXPECT_EQ(c.fsmap_asked, asked) << c.name;
    }
    set_vendor_request_for_tests(nullptr);
}

// The probe issues each request without a record, so it cannot change
// anything; on this machine's kernel (no vendor requests) a regular file
// knows none of them.
TEST(Ext4RequestsTest, ProbeOfARealFileChangesNothing) {
    vorta_test::TempDir dir("vorta-probe");
    std::string path = dir.path() + "/f";
    android::base::unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    errno = 0;
    bool offered = ext4_request_offered(fd.get(), EXT4_IOC_ALLOC_DONOR);
    int err = errno;
    struct stat st;
    ASSERT_EQ(0, fstat(fd.get(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0, st.st_blocks);
    // qemu-user answers an ioctl it does not know with ENOSYS, which the
    // probe takes for a request the kernel knows.
    if (err != ENOSYS) {
        EXPECT_FALSE(offered) << strerror(err);
    }
}

// The page-cache figures asked without a mapping agree with what mincore
// finds through one, over ranges of cached, absent and mixed pages and past
// the file's end; and the residency test answers the same whichever way it
// is told (a kernel without the call answers through the mapping).
TEST(Ext4RequestsTest, CachedPagesAgreeWithTheMappingsResidency) {
    const long page = sysconf(_SC_PAGESIZE);
    vorta_test::TempDir dir("vorta-requests");
    android::base::unique_fd fd(open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    const size_t pages = 8;
    std::string data(pages * (size_t)page, 'c');
    ASSERT_EQ((ssize_t)data.size(), write(fd.get(), data.data(), data.size()));
    ASSERT_EQ(0, fsync(fd.get()));
    ASSERT_EQ(0, posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED));
    ASSERT_EQ(0, posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM));
    std::vector<char> buf((size_t)page);
    for (int p : {1, 5}) ASSERT_EQ(page, pread(fd.get(), buf.data(), buf.size(), p * page));

    void* map = mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(MAP_FAILED, map);
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(0, mincore(map, data.size(), resident.data()));
    munmap(map, data.size());
    auto resident_in = [&](size_t first, size_t count) {
        uint64_t n = 0;
        for (size_t p = first; p < first + count && p < pages; p++) n += resident[p] & 1;
        return n;
    };

    struct Case {
        const char* name;
        size_t first, count;  // pages
    };
    const std::vector<Case> cases = {
            {"the whole file", 0, pages},   {"one cached page", 1, 1}, {"one absent page", 2, 1},
            {"absent pages", 2, 3},         {"mixed pages", 4, 3},     {"past the end", pages, 4},
            {"over the end", pages - 3, 6},
    };
    uint64_t unused = 0;
    errno = 0;
    bool told = cached_pages_in_range(fd.get(), 0, (uint64_t)page, &unused) == 0;
    int err = errno;
    for (const auto& c : cases) {
        off64_t offset = (off64_t)(c.first * (size_t)page);
        uint64_t bytes = c.count * (uint64_t)page;
        if (told) {
            uint64_t n = 99;
            ASSERT_EQ(0, cached_pages_in_range(fd.get(), offset, bytes, &n)) << c.name;
            EXPECT_EQ(resident_in(c.first, c.count), n) << c.name;
        }
        EXPECT_EQ(resident_in(c.first, c.count) != 0,
                  range_has_cached_page(fd.get(), offset, (size_t)bytes))
                << c.name;
    }
    if (!told) {
        EXPECT_EQ(ENOSYS, err) << strerror(err);
    }
}
