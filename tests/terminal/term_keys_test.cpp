/*
 * Checks that key presses become the right byte sequences for the host, across the emulation
 * styles and modes listed in the tables. A table row gives a style, the host modes to send first,
 * a key with its modifiers and the bytes expected. A parameterised test builds a fresh terminal
 * for the row, applies style and modes, calls one formatter and compares the bytes and, where the
 * formatter reports it, whether Alt was used up. Separate tests cover flags that override the
 * tables, key numbers out of range, and typed text sent through the terminal.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/terminal/term_fixture.h"

namespace {

// Test-side bits, picked apart with a mask before each call. They differ from the numbers in the
// sequences, where Alt adds 2 and Ctrl adds 4: Ctrl with Alt is 6 here but 1 + 2 + 4 = 7 in the
// expected bytes.
enum { SHIFT = 1, CTRL = 2, ALT = 4 };

// Shared by the four parameterised suites, so the meaning of key depends on the suite: a function
// key number, an arrow's final letter, a keypad character or an SKK_ value.
struct KeyCase {
    int style;         // LinuxFunctionKeys
    const char *mode;  // host modes sent first
    int key;
    int mods;
    // Read as a C string, so an expected sequence cannot hold a NUL byte. An empty string requires
    // the formatter to return 0.
    const char *want;
    // True in the rows where Alt is held and the sequence itself carries it. NumpadKeys does not
    // check this field.
    bool alt_consumed;
};

// Sets the style, then feeds the modes as host output and collects any reply. Since answers()
// hands over only what has gathered since its last call, replies to the setup cannot mix with
// later output.
std::string mode_setup(TermHarness &h, int style, const char *mode)
{
    h.term->funky_type = style;
    h.feed(mode);
    return h.answers();
}

class FunctionKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(FunctionKeys, Encode)
{
    const KeyCase &c = GetParam();
    TermHarness h(80, 24);
    mode_setup(h, c.style, c.mode);
    char buf[32] = {};
    bool consumed = false;
    int n = term_format_function_key(buf, h.term, c.key, c.mods & SHIFT, c.mods & CTRL, c.mods & ALT, &consumed);
    // The string is built from the returned length, so a wrong count fails the test just as wrong
    // bytes do.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want);
    EXPECT_EQ(consumed, c.alt_consumed);
}

// Shift raises the key number by ten: Shift+F2 in style 2 gives 24~, the code of F12 in style 0.
// After ESC[?2l (VT52 mode) the final byte is 'P' + key - 1, so F12 gives '['. Style 5 counts on
// from 'M' and Shift adds 12, which takes F1 from 'M' to 'Y'; key 13 gives 'M' again. Style 6
// appends a modifier number of 1 plus 1 for Shift, 2 for Alt and 4 for Ctrl, hence 15;5~ for
// Ctrl+F5.
INSTANTIATE_TEST_SUITE_P(
    Styles, FunctionKeys,
    ::testing::Values(
        KeyCase{0, "", 1, 0, "\x1b[11~", false}, KeyCase{0, "", 5, 0, "\x1b[15~", false},
        KeyCase{0, "", 12, 0, "\x1b[24~", false}, KeyCase{0, "", 1, SHIFT, "\x1b[23~", false},
        KeyCase{0, "", 20, 0, "\x1b[34~", false}, KeyCase{0, "\x1b[?2l", 1, 0, "\x1bP", false},
        KeyCase{0, "\x1b[?2l", 12, 0, "\x1b[", false},
        KeyCase{1, "", 1, 0, "\x1b[[A", false}, KeyCase{1, "", 5, 0, "\x1b[[E", false},
        KeyCase{1, "", 6, 0, "\x1b[17~", false}, KeyCase{1, "", 1, SHIFT, "\x1b[23~", false},
        KeyCase{2, "", 1, 0, "\x1bOP", false}, KeyCase{2, "", 4, 0, "\x1bOS", false},
        KeyCase{2, "", 5, 0, "\x1b[15~", false}, KeyCase{2, "", 2, SHIFT, "\x1b[24~", false},
        KeyCase{3, "", 1, 0, "\x1b[11~", false},
        KeyCase{4, "", 1, 0, "\x1bOP", false}, KeyCase{4, "", 5, 0, "\x1bOT", false},
        KeyCase{4, "", 12, 0, "\x1bO[", false}, KeyCase{4, "", 13, 0, "\x1b[25~", false},
        KeyCase{5, "", 1, 0, "\x1b[M", false}, KeyCase{5, "", 12, 0, "\x1b[X", false},
        KeyCase{5, "", 1, SHIFT, "\x1b[Y", false}, KeyCase{5, "", 1, CTRL, "\x1b[k", false},
        KeyCase{5, "", 1, CTRL | SHIFT, "\x1b[w", false}, KeyCase{5, "", 13, 0, "\x1b[M", false},
        KeyCase{5, "", 12, CTRL | SHIFT, "\x1b[{", false},
        KeyCase{6, "", 1, 0, "\x1bOP", false}, KeyCase{6, "", 1, SHIFT, "\x1b[1;2P", false},
        KeyCase{6, "", 5, CTRL, "\x1b[15;5~", false}, KeyCase{6, "", 5, ALT, "\x1b[15;3~", true},
        KeyCase{6, "", 5, 0, "\x1b[15~", false}));

class ArrowKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ArrowKeys, Encode)
{
    const KeyCase &c = GetParam();
    TermHarness h(80, 24);
    // Arrow keys take their style from sharrows_type, not funky_type, which is why mode_setup is
    // not used here.
    h.term->sharrows_type = c.style;
    h.feed(c.mode);
    char buf[32] = {};
    bool consumed = false;
    int n = term_format_arrow_key(buf, h.term, c.key, c.mods & SHIFT, c.mods & CTRL, c.mods & ALT, &consumed);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want);
    EXPECT_EQ(consumed, c.alt_consumed);
}

// ESC[?1h turns on application cursor keys, which changes ESC[A to ESC O A. In style 0 Ctrl swaps
// the two forms, whichever is active. Style 1 writes the modifier number instead, but Shift in
// application mode still gives plain ESC O A. The literal "\x1b" "B" is split because B is a hex
// digit and would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Modes, ArrowKeys,
    ::testing::Values(KeyCase{0, "", 'A', 0, "\x1b[A", false}, KeyCase{0, "\x1b[?1h", 'A', 0, "\x1bOA", false},
                      KeyCase{0, "", 'A', CTRL, "\x1bOA", false},
                      KeyCase{0, "\x1b[?1h", 'A', CTRL, "\x1b[A", false},
                      KeyCase{0, "\x1b[?2l", 'B', 0, "\x1b" "B", false}, KeyCase{0, "", 'G', 0, "\x1b[G", false},
                      KeyCase{1, "", 'A', SHIFT, "\x1b[1;2A", false},
                      KeyCase{1, "", 'C', CTRL | ALT, "\x1b[1;7C", true},
                      KeyCase{1, "\x1b[?1h", 'A', SHIFT, "\x1bOA", false}));

// With no_applic_c set, the host's ESC[?1h must not change the arrows: the key stays ESC[D instead
// of becoming ESC O D.
TEST(ArrowKeys, NoApplicationCursorsKeepsNormalMode)
{
    TermHarness h(80, 24);
    h.term->no_applic_c = true;
    h.feed("\x1b[?1h");
    char buf[32];
    int n = term_format_arrow_key(buf, h.term, 'D', false, false, false, nullptr);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\x1b[D");
}

class NumpadKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NumpadKeys, Encode)
{
    const KeyCase &c = GetParam();
    TermHarness h(80, 24);
    mode_setup(h, c.style, c.mode);
    char buf[32] = {};
    // This formatter has no Alt argument and no consumed flag, so only the bytes are compared.
    int n = term_format_numpad_key(buf, h.term, static_cast<char>(c.key), c.mods & SHIFT, c.mods & CTRL);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want);
}

// ESC= turns on the application keypad. Without it style 0 yields nothing, while style 3 still
// encodes 'G' and '/' but not digits. Digits count up from 'p', so '5' gives 'p' + 5 = 'u'. Shift
// moves '+' one letter on, from 'l' to 'm', or from 'k' to 'l' in style 2. In VT52 mode the prefix
// for '5' becomes ESC ? in place of ESC O.
INSTANTIATE_TEST_SUITE_P(
    Modes, NumpadKeys,
    ::testing::Values(
        KeyCase{0, "", '5', 0, "", false}, KeyCase{0, "", 'G', 0, "", false},
        KeyCase{3, "", 'G', 0, "\x1bOP", false}, KeyCase{3, "", '/', 0, "\x1bOQ", false},
        KeyCase{3, "", '5', 0, "", false},
        KeyCase{0, "\x1b=", 'G', 0, "\x1bOP", false}, KeyCase{0, "\x1b=", '*', 0, "\x1bOR", false},
        KeyCase{1, "\x1b=", '-', 0, "\x1bOS", false}, KeyCase{0, "\x1b=", '5', 0, "\x1bOu", false},
        KeyCase{0, "\x1b=", '0', 0, "\x1bOp", false}, KeyCase{0, "\x1b=", '\r', 0, "\x1bOM", false},
        KeyCase{0, "\x1b=", '.', 0, "\x1bOn", false}, KeyCase{0, "\x1b=", '+', 0, "\x1bOl", false},
        KeyCase{0, "\x1b=", '+', SHIFT, "\x1bOm", false},
        KeyCase{2, "\x1b=", '+', 0, "\x1bOk", false}, KeyCase{2, "\x1b=", '+', SHIFT, "\x1bOl", false},
        KeyCase{2, "\x1b=", '*', 0, "\x1bOj", false}, KeyCase{2, "\x1b=", '-', 0, "\x1bOm", false},
        KeyCase{2, "\x1b=", '/', 0, "\x1bOo", false}, KeyCase{2, "\x1b=", 'G', 0, "", false},
        KeyCase{0, "\x1b=\x1b[?2l", 'G', 0, "\x1bP", false},
        KeyCase{0, "\x1b=\x1b[?2l", '5', 0, "\x1b?u", false}));

TEST(NumpadKeys, NetHackAndNoApplicationKeys)
{
    TermHarness h(80, 24);
    h.term->nethack_keypad = true;
    char buf[32] = {};
    // Digits turn into movement letters: Shift makes them upper case and Ctrl keeps the low five
    // bits, so '8' is 'k' (0x6B) and Ctrl+8 is 0x0B. '5' stays '.' even with Shift.
    struct { char key; bool shift, ctrl; const char *want; } cases[] = {
        {'1', false, false, "b"}, {'1', true, false, "B"}, {'8', false, true, "\x0b"},
        {'5', true, false, "."}, {'9', false, false, "u"},
    };
    for (auto &c : cases) {
        int n = term_format_numpad_key(buf, h.term, c.key, c.shift, c.ctrl);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want) << c.key;
    }
    // Cleared first so that the last check concerns no_applic_k alone. With that flag set, ESC=
    // has no effect on '5' and the length is 0.
    h.term->nethack_keypad = false;
    h.term->no_applic_k = true;
    h.feed("\x1b=");
    EXPECT_EQ(term_format_numpad_key(buf, h.term, '5', false, false), 0);
}

class SmallKeypad : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SmallKeypad, Encode)
{
    const KeyCase &c = GetParam();
    TermHarness h(80, 24);
    mode_setup(h, c.style, c.mode);
    char buf[32] = {};
    bool consumed = false;
    int n = term_format_small_keypad_key(buf, h.term, c.key, c.mods & SHIFT, c.mods & CTRL, c.mods & ALT,
                                         &consumed);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want);
    EXPECT_EQ(consumed, c.alt_consumed);
}

// Style 0 numbers the keys 1 to 6 in the order Home, Insert, Delete, End, PgUp, PgDn; style 3 uses
// the same numbers in another order. VT52 mode drops the bracket and sends a letter, and style 5
// sends Delete as the single byte 0x7F. In style 6 a modifier follows the number, so Alt+Delete is
// 3;3~ and Alt counts as consumed.
INSTANTIATE_TEST_SUITE_P(
    Styles, SmallKeypad,
    ::testing::Values(
        KeyCase{0, "", SKK_HOME, 0, "\x1b[1~", false}, KeyCase{0, "", SKK_INSERT, 0, "\x1b[2~", false},
        KeyCase{0, "", SKK_DELETE, 0, "\x1b[3~", false}, KeyCase{0, "", SKK_END, 0, "\x1b[4~", false},
        KeyCase{0, "", SKK_PGUP, 0, "\x1b[5~", false}, KeyCase{0, "", SKK_PGDN, 0, "\x1b[6~", false},
        KeyCase{3, "", SKK_HOME, 0, "\x1b[2~", false}, KeyCase{3, "", SKK_INSERT, 0, "\x1b[1~", false},
        KeyCase{3, "", SKK_DELETE, 0, "\x1b[4~", false}, KeyCase{3, "", SKK_END, 0, "\x1b[5~", false},
        KeyCase{3, "", SKK_PGUP, 0, "\x1b[3~", false}, KeyCase{3, "", SKK_PGDN, 0, "\x1b[6~", false},
        KeyCase{0, "\x1b[?2l", SKK_HOME, 0, "\x1bH", false}, KeyCase{0, "\x1b[?2l", SKK_INSERT, 0, "\x1bL", false},
        KeyCase{0, "\x1b[?2l", SKK_DELETE, 0, "\x1bM", false}, KeyCase{0, "\x1b[?2l", SKK_END, 0, "\x1b" "E", false},
        KeyCase{0, "\x1b[?2l", SKK_PGUP, 0, "\x1bI", false}, KeyCase{0, "\x1b[?2l", SKK_PGDN, 0, "\x1bG", false},
        KeyCase{5, "", SKK_DELETE, 0, "\x7f", false}, KeyCase{5, "", SKK_HOME, 0, "\x1b[H", false},
        KeyCase{5, "", SKK_INSERT, 0, "\x1b[L", false}, KeyCase{5, "", SKK_END, 0, "\x1b[F", false},
        KeyCase{5, "", SKK_PGUP, 0, "\x1b[I", false}, KeyCase{5, "", SKK_PGDN, 0, "\x1b[G", false},
        KeyCase{6, "", SKK_HOME, SHIFT, "\x1b[1;2~", false}, KeyCase{6, "", SKK_DELETE, ALT, "\x1b[3;3~", true},
        KeyCase{6, "", SKK_PGDN, 0, "\x1b[6~", false}));

// rxvt_homeend changes Home and End only; Delete is checked to show that the other codes stay as
// they were.
TEST(SmallKeypad, RxvtHomeAndEnd)
{
    TermHarness h(80, 24);
    h.term->rxvt_homeend = true;
    char buf[32] = {};
    int n = term_format_small_keypad_key(buf, h.term, SKK_HOME, false, false, false, nullptr);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\x1b[H");
    n = term_format_small_keypad_key(buf, h.term, SKK_END, false, false, false, nullptr);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\x1bOw");
    n = term_format_small_keypad_key(buf, h.term, SKK_DELETE, false, false, false, nullptr);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\x1b[3~");
}

#ifndef _WIN32
// Function keys run from 1 to 20, so 0 and 21 are the nearest values outside. EXPECT_DEATH runs
// each call in a child process, which leaves h usable for the next one.
TEST(KeysDeathTest, BadKeysStop)
{
    TermHarness h(80, 24);
    char buf[32];
    EXPECT_DEATH(term_format_function_key(buf, h.term, 0, false, false, false, nullptr), "key_number > 0");
    EXPECT_DEATH(term_format_function_key(buf, h.term, 21, false, false, false, nullptr), "key_number <");
    EXPECT_DEATH(term_format_small_keypad_key(buf, h.term, 9, false, false, false, nullptr),
                 "bad small keypad key enum value");
}
#endif

TEST(KeyInput, BytesGoThroughTheLineDisciplineAndLocalEcho)
{
    TermHarness h(20, 3);
    term_keyinput(h.term, -1, "ls", 2);
    EXPECT_EQ(h.answers(), "ls");
    h.feed("\x1b[12l");  // send-receive off: local echo
    term_keyinput(h.term, -1, "ab", 2);
    EXPECT_EQ(h.answers(), "ab");
    // The row holds "ab" and not "lsab", which shows that the first input went to the host without
    // being echoed.
    EXPECT_EQ(h.row(0), "ab");
    // One UTF-16 unit goes in and two bytes come out, as U+00E9 is C3 A9 in UTF-8.
    term_keyinputw(h.term, u"\u00e9", 1);
    EXPECT_EQ(h.answers(), "\xc3\xa9");
}

}  // namespace
