// The whole-file CRC: its table, its known values, and agreement with the
// system's cksum tool once that tool's length and complement are added.

#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "compact/extent_swap.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

uint32_t crc_of(const std::string& content) {
    uint32_t crc = 0;
    for (unsigned char c : content) crc = cksum(crc, c);
    return crc;
}

// What POSIX cksum prints: the same CRC continued over the length's bytes,
// least significant first, then complemented.
uint32_t posix_cksum(const std::string& content) {
    uint32_t crc = crc_of(content);
    for (uint64_t n = content.size(); n; n >>= 8) crc = cksum(crc, (unsigned char)(n & 0xFF));
    return ~crc;
}

TEST(CrcTable, EntriesFollowThePolynomialMostSignificantBitFirst) {
    uint32_t table[256];
    crc_init(table);
    EXPECT_EQ(0u, table[0]);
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
        uint32_t result = 0xDEADBEEF;
        EXPECT_EQ(0, cksum_generate(path.c_str(), &result)) << c.name;
        EXPECT_EQ(c.crc, result) << c.name;
    }
}

TEST(Cksum, AgreesWithTheCksumToolAcrossChunkBoundaries) {
    TempDir dir("vorta-cksum");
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
        EXPECT_EQ(strtoul(r.out.c_str(), nullptr, 10), posix_cksum(content)) << size;
    }
}

TEST(Cksum, UnreadableFilesFail) {
    TempDir dir("vorta-cksum");
    uint32_t result = 12345;
    EXPECT_EQ(-1, cksum_generate(dir.file("missing").c_str(), &result));
    EXPECT_EQ(12345u, result);
    // A directory opens but cannot be read.
    EXPECT_EQ(-1, cksum_generate(dir.path().c_str(), &result));
    EXPECT_EQ(12345u, result);
}

}  // namespace
