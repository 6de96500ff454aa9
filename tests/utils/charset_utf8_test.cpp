/*
 * Tests UTF-8 decoding and encoding, the conversions to and from UTF-16, character column widths,
 * and the lookups for composed characters and Cyrillic keys. The decoder takes bytes from a
 * ByteSource, moving its position forward, and answers malformed input with U+FFFD and a separate
 * error code. The encoder appends to a string buffer, and a round trip ties the two together. An
 * exhausted source is a different matter from malformed text and shows in the source's own error
 * state.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/charset.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

struct Utf8Case {
    const char *bytes;
    size_t len;
    unsigned value;
    int err;
    // The number of bytes taken from the source, which decides where decoding resumes after an
    // error.
    size_t consumed;
};

TEST(Utf8, DecodeCases)
{
    // A broken sequence uses up only its good part: E2 82 41 takes two bytes and leaves 41.
    // Overlong, surrogate and too large are judged after the whole sequence is read, overlong
    // first: F8 87 BF BF BF is 0x1FFFFF, which fits four bytes and so is overlong, while F8 88 80
    // 80 80 is 0x200000, which needs five and is too large.
    const Utf8Case cases[] = {
        {"A", 1, 0x41, UTF8_OK, 1},
        {"\xC3\xA9", 2, 0xE9, UTF8_OK, 2},
        {"\xE2\x82\xAC", 3, 0x20AC, UTF8_OK, 3},
        {"\xF0\x9F\x98\x80", 4, 0x1F600, UTF8_OK, 4},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, UTF8_OK, 4},
        {"\xEF\xBF\xBD", 3, 0xFFFD, UTF8_OK, 3},
        {"\x80", 1, 0xFFFD, UTF8_STRAY_CONTINUATION, 1},
        {"\xBF", 1, 0xFFFD, UTF8_STRAY_CONTINUATION, 1},
        {"\xFE", 1, 0xFFFD, UTF8_INVALID_LEAD, 1},
        {"\xFF", 1, 0xFFFD, UTF8_INVALID_LEAD, 1},
        {"\xE2\x82", 2, 0xFFFD, UTF8_TRUNCATED, 2},
        {"\xF0", 1, 0xFFFD, UTF8_TRUNCATED, 1},
        {"\xE2\x82\x41", 3, 0xFFFD, UTF8_BAD_CONTINUATION, 2},
        {"\xC3\xC3", 2, 0xFFFD, UTF8_BAD_CONTINUATION, 1},
        {"\xC0\x80", 2, 0xFFFD, UTF8_OVERLONG, 2},
        {"\xC1\xBF", 2, 0xFFFD, UTF8_OVERLONG, 2},
        {"\xE0\x9F\xBF", 3, 0xFFFD, UTF8_OVERLONG, 3},
        {"\xF0\x8F\xBF\xBF", 4, 0xFFFD, UTF8_OVERLONG, 4},
        {"\xF8\x87\xBF\xBF\xBF", 5, 0xFFFD, UTF8_OVERLONG, 5},
        {"\xED\xA0\x80", 3, 0xFFFD, UTF8_SURROGATE, 3},
        {"\xED\xBF\xBF", 3, 0xFFFD, UTF8_SURROGATE, 3},
        {"\xF4\x90\x80\x80", 4, 0xFFFD, UTF8_TOO_LARGE, 4},
        {"\xF8\x88\x80\x80\x80", 5, 0xFFFD, UTF8_TOO_LARGE, 5},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", 6, 0xFFFD, UTF8_TOO_LARGE, 6},
        {"\xFC\x83\xBF\xBF\xBF\xBF", 6, 0xFFFD, UTF8_OVERLONG, 6},
    };
    for (const Utf8Case &c : cases) {
        ByteSource src = byte_source_of(ptrlen_make(c.bytes, c.len));
        int err = -1;
        EXPECT_EQ(get_utf8_char(&src, &err), c.value) << testing::PrintToString(std::string(c.bytes, c.len));
        EXPECT_EQ(err, c.err) << testing::PrintToString(std::string(c.bytes, c.len));
        EXPECT_EQ(src.pos, c.consumed) << testing::PrintToString(std::string(c.bytes, c.len));
        // Malformed or truncated text does not set the source's own error, so a reader can carry
        // on after it.
        EXPECT_EQ(get_err(&src), SOURCE_OK);
    }
}

TEST(Utf8, BadContinuationLeavesTheByteUnread)
{
    // The literal is split because A is a hex digit and would otherwise be read as part of the
    // \x82 escape.
    ByteSource src = byte_source_of(ptrlen_of("\xE2\x82" "A"));
    int err = 0;
    EXPECT_EQ(get_utf8_char(&src, &err), 0xFFFDu);
    EXPECT_EQ(err, UTF8_BAD_CONTINUATION);
    EXPECT_EQ(get_utf8_char(&src, &err), 0x41u);
    EXPECT_EQ(err, UTF8_OK);
}

TEST(Utf8, EndOfDataIsZeroWithTheSourceError)
{
    ByteSource src = byte_source_of(ptrlen_empty());
    // A zero byte in the text also decodes to 0, so a caller has to look at get_err to tell the
    // end of the data from a real zero.
    EXPECT_EQ(get_utf8_char(&src), 0u);
    EXPECT_NE(get_err(&src), SOURCE_OK);
}

TEST(Utf8, EncodeAllLengths)
{
    StrbufPtr buf(strbuf_new());
    // These values sit at the edges of the encoded lengths: 0x7F takes one byte and 0x80 two,
    // 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four. The surrogate 0xD800 is written as
    // three plain bytes, although the decoder rejects them.
    for (unsigned c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xFFFFu, 0x10000u, 0x10FFFFu})
        put_utf8_char(buf.get(), c);
    EXPECT_EQ(std::string(buf->s, buf->len),
              std::string("\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\xA0\x80\xEF\xBF\xBF"
                          "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                          23));
    // Every scalar value decodes back to itself.
    for (unsigned c = 0; c <= 0x10FFFF; c += (c < 0x30000 ? 1 : 97)) {
        // Surrogates would come back as U+FFFD with an error, so they cannot make the round trip.
        // From 0x30000 on, the loop tries every 97th value only.
        if (c >= 0xD800 && c < 0xE000)
            continue;
        strbuf_truncate(buf.get(), 0);
        put_utf8_char(buf.get(), c);
        ByteSource src = byte_source_of(ptrlen_of(buf.get()));
        int err = -1;
        ASSERT_EQ(get_utf8_char(&src, &err), c);
        ASSERT_EQ(err, UTF8_OK);
        ASSERT_EQ(get_avail(&src), 0u);
    }
}

#ifndef _WIN32
TEST(Utf8Death, EncodingAboveTheLastCodePointStops)
{
    StrbufPtr buf(strbuf_new());
    // 0x110000 is the first value past the Unicode range; it stops the program on an assertion
    // instead of being replaced.
    EXPECT_DEATH(put_utf8_char(buf.get(), 0x110000), "ch <= 0x10FFFF");
}
#endif

TEST(Utf8, Utf16Forms)
{
    ByteSource src = byte_source_of(ptrlen_of("\xF0\x9F\x98\x80" "A"));
    char16_t out[2];
    // 0x1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give 0xD83D, and
    // its lower ten, 0x200, added to 0xDC00 give 0xDE00.
    EXPECT_EQ(get_utf8_char_utf16(&src, out), 2u);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);
    EXPECT_EQ(get_utf8_char_utf16(&src, out), 1u);
    EXPECT_EQ(out[0], u'A');

    // The invalid byte FF becomes one U+FFFD and the text after it is still converted.
    char16_t *w = utf8_to_wide("a\xC3\xA9\xF0\x9F\x98\x80\xFF" "b");
    EXPECT_EQ(std::u16string(w), u"a\u00E9\U0001F600\uFFFDb");
    mem_free(w);
    w = utf8_to_wide("");
    EXPECT_EQ(w[0], 0);
    mem_free(w);

    // A lone surrogate becomes U+FFFD, and the character after a lone high one is kept, not
    // swallowed as its second half.
    char *s = wide_to_utf8(u"\xD800" "A");
    EXPECT_STREQ(s, "\xEF\xBF\xBD" "A");
    mem_free(s);
    s = wide_to_utf8(u"x\U0001F600\xDC00");
    EXPECT_STREQ(s, "x\xF0\x9F\x98\x80\xEF\xBF\xBD");
    mem_free(s);
}

TEST(CharWidth, Examples)
{
    // Control characters give -1, except for zero, which has width 0. The second figure is for CJK
    // use, where characters of ambiguous width take two columns: U+00A1 goes from 1 to 2, and even
    // the combining U+0300 from 0 to 2.
    struct Case {
        unsigned c;
        int width, cjk;
    } cases[] = {
        {0x0000, 0, 0},   {0x0041, 1, 1},   {0x0007, -1, -1}, {0x007F, -1, -1},
        {0x009F, -1, -1}, {0x00A0, 1, 1},   {0x00A1, 1, 2},   {0x00AD, 1, 2},
        {0x0300, 0, 2},   {0x0301, 0, 2},   {0x0483, 0, 0},   {0x0488, 0, 0},   // combining, enclosing
        {0x200B, 0, 0},   {0x200D, 0, 0},   {0xFEFF, 0, 0},   {0x1160, 0, 0},   // format, Hangul medial
        {0x11FF, 0, 0},   {0x1100, 2, 2},   {0x115F, 2, 2},   {0x4E00, 2, 2},   // Hangul lead, CJK
        {0x9FFF, 2, 2},   {0x3400, 2, 2},   {0xAC00, 2, 2},   {0xFF01, 2, 2},   // fullwidth
        {0x20000, 2, 2},  {0x3FFFD, 2, 2},  {0x2A6E0, 2, 2},                    // unassigned, wide
        {0x1F600, 2, 2},  {0x1F44D, 2, 2},  {0x2705, 2, 2},   {0x231A, 2, 2},   // emoji
        {0x1F3FB, 2, 2},  {0xFE0F, 0, 2},   {0xE0001, 0, 0},  {0xE01EF, 0, 2},  // modifiers, tags
        {0xE000, 1, 2},   {0xF0000, 1, 2},  {0x10FFFD, 1, 2}, {0x10FFFF, 1, 1}, // private use
        {0x2500, 1, 2},   {0x0391, 1, 2},   {0x1FAE8, 2, 2},  {0x16FF0, 2, 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(char_width(c.c), c.width) << std::hex << c.c;
        EXPECT_EQ(char_width_cjk(c.c), c.cjk) << std::hex << c.c;
    }
}

TEST(Compose, Pairs)
{
    EXPECT_EQ(compose_lookup('a', '"'), 0x00E4);
    // The pair is found in either order, but case counts: oe and OE give different characters.
    EXPECT_EQ(compose_lookup('"', 'a'), 0x00E4);
    EXPECT_EQ(compose_lookup('o', 'e'), 0x0153);
    EXPECT_EQ(compose_lookup('O', 'E'), 0x0152);
    EXPECT_EQ(compose_lookup('a', 'e'), 0x00E6);
    EXPECT_EQ(compose_lookup('l', '='), 0x20A4);
    EXPECT_EQ(compose_lookup('!', '!'), 0x00A1);
    EXPECT_EQ(compose_lookup('Y', '-'), 0x00A5);
    EXPECT_EQ(compose_lookup('1', '4'), 0x00BC);
    EXPECT_EQ(compose_lookup('1', '2'), 0x00BD);
    EXPECT_EQ(compose_lookup('s', 't'), 0xFB06);
    // A pair with no entry gives -1, and so does one with a character outside ASCII.
    EXPECT_EQ(compose_lookup('q', 'q'), -1);
    EXPECT_EQ(compose_lookup(0x00E9, 'x'), -1);
}

TEST(Cyrillic, CapsLayout)
{
    // Letters follow the key position on a Russian keyboard, not the sound: the A key gives
    // U+0424.
    EXPECT_EQ(cyrillic_caps_translate('A'), 0x0424u);
    EXPECT_EQ(cyrillic_caps_translate('f'), 0x0430u);
    EXPECT_EQ(cyrillic_caps_translate('}'), 0x042Au);
    EXPECT_EQ(cyrillic_caps_translate('1'), static_cast<unsigned>('1'));
    EXPECT_EQ(cyrillic_caps_translate('^'), static_cast<unsigned>('^'));
    EXPECT_EQ(cyrillic_caps_translate(0x7F), 0x7Fu);
    int changed = 0;
    for (unsigned c = 0; c < 128; c++)
        changed += cyrillic_caps_translate(c) != c;
    // Counting the changes over all 128 ASCII values catches a lost or stray entry that the
    // samples above would miss.
    EXPECT_EQ(changed, 72);
}

}  // namespace
