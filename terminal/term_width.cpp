// The width tables of the common alphabets.
#include "terminal/term_width.h"

namespace {

struct WidthTable {
    int8_t w[WIDTH_TABLE_END];
    explicit WidthTable(bool cjk)
    {
        for (uint32_t c = 0; c < WIDTH_TABLE_END; c++)
            w[c] = static_cast<int8_t>(cjk ? char_width_cjk(c) : char_width(c));
    }
};

}  // namespace

const int8_t *term_width_table(bool cjk_ambig_wide)
{
    static const WidthTable narrow(false), wide(true);
    return cjk_ambig_wide ? wide.w : narrow.w;
}
