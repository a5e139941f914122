// The --frag-info report: gathers the free-space histogram, the tree survey,
// filesystem statistics, storage wear estimates and a few properties of the
// data partition into one JSON object written on one line.

#include "fraginfo/frag_info.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>

#include <json/json.h>

#include "fraginfo/frag_info_internal.h"
#include "platform/ext4_files.h"
#include "platform/properties.h"
#include "run/shared/block_device.h"

namespace vorta {

namespace {

// The device lookup, the statfs record and the tree survey here share this mount point, so their
// figures describe the same partition.
const char kDataMount[] = "/data";
const size_t kDeviceBufferSize = 1024;
const size_t kHeaderMax = 4096;
// Consumers parse the report by this number; it changes with the layout.
const int kJsonFormatVersion = 5;

const char kLifeTimeTypA[] = "/sys/class/block/mmcblk0/device/life_time_est_typ_a";
const char kLifeTimeTypB[] = "/sys/class/block/mmcblk0/device/life_time_est_typ_b";
const char kHealthDesc[] = "/sys/kernel/debug/ufshcd0/dump_health_desc";
const char kUuidFile[] = "/proc/sys/kernel/random/uuid";

const char* const kReportedProperties[] = {
        "persist.sys.mem_cc",
        "persist.sys.mem_cgated",
        "persist.sys.mem_fgated",
        "ro.build.version.sdk",
};

// Paths whose age tells how long ago the user's storage and the theme data
// were set up.
const std::vector<std::string> g_reference_paths = {
        "/data/media/0",
        "/data/system/theme",
        "/data/system/theme/compatibility-v10",
};

// Shifts the kept characters forward and cuts the tail. It serves the uuid, whose kernel file ends
// in a newline, and the finished JSON text.
std::string without_newlines(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

void add_free_frag(Json::Value& data) {
    free_blocks_info info;
    memset(&info, 0, sizeof(info));
    // A nonzero code carries the base of the stage that failed: 1000 device lookup, 2000 open,
    // 3000 bitmap. The histogram is then left out and only the code is reported.
    int ret = getFreeFrag(info);
    if (ret == 0) {
        // Position in the array is the size class: entry i holds free runs of 2^i to 2^(i+1)-1
        // blocks, so a run of 5 blocks is in entry 2. The last entry also takes everything from
        // 32768 blocks up.
        for (int i = 0; i < FREE_FRAG_CLASSES; i++) {
            Json::Value extent;
            extent["extent_nr"] = Json::Value((Json::UInt64)info.extent_nr[i]);
            extent["block_nr"] = Json::Value((Json::UInt64)info.block_nr[i]);
            data["freefrag"].append(extent);
        }
    }
    data["freefrag_retcode"] = Json::Value(ret);
}

void add_statfs(Json::Value& data) {
    struct statfs st;
    if (statfs(kDataMount, &st) != 0) return;
    data["statfs"] = statfs_json(st);
}

void add_tree_survey(Json::Value& data) {
    // The walk adds to process-wide tallies that are not cleared here, so a second report in the
    // same process would count the tree twice.
    survey_tree(kDataMount);
    const tree_survey& t = tree_survey_tallies();
    data["file_nr"] = Json::Value((Json::UInt64)t.file_nr);
    data["dir_nr"] = Json::Value((Json::UInt64)t.dir_nr);
    // Only the ten earliest days are written, while the month histogram below is complete.
    for (const auto& day : earliest_ctime_days())
        data["ctime"][day.first] = Json::Value(day.second);
    for (const auto& month : t.month_ctime)
        data["ctimeHist"][month.first] = Json::Value(month.second);
    // A path that cannot be read still gets its key, with null, so it can be told from one that
    // was not looked at.
    for (const auto& path : g_reference_paths) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            data["ctime_reffile"][path] = Json::Value(getDateString((int64_t)st.st_ctime));
        else
            data["ctime_reffile"][path] = Json::Value(Json::nullValue);
    }
    // Index 0 is the root itself. Directories deeper than 15 levels are in dir_nr but in no entry
    // here, so the sum can be smaller than dir_nr.
    for (int i = 0; i < DIR_DEPTH_CLASSES; i++)
        data["dir_depth"].append(Json::Value((Json::UInt64)t.dir_depth[i]));
    // Classes are powers of two: a 4096-byte file is in entry 12, empty and one-byte files share
    // entry 0, and the last entry takes 2 GiB and more.
    for (int i = 0; i < FILE_SIZE_CLASSES; i++)
        data["filesize"].append(Json::Value((Json::UInt64)t.filesize[i]));
}

Json::Value read_properties() {
    Json::Value props;
    for (const char* key : kReportedProperties) {
        char value[PROPERTY_VALUE_MAX];
        memset(value, 0, sizeof(value));
        // An unset property is reported as an empty string, so its key is present either way.
        property_get(key, value, "");
        value[PROPERTY_VALUE_MAX - 1] = '\0';
        props[key] = Json::Value(value);
    }
    return props;
}

}  // namespace

// The record's word-sized fields are signed on 32-bit targets, yet carry
// unsigned 32-bit values (magic numbers with the high bit set, such as
// hugetlbfs's and f2fs's): they are read as such, as the run record does.
Json::Value statfs_json(const struct statfs& st) {
    Json::Value out;
    out["f_type"] = Json::Value((Json::UInt64)(uint32_t)st.f_type);
    out["f_bsize"] = Json::Value((Json::UInt64)(uint32_t)st.f_bsize);
    // Block and inode counts keep their full width; cut to 32 bits like the fields around them,
    // they would wrap from 4294967296 on.
    out["f_blocks"] = Json::Value((Json::UInt64)st.f_blocks);
    out["f_bfree"] = Json::Value((Json::UInt64)st.f_bfree);
    out["f_bavail"] = Json::Value((Json::UInt64)st.f_bavail);
    out["f_files"] = Json::Value((Json::UInt64)st.f_files);
    out["f_ffree"] = Json::Value((Json::UInt64)st.f_ffree);
    out["f_namelen"] = Json::Value((Json::UInt64)(uint32_t)st.f_namelen);
    out["f_frsize"] = Json::Value((Json::UInt64)(uint32_t)st.f_frsize);
    out["f_flags"] = Json::Value((Json::UInt64)(uint32_t)st.f_flags);
    return out;
}

std::string readFileHeader(const std::string& path) {
    char buf[kHeaderMax];
    memset(buf, 0, sizeof(buf));
    std::ifstream in(path);
    if (!in.good()) return "";
    in.read(buf, sizeof(buf));
    // A file shorter than the buffer puts the stream in a failed state although its bytes arrived,
    // so the byte count decides, not the stream's state.
    size_t got = (size_t)std::max<std::streamsize>(in.gcount(), 0);
    // The search for a NUL is bounded by the bytes read, because a full buffer has no terminator.
    return std::string(buf, strnlen(buf, got));
}

std::string getFragInfo() {
    Json::Value root;
    Json::Value data;
    auto start = std::chrono::steady_clock::now();

    char device[kDeviceBufferSize];
    memset(device, 0, sizeof(device));
    (void)get_block_device(kDataMount, device, sizeof(device));
    data["dev_name"] = Json::Value(block_device_name(device));
    uint64_t written = 0;
    (void)read_counter_file(lifetime_write_kbytes_path(device), &written);
    data["lifetime_write_kbytes"] = Json::Value((Json::UInt64)written);

    root["life_time_est_typ_a"] = Json::Value(readFileHeader(kLifeTimeTypA));
    root["life_time_est_typ_b"] = Json::Value(readFileHeader(kLifeTimeTypB));
    root["dump_health_desc"] = Json::Value(readFileHeader(kHealthDesc));
    root["json_format_version"] = Json::Value(kJsonFormatVersion);

    add_free_frag(data);
    add_statfs(data);
    add_tree_survey(data);
    root["property"] = read_properties();

    // The time covers everything from the device lookup to the properties, but not the uuid or the
    // writing of the JSON.
    auto end = std::chrono::steady_clock::now();
    double elapsed =
            (double)std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1e9;
    root["elapsed_second"] = Json::Value(elapsed);
    // The kernel makes a new random value at each read, so this identifies the report, not the
    // device.
    root["uuid"] = Json::Value(without_newlines(readFileHeader(kUuidFile)));
    // This copies the object, so anything added to data afterwards would be missing from the
    // report.
    root["data"] = data;

    Json::FastWriter writer;
    // The writer escapes newlines inside strings, so only the one it puts after the object is
    // removed.
    return without_newlines(writer.write(root));
}

void printFragInfo() { std::cout << getFragInfo() << std::endl; }

}  // namespace vorta
