package com.pellux.vantrel;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * A strict JSON reader for the tests (RFC 8259): objects become maps in member
 * order, arrays lists, strings strings, numbers doubles, true/false booleans,
 * null null. Anything else, including trailing text, raw control characters
 * in strings and unpaired surrogate escapes, throws IllegalArgumentException.
 */
public final class Json {
    private final String s;
    private int i;

    private Json(String s) {
        this.s = s;
    }

    public static Object parse(String text) {
        Json j = new Json(text);
        j.space();
        Object v = j.value();
        j.space();
        if (j.i != text.length()) throw j.error("text after the value");
        return v;
    }

    private IllegalArgumentException error(String what) {
        return new IllegalArgumentException(what + " at " + i);
    }

    private void space() {
        while (i < s.length() && " \t\r\n".indexOf(s.charAt(i)) >= 0) ++i;
    }

    private char peek() {
        if (i >= s.length()) throw error("unexpected end");
        return s.charAt(i);
    }

    private void expect(char c) {
        if (peek() != c) throw error("expected '" + c + "'");
        ++i;
    }

    private Object value() {
        char c = peek();
        switch (c) {
            case '{': return object();
            case '[': return array();
            case '"': return string();
            case 't': return word("true", Boolean.TRUE);
            case 'f': return word("false", Boolean.FALSE);
            case 'n': return word("null", null);
            default: return number();
        }
    }

    private Object word(String w, Object v) {
        if (!s.startsWith(w, i)) throw error("bad literal");
        i += w.length();
        return v;
    }

    private Map<String, Object> object() {
        expect('{');
        Map<String, Object> m = new LinkedHashMap<>();
        space();
        if (peek() == '}') {
            ++i;
            return m;
        }
        while (true) {
            space();
            String key = string();
            space();
            expect(':');
            space();
            m.put(key, value());
            space();
            if (peek() == ',') {
                ++i;
                continue;
            }
            expect('}');
            return m;
        }
    }

    private List<Object> array() {
        expect('[');
        List<Object> l = new ArrayList<>();
        space();
        if (peek() == ']') {
            ++i;
            return l;
        }
        while (true) {
            space();
            l.add(value());
            space();
            if (peek() == ',') {
                ++i;
                continue;
            }
            expect(']');
            return l;
        }
    }

    private String string() {
        expect('"');
        StringBuilder b = new StringBuilder();
        while (true) {
            char c = peek();
            ++i;
            if (c == '"') break;
            if (c < 0x20) throw error("raw control character");
            if (Character.isSurrogate(c)) {
                // Raw surrogates must come in pairs.
                if (!Character.isHighSurrogate(c) || i >= s.length() || !Character.isLowSurrogate(s.charAt(i)))
                    throw error("unpaired surrogate");
                b.append(c).append(s.charAt(i++));
                continue;
            }
            if (c != '\\') {
                b.append(c);
                continue;
            }
            char e = peek();
            ++i;
            switch (e) {
                case '"': b.append('"'); break;
                case '\\': b.append('\\'); break;
                case '/': b.append('/'); break;
                case 'b': b.append('\b'); break;
                case 'f': b.append('\f'); break;
                case 'n': b.append('\n'); break;
                case 'r': b.append('\r'); break;
                case 't': b.append('\t'); break;
                case 'u': b.append(hex4()); break;
                default: throw error("bad escape");
            }
        }
        String out = b.toString();
        for (int k = 0; k < out.length(); ++k) {
            char c = out.charAt(k);
            if (Character.isHighSurrogate(c) && k + 1 < out.length() && Character.isLowSurrogate(out.charAt(k + 1))) {
                ++k;
            } else if (Character.isSurrogate(c)) {
                throw error("unpaired surrogate escape");
            }
        }
        return out;
    }

    private char hex4() {
        if (i + 4 > s.length()) throw error("short \\u escape");
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            int d = Character.digit(s.charAt(i++), 16);
            if (d < 0) throw error("bad \\u escape");
            v = v * 16 + d;
        }
        return (char) v;
    }

    private Double number() {
        int start = i;
        if (peek() == '-') ++i;
        if (peek() == '0') {
            ++i;
        } else {
            digits();
        }
        if (i < s.length() && s.charAt(i) == '.') {
            ++i;
            digits();
        }
        if (i < s.length() && (s.charAt(i) == 'e' || s.charAt(i) == 'E')) {
            ++i;
            if (peek() == '+' || peek() == '-') ++i;
            digits();
        }
        return Double.valueOf(s.substring(start, i));
    }

    private void digits() {
        int start = i;
        while (i < s.length() && s.charAt(i) >= '0' && s.charAt(i) <= '9') ++i;
        if (i == start) throw error("digits expected");
    }
}
