package com.pellux.vantrel;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;

/**
 * A small test harness: runs every public method named test* of the given
 * suite classes (in name order, on a new instance each, closed afterwards when
 * it is AutoCloseable), prints each failure and the summary line
 * "N passed, N failed", and exits with 1 when a test failed.
 */
public final class Harness {
    private static final List<String> FAILURES = new ArrayList<>();

    private Harness() {}

    /** Records a failure of the running test unless {@code ok}; usable from any thread of the test. */
    public static void check(boolean ok, String what) {
        if (!ok) fail(what);
    }

    public static void eq(Object expected, Object actual, String what) {
        if (expected == null ? actual != null : !expected.equals(actual))
            fail(what + ": expected <" + expected + "> but was <" + actual + ">");
    }

    public static synchronized void fail(String what) {
        FAILURES.add(what);
    }

    private static synchronized List<String> takeFailures() {
        List<String> f = new ArrayList<>(FAILURES);
        FAILURES.clear();
        return f;
    }

    public static int run(Class<?>... suites) {
        int passed = 0, failed = 0;
        for (Class<?> suite : suites) {
            Method[] methods = suite.getMethods();
            Arrays.sort(methods, Comparator.comparing(Method::getName));
            for (Method m : methods) {
                if (!m.getName().startsWith("test") || m.getParameterCount() != 0) continue;
                String name = suite.getSimpleName() + "." + m.getName();
                takeFailures();
                try {
                    Object instance = suite.getDeclaredConstructor().newInstance();
                    try {
                        m.invoke(instance);
                    } finally {
                        if (instance instanceof AutoCloseable) ((AutoCloseable) instance).close();
                    }
                } catch (InvocationTargetException e) {
                    fail("threw " + e.getCause());
                    e.getCause().printStackTrace();
                } catch (Exception e) {
                    fail("cannot run: " + e);
                }
                List<String> failures = takeFailures();
                if (failures.isEmpty()) {
                    ++passed;
                    System.out.println("[ OK ] " + name);
                } else {
                    ++failed;
                    System.out.println("[FAIL] " + name);
                    for (String f : failures) System.out.println("       " + f);
                }
            }
        }
        System.out.println(passed + " passed, " + failed + " failed");
        return failed;
    }
}
