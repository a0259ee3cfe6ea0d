#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the tools need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git ninja-build
  clang libclang-rt-14-dev
  libopencv-dev libopencv-contrib-dev libtbb-dev
  flatbuffers-compiler flatbuffers-compiler-dev libflatbuffers-dev
  rapidjson-dev libpolyclipping-dev
  openjdk-17-jdk-headless default-jdk-headless
  libxnnpack-dev libpthreadpool-dev libcpuinfo-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libyuv-dev libjpeg-dev
  python3 python3-onnx python3-numpy python3-flatbuffers python3-opencv
  python3-dev pybind11-dev python3-pytest python3-distributed
  qrencode
  fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
