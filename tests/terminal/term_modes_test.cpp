// Modes, palette, bell, printer pass-through.
#include <gtest/gtest.h>

#include "tests/terminal/term_fixture.h"

namespace {

TEST(TermModes, ReverseVideoSwitchedOffQuicklyStaysAsVisualBell)
{
    TermHarness h;
    // The flash lasts about 100 ms from the switch-on, however soon the host switches it off: on
    // at 0, off at 30, still active at 30 + 69 = 99, over at 101.
    h.feed("\x1b[?5h");
    h.platform.advance(30);
    h.feed("\x1b[?5l");
    EXPECT_FALSE(h.term->reverse_video);
    EXPECT_TRUE(h.term->vbell_active);
    h.platform.advance(69);
    EXPECT_TRUE(h.term->vbell_active);
    h.platform.advance(2);
    EXPECT_FALSE(h.term->vbell_active);
}

TEST(TermModes, BellOverload)
{
    TermHarness h(80, 24, "UTF-8", 100, [](Conf *c) {
        conf_set_int(c, CONF_BellOverloadN, 5);
        conf_set_int(c, CONF_BellOverloadT, 2000);
        conf_set_int(c, CONF_BellOverloadS, 5000);
    });
    // With N = 5 and T = 2000, four bells at 0, 100, 200 and 300 ms stay under the limit, and the
    // fifth at 400 ms reaches it.
    for (int i = 0; i < 4; i++) {
        h.feed("\a");
        h.platform.advance(100);
    }
    EXPECT_EQ(h.win.bells.size(), 4u);
    h.feed("\a");
    EXPECT_EQ(h.win.bells.size(), 4u);  // the fifth within two seconds is silent
    h.platform.advance(3000);
    h.feed("\a");
    EXPECT_EQ(h.win.bells.size(), 4u);  // silence not long enough yet
    // The bell before this one came only 3000 ms after its predecessor, short of the 5000 ms in S.
    // This wait makes the gap a full 5000 ms, which is enough for the bell to sound again.
    h.platform.advance(5000);
    h.feed("\a");
    EXPECT_EQ(h.win.bells.size(), 5u);
}

TEST(TermModes, PaletteStringsAndQuery)
{
    TermHarness h;
    EXPECT_EQ(h.term->palette_entries[1].r, 0xBB);
    h.feed("\x1b]P1ff0000");
    EXPECT_EQ(h.term->palette_entries[1].r, 0xFF);
    // The index is a single character that runs on past the hex digits: G selects entry 256, and
    // the six digits after it are r = 10, g = 20, b = 30.
    h.feed("\x1b]PG102030");
    EXPECT_EQ(h.term->palette_entries[256].g, 0x20);
    // Each 8-bit component is answered as 16 bits by doubling its digits, so ff becomes ffff. The
    // answer ends in BEL, as the query did.
    h.feed("\x1b]4;1;?\a");
    EXPECT_EQ(h.answers(), "\x1b]4;1;rgb:ffff/0000/0000\a");
    h.feed("\x1b]R");
    EXPECT_EQ(h.term->palette_entries[1].r, 0xBB);
    EXPECT_EQ(h.term->palette_entries[256].g, 0xBB);
    h.feed("\x1b]Pz");  // bad index character: ignored
    EXPECT_EQ(h.term->parse_state, PS_GROUND);
    // Cube and grey ramp
    EXPECT_EQ(h.term->palette_entries[16 + 36 + 12 + 5].r, 95);
    // Index 69 is 16 + 36*1 + 6*2 + 5, so the cube steps are 1, 2 and 5. A step n above zero has
    // level 55 + 40n, which gives 95, 135 and 255.
    EXPECT_EQ(h.term->palette_entries[16 + 36 + 12 + 5].g, 135);
    EXPECT_EQ(h.term->palette_entries[16 + 36 + 12 + 5].b, 255);
    // Grey step n has level 8 + 10n, so step 3 is 38.
    EXPECT_EQ(h.term->palette_entries[232 + 3].r, 38);
}

TEST(TermModes, WindowOverridesSurviveHostReset)
{
    TermHarness h;
    h.win.overrides[2] = TermRgb{1, 2, 3};
    // The override was written straight into the fake window; the terminal picks it up when the
    // palette is reset.
    term_reset_palette(h.term);
    EXPECT_EQ(h.term->palette_entries[2].b, 3);
    h.feed("\x1b]P2aabbcc\x1b]R");
    EXPECT_EQ(h.term->palette_entries[2].b, 3);
}

TEST(TermModes, PrintOnlyModeHidesEndSequence)
{
    TermHarness h(80, 24, "UTF-8", 100, [](Conf *c) { conf_set_str(c, CONF_Printer, "lp"); });
    // The end sequence is cut before its last byte. The terminal has to hold back the unfinished
    // part, otherwise ESC [4 would reach the printer ahead of the closing i.
    h.feed("\x1b[5ihello there\x1b[4");
    h.feed("i");
    EXPECT_EQ(h.platform.printed, "hello there");
    EXPECT_FALSE(h.term->printing);
    EXPECT_EQ(h.platform.jobs_closed, 1);
    EXPECT_EQ(h.row(0), "");
    // Pass-through with "?" also shows the text.
    h.feed("\x1b[?5ishown\x1b[?4i");
    EXPECT_EQ(h.row(0), "shown");
    EXPECT_EQ(h.platform.printed, "hello thereshown");
    // Without a printer nothing starts.
    TermHarness n;
    n.feed("\x1b[5ix");
    EXPECT_FALSE(n.term->printing);
    EXPECT_EQ(n.row(0), "x");
}

TEST(TermModes, AlternateScreenModesWithNoAltScreen)
{
    TermHarness h(20, 5, "UTF-8", 100, [](Conf *c) { conf_set_bool(c, CONF_NoAltScreen, true); });
    // The cursor is saved at row 2, moved home and restored. With the alternate screen disabled
    // the restore does nothing and the cursor stays in row 0.
    h.feed("\x1b[3;3H\x1b[?1048h\x1b[1;1H\x1b[?1048l");
    EXPECT_EQ(h.term->curs.y, 0);
    h.feed("\x1b[?1049hx");
    EXPECT_EQ(h.term->alt_active, 0);
    // The same bytes under default settings do bring the cursor back to row 2, so the result above
    // comes from the setting.
    TermHarness a(20, 5);
    a.feed("\x1b[3;3H\x1b[?1048h\x1b[1;1H\x1b[?1048l");
    EXPECT_EQ(a.term->curs.y, 2);
}

TEST(TermModes, MouseAndMiscModes)
{
    TermHarness h;
    h.feed("\x1b[?1002h");
    EXPECT_EQ(h.term->mouse_mode, 2);
    ASSERT_FALSE(h.win.raw_mouse.empty());
    EXPECT_TRUE(h.win.raw_mouse.back());
    h.feed("\x1b[?1002l\x1b[?1006h\x1b[?2004h\x1b[?1h\x1b[20h\x1b[12h\x1b[?25l");
    EXPECT_FALSE(h.win.raw_mouse.back());
    EXPECT_TRUE(h.term->mouse_sgr);
    EXPECT_TRUE(h.term->bracketed_paste);
    EXPECT_TRUE(h.term->app_cursor_keys);
    EXPECT_TRUE(h.term->newline_mode);
    EXPECT_FALSE(h.term->srm_local_echo);
    EXPECT_FALSE(h.term->cursor_visible);
    h.feed("\x1b[?3h");
    // The clock has to move before the resize request is looked for.
    h.platform.advance(50);
    ASSERT_FALSE(h.win.resize_requests.empty());
    EXPECT_EQ(h.win.resize_requests.back(), std::make_pair(132, 24));
    // The literal is split because c is a hex digit and would otherwise become part of the \x
    // escape.
    h.feed("\x1b" "c");
    h.platform.advance(50);
    EXPECT_EQ(h.win.resize_requests.back(), std::make_pair(80, 24));
}

TEST(TermModes, WordClassString)
{
    TermHarness h;
    h.feed("\x1b]W5;ab\a");
    EXPECT_EQ(h.term->wordness['a'], 5);
    EXPECT_EQ(h.term->wordness['b'], 5);
    EXPECT_EQ(h.term->wordness['c'], 2);
}

}  // namespace
