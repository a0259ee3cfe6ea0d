#!/usr/bin/env bash
# Sanitizer builds: the whole suite under ASan+UBSan (with gcc, then with
# clang, whose UBSan instruments more) and under TSan.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${VANTREL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
[ "$jobs" -gt 8 ] && jobs=8
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

bash "$here/scripts/build.sh" "$here/build-asan" -DVANTREL_SANITIZE=address -DVANTREL_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir "$here/build-asan" -j "$jobs" --output-on-failure -E "${VANTREL_ASAN_EXCLUDE:-^$}"

CC=clang CXX=clang++ bash "$here/scripts/build.sh" "$here/build-asan-clang" -DVANTREL_SANITIZE=address \
  -DVANTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir "$here/build-asan-clang" -j "$jobs" --output-on-failure -E "${VANTREL_ASAN_EXCLUDE:-^$}"

bash "$here/scripts/build.sh" "$here/build-tsan" -DVANTREL_SANITIZE=thread -DVANTREL_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$here/build-tsan" -j "$jobs" --output-on-failure
