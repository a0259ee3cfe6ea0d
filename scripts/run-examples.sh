#!/usr/bin/env bash
# Builds the project and runs the command-line runner on the bundled examples.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VANTREL_BUILD_DIR:-$here/build}"
models="${VANTREL_SHARED_MODELS:-$here/../shared/models}"
bash "$here/scripts/build.sh" "$build" >/dev/null
images=()
for img in parrot.jpg face.jpg; do
  if [ -f "$models/images/$img" ]; then images+=("$models/images/$img"); fi
done
if [ ${#images[@]} -eq 0 ]; then
  echo "run-examples: no example images found under $models/images (set VANTREL_SHARED_MODELS)" >&2
  exit 1
fi
run="$build/bin/vantrel-run"
configs="$build/examples/configs"
for flags in 0 1 2; do
  echo "== flags $flags: businesses unfinished, absent"
  "$run" --config-dir "$configs" --business unfinished --business absent --flags "$flags" --spam "${images[@]}"
done
