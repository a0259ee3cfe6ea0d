#!/usr/bin/env bash
# Builds the project and runs the whole test suite through CTest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VANTREL_BUILD_DIR:-$here/build}"
bash "$here/scripts/build.sh" "$build"
jobs="${VANTREL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
[ "$jobs" -gt 8 ] && jobs=8
ctest --test-dir "$build" -j "$jobs" --output-on-failure
