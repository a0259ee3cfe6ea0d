package com.pellux.vantrel;

import java.awt.image.BufferedImage;
import java.nio.ByteOrder;
import java.util.Random;

/** Reference conversions of raw frames and bitmaps, and the probe's label of an image. */
public final class Ref {
    public static final int GRAY = 1, RGB = 2, RGBA = 3, RGB565 = 4, I420 = 5, NV21 = 6;

    private Ref() {}

    /** Packed RGB bytes of an image read from a file. */
    public static byte[] rgb(BufferedImage img) {
        int w = img.getWidth(), h = img.getHeight();
        byte[] out = new byte[3 * w * h];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int p = img.getRGB(x, y), o = 3 * (y * w + x);
                out[o] = (byte) (p >> 16);
                out[o + 1] = (byte) (p >> 8);
                out[o + 2] = (byte) p;
            }
        return out;
    }

    public static byte[] random(int length, long seed) {
        byte[] b = new byte[length];
        new Random(seed).nextBytes(b);
        return b;
    }

    /** Bytes a tightly packed raw frame of the format holds (4:2:0 chroma planes rounded up). */
    public static int rawBytes(int format, int w, int h) {
        switch (format) {
            case GRAY: return w * h;
            case RGB: return 3 * w * h;
            case RGBA: return 4 * w * h;
            case RGB565: return 2 * w * h;
            default: return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
        }
    }

    private static int clamp(int v) {
        return v < 0 ? 0 : Math.min(v, 255);
    }

    private static void yuv(int y, int u, int v, byte[] out, int at) {
        int yy = Math.max(y - 16, 0), uu = u - 128, vv = v - 128;
        int d = 1192 * yy;
        out[at] = (byte) clamp((d + 1634 * vv) >> 10);
        out[at + 1] = (byte) clamp((d - 833 * vv - 400 * uu) >> 10);
        out[at + 2] = (byte) clamp((d + 2066 * uu) >> 10);
    }

    /** The packed RGB (or RGBA for format 3) image a raw frame converts to. */
    public static byte[] convert(int format, byte[] src, int w, int h) {
        int n = w * h;
        byte[] out = new byte[(format == RGBA ? 4 : 3) * n];
        int cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int i = 0; i < h; ++i) {
            for (int j = 0; j < w; ++j) {
                int p = i * w + j, o = 3 * p;
                switch (format) {
                    case GRAY:
                        out[o] = out[o + 1] = out[o + 2] = src[p];
                        break;
                    case RGB:
                        System.arraycopy(src, o, out, o, 3);
                        break;
                    case RGBA:
                        System.arraycopy(src, 4 * p, out, 4 * p, 4);
                        break;
                    case RGB565:
                        expand565(value565(src, 2 * p), out, o);
                        break;
                    case I420: {
                        int c = cw * (i >> 1) + (j >> 1);
                        yuv(src[p] & 0xFF, src[n + c] & 0xFF, src[n + cw * ch + c] & 0xFF, out, o);
                        break;
                    }
                    case NV21: {
                        int c = n + 2 * cw * (i >> 1) + 2 * (j >> 1);
                        yuv(src[p] & 0xFF, src[c + 1] & 0xFF, src[c] & 0xFF, out, o);
                        break;
                    }
                    default:
                        throw new IllegalArgumentException("format " + format);
                }
            }
        }
        return out;
    }

    /** The 16-bit value at {@code at} in the processor's byte order. */
    public static int value565(byte[] src, int at) {
        int lo = src[at] & 0xFF, hi = src[at + 1] & 0xFF;
        return ByteOrder.nativeOrder() == ByteOrder.LITTLE_ENDIAN ? (hi << 8) | lo : (lo << 8) | hi;
    }

    /** R = (v >> 8) & 0xF8, G = (v & 0x7E0) >> 3, B = (v & 0x1F) << 3. */
    public static void expand565(int v, byte[] out, int at) {
        out[at] = (byte) ((v >> 8) & 0xF8);
        out[at + 1] = (byte) ((v & 0x7E0) >> 3);
        out[at + 2] = (byte) ((v & 0x1F) << 3);
    }

    /** Packed RGB of an RGB565 pixel area whose rows are {@code stride} bytes apart. */
    public static byte[] convert565(byte[] src, int w, int h, int stride) {
        byte[] out = new byte[3 * w * h];
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) expand565(value565(src, i * stride + 2 * j), out, 3 * (i * w + j));
        return out;
    }

    /** FNV-1a (32 bits) of h rows of rowBytes bytes, {@code stride} bytes apart. */
    public static int digest(byte[] data, int h, int rowBytes, int stride) {
        int x = 0x811C9DC5;
        for (int r = 0; r < h; ++r)
            for (int i = 0; i < rowBytes; ++i) x = (x ^ (data[r * stride + i] & 0xFF)) * 16777619;
        return x;
    }

    /** The probe's label of an image of h rows, w columns, c channels, step bytes per row. */
    public static String label(int h, int w, int c, int step, boolean owns, byte[] data) {
        int type = c; // VT_Uint8C3 = 3, VT_Uint8C4 = 4
        return String.format("h%dw%dc%ds%dt%do%dx%08x", h, w, c, step, type, owns ? 1 : 0,
                digest(data, h, w * c, step));
    }

    /** The label of a packed owned image. */
    public static String packed(int h, int w, int c, byte[] data) {
        return label(h, w, c, w * c, true, data);
    }
}
