/*
 * Converts zero-terminated strings between wide characters, single-byte text and UTF-8. In the
 * single-byte form each byte stands for the code point of the same number. Wide input is read
 * through next_wide and wide output is built by WideBuilder, so the conversions work in whole code
 * points whether wchar_t has 16 bits or more. Malformed or unrepresentable input does not stop a
 * conversion but is replaced by U+FFFD or "?". The caller owns the returned string.
 */
#include "utils/conf_codepage.h"

#include <cstring>
#include <cwchar>

#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

constexpr bool wide_is_utf16 = sizeof(wchar_t) == 2;

// Builds a wide string one code point at a time (surrogate pairs where wchar_t is 16 bits).
struct WideBuilder {
    wchar_t *buf = nullptr;
    size_t len = 0, cap = 0;

    void add_unit(wchar_t c)
    {
        mem_grow(buf, cap, len, 2);
        buf[len++] = c;
    }
    void add(unsigned long cp)
    {
        if (wide_is_utf16 && cp >= 0x10000) {
            // For U+1F600 the remainder is 0xF600: its upper bits give 0xD800 + 0x3D = 0xD83D and
            // its lower ten give 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            add_unit(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            add_unit(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            add_unit(static_cast<wchar_t>(cp));
        }
    }
    wchar_t *finish()
    {
        // Adding the terminator also gives an empty string a real buffer. The builder gives buf
        // away here, so call this once, at the end.
        add_unit(L'\0');
        return buf;
    }
};

// The code point at *p, moving p past it; an unpaired surrogate yields U+FFFD.
unsigned long next_wide(const wchar_t *&p)
{
    unsigned long c = static_cast<unsigned long>(*p++);
    if (wide_is_utf16) {
        c &= 0xFFFF;
        if (c >= 0xD800 && c < 0xDC00) {
            // If c was the last character, this reads the terminator, which is no low surrogate
            // and is left for the caller's loop to stop at.
            unsigned long lo = static_cast<unsigned long>(*p) & 0xFFFF;
            if (lo >= 0xDC00 && lo < 0xE000) {
                p++;
                return 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            }
            return 0xFFFD;
        }
    }
    // Also catches a low surrogate that has no high one before it.
    if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
        return 0xFFFD;
    return c;
}

}  // namespace

wchar_t *conf_cp_ansi_to_wide(const char *ansi)
{
    WideBuilder wb;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(ansi); *p; p++)
        wb.add(*p);
    return wb.finish();
}

char *conf_cp_wide_to_ansi(const wchar_t *wide)
{
    strbuf *out = strbuf_new();
    for (const wchar_t *p = wide; *p;) {
        unsigned long c = next_wide(p);
        // A surrogate pair arrives as one code point and so becomes a single "?".
        put_byte(out, c < 0x100 ? static_cast<unsigned char>(c) : '?');
    }
    return strbuf_release_text(out);
}

wchar_t *conf_cp_utf8_to_wide(const char *utf8)
{
    WideBuilder wb;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8);
    while (*p) {
        unsigned char b = *p;
        int extra;
        unsigned long cp, min;
        if (b < 0x80) {
            wb.add(b);
            p++;
            // 0xC0 and 0xC1 could only begin overlong forms, so they fall to the last branch
            // together with stray continuation bytes.
            continue;
        } else if (b >= 0xC2 && b < 0xE0) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b < 0xF0) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b < 0xF5) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            wb.add(0xFFFD);
            p++;
            continue;
        }
        int i = 1;
        // The terminator is not a continuation byte, so a sequence cut short never reads past the
        // end.
        for (; i <= extra && (p[i] & 0xC0) == 0x80; i++)
            cp = (cp << 6) | (p[i] & 0x3F);
        // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. A broken E2 82 41 gives
        // U+FFFD for E2, another for the stray 82, then "A".
        if (i <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
            // Malformed: the lead byte alone is replaced; what follows is looked at afresh.
            wb.add(0xFFFD);
            p++;
            continue;
        }
        wb.add(cp);
        p += extra + 1;
    }
    return wb.finish();
}

char *conf_cp_wide_to_utf8(const wchar_t *wide)
{
    strbuf *out = strbuf_new();
    for (const wchar_t *p = wide; *p;) {
        unsigned long c = next_wide(p);
        if (c < 0x80) {
            put_byte(out, static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            put_byte(out, static_cast<unsigned char>(0xC0 | (c >> 6)));
            put_byte(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC becomes E2 82 AC. Surrogate values cannot get here, as next_wide has already
            // replaced them.
            put_byte(out, static_cast<unsigned char>(0xE0 | (c >> 12)));
            put_byte(out, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            put_byte(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else {
            put_byte(out, static_cast<unsigned char>(0xF0 | (c >> 18)));
            put_byte(out, static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
            put_byte(out, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            put_byte(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
        }
    }
    return strbuf_release_text(out);
}
