# Cross build for Linux arm64 or armhf with Debian's cross compiler against the
# sysroot that scripts/cross.sh extracts; programs run under qemu-user.
#   -DVANTREL_CROSS_ARCH=arm64|armhf -DVANTREL_CROSS_SYSROOT=<dir>
#   (scripts/cross.sh passes both)
foreach(_var VANTREL_CROSS_ARCH VANTREL_CROSS_SYSROOT)
  if(NOT ${_var})
    set(${_var} "$ENV{${_var}}")
  endif()
  # Seen by the compiler checks' own projects too.
  set(ENV{${_var}} "${${_var}}")
endforeach()
set(_sysroot "${VANTREL_CROSS_SYSROOT}")

set(CMAKE_SYSTEM_NAME Linux)
if(VANTREL_CROSS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(_triplet aarch64-linux-gnu)
  set(_qemu qemu-aarch64-static)
elseif(VANTREL_CROSS_ARCH STREQUAL "armhf")
  # ARMv7 with NEON, as the phones' 32-bit ABI (armeabi-v7a) has it; Debian's
  # armhf baseline leaves NEON out, so it is asked for here.
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(_triplet arm-linux-gnueabihf)
  set(_qemu qemu-arm-static)
  set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon")
  # -Wno-psabi: GCC notes on every std::vector<long long> that the 32-bit ARM
  # parameter passing changed in GCC 7.1, which concerns no code built here.
  set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -Wno-psabi")
else()
  message(FATAL_ERROR "VANTREL_CROSS_ARCH must be arm64 or armhf (got '${VANTREL_CROSS_ARCH}')")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${_triplet})
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)
set(CMAKE_SYSROOT "${_sysroot}")
set(CMAKE_FIND_ROOT_PATH "${_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The target's JDK (JNI headers, libjvm and the JVM the Java suites run on).
set(JAVA_HOME "${_sysroot}/usr/lib/jvm/java-17-openjdk-${VANTREL_CROSS_ARCH}")
set(CMAKE_CROSSCOMPILING_EMULATOR "${_qemu};-L;${_sysroot}")
# pkg-config (Clipper) reads the sysroot's files.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_sysroot}")
set(ENV{PKG_CONFIG_LIBDIR} "${_sysroot}/usr/lib/${_triplet}/pkgconfig:${_sysroot}/usr/share/pkgconfig")
# The sysroot's shared libraries link against each other through absolute
# paths inside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_sysroot}/usr/lib/${_triplet} -Wl,-rpath-link,${_sysroot}/lib/${_triplet}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
