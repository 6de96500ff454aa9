// A real terminal with a recording back end, and a fake keyboard host: the keyboard state the
// test sets, a small US layout, and the window actions it records.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/terminal/term_fixture.h"
#include "windows/keyboard.h"

// M_ALTGR is a bit of its own because hold() turns it into Control, Alt and right Alt together,
// while M_CTRL | M_ALT leaves the right Alt entry up.
enum : unsigned { M_SHIFT = 1, M_CTRL = 2, M_ALT = 4, M_ALTGR = 8 };

// The key code gets only a KeyHost pointer, and of() casts it back to the whole fake, so host has
// to stay the first member.
struct FakeKeyHost {
    KeyHost host;
    // Indexed by virtual key: 0x80 means held, and bit 0 is the toggle of a lock key.
    unsigned char ks[256] = {};
    // When false, vget reports failure and leaves the caller's buffer untouched.
    bool readable = true;
    std::vector<KeyScroll> scrolls;
    int menus = 0, full_screens = 0, breaks = 0, beeps = 0, hidden = 0;
    // Layout: vk and keyboard state to units; the default is a small US layout.
    std::function<int(unsigned vk, uint32_t lparam, const unsigned char *ks, char16_t *out)> layout;

    static FakeKeyHost *of(KeyHost *h) { return reinterpret_cast<FakeKeyHost *>(h); }
    static bool vget(KeyHost *h, unsigned char s[256])
    {
        if (!of(h)->readable)
            return false;
        std::memcpy(s, of(h)->ks, 256);
        return true;
    }
    static void vset(KeyHost *h, const unsigned char s[256]) { std::memcpy(of(h)->ks, s, 256); }
    static int vuni(KeyHost *h, unsigned vk, uint32_t lp, const unsigned char *s, char16_t *out, int)
    {
        return of(h)->layout(vk, lp, s, out);
    }
    static void vscroll(KeyHost *h, KeyScroll a) { of(h)->scrolls.push_back(a); }
    static void vmenu(KeyHost *h) { of(h)->menus++; }
    static void vfull(KeyHost *h) { of(h)->full_screens++; }
    static void vbreak(KeyHost *h) { of(h)->breaks++; }
    static void vbeep(KeyHost *h) { of(h)->beeps++; }
    static void vhide(KeyHost *h) { of(h)->hidden++; }

    // Returns how many units were written to out, 0 for none. Releases give nothing, so a press
    // with its release yields one character.
    static int us_layout(unsigned vk, uint32_t lp, const unsigned char *s, char16_t *out)
    {
        if (lp & KLP_UP)
            return 0;
        bool shift = s[KVK_SHIFT] & 0x80, ctrl = s[KVK_CONTROL] & 0x80, alt = s[KVK_MENU] & 0x80;
        if (vk >= 'A' && vk <= 'Z') {
            if (ctrl && !alt) {
                // Ctrl+C: 67 - 65 + 1 = 3.
                out[0] = static_cast<char16_t>(vk - 'A' + 1);
                return 1;
            }
            if (ctrl && alt)  // the layout has no AltGr characters on letters
                return 0;
            // Caps Lock inverts Shift for letters, so both together give lower case. Adding 32
            // turns 'A' (65) into 'a' (97).
            bool upper = shift != ((s[KVK_CAPITAL] & 1) != 0);
            out[0] = static_cast<char16_t>(upper ? vk : vk + 32);
            return 1;
        }
        if (vk >= '0' && vk <= '9') {
            // The string is indexed by digit, so Shift+2 picks '@'. Ctrl is ignored here.
            out[0] = static_cast<char16_t>(shift ? ")!@#$%^&*("[vk - '0'] : vk);
            return 1;
        }
        // With Alt held the keypad digits give no character, which leaves them to entry of a code
        // by number.
        if (vk >= KVK_NUMPAD0 && vk <= KVK_NUMPAD0 + 9 && !alt) {
            out[0] = static_cast<char16_t>('0' + vk - KVK_NUMPAD0);
            return 1;
        }
        switch (vk) {
        case KVK_SPACE: out[0] = ' '; return 1;
        case KVK_TAB: out[0] = '\t'; return 1;
        case KVK_BACK: out[0] = 8; return 1;
        case KVK_ADD: out[0] = '+'; return 1;
        case KVK_MULTIPLY: out[0] = '*'; return 1;
        case KVK_SUBTRACT: out[0] = '-'; return 1;
        case KVK_DIVIDE: out[0] = '/'; return 1;
        case KVK_DECIMAL: out[0] = '.'; return 1;
        default: return 0;
        }
    }

    FakeKeyHost()
    {
        // One table serves every fake, since all state is reached through the host pointer.
        static const KeyHostVtable vt = {
    .get_keystate = vget,
    .set_keystate = vset,
    .to_unicode = vuni,
    .scroll = vscroll,
    .system_menu = vmenu,
    .toggle_full_screen = vfull,
    .send_break = vbreak,
    .beep = vbeep,
    .hide_pointer = vhide,
};
        host.vt = &vt;
        layout = us_layout;
    }
};

struct KeyHarness : TermHarness {
    KeyboardState kb;
    FakeKeyHost keys;

    explicit KeyHarness(const char *codepage = "UTF-8") : TermHarness(80, 24, codepage) {}

    void set_style(int funky)
    {
        // The terminal was built before this change, so it is handed the settings again.
        conf_set_int(conf, CONF_LinuxFunctionKeys, funky);
        term_reconfig(term, conf);
    }
    // Overwrites just these four entries; lock toggles keep their value. AltGr appears as Control
    // plus right Alt, the way Windows reports it.
    void hold(unsigned mods)
    {
        keys.ks[KVK_SHIFT] = (mods & M_SHIFT) ? 0x80 : 0;
        keys.ks[KVK_CONTROL] = (mods & (M_CTRL | M_ALTGR)) ? 0x80 : 0;
        keys.ks[KVK_MENU] = (mods & (M_ALT | M_ALTGR)) ? 0x80 : 0;
        keys.ks[KVK_RMENU] = (mods & M_ALTGR) ? 0x80 : 0;
    }
    // One message; returns what reached the back end.
    std::string msg(unsigned message, unsigned vk, uint32_t lparam, bool *handled = nullptr)
    {
        bool h = key_message(&kb, term, conf, &keys.host, message, vk, lparam);
        if (handled)
            *handled = h;
        // Pending callbacks run before the answers are read, so that output they deliver counts
        // for this message.
        platform.run_callbacks();
        return answers();
    }
    // A press with the given modifiers held, then its release; returns what reached the back end.
    std::string press(unsigned vk, unsigned mods = 0, uint32_t extra = 0, bool *handled = nullptr)
    {
        hold(mods);
        // Alt alone arrives as a system key message, but with AltGr Control is down too and
        // Windows sends the plain one. Both carry the Alt flag.
        uint32_t lp = extra | ((mods & (M_ALT | M_ALTGR)) ? uint32_t(KLP_ALTDOWN) : 0u);
        unsigned down = (mods & M_ALT) ? unsigned(KEYMSG_SYSKEYDOWN) : unsigned(KEYMSG_KEYDOWN);
        unsigned up = (mods & M_ALT) ? unsigned(KEYMSG_SYSKEYUP) : unsigned(KEYMSG_KEYUP);
        std::string s = msg(down, vk, lp, handled);
        // The modifiers are still held during the release, and its bytes are added to the result;
        // handled reflects the press alone. KLP_REPEAT is set because the key was down before.
        s += msg(up, vk, lp | KLP_UP | KLP_REPEAT);
        hold(0);
        return s;
    }
};
