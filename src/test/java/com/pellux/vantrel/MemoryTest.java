package com.pellux.vantrel;

import static com.pellux.vantrel.Harness.check;
import static com.pellux.vantrel.Harness.eq;

import android.graphics.Bitmap;
import android.util.Pair;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;

/**
 * Creating and releasing handles and running frames in a loop keeps the
 * resident memory within a small bound. Run with a fixed, pre-touched Java
 * heap (-Xms = -Xmx, -XX:+AlwaysPreTouch) so that the heap's own growth does
 * not count.
 */
public class MemoryTest {
    /** Allowed growth of the resident set over the measured loop. */
    static final long BOUND_BYTES = 8L << 20;
    static final int WARM_UP = 500;
    static final int ITERATIONS = 20000;

    static long residentBytes() {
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
}
