// The owners of a group's blocks as the stand-ins read them: what kind each
// owner is, the extents' lengths and ends, a refresh after the file
// changed, owners whose inodes lie in another flexible group, and the
// per-run index that lets a visit read only the inodes that own blocks in
// its group.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "lookup/group_owners.h"
#include "lookup/live_metadata.h"
#include "lookup/ncheck.h"
#include "ncheck_fixture.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::TempDir;

namespace {

struct LeafExtent {
    uint64_t lblk, pblk, len;
    bool unwritten;
};

// Four 16 MiB groups, flexible groups of two. Every file but "big" lies in
// group 0; "big"'s inode is in group 0 too while its data runs on into
// group 2, in the next flexible group.
class GroupOwnersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(vorta_test::make_ext4_image(
                image, 64, {"-b", "4096", "-g", "4096", "-G", "2", "-N", "256"}));
        ASSERT_TRUE(vorta_test::write_file(dir.file("small"), std::string(40960, 's')));
        ASSERT_TRUE(vorta_test::write_file(dir.file("frag"), std::string(81920, 'f')));
        // 38 MiB: more than groups 0 and 1 hold.
        std::string big;
        for (int i = 0; i < 38; i++) big += std::string(1 << 20, 'b');
        ASSERT_TRUE(vorta_test::write_file(dir.file("big"), big));
        const std::string small = dir.file("small");
        vorta_test::debugfs_script(image, {
                                                  "write " + small + " plain",
                                                  "write " + small + " jdata",
                                                  // extents and journaled data
                                                  "sif jdata flags 0x84000",
                                                  // one unwritten extent in the inode,
                                                  // inside the file's size (blocks past
                                                  // the end are no move's)
                                                  "write /dev/null pre",
                                                  "fallocate pre 0 9",
                                                  "sif pre size 40960",
                                                  // five holes: more extents than the
                                                  // inode holds, a tree of depth 1
                                                  "write " + dir.file("frag") + " frag",
                                                  "punch frag 1 1",
                                                  "punch frag 3 3",
                                                  "punch frag 5 5",
                                                  "punch frag 7 7",
                                                  "punch frag 9 9",
                                                  "write " + dir.file("big") + " big",
                                          });
        open_image();
    }
    void TearDown() override {
        if (fs) ext2fs_close_free(&fs);
    }

    void open_image() {
        if (fs) ext2fs_close_free(&fs);
        ASSERT_EQ(0, ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 4096, unix_io_manager, &fs));
        ASSERT_EQ(0, read_metadata_live(fs));
    }

    ext2_ino_t ino_of(const char* name) {
        ext2_ino_t ino = 0;
        EXPECT_EQ(0, ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, name, &ino)) << name;
        return ino;
    }

    // The file's leaf extents and the blocks of its tree below the root.
    void walk(ext2_ino_t ino, std::vector<LeafExtent>* leaves, std::vector<uint64_t>* tree) {
        ext2_extent_handle_t handle;
        ASSERT_EQ(0, ext2fs_extent_open(fs, ino, &handle));
        struct ext2fs_extent e;
        for (errcode_t err = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &e); err == 0;
             err = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &e)) {
            if (!(e.e_flags & EXT2_EXTENT_FLAGS_LEAF)) {
                if (!(e.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT) && tree)
                    tree->push_back(e.e_pblk);
                continue;
            }
            if (leaves)
                leaves->push_back(
                        {e.e_lblk, e.e_pblk, e.e_len, (e.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0});
        }
        ext2fs_extent_free(handle);
    }

    // Every block of the named files' data and trees in `group`: what a
    // visit of the group wants owners for.
    std::vector<uint8_t> wanted_in(dgrp_t group, const std::vector<const char*>& names) {
        uint64_t base = ext2fs_group_first_block2(fs, group);
        uint64_t count = ext2fs_group_blocks_count(fs, group);
        std::vector<uint8_t> wanted(count, 0);
        auto mark = [&](uint64_t pblk, uint64_t len) {
            for (uint64_t b = pblk; b < pblk + len; b++)
                if (b >= base && b < base + count) wanted[b - base] = 1;
        };
        for (const char* name : names) {
            std::vector<LeafExtent> leaves;
            std::vector<uint64_t> tree;
            walk(ino_of(name), &leaves, &tree);
            for (const auto& l : leaves) mark(l.pblk, l.len);
            for (uint64_t t : tree) mark(t, 1);
        }
        return wanted;
    }

    // The groups whose inode-table blocks the index has read any of.
    std::vector<bool> groups_read(const owner_index& index) {
        const uint64_t per_block = fs->blocksize / EXT2_INODE_SIZE(fs->super);
        const uint64_t per_group = (fs->super->s_inodes_per_group + per_block - 1) / per_block;
        std::vector<bool> read(fs->group_desc_count, false);
        for (const auto& kv : index.blocks_read) read.at(kv.first / per_group) = true;
        return read;
    }

    TempDir dir{"vorta-owners"};
    std::string image = dir.file("owners.img");
    ext2_filsys fs = nullptr;
    const std::vector<const char*> kGroupZeroFiles = {"plain", "jdata", "frag", "pre", "big"};
};

TEST_F(GroupOwnersTest, EachOwnerHasItsKindAndItsExtentsTheirLengths) {
    group_owners owners;
    ASSERT_EQ(0, build_group_owners(fs, 0, wanted_in(0, kGroupZeroFiles), &owners));
    EXPECT_TRUE(owners.complete);

    std::vector<LeafExtent> plain, jdata, frag, pre;
    std::vector<uint64_t> frag_tree;
    walk(ino_of("plain"), &plain, nullptr);
    walk(ino_of("jdata"), &jdata, nullptr);
    walk(ino_of("frag"), &frag, &frag_tree);
    walk(ino_of("pre"), &pre, nullptr);
    ASSERT_EQ(1u, frag_tree.size());
    ASSERT_EQ(1u, pre.size());
    ASSERT_TRUE(pre[0].unwritten);
    ASSERT_EQ(10u, pre[0].len);

    struct Case {
        const char* what;
        uint64_t block;
        ext2_ino_t ino;
        owner_kind kind;
    };
    const std::vector<Case> cases = {
            {"written data of a plain file", plain[0].pblk, ino_of("plain"), OWNER_MOVABLE},
            {"data of a journaled-data file", jdata[0].pblk, ino_of("jdata"), OWNER_FIXED_DATA},
            {"the leaf block of a tree of depth 1", frag_tree[0], ino_of("frag"), OWNER_METADATA},
            {"data under that leaf", frag[1].pblk, ino_of("frag"), OWNER_MOVABLE},
            {"an unwritten extent", pre[0].pblk + 9, ino_of("pre"), OWNER_MOVABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const owned_extent* e = find_owner(owners, c.block);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.ino, e->ino);
        EXPECT_EQ(c.kind, e->kind);
    }
    // The unwritten extent, whose length the inode keeps with its top bit
    // set, is exactly as long as the file's.
    const owned_extent* e = find_owner(owners, pre[0].pblk);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1, e->unwritten);
    EXPECT_EQ(10u, e->len);
    EXPECT_EQ(0u, e->lblk);
}

TEST_F(GroupOwnersTest, OwnersWhoseInodesLieInAnEarlierFlexibleGroup) {
    std::vector<LeafExtent> big;
    walk(ino_of("big"), &big, nullptr);
    ASSERT_EQ(0u, ext2fs_group_of_ino(fs, ino_of("big")));
    const LeafExtent& last = big.back();
    ASSERT_EQ(2u, ext2fs_group_of_blk2(fs, last.pblk)) << "the fixture's data reaches group 2";

    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "building the index" : "without an index");
        owner_index index;
        group_owners owners;
        ASSERT_EQ(0, build_group_owners(fs, 2, wanted_in(2, {"big"}), &owners,
                                        indexed ? &index : nullptr));
        EXPECT_TRUE(owners.complete);
        // The index searches the tables of the group's own flexible group
        // (no inode in use there) and then the one before, where big's
        // inode is, and reads no other once every block has its owner.
        if (indexed) {
            EXPECT_EQ(1u, owners.tables_read);
            EXPECT_EQ(std::vector<bool>({true, false, false, false}), groups_read(index));
        }
        const owned_extent* e = find_owner(owners, last.pblk + 1);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(ino_of("big"), e->ino);
        EXPECT_EQ(last.lblk + 1, e->lblk + (last.pblk + 1 - e->pblk));
    }
}

TEST_F(GroupOwnersTest, ARefreshMergesTheFileBackInOrderAndDropsWhatItNoLongerOwns) {
    group_owners owners;
    ASSERT_EQ(0, build_group_owners(fs, 0, wanted_in(0, kGroupZeroFiles), &owners));
    std::vector<LeafExtent> before;
    const ext2_ino_t plain = ino_of("plain");
    walk(plain, &before, nullptr);
    ASSERT_EQ(1u, before.size());
    ASSERT_GE(before[0].len, 10u);
    ASSERT_EQ(plain, find_owner(owners, before[0].pblk)->ino);
    // Other files' extents follow plain's: its refreshed ones must be
    // merged in before them.
    ASSERT_NE(plain, owners.extents.back().ino);

    ext2fs_close_free(&fs);
    vorta_test::debugfs_script(image, {"punch plain 0 4"});
    open_image();

    ASSERT_EQ(0, refresh_group_owner(fs, plain, &owners));
    EXPECT_TRUE(std::is_sorted(
            owners.extents.begin(), owners.extents.end(),
            [](const owned_extent& a, const owned_extent& b) { return a.pblk < b.pblk; }));
    EXPECT_EQ(nullptr, find_owner(owners, before[0].pblk)) << "a punched block kept its owner";
    const owned_extent* kept = find_owner(owners, before[0].pblk + 5);
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(plain, kept->ino);
    EXPECT_EQ(5u, kept->lblk);
    // The other files are still found.
    std::vector<LeafExtent> jdata;
    walk(ino_of("jdata"), &jdata, nullptr);
    ASSERT_NE(nullptr, find_owner(owners, jdata[0].pblk));
}

TEST(FindOwnerTest, AnExtentEndsAtItsLastBlock) {
    group_owners owners;
    owners.extents = {{100, 0, 5, 12, 1, OWNER_MOVABLE, 0}, {110, 7, 2, 13, 1, OWNER_MOVABLE, 0}};
    struct Case {
        uint64_t block;
        ext2_ino_t ino;  // 0: nobody
    };
    const std::vector<Case> cases = {{99, 0},  {100, 12}, {104, 12}, {105, 0},
                                     {109, 0}, {110, 13}, {111, 13}, {112, 0}};
    for (const Case& c : cases) {
        const owned_extent* e = find_owner(owners, c.block);
        EXPECT_EQ(c.ino, e ? e->ino : 0u) << "block " << c.block;
    }
}

TEST_F(GroupOwnersTest, TheIndexListsEachGroupsOwnersAndIsRenewedForANewFile) {
    owner_index index;
    group_owners plain_scan, first, again;
    const std::vector<uint8_t> wanted = wanted_in(0, kGroupZeroFiles);
    ASSERT_EQ(0, build_group_owners(fs, 0, wanted, &plain_scan));
    ASSERT_EQ(0, build_group_owners(fs, 0, wanted, &first, &index));
    // Group 0's owners all lie in its own inode table: no other table is
    // read.
    EXPECT_EQ(1u, first.tables_read);
    EXPECT_FALSE(first.read_every_table);
    EXPECT_EQ(std::vector<bool>({true, false, false, false}), groups_read(index));
    EXPECT_TRUE(index.built);
    EXPECT_EQ(1u, index.passes);
    EXPECT_TRUE(std::binary_search(index.directories.begin(), index.directories.end(),
                                   (ext2_ino_t)EXT2_ROOT_INO));

    // A second visit reads only the inodes listed for the group and finds
    // what a scan finds; so does one of group 2, whose owner's inode lies
    // in the other flexible group.
    ASSERT_EQ(0, build_group_owners(fs, 0, wanted, &again, &index));
    EXPECT_FALSE(again.read_every_table);
    EXPECT_TRUE(again.complete);
    EXPECT_EQ(index.by_group[0].size(), again.inodes_read);
    ASSERT_EQ(plain_scan.extents.size(), again.extents.size());
    for (size_t i = 0; i < again.extents.size(); i++) {
        EXPECT_EQ(plain_scan.extents[i].pblk, again.extents[i].pblk) << i;
        EXPECT_EQ(plain_scan.extents[i].len, again.extents[i].len) << i;
        EXPECT_EQ(plain_scan.extents[i].ino, again.extents[i].ino) << i;
        EXPECT_EQ(plain_scan.extents[i].kind, again.extents[i].kind) << i;
    }
    group_owners far;
    ASSERT_EQ(0, build_group_owners(fs, 2, wanted_in(2, {"big"}), &far, &index));
    EXPECT_EQ(0u, far.tables_read);
    EXPECT_TRUE(far.complete);

    // A block nobody owns (a file deleted since, say) makes a visit read
    // every table block, and again from nothing; it stays without owner.
    std::vector<uint8_t> unowned(ext2fs_group_blocks_count(fs, 3), 0);
    unowned[100] = 1;
    group_owners nobody;
    ASSERT_EQ(0, build_group_owners(fs, 3, unowned, &nobody, &index));
    EXPECT_FALSE(nobody.complete);
    EXPECT_TRUE(nobody.read_every_table);
    EXPECT_EQ(2u, index.passes);

    // A file written since: its blocks are owned by no inode of the tables
    // read, so the build reads every table again and the index learns it.
    ext2fs_close_free(&fs);
    ASSERT_TRUE(vorta_test::write_file(dir.file("late"), std::string(8192, 'l')));
    vorta_test::debugfs_script(image, {"write " + dir.file("late") + " late"});
    open_image();
    std::vector<LeafExtent> late;
    walk(ino_of("late"), &late, nullptr);
    ASSERT_EQ(1u, late.size());
    dgrp_t group = ext2fs_group_of_blk2(fs, late[0].pblk);
    group_owners renewed;
    ASSERT_EQ(0, build_group_owners(fs, group, wanted_in(group, {"late"}), &renewed, &index));
    EXPECT_GT(renewed.tables_read, 0u);
    EXPECT_TRUE(renewed.complete);
    EXPECT_EQ(3u, index.passes);
    EXPECT_TRUE(std::binary_search(index.by_group[group].begin(), index.by_group[group].end(),
                                   ino_of("late")));
}

// A used block no inode read so far owns, which holds a node of an extent
// tree, needs no owner: it is no data to move, and the file it belongs to
// can have its inode far on in the tables (a tree node goes near the
// inode, the data wherever there was room). The visit accounts for it
// without reading every table; a block that is not quite a node is left
// to the tables.
TEST_F(GroupOwnersTest, ATreeNodeNoInodeReadOwnsIsAccountedForWithoutEveryTable) {
    std::vector<uint64_t> tree;
    walk(ino_of("frag"), nullptr, &tree);
    ASSERT_EQ(1u, tree.size());
    std::vector<uint8_t> node(fs->blocksize);
    ASSERT_EQ(0, io_channel_read_blk64(fs->io, tree[0], 1, node.data()));
    // Group 3 holds no file's block: its block 200 stands for the tree
    // node of a file whose inode the search does not reach.
    const dgrp_t group = 3;
    const uint64_t rel = 200;
    const uint64_t block = ext2fs_group_first_block2(fs, group) + rel;
    auto le16_at = [](std::vector<uint8_t>* b, size_t at, uint16_t v) {
        (*b)[at] = (uint8_t)(v & 0xff);
        (*b)[at + 1] = (uint8_t)(v >> 8);
    };
    const uint16_t entries = (uint16_t)(node[2] | node[3] << 8);
    ASSERT_GE(entries, 2u) << "the fixture's tree leaf holds several extents";
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>*)> shape;
        bool accounted;
    };
    const std::vector<Case> cases = {
            {"a tree leaf", [](std::vector<uint8_t>*) {}, true},
            {"another magic", [&](std::vector<uint8_t>* b) { le16_at(b, 0, 0xf30b); }, false},
            {"room for fewer entries than a block holds",
             [&](std::vector<uint8_t>* b) { le16_at(b, 4, 4); }, false},
            {"no entry", [&](std::vector<uint8_t>* b) { le16_at(b, 2, 0); }, false},
            {"extents out of order",
             [&](std::vector<uint8_t>* b) {
                 // The second extent starts where the first does.
                 std::copy(b->begin() + 12, b->begin() + 16, b->begin() + 24);
             },
             false},
            {"an extent past the filesystem's end",
             [&](std::vector<uint8_t>* b) { le16_at(b, 12 + 6, 1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> shaped = node;
        c.shape(&shaped);
        ext2fs_close_free(&fs);
        {
            android::base::unique_fd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ((ssize_t)shaped.size(),
                      pwrite(fd.get(), shaped.data(), shaped.size(), (off_t)(block * 4096)));
        }
        open_image();
        owner_index index;
        group_owners first;
        ASSERT_EQ(0, build_group_owners(fs, 0, wanted_in(0, kGroupZeroFiles), &first, &index));
        std::vector<uint8_t> wanted(ext2fs_group_blocks_count(fs, group), 0);
        wanted[rel] = 1;
        group_owners owners;
        ASSERT_EQ(0, build_group_owners(fs, group, wanted, &owners, &index));
        EXPECT_EQ(c.accounted, owners.complete);
        EXPECT_EQ(!c.accounted, owners.read_every_table);
        EXPECT_EQ(c.accounted ? 1u : 2u, index.passes);
        EXPECT_EQ(nullptr, find_owner(owners, block)) << "a node was given an owner";
    }
}

// The check before a move reads each owner's inode once for all of its
// pieces, and an inode-table block the owners share once, yet still sees
// an owner that is no longer what the pieces say.
TEST_F(GroupOwnersTest, TheCheckOfSeveralPiecesReadsEachTableBlockOnce) {
    group_owners owners;
    ASSERT_EQ(0, build_group_owners(fs, 0, wanted_in(0, kGroupZeroFiles), &owners));
    std::vector<LeafExtent> plain, frag;
    walk(ino_of("plain"), &plain, nullptr);
    walk(ino_of("frag"), &frag, nullptr);
    ASSERT_GE(frag.size(), 3u);
    ASSERT_EQ(ext2fs_group_of_ino(fs, ino_of("plain")), ext2fs_group_of_ino(fs, ino_of("frag")));
    auto piece_at = [&](uint64_t pblk) {
        const owned_extent* e = find_owner(owners, pblk);
        EXPECT_NE(nullptr, e);
        return e ? *e : owned_extent{};
    };
    const std::vector<owned_extent> pieces = {piece_at(plain[0].pblk), piece_at(frag[0].pblk),
                                              piece_at(frag[2].pblk)};
    const uint64_t before = metadata_bytes_read(fs);
    EXPECT_TRUE(owners_still_map(fs, pieces));
    // plain's and frag's inodes share a table block; frag's tree has one
    // block below its root.
    EXPECT_EQ(2u * fs->blocksize, metadata_bytes_read(fs) - before);

    struct Case {
        const char* what;
        std::function<void(owned_extent*)> change;
    };
    const std::vector<Case> cases = {
            {"another generation", [](owned_extent* e) { e->generation++; }},
            {"another logical block", [](owned_extent* e) { e->lblk++; }},
            {"longer than the file's extent", [](owned_extent* e) { e->len++; }},
            {"another kind", [](owned_extent* e) { e->kind = OWNER_FIXED_DATA; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<owned_extent> changed = pieces;
        c.change(&changed[2]);
        EXPECT_FALSE(owners_still_map(fs, changed));
        EXPECT_FALSE(owner_still_maps(fs, changed[2]));
    }
}

// A compaction's name lookup looks in the directories the index listed
// before it reads any inode table, and still finds a name in a directory
// made after the index was built.
TEST(OwnerIndexNamesTest, NamesComeFromTheListedDirectoriesAndANewOneIsStillFound) {
    TempDir dir{"vorta-owner-names"};
    const std::string image = dir.file("names.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "4096", "-N", "256"}));
    ASSERT_TRUE(vorta_test::write_file(dir.file("data"), std::string(8192, 'd')));
    vorta_test::debugfs_script(image, {"mkdir a", "write " + dir.file("data") + " a/one", "mkdir b",
                                       "write " + dir.file("data") + " b/two"});
    owner_index index;
    group_owners owners;
    owners_hint hint;
    {
        vorta_test::RunFilesystem run(image);
        ASSERT_TRUE(run.ok());
        std::vector<uint8_t> nothing(ext2fs_group_blocks_count(run.fs(), 0), 0);
        ASSERT_EQ(0, build_group_owners(run.fs(), 0, nothing, &owners, &index));
        ASSERT_TRUE(index.built);
        set_owners_hint(&hint, &owners, &index);

        vorta_test::LookupTable t;
        t.add(run.ino("/b/two"));
        uint64_t scans = g_ncheck_scans;
        ASSERT_EQ(0, enhance_ncheck(t.data(), t.count, &hint));
        EXPECT_STREQ("/b/two", t.entries[0].path);
        EXPECT_EQ(scans, g_ncheck_scans) << "an inode table was read";
    }
    vorta_test::debugfs_script(image, {"mkdir c", "write " + dir.file("data") + " c/three"});
    vorta_test::RunFilesystem run(image);
    ASSERT_TRUE(run.ok());
    vorta_test::LookupTable t;
    t.add(run.ino("/c/three"));
    t.add(run.ino("/a/one"));
    ASSERT_EQ(0, enhance_ncheck(t.data(), t.count, &hint));
    EXPECT_STREQ("/c/three", t.entries[0].path);
    EXPECT_STREQ("/a/one", t.entries[1].path);
}

}  // namespace

namespace {

// Every linked directory of the image, from a scan of every inode.
std::vector<ext2_ino_t> every_directory(ext2_filsys fs) {
    std::vector<ext2_ino_t> dirs;
    ext2_inode_scan scan;
    EXPECT_EQ(0, ext2fs_open_inode_scan(fs, 0, &scan));
    ext2_ino_t ino;
    struct ext2_inode inode;
    while (ext2fs_get_next_inode(scan, &ino, &inode) == 0 && ino != 0)
        if (LINUX_S_ISDIR(inode.i_mode) && inode.i_links_count && !inode.i_dtime)
            dirs.push_back(ino);
    ext2fs_close_inode_scan(scan);
    return dirs;
}

// Whether `a` and `b` list the same owners of the same blocks.
void expect_same_owners(const group_owners& a, const group_owners& b) {
    ASSERT_EQ(a.extents.size(), b.extents.size());
    for (size_t i = 0; i < a.extents.size(); i++) {
        EXPECT_EQ(a.extents[i].pblk, b.extents[i].pblk) << i;
        EXPECT_EQ(a.extents[i].len, b.extents[i].len) << i;
        EXPECT_EQ(a.extents[i].lblk, b.extents[i].lblk) << i;
        EXPECT_EQ(a.extents[i].ino, b.extents[i].ino) << i;
        EXPECT_EQ(a.extents[i].kind, b.extents[i].kind) << i;
    }
}

}  // namespace

// Files written one after another take inode numbers and blocks in the
// same order: the index finds the owners of a group far into the table by
// halving it, and reads much less than the table, yet finds every owner a
// scan of every inode finds.
TEST(OwnerSearchTest, TheOwnersOfALaterGroupAreFoundInPartOfTheTable) {
    TempDir dir{"vorta-owner-search"};
    const std::string image = dir.file("search.img");
    // Four 8 MiB groups in one flexible group; 1024 inodes a group.
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 32, {"-b", "4096", "-g", "2048", "-N", "4096"}));
    ASSERT_TRUE(vorta_test::write_file(dir.file("data"), std::string(8 * 4096, 'd')));
    std::vector<std::string> script;
    for (int i = 0; i < 700; i++)
        script.push_back("write " + dir.file("data") + " f" + std::to_string(i));
    vorta_test::debugfs_script(image, script);

    ext2_filsys fs = nullptr;
    ASSERT_EQ(0, ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 4096, unix_io_manager, &fs));
    auto close = android::base::make_scope_guard([&] { ext2fs_close_free(&fs); });
    ASSERT_EQ(0, read_metadata_live(fs));
    // What a visit of a group wants owners for: every block a scan of
    // every inode finds an owner for.
    auto owned_in = [&](dgrp_t group, group_owners* scanned) {
        std::vector<uint8_t> every(ext2fs_group_blocks_count(fs, group), 1);
        EXPECT_EQ(0, build_group_owners(fs, group, every, scanned));
        std::vector<uint8_t> wanted(every.size(), 0);
        for (const owned_extent& e : scanned->extents)
            for (uint64_t b = e.pblk; b < e.pblk + e.len; b++) wanted[b - scanned->base] = 1;
        return wanted;
    };
    group_owners scanned, searched;
    const std::vector<uint8_t> wanted = owned_in(2, &scanned);
    ASSERT_GT(std::count(wanted.begin(), wanted.end(), 1), 100) << "no file reaches group 2";
    owner_index index;
    ASSERT_EQ(0, build_group_owners(fs, 2, wanted, &searched, &index));
    EXPECT_TRUE(searched.complete);
    expect_same_owners(scanned, searched);
    const uint64_t per_block = fs->blocksize / EXT2_INODE_SIZE(fs->super);
    const uint64_t in_use =
            (fs->super->s_inodes_per_group - ext2fs_bg_itable_unused(fs, 0)) / per_block;
    ASSERT_GT(in_use, 40u);
    EXPECT_LT(searched.table_blocks_read, in_use / 2) << "the search read most of the table";
    EXPECT_FALSE(searched.read_every_table);

    // Group 1's owners come next: what the index learnt is used, and the
    // rest found by a search of its own.
    group_owners scanned1, searched1;
    const std::vector<uint8_t> wanted1 = owned_in(1, &scanned1);
    ASSERT_EQ(0, build_group_owners(fs, 1, wanted1, &searched1, &index));
    EXPECT_TRUE(searched1.complete);
    expect_same_owners(scanned1, searched1);
}

// The walk from the root lists every directory, however deep, including
// subdirectories of a directory with many entries, and reads no directory
// whose link count says it has none below it. A link count that lies
// leaves subdirectories out of the list; a name there is still found.
TEST(OwnerIndexDirectoriesTest, TheWalkListsEveryDirectoryAndALyingLinkCountLosesNoName) {
    TempDir dir{"vorta-owner-walk"};
    const std::string image = dir.file("walk.img");
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "4096", "-N", "1024"}));
    ASSERT_TRUE(vorta_test::write_file(dir.file("data"), std::string(8192, 'd')));
    std::vector<std::string> script = {"mkdir a", "mkdir a/b", "mkdir a/b/c", "mkdir many",
                                       "write " + dir.file("data") + " a/b/c/deep"};
    // More entries than a block holds, the subdirectory among them.
    for (int i = 0; i < 300; i++)
        script.push_back("write " + dir.file("data") + " many/file-with-a-long-name-" +
                         std::to_string(i));
    script.push_back("mkdir many/sub");
    script.push_back("write " + dir.file("data") + " many/sub/inner");
    vorta_test::debugfs_script(image, script);

    struct Case {
        const char* what;
        std::vector<std::string> damage;  // debugfs requests
        bool lists_every_directory;
    };
    const std::vector<Case> cases = {
            {"a sound tree", {}, true},
            {"a says it has no subdirectory", {"sif a links_count 2"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = dir.file("copy.img");
        ASSERT_TRUE(vorta_test::run_command({"cp", image, copy}).status == 0);
        if (!c.damage.empty()) vorta_test::debugfs_script(copy, c.damage);
        vorta_test::RunFilesystem run(copy);
        ASSERT_TRUE(run.ok());
        owner_index index;
        group_owners owners;
        std::vector<uint8_t> nothing(ext2fs_group_blocks_count(run.fs(), 0), 0);
        ASSERT_EQ(0, build_group_owners(run.fs(), 0, nothing, &owners, &index));
        const std::vector<ext2_ino_t> every = every_directory(run.fs());
        EXPECT_EQ(c.lists_every_directory, index.directories == every);
        EXPECT_TRUE(std::includes(every.begin(), every.end(), index.directories.begin(),
                                  index.directories.end()));

        owners_hint hint;
        set_owners_hint(&hint, &owners, &index);
        vorta_test::LookupTable t;
        t.add(run.ino("/a/b/c/deep"));
        t.add(run.ino("/many/sub/inner"));
        ASSERT_EQ(0, enhance_ncheck(t.data(), t.count, &hint));
        EXPECT_STREQ("/a/b/c/deep", t.entries[0].path);
        EXPECT_STREQ("/many/sub/inner", t.entries[1].path);
    }
}
