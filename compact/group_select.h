// Which block group to compact next (greedy from the kernel's per-group
// free-space statistics, or linear with a persistent position), and the
// status rows logged around each group.
#pragma once

#include <stdint.h>

#include <string>

#include <ext2fs/ext2fs.h>

namespace vorta {

// Next group of start..end (inclusive) under `policy` (1 linear, anything
// else greedy), or -1 when there is none.
int get_next_block_group(ext2_filsys fs, uint32_t start, uint32_t end, int policy);

// Logs the mb_groups header and the row of `group`; `device` is the device
// path the filesystem was opened with.
void show_block_group_status(const char* device, uint32_t group);

// "/proc/fs/ext4/" + last component of `device` + "/mb_groups".
std::string mb_groups_path(const char* device);

// Tests point the statistics file elsewhere; empty restores the kernel's.
void set_mb_groups_path_override(const std::string& path);

}  // namespace vorta
