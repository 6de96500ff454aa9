// UTF-8 encoding and decoding, and conversion between UTF-8 and UTF-16 strings.
#include "utils/charset.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

// Each continuation byte carries six bits, and the lead byte takes the rest. 0x20AC needs three
// bytes: E2 82 AC.
void put_utf8_char(ByteSink *sink, unsigned ch)
{
    VT_ASSERT(ch <= 0x10FFFF);
    unsigned char buf[4];
    size_t n;
    if (ch < 0x80) {
        buf[0] = static_cast<unsigned char>(ch);
        n = 1;
    } else if (ch < 0x800) {
        buf[0] = static_cast<unsigned char>(0xC0 | (ch >> 6));
        buf[1] = static_cast<unsigned char>(0x80 | (ch & 0x3F));
        n = 2;
    } else if (ch < 0x10000) {
        buf[0] = static_cast<unsigned char>(0xE0 | (ch >> 12));
        buf[1] = static_cast<unsigned char>(0x80 | ((ch >> 6) & 0x3F));
        buf[2] = static_cast<unsigned char>(0x80 | (ch & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<unsigned char>(0xF0 | (ch >> 18));
        buf[1] = static_cast<unsigned char>(0x80 | ((ch >> 12) & 0x3F));
        buf[2] = static_cast<unsigned char>(0x80 | ((ch >> 6) & 0x3F));
        buf[3] = static_cast<unsigned char>(0x80 | (ch & 0x3F));
        n = 4;
    }
    put_data(sink, buf, n);
}

// Gives callers the replacement character to go on with, so err may be null when the reason does
// not matter.
static unsigned utf8_fail(int *err, int code)
{
    if (err)
        *err = code;
    return 0xFFFD;
}

unsigned get_utf8_char(ByteSource *src, int *err)
{
    unsigned lead = get_byte(src);
    if (lead < 0x80) {
        if (err)
            *err = UTF8_OK;
        return lead;
    }
    if (lead < 0xC0)
        return utf8_fail(err, UTF8_STRAY_CONTINUATION);

    // minimum is the smallest value that needs this many bytes. The five- and six-byte forms are
    // read as a unit and rejected afterwards, so they yield one error and not one for each byte.
    int more;
    unsigned value, minimum;
    if (lead < 0xE0) {
        more = 1, value = lead & 0x1F, minimum = 0x80;
    } else if (lead < 0xF0) {
        more = 2, value = lead & 0x0F, minimum = 0x800;
    } else if (lead < 0xF8) {
        more = 3, value = lead & 0x07, minimum = 0x10000;
    } else if (lead < 0xFC) {
        more = 4, value = lead & 0x03, minimum = 0x200000;
    } else if (lead < 0xFE) {
        more = 5, value = lead & 0x01, minimum = 0x4000000;
    } else {
        return utf8_fail(err, UTF8_INVALID_LEAD);
    }

    while (more-- > 0) {
        if (get_avail(src) == 0)
            return utf8_fail(err, UTF8_TRUNCATED);
        // Looks at the byte before consuming it. In E2 82 41 the first two bytes give one error,
        // and 41 is then read as a character of its own.
        unsigned c = src->data[src->pos];
        if (c < 0x80 || c > 0xBF)
            return utf8_fail(err, UTF8_BAD_CONTINUATION);  // left unread
        src->pos++;
        value = (value << 6) | (c & 0x3F);
    }

    // C0 80 decodes to 0, below the minimum 0x80 for two bytes. This test comes first, so a value
    // that is both too long and out of range otherwise cannot arise below.
    if (value < minimum)
        return utf8_fail(err, UTF8_OVERLONG);
    if (value >= 0xD800 && value <= 0xDFFF)
        return utf8_fail(err, UTF8_SURROGATE);
    if (value > 0x10FFFF)
        return utf8_fail(err, UTF8_TOO_LARGE);
    if (err)
        *err = UTF8_OK;
    return value;
}

size_t get_utf8_char_utf16(ByteSource *src, char16_t out[2], int *err)
{
    unsigned c = get_utf8_char(src, err);
    if (c < 0x10000) {
        out[0] = static_cast<char16_t>(c);
        return 1;
    }
    // Leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600 and then D83D DE00.
    c -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 | (c >> 10));
    out[1] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    return 2;
}

char16_t *utf8_to_wide(const char *s)
{
    ByteSource src = byte_source_of(ptrlen_of(s));
    char16_t *out = nullptr;
    size_t cap = 0, len = 0;
    while (get_avail(&src) > 0) {
        // One character can take two units, so room for both is needed before decoding.
        if (cap - len < 2)
            mem_grow(out, cap, len, 2);
        len += get_utf8_char_utf16(&src, out + len);
    }
    // Covers the terminator, and also empty input, for which nothing has been allocated yet.
    if (cap == len)
        mem_grow(out, cap, len, 1);
    out[len] = 0;
    return static_cast<char16_t *>(mem_realloc(out, len + 1, sizeof(char16_t)));
}

char *wide_to_utf8(const char16_t *s)
{
    strbuf *buf = strbuf_new();
    for (size_t i = 0; s[i]; i++) {
        unsigned c = s[i];
        // Reading s[i + 1] stays within the string: s[i] is not 0, so the next unit is at worst
        // the terminator, which fails the range test.
        if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            // A surrogate without its partner is replaced, and the unit after it is handled on its
            // own.
            c = 0xFFFD;
        }
        put_utf8_char(buf, c);
    }
    return strbuf_release_text(buf);
}
