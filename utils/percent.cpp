/*
 * Escapes bytes as %XX and turns them back. Encoding fills a new strbuf; decoding runs through one
 * sink-based routine, which the strbuf variant wraps, in a single pass that does not examine
 * decoded output again.
 */
#include "utils/percent.h"

#include <cstring>

#include "utils/strbuf.h"

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

strbuf *percent_encode_strbuf(ptrlen data, const char *extra)
{
    strbuf *buf = strbuf_new();
    const unsigned char *p = ptrlen_bytes(data);
    for (size_t i = 0; i < data.len; i++) {
        unsigned char c = p[i];
        // Escaping % itself is what keeps the result reversible.
        if (c == '%' || c < 0x20 || c >= 0x80 || (extra && std::strchr(extra, c)))
            put_fmt(buf, "%%%02X", static_cast<unsigned>(c));
        else
            put_byte(buf, c);
    }
    return buf;
}

void percent_decode_to_sink(ByteSink *sink, ptrlen text)
{
    const char *p = ptrlen_chars(text);
    for (size_t i = 0; i < text.len; i++) {
        // Three bytes must remain so that p[i + 2] stays inside the span: %41 gives 4 << 4 | 1,
        // the byte 0x41, while a trailing %4 is copied.
        if (p[i] == '%' && text.len - i >= 3) {
            int hi = hex_value(p[i + 1]), lo = hex_value(p[i + 2]);
            if (hi >= 0 && lo >= 0) {
                put_byte(sink, static_cast<unsigned char>(hi << 4 | lo));
                i += 2;
                continue;
            }
        }
        put_byte(sink, static_cast<unsigned char>(p[i]));
    }
}

strbuf *percent_decode_strbuf(ptrlen text)
{
    strbuf *buf = strbuf_new();
    percent_decode_to_sink(buf, text);
    return buf;
}
