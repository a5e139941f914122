// The stock-kernel stand-ins of get-defrag-range and donor allocation on a
// loop-mounted ext4: offers checked against the files' own block maps,
// donors placed at exact holes, failed placements that leave no trace, and
// a few real iterations whose data and filesystem stay intact.

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <android-base/scopeguard.h>
#include <android-base/unique_fd.h>

#include "logging/compact_logger.h"
#include "lookup/icheck.h"
#include "platform/ext4_requests.h"
#include "run/shared/run_state.h"
#include "standin/ext4_live_map.h"
#include "standin/group_visit.h"
#include "standin/standin.h"
#include "test_support.h"

using android::base::unique_fd;
using namespace vorta;
using vorta_test::Extent;
using vorta_test::LoopMount;
using vorta_test::TempDir;

namespace {

const unsigned kBlock = 4096;

// Opens the mounted device read-only as the run does and makes it the run's
// filesystem, for the lookups and in the stand-ins' context.
class RunFilesystem {
  public:
    explicit RunFilesystem(const std::string& device) {
        errcode_t err = ext2fs_open(device.c_str(), 0, 0, 0, unix_io_manager, &fs_);
        EXPECT_EQ(0, err) << device;
        g_fs = fs_;
        context_.fs = fs_;
        context_.max_pieces = SWAP_BLOCKS_INFO_MAX;
        requests_ = std::make_unique<standin_requests>(&context_);
    }
    ~RunFilesystem() {
        requests_.reset();
        g_fs = nullptr;
        if (fs_) ext2fs_close(fs_);
    }
    ext2_filsys fs() const { return fs_; }
    standin_context* context() { return &context_; }
    // Ends the context as the run's end does: the stand-ins let go of what
    // they hold for it.
    void end_requests() { requests_.reset(); }

  private:
    ext2_filsys fs_ = nullptr;
    standin_context context_;
    std::unique_ptr<standin_requests> requests_;
};

size_t log_count() { return log.getFirstLogs().size() + log.getLastLogs().size(); }

bool logged_since(size_t mark, const std::string& text) {
    size_t i = 0;
    for (const auto& e : log.getFirstLogs())
        if (i++ >= mark && e.message == text) return true;
    for (const auto& e : log.getLastLogs())
        if (i++ >= mark && e.message == text) return true;
    return false;
}

std::string last_message() {
    if (!log.getLastLogs().empty()) return log.getLastLogs().back().message;
    if (!log.getFirstLogs().empty()) return log.getFirstLogs().back().message;
    return "";
}

unique_fd create_donor(const std::string& mount_point) {
    std::string dir = mount_point + "/olbex";
    mkdir(dir.c_str(), 0700);
    return unique_fd(open((dir + "/.tmp_defrag").c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
}

// Gives `filler` every block the partition's files can still have. A
// fallocate that fails half-way gives its blocks back, free again only
// after the next commit: the filling goes on until a pass after a commit
// takes nothing more. The size filled, in bytes; -1 when a commit failed.
off_t fill_free_space(int filler, int dir_fd) {
    off_t size = 0;
    for (int pass = 0; pass < 10; pass++) {
        off_t before = size;
        for (off_t step = 64 << 20; step >= kBlock; step /= 2)
            while (fallocate(filler, 0, size, step) == 0) size += step;
        if (syncfs(dir_fd) != 0) return -1;
        if (size == before) break;
    }
    return size;
}

uint64_t allocated_blocks(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return ~0ull;
    return (uint64_t)st.st_blocks;
}

// Which file owns each data block, from the files' own FIEMAP.
struct BlockOwners {
    struct Piece {
        std::string path;
        uint64_t lblk, pblk, len;
    };
    std::vector<Piece> pieces;  // sorted by physical block

    explicit BlockOwners(const std::vector<std::string>& paths) {
        for (const auto& p : paths)
            for (const Extent& e : vorta_test::file_extents(p))
                pieces.push_back({p, e.lblk, e.pblk, e.len});
        std::sort(pieces.begin(), pieces.end(),
                  [](const Piece& a, const Piece& b) { return a.pblk < b.pblk; });
    }
    // The pieces covering [first, last] exactly, or false when a block of it
    // belongs to none of the files.
    bool cover(uint64_t first, uint64_t last, std::vector<Piece>* out) const {
        out->clear();
        uint64_t next = first;
        for (const auto& p : pieces) {
            if (p.pblk + p.len <= next || p.pblk > last) continue;
            if (p.pblk > next) return false;
            uint64_t start = std::max(p.pblk, next);
            uint64_t stop = std::min(p.pblk + p.len - 1, last);
            out->push_back({p.path, p.lblk + (start - p.pblk), start, stop - start + 1});
            next = stop + 1;
            if (next > last) return true;
        }
        return next > last;
    }
    bool any_in(uint64_t first, uint64_t last) const {
        for (const auto& p : pieces)
            if (p.pblk <= last && p.pblk + p.len > first) return true;
        return false;
    }
};

// The one kind the kernel's map gives a stretch, or -1 when it is mixed.
int only_kind(int fd, uint64_t first, uint64_t count) {
    std::vector<MapSegment> map;
    if (read_live_map(g_fs, fd, first, count, &map) != 0 || map.size() != 1) return -1;
    return map[0].kind;
}

unsigned free_fragments(int fd, ext2_filsys fs, uint32_t group) {
    uint64_t base, count;
    std::vector<MapSegment> map;
    if (!group_geometry(fs, group, &base, &count) || read_live_map(fs, fd, base, count, &map) != 0)
        return 0;
    unsigned n = 0;
    for (const auto& s : map) n += s.kind == MAP_FREE;
    return n;
}

bool moved_ok(const std::string& path, uint64_t lblk, int donor_fd, uint64_t donor_lblk,
              uint64_t len) {
    unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd < 0) return false;
    move_extent move = {};
    move.donor_fd = (uint32_t)donor_fd;
    move.orig_start = lblk;
    move.donor_start = donor_lblk;
    move.len = len;
    return ioctl(fd.get(), EXT4_IOC_MOVE_EXT_CODE, &move) == 0 && move.moved_len == len;
}

// A dry run's context for the stand-ins, for the life of the object.
class DryRun {
  public:
    explicit DryRun(RunFilesystem& run) : context_(run.context()) { context_->dry_run = true; }
    ~DryRun() { context_->dry_run = false; }

  private:
    standin_context* context_;
};

class StandinTest : public ::testing::Test {
  protected:
    void SetUp() override { VORTA_REQUIRE_ROOT(); }

    TempDir dir{"vorta-standin"};
    std::string image = dir.file("fs.img");
    std::string mnt = dir.file("mnt");
};

}  // namespace

TEST_F(StandinTest, OffersAreLiveAdvanceAndEnd) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 96, {"-b", "4096", "-g", "8192"}));
    LoopMount m(image, mnt);
    ASSERT_TRUE(m.ok());
    std::vector<std::string> files = vorta_test::age_filesystem(mnt + "/aged", 56 * 1024, 7, 128);
    ASSERT_FALSE(files.empty());
    RunFilesystem run(m.device());
    ASSERT_NE(nullptr, run.fs());
    unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir_fd.get(), 0);
    BlockOwners owners(files);

    // Nothing moves, as in a dry run: every call must still offer something
    // new, and the group must run out. A later visit of a group starts over,
    // but without what the lookup refused.
    DryRun dry(run);
    std::unique_ptr<swap_block_info[]> table(new swap_block_info[SWAP_BLOCKS_INFO_MAX]);
    swap_blocks_info = table.get();
    auto forget_table = android::base::make_scope_guard([] { swap_blocks_info = nullptr; });
    std::map<uint32_t, std::set<std::pair<uint64_t, uint64_t>>> refused_by_group;
    std::map<uint32_t, std::set<std::pair<uint64_t, uint64_t>>> first_visit, second_visit;
    unsigned offered_total = 0;
    for (uint32_t visit = 0; visit < 2 * run.fs()->group_desc_count; visit++) {
        uint32_t group = visit % run.fs()->group_desc_count;
        uint64_t base, count;
        ASSERT_TRUE(group_geometry(run.fs(), group, &base, &count));
        ext4_defrag_range range = {};
        std::set<std::pair<uint64_t, uint64_t>> seen;
        std::set<std::pair<uint64_t, uint64_t>>& refused = refused_by_group[group];
        int calls = 0;
        for (;; calls++) {
            ASSERT_LT(calls, 5000) << "group " << group << " never ends";
            range.group = group;
            int ret = ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range);
            if (ret < 0) {
                EXPECT_NE(0, errno);
                break;
            }
            ASSERT_GT(range.length, 0u);
            EXPECT_EQ(range.used_end - range.used_start + 1, range.length);
            EXPECT_LT(range.used_end, count);
            EXPECT_LT(range.free_start + range.length - 1, count);
            auto used = std::make_pair(range.used_start, range.used_end);
            EXPECT_TRUE(seen.insert(used).second) << "offered twice: " << range.used_start;
            EXPECT_EQ(0u, refused.count(used)) << "refused range offered again";
            (visit < run.fs()->group_desc_count ? first_visit : second_visit)[group].insert(used);

            uint64_t free_first = base + range.free_start;
            EXPECT_FALSE(owners.any_in(free_first, free_first + range.length - 1))
                    << "free stretch holds file data at " << free_first;
            EXPECT_EQ(MAP_FREE, only_kind(dir_fd.get(), free_first, range.length));
            EXPECT_EQ(MAP_FILE, only_kind(dir_fd.get(), base + range.used_start, range.length));
            std::vector<BlockOwners::Piece> pieces;
            bool covered = owners.cover(base + range.used_start, base + range.used_end, &pieces);
            offered_total++;
            // The block lookup takes what the files' maps cover, in one go.
            memset(table.get(), 0, SWAP_BLOCKS_INFO_MAX * sizeof(swap_block_info));
            int found = enhance_icheck(group, base + range.used_start, base + range.used_end);
            if (covered) {
                ASSERT_GT(found, 0) << "offer at " << range.used_start;
                uint64_t blocks = 0;
                for (int i = 0; i < found; i++) blocks += (uint64_t)table[i].len;
                EXPECT_EQ(range.length, blocks) << "offer at " << range.used_start;
            } else {
                EXPECT_EQ(-2, found) << "offer at " << range.used_start;
            }
            if (!covered) {
                // Directory or other file blocks: the lookup refuses them
                // and the record comes back cleared.
                refused.insert(used);
                range = {};
            }
        }
    }
    EXPECT_GT(offered_total, 0u);
    // Everything not refused came again on the second visit, and nothing else.
    for (auto& [group, offered] : first_visit) {
        for (const auto& r : refused_by_group[group]) offered.erase(r);
        EXPECT_EQ(offered, second_visit[group]) << "group " << group;
    }

    // A map of many groups reads the same as its groups' maps one after
    // another, and its free space agrees with the kernel's free block count.
    std::vector<MapSegment> whole, joined;
    uint64_t total = ext2fs_blocks_count(run.fs()->super);
    LiveMapCost whole_cost;
    ASSERT_EQ(0, read_live_map(run.fs(), dir_fd.get(), 0, total, &whole, &whole_cost));
    EXPECT_GT(whole.size(), 512u) << "not enough records to need a second request";
    EXPECT_GT(whole_cost.calls, 1u);
    for (uint32_t g = 0; g < run.fs()->group_desc_count; g++) {
        uint64_t gbase, gcount;
        std::vector<MapSegment> part;
        ASSERT_TRUE(group_geometry(run.fs(), g, &gbase, &gcount));
        ASSERT_EQ(0, read_live_map(run.fs(), dir_fd.get(), gbase, gcount, &part));
        for (MapSegment seg : part) {
            seg.start += gbase;
            if (!joined.empty() && joined.back().kind == seg.kind &&
                joined.back().start + joined.back().len == seg.start)
                joined.back().len += seg.len;
            else
                joined.push_back(seg);
        }
    }
    ASSERT_EQ(joined.size(), whole.size());
    // The last group's map is one request that returns that group's records
    // only, not every record from block 0 on (or on past the group).
    {
        uint32_t last = run.fs()->group_desc_count - 1;
        uint64_t gbase, gcount;
        ASSERT_TRUE(group_geometry(run.fs(), last, &gbase, &gcount));
        std::vector<MapSegment> part;
        LiveMapCost cost;
        ASSERT_EQ(0, read_live_map(run.fs(), dir_fd.get(), gbase, gcount, &part, &cost));
        EXPECT_EQ(1u, cost.calls);
        EXPECT_EQ(0u, cost.outside);
        EXPECT_GT(cost.records, 0u);
    }
    uint64_t free_blocks = 0;
    for (size_t i = 0; i < whole.size(); i++) {
        EXPECT_EQ(joined[i].start, whole[i].start) << i;
        EXPECT_EQ(joined[i].len, whole[i].len) << i;
        EXPECT_EQ(joined[i].kind, whole[i].kind) << i;
        if (whole[i].kind == MAP_FREE) free_blocks += whole[i].len;
    }
    uint64_t kernel_free = 0;
    std::string stats = vorta_test::read_file("/proc/fs/ext4/" + m.device_name() + "/mb_groups");
    for (size_t at = stats.find("\n#"); at != std::string::npos; at = stats.find("\n#", at + 1)) {
        unsigned group, free_count;
        if (sscanf(stats.c_str() + at + 1, "#%u%*[ ]: %u", &group, &free_count) == 2)
            kernel_free += free_count;
    }
    EXPECT_EQ(kernel_free, free_blocks);
    // Every block of the files' data shows as file space. Of every group
    // but the last one a request covers, ext4 leaves some file data out, so
    // this fails when a map is read several groups at a time.
    std::vector<MapKind> kind_of(total, MAP_FIXED);
    for (const auto& seg : whole)
        for (uint64_t b = seg.start; b < seg.start + seg.len; b++) kind_of[b] = seg.kind;
    uint64_t unreported = 0;
    for (const auto& piece : owners.pieces)
        for (uint64_t b = piece.pblk; b < piece.pblk + piece.len && b < total; b++)
            unreported += kind_of[b] != MAP_FILE;
    EXPECT_EQ(0u, unreported);

    // The offered free stretches were really free at that moment: cross-check
    // the library's view of one group's map against the files' maps.
    std::vector<MapSegment> map;
    uint64_t base, count;
    ASSERT_TRUE(group_geometry(run.fs(), 1, &base, &count));
    ASSERT_EQ(0, read_live_map(run.fs(), dir_fd.get(), base, count, &map));
    for (const auto& s : map)
        if (s.kind == MAP_FREE) {
            EXPECT_FALSE(owners.any_in(base + s.start, base + s.start + s.len - 1));
        }
}

TEST_F(StandinTest, IterationsMoveDataIntactAndMergeFreeSpace) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "8192"}));
    std::map<std::string, uint64_t> before;
    {
        LoopMount m(image, mnt);
        ASSERT_TRUE(m.ok());
        std::vector<std::string> files =
                vorta_test::age_filesystem(mnt + "/aged", 36 * 1024, 11, 128);
        before = vorta_test::tree_digests(mnt);
        RunFilesystem run(m.device());
        unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        unique_fd donor = create_donor(mnt);
        ASSERT_GE(donor.get(), 0);

        uint32_t group = 1;
        uint64_t base, count;
        ASSERT_TRUE(group_geometry(run.fs(), group, &base, &count));
        unsigned frags_before = free_fragments(dir_fd.get(), run.fs(), group);
        ext4_defrag_range range = {};
        unsigned moved = 0;
        for (int iteration = 0; iteration < 12; iteration++) {
            range.group = group;
            if (ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range) < 0) break;
            BlockOwners owners(files);
            std::vector<BlockOwners::Piece> pieces;
            if (!owners.cover(base + range.used_start, base + range.used_end, &pieces)) {
                range = {};
                continue;
            }
            ext4_donor_alloc alloc = {};
            alloc.mode = EXT4_DONOR_ALLOC_MODE;
            alloc.len = (uint64_t)range.length * kBlock;
            alloc.group = group;
            alloc.goal = (uint32_t)range.free_start;
            if (ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc) == 0) {
                std::vector<Extent> placed = vorta_test::file_extents(mnt + "/olbex/.tmp_defrag");
                ASSERT_FALSE(placed.empty());
                EXPECT_EQ(base + range.free_start, placed[0].pblk);
                uint64_t offset = 0;
                for (const auto& p : pieces) {
                    ASSERT_TRUE(moved_ok(p.path, p.lblk, donor.get(), offset, p.len)) << p.path;
                    offset += p.len;
                }
                moved++;
            } else {
                EXPECT_EQ(0u, allocated_blocks(donor.get()));
            }
            ASSERT_EQ(0, ftruncate(donor.get(), 0));
        }
        EXPECT_GT(moved, 0u);
        syncfs(dir_fd.get());
        EXPECT_LT(free_fragments(dir_fd.get(), run.fs(), group), frags_before);
        donor.reset();
        unlink((mnt + "/olbex/.tmp_defrag").c_str());
        dir_fd.reset();
    }
    std::string out;
    EXPECT_TRUE(vorta_test::fsck_clean(image, &out)) << out;
    LoopMount again(image, mnt);
    ASSERT_TRUE(again.ok());
    std::map<std::string, uint64_t> after = vorta_test::tree_digests(mnt);
    EXPECT_EQ(before, after);
}

// Holes planned at a round's start can be taken before their turn (here all
// the free space another file can have, at once): no offer names a hole that
// is no longer free.
TEST_F(StandinTest, NoOfferNamesAHoleTakenSinceThePlan) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "8192"}));
    LoopMount m(image, mnt);
    ASSERT_TRUE(m.ok());
    std::vector<std::string> files = vorta_test::age_filesystem(mnt + "/aged", 36 * 1024, 11, 128);
    ASSERT_FALSE(files.empty());
    RunFilesystem run(m.device());
    unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir_fd.get(), 0);
    unique_fd donor = create_donor(mnt);
    ASSERT_GE(donor.get(), 0);
    run.context()->donor_fd = donor.get();

    const uint32_t group = 1;
    uint64_t base, count;
    ASSERT_TRUE(group_geometry(run.fs(), group, &base, &count));
    // Blocks the aging freed are free for the allocator only once the
    // journal commits them; a commit that came later would show new holes.
    ASSERT_EQ(0, syncfs(dir_fd.get()));
    ext4_defrag_range range = {};
    range.group = group;
    ASSERT_EQ(0, ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range));

    // Every free block of the partition goes to one file.
    unique_fd filler(open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(filler.get(), 0);
    ASSERT_GT(fill_free_space(filler.get(), dir_fd.get()), 0);

    // The filesystem keeps a few blocks back that no file can take, so some
    // holes stay free and are offered again and again (nothing moves here):
    // the first hundred offers show it. A hole the visit reserved for its
    // pieces shows as file space, but none of it is the filler's.
    BlockOwners filled({mnt + "/filler"});
    for (int offers = 0; offers < 100; offers++) {
        range.group = group;
        if (ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range) < 0) break;
        uint64_t first = base + range.free_start;
        EXPECT_FALSE(filled.any_in(first, first + range.length - 1))
                << "offered hole at " << first << " is taken";
        EXPECT_NE(MAP_FIXED, only_kind(dir_fd.get(), first, range.length)) << first;
    }
    run.context()->donor_fd = -1;
    filler.reset();
    unlink((mnt + "/filler").c_str());
    donor.reset();
    unlink((mnt + "/olbex/.tmp_defrag").c_str());
}

// Blocks freed since the last commit are free in the group's bitmap, but the
// allocator cannot give them yet: a hole of such blocks is not offered. It
// is not given up for the visit either: after the next round's commit frees
// its blocks, the rounds plan into it again.
TEST_F(StandinTest, AHoleFreedSinceTheCommitIsOfferedAfterIt) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "8192"}));
    LoopMount m(image, mnt);
    ASSERT_TRUE(m.ok());
    std::vector<std::string> files = vorta_test::age_filesystem(mnt + "/aged", 36 * 1024, 11, 128);
    ASSERT_FALSE(files.empty());
    RunFilesystem run(m.device());
    unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir_fd.get(), 0);
    unique_fd donor = create_donor(mnt);
    ASSERT_GE(donor.get(), 0);
    // Without the donor's directory no reservation file can be made, so no
    // hole is held and every offer's hole is checked as it stands.
    const std::string moved_dir = mnt + "/olbex-moved";
    ASSERT_EQ(0, rename((mnt + "/olbex").c_str(), moved_dir.c_str()));
    auto remove_donor = android::base::make_scope_guard(
            [&moved_dir] { unlink((moved_dir + "/.tmp_defrag").c_str()); });
    run.context()->donor_fd = donor.get();
    ASSERT_EQ(0, syncfs(dir_fd.get()));

    const uint32_t group = 1;
    uint64_t base, count;
    ASSERT_TRUE(group_geometry(run.fs(), group, &base, &count));
    // Each offer as the loop asks for it, after an iteration that emptied
    // the donor: a change the stand-in's commit writes out.
    ext4_defrag_range range = {};
    auto offer = [&]() {
        range.group = group;
        return ftruncate(donor.get(), 0) == 0 &&
               ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range) == 0;
    };
    // Nothing moves, so the second round plans what the first did: its
    // first offer seen again begins it. The holes of the first round:
    using Hole = std::pair<uint64_t, uint64_t>;  // absolute first and last block
    ASSERT_TRUE(offer());
    const uint64_t first_offer = range.free_start;
    std::vector<Hole> planned;
    for (int offers = 0; offers < 1000; offers++) {
        ASSERT_TRUE(offer());
        if (range.free_start == first_offer) break;
        planned.push_back({base + range.free_start, base + range.free_end});
    }
    ASSERT_EQ(first_offer, range.free_start) << "no second round";

    // Every block a file can have is taken and freed again: the holes the
    // second round has still to offer are busy until the next commit.
    {
        unique_fd filler(open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(filler.get(), 0);
        ASSERT_GT(fill_free_space(filler.get(), dir_fd.get()), 0);
        ASSERT_EQ(0, unlink((mnt + "/filler").c_str()));
    }
    std::vector<Hole> busy;
    for (const Hole& h : planned) {
        bool clear = false;
        if (bitmap_range_free(run.fs(), h.first, h.second - h.first + 1, &clear) == 0 && clear &&
            only_kind(dir_fd.get(), h.first, h.second - h.first + 1) != MAP_FREE)
            busy.push_back(h);
    }
    // A commit of the journal's own can come first and free them at once.
    if (busy.empty()) GTEST_SKIP() << "a commit freed the holes before they could be seen busy";

    // No offer names a hole the allocator cannot give, and the later rounds
    // aim at holes that were busy again.
    unsigned busy_offered = 0;
    for (size_t offers = 0; offers < 4 * planned.size() && offer(); offers++) {
        const uint64_t first = base + range.free_start, last = base + range.free_end;
        EXPECT_EQ(MAP_FREE, only_kind(dir_fd.get(), first, range.length))
                << "offered hole at " << first << " is not free";
        busy_offered += std::any_of(busy.begin(), busy.end(), [first, last](const Hole& h) {
            return h.first <= last && first <= h.second;
        });
    }
    EXPECT_GT(busy_offered, 0u) << busy.size() << " busy holes were never offered again";
    run.context()->donor_fd = -1;
}

// The donor request that follows an offer does not read the live map again
// (the offer's check did, a moment before), but a hole another writer took
// in between still gets no donor: nothing is borrowed, and no file's data
// changes.
TEST_F(StandinTest, AHoleTakenAfterItsOfferGetsNoDonor) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "8192"}));
    LoopMount m(image, mnt);
    ASSERT_TRUE(m.ok());
    std::vector<std::string> files = vorta_test::age_filesystem(mnt + "/aged", 36 * 1024, 11, 128);
    ASSERT_FALSE(files.empty());
    RunFilesystem run(m.device());
    unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir_fd.get(), 0);
    unique_fd donor = create_donor(mnt);
    ASSERT_GE(donor.get(), 0);
    run.context()->donor_fd = donor.get();
    ASSERT_EQ(0, syncfs(dir_fd.get()));
    const std::map<std::string, uint64_t> before = vorta_test::tree_digests(mnt + "/aged");

    const uint32_t group = 1;
    uint64_t base, count;
    ASSERT_TRUE(group_geometry(run.fs(), group, &base, &count));
    // Without the donor's directory no reservation file can be made, so
    // each piece has its donor placed when it is asked for (the donor stays
    // open).
    ASSERT_EQ(0, rename((mnt + "/olbex").c_str(), (mnt + "/olbex.away").c_str()));
    auto directory_back = android::base::make_scope_guard(
            [this] { rename((mnt + "/olbex.away").c_str(), (mnt + "/olbex").c_str()); });
    // An offer whose hole no reservation holds (that one is free in the
    // map), then every free block to one file. The filesystem keeps a few
    // blocks back that no file can take, and they may be the hole's: then
    // the filler goes again, and the next such offer is tried.
    ext4_defrag_range range = {};
    unique_fd filler;
    bool taken = false;
    for (int tries = 0; tries < 5 && !taken; tries++) {
        bool found = false;
        for (int offers = 0; offers < 400 && !found; offers++) {
            range.group = group;
            ASSERT_EQ(0, ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range));
            found = only_kind(dir_fd.get(), base + range.free_start, range.length) == MAP_FREE;
        }
        ASSERT_TRUE(found) << "every offer was served from a reservation";
        filler.reset(
                open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(filler.get(), 0);
        ASSERT_GE(fill_free_space(filler.get(), dir_fd.get()), 0);
        BlockOwners filled({mnt + "/filler"});
        taken = filled.any_in(base + range.free_start, base + range.free_end);
        if (!taken) {
            ASSERT_EQ(0, ftruncate(filler.get(), 0));
            ASSERT_EQ(0, syncfs(dir_fd.get()));
        }
    }
    ASSERT_TRUE(taken) << "the filler left every offered hole free";

    ext4_donor_alloc alloc = {};
    alloc.mode = EXT4_DONOR_ALLOC_MODE;
    alloc.group = group;
    alloc.goal = range.free_start;
    alloc.len = range.length * kBlock;
    errno = 0;
    EXPECT_EQ(-1, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(0u, allocated_blocks(donor.get()));

    run.context()->donor_fd = -1;
    filler.reset();
    unlink((mnt + "/filler").c_str());
    donor.reset();
    unlink((mnt + "/olbex.away/.tmp_defrag").c_str());
    EXPECT_EQ(before, vorta_test::tree_digests(mnt + "/aged"));
}

namespace {

// A fresh filesystem with one large written file whose holes (punched
// blocks) have the file's own blocks on both sides.
class PlacementTest : public StandinTest {
  protected:
    std::string data;
    std::vector<Extent> layout;

    void make_file(const std::string& path, uint64_t blocks) {
        std::string content(blocks * kBlock, '\0');
        for (size_t i = 0; i < content.size(); i++) content[i] = (char)(i * 131 + i / 4096);
        ASSERT_TRUE(vorta_test::write_file(path, content));
        sync();
    }

    void punch(const std::string& path, uint64_t lblk, uint64_t len) {
        unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(0, fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               (off_t)(lblk * kBlock), (off_t)(len * kBlock)));
    }

    // Small files take blocks from a per-CPU preallocation of 512 blocks,
    // made on first use where free space fits it best. Have it made on every
    // CPU before the holes exist, as on a filesystem in use, so the donor's
    // first small block cannot reserve a hole the test made.
    void warm_small_file_preallocations(const std::string& dir) {
        cpu_set_t saved;
        ASSERT_EQ(0, sched_getaffinity(0, sizeof(saved), &saved));
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (!CPU_ISSET(cpu, &saved)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof(one), &one) != 0) continue;
            std::string path = dir + "/small" + std::to_string(cpu);
            unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644));
            void* block = nullptr;
            ASSERT_EQ(0, posix_memalign(&block, kBlock, kBlock));
            memset(block, 's', kBlock);
            EXPECT_EQ((ssize_t)kBlock, pwrite(fd.get(), block, kBlock, 0));
            free(block);
        }
        sched_setaffinity(0, sizeof(saved), &saved);
    }

    // Physical block of logical block `lblk` of `path`.
    uint64_t pblk_of(const std::string& path, uint64_t lblk) {
        for (const Extent& e : vorta_test::file_extents(path))
            if (lblk >= e.lblk && lblk < e.lblk + e.len) return e.pblk + (lblk - e.lblk);
        return 0;
    }
};

// The placement fault that has every fill step write its block.
bool fail_mapping_without_a_write(const char* step) {
    return strcmp(step, "mapping without a write") == 0;
}

// The first `blocks` blocks of the file at `path` read as zeroes.
bool reads_as_zeroes(const std::string& path, uint64_t blocks) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string content(blocks * kBlock, 'x');
    if (fd < 0 || pread(fd.get(), &content[0], content.size(), 0) != (ssize_t)content.size())
        return false;
    return content.find_first_not_of('\0') == std::string::npos;
}

bool same_extents(const std::vector<Extent>& a, const std::vector<Extent>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].lblk != b[i].lblk || a[i].pblk != b[i].pblk || a[i].len != b[i].len) return false;
    return true;
}

}  // namespace

TEST_F(PlacementTest, DonorLandsExactlyAtGoal) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "16384"}));
    std::map<std::string, uint64_t> digests;
    {
        LoopMount m(image, mnt);
        ASSERT_TRUE(m.ok());
        warm_small_file_preallocations(mnt);
        // Made before the holes: its directory's block would take one.
        unique_fd donor = create_donor(mnt);
        ASSERT_GE(donor.get(), 0);
        struct Hole {
            const char* name;
            uint64_t file_blocks, lblk, len;
            uint64_t unwritten_after;  // blocks after the hole turned unwritten
        };
        // One file per hole, its own blocks on both sides of it. The
        // "left neighbour only" ones have free space or unwritten blocks,
        // which no file owns as data, after the hole: only the left
        // neighbour can be borrowed.
        const std::vector<Hole> holes = {
                {"1 block", 300, 100, 1, 0},
                {"8 blocks", 300, 100, 8, 0},
                {"64 blocks", 300, 100, 64, 0},
                {"512 blocks", 800, 100, 512, 0},
                {"left neighbour only", 64, 48, 16, 0},
                {"left neighbour only, short hole", 80, 58, 6, 16},
                // Filled in two steps, each within one of the aligned
                // windows the allocator normalises a write's request to.
                {"890 blocks", 1100, 100, 890, 0},
        };
        std::vector<std::string> paths;
        for (size_t i = 0; i < holes.size(); i++) {
            paths.push_back(mnt + "/hole" + std::to_string(i));
            make_file(paths.back(), holes[i].file_blocks);
            const Hole& h = holes[i];
            if (h.unwritten_after == 0) continue;
            unique_fd fd(open(paths.back().c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(0, fallocate(fd.get(), FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE,
                                   (off_t)((h.lblk + h.len) * kBlock),
                                   (off_t)(h.unwritten_after * kBlock)));
            ASSERT_EQ(0, fsync(fd.get()));
            const uint64_t after = h.lblk + h.len;
            ASSERT_NE(0u, plain_block_at(fd.get(), after, kBlock, true)) << h.name;
            ASSERT_EQ(0u, plain_block_at(fd.get(), after, kBlock)) << h.name << ": still written";
        }
        std::vector<uint64_t> goals;
        std::vector<std::vector<Extent>> layouts;
        for (size_t i = 0; i < holes.size(); i++) {
            goals.push_back(pblk_of(paths[i], holes[i].lblk));
            punch(paths[i], holes[i].lblk, holes[i].len);
            layouts.push_back(vorta_test::file_extents(paths[i]));
        }
        digests = vorta_test::tree_digests(mnt);

        RunFilesystem run(m.device());
        unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        syncfs(dir_fd.get());
        // The fill maps its blocks without writing them where the kernel
        // lets it, and writes zeroes where it does not: either way the
        // donor lands at the goal and holds no one's old data.
        for (bool written : {false, true}) {
            const char* pass = written ? "written fill" : "mapped fill";
            run.context()->placement_fault = written ? fail_mapping_without_a_write : nullptr;
            auto no_fault = android::base::make_scope_guard(
                    [&run] { run.context()->placement_fault = nullptr; });
            for (size_t i = 0; i < holes.size(); i++) {
                const Hole& h = holes[i];
                ASSERT_NE(0u, goals[i]) << h.name;
                ext4_donor_alloc alloc = {};
                alloc.mode = EXT4_DONOR_ALLOC_MODE;
                alloc.len = h.len * kBlock;
                alloc.group = (uint32_t)ext2fs_group_of_blk2(run.fs(), goals[i]);
                alloc.goal =
                        (uint32_t)(goals[i] - ext2fs_group_first_block2(run.fs(), alloc.group));
                EXPECT_EQ(0, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc))
                        << pass << ", " << h.name << " errno " << errno << ": " << last_message();
                std::vector<Extent> placed = vorta_test::file_extents(mnt + "/olbex/.tmp_defrag");
                uint64_t covered = 0;
                for (const Extent& e : placed) {
                    EXPECT_EQ(goals[i] + e.lblk, e.pblk) << pass << ", " << h.name;
                    covered += e.len;
                }
                EXPECT_EQ(h.len, covered) << pass << ", " << h.name;
                struct stat st;
                ASSERT_EQ(0, fstat(donor.get(), &st));
                EXPECT_EQ((off_t)(h.len * kBlock), st.st_size) << pass << ", " << h.name;
                EXPECT_TRUE(reads_as_zeroes(mnt + "/olbex/.tmp_defrag", h.len))
                        << pass << ", " << h.name;
                EXPECT_TRUE(same_extents(layouts[i], vorta_test::file_extents(paths[i])))
                        << pass << ", " << h.name;
                ASSERT_EQ(0, ftruncate(donor.get(), 0));
            }
            // The holes are free again once the truncates commit.
            ASSERT_EQ(0, syncfs(dir_fd.get()));
        }
        donor.reset();
        unlink((mnt + "/olbex/.tmp_defrag").c_str());
    }
    std::string out;
    EXPECT_TRUE(vorta_test::fsck_clean(image, &out)) << out;
    LoopMount again(image, mnt);
    ASSERT_TRUE(again.ok());
    std::map<std::string, uint64_t> after = vorta_test::tree_digests(mnt);
    digests.erase("/olbex/.tmp_defrag");
    EXPECT_EQ(digests, after);
}

namespace {

// The step a test makes fail, and how often each step was asked about.
const char* g_failing_step = nullptr;
std::map<std::string, int> g_steps_asked;

bool fail_step(const char* step) {
    g_steps_asked[step]++;
    return g_failing_step != nullptr && strcmp(step, g_failing_step) == 0;
}

}  // namespace

// With no per-CPU preallocation made yet, the donor's first block comes
// from the first free piece of the group small files take their blocks
// from, which here is the hole itself: the placement must still land the
// donor there, and leave the file alone.
TEST_F(PlacementTest, AnchorOrBoundTakenFromTheHoleIsMovedOut) {
    struct Case {
        const char* name;
        uint64_t lblk, len;
        uint64_t unwritten_after;  // blocks after the hole turned unwritten
        uint64_t free_after;       // free blocks after the hole
        uint64_t piece_before;     // a free block of the file before the hole, or 0
    };
    // With unwritten blocks after it, only the hole's left neighbour can be
    // borrowed, and the block bounding the hole falls into it too. A hole
    // that is the first part of a longer free stretch (a round's later
    // target in a stretch an earlier move filled the start of) has room
    // past its end: blocks taken to step out of it can still start inside.
    // A free block before the hole takes the anchor, and the bound is the
    // one that falls into the hole.
    const std::vector<Case> cases = {
            {"1-block hole", 401, 1, 0, 0, 0},
            {"3-block hole", 401, 3, 0, 0, 0},
            {"1-block hole, left neighbour only", 401, 1, 16, 0, 0},
            {"3-block hole, left neighbour only", 401, 3, 16, 0, 0},
            {"3-block hole starting a free stretch", 401, 3, 0, 3, 0},
            {"8-block hole starting a free stretch", 401, 8, 0, 9, 0},
            {"3-block hole starting a free stretch, bound in it", 401, 3, 0, 3, 300},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "16384"}));
        uint64_t digest_before;
        {
            LoopMount m(image, mnt);
            ASSERT_TRUE(m.ok());
            unique_fd donor = create_donor(mnt);
            ASSERT_GE(donor.get(), 0);
            std::string big = mnt + "/big";
            make_file(big, 1600);
            uint64_t hole = pblk_of(big, c.lblk);
            ASSERT_NE(0u, hole);
            punch(big, c.lblk, c.len + c.free_after);
            if (c.piece_before) punch(big, c.piece_before, 1);
            if (c.unwritten_after) {
                unique_fd fd(open(big.c_str(), O_RDWR | O_CLOEXEC));
                ASSERT_EQ(0, fallocate(fd.get(), FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE,
                                       (off_t)((c.lblk + c.len) * kBlock),
                                       (off_t)(c.unwritten_after * kBlock)));
                ASSERT_EQ(0, fsync(fd.get()));
            }
            // Freed blocks are taken again only once the journal commits.
            ASSERT_EQ(0, syncfs(donor.get()));
            digest_before = vorta_test::file_digest(big);
            std::vector<Extent> layout_before = vorta_test::file_extents(big);

            RunFilesystem run(m.device());
            ext4_donor_alloc alloc = {};
            alloc.mode = EXT4_DONOR_ALLOC_MODE;
            alloc.len = c.len * kBlock;
            alloc.group = (uint32_t)ext2fs_group_of_blk2(run.fs(), hole);
            alloc.goal = (uint32_t)(hole - ext2fs_group_first_block2(run.fs(), alloc.group));
            {
                // Failing while it holds blocks of the hole, the placement
                // gives them all back.
                run.context()->placement_fault = fail_step;
                g_failing_step = "stepping out of the hole";
                g_steps_asked.clear();
                auto no_fault = android::base::make_scope_guard([&run] {
                    run.context()->placement_fault = nullptr;
                    g_failing_step = nullptr;
                });
                ext4_donor_alloc faulted = alloc;
                EXPECT_EQ(-1, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &faulted))
                        << c.name;
                EXPECT_EQ(1, g_steps_asked[g_failing_step]) << c.name;
                EXPECT_EQ(0u, allocated_blocks(donor.get())) << c.name;
                EXPECT_TRUE(same_extents(layout_before, vorta_test::file_extents(big))) << c.name;
                ASSERT_EQ(0, syncfs(donor.get()));
                EXPECT_EQ(MAP_FREE, only_kind(donor.get(), hole, c.len)) << c.name;
            }
            {
                // The allocator does put a new small file's block there:
                // the anchor's, or the bound's just past the hole's blocks.
                std::string probe = mnt + "/probe";
                unique_fd fd(open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                ASSERT_EQ(0, fallocate(fd.get(), 0, 0, kBlock));
                uint64_t at = plain_block_at(fd.get(), 0, kBlock, true);
                if (c.piece_before) {
                    ASSERT_EQ(0, fallocate(fd.get(), FALLOC_FL_KEEP_SIZE,
                                           (off_t)((c.len + 1) * kBlock), kBlock));
                    at = plain_block_at(fd.get(), c.len + 1, kBlock, true);
                }
                ASSERT_TRUE(at >= hole && at < hole + c.len) << c.name << ": block " << at;
                fd.reset();
                ASSERT_EQ(0, unlink(probe.c_str()));
                ASSERT_EQ(0, syncfs(donor.get()));
            }
            EXPECT_EQ(0, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc))
                    << c.name << " errno " << errno << ": " << last_message();
            uint64_t covered = 0;
            for (const Extent& e : vorta_test::file_extents(mnt + "/olbex/.tmp_defrag")) {
                EXPECT_EQ(hole + e.lblk, e.pblk) << c.name;
                covered += e.len;
            }
            EXPECT_EQ(c.len, covered) << c.name;
            EXPECT_TRUE(same_extents(layout_before, vorta_test::file_extents(big))) << c.name;
            ASSERT_EQ(0, ftruncate(donor.get(), 0));
            donor.reset();
            unlink((mnt + "/olbex/.tmp_defrag").c_str());
        }
        std::string out;
        EXPECT_TRUE(vorta_test::fsck_clean(image, &out)) << c.name << ": " << out;
        LoopMount again(image, mnt);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(digest_before, vorta_test::file_digest(mnt + "/big")) << c.name;
    }
}

TEST_F(PlacementTest, FailedPlacementLeavesNoTrace) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "16384"}));
    uint64_t digest_before;
    {
        LoopMount m(image, mnt);
        ASSERT_TRUE(m.ok());
        warm_small_file_preallocations(mnt);
        // Made before the holes: its directory's block would take one.
        unique_fd donor = create_donor(mnt);
        ASSERT_GE(donor.get(), 0);
        std::string big = mnt + "/big";
        make_file(big, 1600);
        uint64_t hole = pblk_of(big, 400);
        uint64_t end = pblk_of(big, 1599) + 1;
        punch(big, 400, 16);
        punch(big, 600, 700);
        digest_before = vorta_test::file_digest(big);
        std::vector<Extent> layout_before = vorta_test::file_extents(big);

        RunFilesystem run(m.device());
        unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        syncfs(dir_fd.get());
        uint32_t group = (uint32_t)ext2fs_group_of_blk2(run.fs(), hole);
        uint64_t base = ext2fs_group_first_block2(run.fs(), group);
        struct Case {
            const char* name;
            uint64_t goal, len;
            int expected_errno;  // 0: any
            const char* step;    // a step that must have failed, or null
        };
        const std::vector<Case> cases = {
                // The neighbour is borrowed, but the stretch runs into the
                // file's blocks, so the donor cannot land there.
                {"stretch longer than the hole", hole, 20, EBUSY, nullptr},
                {"stretch that starts inside the file", hole - 4, 16, EBUSY, nullptr},
                {"no file on either side", end + 2000, 8, ENOENT, nullptr},
                {"past the group's end", base + 16383, 8, EINVAL, nullptr},
                {"empty length", hole, 0, EINVAL, nullptr},
        };
        for (const auto& c : cases) {
            ext4_donor_alloc alloc = {};
            alloc.mode = EXT4_DONOR_ALLOC_MODE;
            alloc.len = c.len * kBlock;
            alloc.group = group;
            alloc.goal = (uint32_t)(c.goal - base);
            errno = 0;
            size_t mark = log_count();
            EXPECT_EQ(-1, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc)) << c.name;
            std::string why = last_message();
            if (c.step) {
                EXPECT_TRUE(logged_since(mark, c.step)) << c.name;
            }
            EXPECT_NE(0, errno) << c.name;
            if (c.expected_errno) {
                EXPECT_EQ(c.expected_errno, errno) << c.name << ": " << why;
            }
            EXPECT_EQ(0u, allocated_blocks(donor.get())) << c.name;
            EXPECT_TRUE(vorta_test::file_extents(mnt + "/olbex/.tmp_defrag").empty()) << c.name;
            EXPECT_TRUE(same_extents(layout_before, vorta_test::file_extents(big))) << c.name;
        }
        // Bad records are refused before anything is touched.
        ext4_donor_alloc bad = {};
        bad.mode = 0x40;
        bad.len = kBlock;
        bad.group = group;
        bad.goal = (uint32_t)(hole - base);
        EXPECT_EQ(-1, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &bad));
        EXPECT_EQ(EINVAL, errno);
        bad.mode = EXT4_DONOR_ALLOC_MODE;
        bad.group = run.fs()->group_desc_count;
        EXPECT_EQ(-1, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &bad));
        EXPECT_EQ(EINVAL, errno);
        donor.reset();
        unlink((mnt + "/olbex/.tmp_defrag").c_str());
    }
    std::string out;
    EXPECT_TRUE(vorta_test::fsck_clean(image, &out)) << out;
    LoopMount again(image, mnt);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(digest_before, vorta_test::file_digest(mnt + "/big"));
}

// A placement that fails once it has borrowed the neighbour's block gives
// the block back, leaves the donor empty, and tries no second layout: the
// blocks it just gave up are busy until the next commit. A donor whose map
// covers less than the hole is refused.
TEST_F(PlacementTest, FailuresAfterTheBorrowLeaveNoTrace) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "16384"}));
    uint64_t digest_before;
    {
        LoopMount m(image, mnt);
        ASSERT_TRUE(m.ok());
        warm_small_file_preallocations(mnt);
        unique_fd donor = create_donor(mnt);
        ASSERT_GE(donor.get(), 0);
        std::string big = mnt + "/big";
        make_file(big, 1600);
        uint64_t hole = pblk_of(big, 400);
        punch(big, 400, 16);
        digest_before = vorta_test::file_digest(big);
        std::vector<Extent> layout_before = vorta_test::file_extents(big);

        RunFilesystem run(m.device());
        run.context()->placement_fault = fail_step;
        auto no_fault = android::base::make_scope_guard([&run] {
            run.context()->placement_fault = nullptr;
            g_failing_step = nullptr;
        });
        unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        syncfs(dir_fd.get());
        uint32_t group = (uint32_t)ext2fs_group_of_blk2(run.fs(), hole);
        uint64_t base = ext2fs_group_first_block2(run.fs(), group);
        struct Case {
            const char* step;
            const char* logged;
        };
        // Both neighbours are the file's: a second layout could be tried.
        const std::vector<Case> cases = {
                {"after the borrow", "donor placement: a step after the borrow failed, errno 5"},
                {"before the give-back",
                 "donor placement: a step before the give-back failed, errno 5"},
                {"trimming to less than the hole",
                 "donor placement: placing the donor at the goal failed, errno 11"},
        };
        for (const auto& c : cases) {
            g_failing_step = c.step;
            g_steps_asked.clear();
            ext4_donor_alloc alloc = {};
            alloc.mode = EXT4_DONOR_ALLOC_MODE;
            alloc.len = 16 * kBlock;
            alloc.group = group;
            alloc.goal = (uint32_t)(hole - base);
            size_t mark = log_count();
            EXPECT_EQ(-1, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc)) << c.step;
            EXPECT_TRUE(logged_since(mark, c.logged)) << c.step << ": " << last_message();
            EXPECT_EQ(1, g_steps_asked[c.step]) << c.step << ": a second layout was tried";
            EXPECT_EQ(0u, allocated_blocks(donor.get())) << c.step;
            EXPECT_TRUE(same_extents(layout_before, vorta_test::file_extents(big))) << c.step;
            // The blocks given up are free again after a commit.
            ASSERT_EQ(0, syncfs(dir_fd.get()));
            EXPECT_EQ(MAP_FREE, only_kind(dir_fd.get(), hole, 16)) << c.step;
        }
        // Without a fault the same hole takes the donor.
        g_failing_step = nullptr;
        ext4_donor_alloc alloc = {};
        alloc.mode = EXT4_DONOR_ALLOC_MODE;
        alloc.len = 16 * kBlock;
        alloc.group = group;
        alloc.goal = (uint32_t)(hole - base);
        EXPECT_EQ(0, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc))
                << last_message();
        ASSERT_EQ(0, ftruncate(donor.get(), 0));
        donor.reset();
        unlink((mnt + "/olbex/.tmp_defrag").c_str());
    }
    std::string out;
    EXPECT_TRUE(vorta_test::fsck_clean(image, &out)) << out;
    LoopMount again(image, mnt);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(digest_before, vorta_test::file_digest(mnt + "/big"));
}

namespace {

// The step a test makes fail at its `g_failing_ask`-th ask only.
int g_failing_ask = 0;
int g_asks_of_failing_step = 0;

bool fail_nth_step(const char* step) {
    return g_failing_step != nullptr && strcmp(step, g_failing_step) == 0 &&
           ++g_asks_of_failing_step == g_failing_ask;
}

// Reservation file `fd` holds the absolute blocks [first, first + length)
// as its logical blocks 0 .. length-1, unwritten, and nothing else.
bool holds_exactly(int fd, uint64_t first, uint64_t length) {
    if (allocated_blocks(fd) != length * (kBlock / 512)) return false;
    for (uint64_t b = 0; b < length; b++)
        if (plain_block_at(fd, b, kBlock, true) != first + b || plain_block_at(fd, b, kBlock) != 0)
            return false;
    return true;
}

}  // namespace

// Reservations placed in one window: each borrows its neighbour and fills its
// hole when begun, and gives the block back only when the window finishes.
// A hole whose only neighbour a pending placement borrowed waits for the
// window's end. Whichever placement of the window fails, and in whichever
// half, every borrowed block is back with its file, the failed reservation
// is empty, and the others hold their holes exactly.
TEST_F(PlacementTest, AWindowOfReservationsGivesEveryBorrowedBlockBack) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 64, {"-b", "4096", "-g", "16384"}));
    uint64_t digest_before;
    {
        LoopMount m(image, mnt);
        ASSERT_TRUE(m.ok());
        warm_small_file_preallocations(mnt);
        unique_fd donor = create_donor(mnt);
        ASSERT_GE(donor.get(), 0);
        unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string big = mnt + "/big";
        make_file(big, 1600);
        struct Hole {
            uint64_t lblk, len, first;
        };
        // In the order begun: the last one ends the file, so only its left
        // neighbour is data, and that is the first one's right neighbour.
        std::vector<Hole> holes = {{1580, 10, 0}, {600, 30, 0}, {1591, 9, 0}};
        for (Hole& h : holes) h.first = pblk_of(big, h.lblk);
        const uint64_t past_end = pblk_of(big, 1599) + 1;
        struct Case {
            const char* name;
            const char* step;  // null: no fault
            int ask;           // the ask of `step` that fails
            int failing;       // the hole whose placement fails, or -1
            int expected_errno;
        };
        const std::vector<Case> cases = {
                {"no fault", nullptr, 0, -1, 0},
                {"second placement fails after its borrow", "after the borrow", 2, 1, EIO},
                {"first placement fails after its borrow", "after the borrow", 1, 0, EIO},
                {"second placement fails before its give-back", "before the give-back", 2, 1, EIO},
                {"first placement fails its check", "trimming to less than the hole", 1, 0, EAGAIN},
                {"placement after the window's end fails", "before the give-back", 3, 2, EIO},
        };
        // Every reservation file is made before the holes exist, as a round
        // makes them before its map is read.
        std::vector<std::vector<unique_fd>> files(cases.size());
        for (auto& per_case : files)
            for (size_t k = 0; k < holes.size(); k++) {
                unique_fd fd;
                ASSERT_EQ(0, take_reservation_file(dir_fd.get(), &fd)) << strerror(errno);
                per_case.push_back(std::move(fd));
            }
        for (const Hole& h : holes) punch(big, h.lblk, h.len);
        digest_before = vorta_test::file_digest(big);
        const std::vector<Extent> layout_before = vorta_test::file_extents(big);

        RunFilesystem run(m.device());
        run.context()->placement_fault = fail_nth_step;
        auto no_fault = android::base::make_scope_guard([&run] {
            run.context()->placement_fault = nullptr;
            g_failing_step = nullptr;
        });
        ASSERT_EQ(0, syncfs(dir_fd.get()));
        ASSERT_EQ(MAP_FREE, only_kind(dir_fd.get(), past_end, 1));
        const uint32_t group = (uint32_t)ext2fs_group_of_blk2(run.fs(), holes[0].first);
        for (size_t c = 0; c < cases.size(); c++) {
            const Case& k = cases[c];
            g_failing_step = k.step;
            g_failing_ask = k.ask;
            g_asks_of_failing_step = 0;
            std::vector<ReservationWindow::Result> results;
            {
                ReservationWindow window(run.context()[0], group);
                bool first_pending = false;
                for (size_t i = 0; i < holes.size(); i++) {
                    const int fd = files[c][i].get();
                    int ret = window.begin(fd, holes[i].first, holes[i].len);
                    if (i == 0) first_pending = ret == 0;
                    if (i == 2 && first_pending) {
                        EXPECT_EQ(1, ret) << k.name << ": a borrowed block borrowed again";
                        window.finish(&results);
                        ret = window.begin(fd, holes[i].first, holes[i].len);
                    }
                    if ((int)i == k.failing && ret != 0) {
                        EXPECT_EQ(-1, ret) << k.name;
                        EXPECT_EQ(k.expected_errno, errno) << k.name;
                        results.push_back({fd, holes[i].first, holes[i].len, errno});
                    } else {
                        EXPECT_EQ(0, ret) << k.name << ", hole " << i << ": " << last_message();
                    }
                }
                window.finish(&results);
            }
            ASSERT_EQ(holes.size(), results.size()) << k.name;
            for (size_t i = 0; i < holes.size(); i++) {
                const int fd = files[c][i].get();
                auto r = std::find_if(
                        results.begin(), results.end(),
                        [fd](const ReservationWindow::Result& x) { return x.fd == fd; });
                ASSERT_NE(results.end(), r) << k.name;
                if ((int)i == k.failing) {
                    EXPECT_EQ(k.expected_errno, r->error) << k.name;
                    EXPECT_EQ(0u, allocated_blocks(fd)) << k.name;
                } else {
                    EXPECT_EQ(0, r->error) << k.name << ", hole " << i;
                    EXPECT_TRUE(holds_exactly(fd, holes[i].first, holes[i].len))
                            << k.name << ", hole " << i;
                }
            }
            EXPECT_TRUE(same_extents(layout_before, vorta_test::file_extents(big))) << k.name;
            EXPECT_EQ(digest_before, vorta_test::file_digest(big)) << k.name;
            // Let go of, and a commit later free again for the next case.
            for (unique_fd& fd : files[c]) fd.reset();
            ASSERT_EQ(0, syncfs(dir_fd.get()));
            for (const Hole& h : holes)
                EXPECT_EQ(MAP_FREE, only_kind(dir_fd.get(), h.first, h.len)) << k.name;
        }
        donor.reset();
        unlink((mnt + "/olbex/.tmp_defrag").c_str());
    }
    std::string out;
    EXPECT_TRUE(vorta_test::fsck_clean(image, &out)) << out;
    LoopMount again(image, mnt);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(digest_before, vorta_test::file_digest(mnt + "/big"));
}

// The holes a round reserved are held while its pieces are offered (a
// served donor lands exactly there) and let go when the run's context ends,
// as after a stop: a commit later they are free again.
TEST_F(StandinTest, ReservationsEndWithTheContext) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 128, {"-b", "4096", "-g", "8192"}));
    LoopMount m(image, mnt);
    ASSERT_TRUE(m.ok());
    vorta_test::age_filesystem(mnt + "/aged", 88 * 1024, 11, 128);
    unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unique_fd donor = create_donor(mnt);
    ASSERT_GE(donor.get(), 0);
    ASSERT_EQ(0, syncfs(dir_fd.get()));
    // A reservation's fill maps its blocks without writing them where the
    // kernel lets it, and writes zeroes where it does not: either way each
    // served donor lands at its piece and holds no one's data.
    for (bool written : {false, true}) {
        const char* pass = written ? "written fill" : "mapped fill";
        uint32_t group = 0;
        uint64_t first = 0, length = 0;
        RunFilesystem run(m.device());
        run.context()->donor_fd = donor.get();
        run.context()->placement_fault = written ? fail_mapping_without_a_write : nullptr;
        uint64_t base = 0, count = 0;
        // Every hole the round plans into is held from the round's start:
        // file space, though no file's data. The group the reservation files
        // take their own blocks from (wherever the allocator keeps small
        // files' space for the CPU this runs on) reserves nothing, so the
        // first group whose visit holds a hole is the one looked at.
        ext4_defrag_range range = {};
        bool held = false;
        for (uint32_t g = 1; g < run.fs()->group_desc_count && !held; g++) {
            group = g;
            ASSERT_TRUE(group_geometry(run.fs(), group, &base, &count));
            range = {};
            for (int offers = 0; offers < 200 && !held; offers++) {
                range.group = group;
                if (ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range) != 0)
                    break;
                first = base + range.free_start;
                length = range.length;
                held = only_kind(dir_fd.get(), first, length) == MAP_FILE;
            }
        }
        ASSERT_TRUE(held) << pass << ": no hole of several pieces";
        // Every piece served from a reservation lands at its target,
        // unwritten, wherever in its hole the fill's writes were. The second
        // held piece is not served: its hole stays held.
        uint64_t kept_first = 0, kept_length = 0;
        for (unsigned offers = 0; offers < 400; offers++) {
            if (held && (kept_length != 0 || offers == 0)) {
                ext4_donor_alloc alloc = {};
                alloc.mode = EXT4_DONOR_ALLOC_MODE;
                alloc.len = length * kBlock;
                alloc.group = group;
                alloc.goal = (uint32_t)range.free_start;
                ASSERT_EQ(0, ext4_vendor_request(donor.get(), EXT4_IOC_ALLOC_DONOR, &alloc))
                        << pass << ": " << last_message();
                std::vector<Extent> placed = vorta_test::file_extents(mnt + "/olbex/.tmp_defrag");
                uint64_t covered = 0;
                for (const Extent& e : placed) {
                    EXPECT_EQ(first + e.lblk, e.pblk) << pass;
                    covered += e.len;
                }
                EXPECT_EQ(length, covered) << pass;
                EXPECT_TRUE(reads_as_zeroes(mnt + "/olbex/.tmp_defrag", length)) << pass;
                for (uint64_t b = 0; b < length; b++)
                    EXPECT_EQ(0u, plain_block_at(donor.get(), b, kBlock))
                            << pass << ": block " << first + b << " written";
                ASSERT_EQ(0, ftruncate(donor.get(), 0));
            } else if (held) {
                kept_first = first;
                kept_length = length;
            }
            // Nothing moved, so the visit's rounds plan the same holes again
            // until it gives up on them.
            range.group = group;
            if (ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range) != 0) break;
            first = base + range.free_start;
            length = range.length;
            held = only_kind(dir_fd.get(), first, length) == MAP_FILE;
        }
        ASSERT_NE(0u, kept_length) << pass << ": no second held piece";
        first = kept_first;
        length = kept_length;
        run.context()->donor_fd = -1;
        run.context()->placement_fault = nullptr;
        run.end_requests();
        ASSERT_EQ(0, syncfs(dir_fd.get()));
        EXPECT_EQ(MAP_FREE, only_kind(dir_fd.get(), first, length)) << pass << ": block " << first;
    }
    donor.reset();
    unlink((mnt + "/olbex/.tmp_defrag").c_str());
    dir_fd.reset();
}

// A placement of a round's reservations fails, before or after its fill,
// with other placements of its window pending: by the time the round's
// first offer is out every borrowed block is back with its file, no hole
// that could not be reserved is offered in the visit, and a commit after the
// context ends finds those holes free. The failed hole is the one missed
// with the fault's error; on a loaded machine a few later placements of the
// round can miss their exact fill too (each a counted miss, released like
// it), so their number is not asserted.
TEST_F(StandinTest, AFailedReservationOfARoundGivesEveryBorrowedBlockBack) {
    ASSERT_TRUE(vorta_test::make_ext4_image(image, 128, {"-b", "4096", "-g", "8192"}));
    LoopMount m(image, mnt);
    ASSERT_TRUE(m.ok());
    const std::vector<std::string> files =
            vorta_test::age_filesystem(mnt + "/aged", 88 * 1024, 11, 128);
    unique_fd dir_fd(open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unique_fd donor = create_donor(mnt);
    ASSERT_GE(donor.get(), 0);
    ASSERT_EQ(0, syncfs(dir_fd.get()));
    const std::map<std::string, uint64_t> digests = vorta_test::tree_digests(mnt + "/aged");
    std::map<std::string, std::vector<Extent>> layouts;
    for (const std::string& f : files) layouts[f] = vorta_test::file_extents(f);
    for (const char* step : {"before the give-back", "after the borrow"}) {
        RunFilesystem run(m.device());
        run.context()->donor_fd = donor.get();
        run.context()->placement_fault = fail_nth_step;
        auto no_fault = android::base::make_scope_guard([&run] {
            run.context()->placement_fault = nullptr;
            g_failing_step = nullptr;
        });
        g_failing_step = step;
        g_failing_ask = 2;
        g_asks_of_failing_step = 0;
        // The first group whose first round reserves two holes or more (the
        // group the reservation files take their own blocks from reserves
        // none).
        uint32_t group = 0;
        ext4_defrag_range range = {};
        size_t mark = 0;
        for (uint32_t g = 1; g < run.fs()->group_desc_count && g_asks_of_failing_step < 2; g++) {
            group = g;
            range = {};
            range.group = group;
            mark = log_count();
            ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range);
        }
        ASSERT_GE(g_asks_of_failing_step, 2) << step << ": no group reserved two holes";
        struct Missed {
            uint64_t first, last;
            int error;
        };
        std::vector<Missed> missed;
        size_t i = 0;
        auto scan = [&](const auto& entries) {
            for (const auto& e : entries) {
                unsigned g;
                unsigned long long a, b;
                int err;
                if (i++ >= mark &&
                    sscanf(e.message.c_str(),
                           "group %u: no reservation of blocks %llu to %llu, errno %d", &g, &a, &b,
                           &err) == 4)
                    missed.push_back({a, b, err});
            }
        };
        scan(log.getFirstLogs());
        scan(log.getLastLogs());
        ASSERT_FALSE(missed.empty()) << step;
        EXPECT_EQ(1u, std::count_if(missed.begin(), missed.end(),
                                    [](const Missed& x) { return x.error == EIO; }))
                << step;
        for (const std::string& f : files)
            EXPECT_TRUE(same_extents(layouts[f], vorta_test::file_extents(f)))
                    << step << ": " << f << " still lent";
        uint64_t base, count;
        ASSERT_TRUE(group_geometry(run.fs(), group, &base, &count));
        for (int offers = 0; offers < 300; offers++) {
            const uint64_t first = base + range.free_start, last = first + range.length - 1;
            for (const Missed& x : missed)
                EXPECT_TRUE(last < x.first || first > x.last)
                        << step << ": a hole not reserved offered at " << first;
            range.group = group;
            if (ext4_vendor_request(dir_fd.get(), EXT4_IOC_GET_DEFRAG_RANGE, &range) != 0) break;
        }
        run.context()->donor_fd = -1;
        run.end_requests();
        ASSERT_EQ(0, syncfs(dir_fd.get()));
        for (const Missed& x : missed)
            EXPECT_EQ(MAP_FREE, only_kind(dir_fd.get(), x.first, x.last - x.first + 1))
                    << step << ": block " << x.first;
    }
    EXPECT_EQ(digests, vorta_test::tree_digests(mnt + "/aged"));
    donor.reset();
    unlink((mnt + "/olbex/.tmp_defrag").c_str());
    dir_fd.reset();
}
