// The partition's device as the real binary finds it among real mounts: the
// mount directory matched whole, the visible one of stacked mounts, and a
// listed mount that the path no longer reaches refused before anything is
// opened.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

using namespace vorta_test;

namespace {

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

class MountChoice : public ::testing::Test {
  protected:
    TempDir dir{"vorta-mounts"};
    std::vector<std::unique_ptr<LoopMount>> mounts;

    void SetUp() override { VORTA_REQUIRE_ROOT(); }
    void TearDown() override {
        // The last mounted may cover the others: released first.
        while (!mounts.empty()) mounts.pop_back();
    }
    // A small ext4 with the donor directory, mounted at `at`.
    const LoopMount& mount(const std::string& name, const std::string& at,
                           const std::string& dir_inside = "") {
        std::string src = dir.file(name + ".src");
        mkdir(src.c_str(), 0755);
        std::string top = dir_inside.empty() ? src : src + "/" + dir_inside;
        mkdir(top.c_str(), 0755);
        mkdir((top + "/olbex").c_str(), 0755);
        std::string image = dir.file(name + ".img");
        EXPECT_TRUE(make_ext4_image(image, 32, {"-b", "4096", "-d", src}));
        mounts.emplace_back(new LoopMount(image, at));
        EXPECT_TRUE(mounts.back()->ok());
        return *mounts.back();
    }
    RunResult run(const std::string& partition) {
        return run_command({vorta_binary(), "-d", "2", "--dry-run", partition});
    }
};

TEST_F(MountChoice, LongerDirectoryListedFirst) {
    const LoopMount& data2 = mount("a", dir.file("data2"));
    const LoopMount& data = mount("b", dir.file("data"));
    RunResult r = run(dir.file("data"));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "block device path is " + data.device() + "\n")) << r.err;
    EXPECT_FALSE(has(r.err, data2.device() + "\n")) << r.err;
}

TEST_F(MountChoice, StackedAtOneDirectory) {
    const LoopMount& below = mount("a", dir.file("data"));
    const LoopMount& above = mount("b", dir.file("data"));
    RunResult r = run(dir.file("data"));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "block device path is " + above.device() + "\n")) << r.err;
    EXPECT_FALSE(has(r.err, below.device() + "\n")) << r.err;
}

// A mount whose parent was covered by another filesystem afterwards is
// still listed, but the path now leads into the covering one.
TEST_F(MountChoice, ListedMountThePathNoLongerReaches) {
    std::string parent = dir.file("p");
    ASSERT_EQ(0, mkdir(parent.c_str(), 0755));
    const LoopMount& hidden = mount("a", parent + "/data");
    mount("b", parent, "data");
    RunResult r = run(parent + "/data");
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_TRUE(has(r.err, hidden.device() + " is not the device " + parent + "/data is on"))
            << r.err;
    EXPECT_TRUE(has(r.err, "get_block_device error")) << r.err;
    EXPECT_FALSE(has(r.err, "compact path:")) << r.err;
    struct stat st;
    EXPECT_NE(0, lstat((parent + "/data/olbex/.tmp_defrag").c_str(), &st));
}

}  // namespace
