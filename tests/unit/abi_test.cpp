// What the code assumes about the target's types and the kernel's view of
// the request records, checked in the compiled binary itself: this suite
// also runs as 32-bit ARM code, where long and pointers are 32 bits while
// block numbers, offsets and the records' 64-bit members stay 64 bits.

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <ext2fs/ext2fs.h>

#include <string>
#include <type_traits>
#include <vector>

#include "android_log_capture.h"
#include "logging/logger.h"
#include "platform/ext4_requests.h"
#include "test_support.h"

using namespace vorta;

namespace {

// One field as the kernel reads it: `width` bytes at `offset`, little-endian.
struct WireField {
    const char* name;
    size_t offset;
    size_t width;
    uint64_t value;
};

uint64_t read_le(const unsigned char* bytes, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i > 0; i--) v = (v << 8) | bytes[i - 1];
    return v;
}

// Checks the record's size and that each field lies whole at its offset;
// every byte no field covers must be zero, as the kernel sees a record the
// caller zero-filled.
template <typename Record>
void expect_wire_layout(const Record& record, size_t size, const std::vector<WireField>& fields) {
    ASSERT_EQ(size, sizeof(Record));
    unsigned char bytes[sizeof(Record)];
    memcpy(bytes, &record, sizeof(Record));
    std::vector<bool> covered(sizeof(Record), false);
    for (const auto& f : fields) {
        ASSERT_LE(f.offset + f.width, sizeof(Record)) << f.name;
        EXPECT_EQ(f.value, read_le(bytes + f.offset, f.width)) << f.name;
        for (size_t i = 0; i < f.width; i++) covered[f.offset + i] = true;
    }
    for (size_t i = 0; i < sizeof(Record); i++) {
        if (!covered[i]) {
            EXPECT_EQ(0, bytes[i]) << "byte " << i << " should be zero";
        }
    }
}

// Values whose four 16-bit quarters all differ, so a field that lands
// shifted, truncated or in the other word order reads differently.
const uint64_t kWide1 = 0x0123456789abcdefULL;
const uint64_t kWide2 = 0xfedcba9876543210ULL;
const uint64_t kWide3 = 0x1122334455667788ULL;
const uint64_t kWide4 = 0x8877665544332211ULL;

}  // namespace

TEST(AbiTest, MoveExtentRecordAsTheKernelReadsIt) {
    move_extent r = {};
    r.donor_fd = 0xa1b2c3d4;
    r.orig_start = kWide1;
    r.donor_start = kWide2;
    r.len = kWide3;
    r.moved_len = kWide4;
    expect_wire_layout(r, 40,
                       {{"reserved", 0, 4, 0},
                        {"donor_fd", 4, 4, 0xa1b2c3d4},
                        {"orig_start", 8, 8, kWide1},
                        {"donor_start", 16, 8, kWide2},
                        {"len", 24, 8, kWide3},
                        {"moved_len", 32, 8, kWide4}});
}

TEST(AbiTest, DefragRangeRecordAsTheKernelReadsIt) {
    ext4_defrag_range r = {};
    r.free_start = kWide1;
    r.free_end = kWide2;
    r.used_start = kWide3;
    r.used_end = kWide4;
    r.length = 0x01020304;
    r.group = 0xf1f2f3f4;
    expect_wire_layout(r, 40,
                       {{"free_start", 0, 8, kWide1},
                        {"free_end", 8, 8, kWide2},
                        {"used_start", 16, 8, kWide3},
                        {"used_end", 24, 8, kWide4},
                        {"length", 32, 4, 0x01020304},
                        {"group", 36, 4, 0xf1f2f3f4}});
}

TEST(AbiTest, DonorAllocationRecordAsTheKernelReadsIt) {
    ext4_donor_alloc r = {};
    r.mode = EXT4_DONOR_ALLOC_MODE;
    r.offset = kWide1;
    r.len = kWide2;
    r.group = 0xa0b0c0d0;
    r.goal = 0x0a0b0c0d;
    // Bytes 4 to 7 are never written: they must stay as zero-filled.
    expect_wire_layout(r, 32,
                       {{"mode", 0, 4, 0x80},
                        {"offset", 8, 8, kWide1},
                        {"len", 16, 8, kWide2},
                        {"group", 24, 4, 0xa0b0c0d0},
                        {"goal", 28, 4, 0x0a0b0c0d}});
}

TEST(AbiTest, NameDecryptionRecordAsTheKernelReadsIt) {
    ext4_encrypt_fname r = {};
    for (size_t i = 0; i < FSCRYPT_CONTEXT_SIZE; i++) r.context[i] = (uint8_t)(0x40 + i);
    r.encrypted.name[0] = 0xe1;
    r.encrypted.name[FSCRYPT_NAME_MAX - 1] = 0xe2;
    r.encrypted.len = 255;
    r.plain.name[0] = 0xd1;
    r.plain.name[FSCRYPT_NAME_MAX - 1] = 0xd2;
    r.plain.len = 0x01020304;
    std::vector<WireField> fields;
    for (size_t i = 0; i < FSCRYPT_CONTEXT_SIZE; i++) {
        fields.push_back({"context", i, 1, 0x40 + i});
    }
    fields.push_back({"stored name, first byte", 28, 1, 0xe1});
    fields.push_back({"stored name, last byte", 28 + 255, 1, 0xe2});
    fields.push_back({"stored name length", 284, 4, 255});
    fields.push_back({"plain name, first byte", 288, 1, 0xd1});
    fields.push_back({"plain name, last byte", 288 + 255, 1, 0xd2});
    fields.push_back({"plain name length", 544, 4, 0x01020304});
    expect_wire_layout(r, 548, fields);
}

TEST(AbiTest, FilesystemTypeWidths) {
    // Block numbers and offsets are 64 bits everywhere; long and errcode_t
    // follow the target (32 bits on ARM), which is why errors print with %ld
    // and blocks with %llu after a cast.
    EXPECT_EQ(8u, sizeof(blk64_t));
    EXPECT_EQ(4u, sizeof(blk_t));
    EXPECT_EQ(4u, sizeof(dgrp_t));
    EXPECT_EQ(4u, sizeof(ext2_ino_t));
    EXPECT_EQ(8u, sizeof(off_t));  // -D_FILE_OFFSET_BITS=64 is in effect
    EXPECT_EQ(8u, sizeof(off64_t));
    EXPECT_EQ(8u, sizeof(unsigned long long));
    EXPECT_TRUE((std::is_same<errcode_t, long>::value));
#if defined(__arm__)
    EXPECT_EQ(4u, sizeof(long));
    EXPECT_EQ(4u, sizeof(void*));
#endif
}

TEST(AbiTest, PrintfOfBlocksAndErrorCodes) {
    struct Case {
        unsigned long long block;
        const char* text;
    };
    const Case blocks[] = {
            {0, "0"},
            {UINT32_MAX, "4294967295"},
            {(unsigned long long)UINT32_MAX + 1, "4294967296"},
            {0x123456789abULL, "1250999896491"},
            {UINT64_MAX, "18446744073709551615"},
    };
    char buf[64];
    for (const auto& c : blocks) {
        blk64_t block = c.block;
        snprintf(buf, sizeof(buf), "%llu", (unsigned long long)block);
        EXPECT_STREQ(c.text, buf);
    }

    // The library's codes are positive and below 2^31, so %ld prints the
    // same number on 32 and 64 bits.
    const struct {
        errcode_t code;
        const char* text;
    } errors[] = {
            {EXT2_ET_BASE, "2133571328"},
            {EXT2_ET_BAD_MAGIC, "2133571347"},
            {EXT2_ET_SHORT_READ, "2133571364"},
            {-1, "-1"},
    };
    for (const auto& e : errors) {
        EXPECT_GE((long long)LONG_MAX, (long long)e.code);
        snprintf(buf, sizeof(buf), "%ld", e.code);
        EXPECT_STREQ(e.text, buf);
    }
}

namespace {

class QuietLogger : public LoggerBase {
  public:
    QuietLogger() : LoggerBase("abi", 1) {}
    void saveCsvInner(std::ofstream&) override {}
};

}  // namespace

TEST(AbiTest, LogCallPassesMixedWidthArguments) {
    // On ARM a 64-bit variadic argument takes an even register pair or an
    // 8-aligned stack slot after 32-bit ones; the log call forwards all of
    // them to the formatter. Enough arguments to spill onto the stack.
    vorta_test::TempDir props("vorta-props");
    setenv("VORTA_PROPERTY_DIR", props.path().c_str(), 1);
    {
        vorta_test::AndroidLogCapture quiet;  // what reaches the Android log is not looked at
        QuietLogger logger;
        logger.logLevel = LOG_PRIO_ERROR + 1;  // keep only, write nothing
        dgrp_t group = 7;
        blk64_t first = (blk64_t)UINT32_MAX + 2;
        errcode_t err = EXT2_ET_SHORT_READ;
        uint32_t length = 130;
        blk64_t last = UINT64_MAX;
        logger.log(LOG_PRIO_ERROR, "group %u block %llu err %ld len %u block %llu %s %d", group,
                   (unsigned long long)first, err, length, (unsigned long long)last, "end", -5);
        ASSERT_EQ(1u, logger.getFirstLogs().size());
        EXPECT_EQ(
                "group 7 block 4294967297 err 2133571364 len 130 block 18446744073709551615 end -5",
                logger.getFirstLogs()[0].message);
    }
    unsetenv("VORTA_PROPERTY_DIR");
}
