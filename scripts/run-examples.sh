#!/usr/bin/env bash
# Builds the project, rebuilds the bundled example businesses from the shared
# model set (VANTREL_SHARED_MODELS, default ../shared/models) and runs the
# command-line runner on the example images with flags 0, 1 and 2, and the
# OCR business on the text sample and a copy of it turned by 180 degrees,
# and the face businesses (recognition of an enrolled person, enrolment).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VANTREL_BUILD_DIR:-$here/build}"
models="${VANTREL_SHARED_MODELS:-$here/../shared/models}"
bash "$here/scripts/build.sh" "$build" >/dev/null
configs="$build/examples/configs"
if [ ! -d "$models" ]; then
  echo "run-examples: the shared model set is missing: $models (set VANTREL_SHARED_MODELS)" >&2
  exit 1
fi
/usr/bin/python3 "$here/scripts/make-examples.py" --pack "$build/bin/vantrel-pack" \
  --fingerprint "$build/bin/vantrel-fingerprint" --run "$build/bin/vantrel-run" --flatc "$(command -v flatc)" \
  --schema "$here/schema/VantrelConf.fbs" --models "$models" --out "$configs"

images=()
for img in "$models/images/parrot.jpg" "$configs/parrot_copy.jpg" "$models/images/face.jpg"; do
  if [ -f "$img" ]; then images+=("$img"); else echo "run-examples: missing example image $img" >&2; fi
done
[ ${#images[@]} -gt 0 ] || exit 1

for flags in 0 1 2; do
  echo "== flags $flags: businesses classifier, similar"
  "$build/bin/vantrel-run" --config-dir "$configs" --business classifier --business similar \
    --flags "$flags" --spam "${images[@]}"
done
detect_images=()
for img in "$models/images/kite_and_cold.jpg" "$models/images/squat.bmp"; do
  if [ -f "$img" ]; then detect_images+=("$img"); else echo "run-examples: missing example image $img" >&2; fi
done
if [ ${#detect_images[@]} -gt 0 ]; then
  for flags in 1 2; do
    echo "== flags $flags: businesses detector (COCO objects), pose (joints of every person)"
    "$build/bin/vantrel-run" --config-dir "$configs" --business detector --business pose \
      --flags "$flags" "${detect_images[@]}"
  done
fi
if [ -f "$models/images/face.jpg" ]; then
  echo "== flags 1: business face_boxes (UltraFace with a detection stage)"
  "$build/bin/vantrel-run" --config-dir "$configs" --business face_boxes --flags 1 "$models/images/face.jpg"
  if [ -f "$configs/face_boxes_mnn.bin" ]; then
    echo "== flags 1: business face_boxes_mnn (the same detector as an MNN file, through the MNN engine)"
    "$build/bin/vantrel-run" --config-dir "$configs" --business face_boxes_mnn --flags 1 "$models/images/face.jpg"
  fi
fi
# Businesses that cannot load are named on standard error and answer with
# their code in their member; the runner then exits with status 3.
echo "== flags 1: businesses classifier, unfinished (sign without implementation), absent (no file)"
status=0
"$build/bin/vantrel-run" --config-dir "$configs" --business classifier --business unfinished --business absent \
  --flags 1 "${images[0]}" || status=$?
if [ "$status" -ne 3 ]; then
  echo "run-examples: expected exit status 3 for the businesses that cannot load, got $status" >&2
  exit 1
fi

if [ -f "$configs/ocr.bin" ]; then
  for flags in 1 2; do
    echo "== flags $flags: business ocr on ppocr_sample.jpg and a copy turned by 180 degrees"
    "$build/bin/vantrel-run" --config-dir "$configs" --business ocr --flags "$flags" \
      "$models/images/ppocr_sample.jpg" "$configs/ppocr_sample_turned.png"
  done
fi

if [ -f "$configs/qrcode.bin" ]; then
  qr_images=()
  for img in "$models/images/qr_hello.png" "$models/images/qr_small.png" "$models/images/qr_utf8.png" \
             "$configs/qr_photo.png" "$configs/qr_small_soft.png"; do
    if [ -f "$img" ]; then qr_images+=("$img"); else echo "run-examples: missing example image $img" >&2; fi
  done
  echo "== flags 2: business qrcode (the three QR images, a code on a 1280x720 photograph, a small soft code read after super-resolution)"
  "$build/bin/vantrel-run" --config-dir "$configs" --business qrcode --flags 2 "${qr_images[@]}"
fi
if [ -f "$configs/faces.bin" ]; then
  echo "== flags 1: business faces (\"grace\" enrolled) on grace_hopper.bmp, a crop of it and face.jpg"
  "$build/bin/vantrel-run" --config-dir "$configs" --business faces --flags 1 \
    "$models/images/grace_hopper.bmp" "$configs/grace_crop.jpg" "$models/images/face.jpg"
fi
if [ -f "$configs/recommend.bin" ]; then
  echo "== flags 1: business recommend: the first frame enrols the face under a new identity, the next frames know it"
  "$build/bin/vantrel-run" --config-dir "$configs" --business recommend --flags 1 \
    "$models/images/grace_hopper.bmp" "$configs/grace_crop.jpg" "$models/images/face.jpg" "$models/images/face.jpg"
fi
