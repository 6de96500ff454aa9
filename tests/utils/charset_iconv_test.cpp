// Cross-check of the built-in code page tables against the C library's iconv (host only).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cerrno>
#include <iconv.h>
#include <map>
#include <string>

#include "utils/charset.h"
#include "utils/strbuf.h"

namespace {

// The code point of one byte in iconv's table, or 0xFFFD when it leaves the byte undefined.
unsigned iconv_byte(const char *name, unsigned char byte)
{
    // UTF-32LE fixes the byte order and writes no byte order mark, so one character is exactly
    // four bytes on any host. Opening a new descriptor per byte keeps state from carrying over to
    // the next one.
    iconv_t cd = iconv_open("UTF-32LE", name);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << name;
    // EXPECT_NE only records the failure and goes on, so the bad descriptor must be kept away from
    // iconv here.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 0;
    char in = static_cast<char>(byte);
    unsigned char out[8];
    // iconv moves these pointers and lowers the counts as it works, hence the separate variables.
    char *ip = &in, *op = reinterpret_cast<char *>(out);
    size_t il = 1, ol = sizeof(out);
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // The buffer has eight bytes, so exactly one code point leaves four. A byte that gives none or
    // more than one counts as undefined.
    if (r == static_cast<size_t>(-1) || ol != 4)
        return 0xFFFD;
    // The lowest byte comes first: U+20AC arrives as AC 20 00 00 and is put together as 0xAC |
    // 0x20 << 8. The cast keeps the top shift out of the sign bit.
    return out[0] | out[1] << 8 | out[2] << 16 | static_cast<unsigned>(out[3]) << 24;
}

struct Row {
    const char *ours;
    const char *iconv_name;
    // Bytes where this system deliberately differs from iconv: byte -> our value.
    std::map<int, unsigned> differences;
};

// The two names are kept apart because they can differ: VSCII here is compared with iconv's
// VISCII.
const Row rows[] = {
    {"ISO-8859-1", "ISO-8859-1", {}},
    {"ISO-8859-2", "ISO-8859-2", {}},
    {"ISO-8859-3", "ISO-8859-3", {}},
    {"ISO-8859-4", "ISO-8859-4", {}},
    {"ISO-8859-5", "ISO-8859-5", {}},
    {"ISO-8859-6", "ISO-8859-6", {}},
    // The 1987 edition: no euro sign, drachma sign or ypogegrammeni.
    {"ISO-8859-7", "ISO-8859-7", {{0xA4, 0xFFFD}, {0xA5, 0xFFFD}, {0xAA, 0xFFFD}}},
    {"ISO-8859-8", "ISO-8859-8", {}},
    {"ISO-8859-9", "ISO-8859-9", {}},
    {"ISO-8859-10", "ISO-8859-10", {}},
    {"ISO-8859-11", "ISO-8859-11", {}},
    {"ISO-8859-13", "ISO-8859-13", {}},
    {"ISO-8859-14", "ISO-8859-14", {}},
    {"ISO-8859-15", "ISO-8859-15", {}},
    {"ISO-8859-16", "ISO-8859-16", {}},
    // A plain bullet instead of the bullet operator.
    {"KOI8-U", "KOI8-U", {{0x95, 0x2022}}},
    {"HP-ROMAN8", "HP-ROMAN8", {}},
    {"VSCII", "VISCII", {}},
    // The no-break space, which iconv leaves undefined.
    {"DEC-MCS", "DEC-MCS", {{0xA0, 0x00A0}}},
};

TEST(CharsetIconv, BuiltInTablesAgreeWithIconv)
{
    for (const Row &row : rows) {
        int cp = codepage_from_name(row.ours);
        ASSERT_GE(cp, CODEPAGE_BUILTIN) << row.ours;
        char16_t table[256];
        codepage_fill_table(cp, table, 0);
        for (int b = 0; b < 256; b++) {
            auto diff = row.differences.find(b);
            // A listed difference wins over iconv, so byte 0x95 of KOI8-U is expected as U+2022.
            unsigned expect = diff != row.differences.end() ? diff->second
                                                            : iconv_byte(row.iconv_name, static_cast<unsigned char>(b));
            EXPECT_EQ(table[b], expect) << row.ours << " byte " << std::hex << b;
        }
        // The differences are real differences.
        for (auto [b, ours] : row.differences)
            EXPECT_NE(iconv_byte(row.iconv_name, static_cast<unsigned char>(b)), ours) << row.ours;
    }
}

TEST(CharsetIconv, EncodingAgreesWithIconv)
{
    for (const Row &row : rows) {
        int cp = codepage_from_name(row.ours);
        for (int b = 1; b < 256; b++) {
            // On these bytes the two sides disagree about the character, so there is no common
            // input to encode.
            if (row.differences.count(b))
                continue;
            unsigned v = iconv_byte(row.iconv_name, static_cast<unsigned char>(b));
            // An undefined byte stands for no character, so there is nothing to encode back.
            if (v == 0xFFFD)
                continue;
            iconv_t cd = iconv_open(row.iconv_name, "UTF-32LE");
            ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
            // Splits the code point lowest byte first, as UTF-32LE wants. The top byte is zero
            // because no code point exceeds 0x10FFFF.
            unsigned char in[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                   static_cast<unsigned char>(v >> 16), 0};
            char out[4];
            char *ip = reinterpret_cast<char *>(in), *op = out;
            size_t il = 4, ol = sizeof(out);
            ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
            iconv_close(cd);
            StrbufPtr buf(strbuf_new());
            char16_t u = static_cast<char16_t>(v);
            ASSERT_TRUE(codepage_encode_to_sink(&buf->sink, cp, &u, 1, "?"));
            // The space used up in out is the number of bytes iconv wrote. The result is compared
            // with iconv's, not with b, since a character held at several bytes can come back as
            // another of them.
            EXPECT_EQ(std::string(buf->s, buf->len), std::string(out, sizeof(out) - ol))
                << row.ours << " U+" << std::hex << v;
        }
    }
}

}  // namespace

#endif
