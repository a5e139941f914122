// Pieces of the fragmentation report that the public entry points put
// together. Production always surveys "/data" and the fixed kernel files;
// these take the device, directory or file explicitly so that tests and
// benchmarks can point them at a test image or a fixture.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <ext2fs/ext2fs.h>
#include <json/json.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fraginfo/frag_info.h"

namespace vorta {

// --- free-space scan ---

// Offsets that tell the caller of getFreeFrag where the scan failed.
#define FREE_FRAG_DEVICE_ERROR_BASE 1000
#define FREE_FRAG_OPEN_ERROR_BASE 2000
#define FREE_FRAG_BITMAP_ERROR_BASE 3000

// The whole scan of one block device or image: open, bitmap, walk, close.
// Zeroes `info`; 0 on success, else the open or bitmap error plus its offset.
int get_free_frag_of(const char* device, free_blocks_info& info);

// Adds every maximal free run of an open filesystem with a loaded block
// bitmap to `info`.
void scan_free_blocks(ext2_filsys fs, free_blocks_info* info);

// floor(log2(value)) for value >= 1, 0 for 0, capped at classes - 1: the
// power-of-two classes of both histograms.
unsigned log2_class(uint64_t value, unsigned classes);

// Size class of a free extent of `len` >= 1 blocks: floor(log2(len)), at most 15.
unsigned free_extent_class(unsigned long long len);

// --- file tree survey ---

#define DIR_DEPTH_CLASSES 16
#define FILE_SIZE_CLASSES 32

struct tree_survey {
    uint64_t file_nr;
    uint64_t dir_nr;
    uint64_t dir_depth[DIR_DEPTH_CLASSES];
    uint64_t filesize[FILE_SIZE_CLASSES];
    std::map<std::string, int32_t> day_ctime;    // "%Y%m%d" -> entries
    std::map<std::string, int32_t> month_ctime;  // "%Y%m" -> entries
};

// Walks `root` without following links or leaving its filesystem and adds
// what it finds to the module's tallies.
void survey_tree(const char* root);
// Tallies one entry as the walk reports it: its status, the walk's type
// flag (FTW_F, FTW_D, FTW_SL, FTW_NS, ...) and its depth below the root.
void survey_entry(const struct stat64* st, int type, int level);
const tree_survey& tree_survey_tallies();
// Tests make several surveys in one process; the report makes one.
void reset_tree_survey();
// The ten earliest days of the tallies, ascending.
std::vector<std::pair<std::string, int32_t>> earliest_ctime_days();

unsigned file_size_class(uint64_t size);
// Local calendar date of `t` (seconds since the epoch, 64 bits also on
// 32-bit targets) as "%Y%m%d"; empty when the time has no such date (years
// outside 1000 to 9999).
std::string getDateString(int64_t t);

// --- report pieces ---

// The report's "statfs" object of one statfs record.
Json::Value statfs_json(const struct statfs& st);

// At most 4096 bytes of a small file, up to its first NUL; empty when the
// file cannot be opened.
std::string readFileHeader(const std::string& path);

}  // namespace vorta
