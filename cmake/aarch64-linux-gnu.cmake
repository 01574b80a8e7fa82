# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu and
# the arm64 libraries installed through multiarch (scripts/cross-aarch64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZELCAM_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${ZELCAM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZELCAM_CROSS_TRIPLE}-g++)

# Multiarch keeps the arm64 libraries under /usr/lib/aarch64-linux-gnu and
# shares /usr/include; the compiler's own sysroot is /usr/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZELCAM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${ZELCAM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the arm64 .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZELCAM_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test binaries run (and GoogleTest lists its tests) under qemu-user when it
# is installed; the loader and libc come from the cross compiler's sysroot.
find_program(ZELCAM_QEMU_AARCH64 qemu-aarch64-static)
if(ZELCAM_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELCAM_QEMU_AARCH64} -L /usr/${ZELCAM_CROSS_TRIPLE})
endif()
