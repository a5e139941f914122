// Paths by climbing "..": the texts for the root, ordinary, missing and
// non-directory cases, the depth allowance, and paths too long for a table
// entry.

#include <string>
#include <vector>

#include "lookup/group_scan.h"
#include "lookup/live_metadata.h"
#include "lookup/ncheck.h"
#include "ncheck_fixture.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;

namespace {

// Checks the text that ext2fs_get_pathname_ex gives for a directory and an inode, then how
// enhance_ncheck treats names too long for a table entry. Small images are built with known trees,
// either from a source directory or by a debugfs command script, and paths are resolved to inode
// numbers that are fed back to the lookups. Deep trees come from numbered names, so chain(3) is
// "/d1/d2/d3" and a shortened path shows which levels were dropped. The table tests create the
// check cache before their lookups and release it at the end.
std::string chain(int levels, const std::string& prefix = "/d") {
    std::string p;
    for (int i = 1; i <= levels; i++) p += prefix + std::to_string(i);
    return p;
}

// Copies the library's text into a string and frees the original, so callers own nothing. A call
// that yields no text gives an empty string, and `err` tells that apart from success.
std::string pathname(ext2_filsys fs, ext2_ino_t dir, ext2_ino_t ino, errcode_t* err) {
    char* name = nullptr;
    *err = ext2fs_get_pathname_ex(fs, dir, ino, &name);
    std::string out = name ? name : "";
    ext2fs_free_mem(&name);
    return out;
}

TEST(PathnameTest, TextsOfEachCase) {
    TempDir dir("vorta-pathname");
    std::string src = dir.file("src");
    ASSERT_EQ(0, run_shell("set -e; mkdir -p " + src + "/a/b " + src + chain(34) + "; echo f > " +
                           src + "/a/b/file; echo r > " + src + "/rootfile")
                         .status);
    std::string image = dir.file("img");
    ASSERT_TRUE(make_ext4_image(image, 8, {"-b", "4096", "-N", "128", "-d", src}));
    RunFilesystem fs(image);
    ASSERT_TRUE(fs.ok());
    ext2_ino_t a = fs.ino("/a"), b = fs.ino("/a/b"), file = fs.ino("/a/b/file");
    ext2_ino_t rootfile = fs.ino("/rootfile");
    ext2_ino_t d32 = fs.ino(chain(32)), d33 = fs.ino(chain(33)), d34 = fs.ino(chain(34));
    // This path runs through levels 32 and 33, so resolving it shows that those exist too.
    ASSERT_NE(0u, d34);

    // At most 32 components are kept, and "..." replaces the upper ones. For 33 levels substr(3)
    // cuts "/d1", leaving ".../d2" onwards; for 34 levels substr(6) cuts "/d1/d2", leaving
    // ".../d3" onwards.
    struct Case {
        const char* what;
        ext2_ino_t dir, ino;
        std::string text;
    } cases[] = {
            {"root itself", EXT2_ROOT_INO, 0, "/"},
            {"root named by itself", EXT2_ROOT_INO, EXT2_ROOT_INO, "/"},
            {"a directory in the root", a, 0, "/a"},
            {"a directory named by itself", b, b, "/a/b"},
            {"a file in the root", EXT2_ROOT_INO, rootfile, "/rootfile"},
            {"a file two levels down", b, file, "/a/b/file"},
            {"an inode the directory does not name", b, rootfile, "/a/b/???"},
            {"no directory", 0, file, "..."},
            {"a file taken for a directory", file, 0, "<" + std::to_string(file) + ">"},
            {"a file taken for a directory, with an inode", file, 7,
             "<" + std::to_string(file) + ">/<7>"},
            {"32 levels down", d32, 0, chain(32)},
            {"33 levels down", d33, 0, "..." + chain(33).substr(3)},
            {"34 levels down", d34, 0, "..." + chain(34).substr(6)},
    };
    for (const Case& c : cases) {
        errcode_t err = -1;
        EXPECT_EQ(c.text, pathname(fs.fs(), c.dir, c.ino, &err)) << c.what;
        EXPECT_EQ(0, err) << c.what;
    }

    // A zeroed structure lacks the magic number that libext2fs checks, so the call has to report
    // an error code instead of a path.
    struct_ext2_filsys not_a_filesystem = {};
    errcode_t err = 0;
    pathname(&not_a_filesystem, EXT2_ROOT_INO, 0, &err);
    EXPECT_EQ(EXT2_ET_MAGIC_EXT2FS_FILSYS, err);
}

// A chain of directories whose path passes 4096 bytes. The file `both` also
// has a short name in /zz, read after the chain; `long` has only the long one.
TEST(PathnameTest, PathLongerThanAnEntryHoldsIsNoName) {
    TempDir dir("vorta-pathname-long");
    std::string image = dir.file("img");
    ASSERT_TRUE(make_ext4_image(image, 8, {"-b", "4096", "-N", "128"}));
    // 250 bytes stays under ext4's 255-byte limit for one name, so only the whole path becomes too
    // long: 17 levels of 251 bytes, slash included, make 4267.
    std::string component(250, 'n');
    std::string cmds;
    // Entering each directory before making the next keeps every mkdir argument to a single
    // component.
    for (int i = 0; i < 17; i++) cmds += "mkdir " + component + "\ncd " + component + "\n";
    cmds += "write /dev/null long\nwrite /dev/null both\ncd /\nmkdir zz\n";
    std::string deepest;
    for (int i = 0; i < 17; i++) deepest += "/" + component;
    // debugfs `ln` adds the name without raising the inode's link count, so the count is set to 2
    // by hand.
    cmds += "ln " + deepest + "/both /zz/both\nsif " + deepest + "/both links_count 2\n";
    ASSERT_TRUE(write_file(dir.file("cmds"), cmds));
    ASSERT_EQ(0, run_command({"debugfs", "-w", "-f", dir.file("cmds"), image}).status);

    create_check_cache();
    RunFilesystem fs(image);
    ASSERT_TRUE(fs.ok());
    ext2_ino_t deep_dir = fs.ino(deepest), lonely = fs.ino(deepest + "/long");
    ext2_ino_t both = fs.ino(deepest + "/both");
    ASSERT_NE(0u, lonely);
    // The scan has to meet the overlong name of `both` before the short one. If /zz had the lower
    // inode number, the short name could end the lookup first and the case would prove nothing.
    ASSERT_LT(deep_dir, fs.ino("/zz"));

    std::string too_long = "path of inode " + std::to_string(lonely) + " in dir " +
                           std::to_string(deep_dir) + " is longer than 4095 bytes";
    {
        size_t mark = log_mark();
        LookupTable t;
        t.add(lonely);
        // The only name is refused and does not count as found, so the lookup fails and the path
        // stays empty.
        EXPECT_EQ(-1, enhance_ncheck(t.data(), t.count));
        EXPECT_STREQ("", t.entries[0].path);
        EXPECT_TRUE(logged_since(mark, too_long));
        EXPECT_TRUE(logged_since(mark, "some inode is not found"));
    }
    {
        LookupTable t;
        t.add(both);
        // Refusing the long name leaves the owner still wanted, so the scan goes on to /zz and
        // succeeds.
        EXPECT_EQ(0, enhance_ncheck(t.data(), t.count));
        EXPECT_STREQ("/zz/both", t.entries[0].path);
    }
    release_check_cache();
}

// Paths of exactly 4094, 4095 and 4096 bytes: the entry's 4096 bytes hold
// the first two with their terminator; the third does not fit and is no name.
// The directory is 16 levels of 250-byte names deep, 4016 bytes.
TEST(PathnameTest, PathsAtTheEntrysLimit) {
    TempDir dir("vorta-pathname-limit");
    std::string image = dir.file("img");
    ASSERT_TRUE(make_ext4_image(image, 8, {"-b", "4096", "-N", "128"}));
    std::string component(250, 'n');
    std::string deepest, cmds;
    for (int i = 0; i < 16; i++) {
        cmds += "mkdir " + component + "\ncd " + component + "\n";
        deepest += "/" + component;
    }
    ASSERT_EQ(4016u, deepest.size());
    // The script is still inside the deepest directory here. With the slash, 4016 + 1 + 77 gives
    // 4094, and 78 and 79 give 4095 and 4096.
    for (size_t len : {77, 78, 79}) cmds += "write /dev/null " + std::string(len, 'f') + "\n";
    ASSERT_TRUE(write_file(dir.file("cmds"), cmds));
    ASSERT_EQ(0, run_command({"debugfs", "-w", "-f", dir.file("cmds"), image}).status);

    create_check_cache();
    RunFilesystem fs(image);
    ASSERT_TRUE(fs.ok());
    ext2_ino_t deep_dir = fs.ino(deepest);
    ASSERT_NE(0u, deep_dir);
    for (size_t length : {4094u, 4095u, 4096u}) {
        std::string path = deepest + "/" + std::string(length - deepest.size() - 1, 'f');
        ASSERT_EQ(length, path.size());
        ext2_ino_t file = fs.ino(path);
        ASSERT_NE(0u, file) << length;
        // The terminator needs a byte too, hence the strict comparison: 4095 fits in 4096 bytes,
        // 4096 does not.
        bool fits = length < sizeof(swap_block_info::path);
        size_t mark = log_mark();
        LookupTable t;
        // The same inode is added twice, so one name has to fill, or leave empty, both entries.
        t.add(file);
        t.add(file);
        // The table's next entry, right behind the path, stays as it was.
        t.add(0);
        uint64_t next_pblk = t.entries[2].pblk;
        // The count passed is 2, not t.count, which keeps the third entry outside the lookup. A
        // path written past the end of the second would show up as a changed pblk there.
        EXPECT_EQ(fits ? 0 : -1, enhance_ncheck(t.data(), 2)) << length;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(fits ? path : "", std::string(t.entries[i].path)) << length;
        EXPECT_EQ(next_pblk, t.entries[2].pblk) << length;
        // The message has to appear exactly when the path does not fit; the mark taken in this
        // round keeps messages of earlier lengths out.
        EXPECT_EQ(!fits, logged_since(mark, "path of inode " + std::to_string(file) + " in dir " +
                                                    std::to_string(deep_dir) +
                                                    " is longer than 4095 bytes"))
                << length;
    }
    release_check_cache();
}

}  // namespace

namespace {

// A directory's own path is found from its ".." entry, in its first block:
// the path of a directory of many blocks reads none of its other blocks,
// and a file's path in it still reads as far as its entry.
TEST(PathnameTest, ADirectorysOwnPathReadsOnlyItsFirstBlock) {
    TempDir dir("vorta-pathname-large");
    std::string src = dir.file("src");
    std::string names;
    for (int i = 0; i < 400; i++)
        names += " " + src + "/big/a-rather-long-file-name-to-fill-blocks-" + std::to_string(i);
    ASSERT_EQ(0, run_shell("set -e; mkdir -p " + src + "/big; touch" + names).status);
    std::string image = dir.file("img");
    ASSERT_TRUE(make_ext4_image(image, 16, {"-b", "4096", "-N", "1024", "-d", src}));
    RunFilesystem fs(image);
    ASSERT_TRUE(fs.ok());
    ext2_ino_t big = fs.ino("/big");
    ext2_ino_t last = fs.ino("/big/a-rather-long-file-name-to-fill-blocks-399");
    ASSERT_NE(0u, last);
    struct ext2_inode inode;
    ASSERT_EQ(0, ext2fs_read_inode(fs.fs(), big, &inode));
    ASSERT_GE(EXT2_I_SIZE(&inode), 4u * 4096) << "the directory spans several blocks";

    // Every read reaches the device, and is counted.
    ASSERT_EQ(0, read_metadata_live(fs.fs()));
    io_stats stats = nullptr;
    ASSERT_EQ(0, fs.fs()->io->manager->get_stats(fs.fs()->io, &stats));
    ext2fs_flush_icache(fs.fs());
    const unsigned long long before = stats->bytes_read;
    errcode_t err;
    EXPECT_EQ("/big", pathname(fs.fs(), big, 0, &err));
    EXPECT_EQ(0, err);
    // The inodes of /big and the root, the first block of each.
    EXPECT_LE(stats->bytes_read - before, 4u * 4096);
    EXPECT_EQ("/big/a-rather-long-file-name-to-fill-blocks-399",
              pathname(fs.fs(), big, last, &err));
    EXPECT_EQ(0, err);
}

}  // namespace
