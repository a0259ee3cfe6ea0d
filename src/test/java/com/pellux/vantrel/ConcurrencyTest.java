package com.pellux.vantrel;

import static com.pellux.vantrel.Harness.check;
import static com.pellux.vantrel.Harness.eq;

import android.graphics.Bitmap;
import android.util.Pair;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/** Natives called from several Java threads at once, on one handle and on several handles sharing a business. */
public class ConcurrencyTest {
    private static final int THREADS = 8;
    private static final int ITERATIONS = 150;

    /** One thread's frame: a raw frame (format 1..6) or, for format 0, a bitmap; with the probe's expected label. */
    private static final class Frame {
        final int format, h, w;
        final byte[] data;
        final Bitmap bitmap;
        final String expected;

        Frame(int index) {
            format = index % 8 < 6 ? index % 8 + 1 : 0;
            h = 8 + 2 * index;
            w = 10 + 2 * index;
            if (format != 0) {
                data = Ref.random(Ref.rawBytes(format, w, h), 1000 + index);
                bitmap = null;
                expected = Ref.packed(h, w, format == Ref.RGBA ? 4 : 3, Ref.convert(format, data, w, h));
            } else if (index % 2 == 0) {
                int stride = 4 * w + 8;
                data = Ref.random(stride * h, 1000 + index);
                bitmap = Bitmap.create(w, h, stride, Bitmap.FORMAT_RGBA_8888);
                bitmap.pixels().put(data).rewind();
                expected = Ref.label(h, w, 4, stride, false, data);
            } else {
                data = Ref.random(2 * w * h, 1000 + index);
                bitmap = Bitmap.create(w, h, 2 * w, Bitmap.FORMAT_RGB_565);
                bitmap.pixels().put(data).rewind();
                expected = Ref.packed(h, w, 3, Ref.convert565(data, w, h, 2 * w));
            }
        }

        String run(long handle, int flags) {
            return format == 0 ? VTMtUtil.r1(handle, bitmap, flags) : VTMtUtil.r2(handle, data, h, w, format, flags);
        }

        boolean spam(long handle) {
            return format == 0 ? VTMtUtil.ism1(handle, bitmap) : VTMtUtil.ism2(handle, data, h, w, format);
        }
    }

    private interface Body {
        void run(int index) throws Exception;
    }

    private static void onThreads(int count, Body body) {
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < count; ++i) {
            final int index = i;
            Thread t = new Thread(() -> {
                try {
                    body.run(index);
                } catch (Exception e) {
                    Harness.fail("thread " + index + " threw " + e);
                }
            });
            threads.add(t);
            t.start();
        }
        for (Thread t : threads) {
            try {
                t.join(300_000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            check(!t.isAlive(), "thread finished");
        }
    }

    private static void runFrames(long handle, Frame frame, int index) {
        for (int k = 0; k < ITERATIONS; ++k) {
            String text = frame.run(handle, k % 3);
            if (!frame.expected.equals(Fixtures.label(text))) {
                Harness.fail("thread " + index + " iteration " + k + ": expected " + frame.expected + " in " + text);
                return;
            }
            if (k % 10 == 0 && frame.spam(handle)) {
                Harness.fail("thread " + index + ": spam verdict from a clean probe");
                return;
            }
        }
    }

    public void testOneHandleManyThreads() {
        Path dir = Fixtures.newDir();
        long handle = VTMtUtil.c1(dir.toString(), new String[] {Fixtures.business(dir, Fixtures.DIGEST)});
        Frame[] frames = new Frame[THREADS];
        for (int i = 0; i < THREADS; ++i) frames[i] = new Frame(i);
        CyclicBarrier start = new CyclicBarrier(THREADS);
        onThreads(THREADS, i -> {
            start.await();
            runFrames(handle, frames[i], i);
        });
        for (Frame f : frames)
            if (f.bitmap != null) eq(0, f.bitmap.outstandingLocks() + f.bitmap.unbalancedUnlocks(), "bitmap locks balanced");
        VTMtUtil.rm(handle);
    }

    public void testHandlesSharingABusinessByName() {
        Path dir = Fixtures.newDir();
        String shared = Fixtures.business(dir, Fixtures.DIGEST);
        int live = ProbeKit.liveProbes(), created = ProbeKit.createdProbes();
        Frame[] frames = new Frame[THREADS];
        for (int i = 0; i < THREADS; ++i) frames[i] = new Frame(i);
        long[] handles = new long[THREADS];
        CyclicBarrier built = new CyclicBarrier(THREADS), done = new CyclicBarrier(THREADS);
        onThreads(THREADS, i -> {
            // Half of the handles name the business through c1, half through c2.
            handles[i] = i % 2 == 0 ? VTMtUtil.c1(dir.toString(), new String[] {shared})
                                    : VTMtUtil.c2(List.of(Pair.create(shared, dir.toString())));
            built.await();
            runFrames(handles[i], frames[i], i);
            done.await();
            VTMtUtil.rm(handles[i]);
        });
        eq(created + 1, ProbeKit.createdProbes(), "one business for all handles");
        eq(live, ProbeKit.liveProbes(), "business released with the handles");
    }

    public void testOneBitmapFromManyThreads() {
        Path dir = Fixtures.newDir();
        String name = Fixtures.business(dir, Fixtures.DIGEST);
        Frame frame = new Frame(6); // RGBA bitmap with padded rows
        check(frame.bitmap != null, "bitmap frame");
        long[] handles = {VTMtUtil.c1(dir.toString(), new String[] {name}), VTMtUtil.c1(dir.toString(), new String[] {name})};
        onThreads(THREADS, i -> runFrames(handles[i % 2], frame, i));
        eq(0, frame.bitmap.outstandingLocks(), "no lock left");
        eq(0, frame.bitmap.unbalancedUnlocks(), "no unlock without lock");
        eq(THREADS * (ITERATIONS + ITERATIONS / 10), frame.bitmap.lockCalls(), "one lock per call");
        VTMtUtil.rm(handles[0]);
        VTMtUtil.rm(handles[1]);
    }
}
