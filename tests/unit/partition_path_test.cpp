// Paths below the partition's top: which texts are clean, and directories
// opened along them without following a link or leaving the filesystem.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <android-base/unique_fd.h>

#include "run/shared/partition_path.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

// A clean path starts with a slash and has no empty, "." or ".." component and no trailing slash,
// "/" itself aside. One doubled slash is allowed at the front if a name follows: "//rootfile"
// passes, while "//", "///f" and "/a//b" do not. Dots count only as a whole component, so
// "/...x/.a/a." passes.
TEST(PartitionPath, CleanPaths) {
    struct Case {
        const char* path;
        bool clean;
    } cases[] = {
            {"/", true},           {"//rootfile", true}, {"/a", true},    {"/a/b/file", true},
            {"/...x/.a/a.", true}, {"", false},          {"f005", false}, {"./f005", false},
            {".../f005", false},   {"<12>/<13>", false}, {"//", false},   {"///f", false},
            {"/a//b", false},      {"/a/", false},       {"/.", false},   {"/..", false},
            {"/./f", false},       {"/d0/../5", false},  {"//..", false}, {"/a/b/..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.clean, partition_path_is_clean(c.path)) << c.path;
    // A null path is answered as not clean, so callers may pass one.
    EXPECT_FALSE(partition_path_is_clean(nullptr));
}

TEST(PartitionPath, DirectoriesOpenedWithoutLeavingThePartition) {
    TempDir top("vorta-partition-path");
    ASSERT_EQ(0, mkdir(top.file("a").c_str(), 0755));
    ASSERT_EQ(0, mkdir(top.file("a/b").c_str(), 0755));
    ASSERT_TRUE(vorta_test::write_file(top.file("a/file"), "x"));
    // Both links lead to directories inside the tree, one by an absolute target and one by a
    // relative one, so a refusal can only come from their being links.
    ASSERT_EQ(0, symlink(top.file("a").c_str(), top.file("link").c_str()));
    ASSERT_EQ(0, symlink("b", top.file("a/rel").c_str()));
    struct stat b_st;
    ASSERT_EQ(0, stat(top.file("a/b").c_str(), &b_st));

    // "/a/../a" and "a/b" would both reach existing directories if resolved from the top; EINVAL
    // shows that the text alone rules them out.
    struct Case {
        const char* dir;
        int err;  // 0: opens
    } cases[] = {
            {"/", 0},
            {"/a", 0},
            {"/a/b", 0},
            {"/link", ENOTDIR},
            {"/link/b", ENOTDIR},
            {"/a/rel", ENOTDIR},
            {"/a/file", ENOTDIR},
            {"/missing", ENOENT},
            {"/a/../a", EINVAL},
            {"a/b", EINVAL},
    };
    for (const auto& c : cases) {
        // Neighbouring cases expect the same error, as "/link" and "/link/b" do, so a value left
        // from the last one could hide a call that sets none.
        errno = 0;
        android::base::unique_fd fd(open_partition_dir(top.path().c_str(), c.dir));
        if (c.err == 0) {
            EXPECT_GE(fd.get(), 0) << c.dir << ": " << strerror(errno);
        } else {
            EXPECT_LT(fd.get(), 0) << c.dir;
            EXPECT_EQ(c.err, errno) << c.dir;
        }
    }
    // A valid descriptor does not tell which directory was opened; the inode does.
    android::base::unique_fd b(open_partition_dir(top.path().c_str(), "/a/b"));
    struct stat st;
    ASSERT_EQ(0, fstat(b.get(), &st));
    EXPECT_EQ(b_st.st_ino, st.st_ino);

    // /proc is another filesystem than the one / is on.
    errno = 0;
    // "self" is itself a link, which would give ENOTDIR; EXDEV shows that the walk stopped at
    // /proc.
    EXPECT_LT(open_partition_dir("/", "/proc/self"), 0);
    EXPECT_EQ(EXDEV, errno);
}

// The same walk from a directory already open: down from it only, each
// component on the device given.
TEST(PartitionPath, DirectoriesOpenedFromAnOpenOne) {
    TempDir top("vorta-partition-path-at");
    ASSERT_EQ(0, mkdir(top.file("a").c_str(), 0755));
    ASSERT_EQ(0, mkdir(top.file("a/b").c_str(), 0755));
    ASSERT_EQ(0, mkdir(top.file("a/b/c").c_str(), 0755));
    ASSERT_EQ(0, symlink("b", top.file("a/rel").c_str()));
    android::base::unique_fd a(open(top.file("a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(a.get(), 0);
    struct stat a_st, c_st;
    ASSERT_EQ(0, fstat(a.get(), &a_st));
    ASSERT_EQ(0, stat(top.file("a/b/c").c_str(), &c_st));

    // Paths count from "a" despite their leading slash: "/b/c" is a/b/c below the top. "/b"
    // exists, so only the wrong device number can refuse it.
    struct Case {
        const char* dir;
        uint64_t dev;
        int err;            // 0: opens
        uint64_t expected;  // the inode it opens
    } cases[] = {
            {"/", a_st.st_dev, 0, a_st.st_ino},  {"/b/c", a_st.st_dev, 0, c_st.st_ino},
            {"/rel", a_st.st_dev, ENOTDIR, 0},   {"/rel/c", a_st.st_dev, ENOTDIR, 0},
            {"/b/../b", a_st.st_dev, EINVAL, 0}, {"b", a_st.st_dev, EINVAL, 0},
            {"/b", a_st.st_dev + 1, EXDEV, 0},
    };
    for (const auto& c : cases) {
        errno = 0;
        android::base::unique_fd fd(open_partition_dir_at(a.get(), (dev_t)c.dev, c.dir));
        if (c.err == 0) {
            ASSERT_GE(fd.get(), 0) << c.dir << ": " << strerror(errno);
            // Even "/" must give a new descriptor: fd closes its own at the end of each pass, and
            // the later cases still need a.
            EXPECT_NE(a.get(), fd.get()) << c.dir;
            struct stat st;
            ASSERT_EQ(0, fstat(fd.get(), &st));
            EXPECT_EQ(c.expected, (uint64_t)st.st_ino) << c.dir;
        } else {
            EXPECT_LT(fd.get(), 0) << c.dir;
            EXPECT_EQ(c.err, errno) << c.dir;
        }
    }
}

}  // namespace
