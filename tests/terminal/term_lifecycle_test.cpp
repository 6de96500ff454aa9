// Creation, settings, resize with scrollback, resize requests, tty modes.
#include <gtest/gtest.h>

#include <string>

#include "tests/terminal/term_fixture.h"

namespace {

// Leaves out the newline after the last line, so the cursor stays on that line and no extra row
// scrolls away. Writing 25 lines to 5 rows therefore puts exactly 20 in the scrollback.
void fill_rows(TermHarness &h, int n)
{
    for (int i = 0; i < n; i++) {
        h.feed("line " + std::to_string(i));
        if (i + 1 < n)
            h.feed("\r\n");
    }
}

TEST(TermLifecycle, ShrinkWithCursorOnLastRowThenGrowPullsLinesBack)
{
    TermHarness h(20, 10);
    fill_rows(h, 10);
    EXPECT_EQ(h.term->curs.y, 9);
    // The order here is rows, columns, scrollback limit, whereas TermHarness takes columns before
    // rows. With the cursor on row 9, the top five lines move to the scrollback and the cursor
    // ends at 9 - 5 = 4.
    term_size(h.term, 5, 20, 200);
    EXPECT_EQ(count234(h.term->scrollback), 5);
    EXPECT_EQ(h.term->tempsblines, 5);
    EXPECT_EQ(h.row(0), "line 5");
    EXPECT_EQ(h.row(-1), "line 4");
    EXPECT_EQ(h.term->curs.y, 4);
    // Growing takes the same five lines back before adding blank rows, so the cursor returns to
    // row 9.
    term_size(h.term, 10, 20, 200);
    EXPECT_EQ(count234(h.term->scrollback), 0);
    EXPECT_EQ(h.row(0), "line 0");
    EXPECT_EQ(h.row(9), "line 9");
    EXPECT_EQ(h.term->curs.y, 9);
}

TEST(TermLifecycle, FreshTerminalGrowsAtTheBottom)
{
    TermHarness h(20, 5);
    h.feed("top");
    // There is no scrollback to pull from, so the five new rows are blank ones below and the
    // cursor does not move.
    term_size(h.term, 10, 20, 200);
    EXPECT_EQ(h.row(0), "top");
    EXPECT_EQ(h.term->curs.y, 0);
    EXPECT_EQ(count234(h.term->screen), 10);
}

TEST(TermLifecycle, ShrinkWithCursorNearTopDeletesBottomLines)
{
    TermHarness h(20, 10);
    fill_rows(h, 10);
    // Escape positions count from 1, so this is row index 1. The five rows to remove all lie below
    // the cursor; they are deleted and nothing enters the scrollback.
    h.feed("\x1b[2;1H");
    term_size(h.term, 5, 20, 200);
    EXPECT_EQ(count234(h.term->scrollback), 0);
    EXPECT_EQ(h.row(0), "line 0");
    EXPECT_EQ(h.row(4), "line 4");
}

TEST(TermLifecycle, SmallerScrollbackLimitDropsOldestAndShowsBottom)
{
    TermHarness h(20, 5);
    fill_rows(h, 25);
    EXPECT_EQ(count234(h.term->scrollback), 20);
    h.term->view_top = -7;
    term_size(h.term, 5, 20, 8);
    EXPECT_EQ(count234(h.term->scrollback), 8);
    EXPECT_EQ(h.term->view_top, 0);
    EXPECT_EQ(h.row(-8), "line 12");
    EXPECT_EQ(h.row(-1), "line 19");
}

TEST(TermLifecycle, ScrollbackLimitIsKept)
{
    TermHarness h(20, 3, "UTF-8", 4);
    fill_rows(h, 20);
    EXPECT_EQ(count234(h.term->scrollback), 4);
    EXPECT_EQ(h.row(-1), "line 16");
    EXPECT_EQ(h.row(-4), "line 13");
}

TEST(TermLifecycle, ResizeWidensAndNarrowsLines)
{
    TermHarness h(10, 3);
    h.feed("0123456789");
    term_size(h.term, 3, 5, 200);
    EXPECT_EQ(h.row(0), "01234");
    // Narrowing hid the last five characters without losing them, so they show again once the row
    // is wide enough.
    term_size(h.term, 3, 12, 200);
    EXPECT_EQ(h.row(0), "0123456789");
    h.feed("\x1b[1;12Hx");
    EXPECT_EQ(h.row(0), "0123456789 x");
}

TEST(TermLifecycle, ResizeRequests)
{
    TermHarness h(80, 24);
    // The window leaves requests unanswered. Asking for the current size does nothing, and two
    // requests made before the clock advances reach the window as one, carrying the later size.
    h.win.answer_resizes = false;
    term_request_resize(h.term, 80, 24);
    EXPECT_EQ(h.term->win_resize_pending, WIN_RESIZE_NO);
    term_request_resize(h.term, 100, 30);
    term_request_resize(h.term, 90, 20);
    EXPECT_EQ(h.term->win_resize_cols, 90);
    EXPECT_EQ(h.term->win_resize_rows, 20);
    h.platform.advance(50);
    ASSERT_EQ(h.win.resize_requests.size(), 1u);
    EXPECT_EQ(h.win.resize_requests[0], std::make_pair(90, 20));
}

TEST(TermLifecycle, TtyModes)
{
    TermHarness u;
    // The caller owns the returned string and frees it with mem_free. An unknown mode gives null.
    char *s = term_get_ttymode(u.term, "IUTF8");
    EXPECT_STREQ(s, "yes");
    mem_free(s);
    s = term_get_ttymode(u.term, "ERASE");
    EXPECT_STREQ(s, "^?");
    mem_free(s);
    EXPECT_EQ(term_get_ttymode(u.term, "OTHER"), nullptr);
    TermHarness l(80, 24, "ISO-8859-1:1998 (Latin-1, West Europe)");
    // The host switches the terminal to UTF-8, yet IUTF8 stays "no": the answer follows the
    // configured character set, not the current mode.
    l.feed("\x1b%G");
    EXPECT_TRUE(l.term->utf8_mode);
    s = term_get_ttymode(l.term, "IUTF8");
    EXPECT_STREQ(s, "no");
    mem_free(s);
}

TEST(TermLifecycle, ReconfigApplies)
{
    TermHarness h;
    h.feed("\x1b[?1049h\x1b%G");
    Conf *c = conf_copy(h.conf);
    conf_set_bool(c, CONF_NoAltScreen, true);
    conf_set_bool(c, CONF_NoRemoteCharset, true);
    conf_set_bool(c, CONF_AutoWrapMode, false);
    conf_set_str(c, CONF_WinTitle, "configured");
    // Colours are keyed three to an entry, so 6 * 3 = 18 is the red part of configured entry 6,
    // which lands in palette entry 0.
    conf_set_int_int(c, CONF_Colour, 6 * 3, 10);  // colour 0 (entry 0) red
    term_reconfig(h.term, c);
    EXPECT_EQ(h.term->alt_active, 0);
    EXPECT_FALSE(h.term->utf8_mode);
    EXPECT_FALSE(h.term->wrap);
    EXPECT_STREQ(h.term->window_title, "configured");
    EXPECT_EQ(h.term->palette_entries[0].r, 10);
    conf_destroy(c);
}

TEST(TermLifecycle, BackendToldTheSize)
{
    struct Be {
        // Must stay the first member, because the callback casts the TermBackend pointer straight
        // back to Be.
        TermBackend be;
        int cols = 0, rows = 0;
    };
    static const TermBackendVtable vt = {
    .size = [](TermBackend *b, int c, int r) {
        reinterpret_cast<Be *>(b)->cols = c;
        reinterpret_cast<Be *>(b)->rows = r;
    },
};
    Be be;
    be.be.vt = &vt;
    TermHarness h(80, 24);
    term_set_backend(h.term, &be.be);
    // Attaching a backend reports the current size at once, before any resize.
    EXPECT_EQ(be.cols, 80);
    term_size(h.term, 30, 100, 200);
    EXPECT_EQ(be.rows, 30);
    EXPECT_EQ(be.cols, 100);
    // Detaches the local backend so that the harness is torn down without it.
    term_set_backend(h.term, nullptr);
}

TEST(TermLifecycle, LegacyCharsetHandlingStoresInverse)
{
    EXPECT_TRUE(term_set_legacy_charset_handling(true));
    EXPECT_FALSE(legacy_charset_handling);
    term_set_legacy_charset_handling(false);
    EXPECT_TRUE(legacy_charset_handling);
    // The flag is global to the process, so it is put back to false for tests that run later.
    legacy_charset_handling = false;
}

}  // namespace
