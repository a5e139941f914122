// Block group selection against a real loop device's kernel statistics.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "compact/group_select.h"
#include "logging/compact_logger.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::LoopMount;
using vorta_test::TempDir;

TEST(GroupSelectSystemTest, StatusRowsAndGreedyPickFromTheKernel) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-select-sys");
    std::string image = dir.file("fs.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 96, {"-b", "4096", "-g", "8192"}));
    LoopMount m(image, dir.file("mnt"));
    ASSERT_TRUE(m.ok());
    vorta_test::age_filesystem(m.mount_point() + "/aged", 40 * 1024, 3, 256);
    setenv("VORTA_PROPERTY_DIR", dir.file("props").c_str(), 1);

    std::string stats = vorta_test::read_file("/proc/fs/ext4/" + m.device_name() + "/mb_groups");
    std::vector<std::string> lines;
    std::istringstream in(stats);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    ASSERT_GE(lines.size(), 4u);

    for (uint32_t group : {0u, 2u}) {
        show_block_group_status(m.device().c_str(), group);
        const auto& logs = log.getFirstLogs();
        ASSERT_GE(logs.size(), 3u);
        EXPECT_EQ("/proc/fs/ext4/" + m.device_name() + "/mb_groups",
                  mb_groups_path(m.device().c_str()));
        EXPECT_EQ(lines[0].substr(0, lines[0].size() - 1), logs[logs.size() - 2].message);
        EXPECT_EQ(lines[group + 1], logs.back().message) << group;
    }

    ext2_filsys fs = nullptr;
    ASSERT_EQ(0, ext2fs_open(m.device().c_str(), 0, 0, 0, unix_io_manager, &fs));
    // Every group the kernel's rows qualify comes once, then none.
    std::vector<int> picked;
    for (int i = 0; i <= (int)fs->group_desc_count; i++) {
        int g = get_next_block_group(fs, 0, fs->group_desc_count - 1, 0);
        if (g < 0) break;
        EXPECT_LT(g, (int)fs->group_desc_count);
        picked.push_back(g);
    }
    EXPECT_FALSE(picked.empty());
    std::sort(picked.begin(), picked.end());
    EXPECT_EQ(picked.end(), std::unique(picked.begin(), picked.end()));
    ext2fs_close(fs);
}
