// Screen operations: wrapping, wide and combining characters, erasing, scrolling, inserting,
// the alternate screen.
#include <gtest/gtest.h>

#include "tests/terminal/term_fixture.h"

namespace {

TEST(TermScreen, LastColumnSetsWrapPendingAndCombiningAttachesThere)
{
    // Five characters fill the row, and the cursor stays on column 4 instead of moving past it.
    // The accent must join the e there without causing the wrap.
    TermHarness h(5, 3);
    h.feed("abcde");
    EXPECT_TRUE(h.term->wrap_pending);
    EXPECT_EQ(h.term->curs.x, 4);
    h.feed("\xcc\x81");  // combining acute
    TermLine *line = term_get_line(h.term, 0, __LINE__);
    EXPECT_EQ(line_combining_count(line, 4), 1);
    // The next printing character carries out the delayed wrap: it lands in row 1, and row 0 is
    // marked as continuing.
    h.feed("f");
    EXPECT_EQ(h.row(1), "f");
    EXPECT_TRUE(term_get_line(h.term, 0, __LINE__)->line_attr & LINE_WRAPPED);
}

TEST(TermScreen, WideCharacterInLastColumnWrapsEarly)
{
    TermHarness h(5, 3);
    // The character needs two columns and only column 4 is free, so it moves to row 1 whole. The
    // second flag records that column 4 is a gap and not text.
    h.feed("abcd\xe4\xb8\x80");
    TermLine *l0 = term_get_line(h.term, 0, __LINE__);
    EXPECT_EQ(l0->line_attr & (LINE_WRAPPED | LINE_WRAPPED_GAP), LINE_WRAPPED | LINE_WRAPPED_GAP);
    EXPECT_EQ(h.row(0), "abcd");
    EXPECT_EQ(h.row(1), "\xe4\xb8\x80");
    EXPECT_EQ(h.term->curs.y, 1);
    EXPECT_EQ(h.term->curs.x, 2);
    // Backspace from column 0 skips the gap cell.
    h.feed("\r\b");
    EXPECT_EQ(h.term->curs.y, 0);
    EXPECT_EQ(h.term->curs.x, 3);
}

TEST(TermScreen, WideCharacterWithAutowrapOffBecomesReplacement)
{
    TermHarness h(5, 3);
    // Without wrapping there is no room for both halves, so the last cell gets U+FFFD and the
    // cursor stays in its row.
    h.feed("\x1b[?7labcd\xe4\xb8\x80");
    TermLine *l0 = term_get_line(h.term, 0, __LINE__);
    EXPECT_EQ(l0->cells[4].chr, 0xFFFDu);
    EXPECT_EQ(h.term->curs.y, 0);
}

TEST(TermScreen, EraseToScrollbackPushesUsedRows)
{
    for (bool ets : {true, false}) {
        // Declared as a function pointer because a bare lambda and nullptr have no common type for
        // the conditional below.
        void (*off)(Conf *) = [](Conf *c) { conf_set_bool(c, CONF_EraseToScrollback, false); };
        TermHarness h(10, 4, "UTF-8", 100, ets ? nullptr : off);
        h.feed("one\r\ntwo\r\nthree\x1b[2J");
        EXPECT_EQ(h.row(0), "");
        EXPECT_EQ(h.row(2), "");
        if (ets) {
            // Only the three rows with text are pushed, not the empty fourth. Row -1 is the newest
            // scrollback line and -3 the oldest here.
            EXPECT_EQ(count234(h.term->scrollback), 3);
            EXPECT_EQ(h.row(-3), "one");
            EXPECT_EQ(h.row(-1), "three");
            EXPECT_EQ(h.term->tempsblines, 0);
        } else {
            EXPECT_EQ(count234(h.term->scrollback), 0);
        }
    }
}

TEST(TermScreen, ScrollRegionNotAtTopNeverFeedsScrollback)
{
    TermHarness h(10, 5);
    h.feed("a\r\nb\r\nc\r\nd\r\ne");
    // The region covers rows 1 to 4. Two line feeds at its bottom drop b and c, which brings d up
    // to row 1 while a stays put above.
    h.feed("\x1b[2;5r\x1b[5;1H\n\n");
    EXPECT_EQ(count234(h.term->scrollback), 0);
    EXPECT_EQ(h.row(0), "a");
    EXPECT_EQ(h.row(1), "d");
    h.feed("\x1b[r\x1b[5;1H\n");
    EXPECT_EQ(count234(h.term->scrollback), 1);
    EXPECT_EQ(h.row(-1), "a");
}

TEST(TermScreen, DeletingCharactersShiftsOrCancelsSelection)
{
    TermHarness h(20, 3);
    h.feed("0123456789abcdef");
    h.term->selstate = SEL_SELECTED;
    h.term->selstart = TermPos{0, 8};
    h.term->selend = TermPos{0, 12};
    // Deleting columns 2 and 3 lies wholly before the selection, so both ends move left by two: 8
    // to 6 and 12 to 10.
    h.feed("\x1b[1;3H\x1b[2P");
    EXPECT_EQ(h.term->selstate, SEL_SELECTED);
    EXPECT_EQ(h.term->selstart.x, 6);
    EXPECT_EQ(h.term->selend.x, 10);
    EXPECT_EQ(h.row(0), "01456789abcdef");
    // Columns 5 to 7 are deleted and the selection now starts at 6, so part of the selected text
    // goes and the selection is dropped.
    h.feed("\x1b[1;6H\x1b[3P");  // across the selection's start
    EXPECT_EQ(h.term->selstate, SEL_NONE);
}

TEST(TermScreen, InsertAndEraseCharacters)
{
    TermHarness h(10, 2);
    h.feed("abcdef\x1b[1;3H\x1b[2@");
    EXPECT_EQ(h.row(0), "ab  cdef");
    // Erasing blanks columns 2 to 4 in place, taking the c without shifting def. The cursor has
    // not moved since the insert, so XY also goes in at column 2.
    h.feed("\x1b[3X");
    EXPECT_EQ(h.row(0), "ab   def");
    h.feed("\x1b[4h" "XY");
    EXPECT_EQ(h.row(0), "abXY   def");
}

TEST(TermScreen, AlternateScreenRoundTripRestoresState)
{
    TermHarness h(40, 10);
    // In origin mode rows count from the top margin, row 2. ESC 7 saves row 3, column 4, and the
    // last move goes to row 5, column 5, so the two positions can be told apart.
    h.feed("main text\x1b[3;8r\x1b[?6h\x1b[2;5H\x1b[1m\x1b" "7\x1b[4;6H");
    TermPos curs = h.term->curs;
    TermSavedCursor saved = h.term->saved;
    h.feed("\x1b[?1049h");
    EXPECT_EQ(h.term->alt_active, 1);
    EXPECT_EQ(h.row(0), "");
    // Changes margins, origin mode and the saved cursor on the alternate screen, so that the
    // return has something to undo in each.
    h.feed("\x1b[r\x1b[?6l\x1b[1;1Halt screen\x1b[9;9H\x1b" "7");
    h.feed("\x1b[?1049l");
    EXPECT_EQ(h.term->alt_active, 0);
    EXPECT_EQ(h.row(0), "main text");
    EXPECT_EQ(h.term->margin_top, 2);
    EXPECT_EQ(h.term->margin_bottom, 7);
    EXPECT_TRUE(h.term->origin_mode);
    // 1049 restores the cursor saved on entry: the position at the time of the switch
    EXPECT_EQ(h.term->curs.y, curs.y);
    EXPECT_EQ(h.term->curs.x, curs.x);
    // Entering 1049 replaced the earlier ESC 7 save, so the saved row is 5 and not 3.
    EXPECT_EQ(h.term->saved.pos.y, curs.y);
    EXPECT_EQ(h.term->cur_attr & ATTR_BOLD, ATTR_BOLD);
    // Mode 47 keeps each screen's own saved cursor.
    h.feed("\x1b[?47h\x1b[1;1H\x1b" "7\x1b[?47l");
    // The ESC 7 at the top left of the alternate screen must not leak into the main screen's saved
    // cursor.
    EXPECT_EQ(h.term->saved.pos.y, curs.y);
    EXPECT_EQ(h.term->saved.pos.x, curs.x);
    h.feed("\x1b" "8");
    EXPECT_EQ(h.term->curs.y, curs.y);
    (void)saved;
}

TEST(TermScreen, PowerOnPutsCursorBelowLastUsedRow)
{
    TermHarness h(10, 4, "UTF-8", 100, [](Conf *c) { conf_set_bool(c, CONF_EraseToScrollback, false); });
    h.feed("x\r\ny");
    // Rows 0 and 1 hold text, so the cursor goes to row 2 and the text above it is kept.
    term_power_on(h.term, false);
    EXPECT_EQ(h.term->curs.y, 2);
    EXPECT_EQ(h.row(1), "y");
}

}  // namespace
