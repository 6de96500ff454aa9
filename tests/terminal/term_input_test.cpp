// The interpreter: control strings and their terminators, UTF-8 decoding, C1 controls,
// parameters, conformance, and input split at every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/terminal/term_fixture.h"

namespace {

uint32_t cell_chr(TermHarness &h, int y, int x)
{
    return term_get_line(h.term, y, __LINE__)->cells[x].chr;
}

TEST(TermInput, OscTitleTerminators)
{
    struct Case {
        const char *bytes;
        bool sets;
    } cases[] = {
        {"\x1b]0;hello\a", true},
        {"\x1b]0;hello\x1b\\", true},
        {"\x1b]0;hello\xc2\x9c", true},   // UTF-8 string terminator
        {"\x1b]0;hello\n", false},
        {"\x1b]0;hello\r", false},
        {"\x1b]2;hello\a", true},
    };
    for (auto &c : cases) {
        TermHarness h;
        h.feed(c.bytes);
        h.platform.advance(50);
        EXPECT_EQ(h.win.title, c.sets ? "hello" : "") << c.bytes;
        EXPECT_EQ(h.term->parse_state, PS_GROUND);
    }
    TermHarness h;
    h.feed("\x1b]0;both\a");
    EXPECT_STREQ(h.term->window_title, "both");
    EXPECT_STREQ(h.term->icon_title, "both");
    h.feed("\x1b]1;icon\a");
    EXPECT_STREQ(h.term->window_title, "both");
    EXPECT_STREQ(h.term->icon_title, "icon");
}

TEST(TermInput, OscAbandonedByEscapeSequence)
{
    TermHarness h;
    h.feed("\x1b]0;text\x1b[1mX");
    EXPECT_STREQ(h.term->window_title, "");
    EXPECT_EQ(h.row(0), "X");
    EXPECT_TRUE(term_get_line(h.term, 0, __LINE__)->cells[0].attr & ATTR_BOLD);
}

TEST(TermInput, OscTextIsCutAt2048Bytes)
{
    TermHarness h;
    h.feed("\x1b]2;" + std::string(3000, 'x') + "\a");
    EXPECT_EQ(strlen(h.term->window_title), 2048u);
}

TEST(TermInput, C1ControlsOutsideAndInsideUtf8)
{
    TermHarness latin(80, 24, "ISO-8859-1:1998 (Latin-1, West Europe)");
    latin.feed("ab\x9b" "2Dc");
    EXPECT_EQ(latin.row(0), "cb");
    TermHarness h;
    h.feed("a\xc2\x9b" "2Db");
    EXPECT_EQ(cell_chr(h, 0, 1), 0xFFFDu);
    EXPECT_EQ(h.row(0), "a\xef\xbf\xbd" "2Db");
    h.feed("\r\n\r\nxy\xe2\x80\xa8z");  // U+2028: next line
    EXPECT_EQ(h.row(3), "z");
    EXPECT_EQ(h.term->curs.y, 3);
}

TEST(TermInput, Utf8Errors)
{
    struct Case {
        const char *bytes;
        std::vector<uint32_t> cells;
    } cases[] = {
        {"\xe2\x82" "A", {ERROR_GLYPH, CHARSET_LINE + 'A'}},
        {"\xed\xa0\x80" "A", {ERROR_GLYPH, CHARSET_LINE + 'A'}},
        {"\xc0\x80" "A", {ERROR_GLYPH, CHARSET_LINE + 'A'}},
        {"\x80" "A", {ERROR_GLYPH, CHARSET_LINE + 'A'}},
        {"\xff" "A", {ERROR_GLYPH, CHARSET_LINE + 'A'}},
        {"\xef\xbb\xbf" "A", {CHARSET_LINE + 'A', BLANK_CHR}},  // BOM dropped
        {"\xef\xbf\xbe" "A", {ERROR_GLYPH, CHARSET_LINE + 'A'}},
        {"\xf4\x90\x80\x80" "A", {ERROR_GLYPH, CHARSET_LINE + 'A'}},
        {"\xf0\x9f\x98\x80", {0x1F600, WIDE_RIGHT_HALF}},
        {"\xc3\xa9", {0xE9, BLANK_CHR}},
        {"\xc2\x85" "A", {0xFFFD, CHARSET_LINE + 'A'}},  // below U+00A0: replacement
    };
    for (auto &c : cases) {
        TermHarness h;
        h.feed(c.bytes);
        for (size_t i = 0; i < c.cells.size(); i++)
            EXPECT_EQ(cell_chr(h, 0, static_cast<int>(i)), c.cells[i]) << c.bytes << " cell " << i;
    }
}

TEST(TermInput, ParameterSaturatesAndClamps)
{
    TermHarness h(80, 24);
    h.feed("\x1b[99999999999;99999999999H");
    EXPECT_EQ(h.term->curs.y, 23);
    EXPECT_EQ(h.term->curs.x, 79);
    h.feed("\x1b[99999999999");
    EXPECT_EQ(h.term->csi_args[0], 0xFFFFFFFFu);
}

TEST(TermInput, ConformanceMask)
{
    TermHarness h(80, 24);
    h.feed("\x1b[42\"p");
    EXPECT_EQ(h.term->conformance, 0x1001u);
    h.feed("\x1b[5;5H");
    EXPECT_EQ(h.term->curs.y, 4);
    h.feed("\x1b" "7\x1b[1;1H\x1b" "8");
    EXPECT_EQ(h.term->curs.y, 0);  // ESC 7 / ESC 8 ignored
    h.feed("\x1b[1mX");
    EXPECT_FALSE(term_get_line(h.term, 0, __LINE__)->cells[0].attr & ATTR_BOLD);
}

TEST(TermInput, ColonParametersMakeCommandUnknown)
{
    TermHarness h;
    h.feed("\x1b[38:5:1mX");
    EXPECT_EQ(term_get_line(h.term, 0, __LINE__)->cells[0].attr, ATTR_DEFAULT);
}

TEST(TermInput, ControlsInsideSequences)
{
    TermHarness h(20, 5);
    h.feed("ab\x1b[\r2Cx");  // CR executes inside CSI
    EXPECT_EQ(h.row(0), "abx");
    h.feed("\x1b[2;1H\x18q");  // CAN ignored
    EXPECT_EQ(h.row(1), "q");
}

TEST(TermInput, Vt52Mode)
{
    TermHarness h(20, 5);
    h.feed("\x1b[?2l");
    EXPECT_TRUE(h.term->vt52_mode);
    h.feed("\x1bY\x22\x25" "A\x1b" "A" "B\x1bZ");
    EXPECT_EQ(h.row(2), "     A");
    EXPECT_EQ(h.row(1), "      B");
    EXPECT_EQ(h.answers(), "\x1b/Z");
    h.feed("\x1b<");
    EXPECT_FALSE(h.term->vt52_mode);
}

TEST(TermInput, EnquiryAnswerback)
{
    TermHarness h(80, 24, "UTF-8", 100, [](Conf *c) { conf_set_str(c, CONF_Answerback, "id^M"); });
    h.feed("\x05");
    EXPECT_EQ(h.answers(), "id\r");
}

TEST(TermInput, FlowControlBacklogAndResizePause)
{
    TermHarness h(80, 24);
    h.win.answer_resizes = false;
    size_t backlog = term_data(h.term, "\x1b[8;30;100tABC", 14);
    EXPECT_EQ(backlog, 3u);  // held back behind the resize request
    h.platform.advance(50);
    ASSERT_EQ(h.win.resize_requests.size(), 1u);
    EXPECT_EQ(h.term->win_resize_pending, WIN_RESIZE_AWAIT_REPLY);
    term_size(h.term, 30, 100, 200);
    term_resize_done(h.term);
    h.platform.run_callbacks();
    EXPECT_EQ(bufchain_size(&h.term->pending_output), 0u);
    EXPECT_EQ(h.row(0), "ABC");
    ASSERT_FALSE(h.win.unthrottles.empty());
    EXPECT_EQ(h.win.unthrottles.back(), 0u);
    // A selection being dragged also pauses interpretation.
    h.term->selstate = SEL_DRAGGING;
    EXPECT_EQ(term_data(h.term, "xyz", 3), 3u);
    h.term->selstate = SEL_NONE;
    term_resume_output(h.term);
    EXPECT_EQ(h.row(0), "ABCxyz");
}

TEST(TermInput, HeldBackOutputKeepsItsOrder)
{
    // Output arriving while interpretation waits goes behind what was held back, and each
    // piece is read in order once it resumes.
    TermHarness h(80, 24);
    h.win.answer_resizes = false;
    EXPECT_EQ(term_data(h.term, "\x1b[8;30;100tABC", 14), 3u);
    EXPECT_EQ(term_data(h.term, "DEF\x1b[8;31;100tGH", 16), 19u);
    h.platform.advance(50);
    term_size(h.term, 30, 100, 200);
    term_resize_done(h.term);
    h.platform.run_callbacks();
    EXPECT_EQ(h.row(0), "ABCDEF");
    EXPECT_EQ(bufchain_size(&h.term->pending_output), 2u);
    h.platform.advance(50);
    term_size(h.term, 31, 100, 200);
    term_resize_done(h.term);
    h.platform.run_callbacks();
    EXPECT_EQ(h.row(0), "ABCDEFGH");
    EXPECT_EQ(term_data(h.term, "IJ", 2), 0u);
    EXPECT_EQ(h.row(0), "ABCDEFGHIJ");
}

#ifndef _WIN32
TEST(TermInputDeath, ResizeDoneWithoutRequest)
{
    TermHarness h;
    EXPECT_DEATH(term_resize_done(h.term), "term->win_resize_pending == WIN_RESIZE_AWAIT_REPLY");
}
#endif

// Every interesting input gives the same screen, answers and titles whether it arrives in
// one piece or split at any byte.
TEST(TermInput, SplitAtEveryByte)
{
    const std::string inputs[] = {
        "\x1b]0;t\xc3\xa9tle\xc2\x9cplain \xe4\xb8\x80 wide\r\n",
        "\x1b[1;31mred\x1b[38;5;200mX\x1b[38;2;1;2;3mY\x1b[0m\x1b[6n\x1b[c",
        "\x1b]4;1;?\a\x1b]P1ff0000\x1b[2;3H\x1b[K\x1b[?1049habc\x1b[?1049l",
        "e\xcc\x81\xe2\x82" "A\xed\xa0\x80 \x1bP1$qm\x1b\\\x1b[5n\x1b#8",
    };
    for (const std::string &in : inputs) {
        TermHarness whole(20, 6);
        whole.feed(in);
        std::vector<std::string> want;
        for (int y = 0; y < 6; y++)
            want.push_back(whole.row(y));
        std::string want_ans = whole.answers();
        for (size_t cut = 1; cut < in.size(); cut++) {
            TermHarness h(20, 6);
            h.feed(in.substr(0, cut));
            h.feed(in.substr(cut));
            for (int y = 0; y < 6; y++)
                ASSERT_EQ(h.row(y), want[y]) << "cut " << cut;
            ASSERT_EQ(h.answers(), want_ans) << "cut " << cut;
            ASSERT_STREQ(h.term->window_title, whole.term->window_title);
            ASSERT_EQ(h.term->cur_attr, whole.term->cur_attr);
        }
    }
}

// Everything a stretch of output leaves behind: every cell of the screen and the scrollback
// with its attributes and colours, line attributes, the cursor and the current attributes.
std::string snapshot(TermHarness &h)
{
    std::string out;
    char buf[64];
    int sb = term_scrollback_count(h.term);
    for (int y = -sb; y < h.term->rows; y++) {
        TermLine *line = term_get_line(h.term, y, __LINE__);
        snprintf(buf, sizeof(buf), "%d %x:", y, line->line_attr);
        out += buf;
        for (int x = 0; x < line->cols; x++) {
            const TermChar &c = line->cells[x];
            snprintf(buf, sizeof(buf), " %x/%x/%d%d/%d%d", c.chr, c.attr, c.truecolour.fg.enabled, c.truecolour.fg.r,
                     c.truecolour.bg.enabled, c.truecolour.bg.b);
            out += buf;
            for (int k = 0; k < line_combining_count(line, x); k++) {
                snprintf(buf, sizeof(buf), "+%x", line_combining_char(line, x, k));
                out += buf;
            }
        }
        out += "\n";
        line_release(line);
    }
    snprintf(buf, sizeof(buf), "curs %d,%d wrap %d attr %x erase %x last %x", h.term->curs.y, h.term->curs.x,
             h.term->wrap_pending, h.term->cur_attr, h.term->erase_cell.attr, h.term->last_graphic_char);
    return out + buf;
}

// A log of printable characters: while one is open, every character takes the general
// one-at-a-time path.
struct CharLog {
    TermLog log;
    std::string seen;
};
const TermLogVtable char_log_vt = {
    .traffic = [](TermLog *l, unsigned char b, int) { reinterpret_cast<CharLog *>(l)->seen += static_cast<char>(b); },
    .flush = [](TermLog *) {},
};

// The bytes of before (then of after, with the current trust switched on between) read in one
// piece leave the terminal as they do one byte at a time, and as one at a time with a log of
// printable characters open, which keeps every character on the general path.
void expect_as_byte_by_byte(const char *codepage, const std::string &before, const std::string &after = "")
{
    TermHarness whole(20, 6, codepage), bytes(20, 6, codepage), general(20, 6, codepage);
    CharLog log{{&char_log_vt}, {}};
    general.term->logctx = &log.log;
    general.term->logtype = LGTYP_ASCII;
    for (const std::string *in : {&before, &after}) {
        whole.feed(*in);
        for (char c : *in) {
            bytes.feed(std::string(1, c));
            general.feed(std::string(1, c));
        }
        for (TermHarness *h : {&whole, &bytes, &general})
            h->term->current_trust = true;
    }
    general.term->logctx = nullptr;
    EXPECT_EQ(snapshot(whole), snapshot(bytes)) << codepage;
    EXPECT_EQ(snapshot(whole), snapshot(general)) << codepage;
}

// Text and SGR sequences read together in one pass leave the same terminal as the same bytes
// arriving one at a time, which takes them byte by byte.
TEST(TermInput, TextAndSgrRunsMatchByteByByte)
{
    const std::string wide = "\xe4\xb8\x80", acute = "\xcc\x81";
    const std::string inputs[] = {
        // Attribute changes mid-word, colours of every form, wrapping past the right margin.
        "\x1b[1mab\x1b[0mc\x1b[38;5;9md\x1b[48;2;1;2;3me\x1b[7;4mfghijklmnopqrstuvwxyz\x1b[m0123",
        // Wide characters meeting the right margin after attribute changes.
        "\x1b[31m0123456789abcdefgh" + wide + "\x1b[0m" + wide + "\x1b[1mx" + wide + wide + "\x1b[m",
        "0123456789abcdefg\x1b[32m" + wide + "z\x1b[m" + wide,
        // Combining characters right after an SGR sequence and at the margin.
        "e\x1b[1m" + acute + "x\x1b[0m" + acute + "0123456789abcdefghi\x1b[4m" + acute + "j",
        // A scroll region scrolled by text, and insert mode switched on between runs.
        "\x1b[2;4r\x1b[4H" + std::string(70, 'a') + "\x1b[1m" + std::string(30, 'b') + "\x1b[r",
        "abcdef\x1b[1;3H\x1b[4h\x1b[1mXY\x1b[0mZ\x1b[4lQ\x1b[m",
        // Many lines of cells that each carry two SGR sequences, pushed into the scrollback.
        [] {
            std::string s;
            for (int i = 0; i < 200; i++)
                s += "\x1b[" + std::to_string(1 + i % 2) + ";38;5;" + std::to_string(i % 256) + "m" +
                     std::to_string(i % 100) + "\x1b[0m " + (i % 7 == 6 ? "\r\n" : "");
            return s;
        }(),
        // Line drawing and SCO sets chosen between runs.
        "a\x1b(0lqk\x1b[1mx\x1b(Bb\x1b[10mc\x1b[11md\x1b[10me\x1b[0m",
        // Text between SGR sequences ending on, before and after the right half of a wide
        // character, and starting on one.
        wide + wide + wide + wide + "\x1b[1;1Ha\x1b[1mb\x1b[0mc\x1b[1;6H\x1b[4mx\x1b[0my\x1b[2Dz",
        "\x1b[35m" + wide + wide + "\x1b[1;2Hq\x1b[1mr\x1b[m" + wide + "\x1b[1;4H\x1b[7ms\x1b[m",
        // Background colour erase after text and colours, in erasures and new lines.
        "\x1b[44mab\x1b[0mc\x1b[41m\x1b[K\x1b[42md\x1b[1K\x1b[43m\r\n\n\n\n\n\nx\x1b[48;2;9;8;7my\x1b[J",
        // A colour before every character, past the right margin twice.
        [] {
            std::string s;
            for (int i = 0; i < 45; i++)
                s += "\x1b[3" + std::to_string(i % 8) + "m" + static_cast<char>('a' + i % 26);
            return s;
        }(),
        // Resets in their short forms and others after colours of every kind.
        "\x1b[48;2;1;2;3;1mab\x1b[mc\x1b[38;2;4;5;6md\x1b[0me\x1b[0;1mf\x1b[00mg\x1b[44m\x1b[m\x1b[K\x1b[0",
        // Cursor movement and erasures between the runs.
        "abcd\x1b[1mef\x1b[4Dg\x1b[0m\x1b[2Ch\x1b[1Ki\x1b[2;18Hjk\x1b[31mlmn\x1b[0mop",
        // Arguments of one to many digits, leading zeros, saturation, digits after an
        // intermediate, and a sequence cut off at the end.
        "\x1b[0001;0038;5;0202mab\x1b[38;2;1000;255;0256mc\x1b[38;5;99999999999;4md\x1b[002;0010He"
        "\x1b[1 2mf\x1b[38;5;4294967300mg\x1b[9;48;5;12",
    };
    for (const char *codepage : {"UTF-8", "ISO-8859-1:1998 (Latin-1, West Europe)"}) {
        for (const std::string &in : inputs) {
            SCOPED_TRACE(in);
            expect_as_byte_by_byte(codepage, in);
        }
    }
}

// Text written while the lines were untrusted, then text between SGR sequences once trusted
// (the lines are cleared and their usable width shrinks).
TEST(TermInput, TextAfterATrustChangeMatchesByteByByte)
{
    expect_as_byte_by_byte("UTF-8", "abc\r\n\x1b[1mdef", "\x1b[2;1H\x1b[31mxy\x1b[0mz" + std::string(20, 'w'));
}

}  // namespace
