/*
 * Converts between bytes and base64 text one group at a time: up to three bytes on one side, four
 * characters on the other. The sink functions cut their input into groups and stream the results,
 * and the strbuf functions run them into a new buffer that is handed to the caller. Decoding
 * silently drops invalid groups, so base64_is_valid makes a separate pass over the text and
 * produces no output.
 */
#include "utils/base64.h"

#include "utils/strbuf.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or -1.
int char_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool is_line_break(char c)
{
    return c == '\r' || c == '\n';
}

// A group that decodes to 0 bytes writes nothing, which is how an invalid group gets skipped.
void put_group(ByteSink *sink, const char group[4])
{
    unsigned char out[3];
    if (int n = base64_decode_group(group, out))
        put_data(sink, out, static_cast<size_t>(n));
}

}  // namespace

void base64_encode_group(const unsigned char *in, int n, char out[4])
{
    VT_ASSERT(n >= 1 && n <= 3);
    // The bytes fill a 24-bit word from the top, so absent ones leave zero bits. The single byte
    // 0x41 gives 0x410000, whose first two 6-bit slices are both 16, and the output is "QQ==".
    unsigned long word = static_cast<unsigned long>(in[0]) << 16;
    if (n > 1)
        word |= static_cast<unsigned long>(in[1]) << 8;
    if (n > 2)
        word |= in[2];
    out[0] = alphabet[(word >> 18) & 0x3F];
    out[1] = alphabet[(word >> 12) & 0x3F];
    out[2] = n > 1 ? alphabet[(word >> 6) & 0x3F] : '=';
    out[3] = n > 2 ? alphabet[word & 0x3F] : '=';
}

int base64_decode_group(const char in[4], unsigned char out[3])
{
    int v[4];
    for (int i = 0; i < 4; i++) {
        v[i] = char_value(in[i]);
        // "=" also has the value -1, so it is let through here and its position is judged below.
        if (v[i] < 0 && in[i] != '=')
            return 0;
    }
    if (v[0] < 0 || v[1] < 0)
        return 0;
    if (v[2] < 0 && v[3] >= 0)
        return 0;

    // Only values known to be non-negative are merged, since a -1 from padding would set every
    // bit. "QQ==" gives 16 << 18 | 16 << 12 = 0x410000, so one byte, 0x41.
    unsigned long word = (static_cast<unsigned long>(v[0]) << 18) |
                         (static_cast<unsigned long>(v[1]) << 12);
    int n = 1;
    if (v[2] >= 0) {
        word |= static_cast<unsigned long>(v[2]) << 6;
        n = 2;
        if (v[3] >= 0) {
            word |= static_cast<unsigned long>(v[3]);
            n = 3;
        }
    }
    // All three bytes are written whatever n is, so out needs room for three and only the first n
    // count.
    out[0] = static_cast<unsigned char>(word >> 16);
    out[1] = static_cast<unsigned char>(word >> 8);
    out[2] = static_cast<unsigned char>(word);
    return n;
}

void base64_encode_to_sink(ByteSink *sink, ptrlen data, int line_length)
{
    const unsigned char *p = ptrlen_bytes(data);
    size_t left = data.len;
    int column = 0;
    while (left > 0) {
        int n = left < 3 ? static_cast<int>(left) : 3;
        char group[4];
        base64_encode_group(p, n, group);
        p += n;
        left -= static_cast<size_t>(n);
        for (char c : group) {
            // The break is made just before a character that needs it, not when a line fills up.
            // With a line length of 64, 48 bytes give 64 characters and then only the final line
            // feed, with no blank line after it.
            if (line_length > 0 && column >= line_length) {
                put_byte(sink, '\n');
                column = 0;
            }
            put_byte(sink, static_cast<unsigned char>(c));
            column++;
        }
    }
    if (line_length > 0)
        put_byte(sink, '\n');
}

strbuf *base64_encode_strbuf(ptrlen data, int line_length)
{
    strbuf *buf = strbuf_new_secret();
    base64_encode_to_sink(buf, data, line_length);
    return buf;
}

void base64_decode_to_sink(ByteSink *sink, ptrlen text)
{
    const char *p = ptrlen_chars(text);
    char group[4];
    // The group is kept across line breaks, so a break may fall in the middle of four characters.
    int have = 0;
    for (size_t i = 0; i < text.len; i++) {
        if (is_line_break(p[i]))
            continue;
        group[have++] = p[i];
        if (have == 4) {
            put_group(sink, group);
            have = 0;
        }
    }
    if (have > 0) {
        // A leftover "QQ" becomes "QQ==" and yields a byte, while a lone "Q" becomes "Q===", which
        // the decoder rejects because its second place is "=".
        while (have < 4)
            group[have++] = '=';
        put_group(sink, group);
    }
}

strbuf *base64_decode_strbuf(ptrlen text)
{
    strbuf *buf = strbuf_new_secret();
    base64_decode_to_sink(buf, text);
    return buf;
}

bool base64_is_valid(ptrlen text)
{
    const char *p = ptrlen_chars(text);
    int in_group = 0;    // characters of the current group of four seen so far
    int equals = 0;      // "=" seen so far
    for (size_t i = 0; i < text.len; i++) {
        char c = p[i];
        if (is_line_break(c))
            continue;
        if (c == '=') {
            if (in_group == 0 && equals > 0)
                return false;   // a second group after padding
            equals++;
        } else if (char_value(c) < 0) {
            return false;
        } else if (equals > 0) {
            return false;       // data after padding
        }
        if (++in_group == 4) {
            // Stops a group such as "A===", which has too few data characters to make a byte.
            if (c == '=' && equals > 2)
                return false;
            in_group = 0;
        }
    }
    // A short last group passes because the decoder pads it, but one character alone carries just
    // 6 bits. Empty text passes.
    return in_group != 1;
}
