package com.pellux.vantrel;

import android.graphics.Bitmap;

import java.nio.file.Path;
import java.util.Arrays;

/**
 * Times whole native calls through the JVM: r2 of NV21 frames, r1 of bitmaps
 * and ism2, each into the idle probe (bridge and conversion only) and the
 * digest probe (one more pass over the frame). With the arguments
 * {@code <configDir> <business>} it also times r2 of a 1280x720 NV21 frame into
 * that business. Prints the median and mean wall time per call and the mean
 * "time" member of the texts.
 */
public final class FrameTiming {
    private static final int WARM_UP = 50;
    private static final int CALLS = 400;

    private interface Call {
        String run();
    }

    private FrameTiming() {}

    private static void time(String what, Call call) {
        for (int i = 0; i < WARM_UP; ++i) call.run();
        double[] wall = new double[CALLS];
        double reported = 0;
        for (int i = 0; i < CALLS; ++i) {
            long t0 = System.nanoTime();
            String text = call.run();
            wall[i] = (System.nanoTime() - t0) / 1e6;
            double t = Fixtures.time(text);
            reported += Double.isNaN(t) ? 0 : t;
        }
        double mean = Arrays.stream(wall).sum() / CALLS;
        Arrays.sort(wall);
        System.out.printf("%-44s median %7.3f ms  mean %7.3f ms  reported time %7.3f ms%n", what, wall[CALLS / 2], mean,
                reported / CALLS);
    }

    public static void main(String[] args) {
        if (!ProbeKit.registered()) throw new IllegalStateException("probe business not registered");
        Path dir = Fixtures.newDir();
        long idle = VTMtUtil.c1(dir.toString(), new String[] {Fixtures.business(dir, Fixtures.IDLE)});
        long digest = VTMtUtil.c1(dir.toString(), new String[] {Fixtures.business(dir, Fixtures.DIGEST)});
        for (int[] size : new int[][] {{1280, 720}, {1920, 1080}}) {
            int w = size[0], h = size[1];
            String dims = w + "x" + h;
            byte[] nv21 = Ref.random(Ref.rawBytes(Ref.NV21, w, h), 1);
            Bitmap rgba = Bitmap.create(w, h, 4 * w, Bitmap.FORMAT_RGBA_8888);
            Bitmap rgb565 = Bitmap.create(w, h, 2 * w, Bitmap.FORMAT_RGB_565);
            time("r2 NV21 " + dims + " idle probe", () -> VTMtUtil.r2(idle, nv21, h, w, Ref.NV21, 0));
            time("r2 NV21 " + dims + " digest probe", () -> VTMtUtil.r2(digest, nv21, h, w, Ref.NV21, 0));
            time("ism2 NV21 " + dims + " idle probe", () -> VTMtUtil.ism2(idle, nv21, h, w, Ref.NV21) ? "" : "");
            time("r1 RGBA_8888 " + dims + " idle probe", () -> VTMtUtil.r1(idle, rgba, 0));
            time("r1 RGB_565 " + dims + " idle probe", () -> VTMtUtil.r1(idle, rgb565, 0));
        }
        if (args.length >= 2) {
            long given = VTMtUtil.c1(args[0], new String[] {args[1]});
            byte[] nv21 = Ref.random(Ref.rawBytes(Ref.NV21, 1280, 720), 2);
            System.out.println(VTMtUtil.r2(given, nv21, 720, 1280, Ref.NV21, 1));
            time("r2 NV21 1280x720 " + args[1], () -> VTMtUtil.r2(given, nv21, 720, 1280, Ref.NV21, 0));
            VTMtUtil.rm(given);
        }
        VTMtUtil.rm(idle);
        VTMtUtil.rm(digest);
        Fixtures.cleanUp();
    }
}
