/*
 * Gathers the lines liblog hands to a logger hook into one file-wide list, which the object's
 * methods read. The constructor empties the list before it installs the hook, and the destructor
 * hands logging to liblog's standard-error logger before it empties the list again. Built without
 * the hooks, the interface is the same but the list stays empty.
 */
#include "android_log_capture.h"

#include "platform/android_api.h"
#include "platform/android_log.h"

namespace vorta_test {

static std::vector<AndroidLogLine> g_captured;

#if VORTA_LIBLOG_HAS_LOGGER_HOOKS
static void capture(const struct __android_logger_data* data, const char* message) {
    // A null tag or message is stored as an empty string, because a std::string must not be built
    // from a null pointer.
    g_captured.push_back({data->priority, data->tag ? data->tag : "", message ? message : ""});
}

bool AndroidLogCapture::available() { return true; }

AndroidLogCapture::AndroidLogCapture() {
    g_captured.clear();
    __android_log_set_logger(capture);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

AndroidLogCapture::~AndroidLogCapture() {
    __android_log_set_logger(__android_log_stderr_logger);
    g_captured.clear();
}
#else
bool AndroidLogCapture::available() { return false; }

AndroidLogCapture::AndroidLogCapture() { g_captured.clear(); }

AndroidLogCapture::~AndroidLogCapture() { g_captured.clear(); }
#endif

const std::vector<AndroidLogLine>& AndroidLogCapture::lines() const { return g_captured; }

bool AndroidLogCapture::has(const std::string& tag, const std::string& message,
                            int priority) const {
    for (const auto& l : g_captured) {
        if (l.tag == tag && l.message == message && (priority < 0 || l.priority == priority))
            return true;
    }
    return false;
}

void AndroidLogCapture::clear() { g_captured.clear(); }

}  // namespace vorta_test
