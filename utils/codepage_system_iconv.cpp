// Code page services of a host without the Win32 calls: iconv, for native builds and tests.
// The ANSI code page is 1252 and the OEM code page 437. Glyphs for control bytes are not
// available, so CPSYS_USE_GLYPH_CHARS has no effect here.
#ifndef _WIN32

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>

#include "utils/codepage_system.h"

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Naming the byte order makes iconv write units in the host's order with no byte order mark in
// front.
const char UTF16_NAME[] = "UTF-16LE";
#else
const char UTF16_NAME[] = "UTF-16BE";
#endif

// 28605 becomes ISO-8859-15 and 1252 becomes CP1252. A name iconv does not know shows up later as
// a failed open.
void iconv_name(int codepage, char *out, size_t size)
{
    if (codepage == 65001)
        std::snprintf(out, size, "UTF-8");
    else if (codepage == 20866)
        std::snprintf(out, size, "KOI8-R");
    else if (codepage == 21866)
        std::snprintf(out, size, "KOI8-U");
    else if (codepage == 20127)
        std::snprintf(out, size, "ASCII");
    else if (codepage >= 28591 && codepage <= 28606)
        std::snprintf(out, size, "ISO-8859-%d", codepage - 28590);
    else
        std::snprintf(out, size, "CP%d", codepage);
}

// An open conversion descriptor, closed at scope end.
struct Converter {
    // Starts as iconv's error value, so the early return in the constructor leaves a converter
    // that is not ok and is not closed.
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    Converter(int codepage, bool to_wide)
    {
        if (codepage == 0)
            codepage = cpsys_ansi_codepage();
        else if (codepage == 1)
            codepage = cpsys_oem_codepage();
        if (codepage <= 0 || codepage > 65535)
            return;
        char name[32];
        iconv_name(codepage, name, sizeof(name));
        cd = to_wide ? iconv_open(UTF16_NAME, name) : iconv_open(name, UTF16_NAME);
    }
    ~Converter()
    {
        if (ok())
            iconv_close(cd);
    }
    // A copy would close the same descriptor twice.
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// The number of units one byte alone decodes to, 0 when it is invalid, -1 when it needs more
// bytes (a lead byte).
int decode_single(iconv_t cd, unsigned char byte)
{
    char in = static_cast<char>(byte);
    char16_t out[4];
    char *ip = &in, *op = reinterpret_cast<char *>(out);
    size_t il = 1, ol = sizeof(out);
    // Resets the descriptor, which cpsys_max_char_size reuses for many bytes; state left by one
    // byte must not affect the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        return errno == EINVAL ? -1 : 0;
    // iconv lowers ol by the bytes it wrote, and two bytes make one unit.
    return static_cast<int>((sizeof(out) - ol) / 2);
}

}  // namespace

int cpsys_ansi_codepage()
{
    return 1252;
}

int cpsys_oem_codepage()
{
    return 437;
}

bool cpsys_is_valid(int codepage)
{
    return Converter(codepage, true).ok();
}

int cpsys_max_char_size(int codepage)
{
    if (codepage == 65001)
        return 4;
    Converter conv(codepage, true);
    if (!conv.ok())
        return 0;
    // One byte that waits for more is enough to call the code page double-byte. An unknown code
    // page has already given 0.
    for (int b = 0x80; b < 0x100; b++)
        if (decode_single(conv.cd, static_cast<unsigned char>(b)) < 0)
            return 2;
    return 1;
}

bool cpsys_is_lead_byte(int codepage, unsigned char byte)
{
    // Answered here because decode_single would return -1 for the first byte of a UTF-8 sequence,
    // such as 0xC3.
    if (codepage == 65001)
        return false;
    Converter conv(codepage, true);
    return conv.ok() && decode_single(conv.cd, byte) < 0;
}

CpsysResult cpsys_mb_to_wide(int codepage, unsigned flags, const char *bytes, size_t len,
                             char16_t *out, size_t cap, size_t *written)
{
    Converter conv(codepage, true);
    // Empty input counts as a failure, as in the Win32 calls, so callers handle it beforehand.
    if (!conv.ok() || len == 0)
        return CpsysResult::Failed;
    char *ip = const_cast<char *>(bytes);
    char *op = reinterpret_cast<char *>(out);
    size_t il = len, ol = cap * 2;
    while (il > 0) {
        // On an error iconv has already moved the pointers past what it converted, so the loop
        // resumes at the offending byte.
        if (iconv(conv.cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            return CpsysResult::ShortBuffer;
        if (flags & CPSYS_ERR_INVALID_CHARS)
            return CpsysResult::Failed;
        // An invalid or incomplete sequence: one replacement character for its first byte.
        if (ol < 2)
            return CpsysResult::ShortBuffer;
        char16_t fffd = 0xFFFD;
        std::memcpy(op, &fffd, 2);
        op += 2;
        ol -= 2;
        // Only one byte is skipped, so good text after it survives: in UTF-8, 0x41 0xFF 0x42 gives
        // A, U+FFFD, B. A cut-off 0xE2 0x82 at the end gives two replacements.
        ip++;
        il--;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
    *written = cap - ol / 2;
    return CpsysResult::Ok;
}

CpsysResult cpsys_wide_to_mb(int codepage, const char16_t *text, size_t len,
                             const char *default_char, char *out, size_t cap, size_t *written)
{
    Converter conv(codepage, false);
    if (!conv.ok() || len == 0)
        return CpsysResult::Failed;
    // UTF-8 output gets an encoded U+FFFD whatever default was passed. An empty default string
    // drops the character.
    const char *subst = codepage == 65001 ? "\xEF\xBF\xBD" : default_char ? default_char : "?";
    size_t subst_len = std::strlen(subst);
    char *ip = reinterpret_cast<char *>(const_cast<char16_t *>(text));
    // iconv counts bytes on both sides, so the units are doubled.
    size_t il = len * 2, ol = cap;
    while (il > 0) {
        if (iconv(conv.cd, &ip, &il, &out, &ol) != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            return CpsysResult::ShortBuffer;
        // A substitute is written whole or not at all; the caller retries from the start with a
        // larger buffer.
        if (ol < subst_len)
            return CpsysResult::ShortBuffer;
        std::memcpy(out, subst, subst_len);
        out += subst_len;
        ol -= subst_len;
        // Skip the character: a whole surrogate pair, else one unit.
        char16_t u[2] = {0, 0};
        std::memcpy(u, ip, il >= 4 ? 4 : 2);
        // U+1F600 is D83D DE00, so both units are skipped for one substitute; a lone D83D skips
        // two bytes. il stays even, so at least one unit is there to read.
        size_t skip = (il >= 4 && u[0] >= 0xD800 && u[0] < 0xDC00 && u[1] >= 0xDC00 && u[1] < 0xE000) ? 4 : 2;
        ip += skip;
        il -= skip;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
    *written = cap - ol;
    return CpsysResult::Ok;
}

#endif
