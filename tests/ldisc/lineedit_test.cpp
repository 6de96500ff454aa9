/*
 * Drives the line editor one byte at a time and checks what it echoes, what it sends on, which
 * special codes it raises and how many line ends it reports. A test makes the editor with a set of
 * flags, types characters or presses dedicated keys, and reads the results from a recording
 * receiver. The receiver only accumulates, so expected strings cover everything since the test
 * began unless the test clears it. The terminal matters because its character set and width
 * settings decide how bytes are grouped and how many columns an erase takes back.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/ldisc/ldisc_fixture.h"
#include "terminal/lineedit.h"

namespace {

// vt must stay first: the editor is given the address of this member, and rx casts that address
// back to the Receiver.
struct Receiver {
    const LineEditorCallbacks *vt;
    std::string echo, sent;
    std::vector<int> specials;
    int newlines = 0;
};

Receiver *rx(const LineEditorCallbacks **r) { return reinterpret_cast<Receiver *>(r); }

// The entries are positional: echo, data to send, special code, end of line. Their order must
// match LineEditorCallbacks, and the first two have the same signature, so swapping them would
// still compile.
const LineEditorCallbacks receiver_vt = {
    [](const LineEditorCallbacks **r, const void *d, size_t n) {
        rx(r)->echo.append(static_cast<const char *>(d), n);
    },
    [](const LineEditorCallbacks **r, const void *d, size_t n) {
        rx(r)->sent.append(static_cast<const char *>(d), n);
    },
    [](const LineEditorCallbacks **r, int code, int) { rx(r)->specials.push_back(code); },
    [](const LineEditorCallbacks **r) { rx(r)->newlines++; },
};

class LineEditTest : public ::testing::Test {
  protected:
    // lt comes before term because members are initialised in declaration order and term is read
    // out of lt.
    LdiscTerminal lt;
    Terminal *term = lt.h.term;
    Receiver r{&receiver_vt, {}, {}, {}, 0};
    LineEditor *le = nullptr;

    // Each test calls this before any input. A second call in one test needs lineedit_free first,
    // since le is simply overwritten.
    void make(int flags) { le = lineedit_create(term, flags, &r.vt); }
    void TearDown() override { lineedit_free(le); }

    void type(const std::string &s)
    {
        for (char c : s)
            lineedit_input(le, c, false);
    }
    // A dedicated key.
    void key(char c) { lineedit_input(le, c, true); }
    // What the line holds, taken out with Control-D ... without a newline.
    std::string flush()
    {
        // The return value is everything sent so far, not just the current line, so a test that
        // has already sent something clears r.sent or expects both parts.
        lineedit_send_line(le);
        return r.sent;
    }
};

struct WordCase {
    const char *typed;
    const char *left;
};

// Control-W removes trailing blanks first and then the word before them, stopping at the next
// blank: "a bc  " loses two blanks and "bc", which leaves "a ".
const WordCase word_cases[] = {
    {"ab", ""},
    {"ab  ", ""},
    {"a bc", "a "},
    {"a bc  ", "a "},
    {"one two three", "one two "},
    {"", ""},
};

class LineEditWordErase : public LineEditTest, public ::testing::WithParamInterface<WordCase> {};

TEST_P(LineEditWordErase, ControlW)
{
    make(0);
    type(std::string(GetParam().typed) + "\x17");
    EXPECT_EQ(flush(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineEditWordErase, ::testing::ValuesIn(word_cases));

TEST_F(LineEditTest, EchoesAndCompletesTheLine)
{
    make(0);
    type("ls -l\r");
    EXPECT_EQ(r.echo, "ls -l\r\n");
    // The line end is not part of the sent data; it is reported through the newline callback, so
    // the receiver of the line chooses the bytes that end it.
    EXPECT_EQ(r.sent, "ls -l");
    EXPECT_EQ(r.newlines, 1);
    type("x\n");
    EXPECT_EQ(r.sent, "ls -lx");
    EXPECT_EQ(r.newlines, 2);
}

TEST_F(LineEditTest, DedicatedBackspaceAndDeleteErase)
{
    make(0);
    type("abc");
    key('\x08');
    type("d");
    key('\x7f');
    type("e");
    // Each erased column is echoed as back, blank, back. The line goes from "abc" to "ab", "abd",
    // "ab" and finally "abe".
    EXPECT_EQ(r.echo, "abc\b \bd\b \be");
    EXPECT_EQ(flush(), "abe");
}

TEST_F(LineEditTest, TypedBackspaceIsALiteral)
{
    make(0);
    type("a\x08");
    EXPECT_EQ(r.echo, "a^H");
    EXPECT_EQ(flush(), "a\x08");
}

TEST_F(LineEditTest, BackspaceOverAWideCharacterErasesTwoColumns)
{
    term->utf8_mode = true;
    make(0);
    type("\xe4\xb8\xad");  // U+4E2D
    EXPECT_EQ(r.echo, "\xe4\xb8\xad");
    key('\x08');
    // One key press removes the whole three-byte character, and the echo steps back twice because
    // the character fills two columns.
    EXPECT_EQ(r.echo, "\xe4\xb8\xad\b \b\b \b");
    EXPECT_EQ(flush(), "");
}

TEST_F(LineEditTest, AmbiguousWidthFollowsTheSetting)
{
    term->utf8_mode = true;
    // With this setting U+00B1 counts as two columns, so erasing it takes two back-blank-back
    // groups.
    term->cjk_ambig_wide = true;
    make(0);
    type("\xc2\xb1");  // U+00B1, East Asian ambiguous
    key('\x08');
    EXPECT_EQ(r.echo, "\xc2\xb1\b \b\b \b");
}

TEST_F(LineEditTest, QuotedControlCIsALiteral)
{
    make(LINEEDIT_IP_ON_CTRL_C);
    // 0x16 is Control-V, which makes the next byte literal: Control-C then neither erases the line
    // nor raises its special, even with the flag set.
    type("\x16\x03");
    EXPECT_EQ(r.echo, "^C");
    EXPECT_TRUE(r.specials.empty());
    EXPECT_EQ(flush(), "\x03");
}

struct ControlCase {
    char key;
    int flag;
    int special;  // sent with the flag; without it the key is a literal
};

const ControlCase control_cases[] = {
    {'\x03', LINEEDIT_IP_ON_CTRL_C, 11},
    {'\x1a', LINEEDIT_SUSP_ON_CTRL_Z, 12},
    {'\x1c', LINEEDIT_ABORT_ON_CTRL_BACKSLASH, 9},
};

class LineEditControl : public LineEditTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(LineEditControl, ErasesTheLineThenSendsOrAdds)
{
    const ControlCase &c = GetParam();
    make(c.flag);
    type(std::string("ab") + c.key);
    EXPECT_EQ(r.echo, "ab\b \b\b \b");
    // Code 7 reports the erased line and comes before the key's own code.
    EXPECT_EQ(r.specials, (std::vector<int>{7, c.special}));
    EXPECT_EQ(flush(), "");

    // The old editor is freed before make overwrites le, and the receiver is reset so that the
    // second half starts with empty records.
    lineedit_free(le);
    r = Receiver{&receiver_vt, {}, {}, {}, 0};
    make(0);
    type(std::string("ab") + c.key);
    EXPECT_EQ(r.specials, (std::vector<int>{7}));
    // Flipping bit 0x40 gives the caret letter: 0x03 becomes 0x43, "C", and 0x1c becomes 0x5c, a
    // backslash.
    std::string caret = {'^', static_cast<char>(c.key ^ 0x40)};
    EXPECT_EQ(r.echo, "ab\b \b\b \b" + caret);
    // Without the flag the key still erases "ab", then becomes the only byte of the new line.
    EXPECT_EQ(flush(), std::string(1, c.key));
}

INSTANTIATE_TEST_SUITE_P(Cases, LineEditControl, ::testing::ValuesIn(control_cases));

TEST_F(LineEditTest, ControlDOnEmptyLineIsEndOfFile)
{
    make(0);
    type("\x04");
    EXPECT_EQ(r.specials, (std::vector<int>{1}));
    // On a line with text, Control-D sends the text without a line end, and the number of specials
    // stays at the one from the empty line.
    type("abc\x04");
    EXPECT_EQ(r.sent, "abc");
    EXPECT_EQ(r.newlines, 0);
    EXPECT_EQ(r.echo, "abc");
    EXPECT_EQ(r.specials.size(), 1u);
}

TEST_F(LineEditTest, ControlDAlwaysEndOfFileWithFlag)
{
    make(LINEEDIT_CTRL_D_ALWAYS_EOF);
    type("abc\x04");
    EXPECT_EQ(r.specials, (std::vector<int>{1}));
    EXPECT_EQ(r.sent, "");
}

TEST_F(LineEditTest, EscapeKillsTheLineOnlyWithFlag)
{
    make(LINEEDIT_ESC_KILLS_LINE);
    // The literal is split because "c" is a hex digit and would otherwise be taken into the \x1b
    // escape.
    type("ab\x1b" "c");
    EXPECT_EQ(r.specials, (std::vector<int>{7}));
    EXPECT_EQ(flush(), "c");
    // The second argument names the flags to clear and the third those to set. From here on Escape
    // is an ordinary byte of the line.
    lineedit_modify_flags(le, LINEEDIT_ESC_KILLS_LINE, 0);
    r.sent.clear();
    type("ab\x1b");
    EXPECT_EQ(flush(), "ab\x1b");
}

TEST_F(LineEditTest, ControlUErasesTheLine)
{
    make(0);
    type("abc\x15" "d\r");
    EXPECT_EQ(r.sent, "d");
    EXPECT_EQ(r.specials, (std::vector<int>{7}));
}

TEST_F(LineEditTest, ControlRRedraws)
{
    make(0);
    type("a\x01" "b\x12");
    // Control-R shows itself as ^R, starts a new row and echoes the line again, with the control
    // byte in caret form. It does not become part of the line.
    EXPECT_EQ(r.echo, "a^Ab^R\r\na^Ab");
    EXPECT_EQ(flush(), "a\x01" "b");
}

TEST_F(LineEditTest, CrLfLineEnding)
{
    make(LINEEDIT_CRLF_ENDS_LINE);
    // A CR typed as a character is literal; an LF right after it completes the line in its place.
    type("ab\r");
    EXPECT_EQ(r.newlines, 0);
    EXPECT_EQ(r.echo, "ab^M");
    type("\n");
    EXPECT_EQ(r.sent, "ab");
    EXPECT_EQ(r.newlines, 1);
    // The LF takes back the CR: ^M fills two columns, so two are erased before the CR LF echo, and
    // the sent line is "ab" without the CR.
    EXPECT_EQ(r.echo, "ab^M\b \b\b \b\r\n");
    // An LF alone is literal; a dedicated CR completes.
    type("c\n");
    key('\r');
    EXPECT_EQ(r.sent, "abc\n");
    EXPECT_EQ(r.newlines, 2);
}

TEST_F(LineEditTest, EchoOfControlsAndC1)
{
    make(0);
    type("\x01\x7f\x85\xe9");
    // ^A, ^?, <85>, and a tagged line character echoed as its byte.
    EXPECT_EQ(r.echo, "^A^?<85>\xe9");
}

TEST_F(LineEditTest, BrokenUtf8EchoesReplacementAndKeepsBytes)
{
    term->utf8_mode = true;
    make(0);
    // 0xC3 opens a two-byte sequence that "a" cannot continue, so the screen gets U+FFFD while the
    // line keeps the original byte.
    type("\xc3" "a");
    EXPECT_EQ(r.echo, "\xef\xbf\xbd" "a");
    type("\xc3\xa9");
    EXPECT_EQ(r.echo, "\xef\xbf\xbd" "a\xc3\xa9");
    // 0xFF can never start a sequence and echoes as U+FFFD. 0xC2 0x85 is a valid encoding of the
    // control U+0085 and echoes as <85>.
    type("\xff\xc2\x85");
    EXPECT_EQ(r.echo, "\xef\xbf\xbd" "a\xc3\xa9\xef\xbf\xbd<85>");
    EXPECT_EQ(flush(), "\xc3" "a\xc3\xa9\xff\xc2\x85");
}

TEST_F(LineEditTest, LongestUtf8SequenceFitsTheWireBuffer)
{
    term->utf8_mode = true;
    make(0);
    // 0xFC announces six bytes in the old, longer form of UTF-8, so the last two 0x80 bytes are
    // stray continuations. All eight must come back unchanged.
    type("\xfc\x84\x80\x80\x80\x80\x80\x80");
    EXPECT_EQ(flush(), "\xfc\x84\x80\x80\x80\x80\x80\x80");
}

}  // namespace
