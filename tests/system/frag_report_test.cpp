// The --frag-info report end to end: the real binary in a private mount
// namespace with a test image at /data and fixture files over the kernel's
// wear and counter files.

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <regex>
#include <string>
#include <vector>

#include <android-base/strings.h>
#include <json/json.h>

#include "frag_test_support.h"
#include "fraginfo/frag_info_internal.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::run_command;
using vorta_test::run_shell;
using vorta_test::RunResult;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

// Builds small ext4 images whose directories, file sizes and inode change times are known,
// attaches each to a loop device, and runs the binary with --frag-info where that device is
// mounted at /data. The captured output goes through parse_report for its one-line form, then
// expect_common_shape for what holds in each run, and then the test's own figures. Images must be
// finished, change times included, before LoopDevice attaches them. The last test uses a tmpfs in
// place of an image. The date constants are midnight UTC of the day in their names, so the runs
// that check dates set TZ=UTC.
const long kDay = 86400;
const long k20100101 = 1262304000;
const long k20050101 = 1104537600;
const long k20120615 = 1339718400;

// A loop device over an image without mounting it here: the report's run
// mounts it at /data in its own namespace.
class LoopDevice {
  public:
    // losetup picks a free device and prints its path, and Trim drops the newline after it. On
    // failure device_ stays empty, which is what ok() and the destructor test, so a failed attach
    // is never followed by a detach.
    explicit LoopDevice(const std::string& image) {
        RunResult r = run_command({"losetup", "-f", "--show", image});
        if (r.status == 0)
            device_ = android::base::Trim(r.out);
        else
            ADD_FAILURE() << "losetup: " << r.err;
    }
    ~LoopDevice() {
        if (!device_.empty()) run_command({"losetup", "-d", device_});
    }
    // The object owns the attachment: a copy would detach the same device a second time.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !device_.empty(); }
    const std::string& device() const { return device_; }
    // The part after the last slash, so /dev/loop7 gives loop7. The report's dev_name and the
    // directory under /sys/fs/ext4 use this short form.
    std::string name() const { return device_.substr(device_.rfind('/') + 1); }

  private:
    std::string device_;
};

// The report must be one line of JSON and nothing else.
bool parse_report(const RunResult& r, Json::Value* report) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    // back() on an empty string is undefined, and the EXPECT above does not stop the function, so
    // leave here.
    if (r.out.empty()) return false;
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline must also be the last character, which rules out log lines before the
    // report as well as extra lines after it.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "the report is exactly one line";
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool ok = reader->parse(r.out.data(), r.out.data() + r.out.size(), report, &errors);
    EXPECT_TRUE(ok) << errors << "\n" << r.out;
    return ok;
}

// Works on the raw text, since a parsed Json::Value no longer shows the order in which members
// were written. The search takes the first place where the quoted key is directly followed by a
// colon, so "ctime" does not match "ctimeHist" or "ctime_reffile", and a writer that put a space
// before the colon would fail. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_in_order(const std::string& text, const std::vector<std::string>& keys) {
    size_t last = 0;
    for (const auto& key : keys) {
        size_t at = text.find("\"" + key + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key << " out of order";
        last = at;
    }
}

// Keep this alphabetical: it is compared element by element with getMemberNames(), which returns
// names in sorted order. "data" must also stay first, because the order check skips the first
// element.
const char* const kTopKeys[] = {"data",
                                "dump_health_desc",
                                "elapsed_second",
                                "json_format_version",
                                "life_time_est_typ_a",
                                "life_time_est_typ_b",
                                "property",
                                "uuid"};
// Alphabetical for the same reason as kTopKeys, and also the order expected in the raw text.
const char* const kStatfsKeys[] = {"f_bavail", "f_bfree", "f_blocks", "f_bsize",   "f_ffree",
                                   "f_files",  "f_flags", "f_frsize", "f_namelen", "f_type"};
// The tests pair these with dates by index, so a new order here means changing the expected values
// too.
const char* const kRefPaths[] = {"/data/media/0", "/data/system/theme",
                                 "/data/system/theme/compatibility-v10"};

std::vector<std::string> member_names(const Json::Value& v) { return v.getMemberNames(); }

// Holds for a full image, a bare one and a tmpfs alike, so only shape is checked here, not
// figures. The exact list of names makes an added top-level key fail as much as a missing one.
void expect_common_shape(const Json::Value& report) {
    EXPECT_EQ(member_names(report),
              std::vector<std::string>(std::begin(kTopKeys), std::end(kTopKeys)));
    EXPECT_EQ(report["json_format_version"], Json::Value(5));
    // JsonCpp's isDouble() also accepts whole numbers, so a run reported as 0 seconds passes.
    EXPECT_TRUE(report["elapsed_second"].isDouble());
    EXPECT_GE(report["elapsed_second"].asDouble(), 0.0);
    EXPECT_TRUE(std::regex_match(
            report["uuid"].asString(),
            std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
            << report["uuid"];
    const Json::Value& data = report["data"];
    ASSERT_TRUE(data["dir_depth"].isArray());
    // Both arrays have a fixed length whatever the filesystem holds; unused slots are still
    // written.
    EXPECT_EQ(data["dir_depth"].size(), 16u);
    ASSERT_TRUE(data["filesize"].isArray());
    EXPECT_EQ(data["filesize"].size(), 32u);
    ASSERT_TRUE(data["ctime_reffile"].isObject());
    EXPECT_EQ(data["ctime_reffile"].size(), 3u);
}

struct Fixtures {
    TempDir dir{"vorta-frag-report"};
    std::string wear, debug, props, lifetime;

    Fixtures() {
        wear = dir.file("block");
        debug = dir.file("debug");
        props = dir.file("props");
        lifetime = dir.file("lifetime_write_kbytes");
        run_shell("mkdir -p " + wear + "/mmcblk0/device " + debug + "/ufshcd0 " + props);
    }
};

TEST(FragReport, OnADataImage) {
    VORTA_REQUIRE_ROOT();
    Fixtures fx;
    TempDir& dir = fx.dir;
    std::string tree = dir.file("tree");
    ASSERT_EQ(run_shell("set -e; mkdir -p " + tree + "/media/0 " + tree +
                        "/system/theme/compatibility-v10 " + tree + "/days; cd " + tree +
                        "; printf abc > media/0/three; head -c 5000 /dev/zero > system/five_k; "
                        "for i in $(seq 1 12); do : > days/d$i; done")
                      .status,
              0);
    std::string image = dir.file("data.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-N", "256", "-d", tree}));
    // Three different days for the three reference paths, so a report that mixed up the paths
    // would not match. They are written into the image because no ordinary system call sets a
    // change time to a chosen value.
    std::vector<std::pair<std::string, long>> ctimes = {
            {"/media/0", k20120615},
            {"/system/theme", k20120615 + kDay},
            {"/system/theme/compatibility-v10", k20120615 + 2 * kDay},
    };
    // d1 is dated 2010-01-01, d2 2010-01-21, and so on up to d12, 220 days after the first, on
    // 2010-08-09.
    for (int i = 1; i <= 12; i++)
        ctimes.push_back({"/days/d" + std::to_string(i), k20100101 + (i - 1) * 20 * kDay});
    ASSERT_TRUE(vorta_test::set_inode_ctimes(image, ctimes));

    // Wear estimates and a health dump longer than a header, with newlines.
    ASSERT_TRUE(write_file(fx.wear + "/mmcblk0/device/life_time_est_typ_a", "0x02\n"));
    ASSERT_TRUE(write_file(fx.wear + "/mmcblk0/device/life_time_est_typ_b", "0x01\n"));
    std::string health;
    // Stops at the first length of 5000 or more, which is past the 4096 bytes the report is
    // expected to keep.
    for (int i = 0; health.size() < 5000; i++) health += "health line " + std::to_string(i) + "\n";
    ASSERT_TRUE(write_file(fx.debug + "/ufshcd0/dump_health_desc", health));
    ASSERT_TRUE(write_file(fx.lifetime, "123456\n"));
    ASSERT_TRUE(write_file(fx.props + "/persist.sys.mem_cc", "1"));
    ASSERT_TRUE(write_file(fx.props + "/ro.build.version.sdk", "27"));

    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    // The counter's mount target contains the loop device's name, so the device has to be attached
    // before this list can be built. TZ=UTC matters because the inode times are exactly midnight:
    // in a zone west of UTC they would fall on the day before.
    RunResult r = vorta_test::run_with_data_mount(
            loop.device(), {vorta_test::vorta_binary(), "--frag-info"},
            {{fx.wear, "/sys/class/block"},
             {fx.debug, "/sys/kernel/debug"},
             {fx.lifetime, "/sys/fs/ext4/" + loop.name() + "/lifetime_write_kbytes"}},
            {"TZ=UTC", "VORTA_PROPERTY_DIR=" + fx.props});
    Json::Value report;
    ASSERT_TRUE(parse_report(r, &report));
    expect_common_shape(report);

    std::vector<std::string> order = {
            "data",     "ctime",     "ctimeHist",        "ctime_reffile",
            "dev_name", "dir_depth", "dir_nr",           "file_nr",
            "filesize", "freefrag",  "freefrag_retcode", "lifetime_write_kbytes",
            "statfs"};
    order.insert(order.end(), std::begin(kStatfsKeys), std::end(kStatfsKeys));
    // Starts one past the beginning because "data" already heads the list; the other top-level
    // keys follow once the data object has ended.
    order.insert(order.end(), std::begin(kTopKeys) + 1, std::end(kTopKeys));
    expect_in_order(r.out, order);

    // The wear strings are passed on with their newline, while the lifetime counter below is
    // expected as a number.
    EXPECT_EQ(report["life_time_est_typ_a"], "0x02\n");
    EXPECT_EQ(report["life_time_est_typ_b"], "0x01\n");
    EXPECT_EQ(report["dump_health_desc"], health.substr(0, 4096));
    // The two properties without a file must appear as empty strings. Whole objects are compared,
    // so an unexpected fifth property fails too.
    Json::Value props;
    props["persist.sys.mem_cc"] = "1";
    props["persist.sys.mem_cgated"] = "";
    props["persist.sys.mem_fgated"] = "";
    props["ro.build.version.sdk"] = "27";
    EXPECT_EQ(report["property"], props);

    const Json::Value& data = report["data"];
    EXPECT_EQ(data["dev_name"], loop.name());
    EXPECT_EQ(data["lifetime_write_kbytes"].asUInt64(), 123456u);
    EXPECT_EQ(data["freefrag_retcode"], 0);

    // The root, lost+found, media, media/0, system, theme,
    // compatibility-v10 and days; fourteen files.
    EXPECT_EQ(data["dir_nr"].asUInt64(), 8u);
    EXPECT_EQ(data["file_nr"].asUInt64(), 14u);
    // Indexed by depth below the root: the root itself at 0; lost+found, media, system and days at
    // 1; media/0 and system/theme at 2; compatibility-v10 at 3.
    EXPECT_EQ(data["dir_depth"][0].asUInt64(), 1u);
    EXPECT_EQ(data["dir_depth"][1].asUInt64(), 4u);
    EXPECT_EQ(data["dir_depth"][2].asUInt64(), 2u);
    EXPECT_EQ(data["dir_depth"][3].asUInt64(), 1u);
    // The slot follows the power of two: the 3-byte file lies in 2..3 and lands in slot 1, the
    // 5000-byte file lies in 4096..8191 and lands in slot 12, and the twelve empty files are in
    // slot 0.
    EXPECT_EQ(data["filesize"][0].asUInt64(), 12u);
    EXPECT_EQ(data["filesize"][1].asUInt64(), 1u);
    EXPECT_EQ(data["filesize"][12].asUInt64(), 1u);

    // Twelve dated files twenty days apart: the ten earliest of them.
    Json::Value days;
    // Runs from 2010-01-01 to 2010-06-30 with one file a day. d11 and d12 must be missing here,
    // yet they still count in the monthly histogram.
    for (int i = 0; i < 10; i++) days[vorta_test::utc_day(k20100101 + i * 20 * kDay)] = 1;
    EXPECT_EQ(data["ctime"], days);
    // Twenty-day steps put two files in some months and one in others: January has the 1st and
    // 21st, February only the 10th.
    for (const char* month : {"201001", "201003", "201005", "201006"})
        EXPECT_EQ(data["ctimeHist"][month], 2) << month;
    for (const char* month : {"201002", "201004", "201007", "201008"})
        EXPECT_EQ(data["ctimeHist"][month], 1) << month;
    // The three reference directories, dated 15 to 17 June 2012: directories count in the
    // histogram as well as files.
    EXPECT_EQ(data["ctimeHist"]["201206"], 3);

    Json::Value refs;
    refs[kRefPaths[0]] = "20120615";
    refs[kRefPaths[1]] = "20120616";
    refs[kRefPaths[2]] = "20120617";
    EXPECT_EQ(data["ctime_reffile"], refs);

    const Json::Value& st = data["statfs"];
    EXPECT_EQ(member_names(st),
              std::vector<std::string>(std::begin(kStatfsKeys), std::end(kStatfsKeys)));
    EXPECT_EQ(st["f_type"].asUInt64(), 0xEF53u);
    EXPECT_EQ(st["f_bsize"].asUInt64(), 4096u);
    EXPECT_EQ(st["f_blocks"].asUInt64() > 0, true);

    // The histogram is the one of the device mounted at /data.
    ASSERT_TRUE(data["freefrag"].isArray());
    ASSERT_EQ(data["freefrag"].size(), 16u);
    std::smatch m;
    // Counted in the raw text because parsing would hide the order of the two members and any
    // spaces between them. Each pass cuts off everything up to the end of the last match.
    std::string rest = r.out;
    int elements = 0;
    std::regex element("\\{\"block_nr\":[0-9]+,\"extent_nr\":[0-9]+\\}");
    while (std::regex_search(rest, m, element)) {
        elements++;
        rest = m.suffix();
    }
    EXPECT_EQ(elements, 16);
    // The expected histogram comes from calling the scan directly on the same device, so the test
    // needs no fixed figures that would depend on how mkfs lays out the image.
    free_blocks_info direct;
    ASSERT_EQ(get_free_frag_of(loop.device().c_str(), direct), 0);
    uint64_t free_blocks = 0;
    for (unsigned i = 0; i < 16; i++) {
        EXPECT_EQ(data["freefrag"][i]["extent_nr"].asUInt64(), direct.extent_nr[i]) << i;
        EXPECT_EQ(data["freefrag"][i]["block_nr"].asUInt64(), direct.block_nr[i]) << i;
        free_blocks += data["freefrag"][i]["block_nr"].asUInt64();
    }
    // A check independent of the scan: the blocks of all free extents together must equal the free
    // count that statfs gives.
    EXPECT_EQ(free_blocks, st["f_bfree"].asUInt64());
}

TEST(FragReport, NothingToFindGivesEmptyNullAndAbsent) {
    VORTA_REQUIRE_ROOT();
    Fixtures fx;
    TempDir& dir = fx.dir;
    std::string image = dir.file("bare.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 16, {"-b", "4096", "-N", "64"}));
    // Root, named by its inode number 2, and lost+found are the only inodes counted here. Left
    // alone they would carry the image's creation time and show up in the histograms; dated 2005
    // they are expected to be left out, whereas 2010-01-01 counts in the test above.
    ASSERT_TRUE(
            vorta_test::set_inode_ctimes(image, {{"<2>", k20050101}, {"/lost+found", k20050101}}));
    std::string empty = dir.file("empty");
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);

    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    // No wear files, no health dump, no properties, no lifetime counter.
    RunResult r = vorta_test::run_with_data_mount(
            loop.device(), {vorta_test::vorta_binary(), "--frag-info"},
            {{empty, "/sys/class/block"}, {empty, "/sys/kernel/debug"}, {empty, "/sys/fs/ext4"}},
            {"TZ=UTC", "VORTA_PROPERTY_DIR=" + fx.props});
    Json::Value report;
    ASSERT_TRUE(parse_report(r, &report));
    expect_common_shape(report);
    EXPECT_EQ(report["life_time_est_typ_a"], "");
    EXPECT_EQ(report["life_time_est_typ_b"], "");
    EXPECT_EQ(report["dump_health_desc"], "");
    for (const char* key : {"persist.sys.mem_cc", "persist.sys.mem_cgated",
                            "persist.sys.mem_fgated", "ro.build.version.sdk"})
        EXPECT_EQ(report["property"][key], "") << key;

    const Json::Value& data = report["data"];
    EXPECT_EQ(data["dev_name"], loop.name());
    EXPECT_EQ(data["lifetime_write_kbytes"].asUInt64(), 0u);
    EXPECT_EQ(data["freefrag_retcode"], 0);
    // isMember is needed because reading a missing key yields null, the same as a key written with
    // null.
    EXPECT_FALSE(data.isMember("ctime")) << "absent, not an empty object";
    EXPECT_FALSE(data.isMember("ctimeHist"));
    EXPECT_EQ(r.out.find("\"ctime\":"), std::string::npos);
    // Unlike the histograms, the reference paths must be present with an explicit null; an object
    // without them would not compare equal.
    Json::Value nulls;
    for (const char* path : kRefPaths) nulls[path] = Json::Value(Json::nullValue);
    EXPECT_EQ(data["ctime_reffile"], nulls);
    EXPECT_EQ(data["dir_nr"].asUInt64(), 2u);
    EXPECT_EQ(data["file_nr"].asUInt64(), 0u);
}

TEST(FragReport, NoBlockDeviceAtData) {
    VORTA_REQUIRE_ROOT();
    vorta_test::DataDirGuard guard;
    // A tmpfs at /data has no block device: the scan cannot start, the rest
    // of the report still comes out.
    RunResult r = run_command({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                               // One script, split for width.
                               // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                               "mount -t tmpfs tmpfs /data && mkdir /data/sub && "
                               "exec env TZ=UTC \"$0\" --frag-info",
                               vorta_test::vorta_binary()});
    Json::Value report;
    ASSERT_TRUE(parse_report(r, &report));
    expect_common_shape(report);
    const Json::Value& data = report["data"];
    // A failed scan shows as a non-zero code with no freefrag array, while parse_report still
    // requires the program to exit with 0.
    EXPECT_EQ(data["freefrag_retcode"], 999);
    EXPECT_FALSE(data.isMember("freefrag"));
    EXPECT_EQ(data["dev_name"], "");
    EXPECT_EQ(data["lifetime_write_kbytes"].asUInt64(), 0u);
    ASSERT_TRUE(data.isMember("statfs"));
    // Differs from the 0xEF53 expected for the ext4 image, so the statfs figures must come from
    // the tmpfs mounted here.
    EXPECT_EQ(data["statfs"]["f_type"].asUInt64(), 0x01021994u);
    // The tmpfs root and the sub directory made by the script; a tmpfs has no lost+found.
    EXPECT_EQ(data["dir_nr"].asUInt64(), 2u);
    EXPECT_EQ(data["dir_depth"][0].asUInt64(), 1u);
    EXPECT_EQ(data["dir_depth"][1].asUInt64(), 1u);
}

}  // namespace
