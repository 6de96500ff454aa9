// Cells, lines and the compressed scrollback format.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/terminal/term_fixture.h"

namespace {

std::vector<unsigned char> bytes_of(const CompressedLine *cl)
{
    const unsigned char *p = compressed_line_bytes(cl);
    return std::vector<unsigned char>(p, p + compressed_line_size(cl));
}

TermChar cell(uint32_t chr, uint32_t attr = ATTR_DEFAULT)
{
    return TermChar{chr, attr, CellTrueColour{}, 0};
}

// The caller owns the line and frees it with line_free. The cast to unsigned char keeps bytes from
// 0x80 up from being sign-extended into huge character values. Empty text gives a line of zero
// columns.
TermLine *text_line(const std::string &text)
{
    TermChar blank = cell(BLANK_CHR);
    TermLine *line = line_new(static_cast<int>(text.size()), &blank);
    for (size_t i = 0; i < text.size(); i++)
        line->cells[i].chr = static_cast<unsigned char>(text[i]);
    return line;
}

// Compares the widths first, so that the loop never indexes past the end of b. The transient flag
// and the capacity are left out, since a decompressed line may differ in both and still hold the
// same content.
bool lines_equal(const TermLine *a, const TermLine *b)
{
    if (a->cols != b->cols || a->line_attr != b->line_attr || a->trusted != b->trusted)
        return false;
    for (int i = 0; i < a->cols; i++)
        if (!cells_equal(a, &a->cells[i], b->cells[i].chr, b->cells[i].attr, b, &b->cells[i]))
            return false;
    return true;
}

struct Vector {
    const char *name;
    std::vector<unsigned char> expected;
};

// The header is the width 0x50 and the line attributes 0x00. A count byte below 0x80 introduces
// that many plus one separate items; from 0x80 up it means one item repeated count - 0x80 + 2
// times. Here 00 introduces one full blank, C0 D8 20, and CD repeats the short form 20 another 79
// times, making 80. Three more runs follow, each starting with CE for 78 + 2 = 80 cells.
TEST(TermCompress, BlankEightyColumnLine)
{
    TermChar blank = cell(BLANK_CHR);
    TermLine *line = line_new(80, &blank);
    CompressedLine *cl = line_compress(line);
    std::vector<unsigned char> want = {0x50, 0x00, 0x00, 0xC0, 0xD8, 0x20, 0xCD, 0x20,
                                       0xCE, 0x02, 0x50, 0xCE, 0x00, 0xCE, 0x00};
    EXPECT_EQ(bytes_of(cl), want);
    EXPECT_EQ(compressed_line_size(cl), 15u);
    TermLine *back = line_decompress(cl);
    EXPECT_TRUE(back->transient);
    EXPECT_TRUE(lines_equal(line, back));
    // Decompressed lines are transient and go back through line_release, while lines made by
    // line_new are freed with line_free.
    line_release(back);
    compressed_line_free(cl);
    line_free(line);
}

TEST(TermCompress, TextLines)
{
    // In "aaab", 81 61 is a run of three and 00 62 a single item. In "aab", a run would give 80 61
    // 00 62, no shorter than the literal 02 61 61 62. A line of zero columns is just the two
    // header bytes.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> cases = {
        {"hello", {0x05, 0x00, 0x04, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x83, 0x02, 0x50, 0x83, 0x00, 0x83, 0x00}},
        {"aaab", {0x04, 0x00, 0x81, 0x61, 0x00, 0x62, 0x82, 0x02, 0x50, 0x82, 0x00, 0x82, 0x00}},
        // two equal single-byte items stay literal
        {"aab", {0x03, 0x00, 0x02, 0x61, 0x61, 0x62, 0x81, 0x02, 0x50, 0x81, 0x00, 0x81, 0x00}},
        {"", {0x00, 0x00}},
    };
    for (auto &c : cases) {
        TermLine *line = text_line(c.first);
        CompressedLine *cl = line_compress(line);
        EXPECT_EQ(bytes_of(cl), c.second) << c.first;
        TermLine *back = line_decompress(cl);
        EXPECT_TRUE(lines_equal(line, back)) << c.first;
        line_release(back);
        compressed_line_free(cl);
        line_free(line);
    }
}

TEST(TermCompress, AlternatingPagesNeverUseOneByteItems)
{
    TermChar blank = cell(BLANK_CHR);
    TermLine *line = line_new(6, &blank);
    // A one-byte item can change only the low seven bits of the previous character. 0x141 and
    // 0x3B1 differ above those bits, so each step needs two bytes: 0x80 plus the high byte, then
    // the low byte, as in 81 41 and 83 B1.
    for (int i = 0; i < 6; i++)
        line->cells[i].chr = i % 2 ? 0x3B1 : 0x141;  // alpha and A with ogonek
    CompressedLine *cl = line_compress(line);
    std::vector<unsigned char> b = bytes_of(cl);
    // header 06 00, then a literal of 6 two-byte items
    std::vector<unsigned char> chars(b.begin() + 2, b.begin() + 2 + 13);
    std::vector<unsigned char> want = {0x05, 0x81, 0x41, 0x83, 0xB1, 0x81, 0x41, 0x83, 0xB1, 0x81, 0x41, 0x83, 0xB1};
    EXPECT_EQ(chars, want);
    compressed_line_free(cl);
    line_free(line);
}

TEST(TermCompress, TrustedFlagAndLineAttrs)
{
    TermLine *line = text_line("ab");
    line->trusted = true;
    line->line_attr = LINE_WRAPPED | LATTR_WIDE;
    CompressedLine *cl = line_compress(line);
    std::vector<unsigned char> b = bytes_of(cl);
    // Stops the test here if the output is too short, since the checks below index up to b[3].
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ(b[0], 0x02);
    // 0x10011 in groups of seven bits
    EXPECT_EQ(b[1], 0x91);
    // The lowest group comes first and the top bit says that more follow: 0x11 becomes 0x91, then
    // 0 becomes 0x80, then 4 ends the number. The trusted flag travels in this same number, as bit
    // 0x10000 above the line attributes.
    EXPECT_EQ(b[2], 0x80);
    EXPECT_EQ(b[3], 0x04);
    TermLine *back = line_decompress(cl);
    EXPECT_TRUE(back->trusted);
    EXPECT_EQ(back->line_attr, LINE_WRAPPED | LATTR_WIDE);
    line_release(back);
    compressed_line_free(cl);
    line_free(line);
}

TEST(TermCompress, RandomRoundTrip)
{
    // The fixed seed makes each run produce the same lines, so the iteration number printed on
    // failure can be reproduced.
    std::mt19937 rng(7);
    TermChar blank = cell(BLANK_CHR);
    // The values range from seven bits to nearly the full 32, so items of very different lengths
    // follow one another.
    const uint32_t chars[] = {0xD820, 0xD841, 0x41, 0x3B1, 0x4E00, 0x1F600, 0x10FFFF, 0x7FFFFFF, 0xFFFFFFF0u};
    const uint32_t attrs[] = {ATTR_DEFAULT, 0x7FFFFFFFu, ATTR_BOLD | 0x1FF, 0x3FFFF, 0x40000000u | ATTR_DEFAULT};
    for (int iter = 0; iter < 300; iter++) {
        // Widths run from 0 to 299. That covers the empty line and goes beyond what one count byte
        // can express, which is 128 separate items or a run of 129.
        int cols = static_cast<int>(rng() % 300);
        TermLine *line = line_new(cols, &blank);
        for (int x = 0; x < cols; x++) {
            int run = static_cast<int>(rng() % 4);
            line->cells[x].chr = chars[(rng() % 9 + static_cast<unsigned>(run)) % 9];
            line->cells[x].attr = attrs[rng() % 5];
            if (rng() % 4 == 0) {
                line->cells[x].truecolour.fg = OptionalRgb{1, static_cast<uint8_t>(rng()), 2, 3};
            }
            if (rng() % 5 == 0) {
                line->cells[x].truecolour.bg = OptionalRgb{1, 9, 8, static_cast<uint8_t>(rng())};
            }
            // About one cell in six is picked, and it gets between zero and three combining
            // characters.
            int ncomb = rng() % 6 == 0 ? static_cast<int>(rng() % 4) : 0;
            for (int k = 0; k < ncomb; k++)
                line_add_combining(line, x, k % 2 ? 0x301 : 0x41);
        }
        line->trusted = rng() % 2;
        CompressedLine *cl = line_compress(line);
        TermLine *back = line_decompress(cl);
        ASSERT_TRUE(lines_equal(line, back)) << iter;
        // Compressing the decompressed copy must give identical bytes, so the output may depend
        // only on content and not on how the line's storage happens to be laid out.
        CompressedLine *again = line_compress(back);
        EXPECT_EQ(bytes_of(cl), bytes_of(again));
        compressed_line_free(again);
        line_release(back);
        compressed_line_free(cl);
        line_free(line);
    }
}

TEST(TermLine, ThirtyThirdCombiningCharacterReplacesCell)
{
    TermChar blank = cell(BLANK_CHR);
    TermLine *line = line_new(3, &blank);
    line->cells[1].chr = 'e';
    for (int i = 0; i < 32; i++)
        line_add_combining(line, 1, 0x300 + static_cast<uint32_t>(i));
    EXPECT_EQ(line_combining_count(line, 1), 32);
    EXPECT_EQ(line_combining_char(line, 1, 31), 0x31Fu);
    // A cell holds at most 32 combining characters. One more turns the cell into U+FFFD and drops
    // the whole chain.
    line_add_combining(line, 1, 0x340);
    EXPECT_EQ(line->cells[1].chr, 0xFFFDu);
    EXPECT_EQ(line_combining_count(line, 1), 0);
    // The replacement character accepts no further marks, so the count stays at 0.
    line_add_combining(line, 1, 0x341);
    EXPECT_EQ(line_combining_count(line, 1), 0);
    line_free(line);
}

TEST(TermLine, NarrowingFreesCombiningAndWideningKeepsChains)
{
    TermHarness h(10, 2);
    TermChar blank = cell(BLANK_CHR);
    TermLine *line = line_new(6, &blank);
    line_add_combining(line, 1, 0x301);
    line_add_combining(line, 1, 0x302);
    line_add_combining(line, 5, 0x303);
    line_add_combining(line, 5, 0x304);
    // Combining characters occupy cells of the same array as the columns, so the capacity shows
    // whether adding one had to enlarge it.
    int cap = line->capacity;
    line_resize(h.term, line, 4);
    EXPECT_EQ(line->cols, 4);
    EXPECT_EQ(line_combining_count(line, 1), 2);
    // The freed cells are reused before the area grows.
    line_add_combining(line, 2, 0x305);
    line_add_combining(line, 3, 0x306);
    // Narrowing from 6 to 4 columns took two cells away. The two marks just added fit into the
    // cells freed from column 5, so there was no growth.
    EXPECT_EQ(line->capacity, cap - 2);
    // Widening must keep the existing chains attached to their columns and fill the new columns
    // with blanks.
    line_resize(h.term, line, 12);
    EXPECT_EQ(line_combining_count(line, 1), 2);
    EXPECT_EQ(line_combining_char(line, 1, 1), 0x302u);
    EXPECT_EQ(line_combining_char(line, 3, 0), 0x306u);
    EXPECT_EQ(line->cells[11].chr, BLANK_CHR);
    // Moves cell 1 to column 8 together with its chain, leaving nothing attached to column 1. The
    // line_set_cell call below copies the chain to column 9.
    line_move_cell(line, 8, 1);
    EXPECT_EQ(line_combining_count(line, 1), 0);
    EXPECT_EQ(line_combining_char(line, 8, 0), 0x301u);
    line_set_cell(line, 9, &line->cells[8]);
    EXPECT_EQ(line_combining_count(line, 9), 2);
    line_free(line);
}

TEST(TermRows, AlternateScreenRowMinusOneIsLastUsedMainRow)
{
    TermHarness h(20, 5);
    h.feed("one\r\ntwo\r\nthree");
    h.feed("\x1b[?1049h");
    // Only three of the five main rows were used. The blank rows below them are skipped, so row -1
    // is "three" and not an empty row, and leaving the alternate screen brings the count back to
    // 0.
    EXPECT_EQ(h.term->alt_sblines, 3);
    EXPECT_EQ(term_scrollback_count(h.term), 3);
    EXPECT_EQ(h.row(-1), "three");
    EXPECT_EQ(h.row(-3), "one");
    h.feed("\x1b[?1049l");
    EXPECT_EQ(term_scrollback_count(h.term), 0);
}

TEST(TermRows, WideBoundaryFix)
{
    TermHarness h(10, 2);
    // The character fills two columns, with the glyph in the first and a marker in the second.
    // Overwriting the marker must blank the first column too, or half a character would remain.
    h.feed("\xe4\xb8\x80");  // one wide character
    TermLine *line = term_get_line(h.term, 0, __LINE__);
    EXPECT_EQ(line->cells[1].chr, WIDE_RIGHT_HALF);
    h.feed("\x1b[1;2Hx");  // writing over the right half splits the pair
    EXPECT_EQ(line->cells[0].chr, BLANK_CHR);
    EXPECT_EQ(h.row(0), " x");
}

#ifndef _WIN32
TEST(TermRowsDeath, MissingLineIsFatal)
{
    TermHarness h(10, 2);
    // Row 5 does not exist on a two-row screen. The number passed last is the caller's source line
    // and appears in the fatal message, which is why other callers pass __LINE__.
    EXPECT_DEATH(term_get_line(h.term, 5, 1234), "line==NULL in terminal:1234");
    // Negative rows are refused outright here, so scrollback lines cannot be fetched through
    // term_screen_line.
    EXPECT_DEATH(term_screen_line(h.term, -1, 99), "screen line -1 < 0 in terminal:99");
}
#endif

}  // namespace
