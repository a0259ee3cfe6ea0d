package com.pellux.vantrel;

import static com.pellux.vantrel.Harness.check;
import static com.pellux.vantrel.Harness.eq;

import android.graphics.Bitmap;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Path;

/** Raw frames of every format and bitmaps, seen by the probe business through the JSON text. */
public class FrameTest implements AutoCloseable {
    private final long digest;
    private final long idle;

    public FrameTest() {
        Path dir = Fixtures.newDir();
        digest = VTMtUtil.c1(dir.toString(), new String[] {Fixtures.business(dir, Fixtures.DIGEST)});
        idle = VTMtUtil.c1(dir.toString(), new String[] {Fixtures.business(dir, Fixtures.IDLE)});
    }

    @Override
    public void close() {
        VTMtUtil.rm(digest);
        VTMtUtil.rm(idle);
    }

    private static String describe(int format, int h, int w) {
        return "format " + format + " " + h + "x" + w;
    }

    private static Bitmap bitmap(int w, int h, int stride, int format, byte[] content) {
        Bitmap b = Bitmap.create(w, h, stride, format);
        b.pixels().put(content, 0, Math.min(content.length, b.pixels().capacity())).rewind();
        return b;
    }

    private void expectError(int code, String text, String what) {
        eq(code, Fixtures.errorCode(text), what + " (" + text + ")");
    }

    private void checkLocksReleased(Bitmap b, int expectedLocks, String what) {
        eq(0, b.outstandingLocks(), what + ": pixels unlocked");
        eq(0, b.unbalancedUnlocks(), what + ": no unlock without lock");
        eq(expectedLocks, b.lockCalls(), what + ": locks taken");
    }

    public void testRawFormatsConvertAsTheReference() {
        int[][] cases = { // format, rows, columns
            {Ref.GRAY, 4, 6}, {Ref.GRAY, 3, 5}, {Ref.RGB, 4, 6}, {Ref.RGB, 1, 1}, {Ref.RGBA, 4, 6}, {Ref.RGBA, 5, 3},
            {Ref.RGB565, 4, 6}, {Ref.RGB565, 3, 7}, {Ref.I420, 4, 6}, {Ref.I420, 6, 2}, {Ref.I420, 3, 5},
            {Ref.NV21, 4, 6}, {Ref.NV21, 48, 64}, {Ref.NV21, 3, 5}, {Ref.NV21, 1, 1},
        };
        long seed = 10;
        for (int[] c : cases) {
            int format = c[0], h = c[1], w = c[2];
            byte[] src = Ref.random(Ref.rawBytes(format, w, h), seed++);
            int channels = format == Ref.RGBA ? 4 : 3;
            String expected = Ref.packed(h, w, channels, Ref.convert(format, src, w, h));
            String text = VTMtUtil.r2(digest, src, h, w, format, 0);
            eq(0, Fixtures.code(text), describe(format, h, w) + " code");
            eq(expected, Fixtures.label(text), describe(format, h, w));
        }
    }

    public void testYuvReferencePoints() {
        // Y = 16 is black and Y = 235 gives 254 (1192 * 219 >> 10) when U = V = 128.
        byte[] i420 = new byte[6 * 4 * 3 / 2];
        java.util.Arrays.fill(i420, (byte) 128);
        for (int i = 0; i < 24; ++i) i420[i] = (byte) (i < 12 ? 16 : 235);
        byte[] expected = new byte[3 * 24];
        for (int i = 0; i < 72; ++i) expected[i] = (byte) (i < 36 ? 0 : 254);
        eq(Ref.packed(4, 6, 3, expected), Fixtures.label(VTMtUtil.r2(digest, i420, 4, 6, Ref.I420, 0)), "I420 gray levels");
        eq(Ref.packed(4, 6, 3, expected), Fixtures.label(VTMtUtil.r2(digest, i420, 4, 6, Ref.NV21, 0)), "NV21 gray levels");
    }

    public void testRgb565ValuesAreNotReplicated() {
        int[] values = {0xFFFF, 0xF800, 0x07E0, 0x001F};
        byte[] expected = {(byte) 248, (byte) 252, (byte) 248, (byte) 248, 0, 0, 0, (byte) 252, 0, 0, 0, (byte) 248};
        ByteBuffer raw = ByteBuffer.allocate(8).order(ByteOrder.nativeOrder());
        for (int v : values) raw.putShort((short) v);
        eq(Ref.packed(1, 4, 3, expected), Fixtures.label(VTMtUtil.r2(digest, raw.array(), 1, 4, Ref.RGB565, 0)), "raw RGB565");
        Bitmap b = bitmap(2, 2, 4, Bitmap.FORMAT_RGB_565, raw.array());
        eq(Ref.packed(2, 2, 3, expected), Fixtures.label(VTMtUtil.r1(digest, b, 0)), "RGB_565 bitmap");
    }

    public void testRawLengthIsChecked() {
        // 640 x 480 NV21 needs 460800 bytes.
        expectError(-14, VTMtUtil.r2(digest, new byte[460799], 480, 640, Ref.NV21, 1), "NV21 one byte short");
        eq(0, Fixtures.code(VTMtUtil.r2(idle, new byte[460800], 480, 640, Ref.NV21, 1)), "NV21 exact size");
        int[][] sizes = {{4, 6}, {3, 5}, {1, 1}};
        for (int format = 1; format <= 6; ++format) {
            for (int[] s : sizes) {
                int need = Ref.rawBytes(format, s[1], s[0]);
                String what = describe(format, s[0], s[1]);
                eq(0, Fixtures.code(VTMtUtil.r2(idle, new byte[need], s[0], s[1], format, 0)), what + " exact");
                eq(0, Fixtures.code(VTMtUtil.r2(idle, new byte[need + 7], s[0], s[1], format, 0)), what + " longer");
                expectError(-14, VTMtUtil.r2(idle, new byte[need - 1], s[0], s[1], format, 0), what + " short");
            }
        }
        // An odd 4:2:0 frame needs its rounded-up chroma planes, more than
        // 1.5 bytes per pixel: 3 x 5 has 15 luma and 2 x 3 x 2 chroma bytes.
        expectError(-14, VTMtUtil.r2(idle, new byte[23], 3, 5, Ref.NV21, 0), "odd NV21 at 1.5 bytes per pixel");
        expectError(-14, VTMtUtil.r2(idle, new byte[23], 3, 5, Ref.I420, 0), "odd I420 at 1.5 bytes per pixel");
    }

    public void testRawFramesThatCannotBeConverted() {
        byte[] data = new byte[64];
        Object[][] cases = { // rows, columns, format, array, code
            {4, 4, 0, data, -14}, {4, 4, 7, data, -14}, {4, 4, -1, data, -14}, {4, 4, 100, data, -14},
            {0, 4, Ref.GRAY, data, -14}, {4, 0, Ref.GRAY, data, -14}, {-2, 3, Ref.GRAY, data, -14},
            {-4, -4, Ref.GRAY, data, -14}, {-5000, -5000, Ref.GRAY, data, -14},
            {4, 4, Ref.GRAY, null, -14},
            // The size limit comes first: neither the array nor the format is looked at.
            {4097, 4097, Ref.GRAY, data, -13}, {4097, 4097, Ref.GRAY, null, -13}, {4097, 4097, 0, null, -13},
            {1, 16777217, Ref.RGBA, data, -13}, {65536, 65536, Ref.GRAY, data, -13},
        };
        int predictions = ProbeKit.predictions();
        for (Object[] c : cases) {
            int h = (Integer) c[0], w = (Integer) c[1], format = (Integer) c[2], code = (Integer) c[4];
            String what = describe(format, h, w) + (c[3] == null ? " null array" : "");
            String text = VTMtUtil.r2(digest, (byte[]) c[3], h, w, format, 1);
            expectError(code, text, what);
            check(Fixtures.time(text) >= 0.0, what + " time");
            check(!VTMtUtil.ism2(digest, (byte[]) c[3], h, w, format), what + " is not spam");
        }
        eq(predictions, ProbeKit.predictions(), "no business ran on a frame that was not converted");
    }

    public void testSizeLimitIsInclusive() {
        // 16777216 pixels are allowed, one more is not.
        eq(0, Fixtures.code(VTMtUtil.r2(idle, new byte[16777216], 1, 16777216, Ref.GRAY, 0)), "16777216 gray pixels");
        expectError(-13, VTMtUtil.r2(idle, new byte[16777217], 1, 16777217, Ref.GRAY, 0), "16777217 gray pixels");
    }

    public void testRgbaBitmapIsBorrowedWithItsStride() {
        int[][] cases = {{5, 3, 20}, {5, 3, 24}, {7, 2, 36}, {1, 1, 4}}; // width, height, stride
        long seed = 100;
        for (int[] c : cases) {
            int w = c[0], h = c[1], stride = c[2];
            byte[] content = Ref.random(stride * h, seed++); // padding holds noise too
            Bitmap b = bitmap(w, h, stride, Bitmap.FORMAT_RGBA_8888, content);
            String what = "RGBA " + w + "x" + h + " stride " + stride;
            eq(Ref.label(h, w, 4, stride, false, content), Fixtures.label(VTMtUtil.r1(digest, b, 0)), what);
            checkLocksReleased(b, 1, what);
        }
    }

    public void testRgb565BitmapIsExpanded() {
        int[][] cases = {{5, 3, 10}, {5, 3, 16}, {4, 4, 8}}; // width, height, stride
        long seed = 200;
        for (int[] c : cases) {
            int w = c[0], h = c[1], stride = c[2];
            byte[] content = Ref.random(stride * h, seed++);
            Bitmap b = bitmap(w, h, stride, Bitmap.FORMAT_RGB_565, content);
            String what = "RGB_565 " + w + "x" + h + " stride " + stride;
            eq(Ref.packed(h, w, 3, Ref.convert565(content, w, h, stride)), Fixtures.label(VTMtUtil.r1(digest, b, 0)), what);
            checkLocksReleased(b, 1, what);
        }
    }

    public void testBitmapsThatCannotBeConverted() {
        int predictions = ProbeKit.predictions();
        expectError(-12, VTMtUtil.r1(digest, null, 1), "null bitmap");

        Bitmap alpha = Bitmap.create(4, 4, 4, Bitmap.FORMAT_A_8);
        expectError(-14, VTMtUtil.r1(digest, alpha, 1), "ALPHA_8");
        checkLocksReleased(alpha, 1, "ALPHA_8");
        Bitmap none = Bitmap.create(4, 4, 16, Bitmap.FORMAT_RGBA_4444);
        expectError(-14, VTMtUtil.r1(digest, none, 1), "RGBA_4444");
        checkLocksReleased(none, 1, "RGBA_4444");

        // Pixels that cannot be locked: nothing is unlocked either.
        Bitmap[] unlockable = {
            new Bitmap(4, 4, 16, Bitmap.FORMAT_RGBA_8888, ByteBuffer.allocate(64)),        // not direct
            new Bitmap(4, 4, 16, Bitmap.FORMAT_RGBA_8888, null),                           // no pixels
            new Bitmap(4, 4, 16, Bitmap.FORMAT_RGBA_8888, ByteBuffer.allocateDirect(63)),  // too small
            new Bitmap(4, 4, 12, Bitmap.FORMAT_RGBA_8888, ByteBuffer.allocateDirect(64)),  // stride below a row
            new Bitmap(4, 4, 6, Bitmap.FORMAT_RGB_565, ByteBuffer.allocateDirect(64)),
        };
        for (int i = 0; i < unlockable.length; ++i) {
            expectError(-12, VTMtUtil.r1(digest, unlockable[i], 1), "unlockable bitmap " + i);
            checkLocksReleased(unlockable[i], 0, "unlockable bitmap " + i);
            check(!VTMtUtil.ism1(digest, unlockable[i]), "unlockable bitmap " + i + " is not spam");
        }
        Bitmap negative = new Bitmap(-4, 4, 16, Bitmap.FORMAT_RGBA_8888, ByteBuffer.allocateDirect(64));
        expectError(-12, VTMtUtil.r1(digest, negative, 1), "negative width");
        eq(predictions, ProbeKit.predictions(), "no business ran on a bitmap that was not converted");
    }

    public void testLargeRgb565BitmapIsRefused() {
        Bitmap big = Bitmap.create(4097, 4097, 2 * 4097, Bitmap.FORMAT_RGB_565);
        expectError(-13, VTMtUtil.r1(idle, big, 0), "4097 x 4097 RGB_565");
        checkLocksReleased(big, 1, "4097 x 4097 RGB_565");
    }

    public void testConversionTimeIsPartOfTheFrameTime() {
        // The idle probe does no work: a large frame's time is its conversion.
        byte[] gray = new byte[4096 * 4096];
        double raw = Fixtures.time(VTMtUtil.r2(idle, gray, 4096, 4096, Ref.GRAY, 0));
        check(raw >= 1.0, "raw conversion time counted: " + raw + " ms");
        Bitmap b = Bitmap.create(4096, 4096, 2 * 4096, Bitmap.FORMAT_RGB_565);
        double bitmap = Fixtures.time(VTMtUtil.r1(idle, b, 0));
        check(bitmap >= 1.0, "bitmap conversion time counted: " + bitmap + " ms");
    }
}
