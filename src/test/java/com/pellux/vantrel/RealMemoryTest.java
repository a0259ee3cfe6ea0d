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
 * The memory loop with the real businesses of the soaks (the directory named
 * by vantrel.test.soak: detector, pose, faces, recommend, OCR, QR): creating
 * and releasing handles over them and running photographs, a code and noise
 * keeps the resident memory within a bound. Run with a fixed, pre-touched
 * Java heap like the memory suite.
 */
public class RealMemoryTest {
    static final int WARM_UP = 6;
    static final int ITERATIONS = 30;
    /**
     * Allowed growth of the resident set over the real businesses' loop, both
     * figures read after the native allocator's trim.
     */
    static final long BOUND_BYTES = 16L << 20;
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

        Random rng = new Random(22);
        String dir = SOAK.toString();
        long previous = 0, before = 0;
        long start = System.nanoTime();
        for (int k = 0; k < WARM_UP + ITERATIONS; ++k) {
            if (k == WARM_UP) {
                System.gc();
                ProbeKit.trimNativeHeap();
                before = MemoryTest.residentBytes();
            }
            List<Pair<String, String>> chosen = new ArrayList<>();
            for (String name : REAL)
                if (rng.nextBoolean()) chosen.add(Pair.create(name, dir));
            if (chosen.isEmpty()) chosen.add(Pair.create(REAL[rng.nextInt(REAL.length)], dir));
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
        System.out.println("real businesses: " + (WARM_UP + ITERATIONS) + " iterations in "
                + (System.nanoTime() - start) / 1_000_000 + " ms");
        System.gc();
        ProbeKit.trimNativeHeap();
        long after = MemoryTest.residentBytes();
        check(before > 0 && after > 0, "resident memory readable");
        System.out.println("resident memory, real businesses: " + before / 1024 + " KiB after warm-up, " + after / 1024
                + " KiB after " + ITERATIONS + " iterations");
        check(after - before < BOUND_BYTES, "resident memory grew by " + (after - before) / 1024 + " KiB, bound "
                + BOUND_BYTES / 1024 + " KiB");
        eq(0, bitmap.outstandingLocks(), "no lock left");
    }
}
