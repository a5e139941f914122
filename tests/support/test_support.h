// Helpers shared by the unit, image and system tests: temporary directories,
// child processes, small ext4 images, loop mounts that clean up after
// themselves, aging a filesystem, and checking data and filesystem health.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vorta_test {

#define VORTA_REQUIRE_ROOT()                              \
    do {                                                  \
        if (geteuid() != 0) GTEST_SKIP() << "needs root"; \
    } while (0)

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    explicit TempDir(const std::string& tag = "vorta");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The longest a correct run of a program a test starts may take, however
// slow and loaded the machine: a hundred times what the largest run of the
// suite (a few tens of MiB moved on a 160 MiB image) takes under the
// sanitizers on a loaded machine, and well inside ctest's own 900 s, so that
// a hung run fails its test with its output instead of holding the suite.
constexpr int kRunLimitSeconds = 300;

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timed_out = false;  // killed at its limit; the test has failed
};

// Runs argv[0] (looked up in PATH) without a shell, in a process group of
// its own. A run still going after `limit_seconds` fails the test with what
// it printed so far, and its whole group is killed (which ends a mount
// namespace it made, and releases its mounts).
RunResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                      int limit_seconds = kRunLimitSeconds);
// Runs a shell command line; for fixtures only, never with outside input.
RunResult run_shell(const std::string& command);

// Path of the vorta binary under test.
std::string vorta_binary();

bool write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// mkfs.ext4 on a new image file of `size_mib`; `mkfs_args` go before the
// image path (for instance {"-b", "4096", "-N", "256", "-d", dir}).
bool make_ext4_image(const std::string& image, unsigned size_mib,
                     const std::vector<std::string>& mkfs_args = {});
// debugfs -w -R "request" on an unmounted image; returns debugfs's output.
std::string debugfs(const std::string& image, const std::string& request, bool write = false);
// Runs several debugfs requests in one session (debugfs -f) on an unmounted
// image, with checksum verification off (-n) so a request can leave a
// descriptor or bitmap stale for a later one to fix; returns the output.
std::string debugfs_script(const std::string& image, const std::vector<std::string>& requests,
                           bool write = true);

// Messages kept by the global logger after the last one equal to `marker`;
// a test logs its marker first and then looks at what followed it.
std::vector<std::string> logged_after(const std::string& marker);

// A loop device over an image, mounted at a fresh directory; unmounted and
// detached when destroyed, also when a test fails.
class LoopMount {
  public:
    LoopMount(const std::string& image, const std::string& mount_point,
              const std::string& options = "");
    ~LoopMount();
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;
    bool ok() const { return mounted_; }
    const std::string& device() const { return device_; }  // /dev/loopN
    std::string device_name() const;                       // loopN
    const std::string& mount_point() const { return mount_point_; }
    // Unmounts and detaches now (for checks on the unmounted device).
    void release();

  private:
    std::string device_;
    std::string mount_point_;
    bool mounted_ = false;
};

// Fills a mounted filesystem with files of mixed sizes under `dir` and
// deletes a random half of them, so free space is scattered. Sizes are
// drawn from a spread of small and larger files up to `max_file_kib`.
// Returns the paths of the files kept.
std::vector<std::string> age_filesystem(const std::string& dir, uint64_t total_kib, unsigned seed,
                                        unsigned max_file_kib = 512);

// Content digest of every regular file below `dir`, keyed by path relative
// to it (FNV-1a 64 over the bytes).
std::map<std::string, uint64_t> tree_digests(const std::string& dir);
uint64_t file_digest(const std::string& path);

// How often `needle` stands in `text`.
int occurrences(const std::string& text, const std::string& needle);
// Blocks moved per group, from the "group %u: total %lu blocks moved" lines
// of a run's log.
std::map<unsigned, unsigned long> moved_per_group(const std::string& log);
// All the blocks a run's log says it moved.
unsigned long total_moved(const std::string& log);

// e2fsck -fn on an unmounted device or image; true when it reports nothing.
bool fsck_clean(const std::string& device, std::string* output = nullptr);

// Physical extents of a file from FIEMAP: (logical block, physical block,
// length in blocks) for 4 KiB blocks.
struct Extent {
    uint64_t lblk, pblk, len;
};
std::vector<Extent> file_extents(const std::string& path);

// Notes, from its creation on, every open, read, write or attribute change
// of the files it watches (inotify), by this or any other process.
class FileWatch {
  public:
    FileWatch();
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    bool add(const std::string& path);
    // Whether anything happened to a watched file since the last call.
    bool touched();

  private:
    int fd_ = -1;
};

// Keeps /data present while a test uses it as a mount point in a private
// namespace, creating it if missing and removing it afterwards if it was
// created here and nobody else still uses it.
class DataDirGuard {
  public:
    DataDirGuard();
    ~DataDirGuard();
    DataDirGuard(const DataDirGuard&) = delete;
    DataDirGuard& operator=(const DataDirGuard&) = delete;

  private:
    int lock_fd_ = -1;
};

// Runs `argv` in a private mount namespace in which `device` is mounted at
// /data and each (source, target) of `binds` is bind-mounted over target.
RunResult run_with_data_mount(const std::string& device, const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& binds = {},
                              const std::vector<std::string>& env = {});

}  // namespace vorta_test

namespace vorta_test {

// Free blocks and free extents of one block group, from the kernel's
// mb_groups file of a mounted filesystem.
struct GroupFree {
    unsigned group = 0;
    unsigned free = 0;
    unsigned frags = 0;
};
std::vector<GroupFree> read_mb_groups(const std::string& device_name);

// A child process with standard output and error going to one file, for
// tests that signal it while it runs. It leads a process group of its own;
// the group is killed and the child reaped when destroyed.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::string& output_path);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // Readable once the child has ended (a pidfd); -1 if it never started.
    int exit_fd() const { return exit_fd_; }
    bool ended() const;
    bool signal(int sig);
    // Waits until the child's output holds `text`; false when the child
    // ended without printing it (or did not print it within the limit,
    // which fails the test).
    bool wait_for_output(const std::string& text);
    // Exit status, or 128 + signal. A child still running after
    // `limit_seconds` fails the test with its output and is killed, with
    // its group.
    int wait(int limit_seconds = kRunLimitSeconds);

  private:
    void kill_group();
    pid_t pid_ = -1;
    int exit_fd_ = -1;
    int status_ = -1;
    std::string output_path_;
};

// Holds in open(2), through a fanotify permission event, the `nth` open by
// path of a file below `prefix` on the mount at `mount_point`, by any
// process, until released (opens by file handle are let through
// uncounted): the opener waits there, neither ended nor further on, for as
// long as a test needs. Every other open on the mount goes on at once.
class OpenHold {
  public:
    OpenHold(const std::string& mount_point, const std::string& prefix, unsigned nth = 1);
    ~OpenHold();
    OpenHold(const OpenHold&) = delete;
    OpenHold& operator=(const OpenHold&) = delete;
    // False where the kernel has no fanotify permission events; `why` says why.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    // Waits until the open is held: true then; false when `child` ended
    // first (or nothing came within the limit, which fails the test).
    bool wait_held(const Child& child);
    // Path of the held open.
    std::string held_path() const;
    // Lets the held open go on, and every later one.
    void release();

  private:
    struct State;
    std::unique_ptr<State> state_;
    bool ok_ = false;
    std::string why_;
};

// An aged ext4 filesystem on a loop device for compaction runs: 4 KiB blocks,
// small groups, files written and a random half deleted, the "olbex"
// directory the donor lives in. Unmounted and detached when destroyed.
class AgedFilesystem {
  public:
    struct Options {
        unsigned size_mib = 96;
        uint64_t fill_kib = 40 * 1024;
        unsigned seed = 1;
        unsigned max_file_kib = 512;
        unsigned blocks_per_group = 8192;
    };
    explicit AgedFilesystem(const Options& options);
    AgedFilesystem(const AgedFilesystem&) = delete;
    AgedFilesystem& operator=(const AgedFilesystem&) = delete;

    bool ok() const { return mount_ && mount_->ok(); }
    const std::string& mount_point() const { return mount_->mount_point(); }
    const LoopMount& mount() const { return *mount_; }
    std::string log_root() const { return dir_.file("logs"); }
    std::string property_dir() const { return dir_.file("props"); }
    const std::vector<std::string>& files() const { return files_; }

    // env with the property store, the binary, -o log_root, `args`, the
    // mount point.
    std::vector<std::string> vorta_argv(const std::vector<std::string>& args) const;
    RunResult run_vorta(const std::vector<std::string>& args) const;
    // Every file's digest, the donor's directory left out.
    std::map<std::string, uint64_t> digests() const;
    // The groups' free space as the disk holds it: mounted afresh, so the
    // kernel's statistics carry no preallocations of earlier writers.
    std::vector<GroupFree> groups();
    // Unmounts, runs e2fsck -fn and mounts again.
    bool fsck_clean(std::string* output);
    // Text of every file the runs saved under the log root.
    std::string saved_logs() const;
    // The exit reason of the last run the saved records hold; empty when none.
    std::string saved_exit_reason() const;
    std::string image() const { return dir_.file("img"); }
    // A sparse copy of the image, taken unmounted; mounted again after.
    bool copy_image(const std::string& dest);

  private:
    TempDir dir_{"vorta-aged"};
    std::unique_ptr<LoopMount> mount_;
    std::vector<std::string> files_;
};

}  // namespace vorta_test
