package android.graphics;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * Host stand-in of the platform bitmap, read by the native bitmap layer through
 * its fields: width, height, stride (bytes from one row to the next), format
 * (the native format code) and the pixels in a direct buffer. The native layer
 * calls onLock/onUnlock around every use of the pixels, so tests can see that
 * each lock is released.
 */
public final class Bitmap {
    public static final int FORMAT_NONE = 0;
    public static final int FORMAT_RGBA_8888 = 1;
    public static final int FORMAT_RGB_565 = 4;
    public static final int FORMAT_RGBA_4444 = 7;
    public static final int FORMAT_A_8 = 8;

    private final int width;
    private final int height;
    private final int stride;
    private final int format;
    private final ByteBuffer pixels;
    private int locks;
    private int lockCalls;
    private int unbalancedUnlocks;

    public Bitmap(int width, int height, int stride, int format, ByteBuffer pixels) {
        this.width = width;
        this.height = height;
        this.stride = stride;
        this.format = format;
        this.pixels = pixels;
    }

    /** A bitmap with zeroed pixels in a direct buffer of stride x height bytes. */
    public static Bitmap create(int width, int height, int stride, int format) {
        ByteBuffer buf = ByteBuffer.allocateDirect(stride * height).order(ByteOrder.nativeOrder());
        return new Bitmap(width, height, stride, format, buf);
    }

    public int getWidth() { return width; }
    public int getHeight() { return height; }
    public int getRowBytes() { return stride; }
    public int getFormat() { return format; }
    /** The pixel buffer (native byte order); may be null. */
    public ByteBuffer pixels() { return pixels; }

    private synchronized void onLock() {
        ++locks;
        ++lockCalls;
    }

    private synchronized void onUnlock() {
        if (locks == 0) ++unbalancedUnlocks;
        else --locks;
    }

    /** Locks not yet released. */
    public synchronized int outstandingLocks() { return locks; }
    /** Successful locks so far. */
    public synchronized int lockCalls() { return lockCalls; }
    /** Unlocks without a lock. */
    public synchronized int unbalancedUnlocks() { return unbalancedUnlocks; }
}
