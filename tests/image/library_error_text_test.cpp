// Failures of the filesystem library keep their own line with the bare
// code, and the line after it says in the library's own words what the code
// means: in the name lookup, the encrypted-name check and the free-space
// scan.

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <ext2fs/ext2fs.h>

#include "android_log_capture.h"
#include "fraginfo/frag_info_internal.h"
#include "logging/log.h"
#include "lookup/fscrypt.h"
#include "lookup/group_scan.h"
#include "lookup/ncheck.h"
#include "ncheck_fixture.h"
#include "platform/android_log.h"
#include "run/shared/ext2_error.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

// The kept message right after `line`, or "<none>".
std::string line_after(const std::vector<std::string>& logs, const std::string& line) {
    auto it = std::find(logs.begin(), logs.end(), line);
    if (it == logs.end()) return "<" + line + " not logged>";
    return ++it == logs.end() ? "<none>" : *it;
}

std::string code(errcode_t c) { return std::to_string((long)c); }

TEST(LibraryErrorText, TextOfCodes) {
    EXPECT_STREQ("Inode checksum does not match inode",
                 ext2_error_text(EXT2_ET_INODE_CSUM_INVALID));
    EXPECT_STREQ("Filesystem has unexpected block size",
                 ext2_error_text(EXT2_ET_UNEXPECTED_BLOCK_SIZE));
    EXPECT_STREQ("No such file or directory", ext2_error_text(ENOENT));
}

// One image with a damaged inode in its only group: every scan meets it.
class LookupErrors : public ::testing::Test {
  protected:
    TempDir dir{"vorta-liberr"};
    std::string image = dir.file("img");
    void SetUp() override {
        ASSERT_TRUE(vorta_test::make_ext4_image(
                image, 12, {"-b", "1024", "-g", "1024", "-N", "192", "-O", "metadata_csum"}));
        vorta_test::debugfs_script(image, {"sif <11> checksum 0x1234"});
        release_check_cache();
        create_check_cache();
    }
    void TearDown() override { release_check_cache(); }
};

TEST_F(LookupErrors, NameLookupAndEncryptedNames) {
    vorta_test::RunFilesystem fs(image);
    ASSERT_TRUE(fs.ok());
    const std::string doing =
            "error while doing inode scan, retval is " + code(EXT2_ET_INODE_CSUM_INVALID);
    const std::string meaning = "ext2fs error " + code(EXT2_ET_INODE_CSUM_INVALID) +
                                ": Inode checksum does not match inode";

    vorta_test::LookupTable lookup;
    lookup.add(50);  // never found, so the scan goes on to the damaged inode
    log.log(LOG_PRIO_VERBOSE, "-- ncheck --");
    EXPECT_EQ(-1, enhance_ncheck(lookup.data(), lookup.count));
    EXPECT_EQ(meaning, line_after(vorta_test::logged_after("-- ncheck --"), doing));

    log.log(LOG_PRIO_VERBOSE, "-- fscrypt --");
    EXPECT_EQ(0, ext2fs_is_dir_encrypted(100000));
    EXPECT_EQ("ext2fs error " + code(EXT2_ET_BAD_INODE_NUM) + ": Illegal inode number",
              line_after(vorta_test::logged_after("-- fscrypt --"),
                         "ext2fs_read_inode error, ret is " + code(EXT2_ET_BAD_INODE_NUM) +
                                 ", dir is 100000"));
}

TEST(LibraryErrorText, FreeSpaceScan) {
    TempDir dir("vorta-liberr");
    std::string junk = dir.file("junk");
    ASSERT_TRUE(vorta_test::write_file(junk, std::string(1 << 20, 'j')));
    vorta_test::AndroidLogCapture capture;
    free_blocks_info info;
    EXPECT_EQ((int)(EXT2_ET_BAD_MAGIC + FREE_FRAG_OPEN_ERROR_BASE),
              get_free_frag_of(junk.c_str(), info));
    const auto& lines = capture.lines();
    std::string opening =
            "error while opening filesystem: " + junk + ". error " + code(EXT2_ET_BAD_MAGIC);
    auto it = std::find_if(lines.begin(), lines.end(), [&](const vorta_test::AndroidLogLine& l) {
        return l.message == opening;
    });
    ASSERT_NE(lines.end(), it);
    ASSERT_NE(lines.end(), it + 1);
    EXPECT_EQ("ext2fs error " + code(EXT2_ET_BAD_MAGIC) + ": Bad magic number in super-block",
              (it + 1)->message);
    EXPECT_EQ(ANDROID_LOG_ERROR, (it + 1)->priority);
}

}  // namespace
