// The filesystem handle as libext2fs fills it, read through the members that
// lie after its time_t: on 32-bit targets the tool is built with 64-bit time
// while the library keeps 32-bit time, and a member read at a shifted offset
// would give another value than the one the library computed.

#include <ext2fs/ext2fs.h>
#include <string.h>

#include <string>

#include "test_support.h"

using vorta_test::TempDir;

namespace {

TEST(Ext2fsLayout, MembersAfterTheHandlesTimeAreTheLibrarys) {
    TempDir dir("vorta-layout");
    std::string image = dir.file("img");
    // Clusters of 16 blocks and checksummed metadata: both values are
    // computed by the library at open and sit after the time member.
    ASSERT_TRUE(vorta_test::make_ext4_image(
            image, 64, {"-b", "4096", "-O", "bigalloc,metadata_csum", "-C", "65536"}));
    ext2_filsys fs = nullptr;
    ASSERT_EQ(0, ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs));
    EXPECT_EQ(4, fs->cluster_ratio_bits);
    EXPECT_EQ(16, EXT2FS_CLUSTER_RATIO(fs));
    EXPECT_EQ(ext2fs_crc32c_le(~0U, fs->super->s_uuid, sizeof(fs->super->s_uuid)), fs->csum_seed);
    EXPECT_EQ(nullptr, fs->priv_data);
    // The library reads the bitmaps in the form a caller chose here.
    fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    EXPECT_EQ(0, ext2fs_read_block_bitmap(fs));
    EXPECT_EQ(0, ext2fs_close(fs));
}

}  // namespace
