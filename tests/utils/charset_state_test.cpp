#include <gtest/gtest.h>

#include "utils/charset.h"

namespace {

// The test hosts' system: ANSI code page 1252, OEM code page 437.
UnicodeData state(const char *line, int mode, int font_cp, bool dbcs = false)
{
    UnicodeData ucs{};
    ucs.font_codepage = font_cp;
    ucs.font_is_dbcs = dbcs;
    CharsetSettings settings{line, mode};
    charset_state_init(&settings, &ucs);
    return ucs;
}

TEST(CharsetState, UnicodeModeWithUtf8Line)
{
    UnicodeData u = state("", FONT_VT_UNICODE, 1252);
    EXPECT_EQ(u.line_codepage, CODEPAGE_UTF8);
    EXPECT_EQ(u.line_table[0x41], 0xDD41);  // the font has it at the same byte
    EXPECT_EQ(u.vt100_table[0x6A], 0x2518);  // 1252 has no box drawing
    EXPECT_EQ(u.vt100_table[0x5F], 0xDD20);  // the space, drawn by the font
    EXPECT_EQ(u.line_table[0xE9], 0xDDE9);   // é is in 1252 at 0xE9
    EXPECT_EQ(u.line_table[0x80], 0x0080);   // a C1 control in UTF-8's byte table
    EXPECT_EQ(u.ctrl_table[0x80], 0x80);
    EXPECT_EQ(u.ctrl_table[0x1B], 0x1B);
    EXPECT_EQ(u.ctrl_table[0x41], 0xFF);
    // Mode 4 makes no plain-ASCII replacements; the SCO set is code page 437.
    EXPECT_EQ(u.sco_table[0xB3], 0x2502);
    EXPECT_EQ(u.oem_table[0xC4], 0x2500);
}

TEST(CharsetState, PoorMansLineDrawing)
{
    UnicodeData u = state("", FONT_VT_POORMAN, 1252);
    EXPECT_EQ(u.vt100_table[0x6A], 0xDD2B);  // '+'
    EXPECT_EQ(u.vt100_table[0x71], 0xDD2D);  // '-'
    EXPECT_EQ(u.vt100_table[0x78], 0xDD7C);  // '|'
    EXPECT_EQ(u.vt100_table[0x7F], 0xDD20);  // the space, not replaced
    EXPECT_EQ(u.sco_table[0xB3], 0xDD7C);    // SCO vertical line as '|'
    EXPECT_EQ(u.sco_table[0x80], 0xDDC7);    // Ç is in the 1252 font
}

TEST(CharsetState, PoorManWithLineEqualToFont)
{
    UnicodeData u = state("Win1252", FONT_VT_POORMAN, 1252);
    EXPECT_EQ(u.line_codepage, 1252);
    for (int b = 0x20; b < 256; b++) {
        if (b != 0x7F) {
            EXPECT_EQ(u.line_table[b], 0xDD00 + b) << b;
        }
    }
    // The controls are found in the font afterwards; the control table still knows them.
    EXPECT_EQ(u.ctrl_table[0x0A], 0x0A);
    EXPECT_EQ(u.ctrl_table[0x7F], 0x7F);
    EXPECT_EQ(u.ctrl_table[0x41], 0xFF);
}

TEST(CharsetState, FontEncodingAndUnknownNamesFollowTheFont)
{
    EXPECT_EQ(state("Use font encoding", FONT_VT_UNICODE, 1252).line_codepage, 1252);
    EXPECT_EQ(state("no such page", FONT_VT_UNICODE, 1252).line_codepage, 1252);
    UnicodeData u = state("Use font encoding", FONT_VT_UNICODE, 0);
    EXPECT_EQ(u.font_codepage, 0);
    EXPECT_EQ(u.line_codepage, 0);
    // The font's upper half is drawn directly, and so is the whole line table above controls.
    EXPECT_EQ(u.font_table[0xC0], 0xDDC0);
    EXPECT_EQ(u.line_table[0xC0], 0xDDC0);
    EXPECT_EQ(u.line_table[0x41], 0xDD41);
    EXPECT_EQ(u.ctrl_table[0x0A], 0x0A);
}

TEST(CharsetState, OemOnlyFont)
{
    UnicodeData u = state("Use font encoding", FONT_VT_OEMONLY, 1252, true);
    EXPECT_EQ(u.font_codepage, 437);
    EXPECT_FALSE(u.font_is_dbcs);
    EXPECT_EQ(u.line_codepage, 1252);  // the ANSI code page
    EXPECT_EQ(u.font_table[0], 0xFFFF);
    EXPECT_EQ(u.font_table[255], 0xFFFF);
    EXPECT_EQ(u.line_table[0xE9], 0xDD82);  // é drawn from 437's byte 0x82
    EXPECT_EQ(u.line_table[0xA4], 0xDD00 + '.');  // the currency sign is not in 437
}

TEST(CharsetState, XWindowsFontHoldsLineDrawingLow)
{
    UnicodeData u = state("ISO-8859-1", FONT_VT_XWINDOWS, 1252);
    EXPECT_EQ(u.line_codepage, CODEPAGE_BUILTIN + 1);
    EXPECT_EQ(u.font_table[1], 0x2666);
    EXPECT_EQ(u.font_table[11], 0x2518);
    EXPECT_EQ(u.vt100_table[0x6A], 0xDD0B);  // drawn from the font's position 11
    EXPECT_EQ(u.vt100_table[0x60], 0xDD01);
    EXPECT_EQ(u.line_table[0xE9], 0xDDE9);
    // The SCO set is the OEM set, drawn with the OEM font.
    EXPECT_EQ(u.sco_table[0xB3], 0xDCB3);
}

TEST(CharsetState, BuiltInLineCodePageGetsItsReverseMap)
{
    UnicodeData u = state("KOI8-U", FONT_VT_UNICODE, 1252);
    ASSERT_EQ(u.line_codepage, CODEPAGE_BUILTIN + 16);
    char16_t text[] = {0x0430, 0x2022};
    char out[8] = {};
    FixedBufferSink fb;
    fixed_buffer_sink_init(&fb, out, sizeof(out));
    EXPECT_TRUE(codepage_encode_to_sink(&fb.sink, u.line_codepage, text, 2, "?"));
    EXPECT_EQ(std::string(out), "\xC1\x95");
}

TEST(CharsetState, DoubleByteFontWithOtherLine)
{
    UnicodeData u = state("ISO-8859-1", FONT_VT_UNICODE, 932, true);
    EXPECT_EQ(u.line_table[0x5C], 0xDC5C);
    EXPECT_EQ(u.font_table[0x90], 0xDD90);
}

TEST(CharsetState, RunsAgainWithOtherSettings)
{
    UnicodeData u{};
    u.font_codepage = 1252;
    CharsetSettings a{"", FONT_VT_POORMAN};
    charset_state_init(&a, &u);
    EXPECT_EQ(u.vt100_table[0x6A], 0xDD2B);
    CharsetSettings b{"", FONT_VT_UNICODE};
    charset_state_init(&b, &u);
    EXPECT_EQ(u.vt100_table[0x6A], 0x2518);
}

}  // namespace
