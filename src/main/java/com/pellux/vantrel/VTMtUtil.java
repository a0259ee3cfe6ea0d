package com.pellux.vantrel;

import android.graphics.Bitmap;
import android.util.Pair;

import java.util.List;

/**
 * Entry points of the native image-analysis core. A handle names one
 * multitask object built from a list of businesses; it lives until {@link #rm}.
 * Frames are analysed into one JSON text, or into a spam verdict.
 */
public final class VTMtUtil {
    static {
        System.loadLibrary("vantrel_jni");
    }

    private VTMtUtil() {}

    /** New handle for the businesses {@code businessNames}, all configured in {@code configDir}; 0 if the arguments cannot be read. */
    public static native long c1(String configDir, String[] businessNames);

    /** New handle for (business name, configuration directory) pairs; 0 if the list cannot be read. */
    public static native long c2(List<Pair<String, String>> businesses);

    /** Releases a handle; 0 is ignored. */
    public static native void rm(long handle);

    /** JSON text of a bitmap frame (RGBA_8888 or RGB_565); {@code flags}: 1 businesses, 2 debug, 4 faces. */
    public static native String r1(long handle, Bitmap bitmap, int flags);

    /**
     * JSON text of a raw frame; {@code format}: 1 gray, 2 RGB, 3 RGBA, 4 RGB565, 5 I420, 6 NV21. {@code data} holds
     * at least w*h bytes (gray), 3*w*h (RGB), 4*w*h (RGBA), 2*w*h (RGB565), or w*h + 2*ceil(w/2)*ceil(h/2) for
     * I420 and NV21, whose chroma planes round up for an odd width or height (a 5x3 frame: 27 bytes); a shorter
     * array gives the error code -14.
     */
    public static native String r2(long handle, byte[] data, int height, int width, int format, int flags);

    /** Whether one of the businesses marks the bitmap frame as spam. */
    public static native boolean ism1(long handle, Bitmap bitmap);

    /** Whether one of the businesses marks the raw frame as spam; {@code data} as for {@link #r2}. */
    public static native boolean ism2(long handle, byte[] data, int height, int width, int format);

    /** The library version. */
    public static native String v();
}
