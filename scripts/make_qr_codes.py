#!/usr/bin/python3
"""Writes QR codes with hostile payloads for the tests of the QR business.

    /usr/bin/python3 scripts/make_qr_codes.py OUTDIR

For each payload, OUTDIR/qr_hostile_<n>.png holds an 8-bit-mode code of its
bytes made by qrencode (4 pixels per module, a quiet zone of 4 modules), and OUTDIR/codes.txt one line "<file> <payload hex> <expected hex>": the
expected text is the payload with every maximal ill-formed UTF-8 subsequence
replaced by U+FFFD (Python's "replace" decoding), in UTF-8. That is what the
JSON text must carry and what a Java string must hold.
"""
import os
import subprocess
import sys

PAYLOADS = [
    b'quote " backslash \\ slash / brace } bracket ] colon :',
    b"controls \x01\x02\x07\x08\t\n\r\x0b\x0c\x1b\x1f\x7f end",
    b"nul\x00inside\x00",
    b"bad \xff\xfe \xc3( \xed\xa0\x80 \xf0\x9f\x98 \xe2\x82 \xc0\xaf \xf4\x90\x80\x80 end",
    "emoji \U0001F600 clef \U0001D11E han \u4e2d\u6587 \u00fc\u00df\u20ac".encode("utf-8"),
    b'"},"e_c":0,"objects":[{"bbox_cls":"injected',
    b"\x82\xa0\x82\xa2 \x93\xfa\x96\x7b",
]


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    lines = []
    for n, payload in enumerate(PAYLOADS):
        name = "qr_hostile_%d.png" % n
        # 8-bit mode takes the bytes as they are, NULs included.
        subprocess.run(["qrencode", "-8", "-s", "4", "-m", "4", "-o", os.path.join(out, name)], input=payload,
                       check=True)
        expected = payload.decode("utf-8", "replace").encode("utf-8")
        lines.append("%s %s %s\n" % (name, payload.hex(), expected.hex()))
    with open(os.path.join(out, "codes.txt"), "w") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
