// The tree survey over a mounted image, against find on the same tree: counts,
// depths, sizes and the ctime cut-off, with a link that must not be followed
// and a filesystem mounted inside that must not be entered.

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#include "frag_test_support.h"
#include "fraginfo/frag_info_internal.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::LoopMount;
using vorta_test::run_command;
using vorta_test::run_shell;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

// Checks the tree survey against literal numbers worked out from a purpose-built tree and, in the
// larger test, against a second tally made from find's output. Each test builds an image, sets
// chosen ctimes inside it, mounts it read-only, runs survey_tree on the mount point and then reads
// tree_survey_tallies() and earliest_ctime_days(). Those two take no argument and report what the
// survey left behind, so the survey must come first, and the fixture resets the tallies before and
// after each test.
const long kDay = 86400;
// This second and the next straddle the cut-off: the first must leave no day in the tallies, the
// second must appear as 20091231.
const long k20091230Last = 1262217599;  // 2009-12-30 23:59:59 UTC
const long k20091231First = 1262217600;
const long k20100101 = 1262304000;
const long k20110301 = 1298937600;
const long k20050101 = 1104537600;

// What find reports for the entries on the root's own filesystem, tallied
// the way the survey should tally them.
tree_survey survey_with_find(const std::string& root) {
    tree_survey t = tree_survey();
    auto r = run_command({"find", root, "-xdev", "-printf", "%D %y %d %s %C@\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string dev, root_dev, type;
    int depth;
    unsigned long long size;
    double ctime;
    while (in >> dev >> type >> depth >> size >> ctime) {
        // find prints the root before anything below it, so the first line's device is the root's
        // own. With -xdev it still prints a directory that another filesystem is mounted on, hence
        // the check that follows.
        if (root_dev.empty()) root_dev = dev;
        if (dev != root_dev) continue;  // a mount point seen from above
        std::string day = vorta_test::utc_day((time_t)ctime);
        // Days are fixed-width digits, year first, so comparing them as text orders them by date.
        // Links and directories are tallied here as well as files.
        if (day >= "20091231") {
            t.day_ctime[day]++;
            t.month_ctime[day.substr(0, 6)]++;
        }
        if (type == "d") {
            t.dir_nr++;
            // A directory too deep for the table still counts in dir_nr.
            if (depth < DIR_DEPTH_CLASSES) t.dir_depth[depth]++;
        } else if (type != "l") {
            t.file_nr++;
            // The class is the position of the highest set bit, capped at 31: 3 bytes give 1, 100
            // give 6. Testing for sizes below 2 first keeps zero away from __builtin_clzll, whose
            // result is undefined for it.
            t.filesize[size < 2 ? 0 : std::min(31, 63 - __builtin_clzll(size))]++;
        }
    }
    return t;
}

class TreeSurvey : public ::testing::Test {
  protected:
    void SetUp() override { reset_tree_survey(); }
    void TearDown() override { reset_tree_survey(); }
    // Held for the whole test, so that a day worked out in local time agrees with utc_day.
    vorta_test::ScopedTimeZone zone_{"UTC"};
};

TEST_F(TreeSurvey, AgreesWithFindOnAMountedImage) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-frag-survey");
    std::string tree = dir.file("tree");
    std::string chain = tree;
    for (int i = 1; i <= 17; i++) chain += "/l" + std::to_string(i);
    // The sparse files claim about 2 GiB each but hold no data, so they fit the small image.
    // Following dirlink would count the long chain twice. mnt is made here because the image is
    // later mounted read-only.
    ASSERT_EQ(run_shell("set -e; mkdir -p " + chain + " " + tree + "/mnt " + tree + "/days; cd " +
                        tree +
                        "; : > f0; printf a > f1; printf ab > f2; printf abc > f3; "
                        "truncate -s 2147483647 sparse31m1; truncate -s 2147483648 sparse31; "
                        "ln -s l1 dirlink; ln -s f3 filelink; "
                        "for i in $(seq 1 12); do head -c 100 /dev/zero > days/d$i; done")
                      .status,
              0);
    std::string image = dir.file("outer.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-N", "256", "-d", tree}));
    std::vector<std::pair<std::string, long>> ctimes = {
            {"/f0", k20091230Last},
            {"/f1", k20091231First},
            {"/filelink", k20110301},
            {"/l1", k20050101},
    };
    // Twenty days apart from 1 January 2010, d9 falls 160 days later, on 10 June.
    for (int i = 1; i <= 12; i++)
        ctimes.push_back({"/days/d" + std::to_string(i), k20100101 + (i - 1) * 20 * kDay});
    // Ordinary file calls cannot set a ctime to a chosen value, so it is written into the image
    // before mounting.
    ASSERT_TRUE(vorta_test::set_inode_ctimes(image, ctimes));

    std::string inner_tree = dir.file("inner");
    ASSERT_EQ(run_shell("mkdir -p " + inner_tree +
                        "/x && for i in 1 2 3 4 5; do "
                        "echo $i > " +
                        inner_tree + "/x/n$i; done")
                      .status,
              0);
    std::string inner_image = dir.file("inner.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(inner_image, 16, {"-d", inner_tree}));

    LoopMount outer(image, dir.file("root"), "ro");
    ASSERT_TRUE(outer.ok());
    // Entering this filesystem would add its five files and raise file_nr from 18 to 23. Declared
    // after outer, it is destroyed first, as nested mounts need.
    LoopMount inner(inner_image, outer.mount_point() + "/mnt", "ro");
    ASSERT_TRUE(inner.ok());

    survey_tree(outer.mount_point().c_str());
    const tree_survey& ours = tree_survey_tallies();

    // The facts of this tree, entry by entry.
    EXPECT_EQ(ours.file_nr, 18u) << "f0-f3, two sparse files, twelve dated files";
    // The root, lost+found, l1..l17 and days; the covered mnt is another
    // filesystem's root and not part of this one.
    EXPECT_EQ(ours.dir_nr, 20u);
    EXPECT_EQ(ours.dir_depth[0], 1u);
    EXPECT_EQ(ours.dir_depth[1], 3u);
    for (int d = 2; d < DIR_DEPTH_CLASSES; d++) EXPECT_EQ(ours.dir_depth[d], 1u) << "depth " << d;
    EXPECT_EQ(ours.filesize[0], 2u);
    EXPECT_EQ(ours.filesize[1], 2u);
    EXPECT_EQ(ours.filesize[6], 12u);
    EXPECT_EQ(ours.filesize[30], 1u);
    EXPECT_EQ(ours.filesize[31], 1u);
    EXPECT_EQ(ours.day_ctime.count("20091230"), 0u);
    EXPECT_EQ(ours.day_ctime.count("20091231"), 1u);
    EXPECT_EQ(ours.day_ctime.count("20050101"), 0u);
    ASSERT_EQ(ours.month_ctime.count("201103"), 1u) << "the link's own ctime";
    EXPECT_EQ(ours.month_ctime.at("201103"), 1);

    // More than ten days are tallied, but the list stops at the ten earliest: the day of f1, then
    // d1 to d9.
    auto earliest = earliest_ctime_days();
    ASSERT_EQ(earliest.size(), 10u);
    EXPECT_EQ(earliest.front(), std::make_pair(std::string("20091231"), 1));
    EXPECT_EQ(earliest[1], std::make_pair(std::string("20100101"), 1));
    EXPECT_EQ(earliest.back(), std::make_pair(std::string("20100610"), 1));

    // Entries such as l2 to l17 have ctimes the test does not set, so their days are checked only
    // by this comparison.
    tree_survey theirs = survey_with_find(outer.mount_point());
    EXPECT_EQ(ours.file_nr, theirs.file_nr);
    EXPECT_EQ(ours.dir_nr, theirs.dir_nr);
    for (int d = 0; d < DIR_DEPTH_CLASSES; d++)
        EXPECT_EQ(ours.dir_depth[d], theirs.dir_depth[d]) << d;
    for (int i = 0; i < FILE_SIZE_CLASSES; i++)
        EXPECT_EQ(ours.filesize[i], theirs.filesize[i]) << i;
    EXPECT_EQ(ours.day_ctime, theirs.day_ctime);
    EXPECT_EQ(ours.month_ctime, theirs.month_ctime);
}

TEST_F(TreeSurvey, EmptyTreeAndFewDays) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-frag-survey");
    std::string image = dir.file("empty.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 16, {"-b", "4096", "-N", "64"}));
    // Root and lost+found on two days, one of them before the cut-off.
    ASSERT_TRUE(vorta_test::set_inode_ctimes(image,
                                             {{"<2>", k20100101}, {"/lost+found", k20091230Last}}));
    LoopMount mount(image, dir.file("root"), "ro");
    ASSERT_TRUE(mount.ok());

    survey_tree(mount.mount_point().c_str());
    const tree_survey& t = tree_survey_tallies();
    EXPECT_EQ(t.file_nr, 0u);
    EXPECT_EQ(t.dir_nr, 2u);
    EXPECT_EQ(t.dir_depth[0], 1u);
    EXPECT_EQ(t.dir_depth[1], 1u);
    // lost+found is counted as a directory above, but its ctime is one second too early, which
    // leaves the root's day alone in the list.
    auto earliest = earliest_ctime_days();
    ASSERT_EQ(earliest.size(), 1u);
    EXPECT_EQ(earliest[0], std::make_pair(std::string("20100101"), 1));
    EXPECT_EQ(t.month_ctime.size(), 1u);
}

}  // namespace
