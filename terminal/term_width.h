// Character widths for the terminal, the first two Unicode planes looked up in a table.
#pragma once

#include <cstdint>

#include "utils/charset.h"

// The widths of the characters below WIDTH_TABLE_END in pages of 256 characters: the widths
// of c is widths[page_of[c >> 8] + (c & 0xFF)]. Pages that are alike are stored once.
enum : uint32_t { WIDTH_TABLE_END = 0x20000 };
struct WidthTable {
    uint32_t page_of[WIDTH_TABLE_END >> 8];  // offset of the page in widths
    const int8_t *widths;
};
// The tables for ambiguous characters one wide and two wide, built on first use.
const WidthTable *term_width_table(bool cjk_ambig_wide);

// char_width or char_width_cjk.
inline int term_char_width(bool cjk_ambig_wide, uint32_t c)
{
    static const WidthTable *narrow = term_width_table(false);
    static const WidthTable *wide = term_width_table(true);
    if (c < WIDTH_TABLE_END) {
        const WidthTable *t = cjk_ambig_wide ? wide : narrow;
        return t->widths[t->page_of[c >> 8] + (c & 0xFF)];
    }
    return cjk_ambig_wide ? char_width_cjk(c) : char_width(c);
}
