// The whole-file CRC: its table, its known values, agreement with the
// system's cksum tool once that tool's length and complement are added, holes
// fed without being read, the CRCs of a file's sections combined into the
// whole file's, and a stop request ending it unfinished.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "compact/extent_swap.h"
#include "platform/android_api.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

// Feeds the bytes one at a time from a register of 0 and adds neither length nor complement, which
// is the form cksum_generate returns. Reading each byte as unsigned keeps values from 0x80 up in
// the range 128 to 255.
uint32_t crc_of(const std::string& content) {
    uint32_t crc = 0;
    for (unsigned char c : content) crc = cksum(crc, c);
    return crc;
}

// What POSIX cksum prints: the same CRC continued over the length's bytes,
// least significant first, then complemented.
uint32_t posix_cksum(const std::string& content) {
    uint32_t crc = crc_of(content);
    // A length of 1025 is 0x0401, so 0x01 is fed and then 0x04. The loop stops when no significant
    // byte is left; a length of 0 feeds nothing.
    for (uint64_t n = content.size(); n; n >>= 8) crc = cksum(crc, (unsigned char)(n & 0xFF));
    return ~crc;
}

TEST(CrcTable, EntriesFollowThePolynomialMostSignificantBitFirst) {
    uint32_t table[256];
    crc_init(table);
    EXPECT_EQ(0u, table[0]);
    // Entry 1 is the polynomial itself. Entries 2 and 8 are it shifted left by one and by three,
    // as no bit leaves the register on the way; entry 255 mixes several reductions.
    EXPECT_EQ(0x04C11DB7u, table[1]);
    EXPECT_EQ(0x09823B6Eu, table[2]);
    EXPECT_EQ(0x2608EDB8u, table[8]);
    EXPECT_EQ(0xB1F740B4u, table[255]);
}

TEST(Cksum, KnownContents) {
    struct Case {
        const char* name;
        std::string content;
        uint32_t crc;
    };
    // A zero byte fed to a zero register leaves it at zero, so the empty file and the file with
    // one zero byte share a CRC. The length that posix_cksum adds is what tells them apart.
    const std::vector<Case> cases = {
            {"empty", "", 0},
            {"abc", "abc", 0x2C17398Cu},
            {"one zero byte leaves the register at zero", std::string(1, '\0'), 0},
            {"123456789", "123456789", 0x89A1897Fu},
    };
    TempDir dir("vorta-cksum");
    for (const auto& c : cases) {
        EXPECT_EQ(c.crc, crc_of(c.content)) << c.name;
        std::string path = dir.file("f");
        ASSERT_TRUE(write_file(path, c.content));
        // The start value differs from every expected CRC, so a call that succeeds without storing
        // a result is noticed even where the CRC is 0.
        uint32_t result = 0xDEADBEEF;
        EXPECT_EQ(0, cksum_generate(path.c_str(), &result)) << c.name;
        EXPECT_EQ(c.crc, result) << c.name;
    }
}

TEST(Cksum, AgreesWithTheCksumToolAcrossChunkBoundaries) {
    TempDir dir("vorta-cksum");
    // A fixed seed gives the same bytes on every run, so a failing size can be repeated.
    std::mt19937 rng(7);
    // Sizes around the 1024-byte read chunk and a larger file.
    for (size_t size : {1023u, 1024u, 1025u, 3000u, 200000u}) {
        std::string content(size, '\0');
        for (auto& c : content) c = (char)rng();
        std::string path = dir.file("f" + std::to_string(size));
        ASSERT_TRUE(write_file(path, content));
        uint32_t result = 0;
        ASSERT_EQ(0, cksum_generate(path.c_str(), &result));
        EXPECT_EQ(crc_of(content), result) << size;
        auto r = vorta_test::run_command({"cksum", path});
        ASSERT_EQ(0, r.status);
        // The tool prints the CRC, the length and the name; strtoul stops at the space after the
        // first number. This also checks the test's own byte loop against an outside
        // implementation, which the comparison above cannot do.
        EXPECT_EQ(strtoul(r.out.c_str(), nullptr, 10), posix_cksum(content)) << size;
    }
}

TEST(Cksum, UnreadableFilesFail) {
    TempDir dir("vorta-cksum");
    // The value is a marker: a failed call must leave the caller's result as it was.
    uint32_t result = 12345;
    EXPECT_EQ(-1, cksum_generate(dir.file("missing").c_str(), &result));
    EXPECT_EQ(12345u, result);
    // A directory opens but cannot be read.
    EXPECT_EQ(-1, cksum_generate(dir.path().c_str(), &result));
    EXPECT_EQ(12345u, result);
}

// The zero-byte step as a 32x32 matrix over GF(2), taken from the table
// update itself, and raised to a power by squaring: an independent way to
// continue a CRC over a long run of zeros.
struct Gf2Matrix {
    uint32_t col[32];  // image of each register bit
};

// Multiplies the matrix by a register value: the columns of the set bits are combined with XOR,
// which is addition in GF(2). For v = 5 the result is col[0] ^ col[2].
uint32_t apply(const Gf2Matrix& m, uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++)
        if (v & (1u << i)) r ^= m.col[i];
    return r;
}

// Each column of the product is a applied to the same column of b, so b acts first. The order
// makes no difference below, where both factors are powers of one matrix.
Gf2Matrix multiply(const Gf2Matrix& a, const Gf2Matrix& b) {
    Gf2Matrix m;
    for (int i = 0; i < 32; i++) m.col[i] = apply(a, b.col[i]);
    return m;
}

// Computes step to the power of count in at most 64 rounds. For a count of 5, binary 101, power
// takes up the step for one byte and the step for four. A count of 0 skips the loop and the
// identity returns crc unchanged.
uint32_t zeros_by_matrix(uint32_t crc, uint64_t count) {
    Gf2Matrix step, power;
    for (int i = 0; i < 32; i++) {
        // Feeding a zero byte is linear in the register, so its effect on the 32 single bits
        // describes it for every value.
        step.col[i] = cksum(1u << i, 0);
        power.col[i] = 1u << i;
    }
    for (; count; count >>= 1) {
        if (count & 1) power = multiply(step, power);
        step = multiply(step, step);
    }
    return apply(power, crc);
}

TEST(Cksum, ZerosFedArithmeticallyMatchFeedingThemOneByOne) {
    std::mt19937 rng(3);
    for (uint32_t start : {0u, 1u, 0x80000000u, 0x2C17398Cu, (uint32_t)rng(), (uint32_t)rng()}) {
        uint32_t bytewise = start;
        // The fed count and the bytewise register carry over from one count to the next, so the
        // counts below must stay in ascending order. Each round feeds just the difference, such as
        // 248 more zeros between 7 and 255.
        uint64_t fed = 0;
        for (uint64_t count : {0ull, 1ull, 2ull, 3ull, 4ull, 7ull, 8ull, 255ull, 256ull, 4096ull,
                               65537ull, (1ull << 20) + 3}) {
            for (; fed < count; fed++) bytewise = cksum(bytewise, 0);
            EXPECT_EQ(bytewise, cksum_zeros(start, count)) << start << " " << count;
            EXPECT_EQ(bytewise, zeros_by_matrix(start, count)) << start << " " << count;
        }
    }
    // Long runs agree with the independent matrix method.
    for (uint64_t count : {1ull << 32, (8ull << 30) + 12345, ~0ull})
        EXPECT_EQ(zeros_by_matrix(0x2C17398Cu, count), cksum_zeros(0x2C17398Cu, count)) << count;
}

// Bytes this process has read through read calls so far.
uint64_t bytes_read_so_far() {
    // The rchar counter covers read calls served from the page cache too, so a file just written
    // still counts. Reading this proc file adds a little itself, so callers compare differences
    // against a loose limit.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A file of `size` bytes holding `pieces` (offset, bytes) and holes between.
bool make_sparse(const std::string& path, uint64_t size,
                 const std::vector<std::pair<uint64_t, std::string>>& pieces) {
    android::base::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Setting the length without writing leaves a file that reads as zeros; the ranges no piece
    // covers stay holes where the filesystem supports them.
    if (fd < 0 || ftruncate(fd.get(), (off_t)size) != 0) return false;
    for (const auto& p : pieces)
        if (pwrite(fd.get(), p.second.data(), p.second.size(), (off_t)p.first) !=
            (ssize_t)p.second.size())
            return false;
    // The pieces are flushed before the caller looks at the layout, so it does not depend on
    // writes still pending.
    return fsync(fd.get()) == 0;
}

// Whether the directory's filesystem keeps holes and reports them.
bool holes_reported(const std::string& dir) {
    std::string path = dir + "/probe";
    if (!make_sparse(path, 1 << 24, {{0, "x"}})) return false;
    android::base::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A filesystem that does not track holes reports the end of the file as the first one, here 1
    // << 24. A smaller positive offset therefore shows a real hole, and a failed open or seek
    // gives -1 and answers false.
    off_t hole = lseek(fd.get(), 0, SEEK_HOLE);
    unlink(path.c_str());
    return hole > 0 && hole < (1 << 24);
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = (char)rng();
    return s;
}

TEST(Cksum, SparseFilesGiveTheCrcOfReadingThem) {
    TempDir dir("vorta-cksum-sparse");
    const uint64_t MiB = 1 << 20;
    struct Case {
        const char* name;
        uint64_t size;
        std::vector<std::pair<uint64_t, std::string>> pieces;
    };
    const std::vector<Case> cases = {
            {"only a hole", 3 * MiB + 5, {}},
            {"data then a hole to the end", 2 * MiB + 1, {{0, random_bytes(5000, 1)}}},
            {"a hole then data to the end", 5 * MiB + 77, {{5 * MiB, random_bytes(77, 2)}}},
            {"data, holes and data at odd offsets",
             9 * MiB + 3,
             {{10, random_bytes(4000, 3)},
              {MiB + 4095, random_bytes(9000, 4)},
              {7 * MiB - 1, random_bytes(2, 5)},
              {9 * MiB, random_bytes(3, 6)}}},
            {"data longer than a read chunk, with zeros in it",
             3 * MiB + 17,
             {{0, random_bytes(MiB + 9, 7) + std::string(70000, '\0') + random_bytes(MiB, 8)},
              {3 * MiB, random_bytes(17, 9)}}},
            {"data only, no hole", 4096 * 3 + 1, {{0, random_bytes(4096 * 3 + 1, 10)}}},
            // The CRCs of a file's 64 KiB sections combine into the file's.
            {"one byte past a section", 65537, {{0, random_bytes(65537, 15)}}},
            {"a whole number of sections, data across their boundaries",
             2 * MiB,
             {{65536 - 3, random_bytes(8, 16)},
              {MiB - 70000, random_bytes(140000, 17)},
              {2 * MiB - 100, random_bytes(100, 18)}}},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("f");
        ASSERT_TRUE(make_sparse(path, c.size, c.pieces)) << c.name;
        std::string content = vorta_test::read_file(path);
        ASSERT_EQ(c.size, content.size()) << c.name;
        uint32_t result = 0;
        ASSERT_EQ(0, cksum_generate(path.c_str(), &result)) << c.name;
        EXPECT_EQ(crc_of(content), result) << c.name;
        auto r = vorta_test::run_command({"cksum", path});
        ASSERT_EQ(0, r.status) << c.name;
        EXPECT_EQ(strtoul(r.out.c_str(), nullptr, 10), posix_cksum(content)) << c.name;
    }
}

// An 8 GiB file with a few data blocks: only those are read.
TEST(Cksum, HolesAreNotRead) {
    TempDir dir("vorta-cksum-sparse");
    if (!holes_reported(dir.path())) GTEST_SKIP() << "the temporary directory keeps no holes";
    const uint64_t size = 8ull << 30;
    const std::vector<std::pair<uint64_t, std::string>> pieces = {
            {0, random_bytes(4096, 11)},
            {(3ull << 30) + 123, random_bytes(5000, 12)},
            // Across a boundary of the sections such a file is combined from.
            {(4ull << 30) - 2000, random_bytes(5000, 14)},
            {size - 4096, random_bytes(4096, 13)},
    };
    std::string path = dir.file("big");
    ASSERT_TRUE(make_sparse(path, size, pieces));

    uint32_t expected = 0;
    uint64_t at = 0;
    for (const auto& p : pieces) {
        expected = zeros_by_matrix(expected, p.first - at);
        for (unsigned char c : p.second) expected = cksum(expected, c);
        at = p.first + p.second.size();
    }
    expected = zeros_by_matrix(expected, size - at);

    uint64_t before = bytes_read_so_far();
    uint32_t result = 0;
    ASSERT_EQ(0, cksum_generate(path.c_str(), &result));
    uint64_t read = bytes_read_so_far() - before;
    EXPECT_EQ(expected, result);
    // The data is 18 KiB; reading the holes would be 8 GiB.
    EXPECT_LT(read, 1u << 20);
}

TEST(Cksum, AStopRequestLeavesItUnfinished) {
    TempDir dir("vorta-cksum");
    std::string path = dir.file("f");
    ASSERT_TRUE(write_file(path, random_bytes(3 << 20, 14)));
    // The flag is set before the call, so the stop must be noticed during the reading: less than 1
    // MiB of the 3 MiB may be read, and no partial CRC may reach result.
    g_stop_flag = 1;
    uint64_t before = bytes_read_so_far();
    uint32_t result = 12345;
    int ret = cksum_generate(path.c_str(), &result);
    uint64_t read = bytes_read_so_far() - before;
    // The flag is global; it is cleared before the checks so that no later checksum in this
    // process is stopped by it.
    g_stop_flag = 0;
    EXPECT_EQ(-1, ret);
    EXPECT_EQ(12345u, result);
    EXPECT_LT(read, 1u << 20);
}

}  // namespace

// The word-at-a-time update gives what the byte loop gives, for every
// length around its 16-byte step and from every alignment of the buffer.
TEST(Cksum, BufferUpdateMatchesTheByteLoop) {
    std::mt19937 rng(11);
    std::vector<unsigned char> data(4096 + 64);
    for (auto& b : data) b = (unsigned char)rng();
    for (size_t align = 0; align < 16; align++) {
        for (size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 127u, 128u, 129u,
                           191u, 192u, 200u, 1027u, 4096u}) {
            uint32_t start = (uint32_t)rng();
            uint32_t expect = start;
            for (size_t i = 0; i < len; i++) expect = cksum(expect, data[align + i]);
            EXPECT_EQ(expect, cksum_update(start, data.data() + align, len))
                    << "align " << align << " len " << len;
        }
    }
}
