// Code pages the system provides, through the Win32 conversions.
#include <gtest/gtest.h>

#include <string>

#include "utils/charset.h"
#include "utils/codepage_system.h"
#include "utils/strbuf.h"

namespace {

// The sink collects UTF-16 code units as raw bytes, so the length is halved to count characters.
// The result is copied before the buffer is released. Callers that don't pass ok ignore a failed
// conversion.
std::u16string decode(int cp, const std::string &bytes, bool *ok = nullptr)
{
    StrbufPtr buf(strbuf_new());
    bool r = codepage_decode_to_sink(&buf->sink, cp, bytes.data(), bytes.size());
    if (ok)
        *ok = r;
    return std::u16string(reinterpret_cast<const char16_t *>(buf->u), buf->len / 2);
}

std::string encode(int cp, const std::u16string &text, const char *def)
{
    StrbufPtr buf(strbuf_new());
    EXPECT_TRUE(codepage_encode_to_sink(&buf->sink, cp, text.data(), text.size(), def));
    return std::string(buf->s, buf->len);
}

TEST(WinCodepage, ShiftJisConvertsThroughTheSystem)
{
    EXPECT_EQ(decode(932, "A\x82\xA0\x88\x9F"), u"A\u3042\u4E9C");
    EXPECT_EQ(encode(932, u"A\u3042\u4E9C", "?"), "A\x82\xA0\x88\x9F");
    // The hex escape ends at x, which is no hex digit, so the expected text is three bytes long.
    EXPECT_EQ(encode(932, u"\u0416x", "?"), "\x84\x47x");  // Cyrillic Zhe is in 932
    // This letter has no code in 932, so the default replaces it and conversion goes on with the
    // x.
    EXPECT_EQ(encode(932, u"\u0101x", "?"), "?x");
    EXPECT_TRUE(codepage_is_lead_byte(932, 0x82));
    EXPECT_FALSE(codepage_is_lead_byte(932, 0x41));
    EXPECT_FALSE(codepage_is_lead_byte(1252, 0x82));
    EXPECT_EQ(cpsys_max_char_size(932), 2);
    // Names of multi-byte pages give one shared marker instead of the page number.
    EXPECT_EQ(codepage_from_name("932"), CODEPAGE_MULTIBYTE);
    EXPECT_EQ(codepage_from_name("cp932"), CODEPAGE_MULTIBYTE);
    // Long texts go through the heap buffers.
    std::string bytes;
    std::u16string text;
    // Builds 6000 bytes that decode to 3000 characters.
    for (int i = 0; i < 3000; i++) {
        bytes += "\x82\xA0";
        text += u'\u3042';
    }
    EXPECT_EQ(decode(932, bytes), text);
    EXPECT_EQ(encode(932, text, "?"), bytes);
}

TEST(WinCodepage, WesternConvertsThroughTheSystem)
{
    EXPECT_EQ(decode(1252, "a\x80\xE9\x9F"), u"a\u20AC\u00E9\u0178");
    EXPECT_EQ(encode(1252, u"a\u20AC\u00E9\u0178", "?"), "a\x80\xE9\x9F");
    EXPECT_EQ(encode(1252, u"\u0416", "?"), "?");
    char16_t table[256];
    codepage_fill_table(1252, table, 0);
    EXPECT_EQ(table[0x41], u'A');
    EXPECT_EQ(table[0x80], 0x20AC);
    EXPECT_EQ(table[0xFF], 0x00FF);
    codepage_fill_table(0, table, 2);  // the ANSI code page
    EXPECT_EQ(table[0x7E], u'~');
    EXPECT_EQ(codepage_from_name("Win1252 (Western)"), 1252);
    EXPECT_EQ(codepage_from_name("1252"), 1252);
    EXPECT_EQ(codepage_from_name("99"), CODEPAGE_UNKNOWN);
    bool ok = true;
    decode(99, "abc", &ok);
    EXPECT_FALSE(ok);
}

TEST(WinCodepage, SystemPagesOfTheTestPrefix)
{
    // These two depend on how the system running the test is set up.
    EXPECT_EQ(cpsys_ansi_codepage(), 1252);
    EXPECT_EQ(cpsys_oem_codepage(), 437);
    char16_t table[256];
    codepage_fill_table(437, table, 0);
    // In 1252 these bytes are a superscript three and an accented a, so the values show that page
    // 437 was used.
    EXPECT_EQ(table[0xB3], 0x2502);
    EXPECT_EQ(table[0xE1], 0x00DF);
}

}  // namespace
