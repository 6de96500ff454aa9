// The terminal's width lookups agree with the character tables everywhere.
#include <gtest/gtest.h>

#include "terminal/term_width.h"

TEST(TermWidth, TableAgreesWithCharacterTables)
{
    for (bool cjk : {false, true}) {
        for (uint32_t c = 0; c < 0x110000 + 16; c += c < WIDTH_TABLE_END + 0x100 ? 1 : 97) {
            int want = cjk ? char_width_cjk(c) : char_width(c);
            ASSERT_EQ(term_char_width(cjk, c), want) << std::hex << c << (cjk ? " cjk" : "");
        }
    }
}
