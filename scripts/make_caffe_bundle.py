#!/usr/bin/python3
"""Packs a Caffe network text and its weights into one Caffe bundle file.

    /usr/bin/python3 scripts/make_caffe_bundle.py net.prototxt net.caffemodel out.bundle

Layout (little-endian): b"VTCAFFE1", uint32 text length, uint32 weights
length, the text, the weights. The same format as Vantrel::packCaffeBundle
(platform/mnn/include/VTCaffeBundle.h).
"""
import struct
import sys


def pack(prototxt: bytes, caffemodel: bytes) -> bytes:
    if not prototxt or len(prototxt) > 0xFFFFFFFF or len(caffemodel) > 0xFFFFFFFF:
        raise ValueError("network text must be non-empty and both parts below 4 GiB")
    return b"VTCAFFE1" + struct.pack("<II", len(prototxt), len(caffemodel)) + prototxt + caffemodel


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        text = f.read()
    with open(argv[2], "rb") as f:
        weights = f.read()
    with open(argv[3], "wb") as f:
        f.write(pack(text, weights))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
