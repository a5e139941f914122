// System properties with the device library's interface. On Android these
// come from libcutils; on Linux from our own persistent store (one file per
// property in a directory, written atomically), so values outlive the process.
//
// This is the only place that tells the two apart: the build leaves the
// Linux store (properties_linux.cpp) out of the Android binary, and every
// caller includes this header and sees the same three calls either way.
#pragma once

#include <stdint.h>

#if defined(__ANDROID__)

#include <cutils/properties.h>

#else

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

extern "C" {
// Copies the value of `key` (or `default_value` when it is unset) into
// `value`, which holds PROPERTY_VALUE_MAX bytes; returns the length.
int property_get(const char* key, char* value, const char* default_value);
// The value parsed as a decimal integer, `default_value` when unset or not a
// number or out of range.
int32_t property_get_int32(const char* key, int32_t default_value);
// Stores `value` (at most PROPERTY_VALUE_MAX - 1 bytes); 0 on success, -1 on
// failure.
int property_set(const char* key, const char* value);
}

namespace vorta {
// Directory of the Linux store: $VORTA_PROPERTY_DIR or /var/lib/vorta/properties.
const char* property_store_dir();
}  // namespace vorta

#endif  // __ANDROID__
