// The tree survey's walk over a real directory tree: paths far longer than a
// path may be, chains deeper than the walk holds descriptors for, and entries
// dated where a 32-bit time cannot reach are all counted.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <android-base/unique_fd.h>

#include "frag_test_support.h"
#include "fraginfo/frag_info_internal.h"
#include "test_support.h"

using android::base::unique_fd;
using namespace vorta;

namespace {

// Builds below `dirfd` without ever naming a full path, so that the tree
// can go deeper than any path the kernel accepts.
class TreeBuilder {
  public:
    explicit TreeBuilder(const std::string& root)
        : root_(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    int root() const { return root_.get(); }

    // A directory `name` in `dirfd`, opened.
    unique_fd dir(int dirfd, const std::string& name) {
        if (mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdirat " << name.substr(0, 20) << ": " << strerror(errno);
        return unique_fd(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    void file(int dirfd, const std::string& name, size_t size = 0) {
        unique_fd fd(openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_GE(fd.get(), 0) << strerror(errno);
        std::string data(size, 'x');
        ASSERT_EQ((ssize_t)size, write(fd.get(), data.data(), size));
    }

    // A chain of `levels` directories named `name` below `dirfd`, with one
    // empty file in each.
    void chain(int dirfd, const std::string& name, int levels) {
        unique_fd cur(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
        for (int i = 0; i < levels; i++) {
            cur = dir(cur.get(), name);
            ASSERT_GE(cur.get(), 0);
            file(cur.get(), "f");
        }
    }

  private:
    unique_fd root_;
};

class TreeWalk : public ::testing::Test {
  protected:
    void SetUp() override { reset_tree_survey(); }
    void TearDown() override { reset_tree_survey(); }
    vorta_test::TempDir dir_{"vorta-walk"};
    vorta_test::ScopedTimeZone zone_{"UTC"};
};

// 8 chains of 18 levels of 250-character names, beside 40 directories of
// 25 files: the deepest entries lie some 4500 bytes below the root.
TEST_F(TreeWalk, PathsLongerThanAPathMayBe) {
    TreeBuilder b(dir_.path());
    for (int c = 0; c < 8; c++) b.chain(b.root(), std::string(249, 'a' + c) + "z", 18);
    for (int d = 0; d < 40; d++) {
        unique_fd sub = b.dir(b.root(), "d" + std::to_string(d));
        for (int f = 0; f < 25; f++) b.file(sub.get(), "f" + std::to_string(f), 100);
    }

    survey_tree(dir_.path().c_str());
    const tree_survey& t = tree_survey_tallies();
    EXPECT_EQ(t.file_nr, 8u * 18 + 40 * 25);
    EXPECT_EQ(t.dir_nr, 1u + 8 * 18 + 40);
    EXPECT_EQ(t.dir_depth[0], 1u);
    EXPECT_EQ(t.dir_depth[1], 8u + 40);
    for (int d = 2; d < DIR_DEPTH_CLASSES; d++) EXPECT_EQ(t.dir_depth[d], 8u) << "depth " << d;
    EXPECT_EQ(t.filesize[0], 8u * 18);
    EXPECT_EQ(t.filesize[6], 40u * 25);
}

// Far deeper than the walk keeps directories open for: each level is
// returned to after its subdirectory, and its other entries still count.
TEST_F(TreeWalk, ChainDeeperThanTheOpenDirectories) {
    TreeBuilder b(dir_.path());
    const int kLevels = 700;
    b.chain(b.root(), "n", kLevels);
    b.file(b.root(), "last", 1);

    survey_tree(dir_.path().c_str());
    const tree_survey& t = tree_survey_tallies();
    EXPECT_EQ(t.file_nr, (uint64_t)kLevels + 1);
    EXPECT_EQ(t.dir_nr, (uint64_t)kLevels + 1);
    for (int d = 0; d < DIR_DEPTH_CLASSES; d++) EXPECT_EQ(t.dir_depth[d], 1u) << "depth " << d;
}

// Any user can date a file in 2100 or before 1970; neither may stop the
// walk or be lost, on 32-bit ARM as anywhere.
TEST_F(TreeWalk, FilesDatedBeyondThirtyTwoBitTime) {
    // Built with 64-bit time wherever the C library has it; a device whose
    // C library keeps 32-bit time (bionic on 32-bit ARM) cannot hold these.
    if (sizeof(time_t) < 8) GTEST_SKIP() << "32-bit time_t";
    TreeBuilder b(dir_.path());
    unique_fd sub = b.dir(b.root(), "sub");
    const struct {
        const char* name;
        int64_t mtime;
    } files[] = {
            {"a2100", 4102444800LL},
            {"b1960", -315619200LL},
            {"c2000", 946684800LL},
    };
    for (const auto& f : files) {
        b.file(sub.get(), f.name, 10);
        // Dated by the host's own tool, as a user would.
        std::string path = dir_.file(std::string("sub/") + f.name);
        vorta_test::RunResult r = vorta_test::run_command(
                {"touch", "-m", "-d", "@" + std::to_string((long long)f.mtime), path});
        ASSERT_EQ(0, r.status) << r.err;
        struct stat st;
        int rc = fstatat(sub.get(), f.name, &st, 0);
        EXPECT_EQ(0, rc) << f.name << ": " << strerror(errno);
        if (rc == 0) {
            EXPECT_EQ((int64_t)st.st_mtime, f.mtime) << f.name;
        }
    }
    for (int i = 0; i < 30; i++) b.file(sub.get(), "z" + std::to_string(i), 1);

    survey_tree(dir_.path().c_str());
    const tree_survey& t = tree_survey_tallies();
    EXPECT_EQ(t.file_nr, 33u);
    EXPECT_EQ(t.dir_nr, 2u);
    EXPECT_EQ(t.filesize[3], 3u);
    EXPECT_EQ(t.filesize[0], 30u);
}

// A root that is no directory is one entry; a missing one is none.
TEST_F(TreeWalk, RootThatIsNoDirectory) {
    TreeBuilder b(dir_.path());
    b.file(b.root(), "plain", 5);
    survey_tree(dir_.file("plain").c_str());
    EXPECT_EQ(tree_survey_tallies().file_nr, 1u);
    EXPECT_EQ(tree_survey_tallies().dir_nr, 0u);
    reset_tree_survey();
    survey_tree(dir_.file("missing").c_str());
    EXPECT_EQ(tree_survey_tallies().file_nr, 0u);
    EXPECT_EQ(tree_survey_tallies().dir_nr, 0u);
}

}  // namespace
