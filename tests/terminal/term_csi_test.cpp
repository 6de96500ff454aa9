// CSI commands: cursor, erase, graphic rendition, reports, window operations, DECSCL.
#include <gtest/gtest.h>

#include <string>

#include "tests/terminal/term_fixture.h"

namespace {

// Sends escape sequences to a terminal built by TermHarness, then compares the cursor, attributes,
// row text, answers and window requests with fixed expectations. The table tests make a fresh
// terminal for each row, so no state leaks from one case to the next, while the others build on
// what their earlier feeds left behind. feed() runs queued callbacks but leaves the fake clock
// alone, so tests of resize requests also advance the platform's clock. Rows and columns in the
// checks count from 0, those in the sequences from 1.
TEST(TermCsi, EraseWithUnknownArgumentErasesCellUnderCursor)
{
    TermHarness h(10, 3);
    // The cursor goes to row 1, column 3, on the c, and the erase with argument 4 blanks that one
    // cell, so the row reads "ab def".
    h.feed("abcdef\r\nghij\x1b[1;3H\x1b[4J");
    EXPECT_EQ(h.row(0), "ab def");
    EXPECT_EQ(h.row(1), "ghij");
    // Erases from the start of the line through the cursor, columns 0 to 2, and leaves "def" in
    // place.
    h.feed("\x1b[1K");
    EXPECT_EQ(h.row(0), "   def");
    // Erases from the cursor to the end of the screen, which takes in the row below. Row text
    // drops trailing blanks, so both rows compare as empty.
    h.feed("\x1b[0J");
    EXPECT_EQ(h.row(0), "");
    EXPECT_EQ(h.row(1), "");
}

TEST(TermCsi, CursorPositionInOriginModeClampsToRegion)
{
    TermHarness h(80, 24);
    h.feed("\x1b[5;10r\x1b[?6h\x1b[20;1H");
    EXPECT_EQ(h.term->curs.y, 9);
    h.feed("\x1b[1;1H");
    EXPECT_EQ(h.term->curs.y, 4);
    h.feed("\x1b[?6l\x1b[20;1H");
    EXPECT_EQ(h.term->curs.y, 19);
}

TEST(TermCsi, CursorMovement)
{
    // After 10;10H the cursor is at 9,9, so 3A ends at 6,9. 2Z from column 19 steps back over the
    // stops at 16 and 8. With margins 3;5, moving 10 up or down from inside the region stops at
    // row 2 or row 4.
    struct Case {
        const char *seq;
        int y, x;
    } cases[] = {
        {"\x1b[10;10H\x1b[3A", 6, 9}, {"\x1b[10;10H\x1b[B", 10, 9}, {"\x1b[10;10H\x1b[5C", 9, 14},
        {"\x1b[10;10H\x1b[50D", 9, 0}, {"\x1b[10;10H\x1b[2E", 11, 0}, {"\x1b[10;10H\x1b[2F", 7, 0},
        {"\x1b[10;10H\x1b[33G", 9, 32}, {"\x1b[10;10H\x1b[4d", 3, 9}, {"\x1b[10;10H\x1b[2e", 11, 9},
        {"\x1b[10;10H\x1b[3a", 9, 12}, {"\x1b[10;10H\x1b[5`", 9, 4}, {"\x1b[10;20H\x1b[2Z", 9, 8},
        {"\x1b[10;10H\x1b[0;0f", 0, 0}, {"\x1b[3;5r\x1b[4;1H\x1b[10A", 2, 0}, {"\x1b[3;5r\x1b[4;1H\x1b[10B", 4, 0},
    };
    for (auto &c : cases) {
        TermHarness h(80, 24);
        h.feed(c.seq);
        // Adding 1 skips the escape byte, so a failure message prints readable text.
        EXPECT_EQ(h.term->curs.y, c.y) << c.seq + 1;
        EXPECT_EQ(h.term->curs.x, c.x) << c.seq + 1;
    }
}

TEST(TermCsi, GraphicRendition)
{
    // An indexed colour of 300 keeps its low byte, 300 - 256 = 44, but a truecolour component of
    // 300 becomes 0. The background index sits 9 bits up in the attribute word. An indexed colour
    // does not clear a truecolour set after it in the same sequence.
    struct Case {
        const char *seq;
        uint32_t attr;
        CellTrueColour tc;
    } cases[] = {
        {"\x1b[38;5;300m", (ATTR_DEFAULT & ~ATTR_FGMASK) | 44, {}},
        {"\x1b[48;5;17m", (ATTR_DEFAULT & ~ATTR_BGMASK) | (17 << 9), {}},
        {"\x1b[38;2;10;300;20m", ATTR_DEFAULT, {{1, 10, 0, 20}, {}}},
        {"\x1b[38;2;10;20m", ATTR_DEFAULT | ATTR_DIM, {}},  // too few: the 2 is read as dim
        {"\x1b[38;5m", ATTR_DEFAULT | ATTR_BLINK, {}},  // the 5 is read as blink
        {"\x1b[38;5;9;2;1;2;3m", (ATTR_DEFAULT & ~ATTR_FGMASK) | 9, {{1, 1, 2, 3}, {}}},
        {"\x1b[1;2;4;5;7;9m", ATTR_DEFAULT | ATTR_BOLD | ATTR_DIM | ATTR_UNDER | ATTR_BLINK | ATTR_REVERSE | ATTR_STRIKE, {}},
        {"\x1b[1;4;22;24m", ATTR_DEFAULT, {}},
        {"\x1b[31;42m", (ATTR_DEFAULT & ~ATTR_COLOURS) | 1 | (2 << 9), {}},
        {"\x1b[91;102m", (ATTR_DEFAULT & ~ATTR_COLOURS) | 9 | (10 << 9), {}},
        {"\x1b[31;42;39;49m", ATTR_DEFAULT, {}},
        {"\x1b[48;2;1;2;3;0m", ATTR_DEFAULT, {}},
    };
    for (auto &c : cases) {
        TermHarness h;
        h.feed(c.seq);
        EXPECT_EQ(h.term->cur_attr, c.attr) << c.seq + 1;
        // Compares both sides byte for byte, so colour components left behind under a cleared
        // enabled flag would fail too.
        EXPECT_EQ(memcmp(&h.term->cur_truecolour, &c.tc, sizeof(c.tc)), 0) << c.seq + 1;
    }
}

// Each plain rendition code at four conformance levels: everything; none of rendition, C1 or
// extensions; rendition and C1; rendition and extensions.
TEST(TermCsi, RenditionCodesFollowTheConformanceLevel)
{
    // The index of a level here is the index of its letter in takes, so the order of the two must
    // match.
    const char *levels[] = {"", "\x1b[42\"p", "\x1b[40\"p", "\x1b[61\"p"};
    const uint32_t all = ATTR_DEFAULT | ATTR_BOLD | ATTR_DIM | ATTR_UNDER | ATTR_BLINK | ATTR_REVERSE | ATTR_STRIKE;
    struct Case {
        const char *seq;
        // The changed bits are flipped in before. Codes that switch something on therefore start
        // from the default attributes, and codes that switch it off start from all of them set.
        uint32_t before, changed;
        const char *takes;  // per level: Y the attributes change, N they stay
    } cases[] = {
        {"\x1b[1m", ATTR_DEFAULT, ATTR_BOLD, "YNYY"},
        {"\x1b[2m", ATTR_DEFAULT, ATTR_DIM, "YNNY"},
        {"\x1b[4m", ATTR_DEFAULT, ATTR_UNDER, "YNYY"},
        {"\x1b[5m", ATTR_DEFAULT, ATTR_BLINK, "YNYY"},
        {"\x1b[7m", ATTR_DEFAULT, ATTR_REVERSE, "YYYY"},
        {"\x1b[9m", ATTR_DEFAULT, ATTR_STRIKE, "YYYY"},
        {"\x1b[21m", ATTR_DEFAULT, ATTR_UNDER, "YNNY"},
        {"\x1b[22m", all, ATTR_BOLD | ATTR_DIM, "YNYY"},
        {"\x1b[24m", all, ATTR_UNDER, "YNYY"},
        {"\x1b[25m", all, ATTR_BLINK, "YNYY"},
        {"\x1b[27m", all, ATTR_REVERSE, "YNYY"},
        {"\x1b[29m", all, ATTR_STRIKE, "YYYY"},
        {"\x1b[3;8;13;20;23;26;28;50;89;98;99;108;4000000000m", all, 0, "YYYY"},
    };
    for (const Case &c : cases) {
        for (int l = 0; l < 4; l++) {
            TermHarness h;
            h.feed(levels[l]);
            // Set directly and after the level sequence, because at some levels the renditions in
            // before could not be switched on by sequences.
            h.term->cur_attr = c.before;
            h.feed(c.seq);
            uint32_t want = c.takes[l] == 'Y' ? c.before ^ c.changed : c.before;
            EXPECT_EQ(h.term->cur_attr, want) << c.seq + 1 << " at level " << l;
        }
    }
    // Colour codes drop the truecolour of their side only, at every level.
    for (const char *level : levels) {
        TermHarness h;
        h.feed(level);
        // 35 selects foreground 5 and drops the foreground truecolour, while the background keeps
        // its blue of 6. Further down, 105 does the same for the other side: background 8 + 5 =
        // 13, with the foreground's green of 2 kept.
        h.feed("\x1b[38;2;1;2;3;48;2;4;5;6;35m");
        EXPECT_EQ(h.term->cur_attr & ATTR_FGMASK, 5u) << level;
        EXPECT_EQ(h.term->cur_truecolour.fg.enabled, 0) << level;
        EXPECT_EQ(h.term->cur_truecolour.bg.b, 6) << level;
        h.feed("\x1b[38;2;1;2;3;105m");
        EXPECT_EQ(h.term->cur_attr & ATTR_BGMASK, 13u << ATTR_BGSHIFT) << level;
        EXPECT_EQ(h.term->cur_truecolour.bg.enabled, 0) << level;
        EXPECT_EQ(h.term->cur_truecolour.fg.g, 2) << level;
        h.feed("\x1b[39;49m");
        EXPECT_EQ(h.term->cur_attr & ATTR_COLOURS, ATTR_DEFAULT & ATTR_COLOURS) << level;
        EXPECT_EQ(h.term->cur_truecolour.fg.enabled, 0) << level;
    }
}

TEST(TermCsi, BackgroundColourErase)
{
    TermHarness h(10, 2);
    // Cell 5 was never written; it gets background 4 from the erase, which fills with the current
    // colour.
    h.feed("\x1b[44m\x1b[2K");
    TermLine *line = term_get_line(h.term, 0, __LINE__);
    EXPECT_EQ(line->cells[5].attr & ATTR_BGMASK, 4u << 9);
}

TEST(TermCsi, Repeat)
{
    TermHarness h;
    // With nothing printed yet there is no character to repeat.
    h.feed("\x1b[b");
    EXPECT_EQ(h.row(0), "");
    h.feed("x\x1b[3b");
    EXPECT_EQ(h.row(0), "xxxx");
    // The earlier repeat used up the remembered x, so a second one in a row adds nothing.
    h.feed("\x1b[b");
    EXPECT_EQ(h.row(0), "xxxx");
}

TEST(TermCsi, Reports)
{
    // An empty answer means the request must be met with silence, as for the private form of 6n
    // and for a palette index of 262.
    struct Case {
        const char *seq;
        const char *answer;
    } cases[] = {
        {"\x1b[c", "\x1b[?6c"}, {"\x1b[0c", "\x1b[?6c"}, {"\x1b[>c", "\x1b[>0;136;0c"},
        {"\x1b[5n", "\x1b[0n"}, {"\x1b[3;7H\x1b[6n", "\x1b[3;7R"}, {"\x1b[?6n", ""},
        {"\x1b[x", "\x1b[2;1;1;112;112;1;0x"}, {"\x1b[1x", "\x1b[3;1;1;112;112;1;0x"},
        {"\x1b[18t", "\x1b[8;24;80t"}, {"\x1b[11t", "\x1b[1t"}, {"\x1bZ", "\x1b[?6c"},
        {"\x1b[50;64;1\"p\x1b[c", "\x1b[?64;1c"}, {"\x1b]4;1;?\a", "\x1b]4;1;rgb:bbbb/0000/0000\a"},
        {"\x1b]4;262;?\a", ""},
    };
    for (auto &c : cases) {
        TermHarness h;
        h.feed(c.seq);
        EXPECT_EQ(h.answers(), c.answer) << c.seq + 1;
    }
    TermHarness h;
    term_set_window_pos(h.term, 10, 20);
    term_set_window_pixsize(h.term, 640, 480);
    // The position comes back in the order it was set, but the pixel size is reported height
    // first: 640 by 480 answers 480;640.
    h.feed("\x1b[13t\x1b[14t");
    EXPECT_EQ(h.answers(), "\x1b[3;10;20t\x1b[4;480;640t");
    // The harness keeps its own pointer to the line discipline, so its destructor still frees it.
    term_set_ldisc(h.term, nullptr);
    h.feed("\x1b[c");  // no line discipline, no answer
}

TEST(TermCsi, TitleReportsStripControlCharacters)
{
    // With this setting at 2 the real title is reported, at 1 an empty one, and at its default
    // nothing is sent.
    TermHarness h(80, 24, "UTF-8", 100, [](Conf *c) { conf_set_int(c, CONF_RemoteQTitleAction, 2); });
    h.feed("\x1b]2;ls\x15rm -rf x\x7f\x0d\a");
    EXPECT_STREQ(h.term->window_title, "");  // CR abandons the string
    // The literal is split after \x15 and \x7f because b and c are hex digits and would be read as
    // part of the escape.
    h.feed("\x1b]2;a\x15" "b\x08\x7f" "c\a\x1b[21t");
    EXPECT_EQ(h.answers(), "\x1b]labc\x1b\\");
    h.feed("\x1b]1;\x03icon\a\x1b[20t");
    EXPECT_EQ(h.answers(), "\x1b]Licon\x1b\\");
    TermHarness empty(80, 24, "UTF-8", 100, [](Conf *c) { conf_set_int(c, CONF_RemoteQTitleAction, 1); });
    empty.feed("\x1b]2;secret\a\x1b[21t");
    EXPECT_EQ(empty.answers(), "\x1b]l\x1b\\");
    TermHarness none;
    none.feed("\x1b[21t");
    EXPECT_EQ(none.answers(), "");
}

TEST(TermCsi, DefaultTitleAnswer)
{
    TermHarness h(80, 24, "UTF-8", 100, [](Conf *c) { conf_set_int(c, CONF_RemoteQTitleAction, 2); });
    // Without a default title the answer is the built-in name alone; with one, the two are joined
    // by a dash.
    term_set_default_title(h.term, nullptr);
    h.feed("\x1b[21t");
    EXPECT_EQ(h.answers(), "\x1b]lVantu Larimon\x1b\\");
    term_set_default_title(h.term, "host");
    EXPECT_STREQ(h.term->window_title, "host - Vantu Larimon");
}

TEST(TermCsi, WindowOperationsRequestResize)
{
    TermHarness h(80, 30);
    // The window just records the request, so the terminal keeps its 30 rows.
    h.win.answer_resizes = false;
    h.term->selstate = SEL_SELECTED;
    h.term->selend = TermPos{0, 5};
    h.feed("\x1b[99t");
    // Moves the clock on so that a request waiting on a timer reaches the window.
    h.platform.advance(50);
    EXPECT_EQ(h.term->selstate, SEL_NONE);
    ASSERT_EQ(h.win.resize_requests.size(), 1u);
    EXPECT_EQ(h.win.resize_requests[0], std::make_pair(80, 24));

    // With remote resizing disabled no request is made, yet the selection is still cleared.
    TermHarness n(80, 30, "UTF-8", 100, [](Conf *c) { conf_set_bool(c, CONF_NoRemoteResize, true); });
    n.term->selstate = SEL_SELECTED;
    n.term->selend = TermPos{0, 5};
    n.feed("\x1b[99t");
    EXPECT_EQ(n.term->selstate, SEL_NONE);
    EXPECT_TRUE(n.win.resize_requests.empty());

    TermHarness same(80, 24);
    // Neither asks for a change: the first is the present size, and a zero keeps the present
    // value.
    same.feed("\x1b[8;24;80t\x1b[8;0;0t");
    EXPECT_TRUE(same.win.resize_requests.empty());
    same.feed("\x1b[8;10;0t");
    same.platform.advance(50);
    // A count of 1 after the clock has moved also shows that the two earlier sequences left no
    // request waiting.
    ASSERT_EQ(same.win.resize_requests.size(), 1u);
    EXPECT_EQ(same.win.resize_requests[0], std::make_pair(80, 10));
    EXPECT_EQ(same.term->rows, 10);
}

TEST(TermCsi, DecsclLevels)
{
    // Some levels replace the mask and others edit it. 61 turns 0xFFFF into 0xFE0F and 62 into
    // 0xFE1F, while 63 after 42 adds 0x1FF to 0x1001, giving 0x11FF. 0 and 41 bring back the full
    // mask, and the unknown 77 leaves it alone.
    struct Case {
        const char *seq;
        unsigned mask;
    } cases[] = {
        {"\x1b[42\"p", 0x1001}, {"\x1b[40\"p", 0x1FF & 0xFFFF}, {"\x1b[61\"p", (0xFFFF & ~0x1F0u) | 0xF},
        {"\x1b[62\"p", (0xFFFF & ~0x1E0u) | 0x1F}, {"\x1b[42\"p\x1b[0\"p", 0xFFFF}, {"\x1b[42\"p\x1b[41\"p", 0xFFFF},
        {"\x1b[42\"p\x1b[63\"p", 0x1001 | 0x1FF}, {"\x1b[77\"p", 0xFFFF},
    };
    for (auto &c : cases) {
        TermHarness h;
        h.feed(c.seq);
        EXPECT_EQ(h.term->conformance, c.mask) << c.seq + 1;
    }
}

TEST(TermCsi, ResetRestoresConformanceAndDeviceAttributes)
{
    TermHarness h;
    // Changes both the device attributes and the mask, so the reset has two things to restore; the
    // default answer to the c request proves the first.
    h.feed("\x1b[50;64;1\"p\x1b[42\"p");
    EXPECT_EQ(h.term->conformance, 0x1001u);
    term_power_on_reset(h.term, true);
    EXPECT_EQ(h.term->conformance, 0xFFFFu);
    h.feed("\x1b[c");
    EXPECT_EQ(h.answers(), "\x1b[?6c");
    h.feed("\x1b[61\"p\x1b" "c");
    EXPECT_EQ(h.term->conformance, 0xFFFFu);
    EXPECT_EQ(h.seat.echoedit_calls, 2);
}

TEST(TermCsi, IgnoredForms)
{
    TermHarness h(80, 24);
    h.feed("\x1b[2;5;7r");  // three arguments
    EXPECT_EQ(h.term->margin_top, 0);
    EXPECT_EQ(h.term->margin_bottom, 23);
    h.feed("\x1b[5;3r");  // bottom above top
    EXPECT_EQ(h.term->margin_top, 0);
    // A valid region still takes effect, so the refusals above come from the form of the
    // arguments.
    h.feed("\x1b[3;5r");
    EXPECT_EQ(h.term->margin_top, 2);
    EXPECT_EQ(h.term->margin_bottom, 4);
}

TEST(TermCsi, InsertDeleteLinesAndTabs)
{
    TermHarness h(20, 5);
    // The line inserted at row 1 pushes b, c and d down by one. Deleting two lines there then
    // removes the blank and b, which brings c up to row 1.
    h.feed("a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[L");
    EXPECT_EQ(h.row(1), "");
    EXPECT_EQ(h.row(2), "b");
    EXPECT_EQ(h.row(4), "d");
    h.feed("\x1b[2M");
    EXPECT_EQ(h.row(1), "c");
    // Clears every stop and sets one at column 4. The tab from column 0 lands there and the X
    // moves the cursor to 5.
    h.feed("\x1b[3g\x1b[1;5H\x1bH\x1b[1;1H\tX");
    EXPECT_EQ(h.term->curs.x, 5);
    h.feed("\x1b[1;1H\x1b[g\t");  // the stop at column 0 cleared; the one at 4 stays
    EXPECT_EQ(h.term->curs.x, 4);
}

TEST(TermCsi, ScoSequences)
{
    TermHarness h;
    // SCO numbering has blue as 1 where the attribute holds it as 4. The default attributes change
    // along with the current ones.
    h.feed("\x1b[=1F");
    EXPECT_EQ(h.term->cur_attr & ATTR_FGMASK, 4u);
    EXPECT_EQ(h.term->default_attr & ATTR_FGMASK, 4u);
    h.feed("\x1b[=0c");
    EXPECT_FALSE(h.term->cursor_visible);
    h.feed("\x1b[=2c");
    EXPECT_TRUE(h.term->cursor_big);
    // A start line of 5 below an end line of 3 leaves no cursor shape to draw, so it is hidden.
    h.feed("\x1b[=5;3C");
    EXPECT_FALSE(h.term->cursor_visible);
}

}  // namespace
