#include "compact/group_select.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>

#include <vector>

#include <android-base/scopeguard.h>

#include "logging/log.h"
#include "platform/ext4_files.h"
#include "platform/properties.h"
#include "run/shared/run_state.h"

namespace vorta {

static const char kLastGroupProperty[] = "persist.sys.mem_clast_group";

static const char kMbGroupsHeader[] =
        "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   "
        "2^10  2^11  2^12  2^13  ]";

// A group needs more than this many free blocks to be worth a visit: fewer
// cannot hold a useful donor.
static const uint32_t kMinFreeBlocks = 256;
// At least this many free extents, or there is nothing to merge.
static const uint32_t kMinFreeFrags = 5;
// Groups whose free extents already average this many blocks are left alone.
static const uint32_t kMaxAverageFreeExtent = 512;
// At or below this share of free blocks (percent) the filesystem is too full
// to shuffle blocks around safely.
static const uint64_t kLowFreePercent = 10;

// One flag per group the greedy policy has returned in this process; sized
// from the filesystem's group count, grown if the statistics name more.
static std::vector<bool> g_group_picked;

bool partition_free_blocks(ext2_filsys fs, uint64_t* free_blocks, uint64_t* total_blocks) {
    // The superblock's counts are what the disk held when the filesystem was
    // opened; ext4 keeps them current in memory only. The mounted
    // partition's own figures tell how full it is now.
    struct statfs st;
    if (g_partition_path && *g_partition_path && statfs(g_partition_path, &st) == 0 &&
        st.f_blocks != 0) {
        uint64_t unit = st.f_frsize ? (uint64_t)st.f_frsize : (uint64_t)st.f_bsize;
        *free_blocks = (uint64_t)st.f_bfree * unit / fs->blocksize;
        *total_blocks = (uint64_t)st.f_blocks * unit / fs->blocksize;
        return true;
    }
    *free_blocks = ext2fs_free_blocks_count(fs->super);
    *total_blocks = ext2fs_blocks_count(fs->super);
    return false;
}

bool below_free_reserve(ext2_filsys fs, uint64_t wanted_blocks) {
    uint64_t free_blocks, total;
    partition_free_blocks(fs, &free_blocks, &total);
    // An empty block count is a damaged superblock: nothing to compact.
    if (total == 0) return true;
    return free_blocks < wanted_blocks ||
           (free_blocks - wanted_blocks) * 100 / total <= kLowFreePercent;
}

static bool low_free_space(ext2_filsys fs) { return below_free_reserve(fs, 0); }

static int next_linear_group(uint32_t start, uint32_t end) {
    char value[PROPERTY_VALUE_MAX];
    property_get(kLastGroupProperty, value, "0");
    // As atoi reads it, but through 64 bits, so that a number beyond int
    // reads the same on every target.
    uint32_t group = (uint32_t)strtoll(value, nullptr, 10);
    if (group > end || group < start) group = start;
    snprintf(value, sizeof(value), "%u", group + 1);
    property_set(kLastGroupProperty, value);
    return (int)group;
}

static bool group_picked(uint32_t group) {
    return group < g_group_picked.size() && g_group_picked[group];
}

static void mark_group_picked(ext2_filsys fs, uint32_t group) {
    size_t size = g_group_picked.size();
    if (size < fs->group_desc_count) size = fs->group_desc_count;
    if (size <= group) size = (size_t)group + 1;
    g_group_picked.resize(size, false);
    g_group_picked[group] = true;
}

static int next_greedy_group(ext2_filsys fs, uint32_t start, uint32_t end) {
    std::string path = mb_groups_path(fs->device_name ? fs->device_name : "");
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        log.log(LOG_PRIO_ERROR, "fopen error, group_info_name is %s, errno is %d", path.c_str(),
                errno);
        return -1;
    }
    auto close_file = android::base::make_scope_guard([file] { fclose(file); });

    char line[512];
    if (fgets(line, sizeof(line), file) == nullptr) return -1;

    uint32_t blocks_per_group = fs->super->s_blocks_per_group;
    bool found = false;
    uint32_t best_group = 0;
    uint32_t best_score = 0;
    while (fgets(line, sizeof(line), file) != nullptr) {
        mb_groups_row row;
        int ret = scan_mb_groups_row_strict(line, &row);
        if (ret < 3) {
            log.log(LOG_PRIO_ERROR, "sscanf error, ret is %d", ret);
            return -1;
        }
        if (row.group < start) continue;
        if (row.group > end) break;
        if (row.free <= kMinFreeBlocks) continue;
        if (row.frags < kMinFreeFrags) continue;
        if (row.free / row.frags >= kMaxAverageFreeExtent) continue;
        if (group_picked(row.group)) continue;
        uint32_t score = (row.free * 100 / blocks_per_group) * row.frags;
        if (score > best_score) {
            best_score = score;
            best_group = row.group;
            found = true;
        }
    }
    if (!found) return -1;
    mark_group_picked(fs, best_group);
    return (int)best_group;
}

int get_next_block_group(ext2_filsys fs, uint32_t start, uint32_t end, int policy) {
    if (low_free_space(fs)) {
        log.log(LOG_PRIO_INFO, "low free space");
        return -1;
    }
    if (policy == POLICY_LINEAR) return next_linear_group(start, end);
    return next_greedy_group(fs, start, end);
}

void show_block_group_status(const char* device, uint32_t group) {
    std::string path = mb_groups_path(device ? device : "");
    log.log(LOG_PRIO_VERBOSE, "group_info_name: %s\n", path.c_str());

    char row[1024] = "";
    FILE* file = fopen(path.c_str(), "re");
    if (file != nullptr) {
        char line[1024];
        if (fgets(line, sizeof(line), file) != nullptr) {
            while (fgets(line, sizeof(line), file) != nullptr) {
                memcpy(row, line, sizeof(row));
                uint32_t line_group;
                if (mb_groups_row_group(line, &line_group) && line_group == group) break;
            }
        }
        fclose(file);
    }
    log.log(LOG_PRIO_DEBUG, "%s", kMbGroupsHeader);
    log.log(LOG_PRIO_DEBUG, "%s", row);
}

}  // namespace vorta
