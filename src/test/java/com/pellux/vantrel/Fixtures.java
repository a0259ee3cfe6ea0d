package com.pellux.vantrel;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/** Configuration directories of probe businesses and helpers to read the JSON texts. */
public final class Fixtures {
    /** The probe configurations built from src/test/configs. */
    public static final String DIGEST = "probe_digest";
    public static final String IDLE = "probe_idle";
    public static final String TEXT = "probe_text";
    public static final String SPAM = "probe_spam";
    /** Waits at the probe's gate (ProbeKit.closeGate) before it answers "0". */
    public static final String HOLD = "probe_hold";

    private static final Path CONFIGS = Paths.get(System.getProperty("vantrel.test.configs", "configs"));
    private static final List<Path> DIRS = new ArrayList<>();
    private static final AtomicInteger COUNTER = new AtomicInteger();

    private Fixtures() {}

    /** A fresh directory, removed at the end of the run. */
    public static synchronized Path newDir() {
        try {
            Path dir = Files.createTempDirectory("vantrel-jni-test");
            DIRS.add(dir);
            return dir;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * A business name not used before in this process: the library shares live
     * businesses by name, so a name stands for one configuration only.
     */
    public static String unique(String base) {
        return base + "_" + COUNTER.incrementAndGet();
    }

    /** Writes the probe configuration {@code config} into {@code dir} as business {@code name}. */
    public static void place(Path dir, String name, String config) {
        try {
            Files.copy(CONFIGS.resolve(config + ".bin"), dir.resolve(name + ".bin"));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** A new directory holding one business of the given configuration; returns its name. */
    public static String business(Path dir, String config) {
        String name = unique(config);
        place(dir, name, config);
        return name;
    }

    public static synchronized void cleanUp() {
        for (Path dir : DIRS) {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            } catch (IOException e) {
                // leave it to the system's temporary directory cleaning
            }
        }
        DIRS.clear();
    }

    private static final Pattern CODE = Pattern.compile("^\\{\"e_c\":(-?\\d+),");
    private static final Pattern TIME = Pattern.compile("\"time\":(-?\\d+\\.\\d{3})[,}]");
    private static final Pattern LABEL = Pattern.compile("\"image_info\":\\{\"label\":\"([^\"]*)\"");
    private static final Pattern ERROR = Pattern.compile("^\\{\"e_c\":(-?\\d+),\"time\":(\\d+\\.\\d{3}),\"v\":\"3\\.2\\.5\"\\}$");

    /** The top-level "e_c" of a text, or null when it does not start like one. */
    public static Integer code(String json) {
        if (json == null) return null;
        Matcher m = CODE.matcher(json);
        return m.find() ? Integer.valueOf(m.group(1)) : null;
    }

    /** The first "time" member, or NaN. */
    public static double time(String json) {
        if (json == null) return Double.NaN;
        Matcher m = TIME.matcher(json);
        return m.find() ? Double.parseDouble(m.group(1)) : Double.NaN;
    }

    /** The "label" of "image_info", or null. */
    public static String label(String json) {
        if (json == null) return null;
        Matcher m = LABEL.matcher(json);
        return m.find() ? m.group(1) : null;
    }

    /** The code of an error envelope {"e_c":C,"time":T,"v":"3.2.5"}, or null when the text is not one. */
    public static Integer errorCode(String json) {
        if (json == null) return null;
        Matcher m = ERROR.matcher(json);
        return m.matches() ? Integer.valueOf(m.group(1)) : null;
    }

    /** Number of occurrences of {@code part}. */
    public static int count(String text, String part) {
        int n = 0;
        for (int i = text.indexOf(part); i >= 0; i = text.indexOf(part, i + part.length())) ++n;
        return n;
    }
}
