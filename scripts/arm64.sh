#!/usr/bin/env bash
# Builds the library, its tools and its tests for Linux arm64 with Debian's
# cross compiler and runs the suite under qemu-user.
#   scripts/arm64.sh [BUILD_DIR]        (default build-arm64)
#
# The arm64 libraries (OpenCV, XNNPACK, TBB, FlatBuffers, Clipper, libjpeg, GoogleTest
# and their dependencies) come from Debian's arm64 archive, resolved by apt and
# extracted into BUILD_DIR/sysroot with mmdebstrap. They are not installed
# into the build machine through multiarch: on Debian 12 the arm64 OpenCV
# development packages cannot be installed beside the amd64 ones (apt removes
# the amd64 OpenCV), so a sysroot keeps the machine's own packages untouched.
# Host packages are installed when missing, like scripts/install-deps.sh; the
# sysroot is extracted once and kept until its package list changes.
#   VANTREL_ARM64_MIRROR   Debian mirror (default http://deb.debian.org/debian)
#   VANTREL_JOBS           build jobs (default: processors, at most 8)
# The Java bridge and its JVM tests are left out (no arm64 JVM); the
# benchmarks are not built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/build-arm64}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
sysroot="$out/sysroot"
mirror="${VANTREL_ARM64_MIRROR:-http://deb.debian.org/debian}"
jobs="${VANTREL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
[ "$jobs" -gt 8 ] && jobs=8

HOST_PACKAGES=(crossbuild-essential-arm64 qemu-user-static mmdebstrap)
SYSROOT_PACKAGES=(libc6-dev libstdc++-12-dev libgcc-12-dev
  libopencv-dev libopencv-contrib-dev libtbb-dev
  libflatbuffers-dev libpolyclipping-dev rapidjson-dev
  libxnnpack-dev libpthreadpool-dev libcpuinfo-dev
  libgtest-dev libgmock-dev libjpeg-dev)

missing=()
for p in "${HOST_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

stamp="$sysroot/.vantrel-packages"
want="$(printf '%s\n' "${SYSROOT_PACKAGES[@]}")"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "arm64: extracting the sysroot into $sysroot"
  rm -rf "$sysroot"
  include="$(IFS=,; echo "${SYSROOT_PACKAGES[*]}")"
  mmdebstrap --quiet --variant=extract --architectures=arm64 --include="$include" bookworm "$sysroot" "$mirror"
  # Libraries that dpkg would link through update-alternatives.
  for alt in blas lapack; do
    lib="$sysroot/usr/lib/aarch64-linux-gnu/$alt/lib$alt.so.3"
    [ -e "$lib" ] && ln -sf "$alt/lib$alt.so.3" "$sysroot/usr/lib/aarch64-linux-gnu/lib$alt.so.3"
  done
  printf '%s\n' "$want" > "$stamp"
fi

build="$out/build"
start=$(date +%s)
cmake -S "$here" -B "$build" -G Ninja -DVANTREL_MODEL_IV="${VANTREL_MODEL_IV:-vantrel-demo-iv0}" \
  -DCMAKE_TOOLCHAIN_FILE="$here/scripts/arm64-toolchain.cmake" -DVANTREL_ARM64_SYSROOT="$sysroot" \
  -DVANTREL_BUILD_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_JNI=ON >/dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)
# Each test runs in its own emulated process; the suite runs them side by side.
ctest --test-dir "$build" -j "$jobs" --timeout 900 --output-on-failure
echo "arm64: built in $((built - start)) s, tested in $(($(date +%s) - built)) s"
