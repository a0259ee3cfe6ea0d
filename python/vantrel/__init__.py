"""Vantrel from Python: the multitask handle over the library's businesses.

    import vantrel
    with vantrel.Multitask("configs", ["classifier"]) as mt:
        result = mt.run("parrot.jpg")            # the frame's JSON text, parsed
        text = mt.run_text(rgb_array, flags=1)   # the text itself
        spam = mt.is_spam(rgb_array)
        frame = mt.run_raw(nv21_bytes, 640, 480, vantrel.NV21)

Images are numpy uint8 arrays (H x W gray, H x W x 3 RGB, H x W x 4 RGBA, any
strides) or file paths. `vantrel.scan` runs a corpus on a Dask cluster.
"""
from ._vantrel import (
    GRAY,
    I420,
    MAX_FRAME_PIXELS,
    NV21,
    RGB,
    RGB565,
    RGBA,
    Multitask,
    list_images,
    raw_frame_bytes,
    set_threads,
    threads,
    version,
)

__version__ = version()

__all__ = [
    "GRAY", "RGB", "RGBA", "RGB565", "I420", "NV21", "MAX_FRAME_PIXELS",
    "Multitask", "list_images", "raw_frame_bytes", "set_threads", "threads", "version",
]
