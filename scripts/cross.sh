#!/usr/bin/env bash
# Builds the library, its tools, the Java bridge and the whole suite for a
# Debian ARM architecture with Debian's cross compiler, and runs the suite
# under qemu-user. scripts/arm64.sh and scripts/armhf.sh call it.
#   scripts/cross.sh ARCH [BUILD_DIR]    ARCH arm64 or armhf (default build-ARCH)
#
# The target's libraries (OpenCV, XNNPACK, TBB, FlatBuffers, Clipper, libjpeg,
# GoogleTest, the JDK and their dependencies) come from Debian's archive for
# ARCH, resolved by apt and extracted into BUILD_DIR/sysroot with mmdebstrap.
# They are not installed into the build machine through multiarch: on Debian 12
# the arm64 or armhf OpenCV development packages cannot be installed beside the
# amd64 ones (apt removes the amd64 OpenCV), so a sysroot keeps the machine's
# own packages untouched. The build machine's packages (scripts/install-deps.sh:
# flatc, javac, Python) and the cross tools are installed when missing; the
# sysroot is extracted once and kept until its package list changes.
#
# The Java classes are compiled by the build machine's javac (class files do
# not depend on the architecture); the JVM suites run the target's own JVM
# under the emulator, so the bridge's handles and jlong conversions are tested
# at the target's pointer width. The benchmarks are not built.
#   VANTREL_CROSS_MIRROR   Debian mirror (default http://deb.debian.org/debian)
#   VANTREL_JOBS           build and test jobs (default: processors, at most 8)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
arch="${1:?usage: scripts/cross.sh arm64|armhf [BUILD_DIR]}"
case "$arch" in
  arm64) triplet=aarch64-linux-gnu; qemu=qemu-aarch64-static ;;
  armhf) triplet=arm-linux-gnueabihf; qemu=qemu-arm-static ;;
  *) echo "cross: unknown architecture $arch (arm64 or armhf)" >&2; exit 2 ;;
esac
out="${2:-$here/build-$arch}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
sysroot="$out/sysroot"
mirror="${VANTREL_CROSS_MIRROR:-http://deb.debian.org/debian}"
jobs="${VANTREL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
[ "$jobs" -gt 8 ] && jobs=8

bash "$here/scripts/install-deps.sh"
HOST_PACKAGES=(crossbuild-essential-$arch qemu-user-static mmdebstrap)
SYSROOT_PACKAGES=(libc6-dev libstdc++-12-dev libgcc-12-dev
  libopencv-dev libopencv-contrib-dev libtbb-dev
  libflatbuffers-dev libpolyclipping-dev rapidjson-dev
  libxnnpack-dev libpthreadpool-dev libcpuinfo-dev
  libgtest-dev libgmock-dev libjpeg-dev
  openjdk-17-jdk-headless)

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

begin=$(date +%s)
stamp="$sysroot/.vantrel-packages"
want="$(printf '%s\n' "${SYSROOT_PACKAGES[@]}")"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "$arch: extracting the sysroot into $sysroot"
  rm -rf "$sysroot"
  include="$(IFS=,; echo "${SYSROOT_PACKAGES[*]}")"
  mmdebstrap --quiet --variant=extract --architectures="$arch" --include="$include" bookworm "$sysroot" "$mirror"
  # Libraries that dpkg would link through update-alternatives.
  for alt in blas lapack; do
    lib="$sysroot/usr/lib/$triplet/$alt/lib$alt.so.3"
    [ -e "$lib" ] && ln -sf "$alt/lib$alt.so.3" "$sysroot/usr/lib/$triplet/lib$alt.so.3"
  done
  printf '%s\n' "$want" > "$stamp"
fi

build="$out/build"
start=$(date +%s)
# Optimised as the host build, without debug information: that is a third of
# the compile time on CI's two processors.
cmake -S "$here" -B "$build" -G Ninja -DVANTREL_MODEL_IV="${VANTREL_MODEL_IV:-vantrel-demo-iv0}" \
  -DCMAKE_TOOLCHAIN_FILE="$here/scripts/cross-toolchain.cmake" -DVANTREL_CROSS_ARCH="$arch" \
  -DVANTREL_CROSS_SYSROOT="$sysroot" -DVANTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)
# Each test runs in its own emulated process; the suite runs them side by side.
ctest --test-dir "$build" -j "$jobs" --timeout 900 --output-on-failure
echo "$arch: sysroot in $((start - begin)) s, built in $((built - start)) s, tested in $(($(date +%s) - built)) s"
