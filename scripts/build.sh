#!/usr/bin/env bash
# Configures and builds the project.
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# VANTREL_MODEL_IV selects the model chaining value; the default is the value
# the bundled examples and test fixtures are enciphered with.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
shift || true
iv="${VANTREL_MODEL_IV:-vantrel-demo-iv0}"
jobs="${VANTREL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
[ "$jobs" -gt 8 ] && jobs=8
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S "$here" -B "$build" "${gen[@]}" -DVANTREL_MODEL_IV="$iv" "$@"
cmake --build "$build" -j "$jobs"
