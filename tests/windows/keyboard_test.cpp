/*
 * Sends key messages to a real terminal and compares the bytes that reach its back end. Two tables
 * cover single presses, one with the default settings and one across the function key styles; the
 * separate tests cover state that lasts between messages, such as locks, a compose sequence, a
 * code typed with Alt or a kept surrogate. Each case builds a fresh KeyHarness, so modes and key
 * state do not carry over. The character and input method tests bypass key_message and therefore
 * run the callbacks themselves before reading the answers.
 */
#include <gtest/gtest.h>

#include "tests/windows/key_fixture.h"

namespace {

struct KeyCase {
    const char *what;
    unsigned vk;
    unsigned mods;
    uint32_t lparam;
    const char *host_modes;  // fed to the terminal first
    // A std::string, because some keys send a NUL byte, which a C string comparison would lose.
    std::string bytes;
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.what; }

class DefaultKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DefaultKeys, SendBytes)
{
    const KeyCase &c = GetParam();
    KeyHarness h;
    h.feed(c.host_modes);
    // Throws away anything the terminal answered to the mode sequences, so that only the key's own
    // bytes are compared.
    h.answers();
    EXPECT_EQ(h.press(c.vk, c.mods, c.lparam), c.bytes);
}

// Built by count: a std::string made from the literal "\0" would be empty.
const std::string nul(1, '\0');

// The lparam column tells apart keys that share a code: Return with KLP_EXTENDED is the keypad's
// Enter, and Home without it is the keypad's Home. The Ctrl+digit rows cannot be met by the
// layout, which gives '3' for Ctrl+3, so the key code has to produce the \x1b itself. ESC [ ? 1 h
// turns on application cursor keys, ESC = the application keypad and ESC [ 20 h newline mode.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultKeys,
    ::testing::Values(
        KeyCase{"letter", 'A', 0, 0, "", "a"},
        KeyCase{"shifted letter", 'A', M_SHIFT, 0, "", "A"},
        KeyCase{"ctrl letter", 'C', M_CTRL, 0, "", "\x03"},
        KeyCase{"alt letter", 'X', M_ALT, 0, "", "\x1bx"},
        KeyCase{"up", KVK_UP, 0, KLP_EXTENDED, "", "\x1b[A"},
        KeyCase{"up app cursor", KVK_UP, 0, KLP_EXTENDED, "\x1b[?1h", "\x1bOA"},
        KeyCase{"ctrl up toggles app", KVK_UP, M_CTRL, KLP_EXTENDED, "", "\x1bOA"},
        KeyCase{"left", KVK_LEFT, 0, KLP_EXTENDED, "", "\x1b[D"},
        KeyCase{"F1", KVK_F1, 0, 0, "", "\x1b[11~"},
        KeyCase{"shift F1 is F11", KVK_F1, M_SHIFT, 0, "", "\x1b[23~"},
        KeyCase{"F12", KVK_F1 + 11, 0, 0, "", "\x1b[24~"},
        KeyCase{"backspace", KVK_BACK, 0, 0, "", "\x7f"},
        KeyCase{"shift backspace", KVK_BACK, M_SHIFT, 0, "", "\x08"},
        KeyCase{"alt backspace", KVK_BACK, M_ALT, 0, "", "\x1b\x7f"},
        KeyCase{"ctrl space", KVK_SPACE, M_CTRL, 0, "", nul},
        KeyCase{"shift tab", KVK_TAB, M_SHIFT, 0, "", "\x1b[Z"},
        KeyCase{"tab", KVK_TAB, 0, 0, "", "\t"},
        KeyCase{"return", KVK_RETURN, 0, 0, "", "\r"},
        KeyCase{"return newline mode", KVK_RETURN, 0, 0, "\x1b[20h", "\r\n"},
        KeyCase{"shift return newline mode", KVK_RETURN, M_SHIFT, 0, "\x1b[20h", "\r"},
        KeyCase{"ctrl 2", '2', M_CTRL, 0, "", nul},
        KeyCase{"ctrl 3", '3', M_CTRL, 0, "", "\x1b"},
        KeyCase{"ctrl 6", '6', M_CTRL, 0, "", "\x1e"},
        KeyCase{"ctrl 8", '8', M_CTRL, 0, "", "\x7f"},
        KeyCase{"ctrl minus", KVK_OEM_MINUS, M_CTRL, 0, "", "\x1f"},
        KeyCase{"ctrl backslash", KVK_OEM_5, M_CTRL, 0, "", "\x1c"},
        KeyCase{"ctrl shift quote", KVK_OEM_7, M_CTRL | M_SHIFT, 0, "", "\x1e"},
        KeyCase{"pause", KVK_PAUSE, 0, 0, "", "\x1a"},
        KeyCase{"home", KVK_HOME, 0, KLP_EXTENDED, "", "\x1b[1~"},
        KeyCase{"delete", KVK_DELETE, 0, KLP_EXTENDED, "", "\x1b[3~"},
        KeyCase{"page down", KVK_NEXT, 0, KLP_EXTENDED, "", "\x1b[6~"},
        KeyCase{"keypad 5 numeric", KVK_NUMPAD0 + 5, 0, 0, "", "5"},
        KeyCase{"keypad 5 application", KVK_NUMPAD0 + 5, 0, 0, "\x1b=", "\x1bOu"},
        KeyCase{"keypad plus application", KVK_ADD, 0, 0, "\x1b=", "\x1bOl"},
        KeyCase{"keypad enter numeric", KVK_RETURN, 0, KLP_EXTENDED, "", "\r"},
        KeyCase{"keypad enter application", KVK_RETURN, 0, KLP_EXTENDED, "\x1b=", "\x1bOM"},
        // Num Lock off: the keypad's Home arrives without the extended flag.
        KeyCase{"keypad home application", KVK_HOME, 0, 0, "\x1b=", "\x1bOw"},
        KeyCase{"keypad home numeric", KVK_HOME, 0, 0, "", "\x1b[1~"},
        KeyCase{"num lock application", KVK_NUMLOCK, 0, 0, "\x1b=", "\x1bOP"}));

// The style is the value stored under CONF_LinuxFunctionKeys.
struct StyleCase {
    int style;
    unsigned vk;
    unsigned mods;
    uint32_t lparam;
    std::string bytes;
};

void PrintTo(const StyleCase &c, std::ostream *os) { *os << "style " << c.style << " vk " << c.vk; }

class FunctionKeyStyles : public ::testing::TestWithParam<StyleCase> {};

TEST_P(FunctionKeyStyles, SendBytes)
{
    const StyleCase &c = GetParam();
    KeyHarness h;
    // No mode sequences are fed, so the keypad is still in numeric mode. Num Lock and keypad
    // divide in style 3 must give their PF codes even so.
    h.set_style(c.style);
    EXPECT_EQ(h.press(c.vk, c.mods, c.lparam), c.bytes);
}

// Function key codes are consecutive, so F5 is four after F1.
const unsigned F1 = KVK_F1, F5 = KVK_F1 + 4;

// Keys are picked to tell styles apart: 2 and 4 agree on F1 and differ on F5, while 3 sends the F1
// of style 0 and is recognised by Home. In style 6 the modifier parameter is 1 plus 1 for Shift or
// 2 for Alt, so Shift+F1 carries 2 and Alt+F5 carries 3.
INSTANTIATE_TEST_SUITE_P(
    Table, FunctionKeyStyles,
    ::testing::Values(
        StyleCase{0, F1, 0, 0, "\x1b[11~"}, StyleCase{0, F5, 0, 0, "\x1b[15~"},
        StyleCase{1, F1, 0, 0, "\x1b[[A"}, StyleCase{1, F5, 0, 0, "\x1b[[E"},
        StyleCase{2, F1, 0, 0, "\x1bOP"}, StyleCase{2, F5, 0, 0, "\x1b[15~"},
        StyleCase{3, F1, 0, 0, "\x1b[11~"}, StyleCase{3, KVK_HOME, 0, KLP_EXTENDED, "\x1b[2~"},
        StyleCase{4, F1, 0, 0, "\x1bOP"}, StyleCase{4, F5, 0, 0, "\x1bOT"},
        StyleCase{5, F1, 0, 0, "\x1b[M"}, StyleCase{5, F1, M_CTRL | M_SHIFT, 0, "\x1b[w"},
        StyleCase{5, KVK_DELETE, 0, KLP_EXTENDED, "\x7f"},
        StyleCase{6, F1, 0, 0, "\x1bOP"}, StyleCase{6, F1, M_SHIFT, 0, "\x1b[1;2P"},
        // Alt goes into the modifier parameter, without an ESC prefix.
        StyleCase{6, F5, M_ALT, 0, "\x1b[15;3~"},
        StyleCase{6, KVK_HOME, M_SHIFT, KLP_EXTENDED, "\x1b[1;2~"},
        // VT400 keypad: Num Lock is PF1 and the keypad is in application form.
        StyleCase{3, KVK_NUMLOCK, 0, 0, "\x1bOP"}, StyleCase{3, KVK_DIVIDE, 0, KLP_EXTENDED, "\x1bOQ"},
        // Xterm R6 keypad keys only take application forms in application mode.
        StyleCase{2, KVK_MULTIPLY, 0, 0, "*"}));

TEST(Keyboard, NumLockInVt400KeepsTheLight)
{
    KeyHarness h;
    h.set_style(3);
    // The system has already flipped the lock when the press arrives.
    h.keys.ks[KVK_NUMLOCK] = 0;
    EXPECT_EQ(h.press(KVK_NUMLOCK), "\x1bOP");
    // The bit was 0 on arrival, so the key code must have written it back through set_keystate.
    // Flipping on the release as well would leave 0 here.
    EXPECT_EQ(h.keys.ks[KVK_NUMLOCK] & 1, 1);
    // A repeat does not flip it again.
    EXPECT_EQ(h.msg(KEYMSG_KEYDOWN, KVK_NUMLOCK, KLP_REPEAT), "\x1bOP");
    // A second flip would have cleared the bit.
    EXPECT_EQ(h.keys.ks[KVK_NUMLOCK] & 1, 1);
}

TEST(Keyboard, CtrlPauseTogglesApplicationKeypad)
{
    KeyHarness h;
    // Nothing is sent: the key changes the terminal's keypad mode locally, without a sequence from
    // the host.
    EXPECT_EQ(h.press(KVK_PAUSE, M_CTRL), "");
    EXPECT_TRUE(h.term->app_keypad);
    // In numeric mode this key would send "1"; the application form shows that the new mode is in
    // effect.
    EXPECT_EQ(h.press(KVK_NUMPAD0 + 1), "\x1bOq");
}

TEST(Keyboard, CtrlAltAgainstAltGr)
{
    // CtrlAltKeys on: ESC then Ctrl+Q.
    {
        KeyHarness h;
        h.keys.layout = [](unsigned vk, uint32_t lp, const unsigned char *s, char16_t *out) {
            if (lp & KLP_UP)
                return 0;
            // Only right Alt brings out the '@'. For Control and Alt without it us_layout gives
            // nothing for a letter, so an '@' from those keys means the key code marked right Alt
            // as down before asking the layout.
            if (vk == 'Q' && (s[KVK_RMENU] & 0x80)) {
                out[0] = '@';
                return 1;
            }
            return FakeKeyHost::us_layout(vk, lp, s, out);
        };
        // The entries are set by hand because msg(), unlike press(), does not touch the modifiers.
        h.keys.ks[KVK_CONTROL] = 0x80;
        h.keys.ks[KVK_MENU] = 0x80;
        // Q is 81, and 81 - 65 + 1 = 17, which is 0x11; Alt adds the ESC in front.
        EXPECT_EQ(h.msg(KEYMSG_KEYDOWN, 'Q', KLP_ALTDOWN), "\x1b\x11");
        // CtrlAltKeys off: the same keys act as AltGr.
        conf_set_bool(h.conf, CONF_CtrlAltKeys, false);
        // The key code can write to this array through set_keystate, so the three entries are put
        // back to known values before the next message.
        h.keys.ks[KVK_CONTROL] = 0x80;
        h.keys.ks[KVK_MENU] = 0x80;
        h.keys.ks[KVK_RMENU] = 0;
        EXPECT_EQ(h.msg(KEYMSG_KEYDOWN, 'Q', KLP_ALTDOWN), "@");
        // Real AltGr is AltGr either way.
        conf_set_bool(h.conf, CONF_CtrlAltKeys, true);
        // Unlike the two cases before it, this one has right Alt down when the message arrives.
        h.hold(M_ALTGR);
        EXPECT_EQ(h.msg(KEYMSG_KEYDOWN, 'Q', KLP_ALTDOWN), "@");
    }
}

TEST(Keyboard, ComposeKey)
{
    KeyHarness h;
    conf_set_bool(h.conf, CONF_ComposeKey, true);
    h.keys.layout = [](unsigned vk, uint32_t lp, const unsigned char *s, char16_t *out) {
        if (lp & KLP_UP)
            return 0;
        if (vk == 0xC0) {  // the grave-accent key
            out[0] = '`';
            return 1;
        }
        if (vk == 0x45 && (s[KVK_CONTROL] & 0x80) && (s[KVK_MENU] & 0x80))
            return 0;
        if (vk == 0xFE) {  // a key the layout gives the euro sign
            out[0] = 0x20AC;
            return 1;
        }
        return FakeKeyHost::us_layout(vk, lp, s, out);
    };
    // The compose key is right Alt, which is KVK_MENU with the extended flag. It must go down and
    // up with no other key between; the state is 1 while it is down and 2 after the release.
    auto compose = [&] {
        h.msg(KEYMSG_SYSKEYDOWN, KVK_MENU, KLP_EXTENDED | KLP_ALTDOWN);
        h.msg(KEYMSG_KEYUP, KVK_MENU, KLP_EXTENDED | KLP_UP | KLP_REPEAT);
    };
    compose();
    EXPECT_EQ(h.kb.compose_state, 2);
    // The first character is held back until the second one decides the result.
    EXPECT_EQ(h.press('A'), "");
    // The pair 'a' and '`' gives U+00E0, which is C3 A0 in UTF-8, and the state returns to idle.
    EXPECT_EQ(h.press(0xC0), "\xc3\xa0");  // a with grave
    EXPECT_EQ(h.kb.compose_state, 0);

    compose();
    EXPECT_EQ(h.press('A'), "");
    // The held 'a' is dropped, not sent ahead of the euro sign.
    EXPECT_EQ(h.press(0xFE), "\xe2\x82\xac");  // cancelled: the euro sign goes as it is
    EXPECT_EQ(h.kb.compose_state, 0);

    // An unknown pair beeps and sends nothing.
    compose();
    // Both operands are the same press, so the order in which they are evaluated does not matter.
    EXPECT_EQ(h.press('Q') + h.press('Q'), "");
    // One beep for the pair, not one for each key.
    EXPECT_EQ(h.keys.beeps, 1);

    // Any other key while the compose key is down ends it.
    h.msg(KEYMSG_SYSKEYDOWN, KVK_MENU, KLP_EXTENDED | KLP_ALTDOWN);
    EXPECT_EQ(h.kb.compose_state, 1);
    // No release of the compose key comes first, so the sequence is given up from state 1.
    h.msg(KEYMSG_KEYDOWN, 'B', 0);
    EXPECT_EQ(h.kb.compose_state, 0);
}

// The typed code is the same in each case; what differs is the line code page and so the bytes
// expected.
struct AltNumpadCase {
    const char *codepage;
    std::string bytes;
};

class AltNumpad : public ::testing::TestWithParam<AltNumpadCase> {};

TEST_P(AltNumpad, SendsTheCodeOnRelease)
{
    KeyHarness h(GetParam().codepage);
    // The layout produces the typed character when Alt is let go.
    h.keys.layout = [](unsigned vk, uint32_t lp, const unsigned char *s, char16_t *out) {
        // Plays the part of Windows, which hands over the finished character with the release of
        // Alt. 0xA5 is 165, the code typed below.
        if (vk == KVK_MENU && (lp & KLP_UP)) {
            out[0] = 0xA5;
            return 1;
        }
        return FakeKeyHost::us_layout(vk, lp, s, out);
    };
    h.hold(M_ALT);
    std::string typed;
    // Each digit multiplies the code by ten and adds itself: 1, then 16, then 165.
    for (unsigned d : {1u, 6u, 5u}) {
        typed += h.msg(KEYMSG_SYSKEYDOWN, KVK_NUMPAD0 + d, KLP_ALTDOWN);
        typed += h.msg(KEYMSG_SYSKEYUP, KVK_NUMPAD0 + d, KLP_ALTDOWN | KLP_UP | KLP_REPEAT);
    }
    // Digits typed under Alt must not leak to the back end, on the press or on the release.
    EXPECT_EQ(typed, "");
    EXPECT_EQ(h.kb.alt_numpad_code, 165);
    // Alt is already up in the key state when its release message arrives, so the message itself
    // has to identify the key.
    h.hold(0);
    EXPECT_EQ(h.msg(KEYMSG_KEYUP, KVK_MENU, KLP_UP | KLP_REPEAT), GetParam().bytes);
    // Cleared, so that the next code starts from nothing.
    EXPECT_EQ(h.kb.alt_numpad_code, 0);
}

// U+00A5 is the single byte A5 in Latin-1 and the pair C2 A5 in UTF-8.
INSTANTIATE_TEST_SUITE_P(Table, AltNumpad,
                         ::testing::Values(AltNumpadCase{"ISO-8859-1:1998 (Latin-1, West Europe)", "\xa5"},
                                           AltNumpadCase{"UTF-8", "\xc2\xa5"}));

TEST(Keyboard, WindowActions)
{
    KeyHarness h;
    struct {
        unsigned vk, mods;
        KeyScroll action;
    } scrolls[] = {
        {KVK_PRIOR, M_SHIFT, KEY_SCROLL_PAGE_UP}, {KVK_PRIOR, M_CTRL | M_SHIFT, KEY_SCROLL_TOP},
        {KVK_PRIOR, M_CTRL, KEY_SCROLL_LINE_UP}, {KVK_NEXT, M_SHIFT, KEY_SCROLL_PAGE_DOWN},
        {KVK_NEXT, M_CTRL | M_SHIFT, KEY_SCROLL_BOTTOM}, {KVK_NEXT, M_CTRL, KEY_SCROLL_LINE_DOWN},
    };
    for (auto &s : scrolls) {
        // Emptied for each row, so that the size check below counts one press and its release. A
        // second entry would mean that the release scrolled too.
        h.keys.scrolls.clear();
        EXPECT_EQ(h.press(s.vk, s.mods, KLP_EXTENDED), "");
        // ASSERT rather than EXPECT, since the next line reads element 0.
        ASSERT_EQ(h.keys.scrolls.size(), 1u);
        EXPECT_EQ(h.keys.scrolls[0], s.action);
    }

    // Starts as true, so the false expected below has to come from the key message.
    bool handled = true;
    EXPECT_EQ(h.press(KVK_F1 + 3, M_ALT, 0, &handled), "");
    EXPECT_FALSE(handled);  // Alt+F4 is the system's
    conf_set_bool(h.conf, CONF_AltSpace, true);
    EXPECT_EQ(h.press(KVK_SPACE, M_ALT, 0, &handled), "");
    // The menu is opened through the host, yet the message is still reported as not handled.
    EXPECT_FALSE(handled);
    EXPECT_EQ(h.keys.menus, 1);
    conf_set_bool(h.conf, CONF_FullScreenOnAltEnter, true);
    EXPECT_EQ(h.press(KVK_RETURN, M_ALT, 0, &handled), "");
    EXPECT_EQ(h.keys.full_screens, 1);
    // Ctrl+Break arrives as KVK_CANCEL. It goes to the host's send_break and puts no bytes in the
    // stream.
    EXPECT_EQ(h.press(KVK_CANCEL, M_CTRL), "");
    EXPECT_EQ(h.keys.breaks, 1);
}

TEST(Keyboard, AutoRepeatOffDropsRepeats)
{
    KeyHarness h;
    // ESC [ ? 8 l turns auto-repeat off and ESC [ ? 8 h turns it on again. Only messages with
    // KLP_REPEAT are affected, so the first press still sends its letter.
    h.feed("\x1b[?8l");
    EXPECT_EQ(h.msg(KEYMSG_KEYDOWN, 'A', 0), "a");
    EXPECT_EQ(h.msg(KEYMSG_KEYDOWN, 'A', KLP_REPEAT), "");
    h.feed("\x1b[?8h");
    EXPECT_EQ(h.msg(KEYMSG_KEYDOWN, 'A', KLP_REPEAT), "a");
}

TEST(Keyboard, UnreadableKeyStateCountsAsAllUp)
{
    KeyHarness h;
    h.keys.readable = false;
    // Shift is marked as held but cannot be read. Shift+Backspace would send \x08, so the \x7f
    // below shows that the array was not used.
    h.keys.ks[KVK_SHIFT] = 0x80;
    EXPECT_EQ(h.msg(KEYMSG_KEYDOWN, KVK_BACK, 0), "\x7f");
}

TEST(Keyboard, CapsLockCyrillic)
{
    KeyHarness h;
    conf_set_bool(h.conf, CONF_CapsLockCyr, true);
    // Bit 0 is the toggle, so Caps Lock is on without being held.
    h.keys.ks[KVK_CAPITAL] = 1;
    std::string got = h.msg(KEYMSG_KEYDOWN, 'F', 0);
    // With Caps Lock on the layout gives 'F', but the translation is expected to start from the
    // lower-case letter.
    char16_t expect = static_cast<char16_t>(cyrillic_caps_translate('f'));
    std::string want;
    term_append_utf8(want, expect);
    EXPECT_EQ(got, want);
    // The expected value comes from the same function as the result, so this guards against a
    // translation that changes nothing.
    EXPECT_NE(expect, u'f');
}

TEST(Keyboard, ClipboardKeys)
{
    KeyHarness h;
    // Value 0: Shift+Insert is an editing key and Ctrl+Shift+V a character.
    EXPECT_EQ(h.press(KVK_INSERT, M_SHIFT, KLP_EXTENDED), "\x1b[2~");
    // V is 86, and 86 - 65 + 1 = 22, which is 0x16; Shift makes no difference.
    EXPECT_EQ(h.press('V', M_CTRL | M_SHIFT), "\x16");
    // Value 1 pastes the terminal's own copy of the last selection.
    conf_set_int(h.conf, CONF_CtrlShiftIns, 1);
    h.feed("hello");
    // A drag from column 0 to column 4 covers the five cells of "hello", the last one included.
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_CLICK, 0, 0, false, false, false);
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_DRAG, 4, 0, false, false, false);
    term_mouse(h.term, MBT_LEFT, MBT_SELECT, MA_RELEASE, 4, 0, false, false, false);
    // Lets anything the selection queued finish before the paste is asked for.
    h.platform.run_callbacks();
    EXPECT_EQ(h.press(KVK_INSERT, M_SHIFT, KLP_EXTENDED), "hello");
}

TEST(CharMessages, SurrogatesPairOnlyWhenAdjacent)
{
    struct {
        // Where an 'a' follows a surrogate the literal is split, because 'a' is a hex digit and
        // would be read as part of the escape.
        std::u16string units;
        std::string bytes;
    } cases[] = {
        {u"\xD83D\xDE00", "\xf0\x9f\x98\x80"},
        {u"a", "a"},
        {u"\xDE00", ""},  // a low surrogate alone is dropped
        // A high surrogate followed by another character is stale: the later low surrogate
        // does not pair with it.
        {u"\xD83D" u"a" u"\xDE00", "a"},
        {u"\xD83D\xDE00\xDE01", "\xf0\x9f\x98\x80"},
        // A newer high surrogate replaces the kept one.
        {u"\xD83C\xD83D\xDE00", "\xf0\x9f\x98\x80"},
    };
    for (auto &c : cases) {
        // A fresh KeyboardState for each case, so a high surrogate left over from one cannot pair
        // in the next.
        KeyHarness h;
        for (char16_t u : c.units)
            key_char_unit(&h.kb, h.term, u);
        h.platform.run_callbacks();
        // D83D and DE00 combine to U+1F600: 0x3D * 0x400 + 0x200 + 0x10000. In UTF-8 that is F0 9F
        // 98 80.
        EXPECT_EQ(h.answers(), c.bytes);
    }
}

TEST(InputMethod, ResultStringAndImeChar)
{
    KeyHarness h;
    // One plain unit, a surrogate pair and a letter: four units but three characters. The length
    // passed below counts units.
    std::u16string s = u"\x65E5\xD83D\xDE00" u"a";
    key_ime_result(h.term, s.data(), static_cast<int>(s.size()));
    h.platform.run_callbacks();
    EXPECT_EQ(h.answers(), "\xe6\x97\xa5\xf0\x9f\x98\x80" "a");
}

}  // namespace
