// What the get-defrag-range stand-in offers on groups laid out block by
// block with debugfs and then mounted: holes offered only with written data
// of a movable file beside them (the block the donor placement borrows),
// islands cut into pieces the block lookup takes whole, each piece aimed at
// its own part of the target, and, after real moves, offers planned from
// where the data went and rounds planned from a committed map.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "compact/extent_swap.h"
#include "logging/compact_logger.h"
#include "lookup/group_owners.h"
#include "lookup/icheck.h"
#include "lookup/live_metadata.h"
#include "lookup/ncheck.h"
#include "platform/ext4_requests.h"
#include "run/shared/run_state.h"
#include "standin/ext4_live_map.h"
#include "standin/standin.h"
#include "test_support.h"

using android::base::unique_fd;
using namespace vorta;
using vorta_test::Extent;
using vorta_test::LoopMount;
using vorta_test::TempDir;

namespace {

const unsigned kBlock = 4096;
// 1024 blocks per group. Groups 2, 4, 6, 10 and 12 hold neither a
// superblock backup nor the journal; the flexible group keeps every
// group's bitmaps and inode table in group 0.
const unsigned kGroupBlocks = 1024;

// A group's layout, one character per block from the group's first block
// on; the blocks after the last character are free.
//   '.'  free
//   'A'  written data of the file named by the letter; its blocks, in map
//        order, are the file's logical blocks 0, 1, 2...
//   'a'  unwritten (preallocated) data of file 'A'
//   '#'  written data of one immutable file, which the kernel's move
//        refuses and no placement may borrow
//   '*'  a one-block extent: files of four such extents each, at logical
//        blocks 0, 2, 4 and 6, so that no two are one extent
struct GroupLayout {
    uint32_t group;
    std::string map;
};

std::string file_of(uint32_t group, char c) {
    return "g" + std::to_string(group) + (c == '#' ? std::string("fixed") : std::string(1, c));
}

// Builds the image: every block marked used before any file is made, so no
// block the library allocates lands in a laid-out group; the files' written
// blocks hold a pattern of their block number. Then e2fsck sets the counts.
void build_image(const std::string& image, const std::vector<GroupLayout>& groups) {
    ASSERT_TRUE(vorta_test::make_ext4_image(
            image, 64,
            {"-b", "4096", "-g", std::to_string(kGroupBlocks), "-N", "256", "-J", "size=4"}));
    struct Piece {
        uint64_t lblk, pblk;
        bool unwritten;
    };
    std::map<std::string, std::vector<Piece>> files;
    std::map<std::string, bool> immutable;
    std::vector<std::string> cmds;
    std::vector<uint64_t> written;
    for (const auto& g : groups) {
        uint64_t base = (uint64_t)g.group * kGroupBlocks;
        std::map<char, uint64_t> next_lblk;
        unsigned stars = 0;
        for (size_t i = 0; i < g.map.size(); i++) {
            char c = g.map[i];
            if (c == '.') continue;
            uint64_t pblk = base + i;
            cmds.push_back("setb " + std::to_string(pblk));
            std::string name;
            uint64_t lblk;
            bool unwritten = c >= 'a' && c <= 'z';
            if (c == '*') {
                name = "g" + std::to_string(g.group) + "star" + std::to_string(stars / 4);
                lblk = 2 * (stars % 4);
                stars++;
            } else {
                char key = unwritten ? (char)(c - 'a' + 'A') : c;
                name = file_of(g.group, key);
                lblk = next_lblk[key]++;
                if (c == '#') immutable[name] = true;
            }
            files[name].push_back({lblk, pblk, unwritten});
            if (!unwritten) written.push_back(pblk);
        }
    }
    for (const auto& [name, pieces] : files) {
        cmds.push_back("write /dev/null " + name);
        cmds.push_back("extent_open " + name);
        uint64_t size = 0;
        for (const Piece& p : pieces) {
            cmds.push_back(std::string("set_bmap ") + (p.unwritten ? "--uninit " : "") +
                           std::to_string(p.lblk) + " " + std::to_string(p.pblk));
            size = std::max(size, (p.lblk + 1) * kBlock);
        }
        cmds.push_back("extent_close");
        cmds.push_back("sif " + name + " size " + std::to_string(size));
        if (immutable.count(name)) cmds.push_back("sif " + name + " flags 0x80010");
    }
    vorta_test::debugfs_script(image, cmds);
    {
        unique_fd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        std::string block(kBlock, '\0');
        for (uint64_t pblk : written) {
            for (size_t i = 0; i < block.size(); i++) block[i] = (char)(pblk * 31 + i / 7);
            ASSERT_EQ((ssize_t)kBlock,
                      pwrite(fd.get(), block.data(), kBlock, (off_t)(pblk * kBlock)));
        }
    }
    vorta_test::run_command({"e2fsck", "-fy", image});
    std::string out;
    ASSERT_TRUE(vorta_test::fsck_clean(image, &out)) << out;
}

// The run's filesystem and the stand-ins' context, as main sets them up.
class RunFilesystem {
  public:
    explicit RunFilesystem(const std::string& device) {
        errcode_t err = ext2fs_open(device.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs_);
        EXPECT_EQ(0, err) << device;
        if (!err) {
            EXPECT_EQ(0, read_metadata_live(fs_));
        }
        g_fs = fs_;
        context_.fs = fs_;
        context_.max_pieces = SWAP_BLOCKS_INFO_MAX;
        installed_.emplace(&context_);
    }
    ~RunFilesystem() {
        installed_.reset();
        g_fs = nullptr;
        if (fs_) ext2fs_close(fs_);
    }
    ext2_filsys fs() const { return fs_; }
    standin_context* context() { return &context_; }

  private:
    ext2_filsys fs_ = nullptr;
    standin_context context_;
    std::optional<standin_requests> installed_;
};

struct Offer {
    uint64_t from, to, length;
    bool operator==(const Offer& o) const {
        return from == o.from && to == o.to && length == o.length;
    }
};

std::string text(const std::vector<Offer>& offers) {
    std::string out;
    for (const Offer& o : offers)
        out += std::to_string(o.from) + "->" + std::to_string(o.to) + " x" +
               std::to_string(o.length) + "; ";
    return out;
}

// Asks for the next range of `group` with the record the loop hands back.
bool next_offer(int dir_fd, uint32_t group, ext4_defrag_range* range, Offer* offer) {
    range->group = group;
    if (ext4_vendor_request(dir_fd, EXT4_IOC_GET_DEFRAG_RANGE, range) < 0) return false;
    *offer = {range->used_start, range->free_start, range->length};
    return true;
}

// The first `limit` offers of a new visit of `group`, none of them carried
// out. A visit whose moves never happen plans the same moves in each round;
// it is then ended the way a dry run's visit ends, after its round, so that
// no range counts as refused and a later visit of the group starts afresh.
std::vector<Offer> first_offers(standin_context* context, int dir_fd, uint32_t group,
                                size_t limit) {
    std::vector<Offer> offers;
    ext4_defrag_range range = {};
    Offer o;
    while (offers.size() < limit && next_offer(dir_fd, group, &range, &o)) offers.push_back(o);
    context->dry_run = true;
    for (int calls = 0; calls < 10000 && next_offer(dir_fd, group, &range, &o); calls++) {
    }
    context->dry_run = false;
    return offers;
}

// The blocks of a group the kernel's map shows free, one character each.
std::string live_free(ext2_filsys fs, int fd, uint32_t group, size_t count) {
    uint64_t base, blocks;
    std::vector<MapSegment> map;
    std::string out(count, '?');
    if (!group_geometry(fs, group, &base, &blocks) || read_live_map(fs, fd, base, blocks, &map))
        return out;
    for (const auto& s : map)
        for (uint64_t b = s.start; b < s.start + s.len && b < count; b++)
            out[b] = s.kind == MAP_FREE ? '.' : 'x';
    return out;
}

class OffersTest : public ::testing::Test {
  protected:
    void SetUp() override { VORTA_REQUIRE_ROOT(); }

    // Builds, mounts and opens the image; checks that the kernel sees each
    // group as laid out.
    void start(const std::vector<GroupLayout>& groups, const std::string& options = "") {
        ASSERT_NO_FATAL_FAILURE(build_image(image, groups));
        mount.reset(new LoopMount(image, mnt, options));
        ASSERT_TRUE(mount->ok());
        run.reset(new RunFilesystem(mount->device()));
        ASSERT_NE(nullptr, run->fs());
        dir_fd.reset(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(dir_fd.get(), 0);
        for (const auto& g : groups) {
            std::string expected;
            for (char c : g.map) expected += c == '.' ? '.' : 'x';
            ASSERT_EQ(expected, live_free(run->fs(), dir_fd.get(), g.group, g.map.size()))
                    << "group " << g.group;
        }
    }

    void TearDown() override {
        dir_fd.reset();
        run.reset();
        mount.reset();
    }

    TempDir dir{"vorta-offers"};
    std::string image = dir.file("fs.img");
    std::string mnt = dir.file("mnt");
    std::unique_ptr<LoopMount> mount;
    std::unique_ptr<RunFilesystem> run;
    unique_fd dir_fd;
};

std::string times(char c, size_t n) { return std::string(n, c); }

}  // namespace

// The donor placement borrows the written block of a movable file just
// before or just after the hole: a hole offered as a target has one. Here
// an island of two blocks ('D') fits a two-block hole exactly; whether
// that hole may be offered depends on the blocks beside it alone.
TEST_F(OffersTest, ATargetHasWrittenDataOfAMovableFileBesideIt) {
    struct Case {
        const char* name;
        GroupLayout layout;
        uint64_t hole;  // the island's own-length hole
        bool offered;   // whether the island may be aimed at it
    };
    const std::string before = times('A', 64), after = times('C', 8) + "...DD";
    const std::vector<Case> cases = {
            // Preallocated blocks are nobody's written data.
            {"unwritten blocks on both sides",
             {2, before + times('b', 10) + ".." + times('b', 10) + after},
             74,
             false},
            {"written data just after, fixed data just before",
             {4, before + "#..R#" + after},
             65,
             true},
            {"written data just before, fixed data just after",
             {6, before + "#L..#" + after},
             66,
             true},
    };
    std::vector<GroupLayout> layouts;
    for (const auto& c : cases) layouts.push_back(c.layout);
    ASSERT_NO_FATAL_FAILURE(start(layouts));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& map = c.layout.map;
        const uint64_t island = map.rfind("DD");
        std::vector<Offer> offers = first_offers(run->context(), dir_fd.get(), c.layout.group, 8);
        ASSERT_FALSE(offers.empty());
        bool island_offered = false, aimed_at_hole = false;
        for (const Offer& o : offers) {
            auto written = [&map](uint64_t b) {
                return b < map.size() && map[b] >= 'A' && map[b] <= 'Z';
            };
            EXPECT_TRUE((o.to > 0 && written(o.to - 1)) || written(o.to + o.length))
                    << "target " << o.to << " x" << o.length << " has no written data beside it";
            island_offered |= o.from == island;
            aimed_at_hole |= o.to == c.hole;
        }
        EXPECT_TRUE(island_offered) << text(offers);
        EXPECT_EQ(c.offered, aimed_at_hole) << text(offers);
        if (c.offered) {
            EXPECT_EQ(text({{island, c.hole, 2}}), text({offers[0]}));
        }
    }
}

// An island of 140 one-block extents moves into a hole of its length. The
// block lookup takes SWAP_BLOCKS_INFO_MAX extents per range, so the move is
// offered in pieces the lookup takes whole, one after another, each aimed
// at its own part of the hole.
TEST_F(OffersTest, AnIslandOfMoreExtentsThanALookupTakesIsOfferedInPieces) {
    const uint32_t group = 10;
    const uint64_t hole = 64, island = 234, blocks = 140;
    ASSERT_NO_FATAL_FAILURE(start({{group, times('A', 64) + times('.', 140) + times('C', 20) +
                                                   times('.', 10) + times('*', 140)}}));
    std::vector<Offer> offers = first_offers(run->context(), dir_fd.get(), group, 4);
    ASSERT_FALSE(offers.empty());
    uint64_t base = (uint64_t)group * kGroupBlocks;
    std::vector<swap_block_info> table(SWAP_BLOCKS_INFO_MAX + 1);
    swap_blocks_info = table.data();
    uint64_t covered = 0;
    for (size_t i = 0; i < offers.size() && covered < blocks; i++) {
        const Offer& o = offers[i];
        SCOPED_TRACE("offer " + std::to_string(i) + ": " + text({o}));
        // The next piece of the island, to the same place in the hole.
        EXPECT_EQ(island + covered, o.from);
        EXPECT_EQ(hole + covered, o.to);
        EXPECT_LE(o.length, SWAP_BLOCKS_INFO_MAX);
        // The lookup takes the whole range in one go.
        std::fill(table.begin(), table.end(), swap_block_info());
        int found = enhance_icheck(group, base + o.from, base + o.from + o.length - 1);
        EXPECT_EQ((int)o.length, found);
        uint64_t sum = 0;
        for (int k = 0; k < found && k <= SWAP_BLOCKS_INFO_MAX; k++) sum += (uint64_t)table[k].len;
        EXPECT_EQ(o.length, sum);
        covered += o.length;
    }
    swap_blocks_info = nullptr;
    EXPECT_EQ(blocks, covered) << text(offers);
    EXPECT_GT(offers.size(), 1u) << text(offers);
}

// Two islands ('I', then 'J') fill the four-block hole at 64, whose other
// side is fixed: 'I' goes against 'A' ('A' starts its file, so nothing of it
// lies in the group before and it may be borrowed), and 'J' can only go
// against 'I' where it went, which the offers know once the owners of what
// moved are read again. The blocks the islands leave are free once the
// journal commits: the next round begins with that commit. The mount
// commits on its own only every ten minutes, so no commit comes from
// elsewhere.
TEST_F(OffersTest, AfterTheMovesOffersAndRoundsSeeWhereTheDataWent) {
    const uint32_t group = 12;
    const std::string map = times('A', 64) + "....#" + times('C', 8) + "...II...JJ";
    ASSERT_NO_FATAL_FAILURE(start({{group, map}}, "commit=600"));
    const uint64_t base = (uint64_t)group * kGroupBlocks;
    const std::string file_i = mnt + "/" + file_of(group, 'I');
    const std::string file_j = mnt + "/" + file_of(group, 'J');
    uint64_t digest_i = vorta_test::file_digest(file_i), digest_j = vorta_test::file_digest(file_j);

    mkdir((mnt + "/olbex").c_str(), 0700);
    unique_fd donor(open((mnt + "/olbex/.tmp_defrag").c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400));
    ASSERT_GE(donor.get(), 0);
    run->context()->donor_fd = donor.get();
    g_partition_path = mnt.c_str();
    g_dry_run = 0;
    g_data_verify = 1;
    std::vector<swap_block_info> table(SWAP_BLOCKS_INFO_MAX + 1);
    swap_blocks_info = table.data();
    auto restore = android::base::make_scope_guard([this] {
        swap_blocks_info = nullptr;
        g_partition_path = "";
        g_data_verify = 0;
        run->context()->donor_fd = -1;
    });

    // The iterations of the loop: lookup, donor, names, moves, truncate.
    std::vector<Offer> offers;
    ext4_defrag_range range = {};
    Offer o;
    std::string freed_after_round;
    for (int call = 0; call < 4; call++) {
        bool offered = next_offer(dir_fd.get(), group, &range, &o);
        // The third call begins the next round.
        if (call == 2) freed_after_round = live_free(run->fs(), dir_fd.get(), group, map.size());
        if (!offered) break;
        offers.push_back(o);
        std::fill(table.begin(), table.end(), swap_block_info());
        int found = enhance_icheck(group, base + o.from, base + o.from + o.length - 1);
        ASSERT_GT(found, 0) << text(offers);
        ext4_donor_alloc alloc = {};
        alloc.mode = EXT4_DONOR_ALLOC_MODE;
        alloc.len = o.length * kBlock;
        alloc.group = group;
        alloc.goal = (uint32_t)o.to;
        ASSERT_EQ(0, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc))
                << "errno " << errno << ", " << text(offers);
        ASSERT_EQ(0, enhance_ncheck(table.data(), found));
        uint64_t offset = 0;
        for (int k = 0; k < found; k++) {
            ASSERT_EQ(0, swap_extent(donor.get(), k, offset)) << text(offers);
            offset += (uint64_t)table[k].len;
        }
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
    }
    restore.Disable();
    swap_blocks_info = nullptr;
    g_partition_path = "";
    g_data_verify = 0;
    run->context()->donor_fd = -1;

    const std::vector<Offer> expected = {{80, 64, 2}, {85, 66, 2}};
    EXPECT_EQ(text(expected), text(offers));
    EXPECT_EQ(base + 64, vorta_test::file_extents(file_i)[0].pblk);
    EXPECT_EQ(base + 66, vorta_test::file_extents(file_j)[0].pblk);
    // Both islands' old blocks are free: [77, 87) with its holes.
    EXPECT_EQ(times('x', 77) + times('.', 10), freed_after_round);
    EXPECT_EQ(digest_i, vorta_test::file_digest(file_i));
    EXPECT_EQ(digest_j, vorta_test::file_digest(file_j));
    donor.reset();
    unlink((mnt + "/olbex/.tmp_defrag").c_str());
    dir_fd.reset();
    run.reset();
    mount->release();
    std::string out;
    EXPECT_TRUE(vorta_test::fsck_clean(image, &out)) << out;
}

namespace {

// How many of the first `blocks` pages of the file at `path` are cached.
int cached_pages(const std::string& path, size_t blocks) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd < 0) return -1;
    int n = 0;
    for (size_t b = 0; b < blocks; b++)
        n += range_has_cached_page(fd.get(), (off64_t)(b * kBlock), kBlock);
    return n;
}

// The count of cached pages once the reads started before are done: a page
// shows as cached only once its read completed. Polled, up to a minute,
// for `expected`.
int cached_pages_after_reads(const std::string& path, size_t blocks, int expected) {
    int n = cached_pages(path, blocks);
    for (int i = 0; i < 60000 && n != expected; i++) {
        usleep(1000);
        n = cached_pages(path, blocks);
    }
    return n;
}

}  // namespace

// Handing out an offer, the visit reads the next offer's blocks ahead, so
// that its move finds them in the cache; the lookups learn what was read for
// the offer being made, so the move drops those pages again after it.
// Pages read for an offer that is not made go again when the run's context
// ends, as they would at the next offer.
TEST_F(OffersTest, TheNextOffersBlocksAreReadAheadAndNotLeftInTheCache) {
    if (sysconf(_SC_PAGESIZE) != (long)kBlock) GTEST_SKIP() << "pages are not blocks here";
    // Two holes, each with movable data beside it, for the two islands.
    const std::string map =
            times('A', 64) + ".." + times('C', 8) + ".." + times('D', 8) + "...II...JJ";
    // Group 12's second offer is never made; group 10's is.
    ASSERT_NO_FATAL_FAILURE(start({{10, map}, {12, map}}, "commit=600"));
    owners_hint hint;
    run->context()->owners = &hint;
    auto restore = android::base::make_scope_guard([this] { run->context()->owners = nullptr; });
    std::map<uint32_t, std::string> file_j;
    for (uint32_t group : {10u, 12u}) {
        file_j[group] = mnt + "/" + file_of(group, 'J');
        unique_fd fd(open(file_j[group].c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(0, posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED));
        ASSERT_EQ(0, cached_pages(file_j[group], 2));
    }

    ext4_defrag_range range = {};
    Offer o;
    ASSERT_TRUE(next_offer(dir_fd.get(), 12, &range, &o));
    EXPECT_EQ(text({{87, 64, 2}}), text({o}));
    EXPECT_TRUE(hint.read_ahead.empty());
    EXPECT_EQ(2, cached_pages_after_reads(file_j[12], 2, 2));
    standin_context_ended(run->context());
    EXPECT_EQ(0, cached_pages(file_j[12], 2));

    struct stat st_j;
    ASSERT_EQ(0, stat(file_j[10].c_str(), &st_j));
    range = {};
    ASSERT_TRUE(next_offer(dir_fd.get(), 10, &range, &o));
    EXPECT_EQ(text({{87, 64, 2}}), text({o}));
    EXPECT_EQ(2, cached_pages_after_reads(file_j[10], 2, 2));
    ASSERT_TRUE(next_offer(dir_fd.get(), 10, &range, &o));
    EXPECT_EQ(text({{92, 74, 2}}), text({o}));
    ASSERT_EQ(1u, hint.read_ahead.size());
    EXPECT_EQ((ext2_ino_t)st_j.st_ino, hint.read_ahead[0].ino);
    EXPECT_EQ(0u, hint.read_ahead[0].lblk);
    EXPECT_EQ(2u, hint.read_ahead[0].len);
    standin_context_ended(run->context());
    EXPECT_TRUE(hint.read_ahead.empty());
}
