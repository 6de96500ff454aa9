/*
 * Checks the rich text made from copied terminal cells, byte for byte, against strings put
 * together from a fixed header, the expected body and a fixed end. The fixture supplies the
 * settings and a palette whose colours give away their own index, so a wrong colour choice shows
 * in the output. Text, attributes and true colours run in parallel, one entry for each UTF-16
 * unit.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/terminal.h"
#include "windows/clip_rtf.h"

namespace {

struct RtfFixture {
    TermRgb palette[TERM_PALETTE];
    RtfCopySettings s;
    RtfFixture(int codepage = 1252)
    {
        // Red and green spell out the index: entry 258 becomes 2, 1, 7, because 258 = 1 * 256 + 2.
        for (int i = 0; i < TERM_PALETTE; i++)
            palette[i] = TermRgb{static_cast<uint8_t>(i % 256), static_cast<uint8_t>(i / 256), 7};
        s = RtfCopySettings{"Liberation Mono", 10, codepage, palette, 1, false};
    }
    std::string build(const std::u16string &text, const int *attrs = nullptr,
                      const CellTrueColour *tcs = nullptr)
    {
        // The terminating NUL is part of the length passed on, so attribute and true colour arrays
        // need one element more than the visible text.
        std::u16string t = text;
        t.push_back(0);
        StrbufPtr b(rtf_build(&s, t.data(), attrs, tcs, static_cast<int>(t.size())));
        return std::string(b->s, b->len);
    }
};

// RTF gives font sizes in half-points, so the fixture's height of 10 appears as fs20.
const std::string header = "{\\rtf1\\ansi\\deff0{\\fonttbl\\f0\\fmodern Liberation Mono;}\\f0\\fs20";
// The explicit length keeps the two NULs; built from the literal alone, the string would stop
// after the brace.
const std::string end("}\0\0", 3);

TEST(RichText, PlainTextEscapes)
{
    // CR LF, a lone CR and a lone LF each give one paragraph break. Values above 32767 wrap:
    // 0x9999 is 39321, and 39321 - 65536 = -26215.
    struct {
        std::u16string text;
        std::string body;
    } cases[] = {
        {u"a\\{}b", "a\\\\\\{\\}b"},
        {u"x\r\ny", "x\\par\r\ny"},
        {u"x\ry\nz", "x\\par\r\ny\\par\r\nz"},
        {u"caf\x00E9", "caf\\'e9"},  // in the code page: its byte alone
        {u"\x4E00", "\\u19968?"},    // not in it: the character, then the ANSI form's byte
        {u"\x9999", "\\u-26215?"},   // \u takes signed 16-bit values
        {u"\xFFFF", "\\u-1?"},
    };
    RtfFixture f;
    for (auto &c : cases)
        EXPECT_EQ(f.build(c.text), header + c.body + end) << c.body;
}

TEST(RichText, FontSizeNeverNegative)
{
    RtfFixture f;
    f.s.font_height = -10;
    EXPECT_EQ(f.build(u"a"), header + "a" + end);
}

TEST(RichText, DoubleByteCodePage)
{
    RtfFixture f(932);
    // U+65E5 takes two bytes in code page 932, 93 FA, so uc2 tells a reader to skip two after the
    // Unicode value, and the braces confine that setting to this character. The literal is split
    // because b would otherwise count as another hex digit.
    EXPECT_EQ(f.build(u"a\x65E5" "b"),
              "{\\rtf1\\ansi\\deff0{\\fonttbl\\f0\\fmodern Liberation Mono;}\\f0\\fs20a{\\uc2\\u26085\\'93\\'fa}b" + end);
}

int attr(int fg, int bg, int flags = 0) { return fg | (bg << ATTR_BGSHIFT) | flags; }

std::string rgb(int r, int g, int b)
{
    return "\\red" + std::to_string(r) + "\\green" + std::to_string(g) + "\\blue" + std::to_string(b) + ";";
}

TEST(RichText, ColoursAndAttributes)
{
    RtfFixture f;
    // Palette entries 256, 257 and 258 in the fixture's colouring.
    const std::string def_fg = rgb(0, 1, 7), bold_fg = rgb(1, 1, 7), def_bg = rgb(2, 1, 7);
    {
        // Default colours, not reversed: only the table, no colour words.
        int a[3] = {ATTR_DEFAULT, ATTR_DEFAULT, ATTR_DEFAULT};
        EXPECT_EQ(f.build(u"ab", a), header + "{\\colortbl ;" + def_fg + def_bg + "}ab" + end);
    }
    {
        // Red on the default background, the second character underlined.
        int a[3] = {attr(1, 258), attr(1, 258, ATTR_UNDER), 0};
        // The empty entry before the first semicolon is colour 0, so numbering starts at 1. The
        // default background is listed but needs no highlight word.
        EXPECT_EQ(f.build(u"ab", a),
                  header + "{\\colortbl ;" + rgb(1, 0, 7) + def_bg + "}\\cf1 a\\ul b" + end);
    }
    {
        // Reversed defaults use the numbers of the default entries.
        int a[2] = {ATTR_DEFAULT | ATTR_REVERSE, 0};
        EXPECT_EQ(f.build(u"r", a),
                  header + "{\\colortbl ;" + def_fg + def_bg + "}\\cf2 \\highlight1 r" + end);
    }
    {
        // Bold as colour: written bold although the font does not show bold.
        f.s.bold_mode = 0;
        f.s.bold_colours = true;
        int a[2] = {ATTR_DEFAULT | ATTR_BOLD, 0};
        EXPECT_EQ(f.build(u"B", a), header + "{\\colortbl ;" + bold_fg + def_bg + "}\\b B" + end);
        // The fixture is shared by the blocks, so its settings are put back for those that follow.
        f.s.bold_mode = 1;
        f.s.bold_colours = false;
    }
    {
        // True colours follow the palette entries, in colour order, each once.
        int a[4] = {ATTR_DEFAULT, ATTR_DEFAULT, ATTR_DEFAULT, 0};
        CellTrueColour tc[4] = {};
        tc[0].fg = OptionalRgb{1, 255, 0, 0};
        tc[1].fg = OptionalRgb{1, 0, 0, 1};
        tc[2].fg = OptionalRgb{1, 255, 0, 0};
        EXPECT_EQ(f.build(u"xyz", a, tc),
                  header + "{\\colortbl ;" + def_fg + def_bg + rgb(255, 0, 0) + rgb(0, 0, 1) +
                      "}\\cf3 x\\cf4 y\\cf3 z" + end);
    }
    {
        // Blink brightens the background.
        int a[2] = {attr(7, 4, ATTR_BLINK), 0};
        // Background 4 becomes 4 + 8 = 12. The table holds only the entries in use, so palette
        // entry 12 is written as colour 2.
        EXPECT_EQ(f.build(u"k", a),
                  header + "{\\colortbl ;" + rgb(7, 0, 7) + rgb(12, 0, 7) + "}\\cf1 \\highlight2 k" + end);
    }
}

TEST(RichText, AnsiFormOfTheWholeText)
{
    std::u16string t = u"caf\x00E9";
    t.push_back(0);
    // The NUL is converted along with the text: five units in, five bytes out.
    StrbufPtr a(rtf_ansi_form(1252, t.data(), static_cast<int>(t.size())));
    EXPECT_EQ(std::string(a->s, a->len), std::string("caf\xe9\0", 5));
}

}  // namespace
