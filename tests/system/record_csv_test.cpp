// The CSV run record against a real loop-mounted ext4: the binary run in a
// private mount namespace with the image at /data, and the record's group
// traces read from the device's own mb_groups and lifetime counter.

#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <android-base/stringprintf.h>
#include <android-base/strings.h>
#include <android-base/unique_fd.h>

#include "logging/compact_logger.h"
#include "record_test_support.h"
#include "test_support.h"

using namespace vorta;
using android::base::Split;
using android::base::StringPrintf;
using android::base::unique_fd;
using vorta_test::lines_of;
using vorta_test::LoopMount;
using vorta_test::read_file;
using vorta_test::RunResult;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

// The -1 defaults mark a group that was not found and cannot be confused with a real count, since
// 0 is a valid number of free blocks or fragments.
struct Row {
    long free = -1, frags = -1;
};

// The group's row, parsed independently of the code under test.
Row mb_groups_row(const std::string& device_name, int group) {
    std::istringstream in(read_file("/proc/fs/ext4/" + device_name + "/mb_groups"));
    std::string line;
    // The first line is the column header, which also begins with '#' and contains a colon. Left
    // in, it would pass the filter below and make stol throw on its text.
    std::getline(in, line);
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (line.empty() || line[0] != '#' || colon == std::string::npos) continue;
        // The number stands between '#' and ':', and stol ignores the padding after it: in "#12
        // : 30 4" the colon is at 6, the piece is "12   " and the result is 12.
        if (std::stol(line.substr(1, colon - 1)) != group) continue;
        Row r;
        std::istringstream cols(line.substr(colon + 1));
        cols >> r.free >> r.frags;
        return r;
    }
    return Row();
}

uint64_t lifetime_kib(const std::string& device_name) {
    return std::stoull(read_file("/sys/fs/ext4/" + device_name + "/lifetime_write_kbytes"));
}

// Builds the line the record should contain: the name, a 0 for errno, then ten values, twelve
// fields in all. On failure it returns an empty string, which splits into a single field and so
// fails the field count check. The casts through uint32_t keep a signed field from being
// sign-extended when it is printed as unsigned.
std::string statfs_line(const std::string& path) {
    struct statfs st;
    if (statfs(path.c_str(), &st) != 0) return "";
    return StringPrintf("statfs,0,%u,%u,%llu,%llu,%llu,%llu,%llu,%u,%u,%u",
                        (unsigned)(uint32_t)st.f_type, (unsigned)(uint32_t)st.f_bsize,
                        (unsigned long long)st.f_blocks, (unsigned long long)st.f_bfree,
                        (unsigned long long)st.f_bavail, (unsigned long long)st.f_files,
                        (unsigned long long)st.f_ffree, (unsigned)(uint32_t)st.f_namelen,
                        (unsigned)(uint32_t)st.f_frsize, (unsigned)(uint32_t)st.f_flags);
}

bool write_and_sync(const std::string& path, size_t bytes) {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string data(bytes, 'r');
    // The && chain stops at a failed open, and a short write counts as failure. fsync makes sure
    // that the blocks are allocated and written before the caller asks for extents or reads the
    // write counter.
    return fd >= 0 && write(fd.get(), data.data(), data.size()) == (ssize_t)data.size() &&
           fsync(fd.get()) == 0;
}

// "%y/%m/%d-%H:%M:%S"
bool is_csv_time(const std::string& s) {
    // Each 'd' stands for one digit and every other character for itself. Only the shape is
    // checked, so 99/99/99-99:99:99 passes too. sizeof counts the terminating null, hence the - 1.
    const char form[] = "dd/dd/dd-dd:dd:dd";
    if (s.size() != sizeof(form) - 1) return false;
    for (size_t i = 0; i < s.size(); i++) {
        if (form[i] == 'd' ? !isdigit((unsigned char)s[i]) : s[i] != form[i]) return false;
    }
    return true;
}

// Written as printf's %g writes it.
bool is_percent_g(const std::string& s) {
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    // Formatting the parsed value again must give back the same text: "0.25" passes, while "1.50"
    // comes back as "1.5" and is rejected. The check on end refuses trailing characters.
    return !s.empty() && *end == '\0' && StringPrintf("%g", v) == s;
}

// 48 MiB in three groups of 16 MiB.
const int kBlocksPerGroup = 4096;
// Has to agree with the 48 MiB image made in SetUp: 48 MiB is 12288 blocks of 4 KiB, and 12288 /
// 4096 = 3.
const int kGroups = 3;

class RecordSystemTest : public ::testing::Test {
  protected:
    // Declared before the mount so that it is destroyed after it; the image and the mount point
    // live in this directory.
    TempDir base{"vorta-rec-sys"};
    std::unique_ptr<LoopMount> mount;

    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        std::string src = base.file("src");
        ASSERT_EQ(0, mkdir(src.c_str(), 0755));
        ASSERT_EQ(0, mkdir((src + "/olbex").c_str(), 0755));
        ASSERT_EQ(0, mkdir((src + "/files").c_str(), 0755));
        // Sizes grow in steps of 9000 bytes, from the empty f0 to 171000 bytes for f19, so most
        // files do not end on a block boundary.
        for (int i = 0; i < 20; i++)
            ASSERT_TRUE(
                    write_file(src + "/files/f" + std::to_string(i), std::string(9000 * i, 'a')));
        // The source tree is copied in while the image is made, so olbex exists before the first
        // mount. Lazy initialisation is switched off because the kernel would otherwise go on
        // writing inode tables after the mount, while the tests compare the write counter.
        ASSERT_TRUE(vorta_test::make_ext4_image(
                base.file("img"), 48,
                {"-b", "4096", "-g", std::to_string(kBlocksPerGroup), "-N", "2048", "-E",
                 "lazy_itable_init=0,lazy_journal_init=0", "-d", src}));
        // Without delayed allocation the files that age_filesystem deletes
        // leave holes between the ones it keeps.
        mount.reset(new LoopMount(base.file("img"), base.file("mnt"), "nodelalloc"));
        ASSERT_TRUE(mount->ok());
    }
};

TEST_F(RecordSystemTest, RecordOfARunOnData) {
    std::string props = base.file("props");
    ASSERT_EQ(0, mkdir(props.c_str(), 0755));
    ASSERT_TRUE(write_file(props + "/ro.build.fingerprint", "brand/product:8.1.0/OPM1/7:user/rel"));
    ASSERT_TRUE(write_file(props + "/ro.bootimage.build.fingerprint", "brand/boot:8.1.0/OPM1/7"));
    std::string root = base.file("logs");
    // Scattered free space, so that groups are worth compacting.
    vorta_test::age_filesystem(mount->mount_point() + "/aged", 24 * 1024, 7, 128);
    // Flushes the ageing's pending changes first, so that the rows read next are the state the run
    // will find.
    sync();
    std::map<int, Row> initial;
    // Every group is noted because only the record tells later which one the run took first.
    for (int g = 0; g < kGroups; g++) initial[g] = mb_groups_row(mount->device_name(), g);

    // The device stays mounted for the test while the run sees it at /data. Both mounts share one
    // filesystem instance in the kernel, so the test can compare its own statfs and mb_groups
    // readings with the record.
    RunResult r = vorta_test::run_with_data_mount(
            mount->device(),
            {vorta_test::vorta_binary(), "-d", "2", "-m", "2", "-o", root, "-O", "run1", "/data"},
            {}, {"VORTA_PROPERTY_DIR=" + props});
    ASSERT_EQ(0, r.status) << r.err;

    std::string dir = root + "/run1";
    std::vector<std::string> lines = lines_of(read_file(dir + "/compact.csv"));
    ASSERT_GE(lines.size(), 18u) << r.err;
    size_t i = 0;
    EXPECT_EQ("csvFormatVersion,4", lines[i++]);
    EXPECT_EQ("loggerName,compact", lines[i++]);
    EXPECT_EQ("compactVersion,1.2", lines[i++]);
    EXPECT_EQ("fileDefragVersion,1.0", lines[i++]);
    EXPECT_EQ("bootimageBuildFingerprint,brand/boot:8.1.0/OPM1/7", lines[i++]);
    EXPECT_EQ("buildFingerprint,brand/product:8.1.0/OPM1/7:user/rel", lines[i++]);

    // rfind with position 0 can match only at the start, which makes it a prefix test. The number
    // given to substr is the prefix length, here 20 with the comma; the later 10, 11 and 12 work
    // the same way and must follow any renaming.
    ASSERT_EQ(0u, lines[i].rfind("metConstraintNumber,", 0)) << lines[i];
    size_t constraints = std::stoul(lines[i++].substr(20));
    std::vector<std::string> met;
    // The bound on i keeps a count larger than the file from reading past the last line.
    for (size_t k = 0; k < constraints && i < lines.size(); k++) {
        ASSERT_EQ(0u, lines[i].rfind("constrain,", 0)) << lines[i];
        met.push_back(lines[i++].substr(10));
    }
    ASSERT_LT(i + 10, lines.size());
    std::vector<std::string> f = Split(lines[i++], ",");
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ("beginRealTime", f[0]);
    EXPECT_TRUE(is_csv_time(f[1])) << f[1];
    f = Split(lines[i++], ",");
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ("endRealTime", f[0]);
    EXPECT_TRUE(is_csv_time(f[1])) << f[1];
    f = Split(lines[i++], ",");
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ("totalElapsedTime", f[0]);
    EXPECT_TRUE(is_percent_g(f[1])) << f[1];
    ASSERT_EQ(0u, lines[i].rfind("exitReason,", 0));
    std::string exitReason = lines[i++].substr(11);
    EXPECT_FALSE(exitReason.empty());

    EXPECT_EQ(
            "comment,errno,f_type,f_bsize,f_blocks,f_bfree,f_bavail,f_files,f_ffree,f_namelen,"
            "f_frsize,f_flags",
            lines[i++]);
    // The same filesystem seen through the test's own mount; the run's
    // donor file may still have held an inode when the record was taken.
    std::vector<std::string> got = Split(lines[i++], ",");
    std::vector<std::string> want = Split(statfs_line(mount->mount_point()), ",");
    ASSERT_EQ(12u, got.size());
    ASSERT_EQ(12u, want.size());
    // These fields do not depend on how full the filesystem is, so they must match exactly. Fields
    // 5, 6 and 8 are the free blocks, available blocks and free inodes, which get a tolerance of
    // 64 instead.
    for (size_t k : {0, 1, 2, 3, 4, 7, 9, 10, 11})
        EXPECT_EQ(want[k], got[k]) << "statfs field " << k;
    for (size_t k : {5, 6, 8})
        EXPECT_NEAR(std::stod(want[k]), std::stod(got[k]), 64) << "statfs field " << k;
    EXPECT_GT(std::stoull(got[5]), std::stoull(got[6]));  // bfree counts the reserved blocks

    EXPECT_EQ("comment,totalIcheckNum,icheckHitNum,icheckLeftNum,icheckRightNum,icheckCacheHitNum",
              lines[i++]);
    ASSERT_EQ(6u, Split(lines[i], ",").size());
    EXPECT_EQ(0u, lines[i++].rfind("icheck,", 0));
    EXPECT_EQ("comment,totalNcheckNum,ncheckHitNum,ncheckLeftNum,ncheckRightNum,ncheckCacheHitNum",
              lines[i++]);
    ASSERT_EQ(6u, Split(lines[i], ",").size());
    EXPECT_EQ(0u, lines[i++].rfind("ncheck,", 0));
    ASSERT_EQ(0u, lines[i].rfind("groupNumber,", 0));
    size_t groups = std::stoul(lines[i++].substr(12));
    EXPECT_EQ(
            "comment,groupNo,freeBlockCountBefore,freeBlockCountAfter,fragCountBefore,"
            "fragCountAfter,movedBlockNr,fsWrittenBefore,fsWrittenAfter,beginRealTime,"
            "beginEndTime,getElapsedSeconds()",
            lines[i++]);
    // Equality, not a minimum: the group rows close the file, so a missing row or anything after
    // them fails here.
    ASSERT_EQ(i + groups, lines.size());
    for (size_t k = i; k < lines.size(); k++) {
        f = Split(lines[k], ",");
        ASSERT_EQ(12u, f.size()) << lines[k];
        EXPECT_EQ("group", f[0]);
        // Fields 7 and 8 are the device's lifetime write counter at the start and end of the
        // trace, which can stay equal but not fall.
        EXPECT_LE(std::stoull(f[7]), std::stoull(f[8])) << lines[k];
        EXPECT_TRUE(is_csv_time(f[9])) << lines[k];
        EXPECT_TRUE(is_csv_time(f[10])) << lines[k];
        EXPECT_TRUE(is_percent_g(f[11])) << lines[k];
    }
    if (groups > 0) {
        // Nothing had touched the first group before its trace began, nor
        // has anything touched the last one since its trace ended.
        f = Split(lines[i], ",");
        Row first = initial[std::stoi(f[1])];
        EXPECT_EQ(first.free, std::stol(f[2])) << lines[i];
        EXPECT_EQ(first.frags, std::stol(f[4])) << lines[i];
        f = Split(lines.back(), ",");
        Row now = mb_groups_row(mount->device_name(), std::stoi(f[1]));
        EXPECT_EQ(now.free, std::stol(f[3])) << lines.back();
        EXPECT_EQ(now.frags, std::stol(f[5])) << lines.back();
    }

    // The constraints follow from what the record says.
    bool quiet = exitReason == "stop" || exitReason == "user_cancel" ||
                 exitReason.rfind("no_group_need_be_defrag_", 0) == 0;
    // A quiet ending must list no constraint, and any other ending with fewer than 16 groups must
    // list groupNr_1 alone. An exit reason of "stop" thus expects an empty list, even if groups
    // were traced.
    if (groups < 16) {
        EXPECT_EQ(quiet ? std::vector<std::string>{} : std::vector<std::string>{"groupNr_1"}, met);
    }

    std::string text = read_file(dir + "/compact.txt");
    EXPECT_EQ(0u, text.rfind("The first 1000 logs:\n", 0));
    EXPECT_NE(std::string::npos, text.find(" COMPACT: Ver: 1.2 (2019-1-21)\n"));
    EXPECT_NE(std::string::npos, text.find("\n\nThe last 10000 logs:\n"));
    EXPECT_EQ("This file indicates the end of compact logging.\n",
              read_file(dir + "/compact.finish"));

    char target[4096];
    ssize_t n = readlink((root + "/latest").c_str(), target, sizeof(target));
    // readlink returns -1 on failure, which the cast below would turn into a huge length. It also
    // adds no terminating null, so the string has to be built from n.
    ASSERT_GT(n, 0);
    EXPECT_EQ(dir, std::string(target, (size_t)n));
    for (const std::string& p : {root, dir, dir + "/compact.csv", dir + "/compact.txt",
                                 dir + "/compact.finish", root + "/latest"}) {
        struct stat st;
        // lstat shows the owner of the link "latest" itself and not that of the directory it
        // points to. A link matches neither mode branch below, so only its ownership is checked.
        ASSERT_EQ(0, lstat(p.c_str(), &st)) << p;
        EXPECT_EQ(1000u, st.st_uid) << p;
        EXPECT_EQ(1000u, st.st_gid) << p;
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(0755u, st.st_mode & 07777) << p;
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(0644u, st.st_mode & 07777) << p;
        }
    }
}

// Drives the record directly over the device's real kernel files, with a
// write inside the traced group.
TEST_F(RecordSystemTest, GroupTraceAgreesWithTheDevice) {
    CompactLogger logger;
    logger.logLevel = 100;
    logger.setBlockDevicePath(mount->device());
    logger.setDataMountPoint(mount->mount_point());
    std::string name = mount->device_name();
    std::string files = mount->mount_point() + "/files";

    // Learn which group this directory's new data goes to.
    ASSERT_TRUE(write_and_sync(files + "/probe", 64 * 1024));
    std::vector<vorta_test::Extent> ext = vorta_test::file_extents(files + "/probe");
    ASSERT_FALSE(ext.empty());
    // Block groups are consecutive runs of kBlocksPerGroup blocks starting at block 0, so a probe
    // whose first extent is at block 9000 lies in group 9000 / 4096 = 2.
    int group = (int)(ext[0].pblk / kBlocksPerGroup);

    // The kernel may write in the background (journal commits), so the
    // counter is bracketed by reads on either side of each trace.
    Row before = mb_groups_row(name, group);
    uint64_t writtenBefore = lifetime_kib(name);
    logger.traceBegin();
    logger.traceGroupBegin(group);
    uint64_t writtenBeforeLate = lifetime_kib(name);
    ASSERT_TRUE(write_and_sync(files + "/inside", 512 * 1024));
    // Everything must be on disk before the after row is read, because the logger takes its own
    // reading later in traceGroupEnd and the two are compared for equality.
    sync();
    Row after = mb_groups_row(name, group);
    uint64_t writtenAfter = lifetime_kib(name);
    // The 128 is simply passed through to the row's moved block count, where the CSV check below
    // expects it again.
    logger.traceGroupEnd(group, 128);
    uint64_t writtenAfterLate = lifetime_kib(name);
    logger.markExitReason("normal_exit");
    logger.traceEnd(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);

    ASSERT_EQ(1u, logger.getGroups().size());
    const GroupTraceEntry& g = logger.getGroups()[0];
    EXPECT_EQ(group, g.groupNo);
    EXPECT_EQ(before.free, g.freeBlockCountBefore);
    EXPECT_EQ(before.frags, g.fragCountBefore);
    EXPECT_EQ(after.free, g.freeBlockCountAfter);
    EXPECT_EQ(after.frags, g.fragCountAfter);
    // The logger read the counter at some moment between the test's two reads, so its value must
    // lie between them, ends included. Exact equality would fail whenever the kernel wrote
    // something in the meantime.
    EXPECT_LE(writtenBefore, g.fsWrittenBefore);
    EXPECT_GE(writtenBeforeLate, g.fsWrittenBefore);
    EXPECT_LE(writtenAfter, g.fsWrittenAfter);
    EXPECT_GE(writtenAfterLate, g.fsWrittenAfter);
    // Strictly less, because the 512 KiB written inside the trace must show in the counter.
    EXPECT_LT(g.fsWrittenBefore, g.fsWrittenAfter);

    std::string csv = base.file("compact.csv");
    logger.saveCsv(csv);
    std::vector<std::string> lines = lines_of(read_file(csv));
    ASSERT_GE(lines.size(), 5u);
    // Counted from the end, as the number of constraint lines before it can vary. After the statfs
    // line come two icheck lines, two ncheck lines, groupNumber, the column comment and the single
    // group row, which puts it eighth from last and groupNumber third from last.
    EXPECT_EQ(statfs_line(mount->mount_point()), lines[lines.size() - 8]);
    std::vector<std::string> f = Split(lines.back(), ",");
    ASSERT_EQ(12u, f.size()) << lines.back();
    // Only the first nine fields are compared as text; the remaining three are the two times and
    // the elapsed seconds, which the test cannot predict.
    EXPECT_EQ(StringPrintf("group,%d,%d,%d,%d,%d,128,%llu,%llu", group, g.freeBlockCountBefore,
                           g.freeBlockCountAfter, g.fragCountBefore, g.fragCountAfter,
                           (unsigned long long)g.fsWrittenBefore,
                           (unsigned long long)g.fsWrittenAfter),
              android::base::Join(std::vector<std::string>(f.begin(), f.begin() + 9), ","));
    EXPECT_EQ("groupNumber,1", lines[lines.size() - 3]);
}

}  // namespace
