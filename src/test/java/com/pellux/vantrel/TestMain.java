package com.pellux.vantrel;

import java.util.ArrayList;
import java.util.List;

/** Runs the named suites: bridge, frames, text, concurrency, memory (all without arguments), qr, realmemory. */
public final class TestMain {
    private TestMain() {}

    public static void main(String[] args) {
        List<Class<?>> suites = new ArrayList<>();
        List<String> names = args.length == 0 ? List.of("bridge", "frames", "text", "concurrency", "memory") : List.of(args);
        for (String name : names) {
            switch (name) {
                case "bridge": suites.add(BridgeTest.class); break;
                case "frames": suites.add(FrameTest.class); break;
                case "text": suites.add(TextTest.class); break;
                case "concurrency": suites.add(ConcurrencyTest.class); break;
                case "memory": suites.add(MemoryTest.class); break;
                case "realmemory": suites.add(RealMemoryTest.class); break;
                case "qr": suites.add(QrTest.class); break;
                default:
                    System.out.println("unknown suite " + name);
                    System.exit(2);
            }
        }
        if (!ProbeKit.registered()) {
            System.out.println("the probe business is not registered");
            System.exit(2);
        }
        int failed = Harness.run(suites.toArray(new Class<?>[0]));
        Fixtures.cleanUp();
        System.exit(failed == 0 ? 0 : 1);
    }
}
