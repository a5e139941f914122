// A file the move cannot open is passed over like any failed open: the
// extent answers -1 with the reason in errno, nothing of the file changes,
// and the run's count of files not opened shows each one. (On a device the
// SELinux policy keeps whole kinds of files closed to the tool this way.)

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "compact/extent_swap.h"
#include "lookup/icheck.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;
using vorta_test::write_file;

TEST(ExtentSwapOpen, FilesThatCannotBeOpenedArePassedOverAndCounted) {
    TempDir dir("vorta-swap-open");
    write_file(dir.file("f"), "kept as it is");
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0700));
    struct stat file_st, dir_st;
    ASSERT_EQ(0, stat(dir.file("f").c_str(), &file_st));
    ASSERT_EQ(0, stat(dir.file("d").c_str(), &dir_st));

    struct Case {
        const char* name;
        const char* path;
        uint32_t ino;
        int err;
    };
    const uint32_t ino = (uint32_t)file_st.st_ino;
    const std::vector<Case> cases = {
            {"no such file any more", "/gone", ino, ENOENT},
            {"no such directory any more", "/gone/f", ino, ENOENT},
            {"another file at the path", "/f", ino + 1, ESTALE},
            {"a directory", "/d", (uint32_t)dir_st.st_ino, EISDIR},
            {"a path not below the partition", "f", ino, EINVAL},
    };
    std::vector<swap_block_info> table(1);
    swap_block_info* saved_table = swap_blocks_info;
    const char* saved_path = g_partition_path;
    swap_blocks_info = table.data();
    g_partition_path = dir.path().c_str();
    g_dry_run = 0;
    g_data_verify = 0;
    for (const auto& c : cases) {
        table[0] = swap_block_info();
        table[0].ino = c.ino;
        table[0].len = 1;
        snprintf(table[0].path, sizeof(table[0].path), "%s", c.path);
        uint64_t before = g_files_not_opened;
        errno = 0;
        EXPECT_EQ(-1, swap_extent(-1, 0, 0)) << c.name;
        EXPECT_EQ(c.err, errno) << c.name << ": " << strerror(errno);
        EXPECT_EQ(before + 1, g_files_not_opened) << c.name;
    }
    swap_blocks_info = saved_table;
    g_partition_path = saved_path;

    EXPECT_EQ("kept as it is", vorta_test::read_file(dir.file("f")));
}
