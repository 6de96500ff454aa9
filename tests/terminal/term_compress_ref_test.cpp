// The compressor against a plain encoder written from the format's rules, item by item, on
// lines shaped like real output: long stretches of text, doubled letters, blank tails longer
// than a run, page changes, attribute and colour changes and combining characters.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/terminal.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs of one stream, the items handed over one cell at a time.
struct RefRuns {
    Bytes out;
    std::vector<Bytes> lit;  // the open literal
    bool repeating = false;
    int rep_count = 0;
    Bytes prev;
    bool have_prev = false, prev_repeated = false;

    void close_literal()
    {
        if (lit.empty())
            return;
        out.push_back(static_cast<unsigned char>(lit.size() - 1));
        for (const Bytes &b : lit)
            out.insert(out.end(), b.begin(), b.end());
        lit.clear();
    }
    void close_repeat()
    {
        out.push_back(static_cast<unsigned char>(rep_count + 126));
        out.insert(out.end(), prev.begin(), prev.end());
        repeating = false;
    }
    void add(const Bytes &item)
    {
        bool equal = have_prev && item == prev;
        have_prev = true;
        if (repeating) {
            if (equal && rep_count < 129) {
                rep_count++;
                return;
            }
            close_repeat();
        } else if (equal && (item.size() > 1 || prev_repeated)) {
            // The equal items still in the open literal leave it for the repeat run.
            size_t take = item.size() > 1 ? 1 : 2;
            if (take > lit.size())
                take = lit.size();
            lit.resize(lit.size() - take);
            close_literal();
            repeating = true;
            rep_count = static_cast<int>(take) + 1;
            prev = item;
            return;
        }
        if (lit.size() == 128)
            close_literal();
        lit.push_back(item);
        prev_repeated = equal;
        prev = item;
    }
    Bytes finish()
    {
        if (repeating)
            close_repeat();
        close_literal();
        return out;
    }
};

Bytes long_char(uint32_t c)
{
    auto b = [c](int shift) { return static_cast<unsigned char>(c >> shift); };
    if (c < 0x4000)
        return {static_cast<unsigned char>(0x80 + (c >> 8)), b(0)};
    if (c < 0x200000)
        return {static_cast<unsigned char>(0xC0 + (c >> 16)), b(8), b(0)};
    if (c < 0x10000000)
        return {static_cast<unsigned char>(0xE0 + (c >> 24)), b(16), b(8), b(0)};
    return {0xF0, b(24), b(16), b(8), b(0)};
}

void put_varint(Bytes &out, uint32_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

uint32_t bits(uint32_t v, int lo, int n)
{
    return (v >> lo) & ((1u << n) - 1);
}

Bytes ref_compress(const TermLine *line)
{
    Bytes out;
    put_varint(out, static_cast<uint32_t>(line->cols));
    put_varint(out, line->line_attr | (line->trusted ? 0x10000u : 0u));
    RefRuns chars, attrs, colours, combining;
    uint32_t state = 0;
    for (int i = 0; i < line->cols; i++) {
        const TermChar &c = line->cells[i];
        if ((c.chr & ~0x7Fu) == state)
            chars.add({static_cast<unsigned char>(c.chr & 0x7F)});
        else
            chars.add(long_char(c.chr));
        state = c.chr & ~0xFFu;

        uint32_t a = c.attr;
        uint32_t p = bits(a, 0, 4) | bits(a, 8, 5) << 4 | bits(a, 17, 14) << 9 | bits(a, 4, 4) << 23 |
                     bits(a, 13, 4) << 27;
        if (p < 0x8000)
            attrs.add({static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)});
        else
            attrs.add({static_cast<unsigned char>((p >> 24) + 0x80), static_cast<unsigned char>(p >> 16),
                       static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)});

        const CellTrueColour &tc = c.truecolour;
        Bytes t = {static_cast<unsigned char>((tc.fg.enabled ? 1 : 0) | (tc.bg.enabled ? 2 : 0))};
        if (tc.fg.enabled)
            t.insert(t.end(), {tc.fg.r, tc.fg.g, tc.fg.b});
        if (tc.bg.enabled)
            t.insert(t.end(), {tc.bg.r, tc.bg.g, tc.bg.b});
        colours.add(t);

        Bytes comb;
        for (int k = 0; k < line_combining_count(line, i); k++) {
            uint32_t cc = line_combining_char(line, i, k);
            if (cc < 0x80)
                comb.push_back(static_cast<unsigned char>(cc));
            else
                for (unsigned char b : long_char(cc))
                    comb.push_back(b);
        }
        comb.push_back(0);
        combining.add(comb);
    }
    for (RefRuns *r : {&chars, &attrs, &colours, &combining}) {
        Bytes s = r->finish();
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// A line of output: words of tagged letters with doubled and tripled letters, blank stretches
// of every length, now and then a character of another page, an attribute or colour change,
// a cell flagged as the start of a drawn run, a combining character.
TermLine *random_line(std::mt19937 &rng, int cols, int shape)
{
    TermChar blank{BLANK_CHR, ATTR_DEFAULT, CellTrueColour{}, 0};
    TermLine *line = line_new(cols, &blank);
    uint32_t attr = ATTR_DEFAULT;
    CellTrueColour tc{};
    int x = 0;
    while (x < cols) {
        unsigned r = rng() % 20;
        if (r < 12) {
            int len = 1 + static_cast<int>(rng() % 12);
            for (int k = 0; k < len && x < cols; k++) {
                uint32_t chr = 0xD800 + 'a' + rng() % 26;
                int copies = rng() % 10 == 0 ? 2 + static_cast<int>(rng() % 2) : 1;
                for (; copies && x < cols; copies--, x++) {
                    line->cells[x].chr = chr;
                    line->cells[x].attr = attr;
                    line->cells[x].truecolour = tc;
                }
            }
        } else if (r < 15) {
            // Blank cells, sometimes more than a repeat run holds.
            int len = rng() % 4 == 0 ? 100 + static_cast<int>(rng() % 200) : 1 + static_cast<int>(rng() % 9);
            for (int k = 0; k < len && x < cols; k++, x++) {
                line->cells[x].attr = attr;
                line->cells[x].truecolour = tc;
            }
        } else if (r == 15) {
            static const uint32_t others[] = {0x41, 0x3B1, 0x4E00, 0x1F600, 0xD961, 0xDB23, 0x12345678};
            line->cells[x].chr = others[rng() % 7];
            line->cells[x++].attr = attr;
        } else if (shape == 0) {
            continue;  // text in one attribute throughout
        } else if (r == 16) {
            attr = rng() % 2 ? static_cast<uint32_t>(ATTR_DEFAULT) : (ATTR_BOLD | (rng() % 512) | 0x40000000u);
        } else if (r == 17) {
            tc.fg = rng() % 2 ? OptionalRgb{} : OptionalRgb{1, static_cast<uint8_t>(rng()), 7, 9};
        } else if (r == 18 && x > 0) {
            line->cells[x - 1].attr |= DISP_RUN_START;
        } else if (r == 19 && x > 0) {
            line_add_combining(line, x - 1, rng() % 2 ? 0x301 : 0x41);
        }
    }
    line->trusted = rng() % 3 == 0;
    line->line_attr = rng() % 4 == 0 ? LINE_WRAPPED : 0;
    return line;
}

// A line of text in several scripts: words whose letters change page from word to word and
// within a word, wide characters with their right halves, doubled letters and stretches of
// one letter of another page longer than a run.
TermLine *mixed_line(std::mt19937 &rng, int cols)
{
    TermChar blank{BLANK_CHR, ATTR_DEFAULT, CellTrueColour{}, 0};
    TermLine *line = line_new(cols, &blank);
    static const uint32_t firsts[] = {0xD861, 0xE0, 0x3B1, 0x430, 0x4E00, 0x1F600, 0x20AC, 0xD830};
    int x = 0;
    while (x < cols) {
        uint32_t base = firsts[rng() % 8];
        bool wide = base == 0x4E00 || base == 0x1F600;
        int len = rng() % 16 == 0 ? 130 + static_cast<int>(rng() % 140) : 1 + static_cast<int>(rng() % 7);
        bool one = len > 129;
        for (int k = 0; k < len && x < cols; k++) {
            uint32_t chr = one ? base : base + rng() % 40;
            int copies = rng() % 8 == 0 ? 2 + static_cast<int>(rng() % 2) : 1;
            for (; copies && x < cols; copies--) {
                if (wide && x + 1 < cols) {
                    line->cells[x].chr = chr;
                    line->cells[x++].attr = ATTR_DEFAULT | ATTR_WIDE;
                    line->cells[x++].chr = WIDE_RIGHT_HALF;
                } else {
                    line->cells[x++].chr = wide ? 0xFFFD : chr;
                }
            }
        }
        if (x < cols)
            x++;  // a space
    }
    line->trusted = rng() % 3 == 0;
    return line;
}

TEST(TermCompressReference, MixedScriptsMatchPlainEncoder)
{
    std::mt19937 rng(17);
    for (int iter = 0; iter < 2000; iter++) {
        int cols = 1 + static_cast<int>(rng() % (iter % 4 == 0 ? 400 : 100));
        TermLine *line = mixed_line(rng, cols);
        Bytes want = ref_compress(line);
        CompressedLine *cl = line_compress(line);
        ASSERT_EQ(Bytes(compressed_line_bytes(cl), compressed_line_bytes(cl) + compressed_line_size(cl)), want)
            << "line " << iter << ", " << cols << " columns";
        TermLine *back = line_decompress(cl);
        ASSERT_EQ(back->cols, cols);
        for (int i = 0; i < cols; i++) {
            ASSERT_EQ(back->cells[i].chr, line->cells[i].chr) << "line " << iter << ", column " << i;
            ASSERT_EQ(back->cells[i].attr, line->cells[i].attr) << "line " << iter << ", column " << i;
        }
        line_release(back);
        compressed_line_free(cl);
        line_free(line);
    }
}

TEST(TermCompressReference, MatchesPlainEncoder)
{
    std::mt19937 rng(11);
    for (int iter = 0; iter < 3000; iter++) {
        int cols = iter % 5 == 0 ? static_cast<int>(rng() % 20) : 1 + static_cast<int>(rng() % 400);
        TermLine *line = random_line(rng, cols, iter % 3);
        Bytes want = ref_compress(line);
        CompressedLine *cl = line_compress(line);
        Bytes got(compressed_line_bytes(cl), compressed_line_bytes(cl) + compressed_line_size(cl));
        ASSERT_EQ(got, want) << "line " << iter << ", " << cols << " columns";
        // Reusing the space of an earlier line gives the same bytes.
        CompressedLine *again = line_compress_into(line, cl);
        Bytes got2(compressed_line_bytes(again), compressed_line_bytes(again) + compressed_line_size(again));
        ASSERT_EQ(got2, want) << "line " << iter;
        compressed_line_free(again);
        line_free(line);
    }
}

// Lines of coloured output: the attribute changes every one to three cells (more than a
// literal holds in a row), now and then a long run, a run marker set on some cells.
TEST(TermCompressReference, AttributeChangingEveryFewCellsMatchesPlainEncoder)
{
    std::mt19937 rng(17);
    const uint32_t attrs[] = {ATTR_DEFAULT, ATTR_BOLD | 83, ATTR_DIM | 195, 7 | ATTR_DEFBG << ATTR_BGSHIFT};
    for (int iter = 0; iter < 500; iter++) {
        int cols = 1 + static_cast<int>(rng() % 400);
        TermChar blank{BLANK_CHR, ATTR_DEFAULT, CellTrueColour{}, 0};
        TermLine *line = line_new(cols, &blank);
        for (int x = 0; x < cols;) {
            uint32_t attr = attrs[rng() % 4];
            int len = rng() % 16 == 0 ? 120 + static_cast<int>(rng() % 20) : 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < len && x < cols; k++, x++) {
                line->cells[x].chr = 0xD830 + rng() % 10;
                line->cells[x].attr = attr | (rng() % 8 == 0 ? static_cast<uint32_t>(DISP_RUN_START) : 0u);
            }
        }
        Bytes want = ref_compress(line);
        CompressedLine *cl = line_compress(line);
        ASSERT_EQ(Bytes(compressed_line_bytes(cl), compressed_line_bytes(cl) + compressed_line_size(cl)), want)
            << "line " << iter << ", " << cols << " columns";
        TermLine *back = line_decompress(cl);
        for (int i = 0; i < cols; i++)
            ASSERT_EQ(back->cells[i].attr, line->cells[i].attr & ~DISP_RUN_START) << "line " << iter << ", column " << i;
        line_release(back);
        compressed_line_free(cl);
        line_free(line);
    }
}

TEST(TermCompressReference, ReusedSpaceOfAnyEarlierLine)
{
    // A small line into a long line's space and back: every result is the line's own bytes.
    std::mt19937 rng(5);
    CompressedLine *cl = nullptr;
    for (int iter = 0; iter < 200; iter++) {
        int cols = iter % 2 ? 1 + static_cast<int>(rng() % 8) : 200 + static_cast<int>(rng() % 200);
        TermLine *line = random_line(rng, cols, 1);
        Bytes want = ref_compress(line);
        cl = line_compress_into(line, cl);
        ASSERT_EQ(Bytes(compressed_line_bytes(cl), compressed_line_bytes(cl) + compressed_line_size(cl)), want);
        TermLine *back = line_decompress(cl);
        ASSERT_EQ(back->cols, cols);
        line_release(back);
        line_free(line);
    }
    compressed_line_free(cl);
}

}  // namespace
