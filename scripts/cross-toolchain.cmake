# Cross build for Linux arm64 with Debian's cross compiler against the arm64
# sysroot that scripts/arm64.sh extracts; programs run under qemu-user.
#   -DVANTREL_ARM64_SYSROOT=<dir>   (scripts/arm64.sh passes it)
if(NOT VANTREL_ARM64_SYSROOT)
  set(VANTREL_ARM64_SYSROOT "$ENV{VANTREL_ARM64_SYSROOT}")
endif()
# Seen by the compiler checks' own projects too.
set(ENV{VANTREL_ARM64_SYSROOT} "${VANTREL_ARM64_SYSROOT}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${VANTREL_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${VANTREL_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64-static;-L;${VANTREL_ARM64_SYSROOT}")
# pkg-config (Clipper) reads the sysroot's files.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VANTREL_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${VANTREL_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VANTREL_ARM64_SYSROOT}/usr/share/pkgconfig")
# The sysroot's shared libraries link against each other through absolute
# paths inside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${VANTREL_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,${VANTREL_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
