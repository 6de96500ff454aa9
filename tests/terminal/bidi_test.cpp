// Lookups and line reordering for display.
#include <gtest/gtest.h>

#include <vector>

#include "terminal/bidi.h"

namespace {

// Checks the character tables through their lookup functions, then the reordering by do_bidi and
// do_bidi_new on short lines built by line_of. Each character carries its logical position as
// index, so after a call columns() shows which character landed in which cell, and shown() gives
// the characters after mirroring. do_bidi finds the direction from the text, while do_bidi_new
// uses the hint set in the context before the call. Levels are read from the context afterwards,
// in visual order.
std::vector<BidiChar> line_of(const std::vector<uint32_t> &chars)
{
    std::vector<BidiChar> text;
    for (size_t i = 0; i < chars.size(); i++)
        text.push_back({chars[i], chars[i], static_cast<uint16_t>(i), 1});
    return text;
}

// The logical position of the character in each cell, left to right: {2, 1, 0} is a line of three
// fully reversed.
std::vector<size_t> columns(const std::vector<BidiChar> &text)
{
    std::vector<size_t> out;
    for (const BidiChar &c : text)
        out.push_back(c.index);
    return out;
}

std::vector<uint32_t> shown(const std::vector<BidiChar> &text)
{
    std::vector<uint32_t> out;
    for (const BidiChar &c : text)
        out.push_back(c.wc);
    return out;
}

// The test framework builds a new fixture for each test, so no hint or buffer size carries over
// from one to the next.
struct Bidi : ::testing::Test {
    BidiContext *ctx = bidi_new();
    ~Bidi() override { bidi_free(ctx); }
};

}  // namespace

TEST(BidiTables, Sizes)
{
    EXPECT_EQ(bidi_class_range_count, 1371u);
    EXPECT_EQ(bidi_mirror_pair_count, 428u);
    EXPECT_EQ(bidi_bracket_pair_count, 128u);
    // Comparing last with the next first proves the ranges sorted and free of overlap.
    for (size_t i = 1; i < bidi_class_range_count; i++)
        EXPECT_LT(bidi_class_ranges[i - 1].last, bidi_class_ranges[i].first);
    for (size_t i = 1; i < bidi_mirror_pair_count; i++)
        EXPECT_LT(bidi_mirror_pairs[i - 1].from, bidi_mirror_pairs[i].from);
    for (size_t i = 1; i < bidi_bracket_pair_count; i++)
        EXPECT_LT(bidi_bracket_pairs[i - 1].ch, bidi_bracket_pairs[i].ch);
}

TEST(BidiTables, Classes)
{
    // Many of the cases sit at the ends of ranges. Values outside the listed ranges, such as
    // 0xE0000 or 0x110000, come back as BIDI_ON.
    static const struct { uint32_t ch; BidiClass cls; } cases[] = {
        {0x0000, BIDI_BN}, {0x0008, BIDI_BN}, {0x0009, BIDI_S}, {0x000A, BIDI_B},
        {0x000B, BIDI_S}, {0x000C, BIDI_WS}, {0x000D, BIDI_B}, {0x000E, BIDI_BN},
        {0x001B, BIDI_BN}, {0x001C, BIDI_B}, {0x001E, BIDI_B}, {0x001F, BIDI_S},
        {0x0020, BIDI_WS}, {0x0021, BIDI_ON}, {0x0023, BIDI_ET}, {0x0025, BIDI_ET},
        {0x002B, BIDI_ES}, {0x0030, BIDI_EN}, {0x0041, BIDI_L}, {0x05D0, BIDI_R},
        {0x0627, BIDI_AL}, {0x0660, BIDI_AN}, {0x06F0, BIDI_EN}, {0x2066, BIDI_LRI},
        {0x2067, BIDI_RLI}, {0x2068, BIDI_FSI}, {0x2069, BIDI_PDI}, {0x202A, BIDI_LRE},
        {0x202E, BIDI_RLO}, {0xE0001, BIDI_BN}, {0xE0000, BIDI_ON}, {0xE0020, BIDI_BN},
        {0xE007F, BIDI_BN}, {0xE0100, BIDI_NSM}, {0xE01EF, BIDI_NSM}, {0xF0000, BIDI_L},
        {0xFFFFD, BIDI_L}, {0xFFFFE, BIDI_ON}, {0x100000, BIDI_L}, {0x10FFFD, BIDI_L},
        {0x10FFFF, BIDI_ON}, {0x110000, BIDI_ON},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bidi_get_class(c.ch), c.cls) << std::hex << c.ch;
}

TEST(BidiTables, RtlClasses)
{
    // The loop relies on BIDI_L and BIDI_ON being the first and last values of the enum. PDF and
    // AN count as right-to-left here, but LRI and FSI do not.
    for (int c = BIDI_L; c <= BIDI_ON; c++) {
        bool want = c == BIDI_LRE || c == BIDI_LRO || c == BIDI_R || c == BIDI_AL ||
                    c == BIDI_RLE || c == BIDI_RLO || c == BIDI_RLI || c == BIDI_PDF ||
                    c == BIDI_AN;
        EXPECT_EQ(bidi_class_is_rtl(static_cast<BidiClass>(c)), want) << c;
    }
    EXPECT_TRUE(bidi_is_rtl(0x05D0));
    EXPECT_TRUE(bidi_is_rtl(0x0660));
    EXPECT_FALSE(bidi_is_rtl('a'));
    EXPECT_FALSE(bidi_is_rtl(0x2066));
}

TEST(BidiTables, MirrorsBothWays)
{
    EXPECT_EQ(bidi_mirror('('), uint32_t(')'));
    EXPECT_EQ(bidi_mirror(')'), uint32_t('('));
    EXPECT_EQ(bidi_mirror('<'), uint32_t('>'));
    EXPECT_EQ(bidi_mirror('>'), uint32_t('<'));
    EXPECT_EQ(bidi_mirror(0x2264), 0x2265u);
    // 0 means that there is no mirror, so a caller must keep the original character in that case.
    EXPECT_EQ(bidi_mirror('a'), 0u);
}

TEST(BidiTables, AngleBracketsOfEitherFormPair)
{
    std::vector<std::vector<uint32_t>> equiv;
    for (size_t i = 0; i < bidi_bracket_pair_count; i++)
        if (bidi_bracket_pairs[i].equiv)
            equiv.push_back({bidi_bracket_pairs[i].ch, bidi_bracket_pairs[i].equiv});
    // equiv is the partner in the other form, not the look-alike: the opening 0x2329 lists the
    // closing 0x3009.
    EXPECT_EQ(equiv, (std::vector<std::vector<uint32_t>>{
                         {0x2329, 0x3009}, {0x232A, 0x3008}, {0x3008, 0x232A}, {0x3009, 0x2329}}));

    // An old-style opening angle bracket pairs with a CJK closing one: the pair takes the
    // right-to-left direction of its content and context, so the closing bracket does not fall
    // to the left-to-right side of the paragraph.
    BidiContext *ctx = bidi_new();
    for (uint32_t close : {0x232Au, 0x3009u}) {
        auto text = line_of({0x05D0, 0x2329, 0x05D1, close, 'a'});
        ctx->hint = BIDI_L;
        do_bidi_new(ctx, text.data(), text.size());
        EXPECT_EQ(columns(text), (std::vector<size_t>{3, 2, 1, 0, 4})) << std::hex << close;
    }
    // A parenthesis does not close an angle bracket, so no pair forms. The ')' stands between
    // Hebrew and Latin, takes the paragraph's level 0 and stays in cell 3.
    auto text = line_of({0x05D0, 0x2329, 0x05D1, ')', 'a'});
    ctx->hint = BIDI_L;
    do_bidi_new(ctx, text.data(), text.size());
    EXPECT_EQ(columns(text), (std::vector<size_t>{2, 1, 0, 3, 4}));
    bidi_free(ctx);
}

TEST_F(Bidi, LatinAndDigitsUntouched)
{
    auto text = line_of({'a', 'b', ' ', '(', '1', '2', ')', '<'});
    auto before = text;
    do_bidi(ctx, text.data(), text.size());
    EXPECT_EQ(columns(text), columns(before));
    EXPECT_EQ(shown(text), shown(before));
}

TEST_F(Bidi, HebrewReversedAndParenthesisMirrored)
{
    auto text = line_of({0x05D0, 0x05D1, 0x05D2});
    do_bidi(ctx, text.data(), text.size());
    EXPECT_EQ(columns(text), (std::vector<size_t>{2, 1, 0}));
    EXPECT_EQ(ctx->paragraphlevel, 1);

    text = line_of({0x05D0, '(', 0x05D1, ')'});
    do_bidi(ctx, text.data(), text.size());
    EXPECT_EQ(columns(text), (std::vector<size_t>{3, 2, 1, 0}));
    // The reversal puts the closing parenthesis leftmost, and mirroring then shows it as '(' so
    // that it still encloses the letter.
    EXPECT_EQ(shown(text), (std::vector<uint32_t>{'(', 0x05D1, ')', 0x05D0}));
    EXPECT_EQ(text[0].origwc, uint32_t(')'));  // the stored character is kept
}

TEST_F(Bidi, NumberAfterArabicStaysLeftToRight)
{
    auto text = line_of({0x0627, 0x0628, 0x062A, ' ', '1', '2', '3'});
    do_bidi(ctx, text.data(), text.size());
    EXPECT_EQ(columns(text), (std::vector<size_t>{4, 5, 6, 3, 2, 1, 0}));
    // The levels follow the cells, not the text: the digits have level 2 inside the level 1
    // paragraph and now fill the first three cells.
    EXPECT_EQ(std::vector<int>(ctx->levels, ctx->levels + 7), (std::vector<int>{2, 2, 2, 1, 1, 1, 1}));
}

TEST_F(Bidi, ParagraphDirectionHint)
{
    auto text = line_of({'a', ' ', 'b'});
    // Letters and the space between them rise to level 2 in a right-to-left paragraph, and the two
    // reversals cancel out.
    ctx->hint = BIDI_R;
    do_bidi_new(ctx, text.data(), text.size());
    EXPECT_EQ(ctx->paragraphlevel, 1);
    EXPECT_EQ(columns(text), (std::vector<size_t>{0, 1, 2}));  // an L run inside stays in order

    text = line_of({'a', ' ', 0x05D0, 0x05D1});
    ctx->hint = BIDI_L;
    do_bidi_new(ctx, text.data(), text.size());
    EXPECT_EQ(ctx->paragraphlevel, 0);
    EXPECT_EQ(columns(text), (std::vector<size_t>{0, 1, 3, 2}));

    // do_bidi takes the direction from the text again, here from the Hebrew letter.
    text = line_of({0x05D0, ' ', 'a'});
    // The hint is still BIDI_L from the call above, so this shows that do_bidi resets it.
    do_bidi(ctx, text.data(), text.size());
    EXPECT_EQ(ctx->hint, BIDI_ON);
    EXPECT_EQ(ctx->paragraphlevel, 1);
    EXPECT_EQ(columns(text), (std::vector<size_t>{2, 1, 0}));
}

TEST_F(Bidi, NestingBeyondTheMaximumDepthOverflows)
{
    // The Hebrew letters make the paragraph right-to-left (level 1), so RLE pushes levels
    // 3, 5, ..., 125: 62 of them; the other 138 and the LRE are counted as overflow.
    std::vector<uint32_t> chars(200, 0x202B);
    chars.push_back(0x05D0);
    chars.push_back(0x202A);  // LRE: overflow too
    chars.push_back(0x05D1);
    auto text = line_of(chars);
    do_bidi(ctx, text.data(), text.size());
    EXPECT_EQ(ctx->overflow_embedding_count, 139u);
    // Reordering has moved the two letters, so they are looked up by character; both must be at
    // the deepest level allowed.
    for (size_t v = 0; v < text.size(); v++) {
        if (text[v].wc == 0x05D0 || text[v].wc == 0x05D1) {
            EXPECT_EQ(ctx->levels[v], BIDI_MAX_DEPTH);
        }
    }
}

TEST_F(Bidi, ParagraphSeparatorInsideTheLine)
{
    // Each side of the separator is its own paragraph with its own direction.
    auto text = line_of({0x05D0, 0x05D1, 0x2029, 'a', 'b'});
    do_bidi(ctx, text.data(), text.size());
    EXPECT_EQ(columns(text), (std::vector<size_t>{2, 1, 0, 3, 4}));

    text = line_of({'a', 0x2029, 0x05D0, 0x05D1, 0x2029});
    do_bidi(ctx, text.data(), text.size());
    // The final separator belongs to the Hebrew paragraph and takes its level, so it lands to the
    // left of the letters, in cell 2.
    EXPECT_EQ(columns(text), (std::vector<size_t>{0, 1, 4, 3, 2}));
}

TEST_F(Bidi, ContextGrowsAndIsReused)
{
    std::vector<uint32_t> chars;
    // Spaces at even and Hebrew at odd positions form one right-to-left line, so the last
    // character, 499, ends up in cell 0.
    for (int i = 0; i < 500; i++)
        chars.push_back(i % 2 ? 0x05D0 : ' ');
    auto text = line_of(chars);
    do_bidi(ctx, text.data(), text.size());
    EXPECT_GE(ctx->capacity, 500u);
    EXPECT_EQ(text[0].index, 499u);
    size_t cap = ctx->capacity;

    text = line_of({0x05D0, 0x05D1});
    do_bidi(ctx, text.data(), text.size());
    EXPECT_EQ(columns(text), (std::vector<size_t>{1, 0}));
    // A shorter line keeps the larger buffers.
    EXPECT_EQ(ctx->capacity, cap);

    text.clear();
    // The data pointer of an empty vector may be null, so a length of 0 must return without
    // reading the text.
    do_bidi(ctx, text.data(), 0);
}
