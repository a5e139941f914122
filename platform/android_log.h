// The Android log. On Android the device's liblog; on Linux Debian's build of
// the same library, which writes logcat-style lines to standard error.
#pragma once

#include <android/log.h>
// __android_log_buf_write: android/log.h declares it from API 30 on, and
// log/log_id.h on every release.
#include <log/log_id.h>
