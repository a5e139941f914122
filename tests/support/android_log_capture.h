// Collects what the process writes to the Android log, so a test can check
// the diagnostics that bypass the run's own log.
#pragma once

#include <string>
#include <vector>

namespace vorta_test {

struct AndroidLogLine {
    int priority;
    std::string tag;
    std::string message;
};

// While one lives, every priority reaches it and nothing goes to standard
// error; the default logger is put back when it ends. One at a time. Where
// liblog has no hook for it (a device before API 30) nothing is captured.
class AndroidLogCapture {
  public:
    static bool available();

    AndroidLogCapture();
    ~AndroidLogCapture();
    AndroidLogCapture(const AndroidLogCapture&) = delete;
    AndroidLogCapture& operator=(const AndroidLogCapture&) = delete;

    const std::vector<AndroidLogLine>& lines() const;
    // Whether a line of this tag has exactly this message (and priority,
    // when one is given).
    bool has(const std::string& tag, const std::string& message, int priority = -1) const;
    void clear();
};

}  // namespace vorta_test

// Declares a capture named `name`, or skips the test where none is possible.
#define CAPTURE_ANDROID_LOG(name)                                           \
    if (!vorta_test::AndroidLogCapture::available())                        \
        GTEST_SKIP() << "this liblog lets no test capture the Android log"; \
    vorta_test::AndroidLogCapture name
