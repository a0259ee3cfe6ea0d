package com.pellux.vantrel;

import static com.pellux.vantrel.Harness.check;
import static com.pellux.vantrel.Harness.eq;
import static com.pellux.vantrel.Harness.fail;

import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

import javax.imageio.ImageIO;

/**
 * The QR business through the JVM: decoded texts, hostile ones included,
 * arrive in a valid JSON text as proper UTF-16. Needs the business and codes
 * the build makes in the directory named by vantrel.test.qr and the shared
 * model set's images (vantrel.test.models).
 */
public class QrTest implements AutoCloseable {
    private static final Path QR = Paths.get(System.getProperty("vantrel.test.qr", "qr"));
    private static final Path IMAGES = Paths.get(System.getProperty("vantrel.test.models", "models"), "images");
    private final long handle;

    public QrTest() {
        handle = VTMtUtil.c1(QR.toString(), new String[] {"qrcode"});
    }

    @Override
    public void close() {
        VTMtUtil.rm(handle);
    }

    /** The JSON text of one image file, flags 2. */
    private String run(Path png) {
        try {
            BufferedImage img = ImageIO.read(png.toFile());
            if (img == null) throw new IOException("not an image");
            return VTMtUtil.r2(handle, Ref.rgb(img), img.getHeight(), img.getWidth(), Ref.RGB, 2);
        } catch (IOException e) {
            fail("cannot read " + png + ": " + e);
            return null;
        }
    }

    /** The decoded texts ("bbox_cls" of every object) of the business, after a strict parse of the whole text. */
    @SuppressWarnings("unchecked")
    private static List<String> texts(String json, String what) {
        List<String> out = new ArrayList<>();
        try {
            Map<String, Object> root = (Map<String, Object>) Json.parse(json);
            Map<String, Object> qr = (Map<String, Object>) root.get("qrcode");
            eq(0.0, qr.get("e_c"), what + ": business code");
            for (Object o : (List<Object>) qr.get("objects")) out.add((String) ((Map<String, Object>) o).get("bbox_cls"));
        } catch (RuntimeException e) {
            fail(what + ": not the expected JSON (" + e + "): " + json);
        }
        return out;
    }

    private static byte[] hex(String h) {
        byte[] b = new byte[h.length() / 2];
        for (int k = 0; k < b.length; ++k) b[k] = (byte) Integer.parseInt(h.substring(2 * k, 2 * k + 2), 16);
        return b;
    }

    /** No surrogate of the Java string stands alone. */
    private static boolean wellFormed(String s) {
        for (int k = 0; k < s.length(); ++k) {
            char c = s.charAt(k);
            if (Character.isHighSurrogate(c) && k + 1 < s.length() && Character.isLowSurrogate(s.charAt(k + 1)))
                ++k;
            else if (Character.isSurrogate(c))
                return false;
        }
        return true;
    }

    public void testSharedImagesDecode() {
        String[][] cases = {
            {"qr_utf8.png", "Gr\u00fc\u00dfe \u20ac"}, {"qr_hello.png", "HELLO-WORLD-12345"}, {"qr_small.png", "SMALL"},
        };
        for (String[] c : cases) {
            String json = run(IMAGES.resolve(c[0]));
            if (json == null) continue;
            check(wellFormed(json), c[0] + ": well-formed UTF-16");
            eq(List.of(c[1]), texts(json, c[0]), c[0] + ": decoded texts");
        }
    }

    public void testHostilePayloadsLeaveTheTextValid() {
        List<String> lines;
        try {
            lines = Files.readAllLines(QR.resolve("codes.txt"), StandardCharsets.US_ASCII);
        } catch (IOException e) {
            fail("no hostile codes: " + e);
            return;
        }
        check(lines.size() >= 5, "hostile codes listed");
        for (String line : lines) {
            String[] f = line.split(" ");
            String json = run(QR.resolve(f[0]));
            if (json == null) continue;
            // The payload with ill-formed UTF-8 replaced by U+FFFD, as an
            // independent decoder (Python's) makes it.
            String expected = new String(hex(f[2]), StandardCharsets.UTF_8);
            check(wellFormed(json), f[0] + ": well-formed UTF-16");
            eq(List.of(expected), texts(json, f[0]), f[0] + ": decoded texts");
            check(json.indexOf("\"injected") < 0 || json.contains("\\\"injected"), f[0] + ": quotes escaped");
        }
    }
}
