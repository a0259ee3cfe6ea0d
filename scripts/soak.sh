#!/usr/bin/env bash
# Soaks of shared handles for longer than the suite's short form: the tests
# SoakTest.* (tests/soak_test.cpp: the small businesses on sixteen threads,
# the real detector, pose, face, recommend, OCR and QR businesses on six) for
# VANTREL_SOAK_SECONDS each (default 300) in the plain build and, unless
# VANTREL_SOAK_BUILDS says otherwise, in the ASan and TSan builds of
# scripts/sanitize.sh (built here if missing).
#   VANTREL_SOAK_BUILDS  builds to use, from "plain asan tsan" (default all three)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VANTREL_SOAK_SECONDS="${VANTREL_SOAK_SECONDS:-300}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp}"
for kind in ${VANTREL_SOAK_BUILDS:-plain asan tsan}; do
  case "$kind" in
    plain) dir="$here/build"; args=() ;;
    asan) dir="$here/build-asan"; args=(-DVANTREL_SANITIZE=address -DVANTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    tsan) dir="$here/build-tsan"; args=(-DVANTREL_SANITIZE=thread -DVANTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    *) echo "soak: unknown build $kind" >&2; exit 2 ;;
  esac
  bash "$here/scripts/build.sh" "$dir" "${args[@]}" >/dev/null
  echo "soak: $kind build, ${VANTREL_SOAK_SECONDS}s"
  log="$dir/soak.log"
  set +e
  "$dir/tests/vantrel_tests" --gtest_filter='SoakTest.*' > "$log" 2>&1
  rc=$?
  set -e
  grep -a -E '^soak:|^\[  (PASSED|FAILED) ' "$log" || true
  if [ "$rc" -ne 0 ]; then
    grep -a -v '^VantrelKit' "$log" | tail -n 60 >&2
    echo "soak: $kind failed" >&2
    exit 1
  fi
done
