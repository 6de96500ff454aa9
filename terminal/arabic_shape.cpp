// Contextual shaping of Arabic letters over a line already in display order: the letter before a
// letter in reading order is to its right (index + 1).
#include "terminal/bidi.h"

// Picks the presentation form of the Arabic letters in a line already reordered for display.
// do_shape first copies the cells, then looks up each letter's joining type and those of its two
// neighbours, and adds the offset of the matching form to the isolated form. Neighbours are read
// from the input array, so the input and output must be separate: a form already written would no
// longer be found in the joining table.
static unsigned char joining_type(uint32_t ch)
{
    if (ch < ARABIC_FORMS_FIRST || ch > ARABIC_FORMS_LAST)
        return ARABIC_NON_JOINING;
    return arabic_forms[ch - ARABIC_FORMS_FIRST].type;
}

static uint16_t isolated_form(uint32_t ch)
{
    // The index is not checked here, so the caller must first have got a joining type for ch.
    return arabic_forms[ch - ARABIC_FORMS_FIRST].isolated;
}

// The lam-alef ligature's isolated form for an alef after lam, or 0.
static uint32_t lam_alef(uint32_t alef)
{
    switch (alef) {
    case 0x622: return 0xFEF5;
    case 0x623: return 0xFEF7;
    case 0x625: return 0xFEF9;
    case 0x627: return 0xFEFB;
    default: return 0;
    }
}

void do_shape(const BidiChar *from, BidiChar *to, size_t count)
{
    for (size_t i = 0; i < count; i++)
        to[i] = from[i];
    for (size_t i = 0; i < count; i++) {
        uint32_t ch = from[i].wc;
        unsigned char type = joining_type(ch);
        if (type != ARABIC_RIGHT_JOINING && type != ARABIC_DUAL_JOINING)
            continue;
        // Outside the line the type is 0, which equals no joining constant.
        unsigned char right = i + 1 < count ? joining_type(from[i + 1].wc) : 0;
        bool right_joins = right == ARABIC_DUAL_JOINING || right == ARABIC_JOIN_CAUSING;
        if (type == ARABIC_RIGHT_JOINING) {
            to[i].wc = isolated_form(ch) + (right_joins ? 1 : 0);
            continue;
        }
        // Lam with alef to its left becomes one glyph in lam's cell, and the alef's cell becomes a
        // space so the column count holds. For 0x627 with a joining letter on the right, 0xFEFB +
        // 1 gives 0xFEFC.
        if (ch == 0x644 && i > 0 && lam_alef(from[i - 1].wc)) {
            to[i].wc = lam_alef(from[i - 1].wc) + (right_joins ? 1 : 0);
            to[i - 1].wc = ' ';
            continue;
        }
        unsigned char left = i > 0 ? joining_type(from[i - 1].wc) : 0;
        bool left_links = left == ARABIC_RIGHT_JOINING || left == ARABIC_DUAL_JOINING ||
                          left == ARABIC_JOIN_CAUSING;
        uint32_t form = isolated_form(ch);
        if (right_joins && left_links)
            form += 3;
        else if (right_joins)
            form += 1;
        else if (left_links)
            form += 2;
        to[i].wc = form;
    }
}
