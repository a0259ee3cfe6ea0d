#!/usr/bin/python3
"""Adapts the QR detector's Caffe network text to the rows the QR business reads.

    /usr/bin/python3 scripts/adapt_qr_detector.py IN.prototxt OUT.prototxt

The detector ends in an SSD DetectionOutput layer whose rows are
(image id, class, score, x0, y0, x1, y1). The "QRCode" detection head reads
(class, score, x0, y0, x1, y1): this script appends two layers after the
DetectionOutput layer, a Slice that drops the image-id column and an identity
Power layer, so that the network's only output is "detection_rows", shaped
[1, 1, N, 6]. Everything else, weights included, stays as it is (the
caffemodel is used unchanged).

The build writes the adapted text into the build tree (never into the
repository); scripts/make-examples.py calls this script for the example.
Exit status 1 when the text has no DetectionOutput layer or was adapted already.
"""
import re
import sys

ROWS = "detection_rows"


def detection_output_top(text):
    """The top of the (single) DetectionOutput layer, or None."""
    tops = []
    for block in re.finditer(r"\blayers?\s*\{", text):
        # The layer's own fields up to its first nested block are enough to
        # find its type and top.
        body = text[block.end():]
        depth, end = 1, 0
        for i, ch in enumerate(body):
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                if depth == 0:
                    end = i
                    break
        layer = body[:end]
        if re.search(r'\btype\s*:\s*"DetectionOutput"', layer):
            top = re.search(r'\btop\s*:\s*"([^"]+)"', layer)
            if top:
                tops.append(top.group(1))
    return tops[0] if len(tops) == 1 else None


def adapt(text):
    top = detection_output_top(text)
    if top is None:
        raise ValueError("no single DetectionOutput layer with a top")
    if re.search(r'\btop\s*:\s*"%s"' % ROWS, text):
        raise ValueError("the text already has a %s output" % ROWS)
    return text.rstrip("\n") + """
layer {
  name: "%(rows)s_slice"
  type: "Slice"
  bottom: "%(top)s"
  top: "%(rows)s_image_id"
  top: "%(rows)s_body"
  slice_param {
    axis: 3
    slice_point: 1
  }
}
layer {
  name: "%(rows)s"
  type: "Power"
  bottom: "%(rows)s_body"
  top: "%(rows)s"
}
""" % {"rows": ROWS, "top": top}


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        out = adapt(text)
    except ValueError as e:
        sys.stderr.write("adapt_qr_detector: %s: %s\n" % (argv[1], e))
        return 1
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
