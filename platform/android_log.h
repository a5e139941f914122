// The Android log. On Android the device's liblog; on Linux Debian's build of
// the same library, which writes logcat-style lines to standard error.
#pragma once

#include <android/log.h>
