// The live map of a loop-mounted ext4 (GETFSMAP): a range that begins or
// ends inside a record gets only its own part of it, and a range over two
// groups reads as each group's map does, with every block of file data
// shown as file space.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <android-base/unique_fd.h>

#include "standin/ext4_live_map.h"
#include "test_support.h"

using android::base::unique_fd;
using namespace vorta;
using vorta_test::LoopMount;
using vorta_test::TempDir;

namespace {

class LiveMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        // Four groups of 16 MiB; the file's data fills most of a group, a
        // small file after it leaves free space to its right.
        ASSERT_TRUE(vorta_test::make_ext4_image(dir.file("img"), 64,
                                                {"-b", "4096", "-g", "4096", "-N", "256"}));
        mount.reset(new LoopMount(dir.file("img"), dir.file("mnt")));
        ASSERT_TRUE(mount->ok());
        big = mount->mount_point() + "/big";
        ASSERT_TRUE(vorta_test::write_file(big, std::string(20 << 20, 'b')));
        ASSERT_TRUE(
                vorta_test::write_file(mount->mount_point() + "/small", std::string(8192, 's')));
        sync();
        ASSERT_EQ(0, ext2fs_open(mount->device().c_str(), 0, 0, 0, unix_io_manager, &fs));
        fd.reset(open(mount->mount_point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
    }
    void TearDown() override {
        fd.reset();
        if (fs) ext2fs_close_free(&fs);
        mount.reset();
    }

    // The kind of every block from `base` on, from the maps of whole groups.
    std::vector<MapKind> kinds(uint64_t base, uint64_t count) {
        std::vector<MapKind> out;
        for (uint32_t g = 0; g < fs->group_desc_count; g++) {
            uint64_t gbase, gcount;
            std::vector<MapSegment> map;
            EXPECT_TRUE(group_geometry(fs, g, &gbase, &gcount));
            EXPECT_EQ(0, read_live_map(fs, fd.get(), gbase, gcount, &map));
            for (const auto& s : map)
                for (uint64_t b = gbase + s.start; b < gbase + s.start + s.len; b++)
                    if (b >= base && b < base + count) out.push_back(s.kind);
        }
        return out;
    }

    // Reads [base, base + count) and checks that its segments tile the
    // range from 0 and give each block the kind the group maps give it.
    void expect_map(uint64_t base, uint64_t count) {
        SCOPED_TRACE("blocks " + std::to_string(base) + " + " + std::to_string(count));
        std::vector<MapSegment> map;
        ASSERT_EQ(0, read_live_map(fs, fd.get(), base, count, &map));
        std::vector<MapKind> want = kinds(base, count);
        ASSERT_EQ(count, want.size());
        uint64_t at = 0;
        for (const auto& s : map) {
            ASSERT_EQ(at, s.start);
            ASSERT_LE(s.start + s.len, count);
            for (uint64_t b = s.start; b < s.start + s.len; b++)
                ASSERT_EQ(want[b], s.kind) << "block " << base + b;
            at += s.len;
        }
        EXPECT_EQ(count, at);
    }

    TempDir dir{"vorta-livemap"};
    std::unique_ptr<LoopMount> mount;
    std::string big;
    ext2_filsys fs = nullptr;
    unique_fd fd;
};

TEST_F(LiveMapTest, RecordsAreClippedToTheRangeAskedFor) {
    std::vector<vorta_test::Extent> extents = vorta_test::file_extents(big);
    ASSERT_FALSE(extents.empty());
    const vorta_test::Extent& e = extents.back();
    ASSERT_GE(e.len, 16u);
    const uint64_t end = e.pblk + e.len;  // the small file, then free space
    const uint64_t itable = ext2fs_inode_table_loc(fs, 0);
    const uint64_t bitmap = ext2fs_block_bitmap_loc(fs, 0);
    struct Case {
        const char* what;
        uint64_t base, count;
    };
    const std::vector<Case> cases = {
            {"begins inside a file's extent", e.pblk + 3, e.len - 3},
            {"ends inside a file's extent", e.pblk, e.len - 5},
            {"inside one extent at both ends", e.pblk + 2, 4},
            {"from inside the extent into the free space after", end - 4, 64},
            {"one block", e.pblk + 7, 1},
            {"inside free space at both ends", end + 10, 5},
            {"begins inside the inode tables", itable + 5, 20},
            {"ends inside the inode tables", itable - 3, 8},
            {"begins inside the bitmaps", bitmap + 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_map(c.base, c.count);
    }
}

TEST_F(LiveMapTest, ARangeOverTwoGroupsShowsEveryFileBlock) {
    // The group of the file's first block and the one after it.
    std::vector<vorta_test::Extent> extents = vorta_test::file_extents(big);
    ASSERT_FALSE(extents.empty());
    uint32_t first = (uint32_t)ext2fs_group_of_blk2(fs, extents[0].pblk);
    if (first + 1 == fs->group_desc_count) first--;
    uint64_t base0, count0, base1, count1;
    ASSERT_TRUE(group_geometry(fs, first, &base0, &count0));
    ASSERT_TRUE(group_geometry(fs, first + 1, &base1, &count1));
    ASSERT_EQ(base0 + count0, base1);
    std::vector<MapSegment> map;
    LiveMapCost cost;
    ASSERT_EQ(0, read_live_map(fs, fd.get(), base0, count0 + count1, &map, &cost));
    EXPECT_EQ(0u, cost.outside);
    std::vector<MapKind> kind(count0 + count1, MAP_FIXED);
    for (const auto& s : map)
        for (uint64_t b = s.start; b < s.start + s.len && b < kind.size(); b++) kind[b] = s.kind;
    uint64_t in_group0 = 0, unreported = 0;
    for (const auto& e : extents)
        for (uint64_t b = e.pblk; b < e.pblk + e.len; b++) {
            if (b < base0 || b >= base1 + count1) continue;
            in_group0 += b < base1;
            unreported += kind[b - base0] != MAP_FILE;
        }
    ASSERT_GT(in_group0, 0u);
    EXPECT_EQ(0u, unreported);
    expect_map(base0, count0 + count1);
}

}  // namespace
