/*
 * Runs external tools as child processes and builds the tests' disk fixtures on top of them.
 * run_command forks, drain moves the bytes through the pipes, and image making, mounting, checking
 * and copying go through that pair. A disk passes from make_ext4_image through LoopMount to
 * age_filesystem; AgedFilesystem chains these and unmounts its image before e2fsck, cp or a fresh
 * look at the kernel's statistics, then mounts it again. A failed mount leaves ok() false, so
 * callers check that before using the fixture. DataDirGuard coordinates the use of /data between
 * processes through a lock file and a marker.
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
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <android-base/file.h>
#include <android-base/strings.h>
#include <android-base/unique_fd.h>

using android::base::unique_fd;

namespace vorta_test {

// mkdtemp replaces the X's in place, hence the writable string. An empty TMPDIR counts as unset:
// the tag "vorta" then gives a path like /tmp/vorta.Ab12Cd.
TempDir::TempDir(const std::string& tag) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + ".XXXXXX";
    if (!mkdtemp(&templ[0])) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = templ;
}

TempDir::~TempDir() {
    // --one-file-system keeps rm out of an image that is still mounted below the directory.
    if (!path_.empty()) run_command({"rm", "-rf", "--one-file-system", path_});
}

// Takes over the three descriptors and closes each when its stream ends. Both outputs are polled
// together because a child blocked on a full error pipe would never finish the output a sequential
// reader was waiting for.
static void drain(int out_fd, int err_fd, const std::string& input, int in_fd, RunResult* r) {
    size_t written = 0;
    // With nothing to send, closing at once gives the child end of file on its standard input.
    if (input.empty() && in_fd >= 0) {
        close(in_fd);
        in_fd = -1;
    }
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        struct pollfd fds[3];
        int n = 0;
        int which[3];
        // Positions in fds shift as streams close, so which[] remembers the role: once standard
        // output is closed, standard error sits at index 0 and which[0] is 1.
        if (out_fd >= 0) fds[n] = {out_fd, POLLIN, 0}, which[n++] = 0;
        if (err_fd >= 0) fds[n] = {err_fd, POLLIN, 0}, which[n++] = 1;
        if (in_fd >= 0) fds[n] = {in_fd, POLLOUT, 0}, which[n++] = 2;
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            // Tests for any event, not just POLLIN: a hangup without data must also reach the read
            // below, which then returns 0 and closes the stream.
            if (!fds[i].revents) continue;
            if (which[i] == 2) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += w;
                // A write error, such as EPIPE from a child that stopped reading, ends the input
                // just as complete delivery does; the outputs are still collected.
                if (w <= 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            // A reference to the loop's own variable, so that setting it to -1 below drops the
            // stream from the next poll.
            int& fd = which[i] == 0 ? out_fd : err_fd;
            std::string& dst = which[i] == 0 ? r->out : r->err;
            char buf[65536];
            ssize_t got = read(fd, buf, sizeof(buf));
            if (got > 0) {
                dst.append(buf, got);
            } else if (got == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
    }
}

// Returns once both output pipes have closed and the child is reaped, so a background process that
// inherited a pipe delays the return. The status stays -1 when the pipes cannot be made.
RunResult run_command(const std::vector<std::string>& argv, const std::string& input) {
    RunResult r;
    int out[2], err[2], in[2];
    // Close-on-exec removes the child's spare pipe ends, while the dup2 copies on 0, 1 and 2
    // survive. A child that kept in[1] would hold its own input open and never see end of file.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // 127 is the shell's status for a command that cannot be run. _exit skips the exit
        // handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // The parent must drop the child's ends: with out[1] or err[1] still open here, drain would
    // never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Applies to the whole test process from here on and is inherited by later children. Without
    // it, writing to a child that has exited would kill the test.
    signal(SIGPIPE, SIG_IGN);
    drain(out[0], err[0], input, in[1], &r);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL, signal 9, reports 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

RunResult run_shell(const std::string& command) { return run_command({"sh", "-c", command}); }

// The environment variable wins over the path compiled in through the macro of the same name; an
// empty one is ignored.
std::string vorta_binary() {
    const char* env = getenv("VORTA_BINARY");
    return env && *env ? env : VORTA_BINARY;
}

bool write_file(const std::string& path, const std::string& content) {
    return android::base::WriteStringToFile(content, path);
}

std::string read_file(const std::string& path) {
    std::string s;
    android::base::ReadFileToString(path, &s);
    return s;
}

bool make_ext4_image(const std::string& image, unsigned size_mib,
                     const std::vector<std::string>& mkfs_args) {
    // Removing the old name first gives the image a new inode, so a loop device still attached to
    // the old file is not written through.
    unlink(image.c_str());
    unique_fd fd(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The cast comes before the shift so that sizes of 4096 MiB and more do not wrap in 32 bits.
    // 96 MiB becomes 100663296 bytes, and mkfs.ext4 takes the filesystem size from this file
    // length.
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
    // Gives standard output alone; debugfs_script also appends standard error.
    return run_command(argv).out;
}

std::string debugfs_script(const std::string& image, const std::vector<std::string>& requests,
                           bool write) {
    // Kept beside the image, so it falls under the same temporary directory, and removed after the
    // run.
    std::string script = image + ".debugfs";
    std::string text;
    for (const auto& r : requests) text += r + "\n";
    if (!write_file(script, text)) {
        ADD_FAILURE() << "cannot write " << script;
        return "";
    }
    std::vector<std::string> argv = {"debugfs", "-n"};
    if (write) argv.push_back("-w");
    argv.insert(argv.end(), {"-f", script, image});
    RunResult r = run_command(argv);
    unlink(script.c_str());
    return r.out + r.err;
}

// Walks the first kept messages, then the last ones, and empties the result at each marker. What
// remains follows the final marker; if the marker is not among the kept messages, all of them are
// returned.
std::vector<std::string> logged_after(const std::string& marker) {
    std::vector<std::string> out;
    auto take = [&](const vorta::LogEntry& e) {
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

// Ends with either both the loop device and the mount or neither: a failed mount detaches the
// device again.
LoopMount::LoopMount(const std::string& image, const std::string& mount_point,
                     const std::string& options)
    : mount_point_(mount_point) {
    RunResult r = run_command({"losetup", "-f", "--show", image});
    if (r.status != 0) {
        ADD_FAILURE() << "losetup: " << r.err;
        return;
    }
    // losetup prints the device with a line end, which would otherwise become part of the name
    // passed to mount.
    device_ = android::base::Trim(r.out);
    // The result is ignored because AgedFilesystem mounts repeatedly on the same, already existing
    // directory.
    mkdir(mount_point.c_str(), 0755);
    std::vector<std::string> argv = {"mount", "-t", "ext4"};
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.insert(argv.end(), {device_, mount_point});
    r = run_command(argv);
    if (r.status != 0) {
        ADD_FAILURE() << "mount: " << r.err;
        run_command({"losetup", "-d", device_});
        // Cleared so that release() does not detach the same device a second time.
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
    // 6000 tries of 20 ms make the two minutes named in the failure message.
    for (int i = 0; i < 6000; i++) {
        // On a block device, O_EXCL without O_CREAT fails with EBUSY while a mount or another
        // exclusive user holds it.
        int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return;
        }
        if (errno != EBUSY) return;
        usleep(20 * 1000);
    }
    ADD_FAILURE() << device << " is still in use two minutes after its unmount";
}

// Unmounts before detaching, and waits in between so that the image holds the last writes. Both
// members are reset, which makes a second call, such as the destructor's, do nothing.
void LoopMount::release() {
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

// Turns /dev/loop7 into loop7, the directory name read_mb_groups needs under /proc/fs/ext4.
std::string LoopMount::device_name() const {
    size_t slash = device_.rfind('/');
    return slash == std::string::npos ? device_ : device_.substr(slash + 1);
}

std::vector<std::string> age_filesystem(const std::string& dir, uint64_t total_kib, unsigned seed,
                                        unsigned max_file_kib) {
    // One generator supplies contents, sizes and deletions, so a seed repeats the whole layout. An
    // extra draw anywhere changes everything after it.
    std::mt19937 rng(seed);
    std::vector<std::string> paths;
    // The spare 4096 bytes cover the random start offset: at 512 KiB the buffer has 528384 bytes,
    // and the furthest read ends at 4095 + 524288 = 528383.
    std::vector<char> buf((size_t)std::max(max_file_kib, 1u) * 1024 + 4096);
    for (auto& c : buf) c = (char)rng();
    uint64_t written = 0;
    unsigned n = 0;
    mkdir(dir.c_str(), 0755);
    while (written < total_kib) {
        // Mostly small files, some large ones: the mix a phone's data
        // partition has.
        unsigned kib;
        // 60 in 100 files get 1 to 16 KiB, 30 get 16 to 127, and 10 get 128 up to one below the
        // maximum, so 511 for a maximum of 512. The clamp below handles maxima under these ranges.
        unsigned pick = rng() % 100;
        if (pick < 60)
            kib = 1 + rng() % 16;
        else if (pick < 90)
            kib = 16 + rng() % 112;
        else
            kib = 128 + rng() % (max_file_kib > 128 ? max_file_kib - 128 : 1);
        // A maximum of 0 still gives 1 KiB, so written advances and the loop ends.
        if (kib > max_file_kib) kib = max_file_kib ? max_file_kib : 1;
        std::string sub = dir + "/d" + std::to_string(n % 16);
        mkdir(sub.c_str(), 0755);
        std::string path = sub + "/f" + std::to_string(n++);
        unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // A failed open or write, as on a full disk, ends the filling early; the aging goes on
        // with the files made so far.
        if (fd < 0) break;
        // Trims up to 1023 bytes so that sizes are not all whole KiB; a 1 KiB file keeps at least
        // one byte.
        size_t bytes = (size_t)kib * 1024 - rng() % 1024;
        size_t off = rng() % 4096;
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
        if (rng() % 2)
            unlink(p.c_str());
        else
            kept.push_back(p);
    }
    sync();
    return kept;
}

// Returns 0 when the file cannot be opened or is a symbolic link. An empty file gives the nonzero
// starting value, so the two can be told apart.
uint64_t file_digest(const std::string& path) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    uint64_t h = 1469598103934665603ULL;
    if (fd < 0) return 0;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof(buf))) > 0) {
        for (ssize_t i = 0; i < n; i++) h = (h ^ (unsigned char)buf[i]) * 1099511628211ULL;
    }
    return h;
}

// Keys begin with a slash, such as "/d3/f19". lstat keeps the walk from following symbolic links,
// and entries that are neither directories nor regular files are left out, as are directories that
// cannot be opened.
static void digest_walk(const std::string& root, const std::string& rel,
                        std::map<std::string, uint64_t>* out) {
    std::string dir = root + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string r = rel + "/" + name;
        struct stat st;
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
    // Advancing by one character counts overlapping matches: "aa" occurs three times in "aaaa".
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
    RunResult r = run_command({"e2fsck", "-fn", device});
    // Filled before the verdict, so a failing check still hands its report to the caller.
    if (output) *output = r.out + r.err;
    return r.status == 0;
}

// Fetches the extents in batches of up to 512, each starting where the previous one ended. An
// empty or unreadable file gives an empty list.
std::vector<Extent> file_extents(const std::string& path) {
    std::vector<Extent> result;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd < 0) return result;
    const unsigned kMax = 512;
    std::vector<char> buf(sizeof(struct fiemap) + kMax * sizeof(struct fiemap_extent));
    uint64_t start = 0;
    for (;;) {
        struct fiemap* fm = reinterpret_cast<struct fiemap*>(buf.data());
        // The kernel writes its results into this buffer, so it is cleared before each request.
        memset(fm, 0, buf.size());
        fm->fm_start = start;
        fm->fm_length = ~0ULL - start;
        // Writes dirty data out first, so that blocks still under delayed allocation have a
        // physical place to report.
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = kMax;
        if (ioctl(fd.get(), FS_IOC_FIEMAP, fm) != 0 || fm->fm_mapped_extents == 0) break;
        bool last = false;
        for (unsigned i = 0; i < fm->fm_mapped_extents; i++) {
            const struct fiemap_extent& e = fm->fm_extents[i];
            // Converts bytes to 4 KiB blocks: physical offset 8388608 becomes block 2048.
            result.push_back({e.fe_logical / 4096, e.fe_physical / 4096, e.fe_length / 4096});
            start = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last) break;
    }
    return result;
}

static const char kDataLock[] = "/run/vorta-test-data.lock";
static const char kDataMarker[] = "/run/vorta-test-data.created";

DataDirGuard::DataDirGuard() {
    lock_fd_ = open(kDataLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return;
    // Waits while another guard holds the lock in either mode, so checking for /data, creating it
    // and writing the marker are not interleaved with another guard. A second guard in the same
    // thread would wait for the first forever.
    flock(lock_fd_, LOCK_EX);
    struct stat st;
    if (stat("/data", &st) != 0) {
        // The marker is written only when this mkdir succeeded, so a /data that was there before
        // is not removed later.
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
            // If rmdir fails because /data is not empty, the marker stays and a later guard can
            // try again.
            if (rmdir("/data") == 0 || errno == ENOENT) unlink(kDataMarker);
        }
    }
    close(lock_fd_);
}

// The device, binds and command travel as positional parameters, so spaces in them need no
// quoting. Each mount step shifts its own away, leaving the command in "$@". Environment entries
// are put into the script in single quotes and must not contain one.
RunResult run_with_data_mount(const std::string& device, const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& binds,
                              const std::vector<std::string>& env) {
    // Held until run_command returns, so /data exists for the whole run.
    DataDirGuard guard;
    std::string script = "set -e; mount -t ext4 \"$1\" /data; shift; ";
    // The empty element, index 7, is filled with the finished script below. The second "sh"
    // becomes $0, which makes the device $1.
    std::vector<std::string> args = {
            "unshare", "--mount", "--propagation", "private", "--", "sh", "-c", "", "sh", device};
    size_t nbinds = binds.size();
    for (size_t i = 0; i < nbinds; i++) {
        script += "mount --bind \"$1\" \"$2\"; shift 2; ";
        args.push_back(binds[i].first);
        args.push_back(binds[i].second);
    }
    // Until here a failed mount ends the script, and its status is returned. exec then replaces
    // the shell, so the command's own exit status or signal is what the caller sees.
    script += "set +e; exec env";
    for (const auto& e : env) script += " '" + e + "'";
    script += " \"$@\"";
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
        // Suppressed fields do not count, so 3 means group, free blocks and fragments were all
        // read. The heading line does not match and is skipped.
        if (sscanf(line.c_str(), "#%u%*[ ]: %u%*[ ]%u", &g.group, &g.free, &g.frags) == 3)
            rows.push_back(g);
    }
    return rows;
}

// If the output file cannot be opened, pid_ stays -1 and signal() and wait() report failure. A
// program that cannot be executed shows up later as status 127.
Child::Child(const std::vector<std::string>& argv, const std::string& output_path) {
    unique_fd out(open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    unique_fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (out < 0 || null < 0) {
        ADD_FAILURE() << "cannot open " << output_path;
        return;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(null.get(), 0);
        dup2(out.get(), 1);
        // Both streams share one open file and thus one offset, so they append to each other
        // instead of overwriting.
        dup2(out.get(), 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
}

// Refuses once the child is reaped, because the kernel may have given its pid to another process.
bool Child::signal(int sig) { return pid_ > 0 && status_ < 0 && kill(pid_, sig) == 0; }

// The status is remembered because a child can be reaped only once; later calls return the same
// value.
int Child::wait() {
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

Child::~Child() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

// Ages the filesystem under one mount, then mounts it again with default options for the runs. Any
// early return leaves ok() false.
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
    // Logs and properties live in the temporary directory outside the mount, so writing them does
    // not disturb the free space being tested.
    mkdir(log_root().c_str(), 0755);
    mkdir(property_dir().c_str(), 0755);
    files_ = age_filesystem(mount_point() + "/files", o.fill_kib, o.seed, o.max_file_kib);
    std::string mnt = mount_point();
    // reset() receives a finished new LoopMount before it destroys the old one, so the old one
    // must let go of the image first.
    mount_->release();
    mount_.reset(new LoopMount(image, mnt));
}

// env sets the property directory for the child alone, leaving the test's own environment
// unchanged.
std::vector<std::string> AgedFilesystem::vorta_argv(const std::vector<std::string>& args) const {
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
    // Keys are relative to the files directory, not to the mount point.
    return tree_digests(mount_point() + "/files");
}

// Replaces the mount, so nothing may be using it; the paths in files() stay valid because the
// mount point is the same.
std::vector<GroupFree> AgedFilesystem::groups() {
    std::string mnt = mount_point();
    mount_->release();
    mount_.reset(new LoopMount(image(), mnt));
    if (!mount_->ok()) return {};
    return read_mb_groups(mount_->device_name());
}

bool AgedFilesystem::fsck_clean(std::string* output) {
    std::string image = dir_.file("img");
    std::string mnt = mount_point();
    mount_->release();
    bool clean = vorta_test::fsck_clean(image, output);
    // Mounts again even after a bad check, so the fixture stays usable; the result is false if
    // that mount fails.
    mount_.reset(new LoopMount(image, mnt));
    return clean && mount_->ok();
}

bool AgedFilesystem::copy_image(const std::string& dest) {
    std::string mnt = mount_point();
    // Unmounting first puts all pending writes into the image, so the copy is a complete
    // filesystem.
    mount_->release();
    bool copied = run_command({"cp", "--sparse=always", image(), dest}).status == 0;
    mount_.reset(new LoopMount(image(), mnt));
    return copied && mount_->ok();
}

std::string AgedFilesystem::saved_logs() const {
    return run_command({"find", log_root(), "-type", "f", "-exec", "cat", "{}", "+"}).out;
}

// Takes the last match in the order find lists the files. The value stops before a carriage return
// or newline, and no match gives an empty string.
std::string AgedFilesystem::saved_exit_reason() const {
    std::string saved = saved_logs();
    std::regex re("exitReason,([^\r\n]*)");
    std::string last;
    for (std::sregex_iterator it(saved.begin(), saved.end(), re), end; it != end; ++it)
        last = (*it)[1];
    return last;
}

// Non-blocking, so that the loop in touched() ends when the queue is empty instead of waiting for
// an event.
FileWatch::FileWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) ADD_FAILURE() << "inotify_init1: " << strerror(errno);
}

FileWatch::~FileWatch() {
    if (fd_ >= 0) close(fd_);
}

bool FileWatch::add(const std::string& path) {
    const uint32_t mask = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                          IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    return fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), mask) >= 0;
}

// Reads the queue until it is empty, so the next call reports only newer events.
bool FileWatch::touched() {
    bool any = false;
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n <= 0) break;
        // A watch removed with its file is noted as an event too.
        any = true;
    }
    return any;
}

}  // namespace vorta_test
