// Writers that keep a filesystem busy while a run works on it, and check
// every byte they read back: each creates, appends, truncates, rewrites,
// renames, hard-links and deletes files of its own, paced to a rate that
// keeps the partition from filling (some through O_DIRECT, some through a
// shared mapping), keeps a model of what each file must hold, and reads
// files back to compare them with it. A test orders its steps by the work
// they counted (wait_for), never by how long they ran.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorta_test {

class CheckedWriters {
  public:
    struct Options {
        std::string dir;  // made if missing; each writer works below it
        unsigned writers = 3;
        uint64_t bytes_per_second = 2u << 20;  // per writer
        unsigned max_file_kib = 256;
        unsigned max_files = 64;  // per writer
        unsigned seed = 1;
    };

    explicit CheckedWriters(const Options& options);
    ~CheckedWriters();
    CheckedWriters(const CheckedWriters&) = delete;
    CheckedWriters& operator=(const CheckedWriters&) = delete;

    void start();
    // Stops and joins the writers.
    void stop();
    // Reads every file the writers left and compares it with their model.
    bool verify_all(std::string* why);

    uint64_t bytes_written() const { return written_; }
    // Operations done, each as asked, and of those the read-backs that
    // matched the model.
    uint64_t operations() const { return operations_; }
    uint64_t reads_checked() const { return reads_checked_; }
    uint64_t bytes_checked() const { return checked_; }
    // Waits until the writers have done `operations` operations, of which
    // `reads` were matching read-backs; false when a writer met an error
    // first (see errors()), or the writers did not get there within the run
    // limit (which fails the test).
    bool wait_for(uint64_t operations, uint64_t reads);
    // What the writers saw go wrong: a read that did not give the bytes
    // written, or an operation that failed without reason.
    std::vector<std::string> errors() const;

  private:
    struct Writer;
    void run(Writer* w);
    void fail(const std::string& what);

    Options options_;
    std::vector<std::unique_ptr<Writer>> writers_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> operations_{0};
    std::atomic<uint64_t> checked_{0};
    std::atomic<uint64_t> reads_checked_{0};
    mutable std::mutex mutex_;
    std::condition_variable progress_;
    std::vector<std::string> errors_;
};

}  // namespace vorta_test
