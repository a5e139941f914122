// What the fuzz targets share: a private scratch directory, whole-file
// writes and a silent Android log. Each target checks its parser against a
// reference of its own and aborts, with a line saying what differed, when
// they disagree; libFuzzer then keeps the input.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <android/log.h>

#include "logging/log.h"

namespace vorta_fuzz {

// A fresh directory for this process, in $VORTA_FUZZ_SCRATCH (which
// tools/fuzz.sh sets and removes afterwards), else in memory where that is
// possible: the targets write files on every input.
inline std::string scratch_dir(const char* name) {
    const char* base = getenv("VORTA_FUZZ_SCRATCH");
    if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/vorta-fuzz-" + name + ".XXXXXX";
    if (!mkdtemp(&dir[0])) {
        perror("mkdtemp");
        abort();
    }
    return dir;
}

inline void write_file(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "we");
    if (!f || fwrite(content.data(), 1, content.size(), f) != content.size() || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

inline void drop_android_line(const struct __android_logger_data*, const char*) {}

// The Android log, which some parsers write to directly, says nothing.
inline void silence_android_log() { __android_log_set_logger(drop_android_line); }

// The run's logger writes nothing. It still keeps the lines of a run, so an
// input that logs may allocate what a later one frees: the targets that log
// through it run without libFuzzer's leak check (their .flags file).
inline void quiet_logger() {
    vorta::log.logLevel = 100;  // above every priority
    vorta::log.logToAndroidLoggingSystem(true);
    silence_android_log();
}

#define FUZZ_CHECK(cond, ...)                                                        \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                            \
            fprintf(stderr, "\n");                                                   \
            abort();                                                                 \
        }                                                                            \
    } while (0)

}  // namespace vorta_fuzz
