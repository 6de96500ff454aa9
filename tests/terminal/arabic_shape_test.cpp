// Arabic contextual forms over lines in display order.
#include <gtest/gtest.h>

#include <vector>

#include "terminal/bidi.h"

namespace {

// Shapes a line given in display order (left to right) and returns the characters shown.
std::vector<uint32_t> shape(const std::vector<uint32_t> &visual)
{
    // The output is sized beforehand because do_shape fills a caller's array. Each cell's index is
    // its column here, so it can be checked afterwards.
    std::vector<BidiChar> from, to(visual.size());
    for (size_t i = 0; i < visual.size(); i++)
        from.push_back({visual[i], visual[i], static_cast<uint16_t>(i), 1});
    do_shape(from.data(), to.data(), from.size());
    std::vector<uint32_t> out;
    for (size_t i = 0; i < to.size(); i++) {
        // Only wc may change; the stored character and the index must come through shaping as they
        // were.
        EXPECT_EQ(to[i].origwc, visual[i]);
        EXPECT_EQ(to[i].index, i);
        out.push_back(to[i].wc);
    }
    return out;
}

}  // namespace

TEST(ArabicShape, FormsTable)
{
    // An isolated form of 0 means that the table has none for the character, as with hamza and
    // tatweel.
    static const struct { uint32_t ch; unsigned char type; uint16_t isolated; } cases[] = {
        {0x0621, ARABIC_NON_JOINING, 0},  {0x0622, ARABIC_RIGHT_JOINING, 0xFE81},
        {0x0626, ARABIC_DUAL_JOINING, 0xFE89}, {0x0627, ARABIC_RIGHT_JOINING, 0xFE8D},
        {0x0628, ARABIC_DUAL_JOINING, 0xFE8F}, {0x0640, ARABIC_JOIN_CAUSING, 0},
        {0x0644, ARABIC_DUAL_JOINING, 0xFEDD}, {0x0649, ARABIC_RIGHT_JOINING, 0xFEEF},
        {0x064B, ARABIC_NON_JOINING, 0},  {0x0671, ARABIC_RIGHT_JOINING, 0xFB50},
        {0x06BA, ARABIC_RIGHT_JOINING, 0xFB9E}, {0x06CC, ARABIC_DUAL_JOINING, 0xFBFC},
        {0x06D0, ARABIC_NON_JOINING, 0},  {0x06D2, ARABIC_RIGHT_JOINING, 0xFBAE},
    };
    for (const auto &c : cases) {
        // The table starts at ARABIC_FORMS_FIRST, so a smaller character would index before its
        // beginning.
        EXPECT_EQ(arabic_forms[c.ch - ARABIC_FORMS_FIRST].type, c.type) << std::hex << c.ch;
        EXPECT_EQ(arabic_forms[c.ch - ARABIC_FORMS_FIRST].isolated, c.isolated) << std::hex << c.ch;
    }
    // The totals catch a wrong joining type in entries that the cases above do not name.
    int right = 0, dual = 0;
    for (const ArabicForm &f : arabic_forms) {
        right += f.type == ARABIC_RIGHT_JOINING;
        dual += f.type == ARABIC_DUAL_JOINING;
    }
    EXPECT_EQ(right, 28);
    EXPECT_EQ(dual, 44);
}

TEST(ArabicShape, ContextualForms)
{
    // The letter read before another stands to its right, so {0627, 0628} is beh followed by alef.
    // Beh's forms run isolated FE8F, final FE90, initial FE91 and medial FE92. A lam-alef ligature
    // goes into lam's cell and a space into alef's, so the line keeps its number of cells; a
    // joining letter to the right of lam selects the final ligature, FEFC instead of FEFB.
    static const struct {
        const char *what;
        std::vector<uint32_t> visual, want;
    } cases[] = {
        {"right-joining letter at the right end is isolated", {0x0628, 0x0627}, {0xFE8F, 0xFE8D}},
        {"right-joining letter after a dual-joining one is final", {0x0627, 0x0628}, {0xFE8E, 0xFE91}},
        {"three behs: final, medial, initial", {0x0628, 0x0628, 0x0628}, {0xFE90, 0xFE92, 0xFE91}},
        {"lone dual-joining letter", {0x0628}, {0xFE8F}},
        {"tatweel unchanged, and the letter joins it", {0x0628, 0x0640, 0x0628}, {0xFE90, 0x0640, 0xFE91}},
        {"hamza does not join", {0x0628, 0x0621, 0x0628}, {0xFE8F, 0x0621, 0xFE8F}},
        {"other characters unchanged", {'a', 0x05D0, 0x06F1, ' '}, {'a', 0x05D0, 0x06F1, ' '}},
        {"letters apart are isolated", {0x0628, ' ', 0x0644}, {0xFE8F, ' ', 0xFEDD}},
        {"alef maksura final", {0x0649, 0x0628}, {0xFEF0, 0xFE91}},
        {"alef wasla isolated", {0x0671}, {0xFB50}},
        {"lam-alef", {0x0627, 0x0644}, {' ', 0xFEFB}},
        {"lam-alef joined on its right", {0x0627, 0x0644, 0x0628}, {' ', 0xFEFC, 0xFE91}},
        {"lam-alef with madda", {0x0622, 0x0644}, {' ', 0xFEF5}},
        {"lam-alef with hamza above", {0x0623, 0x0644, 0x0640}, {' ', 0xFEF8, 0x0640}},
        {"lam-alef with hamza below", {0x0625, 0x0644}, {' ', 0xFEF9}},
        {"lam before another letter", {0x0628, 0x0644}, {0xFE90, 0xFEDF}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shape(c.visual), c.want) << c.what;
}

TEST(ArabicShape, AfterReordering)
{
    // Lam then alef in reading order: one ligature, with a space in the alef's cell.
    BidiContext *ctx = bidi_new();
    std::vector<BidiChar> text = {{0x0644, 0x0644, 0, 1}, {0x0627, 0x0627, 1, 1}};
    // Reorders in place, which turns reading order into the display order that do_shape expects;
    // shaping the text before this would look for neighbours on the wrong sides.
    do_bidi(ctx, text.data(), text.size());
    std::vector<BidiChar> shaped(2);
    do_shape(text.data(), shaped.data(), 2);
    // The index still names the place in reading order, so cell 0 is alef (1) and cell 1 is lam
    // (0).
    EXPECT_EQ(shaped[0].index, 1u);
    EXPECT_EQ(shaped[0].wc, uint32_t(' '));
    EXPECT_EQ(shaped[1].index, 0u);
    EXPECT_EQ(shaped[1].wc, 0xFEFBu);
    bidi_free(ctx);
}
