/*
 * Drives a terminal without a window on screen: bytes go in through feed, mouse events through
 * term_mouse, and results are read back from its state, from the copied text or from what it sent
 * to the back end. The selection tests press, drag and release over known cells and compare the
 * copy. The paste tests follow text the other way, to the back end, and the mouse report tests
 * check the escape sequences sent once a program has asked for them. Reading answers() empties it,
 * so a bare call discards earlier output.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/terminal/paint_win.h"

namespace {

// Drops NUL units, so the terminator that the selection counts in its length does not show up in
// comparisons.
std::string utf8_of(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s)
        if (c)
            term_append_utf8(out, c);
    return out;
}

std::string local_copy(Terminal *term)
{
    // Keeps "nothing was ever copied" apart from an empty copy.
    if (!term->last_selected_text)
        return "<none>";
    return utf8_of(std::u16string(term->last_selected_text, term->last_selected_len));
}

// Both end cells are included: a drag from column 2 to column 5 copies four characters. The
// release has to come last, as it ends the drag and lets held output through.
void drag(Terminal *term, int x0, int y0, int x1, int y1, bool alt = false)
{
    term_mouse(term, MBT_LEFT, MBT_SELECT, MA_CLICK, x0, y0, false, false, alt);
    term_mouse(term, MBT_LEFT, MBT_SELECT, MA_DRAG, x1, y1, false, false, alt);
    term_mouse(term, MBT_LEFT, MBT_SELECT, MA_RELEASE, x1, y1, false, false, alt);
}

// ---- Selection and copy ----

TEST(TermSelect, DragCopiesWithoutTrailingBlanksAndWithLineBreaks)
{
    TermHarness h(20, 4);
    // The three blanks are really written to the screen, yet the copy drops them; the second row
    // stops at the drag's end cell, the b in column 1.
    h.feed("hello   \r\nabc");
    drag(h.term, 0, 0, 1, 1);
    EXPECT_EQ(h.term->selstate, SEL_SELECTED);
    EXPECT_EQ(local_copy(h.term), "hello\r\nab");
    EXPECT_EQ(h.term->last_selected_text[h.term->last_selected_len - 1], 0);  // NUL counted
}

TEST(TermSelect, WrappedLineCopiesWithoutABreak)
{
    TermHarness h(10, 4);
    // The digits fill row 0 exactly and abc wraps to row 1. Only a real line end gives CR LF in
    // the copy, a wrap does not.
    h.feed("0123456789abc");
    drag(h.term, 0, 0, 2, 1);
    EXPECT_EQ(local_copy(h.term), "0123456789abc");
}

TEST(TermSelect, DoubleClickSelectsAWordAcrossAWrap)
{
    TermHarness h(10, 4);
    h.feed("ab foo_barbaz qux");  // the word runs over the wrap after column 9
    // Column 4 is the first o of the word. The selection grows left to column 3 and right over the
    // wrap to column 2 of row 1; the underscore counts as part of the word.
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_2CLK, 4, 0, false, false, false);
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_RELEASE, 4, 0, false, false, false);
    EXPECT_EQ(local_copy(h.term), "foo_barbaz");
}

TEST(TermSelect, TripleClickSelectsTheLine)
{
    TermHarness h(10, 4);
    h.feed("one two\r\nthree");
    // The click lands inside "two", but the whole row is taken together with its line end, hence
    // the CR LF in the copy.
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_3CLK, 5, 0, false, false, false);
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_RELEASE, 5, 0, false, false, false);
    EXPECT_EQ(local_copy(h.term), "one two\r\n");
}

TEST(TermSelect, AltDragSelectsARectangle)
{
    TermHarness h(10, 4);
    h.feed("abcd\r\nefgh\r\nijkl");
    // Columns 1 to 2 of rows 0 and 1. The same drag without Alt would follow the text and give
    // "bcd", a break and "efg".
    drag(h.term, 1, 0, 2, 1, true);
    EXPECT_EQ(h.term->seltype, SELTYPE_RECT);
    EXPECT_EQ(local_copy(h.term), "bc\r\nfg");
}

TEST(TermSelect, ReleaseWithoutMovingClearsAndExtendMovesTheFartherEnd)
{
    TermHarness h(20, 4);
    h.feed("0123456789");
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_CLICK, 3, 0, false, false, false);
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_RELEASE, 3, 0, false, false, false);
    // A press and release in one cell selects nothing, not even that cell.
    EXPECT_EQ(h.term->selstate, SEL_NONE);
    drag(h.term, 2, 0, 5, 0);
    EXPECT_EQ(local_copy(h.term), "2345");
    // The selection covers columns 2 to 5. The end at column 5 moves out to the click at column 8,
    // and the start at column 2 stays.
    term_mouse(h.term, MBT_RIGHT, MBT_EXTEND, MA_CLICK, 8, 0, false, false, false);
    term_mouse(h.term, MBT_RIGHT, MBT_EXTEND, MA_RELEASE, 8, 0, false, false, false);
    EXPECT_EQ(local_copy(h.term), "2345678");
}

TEST(TermSelect, WordClassesAboveAscii)
{
    TermHarness h(20, 4);
    // Class 0 holds blanks, so the no-break space goes with the plain space. Class 1 is
    // punctuation and symbols, class 2 word characters such as letters, and CJK ideographs have
    // class 3 to themselves here.
    EXPECT_EQ(term_char_class(h.term, 0xA0), 0);
    EXPECT_EQ(term_char_class(h.term, 0xD7), 1);
    EXPECT_EQ(term_char_class(h.term, 0x2075), 2);  // superscripts win over the punctuation range
    EXPECT_EQ(term_char_class(h.term, 0x2100), 1);
    EXPECT_EQ(term_char_class(h.term, 0x4E00), 3);
    EXPECT_EQ(term_char_class(h.term, 0x10400), 2);
    EXPECT_EQ(term_char_class(h.term, 'a'), 2);
    EXPECT_EQ(term_char_class(h.term, ' '), 0);
}

TEST(TermSelect, CopyAllTakesTheScrollbackAndEndsAtTheLastTextRow)
{
    PaintHarness p(10, 3);
    // Four ended lines leave the cursor on a fifth, so with three rows on screen l1 and l2 are in
    // the scrollback. The blank last row adds nothing to the copy.
    p.h.feed("l1\r\nl2\r\nl3\r\nl4\r\n");
    int clip = CLIP_SYSTEM;
    term_copy_all(p.h.term, &clip, 1);
    ASSERT_EQ(p.pw.clips.size(), 1u);
    EXPECT_EQ(utf8_of(p.pw.clips[0]), "l1\r\nl2\r\nl3\r\nl4\r\n");
    EXPECT_EQ(p.pw.clip_ids[0], CLIP_SYSTEM);
}

TEST(TermSelect, SelectionGoesToEveryMouseClipboardAndCopyToClipboardsRepeatsIt)
{
    PaintHarness p(10, 3);
    int clips[2] = {CLIP_LOCAL, CLIP_SYSTEM};
    term_set_mouse_clipboards(p.h.term, clips, 2, CLIP_SYSTEM);
    p.h.feed("word");
    drag(p.h.term, 0, 0, 3, 0);
    // The window sees one write for two clipboards: CLIP_LOCAL is served by the terminal's own
    // copy, which is checked below.
    ASSERT_EQ(p.pw.clips.size(), 1u);
    EXPECT_EQ(utf8_of(p.pw.clips[0]), "word");
    EXPECT_EQ(local_copy(p.h.term), "word");
    int sys = CLIP_SYSTEM;
    term_copy_to_clipboards(p.h.term, &sys, 1);
    EXPECT_EQ(p.pw.clips.size(), 2u);
    // Losing the second clipboard ends the selection.
    term_lost_clipboard(p.h.term, CLIP_SYSTEM);
    EXPECT_EQ(p.h.term->selstate, SEL_NONE);
    // The paste button asks the window for its clipboard.
    term_mouse(p.h.term, MBT_MIDDLE, MBT_PASTE, MA_CLICK, 0, 0, false, false, false);
    ASSERT_EQ(p.pw.paste_requests.size(), 1u);
    EXPECT_EQ(p.pw.paste_requests[0], CLIP_SYSTEM);
}

TEST(TermSelect, LocalClipboardPastesThroughACallback)
{
    TermHarness h(10, 3);
    h.feed("pasteme");
    drag(h.term, 0, 0, 6, 0);
    // Discards anything sent so far, so that the next check proves the request itself sends
    // nothing.
    h.answers();
    term_request_paste(h.term, CLIP_LOCAL);
    EXPECT_EQ(h.answers(), "");
    // The local paste is queued as a callback and reaches the back end when callbacks run. The
    // terminating NUL of the copy is not sent.
    h.platform.run_callbacks();
    EXPECT_EQ(h.answers(), "pasteme");
}

TEST(TermSelect, OutputWaitsWhileDragging)
{
    TermHarness h(20, 3);
    h.feed("abc");
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_CLICK, 0, 0, false, false, false);
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_DRAG, 2, 0, false, false, false);
    // Output that arrives during a drag is held back, so the cells under the selection do not
    // change; the release lets it through.
    h.feed("XYZ");
    EXPECT_EQ(h.row(0), "abc");
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_RELEASE, 2, 0, false, false, false);
    EXPECT_EQ(h.row(0), "abcXYZ");
    EXPECT_EQ(local_copy(h.term), "abc");
}

TEST(TermSelect, ScrollMovesTheViewWithinTheScrollback)
{
    TermHarness h(10, 3);
    for (int i = 0; i < 10; i++)
        h.feed("x\r\n");
    term_scroll(h.term, 0, -3);
    EXPECT_EQ(h.term->view_top, -3);
    term_scroll(h.term, 0, -100);
    EXPECT_EQ(h.term->view_top, -8);
    // The second argument chooses the origin: 0 counts from the current view, 1 from the top of
    // the scrollback (-8 + 2 = -6) and -1 from the bottom.
    term_scroll(h.term, 1, 2);
    EXPECT_EQ(h.term->view_top, -6);
    term_scroll(h.term, -1, 0);
    EXPECT_EQ(h.term->view_top, 0);
}

// ---- Paste ----

TEST(TermPaste, FiltersControlsAndTurnsCrLfIntoCr)
{
    TermHarness h(20, 3);
    // The literal is split before the c because "\x1bc" would be read as one hex escape. Tab
    // survives the filter; 0x01, ESC and the C1 control U+0085 do not.
    std::u16string text = u"a\r\nb\x01\t\x1b" u"c\u0085d";
    term_paste(h.term, text.data(), text.size());
    EXPECT_EQ(h.answers(), "a\rb\tcd");
}

TEST(TermPaste, BracketedPasteMarkersAndTheEmbeddedEndMarker)
{
    // Control characters are allowed through here, to show that the embedded end marker is still
    // broken up.
    TermHarness h(20, 3, "UTF-8", 200, [](Conf *c) { conf_set_bool(c, CONF_PasteControls, true); });
    h.feed("\x1b[?2004h");
    std::u16string text = u"a\x1b[201~b";
    term_paste(h.term, text.data(), text.size());
    // The pasted marker loses its ESC, so the text cannot close the bracket early; only the last
    // marker is a real one.
    EXPECT_EQ(h.answers(), "\x1b[200~a[201~b\x1b[201~");
    // Mode 2004 is still on, but this setting alone suppresses the markers.
    h.term->no_bracketed_paste = true;
    term_paste(h.term, u"z", 1);
    EXPECT_EQ(h.answers(), "z");
}

// Runs queued callbacks until something reaches the back end.
std::string next_chunk(TermHarness &h)
{
    // Stops at the first output, so one call yields one chunk. It also stops when no callback is
    // left, and the result is then an empty string instead of a hang.
    while (h.backend.sent.empty() && run_toplevel_callback()) {
    }
    return h.answers();
}

TEST(TermPaste, LongPasteGoesLineByLineAndAKeyStopsIt)
{
    TermHarness h(20, 3);
    h.feed("\x1b[?2004h");
    std::u16string line(99, u'x');
    std::u16string text = line + u"\r" + line + u"\r" + line + u"\r";
    term_paste(h.term, text.data(), text.size());
    // The start marker goes out at once, while the lines wait for callbacks, one line for each
    // chunk. The end marker travels with the last line.
    EXPECT_EQ(h.answers(), "\x1b[200~");
    EXPECT_EQ(next_chunk(h), std::string(99, 'x') + "\r");
    EXPECT_EQ(next_chunk(h), std::string(99, 'x') + "\r");
    EXPECT_EQ(next_chunk(h), std::string(99, 'x') + "\r\x1b[201~");
    EXPECT_EQ(h.term->paste_buffer, nullptr);

    term_paste(h.term, text.data(), text.size());
    EXPECT_EQ(next_chunk(h), "\x1b[200~");
    EXPECT_EQ(next_chunk(h), std::string(99, 'x') + "\r");
    // A key in the middle of a paste drops the remaining lines. The end marker is sent before the
    // key, so the program does not take the k for pasted text.
    term_keyinput(h.term, -1, "k", 1);
    EXPECT_EQ(h.answers(), "\x1b[201~k");
    EXPECT_EQ(h.term->paste_buffer, nullptr);
    // Callbacks left over from the stopped paste must send nothing more.
    h.platform.run_callbacks();
    EXPECT_EQ(h.answers(), "");
}

// ---- Mouse reports ----

struct MouseCase {
    // Fed before the event: 1000 reports presses and releases, 1002 adds drags, 1003 adds motion
    // without a button. 1006 and 1015 change the format to decimal numbers.
    const char *modes;
    int braw, bcooked, action, x, y;
    bool ctrl;
    // An empty string means that no report may be sent.
    const char *want;
};

class MouseReports : public ::testing::TestWithParam<MouseCase> {};

TEST_P(MouseReports, Encode)
{
    const MouseCase &c = GetParam();
    // Large enough for cells beyond column and row 222, where the byte format ends.
    TermHarness h(300, 300);
    h.feed(c.modes);
    h.answers();
    term_mouse(h.term, c.braw, c.bcooked, c.action, c.x, c.y, false, c.ctrl, false);
    EXPECT_EQ(h.answers(), c.want);
}

// The byte format sends button, column and row, each plus 32, with cells counted from 1: column 4,
// row 2 gives 37 and 35, "%#". Buttons are 0, 1, 2 and 3 for a release; Ctrl adds 16, motion 32,
// the wheel 64, so Ctrl with the right button is 32 + 2 + 16 = 0x32. Cell 222 gives 255, the
// largest byte, and 223 is not reported. Format 1006 keeps the button on release and ends in m
// instead of M.
INSTANTIATE_TEST_SUITE_P(
    Formats, MouseReports,
    ::testing::Values(
        MouseCase{"\x1b[?1000h", MBT_LEFT, MBT_SELECT, MA_CLICK, 0, 0, false, "\x1b[M !!"},
        MouseCase{"\x1b[?1000h", MBT_RIGHT, MBT_EXTEND, MA_CLICK, 4, 2, true, "\x1b[M\x32%#"},
        MouseCase{"\x1b[?1000h", MBT_LEFT, MBT_SELECT, MA_RELEASE, 0, 0, false, "\x1b[M#!!"},
        MouseCase{"\x1b[?1000h", MBT_LEFT, MBT_SELECT, MA_DRAG, 1, 0, false, ""},
        MouseCase{"\x1b[?1002h", MBT_LEFT, MBT_SELECT, MA_DRAG, 1, 0, false, "\x1b[M@\"!"},
        MouseCase{"\x1b[?1000h", MBT_WHEEL_UP, MBT_WHEEL_UP, MA_CLICK, 0, 0, false, "\x1b[M`!!"},
        MouseCase{"\x1b[?1000h", MBT_WHEEL_UP, MBT_WHEEL_UP, MA_RELEASE, 0, 0, false, ""},
        MouseCase{"\x1b[?1000h", MBT_LEFT, MBT_SELECT, MA_2CLK, 0, 0, false, ""},
        MouseCase{"\x1b[?1000h", MBT_LEFT, MBT_SELECT, MA_CLICK, 222, 222, false, "\x1b[M \xff\xff"},
        MouseCase{"\x1b[?1000h", MBT_LEFT, MBT_SELECT, MA_CLICK, 223, 0, false, ""},
        MouseCase{"\x1b[?1000h", MBT_LEFT, MBT_SELECT, MA_CLICK, 0, 223, false, ""},
        MouseCase{"\x1b[?1000h\x1b[?1006h", MBT_LEFT, MBT_SELECT, MA_CLICK, 223, 0, false, "\x1b[<0;224;1M"},
        MouseCase{"\x1b[?1000h\x1b[?1006h", MBT_MIDDLE, MBT_PASTE, MA_RELEASE, 4, 2, false, "\x1b[<1;5;3m"},
        MouseCase{"\x1b[?1000h\x1b[?1015h", MBT_LEFT, MBT_SELECT, MA_CLICK, 4, 2, false, "\x1b[32;5;3M"},
        MouseCase{"\x1b[?1000h\x1b[?1015h", MBT_LEFT, MBT_SELECT, MA_RELEASE, 299, 299, false,
                  "\x1b[35;300;300M"},
        MouseCase{"\x1b[?1003h", MBT_NOTHING, MBT_NOTHING, MA_MOVE, 2, 1, false, "\x1b[MC#\""},
        MouseCase{"\x1b[?1002h", MBT_NOTHING, MBT_NOTHING, MA_MOVE, 2, 1, false, ""}));

TEST(MouseReports, PressedButtonAndMotionCellAreNotRepeated)
{
    TermHarness h(80, 24);
    h.feed("\x1b[?1003h");
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_CLICK, 1, 1, false, false, false);
    EXPECT_EQ(h.answers(), "\x1b[M \"\"");
    // A second press of a button that is already down is not reported.
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_CLICK, 1, 1, false, false, false);
    EXPECT_EQ(h.answers(), "");
    term_mouse(h.term, MBT_NOTHING, MBT_NOTHING, MA_MOVE, 3, 3, false, false, false);
    // Motion is reported once per cell, so two events in cell 3,3 give one report.
    term_mouse(h.term, MBT_NOTHING, MBT_NOTHING, MA_MOVE, 3, 3, false, false, false);
    EXPECT_EQ(h.answers(), "\x1b[MC$$");
}

TEST(MouseReports, ShiftWithMouseOverrideSelectsInstead)
{
    TermHarness h(80, 24, "UTF-8", 200, [](Conf *c) { conf_set_bool(c, CONF_MouseOverride, true); });
    h.feed("\x1b[?1000hxyz");
    h.answers();
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_CLICK, 0, 0, true, false, false);
    EXPECT_EQ(h.answers(), "");
    // Pressed but not yet dragged: the click went to the selection and not to the program.
    EXPECT_EQ(h.term->selstate, SEL_ABOUT_TO);
    h.term->mouse_override = false;
    // This release still belongs to the selection begun above and sends nothing; the check below
    // sees the report of the next press alone.
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_RELEASE, 0, 0, false, false, false);
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_CLICK, 0, 0, true, false, false);
    EXPECT_EQ(h.answers(), "\x1b[M$!!");  // Shift adds 4
}

TEST(MouseReports, NoReportsWithoutALineDiscipline)
{
    TermHarness h(80, 24);
    h.feed("\x1b[?1000h");
    ldisc_free(h.ldisc);
    // Cleared because the object is gone and the harness must not use it again.
    h.ldisc = nullptr;
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_CLICK, 0, 0, false, false, false);
    EXPECT_EQ(h.answers(), "");
}

}  // namespace
