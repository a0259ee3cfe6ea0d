package com.pellux.vantrel;

import static com.pellux.vantrel.Harness.check;
import static com.pellux.vantrel.Harness.eq;

import java.nio.file.Path;

/** The JSON text reaches Java as proper UTF-16. */
public class TextTest {
    public void testEmojiAndInvalidBytes() {
        Path dir = Fixtures.newDir();
        long h = VTMtUtil.c1(dir.toString(), new String[] {Fixtures.business(dir, Fixtures.TEXT)});
        String text = VTMtUtil.r2(h, new byte[4], 2, 2, Ref.GRAY, 0);
        // The probe reports "A", U+1F600, "B", 0xFF, "C", E2 82 (truncated),
        // "D", ED A0 80 (an encoded surrogate), "E".
        String expected = "A\ud83d\ude00B\ufffdC\ufffdD\ufffd\ufffd\ufffdE";
        eq(expected, Fixtures.label(text), "label");
        eq(0x1F600, Fixtures.label(text).codePointAt(1), "emoji is one code point");
        check(text.startsWith("{\"e_c\":0,\"v\":\"3.2.5\",\"time\":"), "ASCII around it unchanged: " + text);
        check(text.endsWith("\"spam_info\":{\"is_spam\":0,\"action\":\"None\"}}}"), "text complete: " + text);
        VTMtUtil.rm(h);
    }
}
