#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time on its corpora: the inputs kept in fuzz/corpus/<target> (seeds
# and every input that once failed, so each run replays them first) and the
# seeds that scripts/fuzz_seeds.py builds from the shared model set and the
# tests' fixtures.
#   VANTREL_FUZZ_SECONDS   time per target (default 60)
#   VANTREL_FUZZ_TARGETS   targets to run (default: all), e.g. "onnx caffe"
#   VANTREL_FUZZ_PARALLEL  targets run at the same time (default 4)
# A failing input is left as build-fuzz/crash-<target>-*; the script prints
# the end of that target's log and fails. The last line of each log gives the
# number of executions.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${VANTREL_FUZZ_SECONDS:-60}"
parallel="${VANTREL_FUZZ_PARALLEL:-4}"
build="$here/build-fuzz"
CC=clang CXX=clang++ bash "$here/scripts/build.sh" "$build" -DVANTREL_BUILD_FUZZ=ON -DVANTREL_SANITIZE=address \
  -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
models="${VANTREL_SHARED_MODELS:-$here/../shared/models}"
/usr/bin/python3 "$here/scripts/fuzz_seeds.py" "$build" "$models"

targets="${VANTREL_FUZZ_TARGETS:-}"
if [ -z "$targets" ]; then
  for exe in "$build"/fuzz/*_fuzz; do [ -x "$exe" ] && targets="$targets $(basename "$exe" _fuzz)"; done
fi

run_one() {
  local name="$1" exe="$build/fuzz/$1_fuzz" work="$build/corpus-$1" log="$build/fuzz-$1.log"
  local dirs=("$work")
  mkdir -p "$work"
  [ -d "$here/fuzz/corpus/$name" ] && dirs+=("$here/fuzz/corpus/$name")
  [ -d "$build/seed-$name" ] && dirs+=("$build/seed-$name")
  # The library and the runtimes log every rejected input; keep only the
  # fuzzer's own report.
  set +e
  "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3000 -print_final_stats=1 \
    -artifact_prefix="$build/crash-$name-" "${dirs[@]}" 2>&1 \
    | grep -a -v -e '^VantrelKit' -e '^MNN \[' -e '^\[[EI]\] ' -e '^\[libprotobuf ' -e '^tflite: ' > "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  return "$rc"
}

failed=()
pids=()
names=()
for name in $targets; do
  [ -x "$build/fuzz/${name}_fuzz" ] || { echo "fuzz: no target $name" >&2; exit 1; }
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
  echo "fuzz: $name for ${seconds}s"
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${names[$i]}"); fi
done
for name in "${names[@]}"; do
  runs="$(grep -E '^stat::number_of_executed_units' "$build/fuzz-$name.log" | awk '{print $2}' | tail -n 1)"
  echo "fuzz: $name: ${runs:-?} executions"
done
for name in "${failed[@]}"; do
  echo "fuzz: $name failed:" >&2
  tail -n 80 "$build/fuzz-$name.log" >&2
done
[ ${#failed[@]} -eq 0 ]
