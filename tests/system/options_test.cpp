// The command line and the run sequence of the real binary: options, exit
// statuses, the range clamping and the donor file's life.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <android-base/strings.h>

#include "test_support.h"

using namespace vorta_test;

namespace {

// Runs the vorta binary as a child process and judges it by exit status, the text it prints and
// what it leaves on a mounted filesystem. The first tests need no mounted image. Those on the
// RunSequence fixture each get a fresh image, loop mount and olbex directory, and the last two set
// up filesystems of their own. Expected texts are matched as literal pieces of the output, so a
// change of wording in the binary has to be made here too. The usage lines below must stay in the
// order in which they are printed.
const std::vector<std::string> kUsageLines = {
        "Usage: vorta [options...] <partition>",
        "Options:",
        "  -A log to Android logging system instead of stderr",
        "  -d debug level [0:info 1:debug 2:verbose default:0]",
        "  -e end block group [default:last block group]",
        "  -h show this help text",
        "  -m number of block groups compacted each time",
        "  -o path to log root dir",
        "  -O override the generated log subdir name",
        "  -p block group select policy [0:greedy 1:linear default:0]",
        "  -s start block group [default:0]",
        "  -v enable checking file data consistent",
        "  -V show storage compact version",
        "  --dry-run do not really swap extents",
};

// The arguments are taken by value, so putting the binary's path in front leaves the caller's
// table row unchanged.
RunResult vorta(std::vector<std::string> args) {
    args.insert(args.begin(), vorta_binary());
    return run_command(args);
}

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The usage lines, each on its own line of standard error, in order.
bool usage_printed(const std::string& err) {
    size_t pos = 0;
    for (const auto& line : kUsageLines) {
        // The leading space is the one that parts a log line's prefix from its text, and the
        // newline makes the match run to the line's end, so a usage line with words added behind
        // it is not found.
        size_t at = err.find(" " + line + "\n", pos);
        if (at == std::string::npos) return false;
        // `at` is the index of the space, so this is the index of the line's last character. The
        // next search starts behind the text just matched, which is what enforces the order.
        pos = at + line.size();
    }
    return true;
}

TEST(Options, StatusesAndTexts) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // expected on standard error
        bool usage;
    };
    // Each row is a complete command line. In {"-d", "2"} the 2 is taken as the level, which
    // leaves no partition; a bare "-d" lacks its value and counts as an unknown option. 4294967296
    // is one more than 32 unsigned bits hold, and -2147483649 is one less than the smallest signed
    // 32-bit number. The range 5 to 3 is refused from the options alone, before a device is looked
    // up.
    const std::vector<Case> cases = {
            {{"-h"}, 1, "", true},
            {{"-V"}, 0, "COMPACT: Ver: 1.2 (2019-1-21)", false},
            {{"-x", "/data"}, 1, "Error: Unknown option", true},
            {{"-d"}, 1, "Error: Unknown option", true},
            {{}, 1, "option parse error.", true},
            {{"-d", "2"}, 1, "option parse error.", true},
            {{"-p", "2", "/data"}, 1, "Unknown policy 2", true},
            // Numbers are read strictly: nothing but digits, with one
            // leading minus for the wrap-around of -e -1.
            {{"-p", "x", "/data"}, 1, "Error: Unknown policy x", true},
            {{"-p", "1x", "/data"}, 1, "Error: Unknown policy 1x", true},
            {{"-p", "", "/data"}, 1, "Error: Unknown policy ", true},
            {{"-e", "3x", "/data"}, 1, "Error: invalid number \"3x\" for -e", true},
            {{"-s", " 3", "/data"}, 1, "Error: invalid number \" 3\" for -s", true},
            {{"-m", "+3", "/data"}, 1, "Error: invalid number \"+3\" for -m", true},
            {{"-m", "0x10", "/data"}, 1, "Error: invalid number \"0x10\" for -m", true},
            {{"-e", "4294967296", "/data"}, 1, "Error: invalid number \"4294967296\" for -e", true},
            {{"-e", "-2147483649", "/data"},
             1,
             "Error: invalid number \"-2147483649\" for -e",
             true},
            {{"-s", "-", "/data"}, 1, "Error: invalid number \"-\" for -s", true},
            {{"-s", "5", "-e", "3", "/data"}, 1, "start group 5 is above end group 3", true},
            // Options after --frag-info are not looked at.
            {{"--frag-info", "-x"}, 0, "", false},
            {{"-x", "--frag-info"}, 1, "Error: Unknown option", true},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        RunResult r = vorta(c.args);
        EXPECT_EQ(c.status, r.status) << name << r.err;
        // Rows without a message are judged by status and usage only.
        if (!c.message.empty()) {
            EXPECT_TRUE(has(r.err, c.message)) << name << r.err;
        }
        // Compared in both directions: the full usage text after -V fails the case just as a
        // missing one after -h does.
        EXPECT_EQ(c.usage, usage_printed(r.err)) << name << r.err;
        // No invocation looks for a device it does not need.
        EXPECT_FALSE(has(r.err, "Failed to get_block_device")) << name << r.err;
    }
}

TEST(Options, VersionGoesToAndroidLogWithA) {
    // Debian's liblog writes the Android log to standard error in logcat
    // style: tag, priority letter, date; our own lines start with the date.
    RunResult plain = vorta({"-V"});
    EXPECT_TRUE(std::regex_search(
            plain.err, std::regex(R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d COMPACT: Ver: 1\.2)")));
    RunResult android = vorta({"-A", "-V"});
    EXPECT_EQ(0, android.status);
    EXPECT_TRUE(std::regex_search(android.err, std::regex(R"(QRT I .*COMPACT: Ver: 1\.2)")))
            << android.err;
    // The pattern stops at COMPACT, so the line must not also come out in the program's own dated
    // style when -A is given.
    EXPECT_FALSE(
            std::regex_search(android.err, std::regex(R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d COMPACT)")));
}

TEST(Options, FragInfoPrintsOneLineOnStdout) {
    RunResult r = vorta({"-d", "2", "-A", "--frag-info"});
    EXPECT_EQ(0, r.status);
    // Stops here on empty output, because back() on an empty string is undefined.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ('\n', r.out.back());
    // The first newline is also the last character, so there is exactly one line: for "ab\n" the
    // size is 3 and the newline is found at 2.
    EXPECT_EQ(r.out.size() - 1, r.out.find('\n'));
}

// The log level property as an administrator writes it by hand, and a FIFO
// planted in its place: -V still answers at once and honours the level.
TEST(Options, LevelPropertyWrittenByHand) {
    TempDir props{"vorta-props"};
    std::string level = props.file("persist.sys.mem_log_level");
    // Started through env, so the property directory is set for the child alone and the test's own
    // environment stays as it is.
    auto version = [&]() {
        return run_command({"env", "VORTA_PROPERTY_DIR=" + props.path(), vorta_binary(), "-V"});
    };
    // The trailing newline is what an echo into the file leaves; the level must be read as 6 in
    // spite of it.
    ASSERT_TRUE(write_file(level, "6\n"));
    RunResult r = version();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(has(r.err, "COMPACT: Ver:")) << "level 6 shows errors only: " << r.err;

    // The plain file has to go first, since mkfifo fails on a name that exists.
    ASSERT_EQ(0, unlink(level.c_str()));
    ASSERT_EQ(0, mkfifo(level.c_str(), 0644));
    r = version();
    // A blocking open of a FIFO for reading waits until a writer comes, and here none does. The
    // version line below must then appear, as with no level set.
    EXPECT_FALSE(r.timed_out) << "the read of the FIFO blocked";
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "COMPACT: Ver: 1.2 (2019-1-21)")) << r.err;
}

// An 8-group ext4 (32768 blocks of 4 KiB, 4096 blocks per group) mounted
// on a loop device with the olbex directory in place.
class RunSequence : public ::testing::Test {
  protected:
    // Declared before mnt and so destroyed after it: the image and the mount point lie in this
    // directory, and the mount has to end first.
    TempDir dir{"vorta-seq"};
    std::unique_ptr<LoopMount> mnt;

    void SetUp() override {
        VORTA_REQUIRE_ROOT();
        ASSERT_TRUE(
                make_ext4_image(dir.file("img"), 128, {"-b", "4096", "-g", "4096", "-N", "512"}));
        mnt.reset(new LoopMount(dir.file("img"), dir.file("mnt")));
        ASSERT_TRUE(mnt->ok());
        // A run needs this directory for its donor file; EarlyFailures removes it to see the run
        // stop there.
        ASSERT_EQ(0, mkdir((mnt->mount_point() + "/olbex").c_str(), 0755));
    }
    std::string donor() { return mnt->mount_point() + "/olbex/.tmp_defrag"; }
};

TEST_F(RunSequence, RangeIsClamped) {
    struct Case {
        std::vector<std::string> args;
        std::string range;
    };
    // The group count is cut to the size of the range: -m 7 with -e 3 leaves groups 0 to 3, which
    // is 3 - 0 + 1 = 4. An explicit 0 stays 0 and does not mean "no limit". An end of 8 is one
    // past the last index and becomes 7, and -1 and 4294967295 are the same 32-bit value, cut to 7
    // as well. Leading zeros are accepted.
    const std::vector<Case> cases = {
            {{}, "first group: 0, end group: 7, max compact groups: 8, policy: greedy"},
            {{"-s", "3", "-e", "5"}, "first group: 3, end group: 5, max compact groups: 3"},
            {{"-m", "7", "-e", "3"}, "first group: 0, end group: 3, max compact groups: 4"},
            {{"-m", "0"}, "first group: 0, end group: 7, max compact groups: 0"},
            {{"-e", "8"}, "first group: 0, end group: 7,"},
            {{"-e", "-1", "-p", "1"},
             "first group: 0, end group: 7, max compact groups: 8, policy: linear"},
            {{"-e", "4294967295", "-m", "-1"},
             "first group: 0, end group: 7, max compact groups: 8"},
            {{"-s", "006", "-e", "07"}, "first group: 6, end group: 7, max compact groups: 2"},
            {{"--dry-run", "-v"},
             "first group: 0, end group: 7, max compact groups: 8, policy: greedy, dry run: 1, "
             "data verify: 1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(mnt->mount_point());
        RunResult r = vorta(args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(has(r.err, "compact path: " + mnt->mount_point() + ", " + c.range)) << r.err;
    }
}

TEST_F(RunSequence, StartBeyondTheLastGroupIsRefused) {
    // An end that is too high is clamped, but a start that is too high is an error with status 1.
    RunResult r = vorta({"-s", "9", mnt->mount_point()});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.err, "start group 9 is beyond end group 7")) << r.err;
    EXPECT_FALSE(has(r.err, "compact path:"));
    struct stat st;
    // lstat does not follow links, so even a dangling link left at the name would be noticed.
    EXPECT_NE(0, lstat(donor().c_str(), &st)) << "donor left behind";
}

TEST_F(RunSequence, DonorIsRemovedAndStaleDonorDoesNotStopARun) {
    ASSERT_TRUE(write_file(donor(), "left from an earlier run"));
    chmod(donor().c_str(), 0400);
    RunResult r = vorta({mnt->mount_point()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "storage_compact enter:")) << r.err;
    struct stat st;
    EXPECT_NE(0, lstat(donor().c_str(), &st));
}

// Without -o no record is made, and none is missed aloud.
TEST_F(RunSequence, RunWithoutLogRootIsQuietAboutIt) {
    // Level 2 is the most verbose, so a complaint logged at a lower priority would show up as
    // well.
    RunResult r = vorta({"-A", "-d", "2", mnt->mount_point()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.err, "storage_compact exit:")) << r.err;
    EXPECT_FALSE(has(r.err, "Failed to create directory")) << r.err;
    EXPECT_FALSE(has(r.err, "Failed to get_block_device")) << r.err;
}

TEST_F(RunSequence, PlantedLinkAtDonorNameIsNotFollowed) {
    std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "precious"));
    ASSERT_EQ(0, symlink(victim.c_str(), donor().c_str()));
    RunResult r = vorta({mnt->mount_point()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("precious", read_file(victim));
    struct stat st;
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    // The mode is compared besides the content, because a chmod through the link would change the
    // victim without touching its text.
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(RunSequence, EarlyFailures) {
    TempDir elsewhere{"vorta-notmnt"};
    RunResult r = vorta({elsewhere.path()});
    // Failures of the run itself end with 255, which is -1 cut to the eight bits of an exit
    // status; refused options end with 1.
    EXPECT_EQ(255, r.status);
    EXPECT_TRUE(has(r.err, "get_block_device error")) << r.err;

    ASSERT_EQ(0, rmdir((mnt->mount_point() + "/olbex").c_str()));
    r = vorta({mnt->mount_point()});
    EXPECT_EQ(255, r.status);
    EXPECT_TRUE(has(r.err, "create donor file error")) << r.err;
    // The donor is created before the range is logged, so the range line must be absent after this
    // failure.
    EXPECT_FALSE(has(r.err, "compact path:"));
}

// A filesystem of 1 KiB blocks is refused by design: the failure's own line
// with the library's code, what the code means, and why.
TEST(RunRefusals, OtherBlockSize) {
    VORTA_REQUIRE_ROOT();
    TempDir dir{"vorta-1k"};
    ASSERT_TRUE(make_ext4_image(dir.file("img"), 32, {"-b", "1024"}));
    LoopMount mnt(dir.file("img"), dir.file("mnt"));
    ASSERT_TRUE(mnt.ok());
    // The donor's directory is in place, so the block size is the only reason left to refuse.
    ASSERT_EQ(0, mkdir((mnt.mount_point() + "/olbex").c_str(), 0755));
    RunResult r = vorta({mnt.mount_point()});
    EXPECT_EQ(255, r.status);
    const std::string code = "2133571362";  // EXT2_ET_UNEXPECTED_BLOCK_SIZE
    std::vector<std::string> lines;
    for (const auto& l : android::base::Split(r.err, "\n")) {
        size_t at = l.find(' ');
        // Drops everything up to the first space, which is the date prefix, so the texts below can
        // be compared whole. Lines without a space are left out.
        if (at != std::string::npos) lines.push_back(l.substr(at + 1));
    }
    auto it = std::find(lines.begin(), lines.end(), "ext2fs_open error, ret = " + code);
    ASSERT_NE(lines.end(), it) << r.err;
    size_t at = (size_t)(it - lines.begin());
    // Keeps the two lines after the match within the vector. The three texts must follow each
    // other directly.
    ASSERT_LT(at + 2, lines.size()) << r.err;
    EXPECT_EQ("ext2fs error " + code + ": Filesystem has unexpected block size", lines[at + 1]);
    EXPECT_EQ("only filesystems with 4096-byte blocks can be compacted", lines[at + 2]);
}

// With -A the Android log's own filter must let the chosen level through.
TEST(AndroidLog, ShowsTheChosenLevel) {
    VORTA_REQUIRE_ROOT();
    AgedFilesystem::Options o;
    o.size_mib = 48;
    o.fill_kib = 16 * 1024;
    o.blocks_per_group = 4096;
    AgedFilesystem fs(o);
    ASSERT_TRUE(fs.ok());
    // A dry run limited to one group is enough to bring out both the debug and the verbose lines.
    RunResult r = fs.run_vorta({"-A", "-d", "2", "--dry-run", "-m", "1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(QRT D .*#### group \d+ before compact)")))
            << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(QRT V .*\[group#\d+\]\[iteration#1\])")))
            << r.err;
    r = fs.run_vorta({"-A", "-d", "0", "--dry-run", "-m", "1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(std::regex_search(r.err, std::regex(R"(QRT [DV] )"))) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(QRT I .*storage_compact enter:)"))) << r.err;
}

}  // namespace
