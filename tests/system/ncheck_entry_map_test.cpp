// The directory entries a compaction's name lookups keep for the run: read
// once, they name the owners of later visits without a directory read, and
// a name changed since is still found, by reading the directories.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "lookup/group_owners.h"
#include "lookup/ncheck.h"
#include "ncheck_fixture.h"
#include "run/shared/run_state.h"
#include "test_support.h"

using namespace vorta;
using namespace vorta_test;

namespace {

void sync_mount(const std::string& mnt) {
    android::base::unique_fd top(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(top.get(), 0);
    ASSERT_EQ(0, syncfs(top.get()));
}

TEST(NcheckEntryMapTest, LaterVisitsNameFromTheEntriesReadOnceAndARenameIsStillFound) {
    VORTA_REQUIRE_ROOT();
    TempDir dir("vorta-entry-map");
    const std::string image = dir.file("img");
    ASSERT_TRUE(make_ext4_image(image, 64, {"-b", "4096", "-g", "4096", "-N", "512"}));
    LoopMount mount(image, dir.file("mnt"));
    ASSERT_TRUE(mount.ok());
    const std::string mnt = mount.mount_point();
    ASSERT_EQ(0, mkdir((mnt + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((mnt + "/b").c_str(), 0755));
    for (const char* f : {"/a/one", "/a/two", "/b/three", "/top"})
        ASSERT_TRUE(write_file(mnt + f, std::string(8192, 'x')));
    sync_mount(mnt);

    RunFilesystem run(mount.device());
    ASSERT_TRUE(run.ok());
    g_partition_path = mnt.c_str();
    auto restore = android::base::make_scope_guard([] { g_partition_path = ""; });

    owner_index index;
    group_owners owners;
    std::vector<uint8_t> nothing(ext2fs_group_blocks_count(run.fs(), 0), 0);
    ASSERT_EQ(0, build_group_owners(run.fs(), 0, nothing, &owners, &index));
    owners_hint hint;
    kept_names kept;

    struct Lookup {
        const char* path;
        bool reads_nothing;  // named from the entries kept, no directory read
    };
    // Each lookup is the first of a new visit; the first one reads the
    // directories for the run, and the dot of a directory's path is found
    // once per directory.
    const std::vector<Lookup> lookups = {
            {"/a/one", false}, {"/a/two", true}, {"/b/three", false}, {"//top", false}};
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.path);
        set_owners_hint(&hint, &owners, &index);
        LookupTable t;
        t.add(run.ino(std::string(l.path).substr(l.path[1] == '/' ? 1 : 0)));
        const uint64_t read_before = metadata_bytes_read(run.fs());
        const uint64_t scans = g_ncheck_scans;
        ASSERT_EQ(0, enhance_ncheck(t.data(), t.count, &hint, &kept));
        EXPECT_STREQ(l.path, t.entries[0].path);
        EXPECT_EQ(scans, g_ncheck_scans) << "an inode table was read";
        if (l.reads_nothing) {
            EXPECT_EQ(read_before, metadata_bytes_read(run.fs()));
        }
    }
    EXPECT_TRUE(kept.entries.built);
    EXPECT_EQ(4u, kept.entries.refs.size());

    // Renamed since the entries were read: the kept entry no longer names
    // the file on the mounted filesystem, and the directories are read
    // (through a newly opened filesystem, which caches none of their old
    // blocks).
    const ext2_ino_t two = run.ino("/a/two");
    ASSERT_EQ(0, rename((mnt + "/a/two").c_str(), (mnt + "/b/zwei").c_str()));
    sync_mount(mnt);
    RunFilesystem again(mount.device());
    ASSERT_TRUE(again.ok());
    kept.known.clear();
    set_owners_hint(&hint, &owners, &index);
    LookupTable t;
    t.add(two);
    ASSERT_EQ(0, enhance_ncheck(t.data(), t.count, &hint, &kept));
    EXPECT_STREQ("/b/zwei", t.entries[0].path);
}

}  // namespace
