// Saving a run into the log directory: layout, modes, owners, the "latest"
// link, reuse of a subdirectory, odd roots, and the text log's two parts.

#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "android_log_capture.h"
#include "logging/logger.h"
#include "logging/tree_size.h"
#include "record_test_support.h"
#include "test_support.h"

using namespace vorta;
using vorta_test::DirLogger;
using vorta_test::lines_of;
using vorta_test::read_file;
using vorta_test::TempDir;
using vorta_test::write_file;

namespace {

// Failure messages are looked up under this tag, so a message logged under another tag fails the
// checks that expect it.
const char kTag[] = "QRTLogger";
// The flag file is compared as a whole, including the trailing newline, so leftovers from a longer
// earlier file would show.
const char kFinishLine[] = "This file indicates the end of compact logging.\n";

// Uses lstat, so a dangling symlink counts as existing. Any lstat failure, not just a missing
// path, reads as false.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// readlink adds no terminating zero, so the string is built from the returned length. A path that
// is missing or is not a link gives an empty string, which matches none of the directories the
// tests expect.
std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? "" : std::string(buf, (size_t)n);
}

// Member order matters: root is built from base. The root directory is named here but not created,
// so each test decides whether it is absent, a directory or a regular file when the logger first
// meets it.
class LogDirTest : public ::testing::Test {
  protected:
    TempDir base{"vorta-logdir"};
    std::string root = base.file("logs");
    DirLogger logger;

    // Without a later setLogDirPath call, the run's subdirectory is named from its begin time.
    void SetUp() override { logger.setLogRootDirPath(root); }

    // Looks at the path itself, not at a link's target. Owners are compared just when the tests
    // run as root, since an ordinary user cannot give files away. A failed ASSERT here leaves this
    // helper but not the calling test.
    void expectOwnedBySystem(const std::string& path, mode_t mode) {
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
        // A mode of 0 skips the mode check, which is used for the "latest" symlink. The mask drops
        // the file type bits: 0100644 becomes 0644.
        if (mode) {
            EXPECT_EQ(mode, st.st_mode & 07777) << path;
        }
        if (geteuid() == 0) {
            EXPECT_EQ(1000u, st.st_uid) << path;
            EXPECT_EQ(1000u, st.st_gid) << path;
        }
    }
};

TEST_F(LogDirTest, LayoutModesAndOwners) {
    logger.traceBegin();
    logger.traceEnd();
    logger.save();

    std::string name = formatRealTime(logger.beginRealTime, "%y%m%d-%H%M%S");
    std::string dir = root + "/" + name;
    EXPECT_EQ(dir, logger.getLogDirPath());
    // Six date digits, a dash and six time digits make 13 characters, with the dash at index 6.
    ASSERT_EQ(13u, name.size());
    EXPECT_EQ('-', name[6]);

    expectOwnedBySystem(root, 0755);
    expectOwnedBySystem(dir, 0755);
    for (const char* file : {"/compact.csv", "/compact.txt", "/compact.finish"})
        expectOwnedBySystem(dir + file, 0644);
    expectOwnedBySystem(root + "/latest", 0);
    EXPECT_EQ(dir, link_target(root + "/latest"));
    EXPECT_EQ(kFinishLine, read_file(dir + "/compact.finish"));

    std::vector<std::string> csv = lines_of(read_file(dir + "/compact.csv"));
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ("csvFormatVersion,4", csv[0]);
    EXPECT_EQ("inner,1", csv.back());
}

TEST_F(LogDirTest, ExistingRootKeepsItsModeAndOwner) {
    // 0711 differs from the 0755 that a root made by the logger gets, so a mode change on an
    // existing root would be noticed. The usual umask of 022 takes no bits from it.
    ASSERT_EQ(0, mkdir(root.c_str(), 0711));
    logger.save();
    struct stat st;
    ASSERT_EQ(0, stat(root.c_str(), &st));
    EXPECT_EQ(0711u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_TRUE(exists(root + "/latest"));
}

TEST_F(LogDirTest, RunsInTheSameSecondShareASubdirectory) {
    logger.traceBegin();
    logger.save();
    DirLogger second;
    second.setLogRootDirPath(root);
    // Directory names stop at whole seconds, so two begin times within one second format to the
    // same name.
    second.beginRealTime = logger.beginRealTime + 1;  // same second, a microsecond later
    second.log(LOG_PRIO_INFO, "second run");
    second.save();

    EXPECT_EQ(logger.getLogDirPath(), second.getLogDirPath());
    EXPECT_NE(std::string::npos,
              read_file(second.getLogDirPath() + "/compact.txt").find("second run"));
    EXPECT_EQ(second.getLogDirPath(), link_target(root + "/latest"));
}

TEST_F(LogDirTest, NamedSubdirectoryIsReusedAndItsFilesOverwritten) {
    std::string dir = root + "/nightly";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    // 0750 is chosen to differ from the 0755 of a directory the logger makes itself, so the later
    // mode check can tell the two apart.
    ASSERT_EQ(0, mkdir(dir.c_str(), 0750));
    // An earlier run's files, given to the system user as a run gives them.
    for (const char* file : {"/compact.csv", "/compact.txt", "/compact.finish"}) {
        // The filler is there to expose a write without truncation: whatever the new content did
        // not cover would still hold x characters.
        ASSERT_TRUE(write_file(dir + file, std::string(5000, 'x')));
        // As root, the files must belong to the system user to be taken for an earlier run's
        // records. Files owned by root are refused, as the planted files test shows.
        if (geteuid() == 0) {
            ASSERT_EQ(0, chown((dir + file).c_str(), 1000, 1000));
        }
    }
    logger.setLogDirPath("nightly");
    logger.save();

    EXPECT_EQ(dir, logger.getLogDirPath());
    EXPECT_EQ(kFinishLine, read_file(dir + "/compact.finish"));
    // rfind with start position 0 can match at the beginning alone, so this is a "starts with"
    // test.
    EXPECT_EQ(0u, read_file(dir + "/compact.csv").rfind("csvFormatVersion,4\n", 0));
    EXPECT_EQ(std::string::npos, read_file(dir + "/compact.txt").find('x'));
    expectOwnedBySystem(dir + "/compact.csv", 0644);
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);  // an existing directory is left as it is
    EXPECT_EQ(dir, link_target(root + "/latest"));
}

// Files another user put where the run's records go are not the records of
// an earlier run: each is refused and left exactly as it was, and the run's
// other files are still written.
TEST_F(LogDirTest, PlantedFilesAreRefusedAndLeftAsTheyWere) {
    VORTA_REQUIRE_ROOT();
    std::string dir = root + "/nightly";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    // The directory belongs to the system user, as a run's own would, so what sets this case apart
    // is the owner of the files in it.
    ASSERT_EQ(0, chown(dir.c_str(), 1000, 1000));
    const std::vector<std::string> planted = {dir + "/compact.csv", dir + "/compact.txt"};
    std::vector<struct stat> before(planted.size());
    for (size_t i = 0; i < planted.size(); i++) {
        ASSERT_TRUE(write_file(planted[i], "root's own " + std::to_string(i) + "\n"));
        ASSERT_EQ(0, chown(planted[i].c_str(), 0, 0));
        ASSERT_EQ(0, chmod(planted[i].c_str(), 0600));
        // Taken after chown and chmod, so the inode recorded is that of the file exactly as save
        // will find it.
        ASSERT_EQ(0, lstat(planted[i].c_str(), &before[i]));
    }
    logger.setLogDirPath("nightly");
    CAPTURE_ANDROID_LOG(capture);
    logger.save();

    for (size_t i = 0; i < planted.size(); i++) {
        struct stat st;
        ASSERT_EQ(0, lstat(planted[i].c_str(), &st)) << planted[i];
        // An unchanged inode shows that the file was not removed and made anew under the same
        // name. The owner, mode and content checks cover changes made in place.
        EXPECT_EQ(before[i].st_ino, st.st_ino) << planted[i];
        EXPECT_EQ(0u, st.st_uid) << planted[i];
        EXPECT_EQ(0u, st.st_gid) << planted[i];
        EXPECT_EQ(0600u, st.st_mode & 07777) << planted[i];
        EXPECT_EQ("root's own " + std::to_string(i) + "\n", read_file(planted[i]));
    }
    // errno 1 is EPERM. Mode 0600 does not normally keep root out of a file, so the refusal does
    // not come from the permission bits.
    EXPECT_TRUE(capture.has(kTag, "Failed to write csv file " + planted[0] + ", errno=1",
                            LOG_PRIO_ERROR));
    EXPECT_TRUE(capture.has(kTag, "Failed to write log file " + planted[1] + ", errno=1",
                            LOG_PRIO_ERROR));
    // Without a whole record there is no finish flag; the link still names
    // the run.
    EXPECT_FALSE(exists(dir + "/compact.finish"));
    EXPECT_EQ(dir, link_target(root + "/latest"));
}

// errno 21 is EISDIR, which Linux gives when unlink is called on a directory. The failed link
// update must not cost the run its finish flag, because the records themselves are whole.
TEST_F(LogDirTest, LatestThatIsADirectoryStaysAndTheFinishFlagIsWritten) {
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/latest").c_str(), 0755));
    logger.setLogDirPath("run");
    CAPTURE_ANDROID_LOG(capture);
    logger.save();
    EXPECT_TRUE(capture.has(kTag,
                            "Failed to remove previous symlink \"" + root + "/latest\", errno=21",
                            LOG_PRIO_ERROR));
    struct stat st;
    ASSERT_EQ(0, lstat((root + "/latest").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(kFinishLine, read_file(root + "/run/compact.finish"));
}

TEST_F(LogDirTest, PreviousLatestLinkIsReplaced) {
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    // The old link dangles on purpose. A check that follows links would take it for absent, and
    // creating the new link would then fail because the name is in use.
    ASSERT_EQ(0, symlink("/nowhere", (root + "/latest").c_str()));
    logger.setLogDirPath("run");
    logger.save();
    EXPECT_EQ(root + "/run", link_target(root + "/latest"));
}

// errno 20 is ENOTDIR. The message names root/run, so the failure shows up when the subdirectory
// is made below a root that is a file.
TEST_F(LogDirTest, RootThatIsARegularFileTakesNothing) {
    ASSERT_TRUE(write_file(root, "keep"));
    logger.setLogDirPath("run");
    CAPTURE_ANDROID_LOG(capture);
    logger.save();
    EXPECT_TRUE(capture.has(kTag, "Failed to create directory " + root + "/run, errno=20",
                            LOG_PRIO_ERROR));
    EXPECT_EQ("keep", read_file(root));
    // Nothing may land beside the root either, so the parent directory is checked for a stray
    // link.
    EXPECT_FALSE(exists(base.file("latest")));
}

// Without -o no record is asked for: nothing is made and nothing is said.
TEST_F(LogDirTest, NoRootGivenSavesNothing) {
    // A separate logger is needed because SetUp has already given the fixture's logger a root.
    DirLogger none;
    none.setLogDirPath("vorta-record-should-not-exist");
    CAPTURE_ANDROID_LOG(capture);
    none.traceBegin();
    none.save();
    // The streamed message is evaluated when the check fails, and then there is at least one line,
    // so indexing element 0 does not go past the end.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0].message;
    // An empty root joined to the name with a slash would give this path at the top of the file
    // system.
    EXPECT_FALSE(exists("/vorta-record-should-not-exist"));
}

// errno 2 is ENOENT. A missing root is created, but its missing parents are not, so neither a nor
// a/b may appear.
TEST_F(LogDirTest, MissingParentOfRootSavesNothing) {
    logger.setLogRootDirPath(base.file("a/b"));
    CAPTURE_ANDROID_LOG(capture);
    logger.save();
    EXPECT_TRUE(capture.has(kTag, "Failed to create directory " + base.file("a/b") + ", errno=2",
                            LOG_PRIO_ERROR));
    EXPECT_FALSE(exists(base.file("a")));
}

TEST_F(LogDirTest, RootWithTrailingSlashAndNestedName) {
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    // The parent of a nested name is made beforehand; save then has just the last part, monday, to
    // create.
    ASSERT_EQ(0, mkdir((root + "/week").c_str(), 0755));
    logger.setLogRootDirPath(root + "/");
    logger.setLogDirPath("week/monday");
    logger.save();
    EXPECT_EQ(kFinishLine, read_file(root + "/week/monday/compact.finish"));
    expectOwnedBySystem(root + "/week/monday", 0755);
}

TEST_F(LogDirTest, RootThatCannotBeMeasuredTakesNothing) {
    // No run makes a tree this deep: the measurement stops rather than
    // walk it, and the root counts as over the limit.
    std::string deep = root;
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    // The limit is 64, as the expected message says. Counting i from 0 through 64 makes 65 nested
    // directories below the root, one more than is measured.
    for (int i = 0; i <= kTreeSizeMaxDepth; i++) {
        deep += "/d";
        ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    }
    logger.setLogDirPath("run");
    CAPTURE_ANDROID_LOG(capture);
    logger.save();
    EXPECT_TRUE(capture.has(kTag,
                            "Failed to measure the total size of log dir " + root +
                                    ": more than 64 levels of directories",
                            LOG_PRIO_ERROR));
    EXPECT_TRUE(capture.has(kTag,
                            "The total size of storage_compact log dir exceeds the limit "
                            "104857600 bytes.",
                            LOG_PRIO_ERROR));
    // The size check has to come before the run's directory is made, or a refused run would still
    // leave an empty one behind.
    EXPECT_FALSE(exists(root + "/run"));
}

TEST_F(LogDirTest, RootOfTheDeepestMeasuredTreeTakesARun) {
    std::string deep = root;
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    // The other side of the limit: i runs from 0 to 63, giving exactly 64 levels, which are still
    // measured. Together with the test above this pins the boundary to one level.
    for (int i = 0; i < kTreeSizeMaxDepth; i++) {
        deep += "/d";
        ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    }
    logger.setLogDirPath("run");
    logger.save();
    EXPECT_EQ(kFinishLine, read_file(root + "/run/compact.finish"));
}

TEST_F(LogDirTest, MeasuringAMissingRootIsNotOverTheLimit) {
    CAPTURE_ANDROID_LOG(capture);
    // SetUp names the root without creating it. A missing root returns 0, not over the limit, and
    // is logged at info level; otherwise a first run could not create its own root.
    EXPECT_EQ(0, logger.logRootDirExceedLimit());
    EXPECT_TRUE(capture.has(kTag, "Directory " + root + " not exists", LOG_PRIO_INFO));
}

TEST_F(LogDirTest, RootNamedLikeAnOptionIsMeasured) {
    // A root whose name looks like an option is measured as any other.
    TempDir cwd{"vorta-cwd"};
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof(old)));
    // The name must begin with dashes, so it has to be relative, and the working directory is
    // moved to a temporary one to hold it.
    ASSERT_EQ(0, chdir(cwd.path().c_str()));
    ASSERT_EQ(0, mkdir("--version", 0755));
    ASSERT_TRUE(write_file("--version/f", std::string(8192, 'a')));
    DirLogger odd;
    odd.setLogRootDirPath("--version");
    CAPTURE_ANDROID_LOG(capture);
    EXPECT_EQ(0, odd.logRootDirExceedLimit());
    bool measured = false;
    for (const auto& l : capture.lines()) {
        // Just the start of the message is matched, because the measured size depends on the file
        // system.
        if (l.message.rfind("The total size of --version is ", 0) == 0) measured = true;
    }
    EXPECT_TRUE(measured);
    // The working directory belongs to the whole process. It is put back before cwd goes out of
    // scope, and so that later tests start where they expect to.
    ASSERT_EQ(0, chdir(old));
}

TEST_F(LogDirTest, RootIsMeasuredWithTheOutputClosed) {
    // With descriptor 1 closed the root opens there.
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_TRUE(write_file(root + "/f", std::string(8192, 'a')));
    CAPTURE_ANDROID_LOG(capture);
    // Text still buffered in stdout is written out first; flushed later, it could go to whatever
    // then holds descriptor 1.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    // open returns the lowest free descriptor, so with 0 in use the next one opened is 1.
    close(STDOUT_FILENO);
    int rc = logger.logRootDirExceedLimit();
    // The output is restored before any check runs, since a failure report goes to stdout. The
    // result is held in rc until then.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(0, rc);
    bool measured = false;
    for (const auto& l : capture.lines()) {
        if (l.message.rfind("The total size of " + root + " is ", 0) == 0) measured = true;
    }
    EXPECT_TRUE(measured);
}

TEST_F(LogDirTest, FailingModeChangeIsReportedAndNotFatal) {
    CAPTURE_ANDROID_LOG(capture);
    // A path that is missing is not an error here: the call returns 0 and leaves a debug line.
    EXPECT_EQ(0, logger.changePermission(base.file("none"), false));
    EXPECT_TRUE(capture.has(kTag,
                            "Path " + base.file("none") +
                                    " not exists, and would not change the permission, errno=2.",
                            LOG_PRIO_DEBUG));
    EXPECT_EQ(0, logger.changeSymbolicPermission(base.file("none")));
    EXPECT_TRUE(capture.has(kTag,
                            "The symbolic link " + base.file("none") +
                                    " not exists and it would not change the permission, errno=2.",
                            LOG_PRIO_DEBUG));
    ASSERT_TRUE(write_file(base.file("f"), ""));
    // For a file that exists the result depends on who runs the test: 1 as root, 0 otherwise.
    EXPECT_EQ(geteuid() == 0 ? 1 : 0, logger.changePermission(base.file("f"), false));
}

TEST_F(LogDirTest, TextLogOfAShortRun) {
    logger.log(LOG_PRIO_INFO, "first");
    logger.log(LOG_PRIO_DEBUG, "below the level, still kept");
    logger.log(LOG_PRIO_ERROR, "third");
    std::string path = base.file("compact.txt");
    logger.saveLog(path);
    const auto& kept = logger.getFirstLogs();
    ASSERT_EQ(3u, kept.size());
    // With three entries the second part is empty, but its heading is still written: a blank line,
    // the heading, then the closing blank line.
    std::string want = "The first 1000 logs:\n" + kept[0].toString() + "\n" + kept[1].toString() +
                       "\n" + kept[2].toString() + "\n\nThe last 10000 logs:\n\n";
    EXPECT_EQ(want, read_file(path));
    EXPECT_NE(std::string::npos, kept[1].toString().find("below the level, still kept"));
}

TEST_F(LogDirTest, TextLogOfALongRunKeepsTheFirstAndTheNewest) {
    // The first part takes entries 0 to 999. Of the 10500 that follow, the second part keeps the
    // newest 10000, so 1000 to 1499 are dropped and it starts at 1500.
    const int total = 11500;
    for (int i = 0; i < total; i++) logger.log(LOG_PRIO_INFO, "entry %d", i);
    std::string path = base.file("compact.txt");
    logger.saveLog(path);
    std::vector<std::string> lines = lines_of(read_file(path));
    // In order: heading, 1000 entries, blank line, heading, 10000 entries, closing blank line.
    // That is 11004 lines, with the second heading at index 1002 and its entries at 1003 to 11002.
    ASSERT_EQ(1u + 1000 + 1 + 1 + 10000 + 1, lines.size());
    // Cuts at the first space, so the prefix of an entry must contain none. The space inside
    // "entry 5" is left alone.
    auto message = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
    EXPECT_EQ("The first 1000 logs:", lines[0]);
    EXPECT_EQ("entry 0", message(lines[1]));
    EXPECT_EQ("entry 999", message(lines[1000]));
    EXPECT_EQ("", lines[1001]);
    EXPECT_EQ("The last 10000 logs:", lines[1002]);
    EXPECT_EQ("entry 1500", message(lines[1003]));
    EXPECT_EQ("entry 11499", message(lines[11002]));
    EXPECT_EQ("", lines[11003]);
}

// The other files are still written, but without the record the run has
// no finish flag: the flag says that both files are there and whole.
TEST_F(LogDirTest, UnwritableRecordFileDoesNotStopTheOthers) {
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/run").c_str(), 0755));
    // A directory under the record's name makes it impossible to write, even for root, with errno
    // 21, EISDIR.
    ASSERT_EQ(0, mkdir((root + "/run/compact.csv").c_str(), 0755));
    logger.setLogDirPath("run");
    CAPTURE_ANDROID_LOG(capture);
    logger.save();
    EXPECT_TRUE(capture.has(kTag, "Failed to write csv file " + root + "/run/compact.csv, errno=21",
                            LOG_PRIO_ERROR));
    EXPECT_FALSE(exists(root + "/run/compact.finish"));
    EXPECT_TRUE(exists(root + "/run/compact.txt"));
    EXPECT_EQ(root + "/run", link_target(root + "/latest"));
}

// From the run's start the text log is on disk, one line per entry as it is
// kept, so a run that is killed leaves what it logged; save ends it in the
// same format as a text log written in one go.
TEST_F(LogDirTest, TextLogIsOnDiskAsTheRunGoes) {
    logger.setLogDirPath("run");
    // Logged before traceBegin, when there is no file yet. The entry must still be in the file
    // that traceBegin starts.
    logger.log(LOG_PRIO_INFO, "before the run");
    logger.traceBegin();
    logger.log(LOG_PRIO_DEBUG, "during the run");
    std::string dir = root + "/run";
    std::string text = read_file(dir + "/compact.txt");
    const auto& kept = logger.getFirstLogs();
    ASSERT_EQ(2u, kept.size());
    // At this stage the file has the first heading and its entries, but no blank line and no
    // second heading; these come with save.
    EXPECT_EQ("The first 1000 logs:\n" + kept[0].toString() + "\n" + kept[1].toString() + "\n",
              text);
    EXPECT_FALSE(exists(dir + "/compact.finish"));
    expectOwnedBySystem(dir + "/compact.txt", 0644);

    logger.log(LOG_PRIO_ERROR, "at the end");
    logger.traceEnd();
    logger.save();
    std::string whole = base.file("whole.txt");
    // saveLog writes the kept entries in one go and serves as the reference. It runs after save,
    // so save must leave the entries in memory.
    logger.saveLog(whole);
    EXPECT_EQ(read_file(whole), read_file(dir + "/compact.txt"));
    EXPECT_EQ(kFinishLine, read_file(dir + "/compact.finish"));
    // What is logged after save is no longer written there.
    logger.log(LOG_PRIO_INFO, "after save");
    // The reference was written before the last entry, so the two files stay equal as long as
    // neither gains it.
    EXPECT_EQ(read_file(whole), read_file(dir + "/compact.txt"));
}

TEST_F(LogDirTest, TextLogOfALongRunWrittenAsItGoes) {
    struct Case {
        int entries;
    } cases[] = {{999}, {1000}, {1001}, {11000}, {11500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        DirLogger run;
        run.setLogRootDirPath(root);
        run.setLogDirPath("run" + std::to_string(c.entries));
        run.traceBegin();
        for (int i = 0; i < c.entries; i++) run.log(LOG_PRIO_INFO, "entry %d", i);
        std::string path = root + "/run" + std::to_string(c.entries) + "/compact.txt";
        // Entry 1001 opens the second part, so its heading must be on disk before save is called.
        if (c.entries > 1000) {
            EXPECT_NE(std::string::npos, read_file(path).find("\nThe last 10000 logs:\n"));
        }
        run.save();
        std::string whole = base.file("whole.txt");
        run.saveLog(whole);
        // For 11500 entries this also means that 1000 to 1499 are gone from the file after save,
        // since saveLog leaves them out.
        EXPECT_EQ(read_file(whole), read_file(path));
        std::vector<std::string> lines = lines_of(read_file(path));
        EXPECT_EQ("The first 1000 logs:", lines.front());
        EXPECT_EQ("", lines.back());
    }
}

// A reused subdirectory (-O) holds the finish flag of the run before: it
// goes when the new run begins, and comes back only when that run is saved.
TEST_F(LogDirTest, EarlierRunsFinishFlagGoesWhenARunBegins) {
    logger.setLogDirPath("nightly");
    logger.traceBegin();
    logger.save();
    std::string flag = root + "/nightly/compact.finish";
    // An ASSERT, because the absence checked after the next traceBegin means nothing unless the
    // flag was there first.
    ASSERT_EQ(kFinishLine, read_file(flag));
    DirLogger next;
    next.setLogRootDirPath(root);
    next.setLogDirPath("nightly");
    next.traceBegin();
    EXPECT_FALSE(exists(flag));
    next.save();
    EXPECT_EQ(kFinishLine, read_file(flag));
}

// A device node where a record file goes is never opened: opening some
// devices has effects of its own.
TEST_F(LogDirTest, DeviceWhereARecordFileGoesIsNeverOpened) {
    // Making a device node with mknod needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string dir = root + "/run";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    for (const char* file : {"/compact.csv", "/compact.txt"})
        ASSERT_EQ(0, mknod((dir + file).c_str(), S_IFCHR | 0666, makedev(1, 3)));
    // Nonblocking, so that with no event waiting the read below fails at once instead of hanging
    // the test. That failure is the result wanted.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watches must be in place before traceBegin, because the text log is started there and
    // not at save.
    for (const char* file : {"/compact.csv", "/compact.txt"})
        ASSERT_GE(inotify_add_watch(watch, (dir + file).c_str(), IN_OPEN), 0);
    logger.setLogDirPath("run");
    CAPTURE_ANDROID_LOG(capture);
    logger.traceBegin();
    logger.save();
    char events[4096];
    ssize_t n = read(watch, events, sizeof(events));
    close(watch);
    EXPECT_LT(n, 0) << "a device was opened";
    EXPECT_TRUE(capture.has(kTag, "Failed to write csv file " + dir + "/compact.csv, errno=1"));
    EXPECT_TRUE(capture.has(kTag, "Failed to write log file " + dir + "/compact.txt, errno=1"));
    EXPECT_FALSE(exists(dir + "/compact.finish"));
    struct stat st;
    // The node must still be a character device: it was neither opened nor replaced by a regular
    // file.
    ASSERT_EQ(0, lstat((dir + "/compact.csv").c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
