#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time on its seed corpus.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${VANTREL_FUZZ_SECONDS:-60}"
build="$here/build-fuzz"
CC=clang CXX=clang++ bash "$here/scripts/build.sh" "$build" -DVANTREL_BUILD_FUZZ=ON -DVANTREL_SANITIZE=address \
  -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# Seeds that are not kept in the repository: the small shared .tflite models.
models="${VANTREL_SHARED_MODELS:-$here/../shared/models}"
mkdir -p "$build/seed-tflite"
for m in "$models"/tflite/*.tflite; do
  if [ -f "$m" ] && [ "$(stat -c %s "$m")" -lt 800000 ]; then cp -f "$m" "$build/seed-tflite/"; fi
done

for exe in "$build"/fuzz/*_fuzz; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe" _fuzz)"
  corpus="$here/fuzz/corpus/$name"
  [ -d "$corpus" ] || corpus="$build/seed-$name"
  work="$build/corpus-$name"
  mkdir -p "$work"
  echo "fuzz: $name for ${seconds}s"
  # The library logs every rejected input; keep only the fuzzer's own report.
  set +e
  "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3000 "$work" $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 \
    | grep -v '^VantrelKit' > "$build/fuzz-$name.log"
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then tail -n 80 "$build/fuzz-$name.log"; exit 1; fi
  grep -E "^Done" "$build/fuzz-$name.log" | tail -n 1 || true
done
