// TODO: greedy and linear selection.
#include "compact/group_select.h"

namespace vorta {

static std::string g_mb_groups_override;

std::string mb_groups_path(const char* device) {
    if (!g_mb_groups_override.empty()) return g_mb_groups_override;
    std::string dev(device ? device : "");
    size_t slash = dev.rfind('/');
    if (slash != std::string::npos) dev = dev.substr(slash + 1);
    return "/proc/fs/ext4/" + dev + "/mb_groups";
}

void set_mb_groups_path_override(const std::string& path) { g_mb_groups_override = path; }

int get_next_block_group(ext2_filsys, uint32_t, uint32_t, int) { return -1; }
void show_block_group_status(const char*, uint32_t) {}

}  // namespace vorta
