package com.pellux.vantrel;

/**
 * The test-only native library with the probe business (sign 5). Loading it
 * after the bridge registers the probe's creator in the library.
 */
public final class ProbeKit {
    static {
        VTMtUtil.v(); // loads libvantrel_jni first
        System.loadLibrary("vantrel_jni_testkit");
    }

    private ProbeKit() {}

    /** Whether the probe's creator was registered. */
    public static native boolean registered();

    /** Probe businesses alive now. */
    public static native int liveProbes();

    /** Probe businesses built so far. */
    public static native int createdProbes();

    /** Frames the probe businesses have been given so far. */
    public static native int predictions();

    /** Closes the gate: runs of the "hold" probe (mode 3) wait at it until it opens. */
    public static native void closeGate();

    /** Opens the gate and lets every waiting run go on. */
    public static native void openGate();

    /** Waits up to {@code ms} milliseconds until {@code n} runs wait at the gate; whether they do. */
    public static native boolean awaitWaiting(int n, int ms);

    /** Gives the free pages the native allocator keeps (of its many thread arenas) back to the system. */
    public static native void trimNativeHeap();
}
