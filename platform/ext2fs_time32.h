// libext2fs as the distribution builds it for 32-bit targets, seen from code
// built with 64-bit time.
//
// The tool is built with -D_TIME_BITS=64 so that file times after 2038 and
// before 1970 can be read. Debian's armhf libraries keep the C library's
// default 32-bit time_t, and libext2fs's filesystem handle has a time_t
// member (`now`): through a 64-bit time_t every member after it
// (cluster_ratio_bits, default_bitmap_type, priv_data, ...) would be read at
// the wrong offset. On such targets this header is included before anything
// else in every unit (CMakeLists.txt), and makes ext2fs.h declare that member
// with the library's own type; the image tests check the layout against the
// library itself. No other library the tool links passes a time_t.
#pragma once

// Everything ext2fs.h takes time_t from is read first, so that the name is
// only replaced inside ext2fs.h itself.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
typedef long vorta_library_time_t;  // the C library's 32-bit time_t
#define time_t vorta_library_time_t
#include <ext2fs/ext2fs.h>
#undef time_t
#endif
