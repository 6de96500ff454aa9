// The width tables of the first two Unicode planes, built from the character tables' ranges
// in the order char_width and char_width_cjk consult them.
#include "terminal/term_width.h"

#include <cstring>
#include <vector>

#include "utils/width_tables.h"

namespace {

// Sets the widths of the characters of the ranges that lie within [lo, hi].
void paint(std::vector<int8_t> &w, const CharRange *ranges, size_t n, uint32_t lo, uint32_t hi, int8_t width)
{
    for (size_t i = 0; i < n; i++) {
        uint32_t first = ranges[i].first > lo ? ranges[i].first : lo;
        uint32_t last = ranges[i].last < hi ? ranges[i].last : hi;
        for (uint32_t c = first; c <= last && c < w.size(); c++)
            w[c] = width;
    }
}

struct PagedWidths {
    WidthTable table;
    std::vector<int8_t> widths;
    explicit PagedWidths(bool cjk)
    {
        std::vector<int8_t> w(WIDTH_TABLE_END, 1);
        for (uint32_t c = 0; c < 0x300; c++)
            w[c] = static_cast<int8_t>(char_width(c));
        paint(w, width_wide_ranges, width_wide_count, 0x1100, 0x3FFFD, 2);
        paint(w, width_zero_ranges, width_zero_count, 0x300, 0xE01EF, 0);
        if (cjk)
            paint(w, width_ambiguous_ranges, width_ambiguous_count, 0xA1, 0x10FFFD, 2);
        for (uint32_t first = 0; first < WIDTH_TABLE_END; first += 256) {
            const int8_t *page = w.data() + first;
            size_t at = 0;
            while (at < widths.size() && std::memcmp(widths.data() + at, page, 256) != 0)
                at += 256;
            if (at == widths.size())
                widths.insert(widths.end(), page, page + 256);
            table.page_of[first >> 8] = static_cast<uint32_t>(at);
        }
        table.widths = widths.data();
    }
};

}  // namespace

const WidthTable *term_width_table(bool cjk_ambig_wide)
{
    static const PagedWidths narrow(false), wide(true);
    return cjk_ambig_wide ? &wide.table : &narrow.table;
}
