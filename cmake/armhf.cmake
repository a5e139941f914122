# Cross build for 32-bit ARM (armhf) on a Debian 12 x86_64 host, with the
# libraries from Debian's armhf multiarch packages and libext2fs's
# development files from the private prefix that tools/setup_armhf.sh
# unpacks. ctest runs the test binaries as ARM code under qemu-user.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes at every std::map and std::vector instantiation that GCC 7.1
# changed how some aggregates are passed on ARM. That matters only when
# linking code built by compilers older than 7.1, which nothing here is.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

if(DEFINED ENV{VORTA_ARMHF_PREFIX})
  set(VORTA_ARMHF_PREFIX $ENV{VORTA_ARMHF_PREFIX})
else()
  set(VORTA_ARMHF_PREFIX /opt/vorta-armhf)
endif()
# try_compile projects read the toolchain file again and must see the same.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORTA_ARMHF_PREFIX)

# Multiarch puts the ARM libraries in /usr/lib/arm-linux-gnueabihf of the
# host itself, which CMAKE_LIBRARY_ARCHITECTURE selects; the roots add the
# cross compiler's own tree and the private prefix. Programs that run
# during the build (pkg-config, the test tools) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf ${VORTA_ARMHF_PREFIX}/usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Only the ARM .pc files, the private prefix's first: the host's
# /usr/include/ext2fs/ext2_types.h is generated for 64-bit longs, and the
# prefix's -I must win over it. The triplet's pkg-config knows which
# directories are the ARM system ones and leaves them off the flags.
find_program(PKG_CONFIG_EXECUTABLE NAMES arm-linux-gnueabihf-pkg-config pkg-config)
set(ENV{PKG_CONFIG_LIBDIR}
    "${VORTA_ARMHF_PREFIX}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The binaries use the armhf multiarch loader and libraries installed on the
# host (/lib/ld-linux-armhf.so.3, /usr/lib/arm-linux-gnueabihf and the
# rpath to its android/ directory), so qemu needs no prefix. Without
# libc6:armhf only the cross compiler's copy of the loader exists.
find_program(VORTA_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
if(EXISTS /lib/ld-linux-armhf.so.3)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORTA_QEMU_ARM})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORTA_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()
