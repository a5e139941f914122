// Inodes to paths on small images: the path texts, counting of names found
// (hard links, repeated owners, missing owners), the statistics and the
// ncheck group cache.

#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "lookup/group_scan.h"
#include "lookup/ncheck.h"
#include "ncheck_fixture.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;

namespace {

const int kDeepLevels = 40;

std::string deep_dir(int levels) {
    std::string p;
    for (int i = 1; i <= levels; i++) p += "/d" + std::to_string(i);
    return p;
}

// One image for the whole suite: 6 groups of 48 inodes, directories filled
// in name order so they spread over the groups.
class NcheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("vorta-ncheck");
        std::string src = dir_->file("src");
        std::string cmd = "set -e; mkdir -p " + src + "/a/b " + src + deep_dir(kDeepLevels) +
                          "; cd " + src +
                          "; echo x > a/b/file; echo r > rootfile; echo q > a/q;"
                          " for i in $(seq 10 89); do mkdir g$i; echo $i > g$i/f; done;"
                          " echo deep > ." +
                          deep_dir(kDeepLevels) +
                          "/deepfile;"
                          " mkdir links; echo l > links/one; echo y > links/other;"
                          " mkdir gone; echo g > gone/file";
        ASSERT_EQ(0, run_shell(cmd).status);
        image_ = dir_->file("img");
        ASSERT_TRUE(
                make_ext4_image(image_, 24, {"-b", "4096", "-g", "1024", "-N", "256", "-d", src}));
        // A second name of links/one in the same directory and one in /a,
        // and a file deleted after its blocks were looked up.
        debugfs(image_, "ln /links/one /links/two", true);
        debugfs(image_, "ln /links/one /a/three", true);
        debugfs(image_, "sif /links/one links_count 3", true);
        {
            RunFilesystem probe(image_);
            ASSERT_TRUE(probe.ok());
            deleted_ino_ = probe.ino("/gone/file");
            ASSERT_NE(0u, deleted_ino_);
        }
        debugfs(image_, "rm /gone/file", true);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        release_check_cache();
        create_check_cache();
        fs_.reset(new RunFilesystem(image_));
        ASSERT_TRUE(fs_->ok());
    }
    void TearDown() override {
        fs_.reset();
        release_check_cache();
    }

    ext2_ino_t ino(const std::string& path) {
        ext2_ino_t i = fs_->ino(path);
        EXPECT_NE(0u, i) << path;
        return i;
    }

    static TempDir* dir_;
    static std::string image_;
    static ext2_ino_t deleted_ino_;
    std::unique_ptr<RunFilesystem> fs_;
};

TempDir* NcheckTest::dir_ = nullptr;
std::string NcheckTest::image_;
ext2_ino_t NcheckTest::deleted_ino_ = 0;

TEST_F(NcheckTest, PathOfEachOwner) {
    std::string deep = deep_dir(kDeepLevels);
    // A directory 32 levels down still has its whole path; one 40 levels
    // down keeps its 32 lowest components.
    std::string deep_expected = "..." + deep.substr(deep.find("/d9/")) + "/deepfile";
    struct Case {
        std::string file;
        std::string dir;
        std::string path;
    } cases[] = {
            {"/rootfile", "/", "//rootfile"},
            {"/a/b/file", "/a/b", "/a/b/file"},
            {"/a/q", "/a", "/a/q"},
            {"/g42/f", "/g42", "/g42/f"},
            {"/a/b", "/a", "/a/b"},
            {deep + "/deepfile", deep, deep_expected},
            {deep_dir(33), deep_dir(32), deep_dir(33)},
    };
    for (const Case& c : cases) {
        LookupTable t;
        t.add(ino(c.file));
        EXPECT_EQ(0, enhance_ncheck(t.data(), t.count)) << c.file;
        EXPECT_STREQ(c.path.c_str(), t.entries[0].path) << c.file;
        EXPECT_EQ(fs_->group_of(ino(c.dir)), t.entries[0].dir_group) << c.file;
    }
}

TEST_F(NcheckTest, ManyOwnersInOneLookupKeepTheirOrder) {
    LookupTable t;
    const char* files[] = {"/g80/f", "/rootfile", "/a/b/file", "/g11/f", "/g55/f"};
    for (const char* f : files) t.add(ino(f), 0);
    // Two extents of one file: both named by the same entry.
    t.add(ino("/g11/f"));
    ASSERT_EQ(0, enhance_ncheck(t.data(), t.count));
    const char* expected[] = {"/g80/f", "//rootfile", "/a/b/file", "/g11/f", "/g55/f", "/g11/f"};
    for (int i = 0; i < t.count; i++) {
        EXPECT_STREQ(expected[i], t.entries[i].path) << i;
        EXPECT_EQ(1000u + i, t.entries[i].pblk) << i;
        EXPECT_EQ((uint64_t)i, t.entries[i].lblk) << i;
        EXPECT_EQ(i + 1, t.entries[i].len) << i;
    }
    EXPECT_EQ('\0', t.entries[t.count].path[0]);
}

// links/one has three names: /a/three, /links/one and /links/two. Group 0,
// which holds /a, is read before any other, so /a/three is met first.
TEST_F(NcheckTest, HardLinksCountEveryNameMet) {
    ext2_ino_t one = ino("/links/one");
    ext2_ino_t other = ino("/links/other");
    ASSERT_EQ(0u, fs_->group_of(ino("/a")));
    ASSERT_NE(0u, fs_->group_of(ino("/links")));

    // /a/three names `one` first and /links/one names it again: two names
    // found for two owners, `other` is left without a path.
    {
        LookupTable t;
        t.add(one);
        t.add(other);
        EXPECT_EQ(0, enhance_ncheck(t.data(), t.count));
        EXPECT_STREQ("/links/one", t.entries[0].path);
        EXPECT_STREQ("", t.entries[1].path);
    }
    // Two extents of `one` and one of `other`: /a/three names both extents,
    // /links/one both again, and the count steps past zero for good.
    {
        size_t mark = log_mark();
        LookupTable t;
        t.add(one);
        t.add(one);
        t.add(other);
        uint64_t total = totalNcheckNum;
        EXPECT_EQ(-1, enhance_ncheck(t.data(), t.count));
        EXPECT_TRUE(logged_since(mark, "some inode is not found"));
        EXPECT_EQ(total, totalNcheckNum);
    }
    // One owner with three names: the first name met ends the lookup.
    {
        LookupTable t;
        t.add(one);
        EXPECT_EQ(0, enhance_ncheck(t.data(), t.count));
        EXPECT_STREQ("/a/three", t.entries[0].path);
    }
}

TEST_F(NcheckTest, OwnersNoDirectoryNamesFail) {
    struct Case {
        const char* what;
        ext2_ino_t ino;
    } cases[] = {
            {"deleted since the block lookup", deleted_ino_},
            // The root is named only by "." and ".." entries, which are
            // never compared.
            {"named only by the first two entries", EXT2_ROOT_INO},
    };
    for (const Case& c : cases) {
        size_t mark = log_mark();
        uint64_t total = totalNcheckNum;
        LookupTable t;
        t.add(ino("/rootfile"));
        t.add(c.ino);
        EXPECT_EQ(-1, enhance_ncheck(t.data(), t.count)) << c.what;
        EXPECT_TRUE(logged_since(mark, "some inode is not found")) << c.what;
        EXPECT_EQ(total, totalNcheckNum) << c.what;
        EXPECT_TRUE(!g_ncheck_cache || g_ncheck_cache->count == 0) << c.what;
    }
}

TEST_F(NcheckTest, StatisticsAndCacheAfterALookup) {
    // A directory in group 4 and one in group 2, each holding a file.
    std::string in4, in2;
    for (int i = 10; i <= 89; i++) {
        std::string d = "/g" + std::to_string(i);
        dgrp_t g = fs_->group_of(ino(d));
        if (g == 4 && in4.empty()) in4 = d;
        if (g == 2 && in2.empty()) in2 = d;
    }
    ASSERT_FALSE(in4.empty());
    ASSERT_FALSE(in2.empty());

    uint64_t total = totalNcheckNum, hit = ncheckHitNum, left = ncheckLeftNum,
             right = ncheckRightNum, cached = ncheckCacheHitNum;
    LookupTable t;
    t.add(ino(in4 + "/f"), 4);
    t.add(ino(in2 + "/f"), 4);
    ASSERT_EQ(0, enhance_ncheck(t.data(), t.count));
    EXPECT_EQ(4u, t.entries[0].dir_group);
    EXPECT_EQ(2u, t.entries[1].dir_group);
    EXPECT_EQ(total + 2, totalNcheckNum);
    EXPECT_EQ(hit + 1, ncheckHitNum);
    EXPECT_EQ(left + 1, ncheckLeftNum);
    EXPECT_EQ(right, ncheckRightNum);
    EXPECT_EQ(cached, ncheckCacheHitNum);
    ASSERT_NE(nullptr, g_ncheck_cache);
    ASSERT_EQ(2, g_ncheck_cache->count);
    EXPECT_EQ(2u, g_ncheck_cache->list->group);
    EXPECT_EQ(4u, g_ncheck_cache->list->next->group);

    // The same lookup again finds both directories in cached groups; an
    // owner whose directory lies above its own group counts as right.
    LookupTable again;
    again.add(ino(in4 + "/f"), 4);
    again.add(ino(in2 + "/f"), 1);
    ASSERT_EQ(0, enhance_ncheck(again.data(), again.count));
    EXPECT_EQ(cached + 2, ncheckCacheHitNum);
    EXPECT_EQ(right + 1, ncheckRightNum);
    EXPECT_EQ(total + 4, totalNcheckNum);
}

TEST_F(NcheckTest, LookupOfNoOwnersSucceeds) {
    LookupTable t;
    EXPECT_EQ(0, enhance_ncheck(t.data(), 0));
}

// A directory whose parent cannot be read: its path cannot be built, so
// its files are named by their bare names.
TEST(NcheckDamagedTest, UnbuildablePathGivesTheBareName) {
    TempDir dir("vorta-ncheck-damaged");
    std::string src = dir.file("src");
    ASSERT_EQ(
            0,
            run_shell("mkdir -p " + src + "/top/mid && echo x > " + src + "/top/mid/leaf").status);
    std::string image = dir.file("img");
    ASSERT_TRUE(make_ext4_image(image, 8, {"-b", "4096", "-N", "64", "-d", src}));
    debugfs(image, "zap_block -f /top 0", true);

    create_check_cache();
    RunFilesystem fs(image);
    ASSERT_TRUE(fs.ok());
    ext2_ino_t mid = 0, leaf = 0;
    ext2_ino_t top = fs.ino("/top");
    // /top is unreadable now, so find /top/mid through its own "." entry.
    for (ext2_ino_t i = top + 1; i < top + 4 && !leaf; i++) {
        struct ext2_inode inode;
        if (ext2fs_read_inode(fs.fs(), i, &inode) == 0 && LINUX_S_ISDIR(inode.i_mode)) {
            mid = i;
            ext2fs_namei(fs.fs(), EXT2_ROOT_INO, mid, "leaf", &leaf);
        }
    }
    ASSERT_NE(0u, leaf);
    size_t mark = log_mark();
    LookupTable t;
    t.add(leaf);
    EXPECT_EQ(0, enhance_ncheck(t.data(), t.count));
    EXPECT_STREQ("leaf", t.entries[0].path);
    EXPECT_TRUE(logged_since(
            mark, "error while calling ext2fs_get_pathname_ex for inode #" + std::to_string(mid)));
    release_check_cache();
}

// What the lookup makes of damaged directories. The texts the path search
// gives for a broken ".." are kept as they are (the extent move refuses
// them); a stored name that is no file name is never used, neither as the
// file's name nor as a directory's.
TEST(NcheckDamagedTest, DamagedDirectoriesGiveNoUsableWrongPath) {
    TempDir dir("vorta-ncheck-damaged");
    std::string image = dir.file("img");
    std::map<std::string, ext2_ino_t> ino;
    ASSERT_TRUE(make_damaged_directories(image, "hello\n", &ino));
    create_check_cache();
    RunFilesystem fs(image);
    ASSERT_TRUE(fs.ok());
    auto invalid = [&](const std::string& file, const std::string& in) {
        return "name of inode " + std::to_string(ino[file]) + " in dir " + std::to_string(ino[in]) +
               " is not a valid file name";
    };
    struct Case {
        std::string file;
        int result;
        std::string path;
        std::string message;
    } cases[] = {
            {"/dself/f005", 0, "./f005", ""},
            {"/dzero/f005", 0, ".../f005", ""},
            {"/top/mid/f005", 0, "f005",
             "error while calling ext2fs_get_pathname_ex for inode #" +
                     std::to_string(ino["/top/mid"])},
            {"/dslash/../5", -1, "", invalid("/dslash/../5", "/dslash")},
            {"/dnul/a<NUL>b", -1, "", invalid("/dnul/a<NUL>b", "/dnul")},
            {"/dbadsub/s/b/f005", 0, "f005", invalid("/dbadsub/s/b", "/dbadsub")},
            {"/ok/f005", 0, "/ok/f005", ""},
    };
    for (const Case& c : cases) {
        size_t mark = log_mark();
        LookupTable t;
        t.add(ino[c.file]);
        EXPECT_EQ(c.result, enhance_ncheck(t.data(), t.count)) << c.file;
        EXPECT_EQ(c.path, std::string(t.entries[0].path)) << c.file;
        if (!c.message.empty()) {
            EXPECT_TRUE(logged_since(mark, c.message)) << c.file;
        }
        if (c.result < 0) {
            EXPECT_TRUE(logged_since(mark, "some inode is not found")) << c.file;
        }
    }
    release_check_cache();
}

}  // namespace
