/*
 * Runs threads that change files at random and predict every byte of them from a small model.
 * Content is a pure function of file id, version and position, so a model needs no copy of the
 * data, only those numbers, the length and the punched stretches. start() gives each Writer its
 * own thread, which alone touches that Writer's files and models until stop() joins it. Counters
 * are atomic, while the mutex guards the error list and pairs with the condition variable that
 * wait_for() sleeps on. verify_all() reads the models without a lock, so call it after stop().
 */
#include "checked_writers.h"

#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <android-base/stringprintf.h>
#include <android-base/unique_fd.h>

using android::base::StringPrintf;
using android::base::unique_fd;

namespace vorta_test {

namespace {

const size_t kBlock = 4096;

enum WriteMode { WRITE_BUFFERED, WRITE_DIRECT, WRITE_MAPPED };

// What a file must hold: byte j is content_byte(id, version, j) for j below
// length.
struct FileModel {
    // Hard links to one file: up to three paths that share the same content, so a change through
    // one must show through the others.
    std::vector<std::string> names;
    uint64_t id = 0;
    uint32_t version = 0;
    uint64_t length = 0;
    // Chosen at creation and used again by each full rewrite; appends ignore it and use plain
    // buffered writes.
    WriteMode mode = WRITE_BUFFERED;
    // Stretches punched out since the last rewrite: they read as zeros.
    std::vector<std::pair<uint64_t, uint64_t>> holes;  // offset, length
};

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Makes eight bytes from each mixed word, picked by absolute position, so any chunking gives the
// same bytes. With offset 13 the first word is number 1 and supplies its bytes 5 to 7 (positions
// 13 to 15), then word 2 starts at position 16.
void fill_content(uint64_t id, uint32_t version, uint64_t offset, uint8_t* out, size_t len) {
    for (size_t i = 0; i < len;) {
        uint64_t pos = offset + i;
        uint64_t word = mix(id * 0x100000001B3ULL ^ ((uint64_t)version << 48) ^ (pos / 8));
        for (size_t b = pos % 8; b < 8 && i < len; b++, i++) out[i] = (uint8_t)(word >> (b * 8));
    }
}

// What the file holds from `offset`: the content, with punched stretches
// zeroed.
void expected_bytes(const FileModel& f, uint64_t offset, uint8_t* out, size_t len) {
    fill_content(f.id, f.version, offset, out, len);
    // Each hole is clipped to the window asked for. A hole at 61440 of 8192 bytes, seen through a
    // window of 65536 bytes from 0, zeroes 61440 to 65535; the window from 65536 zeroes the other
    // 4096 bytes. Overlapping holes do no harm, since zeroing twice changes nothing.
    for (const auto& h : f.holes) {
        uint64_t first = std::max(h.first, offset);
        uint64_t last = std::min(h.first + h.second, offset + len);
        if (first < last) memset(out + (first - offset), 0, (size_t)(last - first));
    }
}

}  // namespace

// State of one writer, used without a lock because a single thread owns it while the writers run.
// It outlives the thread, so a later start() goes on with the same files and models.
struct CheckedWriters::Writer {
    unsigned index = 0;
    std::string dir;
    std::mt19937_64 rng;
    std::vector<FileModel> files;
    uint64_t next_id = 1;
    unsigned next_name = 0;
};

CheckedWriters::CheckedWriters(const Options& options) : options_(options) {
    mkdir(options_.dir.c_str(), 0755);
    for (unsigned i = 0; i < options_.writers; i++) {
        auto w = std::make_unique<Writer>();
        w->index = i;
        w->dir = options_.dir + "/w" + std::to_string(i);
        // Each writer gets its own random sequence: seed 1 gives 1000, 1001, 1002 for the first
        // three, so a writer's choices do not depend on how the threads interleave.
        w->rng.seed(options_.seed * 1000 + i);
        mkdir(w->dir.c_str(), 0755);
        writers_.push_back(std::move(w));
    }
}

CheckedWriters::~CheckedWriters() { stop(); }

// Call stop() before starting again, or two threads would share one Writer. The raw pointer is
// copied into the lambda because the loop variable is gone by the time the thread runs.
void CheckedWriters::start() {
    stop_ = false;
    for (auto& w : writers_) threads_.emplace_back([this, p = w.get()] { run(p); });
}

// A writer looks at the flag only between operations, so the join also waits for the operation and
// the pacing sleep in hand. Clearing the threads lets the destructor call this again after an
// explicit stop.
void CheckedWriters::stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
}

std::vector<std::string> CheckedWriters::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

void CheckedWriters::fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the first 100 errors, so a failure that repeats in a tight loop cannot grow the list
    // without end.
    if (errors_.size() < 100) errors_.push_back(what);
    progress_.notify_all();
}

bool CheckedWriters::wait_for(uint64_t operations, uint64_t reads) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An error ends the wait at once, so a broken writer does not cost the whole time limit. Only
    // running out of time adds a test failure here; on an error the caller gets false and reads
    // errors().
    bool done = progress_.wait_for(lock, std::chrono::seconds(kRunLimitSeconds), [&] {
        return !errors_.empty() || (operations_ >= operations && reads_checked_ >= reads);
    });
    if (!done)
        ADD_FAILURE() << "the writers did " << operations_ << " operations (" << reads_checked_
                      << " read-backs), not " << operations << " (" << reads << "), in "
                      << kRunLimitSeconds << " s";
    return done && errors_.empty();
}

namespace {

bool write_model(const std::string& path, const FileModel& f, bool create, std::string* why) {
    // Creation demands a new path, so an existing file is an error. A rewrite opens without
    // truncating, which leaves the old blocks to be overwritten in place and any longer tail to
    // ftruncate.
    int flags = O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
    if (f.mode == WRITE_DIRECT) flags |= O_DIRECT;
    // A shared mapping that is readable and writable needs a descriptor open for both.
    if (f.mode == WRITE_MAPPED) flags = (flags & ~O_WRONLY) | O_RDWR;
    unique_fd fd(open(path.c_str(), flags, 0644));
    if (fd < 0) {
        *why = StringPrintf("open %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (f.mode == WRITE_MAPPED) {
        // The size is set before mapping, because touching mapped pages beyond the end of the file
        // raises SIGBUS. An empty file stops there, as mmap refuses a zero length.
        if (ftruncate(fd.get(), (off_t)f.length) != 0) {
            *why = StringPrintf("ftruncate %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        if (f.length == 0) return true;
        void* map = mmap(nullptr, f.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (map == MAP_FAILED) {
            *why = StringPrintf("mmap %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        fill_content(f.id, f.version, 0, static_cast<uint8_t*>(map), f.length);
        bool ok = msync(map, f.length, MS_SYNC) == 0;
        munmap(map, f.length);
        if (!ok) *why = StringPrintf("msync %s: %s", path.c_str(), strerror(errno));
        return ok;
    }
    // Direct writes need whole blocks from an aligned buffer, so the length is rounded up: 5000
    // bytes become 8192. The ftruncate at the end cuts the file back to 5000, and also drops what
    // a longer earlier version left.
    size_t padded = f.mode == WRITE_DIRECT ? (f.length + kBlock - 1) / kBlock * kBlock : f.length;
    void* buf = nullptr;
    if (posix_memalign(&buf, kBlock, padded ? padded : kBlock) != 0) return false;
    std::unique_ptr<void, decltype(&free)> owner(buf, free);
    fill_content(f.id, f.version, 0, static_cast<uint8_t*>(buf), padded);
    for (size_t done = 0; done < padded;) {
        ssize_t n = pwrite(fd.get(), static_cast<uint8_t*>(buf) + done, padded - done, (off_t)done);
        if (n <= 0) {
            *why = StringPrintf("write %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        done += (size_t)n;
    }
    if (ftruncate(fd.get(), (off_t)f.length) != 0) {
        *why = StringPrintf("ftruncate %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Compares the file at `path` with its model; empty when it matches.
std::string check_file(const std::string& path, const FileModel& f, uint64_t* checked) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd < 0) return StringPrintf("open %s for reading: %s", path.c_str(), strerror(errno));
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || (uint64_t)st.st_size != f.length)
        return StringPrintf("%s holds %lld bytes, %llu were written", path.c_str(),
                            (long long)st.st_size, (unsigned long long)f.length);
    std::vector<uint8_t> got(1 << 16), want(1 << 16);
    for (uint64_t off = 0; off < f.length;) {
        size_t len = (size_t)std::min<uint64_t>(got.size(), f.length - off);
        ssize_t n = pread(fd.get(), got.data(), len, (off_t)off);
        if (n <= 0) return StringPrintf("read %s: %s", path.c_str(), strerror(errno));
        // Only the bytes pread returned are compared; after a short read the next round carries on
        // from there.
        expected_bytes(f, off, want.data(), (size_t)n);
        if (memcmp(got.data(), want.data(), (size_t)n) != 0) {
            // Cannot run past the buffer, since memcmp has just found a difference.
            size_t i = 0;
            while (got[i] == want[i]) i++;
            return StringPrintf("%s byte %llu reads %02x, %02x was written", path.c_str(),
                                (unsigned long long)off + i, got[i], want[i]);
        }
        off += (uint64_t)n;
        *checked += (uint64_t)n;
    }
    return "";
}

}  // namespace

// One turn of the loop is one operation: pick it, do it on disk, then bring the model in line,
// count it and sleep to keep the rate. A failed step usually goes through fail() and starts the
// next turn without being counted.
void CheckedWriters::run(Writer* w) {
    auto begin = std::chrono::steady_clock::now();
    uint64_t written = 0, reported = 0;
    uint64_t checked = 0;
    std::string why;
    auto new_name = [w] { return w->dir + "/f" + std::to_string(w->next_name++); };
    while (!stop_) {
        unsigned pick = (unsigned)(w->rng() % 100);
        // Below 25 a file is created, unless the writer is at its limit; then the pick falls
        // through to the append branch. Other branches fall through likewise: a fourth name
        // becomes an unlink, and a punch in a file of two blocks or less becomes a read-back.
        if (w->files.empty() || (pick < 25 && w->files.size() < options_.max_files)) {
            FileModel f;
            // The writer's index sits above bit 40, so files of different writers never share an
            // id and misplaced blocks show up as wrong bytes.
            f.id = ((uint64_t)w->index << 40) | w->next_id++;
            f.version = 1;
            f.length = 1 + w->rng() % ((uint64_t)options_.max_file_kib * 1024);
            unsigned mode = (unsigned)(w->rng() % 10);
            f.mode = mode < 7 ? WRITE_BUFFERED : mode < 9 ? WRITE_DIRECT : WRITE_MAPPED;
            f.names.push_back(new_name());
            if (!write_model(f.names[0], f, true, &why)) {
                fail(why);
                continue;
            }
            written += f.length;
            w->files.push_back(f);
        } else {
            size_t at = (size_t)(w->rng() % w->files.size());
            FileModel& f = w->files[at];
            const std::string& name = f.names[w->rng() % f.names.size()];
            if (pick < 40) {  // append
                uint64_t add = 1 + w->rng() % 65536;
                std::vector<uint8_t> buf((size_t)add);
                // Continues the same id and version from the old end, so the whole file still
                // follows one formula. Holes lie below the old length, so none covers the new
                // bytes.
                fill_content(f.id, f.version, f.length, buf.data(), buf.size());
                unique_fd fd(open(name.c_str(), O_WRONLY | O_CLOEXEC));
                if (fd < 0 || pwrite(fd.get(), buf.data(), buf.size(), (off_t)f.length) !=
                                      (ssize_t)buf.size()) {
                    fail(StringPrintf("append %s: %s", name.c_str(), strerror(errno)));
                    continue;
                }
                f.length += add;
                written += add;
            } else if (pick < 50) {  // truncate
                // The new length is below the old one and may be 0; the test for an empty file
                // avoids a division by zero.
                uint64_t to = f.length ? w->rng() % f.length : 0;
                if (truncate(name.c_str(), (off_t)to) != 0) {
                    fail(StringPrintf("truncate %s: %s", name.c_str(), strerror(errno)));
                    continue;
                }
                f.length = to;
                // Holes past the end went with it; appends write what follows.
                std::vector<std::pair<uint64_t, uint64_t>> kept;
                // A hole across the new end is shortened: one at 8192 of 8192 bytes, cut at 12288,
                // keeps 4096. Without this, a later append there would be expected to read as
                // zeros.
                for (const auto& h : f.holes)
                    if (h.first < to) kept.push_back({h.first, std::min(h.second, to - h.first)});
                f.holes.swap(kept);
            } else if (pick < 60) {  // rewrite from scratch
                // A new version changes the expected content, so bytes left over from the earlier
                // one are told apart. The holes go too, because the rewrite fills the whole
                // length.
                f.version++;
                f.holes.clear();
                f.length = 1 + w->rng() % ((uint64_t)options_.max_file_kib * 1024);
                if (!write_model(name, f, false, &why)) {
                    fail(why);
                    continue;
                }
                written += f.length;
            } else if (pick < 66) {  // rename
                std::string to = new_name();
                for (auto& n : f.names)
                    if (n == name) {
                        if (rename(name.c_str(), to.c_str()) != 0) {
                            fail(StringPrintf("rename %s: %s", name.c_str(), strerror(errno)));
                            break;
                        }
                        n = to;
                        break;
                    }
            } else if (pick < 70 && f.names.size() < 3) {  // another name
                std::string to = new_name();
                if (link(name.c_str(), to.c_str()) != 0) {
                    fail(StringPrintf("link %s: %s", name.c_str(), strerror(errno)));
                    continue;
                }
                f.names.push_back(to);
            } else if (pick < 78) {  // unlink one name
                // A copy, because name refers into the vector the loop below erases from.
                std::string gone = name;
                if (unlink(gone.c_str()) != 0) {
                    fail(StringPrintf("unlink %s: %s", gone.c_str(), strerror(errno)));
                    continue;
                }
                for (size_t i = 0; i < f.names.size(); i++)
                    if (f.names[i] == gone) {
                        f.names.erase(f.names.begin() + (long)i);
                        break;
                    }
                // With the last name gone the file is gone, so its model goes too. This leaves f
                // dangling, and nothing after it in this turn may use it.
                if (f.names.empty()) w->files.erase(w->files.begin() + (long)at);
            } else if (pick < 84 && f.length > 2 * kBlock) {  // punch a hole
                // Counts whole blocks only, so a hole never reaches past the file's length. For
                // 20000 bytes that is 4 blocks; starting at block 3 leaves room for one. A hole
                // spans at most 16 blocks.
                uint64_t blocks = f.length / kBlock;
                uint64_t first = w->rng() % blocks;
                uint64_t count = 1 + w->rng() % std::min<uint64_t>(blocks - first, 16);
                unique_fd fd(open(name.c_str(), O_WRONLY | O_CLOEXEC));
                if (fd < 0 || fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                        (off_t)(first * kBlock), (off_t)(count * kBlock)) != 0) {
                    fail(StringPrintf("punch %s: %s", name.c_str(), strerror(errno)));
                    continue;
                }
                f.holes.push_back({first * kBlock, count * kBlock});
            } else {  // read back
                std::string error = check_file(name, f, &checked);
                if (!error.empty()) {
                    fail(error);
                    continue;
                }
                reads_checked_++;
            }
        }
        {
            // Under the lock, so that a waiter cannot miss the notice.
            std::lock_guard<std::mutex> lock(mutex_);
            operations_++;
        }
        progress_.notify_all();
        // Adds only what is new since the last report, as written is this thread's running total.
        written_ += written - reported;
        reported = written;
        // Keep to the rate: the next operation waits until the bytes written
        // so far are due.
        double due = (double)written / (double)options_.bytes_per_second;
        // At 2 MiB per second, 1 MiB written is due at 0.5 s; if 0.2 s have passed, the writer
        // sleeps 0.3 s. Operations that write no data add nothing to the time due.
        double spent =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (due > spent) usleep((useconds_t)((due - spent) * 1e6));
    }
    // Added once, when the writer ends, so bytes_checked() does not include its read-backs while
    // it still runs.
    checked_ += checked;
}

bool CheckedWriters::verify_all(std::string* why) {
    uint64_t checked = 0;
    for (auto& w : writers_)
        for (const FileModel& f : w->files)
            for (const std::string& name : f.names) {
                // Every hard link is read separately, so a file with three names is checked, and
                // counted, three times. The first mismatch ends the check.
                std::string error = check_file(name, f, &checked);
                if (!error.empty()) {
                    *why = error;
                    return false;
                }
            }
    checked_ += checked;
    return true;
}

}  // namespace vorta_test
