// The kernel's per-filesystem ext4 files: where they are for a device
// (/proc/fs/ext4/<name>/mb_groups, /sys/fs/ext4/<name>/lifetime_write_kbytes),
// the rows of mb_groups and the counter files. Every reader of these files
// goes through here; tests point both kernel directories at fixtures with
// one call.
#pragma once

#include <stdint.h>

#include <string>

namespace vorta {

// The kernel's name of a device: the text after the last "/" of its path,
// or all of it (dm-0, sda17, loop3).
std::string block_device_name(const std::string& device_path);

// "/proc/fs/ext4/" + the device's name + "/mb_groups"; the name is cut to 63
// characters, longer than any the kernel gives.
std::string mb_groups_path(const std::string& device_path);
// "/sys/fs/ext4/" + the device's name + "/lifetime_write_kbytes".
std::string lifetime_write_kbytes_path(const std::string& device_path);

// Points /proc/fs/ext4 and /sys/fs/ext4 elsewhere (tests); empty strings
// restore the kernel's.
void set_ext4_files_dirs(const std::string& proc_fs_ext4, const std::string& sys_fs_ext4);

// One group's row of mb_groups: "#", the group, blanks, ":", then free
// blocks, free extents, first free block and the size classes.
struct mb_groups_row {
    uint32_t group = 0;
    uint32_t free = 0;
    uint32_t frags = 0;
    uint32_t first = 0;
};

// The group selection's strict form, "#%u%*[ ]: %u%*[ ]%u": at least one
// blank before the colon (which the kernel drops from group 10000 on).
// Answers what sscanf does: the number of fields read, 3 for a row.
int scan_mb_groups_row_strict(const char* line, mb_groups_row* row);
// The run record's tolerant form: blanks around the colon optional, four
// numbers. False when the line is no row.
bool parse_mb_groups_row(const char* line, mb_groups_row* row);
// The group number a row starts with; false when the line is no row.
bool mb_groups_row_group(const char* line, uint32_t* group);

// The unsigned decimal number a counter file holds, leading white space
// (blank lines included) skipped; 0 when there is no plain number or it
// does not fit 64 bits. False, with errno, when the file cannot be opened.
bool read_counter_file(const std::string& path, uint64_t* value);

}  // namespace vorta
