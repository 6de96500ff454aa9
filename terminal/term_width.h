// Character widths for the terminal, the common alphabets looked up in a table.
#pragma once

#include <cstdint>

#include "utils/charset.h"

// The widths of the characters below WIDTH_TABLE_END, for ambiguous characters one wide and
// two wide, built on first use.
enum : uint32_t { WIDTH_TABLE_END = 0x3000 };
const int8_t *term_width_table(bool cjk_ambig_wide);

// char_width or char_width_cjk.
inline int term_char_width(bool cjk_ambig_wide, uint32_t c)
{
    static const int8_t *narrow = term_width_table(false);
    static const int8_t *wide = term_width_table(true);
    if (c < WIDTH_TABLE_END)
        return (cjk_ambig_wide ? wide : narrow)[c];
    return cjk_ambig_wide ? char_width_cjk(c) : char_width(c);
}
