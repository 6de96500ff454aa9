/*
 * Checks what a terminal asks its window to draw, using a window that records each request. A
 * typical test feeds a starting screen, calls settle so that it is painted, clears the record,
 * feeds one change and settles again, so that only the draws caused by the change are left to
 * inspect. The clear has to follow the first settle, or the starting screen would be counted too.
 * texts() gives the text runs without the cursor draws, which stay visible in draws. Many tests
 * hide the cursor first so that its cell does not add a run.
 */
#include <gtest/gtest.h>

#include "tests/terminal/paint_win.h"

namespace {

// A row whose cells alternate between bold and plain: every cell is a run of its own.
std::string alternating(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += std::string(i % 2 ? "\x1b[1m" : "\x1b[22m") + static_cast<char>('a' + i % 26);
    // Resets the attributes for whatever is fed next. An even n ends on a bold cell, so without
    // this later text would be bold too.
    return s + "\x1b[m";
}

TEST(TermPaint, FirstPaintDrawsEveryRowAsRunsOfEqualAttributes)
{
    PaintHarness p(20, 3);
    p.h.feed("\x1b[?25lhello \x1b[1mworld\x1b[m");
    p.settle();
    auto t = p.pw.texts();
    // The three runs cover one full row: 6 + 5 + 9 = 20 columns.
    ASSERT_EQ(t.size(), 3u);  // row 0: "hello " then bold "world"... and the rest of the row
    EXPECT_EQ(t[0].x, 0);
    EXPECT_EQ(t[0].text, u"hello ");
    EXPECT_EQ(t[1].x, 6);
    EXPECT_EQ(t[1].text, u"world");
    EXPECT_TRUE(t[1].attr & ATTR_BOLD);
    EXPECT_EQ(t[2].x, 11);
    EXPECT_EQ(t[2].text, std::u16string(9, u' '));
}

TEST(TermPaint, OneChangedCellDrawsOneRun)
{
    PaintHarness p(20, 3);
    p.h.feed("\x1b[?25l" + alternating(20));
    p.settle();
    p.pw.clear();
    p.h.feed("\x1b[1;8HX");
    p.settle();
    auto t = p.pw.texts();
    ASSERT_EQ(t.size(), 1u);
    // Cell 7 held a bold h and the X is plain like its neighbours in cells 6 and 8, yet they are
    // not drawn with it: cells that did not change stay out of the draw.
    EXPECT_EQ(t[0].x, 7);
    EXPECT_EQ(t[0].y, 0);
    EXPECT_EQ(t[0].text, u"X");
}

TEST(TermPaint, AChangeInsideAnOldRunRedrawsThatRunAsOne)
{
    PaintHarness p(20, 3);
    p.h.feed("\x1b[?25lhello world");
    p.settle();
    p.pw.clear();
    p.h.feed("\x1b[1;3HX");
    p.settle();
    auto t = p.pw.texts();
    // The row was one run: it is drawn again as one, with the new cell in it.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].x, 0);
    // Only the first 11 characters are compared, because the run goes on into the blanks after the
    // text.
    EXPECT_EQ(t[0].text.substr(0, 11), u"heXlo world");
}

TEST(TermPaint, CursorMoveRedrawsTheOldAndTheNewCursorCell)
{
    PaintHarness p(20, 3);
    p.h.feed(alternating(20) + "\x1b[1;6H");
    p.settle();
    // This move is painted before the clear, so the record holds only the later step from column 6
    // to column 7.
    p.h.feed("\x1b[1;7H");
    p.settle();
    p.pw.clear();
    p.h.feed("\x1b[1;8H");
    p.settle();
    auto t = p.pw.texts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].x, 6);
    EXPECT_EQ(t[0].text, u"g");
    EXPECT_FALSE(t[0].attr & TATTR_CURSOR_MASK);
    EXPECT_EQ(t[1].x, 7);
    EXPECT_EQ(t[1].text, u"h");
    EXPECT_TRUE(t[1].attr & TATTR_ACTCURS);
    // The cursor is drawn over its run.
    ASSERT_EQ(p.pw.draws.size(), 3u);
    // The cursor comes after both text runs; drawn earlier, it would be covered by the text of its
    // own cell.
    EXPECT_TRUE(p.pw.draws[2].cursor);
    EXPECT_EQ(p.pw.draws[2].x, 7);
    ASSERT_FALSE(p.pw.cursor_pos.empty());
    EXPECT_EQ(p.pw.cursor_pos.back(), std::make_pair(7, 0));
}

TEST(TermPaint, CursorFlagsFollowFocusAndWrapPending)
{
    PaintHarness p(10, 2);
    term_set_focus(p.h.term, false);
    p.h.feed("0123456789");  // the cursor waits after the last column
    p.settle();
    // Guards the loop below: if no cursor were drawn, its checks would never run and the test
    // would pass for nothing.
    bool found = false;
    for (auto &d : p.pw.draws)
        if (d.cursor) {
            found = true;
            EXPECT_EQ(d.x, 9);
            EXPECT_TRUE(d.attr & TATTR_PASCURS);
            EXPECT_TRUE(d.attr & TATTR_RIGHTCURS);
        }
    EXPECT_TRUE(found);
}

TEST(TermPaint, ScrollByOneLineRedrawsEachRowWithTheNextRowsText)
{
    PaintHarness p(10, 4);
    // No line end follows r3, so the four rows are full but nothing has scrolled yet. The line end
    // fed after the clear causes the single scroll.
    p.h.feed("\x1b[?25lr0\r\nr1\r\nr2\r\nr3");
    p.settle();
    p.pw.clear();
    p.h.feed("\r\n");
    p.settle();
    auto t = p.pw.texts();
    // Rows 0-2 take the text of the rows below; the new bottom row is blank.
    std::vector<std::u16string> rows(4);
    // Runs are joined per row, so the test does not depend on how a row is split. A row that was
    // not drawn stays empty and fails its comparison, the blank bottom row included.
    for (auto &d : t) {
        ASSERT_GE(d.y, 0);
        ASSERT_LT(d.y, 4);
        rows[static_cast<size_t>(d.y)] += d.text;
    }
    EXPECT_EQ(rows[0].substr(0, 2), u"r1");
    EXPECT_EQ(rows[1].substr(0, 2), u"r2");
    EXPECT_EQ(rows[2].substr(0, 2), u"r3");
    EXPECT_EQ(rows[3].substr(0, 2), u"  ");
    // The scroll bar: one line of scrollback above a page of four.
    ASSERT_FALSE(p.pw.scrollbars.empty());
    EXPECT_EQ(p.pw.scrollbars.back(), (std::vector<int>{5, 1, 4}));
}

TEST(TermPaint, DrawsAtOnceAfterIdleAndAtMostFiftyTimesASecondUnderLoad)
{
    PaintHarness p(20, 3);
    // A second without output, so that no recent paint holds back the next one.
    p.h.platform.advance(1000);
    p.pw.begins = 0;
    p.h.feed("x");  // idle: drawn without waiting for a timer
    EXPECT_EQ(p.pw.begins, 1);
    p.pw.begins = 0;
    for (int ms = 0; ms < 1000; ms++) {
        p.h.feed("y");
        p.h.platform.advance(1);
    }
    // Fifty paints a second means one every 20 ms at most. The lower bound catches a paint that
    // each new byte would postpone, which would leave the screen stale under steady output.
    EXPECT_LE(p.pw.begins, 50);
    EXPECT_GE(p.pw.begins, 40);
}

TEST(TermPaint, WindowActionsRunWhenNothingCanBeDrawnAndTheScrollBarWaits)
{
    PaintHarness p(20, 3);
    p.pw.can_draw = false;
    // From row 0 of three, two of the four line ends move the cursor to the bottom and the other
    // two scroll, leaving two lines of scrollback.
    p.h.feed("\x1b]2;title\x07\r\n\r\n\r\n\r\n");
    p.settle();
    EXPECT_EQ(p.pw.base.title, "title");
    EXPECT_TRUE(p.pw.draws.empty());
    EXPECT_TRUE(p.pw.scrollbars.empty());
    p.pw.can_draw = true;
    p.h.feed("z");
    p.settle();
    ASSERT_EQ(p.pw.scrollbars.size(), 1u);
    EXPECT_EQ(p.pw.scrollbars[0], (std::vector<int>{5, 2, 3}));
}

TEST(TermPaint, TrustedLineShowsTheSigilThenItsText)
{
    PaintHarness p(12, 2);
    // Set before feeding, since the line is to be marked as trusted when its text arrives.
    p.h.term->current_trust = true;
    p.h.feed("\x1b[?25ltrusted");
    p.settle();
    ASSERT_EQ(p.pw.sigils.size(), 1u);
    EXPECT_EQ(p.pw.sigils[0], std::make_pair(0, 0));
    std::u16string row0;
    for (auto &d : p.pw.texts())
        if (d.y == 0 && d.x >= 2)
            row0 += d.text;
    EXPECT_EQ(row0.substr(0, 8), u" trusted");
}

TEST(TermPaint, SelectionInvertsReverseVideo)
{
    PaintHarness p(20, 2);
    p.h.feed("\x1b[?25lab\x1b[7mcd\x1b[m");
    p.settle();
    p.pw.clear();
    // Click in column 1 and drag to column 2 select b and c, one cell on each side of the change
    // to reverse video. Their attributes differ both before and after, so each is looked for as a
    // run starting at its own column.
    term_mouse(p.h.term, MBT_LEFT, MBT_SELECT, MA_CLICK, 1, 0, false, false, false);
    term_mouse(p.h.term, MBT_LEFT, MBT_SELECT, MA_DRAG, 2, 0, false, false, false);
    p.settle();
    bool saw_b = false, saw_c = false;
    for (auto &d : p.pw.texts()) {
        if (d.x == 1 && d.text.substr(0, 1) == u"b") {
            saw_b = true;
            EXPECT_TRUE(d.attr & ATTR_REVERSE);  // plain text shown reversed
        }
        if (d.x == 2 && d.text.substr(0, 1) == u"c") {
            saw_c = true;
            EXPECT_FALSE(d.attr & ATTR_REVERSE);  // reverse-video text shown plain
        }
    }
    EXPECT_TRUE(saw_b);
    EXPECT_TRUE(saw_c);
}

TEST(TermPaint, RightToLeftTextIsReorderedAndCached)
{
    PaintHarness p(10, 2);
    p.h.feed("\x1b[?25l\xd7\x90\xd7\x91\xd7\x92");  // Hebrew alef, bet, gimel
    p.settle();
    // Each of these letters is one UTF-16 unit, so an offset in the joined string is also a screen
    // column: the letters take columns 7 to 9.
    std::u16string row0;
    for (auto &d : p.pw.texts())
        if (d.y == 0)
            row0 += d.text;
    // A right-to-left paragraph: the letters end at the right margin, last letter first.
    EXPECT_EQ(row0.substr(7, 3), u"\u05d2\u05d1\u05d0");
    const int *fwd = term_bidi_forward(p.h.term, 0);
    ASSERT_NE(fwd, nullptr);
    // The map goes from logical to screen position: the first letter typed is shown in the last
    // column.
    EXPECT_EQ(fwd[0], 9);
    p.pw.clear();
    // Painting again without new input must find the reordered row equal to what is already shown.
    term_paint(p.h.term);
    EXPECT_TRUE(p.pw.texts().empty());  // nothing changed
}

TEST(TermPaint, InvalidateRectRedrawsItsCellsAtOnce)
{
    PaintHarness p(20, 3);
    p.h.feed("\x1b[?25l" + alternating(20));
    p.settle();
    p.pw.clear();
    // Both corners are inclusive, so columns 3 to 4 are two cells, each a run of its own. There is
    // no settle afterwards: the draws must happen within the call.
    term_invalidate_rect(p.h.term, 3, 0, 4, 0, true);
    auto t = p.pw.texts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].x, 3);
    EXPECT_EQ(t[1].x, 4);
}

}  // namespace
