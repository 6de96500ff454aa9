// Table lookups of the bidi algorithm: classes, mirrored glyphs and paired brackets.
#include "terminal/bidi.h"
#include "terminal/bidi_internal.h"

// Binary searches over constant tables, which must be sorted by character, with class ranges that
// do not overlap. The searches narrow a half-open interval until it is empty, and a miss gives ON,
// 0 or null depending on the table. The class lookup also feeds the test of whether a character
// calls for reordering.
BidiClass bidi_get_class(uint32_t ch)
{
    size_t lo = 0, hi = bidi_class_range_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ch < bidi_class_ranges[mid].first)
            hi = mid;
        else if (ch > bidi_class_ranges[mid].last)
            lo = mid + 1;
        else
            return bidi_class_ranges[mid].cls;
    }
    return BIDI_ON;
}

bool bidi_class_is_rtl(BidiClass cls)
{
    // Arabic numbers count but European digits do not, and neither does ON, so an automatic
    // paragraph hint does not force reordering by itself.
    switch (cls) {
    case BIDI_LRE: case BIDI_LRO: case BIDI_R: case BIDI_AL: case BIDI_RLE: case BIDI_RLO:
    case BIDI_RLI: case BIDI_PDF: case BIDI_AN:
        return true;
    default:
        return false;
    }
}

bool bidi_is_rtl(uint32_t ch)
{
    return bidi_class_is_rtl(bidi_get_class(ch));
}

uint32_t bidi_mirror(uint32_t ch)
{
    size_t lo = 0, hi = bidi_mirror_pair_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ch < bidi_mirror_pairs[mid].from)
            hi = mid;
        else if (ch > bidi_mirror_pairs[mid].from)
            lo = mid + 1;
        else
            return bidi_mirror_pairs[mid].to;
    }
    return 0;
}

// The result points into the constant table, so the caller must not free it.
const BidiBracketPair *bidi_find_bracket(uint32_t ch)
{
    size_t lo = 0, hi = bidi_bracket_pair_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ch < bidi_bracket_pairs[mid].ch)
            hi = mid;
        else if (ch > bidi_bracket_pairs[mid].ch)
            lo = mid + 1;
        else
            return &bidi_bracket_pairs[mid];
    }
    return nullptr;
}
