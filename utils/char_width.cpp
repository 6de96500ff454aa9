// Display widths of characters (Unicode 16.0.0 tables in width_tables.cpp).
#include "utils/charset.h"
#include "utils/width_tables.h"

bool char_range_contains(const CharRange *ranges, size_t n, unsigned c)
{
    if (n == 0 || c < ranges[0].first || c > ranges[n - 1].last)
        return false;
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (c > ranges[mid].last)
            lo = mid + 1;
        else if (c < ranges[mid].first)
            hi = mid;
        else
            return true;
    }
    return false;
}

int char_width(unsigned c)
{
    if (c == 0)
        return 0;
    if (c < 32 || (c >= 0x7F && c < 0xA0))
        return -1;
    if (c < 0x300)
        return 1;
    if (c <= 0xE01EF && char_range_contains(width_zero_ranges, width_zero_count, c))
        return 0;
    if (c >= 0x1100 && c <= 0x3FFFD && char_range_contains(width_wide_ranges, width_wide_count, c))
        return 2;
    return 1;
}

int char_width_cjk(unsigned c)
{
    if (c >= 0xA1 && c <= 0x10FFFD &&
        char_range_contains(width_ambiguous_ranges, width_ambiguous_count, c))
        return 2;
    return char_width(c);
}
