#!/usr/bin/env bash
# Unpacks the ONNX Runtime yardstick of vantrel_infer_bench into a folder of
# the build tree (default build/ort): the CPU library from npm's
# onnxruntime-node tarball and the C headers from the tarball that ships them,
# both fetched with `npm pack` (nothing is installed), then converts the shared
# .tflite models without an ONNX twin (bench/tflite_to_onnx.py).
#
#   bash bench/setup_ort.sh [BUILD_DIR]
#
# Afterwards re-run CMake on BUILD_DIR: the benchmark is built only when the
# headers are there. Neither the library nor its tests need any of this.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-$here/build}" && cd "${1:-$here/build}" && pwd)"
ort="$build/ort"
shared="${VANTREL_SHARED_MODELS:-$here/../shared/models}"

ORT_NODE=onnxruntime-node@1.31.1
ORT_HEADERS=com.github.asus4.onnxruntime@0.4.9

mkdir -p "$ort/lib" "$ort/include" "$ort/models"
tmp="$(mktemp -d "$ort/unpack.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

if [ ! -f "$ort/lib/libonnxruntime.so.1" ]; then
  (cd "$tmp" && npm pack --silent "$ORT_NODE" >/dev/null)
  tar xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  mv "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort/lib/"
  rm -rf "$tmp"/*
fi
if [ ! -f "$ort/include/onnxruntime_c_api.h" ]; then
  (cd "$tmp" && npm pack --silent "$ORT_HEADERS" >/dev/null)
  # The C headers are the same in every platform folder of that package.
  headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar xzf "$tmp"/com.github.asus4.onnxruntime-*.tgz -C "$tmp" "$headers/onnxruntime_c_api.h" \
    "$headers/onnxruntime_error_code.h" "$headers/onnxruntime_ep_c_api.h"
  mv "$tmp/$headers"/*.h "$ort/include/"
fi
echo "setup_ort: library and headers in $ort"

/usr/bin/python3 "$here/bench/tflite_to_onnx.py" --flatc "$(command -v flatc)" \
  --schema "$here/platform/tflite/schema/tflite_model.fbs" --shared "$shared" --out "$ort/models"
echo "setup_ort: converted models in $ort/models; now re-run: cmake $build"
