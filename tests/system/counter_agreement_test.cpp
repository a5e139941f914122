// The filesystem's lifetime write counter read by the run record and by the
// report alike: one reader, so a counter file with blank lines before its
// number gives the same number in the CSV record and in the JSON report.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <android-base/strings.h>
#include <json/json.h>

#include "record_test_support.h"
#include "test_support.h"

using namespace vorta_test;

namespace {

TEST(CounterAgreement, CsvAndJsonReadTheSameNumber) {
    VORTA_REQUIRE_ROOT();
    AgedFilesystem::Options o;
    o.seed = 23;
    AgedFilesystem fs(o);
    ASSERT_TRUE(fs.ok());
    TempDir fixtures{"vorta-counter"};
    std::string counter = fixtures.file("lifetime_write_kbytes");
    ASSERT_TRUE(write_file(counter, "\n\n7"));
    std::vector<std::pair<std::string, std::string>> binds = {
            {counter, "/sys/fs/ext4/" + fs.mount().device_name() + "/lifetime_write_kbytes"}};

    RunResult report = run_with_data_mount(fs.mount().device(), {vorta_binary(), "--frag-info"},
                                           binds, {"VORTA_PROPERTY_DIR=" + fs.property_dir()});
    ASSERT_EQ(0, report.status) << report.err;
    Json::Value root;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(report.out, root)) << report.out;
    EXPECT_EQ(7u, root["data"]["lifetime_write_kbytes"].asUInt64()) << report.out;

    std::string logs = fs.log_root();
    RunResult run = run_with_data_mount(
            fs.mount().device(),
            {vorta_binary(), "--dry-run", "-m", "1", "-o", logs, "-O", "counter", "/data"}, binds,
            {"VORTA_PROPERTY_DIR=" + fs.property_dir()});
    ASSERT_EQ(0, run.status) << run.err;
    int groups = 0;
    for (const auto& line : lines_of(read_file(logs + "/counter/compact.csv"))) {
        std::vector<std::string> f = android::base::Split(line, ",");
        if (f.size() != 12 || f[0] != "group") continue;
        groups++;
        EXPECT_EQ("7", f[7]) << line;
        EXPECT_EQ("7", f[8]) << line;
    }
    EXPECT_GT(groups, 0) << run.err;
}

}  // namespace
