package com.pellux.vantrel;

import static com.pellux.vantrel.Harness.check;
import static com.pellux.vantrel.Harness.eq;

import android.graphics.Bitmap;
import android.util.Pair;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.LongFunction;
import java.util.regex.Pattern;

/** Handles, arguments, error envelopes and spam verdicts of the natives. */
public class BridgeTest {
    private static final String HANDLE_ERROR = "{\"e_c\":-5,\"time\":0.000,\"v\":\"3.2.5\"}";
    private static final Pattern EMPTY_MULTITASK = Pattern.compile(
            "^\\{\"e_c\":0,\"v\":\"3\\.2\\.5\",\"time\":\\d+\\.\\d{3},\"image_info\":\\{\"label\":\"0\",\"labels\":\\[\\],"
                    + "\"spam_info\":\\{\"is_spam\":0,\"action\":\"None\"\\}\\}\\}$");

    private final byte[] gray = Ref.random(4 * 6, 1);
    private final Bitmap bitmap = Bitmap.create(4, 3, 16, Bitmap.FORMAT_RGBA_8888);

    public void testVersionWithoutHandle() {
        eq("3.2.5", VTMtUtil.v(), "version");
    }

    public void testHandleZero() {
        for (int flags : new int[] {0, 1, 2, 4, 7, -1}) {
            eq(HANDLE_ERROR, VTMtUtil.r1(0, bitmap, flags), "r1 flags " + flags);
            eq(HANDLE_ERROR, VTMtUtil.r1(0, null, flags), "r1 null bitmap flags " + flags);
            eq(HANDLE_ERROR, VTMtUtil.r2(0, gray, 4, 6, Ref.GRAY, flags), "r2 flags " + flags);
            eq(HANDLE_ERROR, VTMtUtil.r2(0, null, 4, 6, 0, flags), "r2 bad frame flags " + flags);
        }
        check(!VTMtUtil.ism1(0, bitmap), "ism1 of handle 0 is false");
        check(!VTMtUtil.ism2(0, gray, 4, 6, Ref.GRAY), "ism2 of handle 0 is false");
        VTMtUtil.rm(0); // does nothing
        eq(0, bitmap.outstandingLocks() + bitmap.lockCalls(), "handle 0 does not touch the bitmap");
    }

    public void testEmptyListsGiveHandlesWithoutBusinesses() {
        Path dir = Fixtures.newDir();
        long[] handles = {VTMtUtil.c2(new ArrayList<>()), VTMtUtil.c1(dir.toString(), new String[0])};
        for (long h : handles) {
            check(h != 0, "empty list gives a handle");
            for (int flags : new int[] {0, 1, 3}) {
                String r1 = VTMtUtil.r1(h, bitmap, flags);
                check(EMPTY_MULTITASK.matcher(r1).matches(), "r1 on empty list, flags " + flags + ": " + r1);
                String r2 = VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, flags);
                check(EMPTY_MULTITASK.matcher(r2).matches(), "r2 on empty list, flags " + flags + ": " + r2);
            }
            check(!VTMtUtil.ism1(h, bitmap), "ism1 on empty list is false");
            check(!VTMtUtil.ism2(h, gray, 4, 6, Ref.GRAY), "ism2 on empty list is false");
            VTMtUtil.rm(h);
        }
    }

    public void testMissingConfigurationGivesErrorMember() {
        Path dir = Fixtures.newDir();
        String a = Fixtures.business(dir, Fixtures.DIGEST);
        String missing = Fixtures.unique("missing");
        long h = VTMtUtil.c1(dir.toString(), new String[] {a, missing});
        check(h != 0, "handle");
        String text = VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, 1);
        eq(0, Fixtures.code(text), "multitask code");
        check(text.contains(",\"" + a + "\":{\"e_c\":0,\"time\":"), "working member first: " + text);
        check(text.endsWith(",\"" + missing + "\": {\"e_c\":-1,\"time\":0.000}}"), "error member last: " + text);
        String plain = VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, 0);
        check(!plain.contains(a) && !plain.contains(missing), "flags 0 lists no business: " + plain);
        VTMtUtil.rm(h);
    }

    public void testPairsFromSeveralDirectories() {
        Path d1 = Fixtures.newDir(), d2 = Fixtures.newDir();
        String a = Fixtures.business(d1, Fixtures.IDLE);
        String b = Fixtures.business(d2, Fixtures.DIGEST);
        List<Pair<String, String>> pairs = List.of(Pair.create(a, d1.toString()), Pair.create(b, d2.toString()));
        long h = VTMtUtil.c2(pairs);
        check(h != 0, "handle");
        String text = VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, 1);
        check(text.contains("\"" + a + "\":{\"e_c\":0,") && text.contains("\"" + b + "\":{\"e_c\":0,"),
                "both businesses found: " + text);
        check(text.indexOf("\"" + a + "\":") < text.indexOf("\"" + b + "\":"), "in list order: " + text);
        // The idle probe reports "0", which gives way to the digest probe's label.
        eq(Ref.packed(4, 6, 3, Ref.convert(Ref.GRAY, gray, 6, 4)), Fixtures.label(text), "merged label");
        VTMtUtil.rm(h);
    }

    public void testUnreadableArgumentsGiveNoHandle() {
        Path dir = Fixtures.newDir();
        String a = Fixtures.business(dir, Fixtures.IDLE);
        eq(0L, VTMtUtil.c1(null, new String[] {a}), "c1 without directory");
        eq(0L, VTMtUtil.c1(dir.toString(), null), "c1 without names");
        eq(0L, VTMtUtil.c2(null), "c2 without list");
    }

    @SuppressWarnings({"unchecked", "rawtypes"})
    public void testNullAndForeignEntriesAreSkipped() {
        Path dir = Fixtures.newDir();
        String a = Fixtures.business(dir, Fixtures.IDLE);
        String b = Fixtures.business(dir, Fixtures.IDLE);
        long h1 = VTMtUtil.c1(dir.toString(), new String[] {null, a, null});
        check(h1 != 0, "c1 handle");
        String t1 = VTMtUtil.r2(h1, gray, 4, 6, Ref.GRAY, 1);
        check(t1.endsWith(",\"" + a + "\":{\"e_c\":0,\"time\":0.000}}"), "only the named business: " + t1);
        VTMtUtil.rm(h1);

        List pairs = new ArrayList();
        pairs.add(null);
        pairs.add(Pair.create(null, dir.toString()));
        pairs.add(Pair.create(b, null));
        pairs.add(Pair.create(42, dir.toString()));
        pairs.add("not a pair");
        pairs.add(Pair.create(b, dir.toString()));
        long h2 = VTMtUtil.c2(pairs);
        check(h2 != 0, "c2 handle");
        String t2 = VTMtUtil.r2(h2, gray, 4, 6, Ref.GRAY, 1);
        check(t2.endsWith("}},\"" + b + "\":{\"e_c\":0,\"time\":0.000}}"), "only the readable pair: " + t2);
        eq(1, Fixtures.count(t2, "\"e_c\":0,\"time\""), "one business member");
        VTMtUtil.rm(h2);
    }

    public void testBusinessesAreSharedByNameAndReleasedWithTheLastHandle() {
        Path dir = Fixtures.newDir();
        String a = Fixtures.business(dir, Fixtures.IDLE);
        int live = ProbeKit.liveProbes(), created = ProbeKit.createdProbes();
        long h1 = VTMtUtil.c1(dir.toString(), new String[] {a});
        long h2 = VTMtUtil.c2(List.of(Pair.create(a, dir.toString())));
        eq(created + 1, ProbeKit.createdProbes(), "one business for two handles");
        eq(live + 1, ProbeKit.liveProbes(), "alive while held");
        VTMtUtil.rm(h1);
        eq(live + 1, ProbeKit.liveProbes(), "alive while the second handle holds it");
        VTMtUtil.rm(h2);
        eq(live, ProbeKit.liveProbes(), "released with the last handle");
    }

    public void testSpamVerdicts() {
        Path dir = Fixtures.newDir();
        String idle = Fixtures.business(dir, Fixtures.IDLE);
        String spam = Fixtures.business(dir, Fixtures.SPAM);
        long clean = VTMtUtil.c1(dir.toString(), new String[] {idle});
        long dirty = VTMtUtil.c1(dir.toString(), new String[] {idle, spam});
        check(!VTMtUtil.ism2(clean, gray, 4, 6, Ref.GRAY), "clean raw frame");
        check(!VTMtUtil.ism1(clean, bitmap), "clean bitmap");
        check(VTMtUtil.ism2(dirty, gray, 4, 6, Ref.GRAY), "spam raw frame");
        check(VTMtUtil.ism1(dirty, bitmap), "spam bitmap");
        eq(0, bitmap.outstandingLocks(), "bitmap unlocked after ism1");
        // A frame that cannot be converted is never spam.
        check(!VTMtUtil.ism2(dirty, gray, 4, 6, 7), "unsupported format");
        check(!VTMtUtil.ism2(dirty, gray, 4, 7, Ref.GRAY), "array too short");
        check(!VTMtUtil.ism1(dirty, null), "null bitmap");
        String text = VTMtUtil.r2(dirty, gray, 4, 6, Ref.GRAY, 0);
        check(text.contains("\"spam_info\":{\"is_spam\":1,\"spam_label\":\"0\""), "spam in the text: " + text);
        VTMtUtil.rm(clean);
        VTMtUtil.rm(dirty);
    }

    public void testNamesBeyondTheBasicPlane() {
        // Names and directories reach the file system as UTF-8 and come back
        // unchanged in the text.
        Path dir = Fixtures.newDir().resolve("d\u00e9j\u00e0-\ud83d\udcc1");
        try {
            java.nio.file.Files.createDirectory(dir);
        } catch (java.io.IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
        String name = Fixtures.unique("probe-\ud83d\ude00-\u540d");
        Fixtures.place(dir, name, Fixtures.IDLE);
        long h = VTMtUtil.c1(dir.toString(), new String[] {name});
        String text = VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, 1);
        check(text.endsWith(",\"" + name + "\":{\"e_c\":0,\"time\":0.000}}"), "business found and named: " + text);
        VTMtUtil.rm(h);
        long h2 = VTMtUtil.c2(List.of(Pair.create(name, dir.toString())));
        String text2 = VTMtUtil.r2(h2, gray, 4, 6, Ref.GRAY, 1);
        check(text2.endsWith(",\"" + name + "\":{\"e_c\":0,\"time\":0.000}}"), "pair found and named: " + text2);
        VTMtUtil.rm(h2);
    }

    public void testUnknownAndReleasedHandlesAnswerLikeUnbuiltOnes() {
        Path dir = Fixtures.newDir();
        String idle = Fixtures.business(dir, Fixtures.IDLE);
        int live = ProbeKit.liveProbes();
        long kept = VTMtUtil.c1(dir.toString(), new String[] {idle});
        long released = VTMtUtil.c1(dir.toString(), new String[] {Fixtures.business(dir, Fixtures.IDLE)});
        eq(0, Fixtures.code(VTMtUtil.r2(released, gray, 4, 6, Ref.GRAY, 0)), "the handle works before rm");
        VTMtUtil.rm(released);
        int locks = bitmap.lockCalls();
        long[] handles = {released, 1, 12345, -1, 140000000000000L, Long.MIN_VALUE, Long.MAX_VALUE, kept + 8, kept - 1};
        for (long h : handles) {
            for (int flags : new int[] {0, 1, 7}) {
                eq(HANDLE_ERROR, VTMtUtil.r1(h, bitmap, flags), "r1 handle " + h + " flags " + flags);
                eq(HANDLE_ERROR, VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, flags), "r2 handle " + h + " flags " + flags);
            }
            check(!VTMtUtil.ism1(h, bitmap), "ism1 handle " + h);
            check(!VTMtUtil.ism2(h, gray, 4, 6, Ref.GRAY), "ism2 handle " + h);
            VTMtUtil.rm(h); // does nothing, also a second time for the released one
        }
        eq(locks, bitmap.lockCalls(), "no frame of an unknown handle is converted");
        // The live handle next to them is untouched.
        String text = VTMtUtil.r2(kept, gray, 4, 6, Ref.GRAY, 1);
        check(text.endsWith(",\"" + idle + "\":{\"e_c\":0,\"time\":0.000}}"), "live handle still works: " + text);
        eq(live + 1, ProbeKit.liveProbes(), "only the released handle's business is gone");
        VTMtUtil.rm(kept);
        eq(live, ProbeKit.liveProbes(), "all released");
    }

    public void testReleaseDuringACallTakesEffectWhenItEnds() {
        Path dir = Fixtures.newDir();
        // Each call waits at the probe's gate until the handle was released.
        List<LongFunction<String>> calls = List.of(
                h -> VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, 1),
                h -> VTMtUtil.r1(h, bitmap, 1),
                h -> String.valueOf(VTMtUtil.ism2(h, gray, 4, 6, Ref.GRAY)),
                h -> String.valueOf(VTMtUtil.ism1(h, bitmap)));
        for (int k = 0; k < calls.size(); ++k) {
            String hold = Fixtures.business(dir, Fixtures.HOLD);
            int live = ProbeKit.liveProbes();
            long h = VTMtUtil.c1(dir.toString(), new String[] {hold});
            AtomicReference<String> answer = new AtomicReference<>();
            LongFunction<String> call = calls.get(k);
            ProbeKit.closeGate();
            Thread t = new Thread(() -> answer.set(call.apply(h)));
            t.start();
            try {
                check(ProbeKit.awaitWaiting(1, 10_000), "call " + k + " reached the business");
                VTMtUtil.rm(h);
                eq(live + 1, ProbeKit.liveProbes(), "call " + k + ": alive while the call runs");
                // Later calls on the handle answer at once, without waiting for the running one.
                eq(HANDLE_ERROR, VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, 0), "call " + k + ": r2 after rm");
                check(!VTMtUtil.ism2(h, gray, 4, 6, Ref.GRAY), "call " + k + ": ism2 after rm");
                VTMtUtil.rm(h);
            } finally {
                ProbeKit.openGate();
            }
            try {
                t.join(30_000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            check(!t.isAlive(), "call " + k + " ended");
            String got = answer.get();
            if (k < 2) {
                eq(0, Fixtures.code(got), "call " + k + " answered in full: " + got);
                check(got != null && got.contains("\"" + hold + "\":{\"e_c\":0"), "call " + k + " ran the business: " + got);
            } else {
                eq("false", got, "call " + k + " answered");
            }
            eq(live, ProbeKit.liveProbes(), "call " + k + ": released when the call ended");
            eq(0, bitmap.outstandingLocks(), "call " + k + ": bitmap unlocked");
        }
    }

    public void testReleaseRacingCallsOnManyThreads() {
        Path dir = Fixtures.newDir();
        String digest = Fixtures.business(dir, Fixtures.DIGEST);
        int live = ProbeKit.liveProbes();
        String expected = Ref.packed(4, 6, 3, Ref.convert(Ref.GRAY, gray, 6, 4));
        for (int round = 0; round < 50; ++round) {
            long h = VTMtUtil.c1(dir.toString(), new String[] {digest});
            List<Thread> threads = new ArrayList<>();
            final int r = round;
            for (int i = 0; i < 4; ++i) {
                Thread t = new Thread(() -> {
                    for (int k = 0; k < 20; ++k) {
                        String text = VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, 0);
                        // Before the release the probe's label, after it the -5 envelope.
                        if (!HANDLE_ERROR.equals(text) && !expected.equals(Fixtures.label(text)))
                            Harness.fail("round " + r + ": unexpected text " + text);
                        VTMtUtil.ism2(h, gray, 4, 6, Ref.GRAY);
                    }
                });
                threads.add(t);
                t.start();
            }
            if (round % 2 == 0) Thread.yield();
            VTMtUtil.rm(h);
            for (Thread t : threads) {
                try {
                    t.join(30_000);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            eq(HANDLE_ERROR, VTMtUtil.r2(h, gray, 4, 6, Ref.GRAY, 0), "round " + round + ": released");
        }
        eq(live, ProbeKit.liveProbes(), "every business released");
    }
}
