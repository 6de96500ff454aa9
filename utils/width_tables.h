// Sorted, disjoint code point ranges used by the width lookups (utils/width_tables.cpp, generated).
#pragma once

#include <cstddef>

struct CharRange {
    unsigned first, last;
};

extern const CharRange width_zero_ranges[];       // zero width, within 0x300 to 0xE01EF
extern const size_t width_zero_count;
extern const CharRange width_wide_ranges[];       // East Asian Wide or Fullwidth, 0x1100 to 0x3FFFD
extern const size_t width_wide_count;
extern const CharRange width_ambiguous_ranges[];  // East Asian Ambiguous, 0xA1 to 0x10FFFD
extern const size_t width_ambiguous_count;

// Whether c lies in one of the n ranges (binary search).
bool char_range_contains(const CharRange *ranges, size_t n, unsigned c);
