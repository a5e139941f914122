/*
 * Runs outside programs under time limits and builds the ext4 filesystems they work on. Each
 * program gets a process group of its own and a steady-clock deadline; when that passes, the group
 * is killed and the current test is remembered, which shortens its later limits. Image, loop mount
 * and ageing helpers build on this, and the aged fixture joins them, unmounting whenever the image
 * itself has to be read. Further helpers hold an open with fanotify, watch files with inotify and
 * read extents with fiemap.
 */
#include "test_support.h"

#include "logging/compact_logger.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
// The device's C library at API 27 declares no fanotify: there the
// holds report that they cannot be had (only system tests use them).
#if __has_include(<sys/fanotify.h>)
#include <sys/fanotify.h>
// Selects the working OpenHold further down; without it a stub with the same interface is built.
#define VORTA_TEST_HAS_FANOTIFY 1
#endif
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <android-base/file.h>
#include <android-base/strings.h>
#include <android-base/unique_fd.h>

using android::base::unique_fd;

namespace vorta_test {

TempDir::TempDir(const std::string& tag) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
    // mkdtemp replaces the X characters in place, so path_ is taken from the string after the
    // call.
    if (!mkdtemp(&templ[0])) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = templ;
}

TempDir::~TempDir() {
    // --one-file-system keeps rm out of a filesystem that is still mounted below the directory.
    if (!path_.empty()) run_command({"rm", "-rf", "--one-file-system", path_});
}

using Deadline = std::chrono::steady_clock::time_point;

static Deadline deadline_after(int seconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// Milliseconds left until `deadline`, for poll(2); 0 once it has passed.
static int left_ms(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    // Capped because poll takes an int. Less than one millisecond counts as 0, so as passed.
    return (int)std::max<int64_t>(0, std::min<int64_t>(left.count(), INT32_MAX));
}

// Once a run of a test has been killed at its limit the test has failed;
// its later runs (the next cases of a table, the cleanup) get a short limit,
// so that a hang in every run fails the test within about one limit, well
// inside ctest's own.
static std::atomic<const ::testing::TestInfo*> g_timed_out_test{nullptr};
const int kLimitAfterTimeoutSeconds = 30;

static int limit_for(int seconds) {
    const ::testing::TestInfo* now = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a test `now` is null, and the first check keeps it from matching the null initial
    // value. After a timeout a limit of 600 becomes 30, while one of 10 stays 10.
    return now && now == g_timed_out_test ? std::min(seconds, kLimitAfterTimeoutSeconds) : seconds;
}

static void note_timeout() {
    g_timed_out_test = ::testing::UnitTest::GetInstance()->current_test_info();
}

// Older C libraries do not name it; the number is the same on every
// architecture.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
// Gives -1 on a kernel without the call; the users then fall back to looking at intervals.
static int open_pidfd(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

// Waits for `pid` to end, up to `deadline`; true with its status when it did.
static bool reap(pid_t pid, int pidfd, Deadline deadline, int* status) {
    for (;;) {
        // Tried before the deadline is looked at, so a child that has already ended is collected
        // even when no time is left.
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid) return true;
        if (got < 0 && errno != EINTR) return true;  // not ours to wait for any more
        int ms = left_ms(deadline);
        if (ms == 0) return false;
        if (pidfd >= 0) {
            // A pidfd turns readable when its process ends, so this sleeps exactly until then or
            // until the deadline.
            struct pollfd p = {pidfd, POLLIN, 0};
            if (poll(&p, 1, ms) < 0 && errno != EINTR) return false;
        } else {
            // No pidfd on this kernel: look again in a while.
            usleep(10000);
        }
    }
}

static int exit_code(int status) {
    // Follows the shell's convention: a child killed by SIGKILL (9) gives 137, which cannot be
    // told from a plain exit with 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static std::string command_line(const std::vector<std::string>& argv) {
    return android::base::Join(argv, ' ');
}

// Copies the child's output into `r` and feeds it `input`, until both
// outputs end or `deadline` passes (false then). Closes every descriptor.
static bool drain(int out_fd, int err_fd, const std::string& input, int in_fd, RunResult* r,
                  Deadline deadline) {
    size_t written = 0;
    // With nothing to send, the child must see the end of its input at once, or a program reading
    // standard input would wait until the limit.
    if (input.empty() && in_fd >= 0) {
        close(in_fd);
        in_fd = -1;
    }
    bool in_time = true;
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        struct pollfd fds[3];
        int n = 0;
        int which[3];
        // Closed streams are left out, so a slot's position does not say which stream it is;
        // `which` keeps that: 0 output, 1 error, 2 input. The comma makes both writes use the same
        // n.
        if (out_fd >= 0) fds[n] = {out_fd, POLLIN, 0}, which[n++] = 0;
        if (err_fd >= 0) fds[n] = {err_fd, POLLIN, 0}, which[n++] = 1;
        if (in_fd >= 0) fds[n] = {in_fd, POLLOUT, 0}, which[n++] = 2;
        int ready = poll(fds, n, left_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            in_time = false;
            break;
        }
        for (int i = 0; i < n; i++) {
            // Any event counts, not just POLLIN: a hang-up leads to a read that returns 0, which
            // closes the stream below.
            if (!fds[i].revents) continue;
            if (which[i] == 2) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += w;
                // A failed write means that the child no longer reads its input. The rest is
                // dropped and its outputs are still followed.
                if (w <= 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            int& fd = which[i] == 0 ? out_fd : err_fd;
            std::string& dst = which[i] == 0 ? r->out : r->err;
            char buf[65536];
            ssize_t got = read(fd, buf, sizeof(buf));
            if (got > 0) {
                dst.append(buf, got);
            } else if (got == 0 || errno != EINTR) {
                // End of file or a real error closes the stream; after EINTR it stays open for the
                // next round.
                close(fd);
                fd = -1;
            }
        }
    }
    // Only descriptors still open after a timeout or a failed poll are left here.
    for (int fd : {out_fd, err_fd, in_fd})
        if (fd >= 0) close(fd);
    return in_time;
}

RunResult run_command(const std::vector<std::string>& argv, const std::string& input,
                      int limit_seconds) {
    // The outputs are drained first and the child is collected afterwards, both against one
    // deadline. A background process that inherited an output pipe therefore keeps the call
    // waiting after the direct child has ended.
    RunResult r;
    int out[2], err[2], in[2];
    // Close-on-exec leaves the program only the copies made by dup2. If it kept the write end of
    // its own input, it would never see that input end.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return r;
    limit_seconds = limit_for(limit_seconds);
    Deadline deadline = deadline_after(limit_seconds);
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that a run past its limit is killed with
        // everything it started.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the test process's exit handlers and buffered output, which the fork has
        // duplicated; 127 is the shell's status for a command that cannot be run.
        _exit(127);
    }
    // Also here, so that the group exists before any kill below.
    setpgid(pid, pid);
    unique_fd pidfd(open_pidfd(pid));
    // The parent lets go of the child's ends: while it held a write end itself, the outputs would
    // never reach their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Without this, a child that exits before taking all its input would kill the test process.
    // The setting is process-wide and stays after the return.
    signal(SIGPIPE, SIG_IGN);
    bool in_time = drain(out[0], err[0], input, in[1], &r, deadline);
    int status = 0;
    if (!in_time || !reap(pid, pidfd.get(), deadline, &status)) {
        r.timed_out = true;
        note_timeout();
        // The negative number addresses the whole group, including what the program started.
        kill(-pid, SIGKILL);
        // The old deadline has passed, so collecting the killed child gets a new one.
        reap(pid, pidfd.get(), deadline_after(limit_seconds), &status);
        ADD_FAILURE() << command_line(argv) << " did not end within " << limit_seconds
                      << " s and was killed with its process group.\nIts standard output so far:\n"
                      << r.out << "\nIts standard error so far:\n"
                      << r.err;
    }
    r.status = exit_code(status);
    return r;
}

RunResult run_shell(const std::string& command) { return run_command({"sh", "-c", command}); }

std::string vorta_binary() {
    // The environment variable wins over the path compiled in; an empty value counts as unset.
    const char* env = getenv("VORTA_BINARY");
    return env && *env ? env : VORTA_BINARY;
}

bool write_file(const std::string& path, const std::string& content) {
    return android::base::WriteStringToFile(content, path);
}

std::string read_file(const std::string& path) {
    std::string s;
    // The result is not checked, so a file that cannot be read looks like an empty one.
    android::base::ReadFileToString(path, &s);
    return s;
}

bool make_ext4_image(const std::string& image, unsigned size_mib,
                     const std::vector<std::string>& mkfs_args) {
    unlink(image.c_str());
    unique_fd fd(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The cast comes before the shift so that large sizes do not overflow an unsigned: 16 MiB
    // becomes 16777216 bytes. ftruncate leaves the file sparse.
    if (fd < 0 || ftruncate(fd.get(), (off_t)size_mib << 20) != 0) return false;
    fd.reset();
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F"};
    argv.insert(argv.end(), mkfs_args.begin(), mkfs_args.end());
    argv.push_back(image);
    RunResult r = run_command(argv);
    if (r.status != 0) ADD_FAILURE() << "mkfs.ext4 failed: " << r.err;
    return r.status == 0;
}

std::string debugfs(const std::string& image, const std::string& request, bool write) {
    std::vector<std::string> argv = {"debugfs"};
    if (write) argv.push_back("-w");
    argv.insert(argv.end(), {"-R", request, image});
    // Only standard output is returned and the exit status is dropped, so callers judge by the
    // text.
    return run_command(argv).out;
}

std::string debugfs_script(const std::string& image, const std::vector<std::string>& requests,
                           bool write) {
    std::string script = image + ".debugfs";
    std::string text;
    for (const auto& r : requests) text += r + "\n";
    if (!write_file(script, text)) {
        ADD_FAILURE() << "cannot write " << script;
        return "";
    }
    // One process runs the requests in order. -n turns off checksum verification, so metadata that
    // no longer matches its checksum can still be worked on.
    std::vector<std::string> argv = {"debugfs", "-n"};
    if (write) argv.push_back("-w");
    argv.insert(argv.end(), {"-f", script, image});
    RunResult r = run_command(argv);
    unlink(script.c_str());
    return r.out + r.err;
}

std::vector<std::string> logged_after(const std::string& marker) {
    std::vector<std::string> out;
    auto take = [&](const vorta::LogEntry& e) {
        // Every occurrence empties the list, so the last marker counts. Without a marker all kept
        // messages are returned.
        if (e.message == marker) {
            out.clear();
        } else {
            out.push_back(e.message);
        }
    };
    for (const auto& e : vorta::log.getFirstLogs()) take(e);
    for (const auto& e : vorta::log.getLastLogs()) take(e);
    return out;
}

LoopMount::LoopMount(const std::string& image, const std::string& mount_point,
                     const std::string& options)
    : mount_point_(mount_point) {
    RunResult r = run_command({"losetup", "-f", "--show", image});
    if (r.status != 0) {
        ADD_FAILURE() << "losetup: " << r.err;
        return;
    }
    // losetup prints the device with a line end, which must not get into the mount arguments.
    device_ = android::base::Trim(r.out);
    mkdir(mount_point.c_str(), 0755);
    std::vector<std::string> argv = {"mount", "-t", "ext4"};
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.insert(argv.end(), {device_, mount_point});
    r = run_command(argv);
    if (r.status != 0) {
        ADD_FAILURE() << "mount: " << r.err;
        // The device is detached and its name cleared here, so release() finds nothing left to
        // undo.
        run_command({"losetup", "-d", device_});
        device_.clear();
        return;
    }
    mounted_ = true;
}

// A mount namespace made while the filesystem was mounted (another test's
// unshare, running beside this one) holds a copy of the mount: after our
// unmount the filesystem lives on there, its last writes not yet on the
// image, until that namespace ends. The device opens exclusively once
// nothing holds it any more.
static void wait_until_released(const std::string& device) {
    // That namespace belongs to a run of another test, which ends within
    // the run limit, or is killed there.
    Deadline deadline = deadline_after(kRunLimitSeconds + 60);
    for (;;) {
        // O_EXCL without O_CREAT on a block device fails with EBUSY while a mount holds it. Any
        // other error ends the wait without a test failure.
        int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return;
        }
        if (errno != EBUSY) return;
        if (left_ms(deadline) == 0) break;
        usleep(20 * 1000);
    }
    ADD_FAILURE() << device << " is still in use " << kRunLimitSeconds + 60
                  << " s after its unmount";
}

void LoopMount::release() {
    // The flag and the device name are cleared as each step is done, so a second call, such as the
    // one from the destructor, does nothing.
    if (mounted_) {
        sync();
        if (umount2(mount_point_.c_str(), 0) == 0) {
            wait_until_released(device_);
        } else {
            // Something of the test still holds it: detach lazily rather
            // than leave a mount behind.
            umount2(mount_point_.c_str(), MNT_DETACH);
        }
        mounted_ = false;
    }
    if (!device_.empty()) {
        run_command({"losetup", "-d", device_});
        device_.clear();
    }
}

LoopMount::~LoopMount() { release(); }

std::string LoopMount::device_name() const {
    size_t slash = device_.rfind('/');
    // "/dev/loop3" becomes "loop3", the name that the directories under /proc/fs/ext4 use.
    return slash == std::string::npos ? device_ : device_.substr(slash + 1);
}

std::vector<std::string> age_filesystem(const std::string& dir, uint64_t total_kib, unsigned seed,
                                        unsigned max_file_kib) {
    // Sizes, contents and deletions all come from this one generator, so a seed repeats the same
    // tree. Adding or moving a draw changes every later file.
    std::mt19937 rng(seed);
    std::vector<std::string> paths;
    // The extra 4096 bytes leave room for the start offset: a file of the largest size can begin
    // up to 4095 bytes into the buffer.
    std::vector<char> buf((size_t)std::max(max_file_kib, 1u) * 1024 + 4096);
    for (auto& c : buf) c = (char)rng();
    uint64_t written = 0;
    unsigned n = 0;
    mkdir(dir.c_str(), 0755);
    while (written < total_kib) {
        // Mostly small files, some large ones: the mix a phone's data
        // partition has.
        unsigned kib;
        // About 60% of files are 1 to 16 KiB, 30% are 16 to 127 KiB, and the rest start at 128
        // KiB. With a limit of 1024 the last kind ends at 1023.
        unsigned pick = rng() % 100;
        if (pick < 60)
            kib = 1 + rng() % 16;
        else if (pick < 90)
            kib = 16 + rng() % 112;
        else
            kib = 128 + rng() % (max_file_kib > 128 ? max_file_kib - 128 : 1);
        // A limit of 0 still gives 1 KiB, so `written` grows each round and the loop ends.
        if (kib > max_file_kib) kib = max_file_kib ? max_file_kib : 1;
        std::string sub = dir + "/d" + std::to_string(n % 16);
        mkdir(sub.c_str(), 0755);
        std::string path = sub + "/f" + std::to_string(n++);
        unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd < 0) break;
        // Takes off up to 1023 bytes, so sizes are seldom whole blocks but never reach 0: a 1 KiB
        // file has 1 to 1024 bytes.
        size_t bytes = (size_t)kib * 1024 - rng() % 1024;
        size_t off = rng() % 4096;
        // A full filesystem ends the loop here. The partly written file stays on disk but is not
        // in the returned list.
        if (!android::base::WriteFully(fd.get(), buf.data() + off, bytes)) break;
        paths.push_back(path);
        written += kib;
    }
    // Give every file its blocks before half of them go: with delayed
    // allocation a file deleted before write-back never had blocks and
    // leaves no hole behind.
    sync();
    std::vector<std::string> kept;
    for (const auto& p : paths) {
        // One draw for each file, taken in creation order, removes about half of them and scatters
        // the holes.
        if (rng() % 2)
            unlink(p.c_str());
        else
            kept.push_back(p);
    }
    sync();
    return kept;
}

uint64_t file_digest(const std::string& path) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // Each byte is mixed in by xor and then a multiplication, so the order of bytes matters. An
    // empty file gives this start value, while 0 means that the file could not be opened, a
    // symbolic link included.
    uint64_t h = 1469598103934665603ULL;
    if (fd < 0) return 0;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof(buf))) > 0) {
        for (ssize_t i = 0; i < n; i++) h = (h ^ (unsigned char)buf[i]) * 1099511628211ULL;
    }
    return h;
}

static void digest_walk(const std::string& root, const std::string& rel,
                        std::map<std::string, uint64_t>* out) {
    std::string dir = root + rel;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened is left out silently, so its files are simply absent from
    // the map.
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string r = rel + "/" + name;
        struct stat st;
        // lstat keeps links from being followed: neither links nor special files get an entry.
        // Keys are relative to the root with a leading slash, such as "/d3/f19", so trees at
        // different places can be compared.
        if (lstat((root + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            digest_walk(root, r, out);
        else if (S_ISREG(st.st_mode))
            (*out)[r] = file_digest(root + r);
    }
    closedir(d);
}

std::map<std::string, uint64_t> tree_digests(const std::string& dir) {
    std::map<std::string, uint64_t> out;
    digest_walk(dir, "", &out);
    return out;
}

int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    // The search resumes one character later, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::map<unsigned, unsigned long> moved_per_group(const std::string& log) {
    std::map<unsigned, unsigned long> moved;
    std::regex re("group ([0-9]+): total ([0-9]+) blocks moved");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        moved[std::stoul((*it)[1])] += std::stoul((*it)[2]);
    return moved;
}

unsigned long total_moved(const std::string& log) {
    unsigned long n = 0;
    for (const auto& g : moved_per_group(log)) n += g.second;
    return n;
}

bool fsck_clean(const std::string& device, std::string* output) {
    // -f checks even a filesystem marked clean, and -n opens it read-only and answers no to every
    // repair, so the check changes nothing.
    RunResult r = run_command({"e2fsck", "-fn", device});
    if (output) *output = r.out + r.err;
    return r.status == 0;
}

std::vector<Extent> file_extents(const std::string& path) {
    std::vector<Extent> result;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd < 0) return result;
    const unsigned kMax = 512;
    // The kernel fills in the extents right behind the header, so both share one buffer. Longer
    // lists are fetched in rounds of 512.
    std::vector<char> buf(sizeof(struct fiemap) + kMax * sizeof(struct fiemap_extent));
    uint64_t start = 0;
    for (;;) {
        struct fiemap* fm = reinterpret_cast<struct fiemap*>(buf.data());
        memset(fm, 0, buf.size());
        fm->fm_start = start;
        // The remaining range rather than the full one, so that start plus length does not
        // overflow.
        fm->fm_length = ~0ULL - start;
        // Writes dirty data out first, because delayed blocks have no physical place yet.
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = kMax;
        if (ioctl(fd.get(), FS_IOC_FIEMAP, fm) != 0 || fm->fm_mapped_extents == 0) break;
        bool last = false;
        for (unsigned i = 0; i < fm->fm_mapped_extents; i++) {
            const struct fiemap_extent& e = fm->fm_extents[i];
            // Offsets are counted in units of 4096 bytes, whatever block size the filesystem has.
            result.push_back({e.fe_logical / 4096, e.fe_physical / 4096, e.fe_length / 4096});
            // The next round starts where the last extent ended.
            start = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last) break;
    }
    return result;
}

static const char kDataLock[] = "/run/vorta-test-data.lock";
// Tells a /data made by a test from one that was there before, which must never be removed.
static const char kDataMarker[] = "/run/vorta-test-data.created";

DataDirGuard::DataDirGuard() {
    lock_fd_ = open(kDataLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return;
    // Exclusive while /data is looked for and made, so that two tests do not both create it; then
    // shared for the guard's lifetime, so that tests can use it side by side.
    flock(lock_fd_, LOCK_EX);
    struct stat st;
    if (stat("/data", &st) != 0) {
        if (mkdir("/data", 0755) == 0) write_file(kDataMarker, "1");
    }
    flock(lock_fd_, LOCK_SH);
}

DataDirGuard::~DataDirGuard() {
    if (lock_fd_ < 0) return;
    // The last user removes a /data that a test created.
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
        struct stat st;
        if (stat(kDataMarker, &st) == 0) {
            // rmdir refuses a directory that is not empty; the marker then stays and a later guard
            // tries again. ENOENT means that only the marker was left.
            if (rmdir("/data") == 0 || errno == ENOENT) unlink(kDataMarker);
        }
    }
    close(lock_fd_);
}

RunResult run_with_data_mount(const std::string& device, const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& binds,
                              const std::vector<std::string>& env) {
    DataDirGuard guard;
    // The script takes its arguments from the front: the device, then two for each bind, until
    // "$@" is just the command. Paths go in as arguments, not as script text, so they need no
    // quoting. The private namespace keeps the mounts out of sight of other processes and drops
    // them when its last process ends.
    std::string script = "set -e; mount -t ext4 \"$1\" /data; shift; ";
    std::vector<std::string> args = {
            "unshare", "--mount", "--propagation", "private", "--", "sh", "-c", "", "sh", device};
    size_t nbinds = binds.size();
    for (size_t i = 0; i < nbinds; i++) {
        script += "mount --bind \"$1\" \"$2\"; shift 2; ";
        args.push_back(binds[i].first);
        args.push_back(binds[i].second);
    }
    // Up to here a failed mount ends the script with an error. exec then replaces the shell, so
    // the command's own exit status is returned.
    script += "set +e; exec env";
    // Each setting is put between single quotes, so it must not contain one itself.
    for (const auto& e : env) script += " '" + e + "'";
    script += " \"$@\"";
    // Index 7 is the empty string after "-c" above; change the two together. The second "sh" is
    // $0, which makes the device $1.
    args[7] = script;
    args.insert(args.end(), argv.begin(), argv.end());
    return run_command(args);
}

}  // namespace vorta_test

namespace vorta_test {

std::vector<GroupFree> read_mb_groups(const std::string& device_name) {
    std::vector<GroupFree> rows;
    std::ifstream in("/proc/fs/ext4/" + device_name + "/mb_groups");
    std::string line;
    while (std::getline(in, line)) {
        GroupFree g;
        // A line like "#3    : 200   7" gives group 3 with 200 free blocks in 7 fragments. The
        // heading has no number after the # and is skipped.
        if (sscanf(line.c_str(), "#%u%*[ ]: %u%*[ ]%u", &g.group, &g.free, &g.frags) == 3)
            rows.push_back(g);
    }
    return rows;
}

Child::Child(const std::vector<std::string>& argv, const std::string& output_path)
    : output_path_(output_path) {
    unique_fd out(open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    unique_fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (out < 0 || null < 0) {
        ADD_FAILURE() << "cannot open " << output_path;
        return;
    }
    // Built before the fork, so the child has nothing to allocate before it runs the program.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(null.get(), 0);
        dup2(out.get(), 1);
        // Standard output and error share one open file and its offset, so their text is appended
        // in the order written.
        dup2(out.get(), 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return;
    }
    // Set on both sides of the fork, so the group exists whichever process runs first and
    // kill_group() can rely on it.
    setpgid(pid_, pid_);
    exit_fd_ = open_pidfd(pid_);
}

bool Child::ended() const {
    if (pid_ <= 0 || status_ >= 0) return true;
    if (exit_fd_ >= 0) {
        struct pollfd p = {exit_fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    siginfo_t info = {};
    // WNOWAIT leaves the child uncollected, so wait() can still get its status. si_pid stays 0
    // while nothing has ended.
    return waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Reaches the process alone, not its group. Once the child has been collected its number may
// belong to another process, so nothing is sent then.
bool Child::signal(int sig) { return pid_ > 0 && status_ < 0 && kill(pid_, sig) == 0; }

bool Child::wait_for_output(const std::string& text) {
    unique_fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // The watch is set before the first read, so a write that falls between a read and the poll
    // still wakes the poll.
    if (watch < 0 || inotify_add_watch(watch.get(), output_path_.c_str(), IN_MODIFY) < 0) {
        ADD_FAILURE() << "inotify on " << output_path_ << ": " << strerror(errno);
        return false;
    }
    int limit = limit_for(kRunLimitSeconds);
    Deadline deadline = deadline_after(limit);
    for (;;) {
        // The output is read after the child's end is seen, so nothing it
        // printed before it ended is missed.
        bool gone = ended();
        if (read_file(output_path_).find(text) != std::string::npos) return true;
        if (gone) return false;
        int ms = left_ms(deadline);
        if (ms == 0) break;
        struct pollfd fds[2] = {{watch.get(), POLLIN, 0}, {exit_fd_, POLLIN, 0}};
        // Without a pidfd the child's end is looked for every 10 ms.
        if (poll(fds, exit_fd_ >= 0 ? 2 : 1, exit_fd_ >= 0 ? ms : std::min(ms, 10)) > 0 &&
            (fds[0].revents & POLLIN)) {
            char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
            // Empties the queue so that the next poll waits for new writes; the text itself is
            // read from the file.
            while (read(watch.get(), buf, sizeof(buf)) > 0) {
            }
        }
    }
    note_timeout();
    ADD_FAILURE() << "no \"" << text << "\" in the output of process " << pid_ << " within "
                  << limit << " s:\n"
                  << read_file(output_path_);
    return false;
}

void Child::kill_group() {
    if (pid_ > 0 && status_ < 0) kill(-pid_, SIGKILL);
}

int Child::wait(int limit_seconds) {
    if (pid_ <= 0) return -1;
    // The status can be collected only once, so later calls return the kept one. A child that
    // never started gives -1.
    if (status_ >= 0) return status_;
    int status = 0;
    limit_seconds = limit_for(limit_seconds);
    if (!reap(pid_, exit_fd_, deadline_after(limit_seconds), &status)) {
        note_timeout();
        // Kills the group and waits once more, so that the status can be recorded even after a
        // timeout.
        kill_group();
        reap(pid_, exit_fd_, deadline_after(limit_seconds), &status);
        ADD_FAILURE() << "process " << pid_ << " did not end within " << limit_seconds
                      << " s and was killed with its process group. Its output so far:\n"
                      << read_file(output_path_);
    }
    status_ = exit_code(status);
    return status_;
}

Child::~Child() {
    if (pid_ > 0 && status_ < 0) {
        // Killing first means that the wait below does not sit out the full limit for a program
        // that would run on.
        kill_group();
        wait();
    }
    if (exit_fd_ >= 0) close(exit_fd_);
}

#ifdef VORTA_TEST_HAS_FANOTIFY

// Shared by the test and the answering thread. The descriptors, the prefix and the count are set
// before the thread starts; `lock` guards the fields that change while it runs.
struct OpenHold::State {
    unique_fd fan;
    unique_fd wake;  // written to end the answering thread
    std::string prefix;
    unsigned nth = 1;
    unsigned seen = 0;
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int held_fd = -1;  // the held event's descriptor, until it is answered
    std::string held_path;
    bool was_held = false;
    std::thread thread;
};

static void allow(int fan, int fd) {
    // The opener stays blocked until this answer is written. The descriptor names the event in the
    // answer, so it is closed only afterwards.
    struct fanotify_response r = {fd, FAN_ALLOW};
    (void)!write(fan, &r, sizeof(r));
    close(fd);
}

// Whether process `pid`, held in an open, is in open_by_handle_at: the
// first field of its syscall file is the call's number.
static bool opened_by_handle(pid_t pid) {
    std::string text;
    if (!android::base::ReadFileToString("/proc/" + std::to_string(pid) + "/syscall", &text))
        return false;
    return atol(text.c_str()) == SYS_open_by_handle_at;
}

OpenHold::OpenHold(const std::string& mount_point, const std::string& prefix, unsigned nth)
    : state_(new State) {
    // The kernel names the opened file by its canonical path.
    std::string real;
    state_->prefix = prefix;
    // With mount point /a/mnt, where /a links to /b, the prefix /a/mnt/files becomes /b/mnt/files.
    // A prefix outside the mount point is used as given.
    if (prefix.compare(0, mount_point.size(), mount_point) == 0 &&
        android::base::Realpath(mount_point, &real))
        state_->prefix = real + prefix.substr(mount_point.size());
    state_->nth = nth;
    state_->fan.reset(
            fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (state_->fan < 0) {
        // Reported through why_ and not as a test failure, since missing permission or kernel
        // support is not the tested program's fault.
        why_ = std::string("no fanotify permission events here: fanotify_init: ") + strerror(errno);
        return;
    }
    if (fanotify_mark(state_->fan.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                      mount_point.c_str()) != 0) {
        why_ = std::string("no fanotify permission events here: fanotify_mark: ") + strerror(errno);
        state_->fan.reset();
        return;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        why_ = std::string("pipe: ") + strerror(errno);
        state_->fan.reset();
        return;
    }
    unique_fd wake_read(wake[0]);
    state_->wake.reset(wake[1]);
    ok_ = true;
    // From the mark on, every open on this mount waits for an answer, the test's own included. The
    // thread allows them all except the one to be held.
    state_->thread = std::thread([this, fd = std::move(wake_read)] {
        State& s = *state_;
        for (;;) {
            struct pollfd fds[2] = {{s.fan.get(), POLLIN, 0}, {fd.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Looked at before the events, so the destructor's byte ends the thread even when more
            // opens are queued.
            if (fds[1].revents) break;
            char buf[4096] __attribute__((aligned(__alignof__(struct fanotify_event_metadata))));
            ssize_t len = read(s.fan.get(), buf, sizeof(buf));
            for (auto* m = (struct fanotify_event_metadata*)buf; FAN_EVENT_OK(m, len);
                 m = FAN_EVENT_NEXT(m, len)) {
                // A queue overflow notice carries no descriptor and needs no answer.
                if (m->fd < 0) continue;
                std::string path;
                android::base::Readlink("/proc/self/fd/" + std::to_string(m->fd), &path);
                // The stand-ins open a neighbour block's file by its handle,
                // not by path: such opens are not counted.
                bool by_handle = opened_by_handle(m->pid);
                std::unique_lock<std::mutex> guard(s.lock);
                if (!s.released && !s.was_held && !by_handle &&
                    path.compare(0, s.prefix.size(), s.prefix) == 0 && ++s.seen == s.nth) {
                    // The descriptor is kept without an answer, which is what blocks the opener;
                    // release() answers and closes it. As `seen` grows only for matching opens,
                    // nth 2 lets the first through and holds the second, and after that nothing
                    // else is held.
                    s.held_fd = m->fd;
                    s.held_path = path;
                    s.was_held = true;
                    s.changed.notify_all();
                    continue;
                }
                guard.unlock();
                allow(s.fan.get(), m->fd);
            }
        }
    });
}

bool OpenHold::wait_held(const Child& child) {
    if (!ok_) return false;
    int limit = limit_for(kRunLimitSeconds);
    Deadline deadline = deadline_after(limit);
    std::unique_lock<std::mutex> guard(state_->lock);
    for (;;) {
        if (state_->was_held) return true;
        // The child's end is looked for between the hold's notices.
        if (child.ended()) return state_->was_held;
        if (left_ms(deadline) == 0) break;
        // Gives up the lock while waiting, so the thread can record a hold. The short interval
        // lets the child's end be noticed too.
        state_->changed.wait_for(guard, std::chrono::milliseconds(10));
    }
    note_timeout();
    ADD_FAILURE() << "no open below " << state_->prefix << " within " << limit << " s";
    return false;
}

std::string OpenHold::held_path() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->held_path;
}

void OpenHold::release() {
    if (!ok_) return;
    std::lock_guard<std::mutex> guard(state_->lock);
    // Set under the same lock that the thread takes, so no open can be held after this. A second
    // call finds held_fd at -1 and answers nothing.
    state_->released = true;
    if (state_->held_fd >= 0) allow(state_->fan.get(), state_->held_fd);
    state_->held_fd = -1;
}

OpenHold::~OpenHold() {
    // The held process is let go first; then the thread is woken and joined, because it uses the
    // state until it returns.
    release();
    if (state_->thread.joinable()) {
        (void)!write(state_->wake.get(), "x", 1);
        state_->thread.join();
    }
}

#else

struct OpenHold::State {};

OpenHold::OpenHold(const std::string&, const std::string&, unsigned) {
    // ok_ is not set here, so a test can see that holds are not available and give this reason.
    why_ = "no fanotify in this C library";
}
bool OpenHold::wait_held(const Child&) { return false; }
std::string OpenHold::held_path() const { return ""; }
void OpenHold::release() {}
OpenHold::~OpenHold() {}

#endif  // VORTA_TEST_HAS_FANOTIFY

AgedFilesystem::AgedFilesystem(const Options& o) {
    std::string image = dir_.file("img");
    if (!make_ext4_image(image, o.size_mib,
                         {"-b", "4096", "-g", std::to_string(o.blocks_per_group)}))
        return;
    // Without delayed allocation every file gets its blocks as it is
    // written, so the deleted half leaves holes behind instead of never
    // having been placed.
    mount_.reset(new LoopMount(image, dir_.file("mnt"), "nodelalloc"));
    if (!mount_->ok()) return;
    mkdir((mount_point() + "/olbex").c_str(), 0755);
    mkdir(log_root().c_str(), 0755);
    mkdir(property_dir().c_str(), 0755);
    files_ = age_filesystem(mount_point() + "/files", o.fill_kib, o.seed, o.max_file_kib);
    std::string mnt = mount_point();
    // Released explicitly because the new mount is constructed before reset() destroys the old
    // one; otherwise the image would be attached twice. The second mount has default options, so
    // the tested run does not work under nodelalloc.
    mount_->release();
    mount_.reset(new LoopMount(image, mnt));
}

std::vector<std::string> AgedFilesystem::vorta_argv(const std::vector<std::string>& args) const {
    // Caller arguments come after the log directory and before the mount point, which stays last.
    std::vector<std::string> argv = {"env", "VORTA_PROPERTY_DIR=" + property_dir(), vorta_binary(),
                                     "-o", log_root()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(mount_point());
    return argv;
}

RunResult AgedFilesystem::run_vorta(const std::vector<std::string>& args) const {
    return run_command(vorta_argv(args));
}

std::map<std::string, uint64_t> AgedFilesystem::digests() const {
    return tree_digests(mount_point() + "/files");
}

std::vector<GroupFree> AgedFilesystem::groups() {
    std::string mnt = mount_point();
    // Mounting afresh makes the kernel rebuild its group data, so the rows do not come from what
    // the earlier mount had cached.
    mount_->release();
    mount_.reset(new LoopMount(image(), mnt));
    if (!mount_->ok()) return {};
    return read_mb_groups(mount_->device_name());
}

bool AgedFilesystem::fsck_clean(std::string* output) {
    std::string image = dir_.file("img");
    std::string mnt = mount_point();
    mount_->release();
    // The image is checked while unmounted, when everything has been written to it. The qualified
    // name is needed because this member hides the free function.
    bool clean = vorta_test::fsck_clean(image, output);
    mount_.reset(new LoopMount(image, mnt));
    return clean && mount_->ok();
}

bool AgedFilesystem::copy_image(const std::string& dest) {
    std::string mnt = mount_point();
    mount_->release();
    bool copied = run_command({"cp", "--sparse=always", image(), dest}).status == 0;
    mount_.reset(new LoopMount(image(), mnt));
    // False also when the filesystem could not be mounted again, since later steps of the test
    // need it.
    return copied && mount_->ok();
}

std::string AgedFilesystem::saved_logs() const {
    // Files are joined in the order find meets them, not sorted by name or time.
    return run_command({"find", log_root(), "-type", "f", "-exec", "cat", "{}", "+"}).out;
}

std::string AgedFilesystem::saved_exit_reason() const {
    std::string saved = saved_logs();
    std::regex re("exitReason,([^\r\n]*)");
    std::string last;
    for (std::sregex_iterator it(saved.begin(), saved.end(), re), end; it != end; ++it)
        last = (*it)[1];
    return last;
}

// Non-blocking, so touched() can read until the queue is empty and then return.
FileWatch::FileWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) ADD_FAILURE() << "inotify_init1: " << strerror(errno);
}

FileWatch::~FileWatch() {
    if (fd_ >= 0) close(fd_);
}

bool FileWatch::add(const std::string& path) {
    const uint32_t mask = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                          IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    // False for a path that does not exist. Opens and reads are in the mask too, so the test's own
    // access to a watched file counts as a touch.
    return fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), mask) >= 0;
}

bool FileWatch::touched() {
    bool any = false;
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        // Reading uses the events up, so each call reports only what happened since the one
        // before.
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n <= 0) break;
        // A watch removed with its file is noted as an event too.
        any = true;
    }
    return any;
}

}  // namespace vorta_test
