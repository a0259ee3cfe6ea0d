package com.pellux.vantrel;

import static com.pellux.vantrel.Harness.check;
import static com.pellux.vantrel.Harness.eq;

import android.graphics.Bitmap;
import android.util.Pair;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;

import javax.imageio.ImageIO;

/**
 * Creating and releasing handles and running frames in a loop keeps the
 * resident memory within a small bound: with the probe businesses, and with
 * the real businesses of the soaks (the directory named by vantrel.test.soak:
 * detector, pose, faces, recommend, OCR, QR). Run with a fixed, pre-touched
 * Java heap (-Xms = -Xmx, -XX:+AlwaysPreTouch) so that the heap's own growth
 * does not count.
 */
public class MemoryTest {
    /** Allowed growth of the resident set over the measured loop. */
    static final long BOUND_BYTES = 8L << 20;
    static final int WARM_UP = 500;
    static final int ITERATIONS = 20000;

    private static long residentBytes() {
        try {
            String[] fields = new String(Files.readAllBytes(Paths.get("/proc/self/statm"))).trim().split("\\s+");
            return Long.parseLong(fields[1]) * 4096L;
        } catch (IOException e) {
            return -1;
        }
    }

    public void testLoopKeepsResidentMemoryBounded() {
        Path dir = Fixtures.newDir();
        String digest = Fixtures.business(dir, Fixtures.DIGEST);
        String idle = Fixtures.business(dir, Fixtures.IDLE);
        String missing = Fixtures.unique("missing");
        byte[] nv21 = Ref.random(Ref.rawBytes(Ref.NV21, 160, 120), 7);
        byte[] gray = Ref.random(64 * 48, 8);
        Bitmap rgba = Bitmap.create(64, 48, 64 * 4 + 16, Bitmap.FORMAT_RGBA_8888);
        Bitmap rgb565 = Bitmap.create(64, 48, 128, Bitmap.FORMAT_RGB_565);
        Bitmap alpha = Bitmap.create(8, 8, 8, Bitmap.FORMAT_A_8);
        int live = ProbeKit.liveProbes();

        long before = 0;
        for (int k = 0; k < WARM_UP + ITERATIONS; ++k) {
            if (k == WARM_UP) {
                System.gc();
                before = residentBytes();
            }
            // Every iteration builds and destroys its businesses: the handles
            // are the only holders.
            // The failure paths log a line each: every fourth iteration only.
            boolean failures = k % 4 == 0;
            long a = VTMtUtil.c1(dir.toString(), failures ? new String[] {digest, missing} : new String[] {digest});
            long b = VTMtUtil.c2(List.of(Pair.create(idle, dir.toString()), Pair.create(digest, dir.toString())));
            String t1 = VTMtUtil.r2(a, nv21, 120, 160, Ref.NV21, 1);
            String t2 = VTMtUtil.r1(b, k % 2 == 0 ? rgba : rgb565, 3);
            VTMtUtil.r2(b, gray, 48, 64, Ref.GRAY, 0);
            if (failures) {
                VTMtUtil.r2(a, gray, 48, 65, Ref.GRAY, 0); // too short
                VTMtUtil.r1(a, alpha, 1); // unsupported
            }
            VTMtUtil.ism2(b, nv21, 120, 160, Ref.NV21);
            VTMtUtil.ism1(a, rgb565);
            VTMtUtil.rm(a);
            VTMtUtil.rm(b);
            if (k % 1000 == 0) {
                eq(0, Fixtures.code(t1), "iteration " + k + " r2");
                eq(0, Fixtures.code(t2), "iteration " + k + " r1");
            }
        }
        System.gc();
        long after = residentBytes();
        check(before > 0 && after > 0, "resident memory readable");
        System.out.println("resident memory: " + before / 1024 + " KiB after warm-up, " + after / 1024 + " KiB after "
                + ITERATIONS + " iterations");
        check(after - before < BOUND_BYTES, "resident memory grew by " + (after - before) / 1024 + " KiB, bound "
                + BOUND_BYTES / 1024 + " KiB");
        eq(live, ProbeKit.liveProbes(), "every business released");
        eq(0, rgba.outstandingLocks() + rgb565.outstandingLocks() + alpha.outstandingLocks(), "no lock left");
    }

    static final int REAL_WARM_UP = 6;
    static final int REAL_ITERATIONS = 24;
    /**
     * Allowed growth of the resident set over the real businesses' loop, both
     * figures read after the native allocator's trim.
     */
    static final long REAL_BOUND_BYTES = 16L << 20;
    private static final Path SOAK = Paths.get(System.getProperty("vantrel.test.soak", "soak"));
    private static final Path IMAGES = Paths.get(System.getProperty("vantrel.test.models", "models"), "images");
    private static final String[] REAL = {"detector", "pose", "recommend_faces", "recommend", "ocr", "qrcode"};

    public void testRealBusinessesKeepResidentMemoryBounded() throws IOException {
        if (!Files.isRegularFile(SOAK.resolve("ocr.bin"))) {
            System.out.println("no real businesses in " + SOAK + ": skipped");
            return;
        }
        // Frames: the group photograph (faces to enrol), the squatting person,
        // the text sample, a QR code, and noise.
        List<BufferedImage> images = new ArrayList<>();
        for (String name : new String[] {"face.jpg", "squat.bmp", "ppocr_sample.jpg", "qr_hello.png"}) {
            BufferedImage img = ImageIO.read(IMAGES.resolve(name).toFile());
            check(img != null, "image " + name);
            if (img == null) continue;
            // Frames of at most 400 columns.
            if (img.getWidth() > 400) {
                int w = 400, h = img.getHeight() * 400 / img.getWidth();
                BufferedImage small = new BufferedImage(w, h, BufferedImage.TYPE_INT_RGB);
                small.createGraphics().drawImage(img.getScaledInstance(w, h, java.awt.Image.SCALE_AREA_AVERAGING), 0, 0, null);
                img = small;
            }
            images.add(img);
        }
        List<byte[]> frames = new ArrayList<>();
        for (BufferedImage img : images) frames.add(Ref.rgb(img));
        byte[] noise = Ref.random(3 * 200 * 200, 11);
        BufferedImage first = images.get(0);
        int w0 = first.getWidth(), h0 = first.getHeight();
        Bitmap bitmap = Bitmap.create(w0, h0, 4 * w0, Bitmap.FORMAT_RGBA_8888);
        for (int y = 0; y < h0; ++y)
            for (int x = 0; x < w0; ++x) {
                int p = first.getRGB(x, y);
                bitmap.pixels().put((byte) (p >> 16)).put((byte) (p >> 8)).put((byte) p).put((byte) 255);
            }
        bitmap.pixels().rewind();

        // One thread per engine: with more, the idle workers of every
        // engine's own pool spin while its other engines run, and an
        // iteration takes seconds.
        ProbeKit.setEngineThreads(1);
        Random rng = new Random(22);
        String dir = SOAK.toString();
        long previous = 0, before = 0;
        long start = System.nanoTime();
        for (int k = 0; k < REAL_WARM_UP + REAL_ITERATIONS; ++k) {
            if (k == REAL_WARM_UP) {
                System.gc();
                ProbeKit.trimNativeHeap();
                before = residentBytes();
            }
            // Two businesses a handle, each in turn: many engines at once run
            // slowly while every engine keeps a pool of its own.
            List<Pair<String, String>> chosen = List.of(Pair.create(REAL[k % REAL.length], dir),
                    Pair.create(REAL[(k + 1 + rng.nextInt(REAL.length - 1)) % REAL.length], dir));
            // The previous handle goes after this one is built: the
            // businesses both name are shared, the others built anew or freed.
            long h = VTMtUtil.c2(chosen);
            VTMtUtil.rm(previous);
            previous = h;
            int f = rng.nextInt(images.size());
            int fh = images.get(f).getHeight(), fw = images.get(f).getWidth();
            eq(0, Fixtures.code(VTMtUtil.r2(h, frames.get(f), fh, fw, Ref.RGB, 3)), "iteration " + k + " r2");
            VTMtUtil.r2(h, noise, 200, 200, Ref.RGB, 1);
            eq(0, Fixtures.code(VTMtUtil.r1(h, bitmap, 5)), "iteration " + k + " r1");
            VTMtUtil.ism2(h, frames.get(f), fh, fw, Ref.RGB);
        }
        VTMtUtil.rm(previous);
        ProbeKit.setEngineThreads(0);
        System.out.println("real businesses: " + (REAL_WARM_UP + REAL_ITERATIONS) + " iterations in "
                + (System.nanoTime() - start) / 1_000_000 + " ms");
        System.gc();
        ProbeKit.trimNativeHeap();
        long after = residentBytes();
        check(before > 0 && after > 0, "resident memory readable");
        System.out.println("resident memory, real businesses: " + before / 1024 + " KiB after warm-up, " + after / 1024
                + " KiB after " + REAL_ITERATIONS + " iterations");
        check(after - before < REAL_BOUND_BYTES, "resident memory grew by " + (after - before) / 1024 + " KiB, bound "
                + REAL_BOUND_BYTES / 1024 + " KiB");
        eq(0, bitmap.outstandingLocks(), "no lock left");
    }
}
