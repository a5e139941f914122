// Block group selection against a real loop device's kernel statistics.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "compact/group_select.h"
#include "logging/compact_logger.h"
#include "platform/ext4_files.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::LoopMount;
using vorta_test::TempDir;

// Fills and thins a small loop-mounted ext4, then takes the kernel's mb_groups text as the
// reference for two checks. The status log must repeat the header and the row of the requested
// group. The selection, called over and over with the same arguments, must return the groups in
// the order computed here from those same rows. The text is read once, so the filesystem must stay
// idle until the last pick.
TEST(GroupSelectSystemTest, StatusRowsAndGreedyPickFromTheKernel) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-select-sys");
    std::string image = dir.file("fs.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 96, {"-b", "4096", "-g", "8192"}));
    LoopMount m(image, dir.file("mnt"));
    ASSERT_TRUE(m.ok());
    vorta_test::age_filesystem(m.mount_point() + "/aged", 40 * 1024, 3, 128);
    setenv("VORTA_PROPERTY_DIR", dir.file("props").c_str(), 1);

    std::string stats = vorta_test::read_file("/proc/fs/ext4/" + m.device_name() + "/mb_groups");
    std::vector<std::string> lines;
    std::istringstream in(stats);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    // 96 MiB in 4096-byte blocks is 24576 blocks, or three groups of 8192, plus the header line.
    ASSERT_GE(lines.size(), 4u);

    for (uint32_t group : {0u, 2u}) {
        show_block_group_status(m.device().c_str(), group);
        std::vector<LogEntry> logs(log.getFirstLogs().begin(), log.getFirstLogs().end());
        logs.insert(logs.end(), log.getLastLogs().begin(), log.getLastLogs().end());
        ASSERT_GE(logs.size(), 3u);
        EXPECT_EQ("/proc/fs/ext4/" + m.device_name() + "/mb_groups", mb_groups_path(m.device()));
        // The header is logged without its newline, the group's row with it.
        EXPECT_EQ(lines[0].substr(0, lines[0].size() - 1), logs[logs.size() - 2].message);
        EXPECT_EQ(lines[group + 1], logs.back().message) << group;
    }

    ext2_filsys fs = nullptr;
    ASSERT_EQ(0, ext2fs_open(m.device().c_str(), 0, 0, 0, unix_io_manager, &fs));
    // The order the kernel's own rows call for: qualifying groups by score,
    // the lower group first on a tie.
    std::vector<std::pair<int64_t, int>> ranked;
    for (size_t i = 1; i < lines.size(); i++) {
        unsigned group, free_blocks, frags;
        ASSERT_EQ(3, sscanf(lines[i].c_str(), "#%u%*[ ]: %u%*[ ]%u", &group, &free_blocks, &frags));
        // Testing frags first also keeps the division from seeing zero.
        if (free_blocks <= 256 || frags < 5 || free_blocks / frags >= 512) continue;
        // Integer percent: 2000 free blocks in 10 fragments give 200000 / 8192 = 24, times 10 =
        // 240.
        uint32_t score = (free_blocks * 100 / fs->super->s_blocks_per_group) * frags;
        // Negated after widening, so an ascending sort puts the highest score first.
        if (score > 0) ranked.push_back({-(int64_t)score, (int)group});
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<int> expected;
    for (const auto& r : ranked) expected.push_back(r.second);
    // One call past the last qualifying group must answer -1.
    expected.push_back(-1);

    std::vector<int> picked;
    for (size_t i = 0; i < expected.size(); i++)
        picked.push_back(get_next_block_group(fs, 0, fs->group_desc_count - 1, 0));
    EXPECT_EQ(expected, picked) << stats;
    ext2fs_close(fs);
}
