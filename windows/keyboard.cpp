// Key messages to session input: fixed keys, the encoders' key families, compose, Alt prefix,
// AltGr, Alt+keypad codes and the Caps Lock Cyrillic switch.
#include "windows/keyboard.h"

#include <cstring>

#include "terminal/terminal.h"
#include "utils/charset.h"
#include "utils/conf.h"

namespace {

// The high bit of a key state byte means held down. The low bit is the toggle state, tested
// separately for Caps Lock and Num Lock.
bool down(const unsigned char *ks, unsigned vk) { return (ks[vk] & 0x80) != 0; }

bool is_press(unsigned message) { return message == KEYMSG_KEYDOWN || message == KEYMSG_SYSKEYDOWN; }

bool is_high(char16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool is_low(char16_t u) { return u >= 0xDC00 && u < 0xE000; }

bool takes_unicode(Terminal *term)
{
    // When this is false, an Alt+keypad code is sent as one byte instead of a UTF-16 unit.
    return term->utf8_mode || (term->ucsdata && (term->ucsdata->line_codepage == CODEPAGE_UTF8 ||
                                                  term->ucsdata->font_is_dbcs));
}

void send_units(Terminal *term, const char16_t *u, int n)
{
    term_keyinputw(term, u, n);
}

// The keypad key's character, or 0.
char keypad_char(unsigned vk, uint32_t lparam)
{
    // KVK_NUMPAD0 + 7 gives '7'.
    if (vk >= KVK_NUMPAD0 && vk <= KVK_NUMPAD0 + 9)
        return static_cast<char>('0' + (vk - KVK_NUMPAD0));
    switch (vk) {
    case KVK_DECIMAL: return '.';
    case KVK_ADD: return '+';
    case KVK_SUBTRACT: return '-';
    case KVK_MULTIPLY: return '*';
    case KVK_DIVIDE: return '/';
    case KVK_EXECUTE: return 'G';
    // Both Enter keys share one key code; the extended flag marks the keypad's, and the main one
    // gives 0.
    case KVK_RETURN: return (lparam & KLP_EXTENDED) ? '\r' : 0;
    default: return 0;
    }
}

int small_keypad_code(unsigned vk)
{
    switch (vk) {
    case KVK_HOME: return SKK_HOME;
    case KVK_END: return SKK_END;
    case KVK_INSERT: return SKK_INSERT;
    case KVK_DELETE: return SKK_DELETE;
    case KVK_PRIOR: return SKK_PGUP;
    case KVK_NEXT: return SKK_PGDN;
    default: return -1;
    }
}

int arrow_code(unsigned vk)
{
    switch (vk) {
    case KVK_UP: return 'A';
    case KVK_DOWN: return 'B';
    case KVK_RIGHT: return 'C';
    case KVK_LEFT: return 'D';
    // KVK_CLEAR is the keypad's 5 with Num Lock off, handled here along with the arrows.
    case KVK_CLEAR: return 'G';
    default: return -1;
    }
}

// An encoder's answer written after the optional ESC prefix; the prefix goes when the encoder
// carried Alt in a modifier parameter.
int encoded(char *buf, char *p, int n, bool consumed_alt)
{
    // The ESC at buf[0] is overwritten when Alt is already in the sequence, so Alt is not reported
    // twice. With n = 5 the result is 5 bytes instead of 6. The ranges overlap, hence memmove.
    if (consumed_alt && p != buf) {
        std::memmove(buf, p, static_cast<size_t>(n));
        return n;
    }
    return static_cast<int>(p - buf) + n;
}

// Stores a terminated string and returns -2, which makes key_message pass -1 as the length instead
// of a count. An ESC already placed before p stays in front.
int dedicated(char *p, char c)
{
    p[0] = c;
    p[1] = 0;
    return -2;
}

// The character path: the key through the layout, composition, Alt+keypad codes.
int character_path(KeyboardState *kb, Terminal *term, Conf *conf, KeyHost *host, unsigned message,
                   unsigned vk, uint32_t lparam, unsigned char *ks, bool left_alt)
{
    bool cyrillic = false;
    if ((ks[KVK_CAPITAL] & 1) && conf_get_bool(conf, CONF_CapsLockCyr)) {
        // With Caps Lock cleared the layout gives its uncapitalised characters, and the switch is
        // applied afterwards by cyrillic_caps_translate. Left Alt turns the translation off, so
        // Alt combinations keep their Latin letters.
        ks[KVK_CAPITAL] = 0;
        cyrillic = !left_alt;
    }
    char16_t units[3];
    int n = host->vt->to_unicode(host, vk, lparam, ks, units, 3);
    if (n <= 0) {
        // A lone Alt that yields no character is swallowed unless CONF_AltOnly passes it on to the
        // system.
        if (vk == KVK_MENU)
            return conf_get_bool(conf, CONF_AltOnly) ? -1 : 0;
        return -1;
    }
    // The buffer holds three units, so a larger count must not be followed.
    if (n > 3)
        n = 3;
    for (int i = 0; i < n; i++) {
        char16_t u = units[i];
        // State 2 waits for the first character and state 3 for the second; both must lie in 0x20
        // to 0x7F. The first is stored and nothing is sent yet.
        if (kb->compose_state == 2 && u >= 0x20 && u <= 0x7F) {
            kb->compose_first = u;
            kb->compose_state = 3;
            continue;
        }
        if (kb->compose_state == 3 && u >= 0x20 && u <= 0x7F) {
            kb->compose_state = 0;
            int c = compose_lookup(kb->compose_first, u);
            // An unknown pair beeps and drops both characters, along with any units left from this
            // key.
            if (c < 0) {
                host->vt->beep(host);
                return 0;
            }
            char16_t out[2];
            int len = 1;
            // Characters above the 16-bit range go out as a surrogate pair: 0x1F600 less 0x10000
            // is 0xF600, giving 0xD83D and 0xDE00.
            if (c >= 0x10000) {
                out[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                out[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                len = 2;
            } else {
                out[0] = static_cast<char16_t>(c);
            }
            send_units(term, out, len);
            host->vt->hide_pointer(host);
            continue;
        }
        // A character outside the range cancels the composition and is then sent normally.
        if (kb->compose_state == 2 || kb->compose_state == 3)
            kb->compose_state = 0;

        // A pair produced by one key goes out together.
        int len = 1;
        if (is_high(u) && i + 1 < n && is_low(units[i + 1]))
            len = 2;
        if (!is_press(message)) {
            // Releasing Alt ends a keypad code: digits 6 and 5 have built up 65, which goes out as
            // 'A'. The code replaces whatever the layout returned, and is cleared for the next
            // entry.
            if (kb->alt_numpad_code) {
                if (takes_unicode(term)) {
                    char16_t c = static_cast<char16_t>(kb->alt_numpad_code);
                    send_units(term, &c, 1);
                } else {
                    char b = static_cast<char>(kb->alt_numpad_code);
                    term_keyinput(term, -1, &b, 1);
                }
                kb->alt_numpad_code = 0;
            } else {
                send_units(term, units + i, len);
            }
        } else {
            // This path sends its own ESC, because the one translate_key put in buf is dropped
            // when it returns 0.
            if (left_alt)
                term_keyinput(term, -1, "\x1b", 1);
            if (cyrillic && u < 0x80) {
                char16_t c = static_cast<char16_t>(cyrillic_caps_translate(u));
                send_units(term, &c, 1);
            } else {
                send_units(term, units + i, len);
            }
        }
        // Skips the low half of a pair already sent.
        i += len - 1;
        host->vt->hide_pointer(host);
    }
    return 0;
}

}  // namespace

// Stages run in order and the first that claims the key returns; a mapping made early, such as Num
// Lock to KVK_EXECUTE, is seen by all later ones. A positive result is a byte count in buf, -2 a
// terminated string in buf, 0 a key fully handled here, and -1 a key left to the system. Counted
// results may hold a zero byte.
int translate_key(KeyboardState *kb, Terminal *term, Conf *conf, KeyHost *host, unsigned message,
                  unsigned vk, uint32_t lparam, char *buf)
{
    int funky = conf_get_int(conf, CONF_LinuxFunctionKeys);
    bool no_app_keys = conf_get_bool(conf, CONF_NoApplicationKeys);
    bool ctrl_alt_keys = conf_get_bool(conf, CONF_CtrlAltKeys);
    bool nethack = conf_get_bool(conf, CONF_NetHackKeypad);
    bool press = is_press(message);
    bool fresh = press && !(lparam & KLP_REPEAT);
    bool extended = (lparam & KLP_EXTENDED) != 0;

    unsigned char ks[256];
    if (host->vt->get_keystate(host, ks)) {
        // Right Alt arrives as KVK_MENU with the extended flag. Copying its state to KVK_RMENU, on
        // press and release alike, lets later tests tell it from left Alt.
        if (vk == KVK_MENU && extended)
            ks[KVK_RMENU] = ks[KVK_MENU];
        if (funky == 3 || ((funky == 0 || funky == 1) && term->app_keypad && !no_app_keys)) {
            if (vk == KVK_NUMLOCK && !down(ks, KVK_SHIFT)) {
                vk = KVK_EXECUTE;
                // Keep the lock state as it was: the key is the keypad's PF1 here.
                if (fresh)
                    ks[KVK_NUMLOCK] ^= 1;
            }
        }
        host->vt->set_keystate(host, ks);
    } else {
        // Without a key state every modifier and lock reads as off.
        std::memset(ks, 0, sizeof(ks));
    }

    // 2. The host turned auto-repeat off.
    if (term->autorepeat_off && press && (lparam & KLP_REPEAT))
        return 0;

    // Shift is 1, Ctrl is 2 and both together 3. It is taken before the Alt handling, so the
    // changes to ks below do not affect it.
    int shift_state = (down(ks, KVK_SHIFT) ? 1 : 0) | (down(ks, KVK_CONTROL) ? 2 : 0);

    // 3. Alt, AltGr and Ctrl+Alt.
    bool left_alt = false;
    if ((lparam & KLP_ALTDOWN) && !down(ks, KVK_RMENU)) {
        if (down(ks, KVK_CONTROL)) {
            if (ctrl_alt_keys) {
                // Clearing Alt keeps the layout from reading Ctrl+Alt as AltGr; the Alt then
                // becomes an ESC prefix.
                ks[KVK_MENU] = 0;
                left_alt = true;
            } else {
                // Ctrl+Alt is treated as AltGr, so the key takes the character path with no ESC
                // prefix.
                ks[KVK_RMENU] = 0x80;
            }
        } else {
            left_alt = true;
        }
    }
    bool altgr = down(ks, KVK_RMENU);

    // 4. The compose key.
    if (kb->compose_state == 0) {
        if (conf_get_bool(conf, CONF_ComposeKey))
            kb->compose_key = KVK_MENU;
        else if (vk == KVK_APPS)
            kb->compose_key = KVK_APPS;
        else
            kb->compose_key = COMPOSE_NO_KEY;
    }
    bool is_compose = kb->compose_key == KVK_APPS ? vk == KVK_APPS
                      : kb->compose_key == KVK_MENU ? (vk == KVK_MENU && extended)
                                                    : false;
    // A fresh press gives state 1 and its release state 2. A repeat while the key is held goes
    // back to 0, and so does pressing it again during a composition.
    if (is_compose) {
        if (kb->compose_state == 0)
            kb->compose_state = fresh ? 1 : 0;
        else if (kb->compose_state == 1)
            kb->compose_state = !press ? 2 : 0;
        else
            kb->compose_state = 0;
    } else if (kb->compose_state == 1 && vk != KVK_CONTROL) {
        kb->compose_state = 0;
    }
    // Left Alt abandons a composition that is waiting for characters.
    if (left_alt && kb->compose_state >= 2)
        kb->compose_state = 0;

    // 5. The numeric keypad's own keys read as keypad keys.
    if (!extended) {
        bool app_keypad = term->app_keypad && !no_app_keys && funky != 2;
        // With Num Lock off the keypad sends navigation codes without the extended flag, so
        // KVK_HOME here is the keypad's 7. They become digits for Alt codes, the application
        // keypad, NetHack mode and compositions; otherwise they stay navigation keys.
        if (left_alt || app_keypad || funky == 3 || nethack || kb->compose_state) {
            unsigned mapped = 0;
            switch (vk) {
            case KVK_CLEAR: mapped = KVK_NUMPAD0 + 5; break;
            case KVK_PRIOR: mapped = KVK_NUMPAD0 + 9; break;
            case KVK_NEXT: mapped = KVK_NUMPAD0 + 3; break;
            case KVK_END: mapped = KVK_NUMPAD0 + 1; break;
            case KVK_HOME: mapped = KVK_NUMPAD0 + 7; break;
            case KVK_LEFT: mapped = KVK_NUMPAD0 + 4; break;
            case KVK_UP: mapped = KVK_NUMPAD0 + 8; break;
            case KVK_RIGHT: mapped = KVK_NUMPAD0 + 6; break;
            case KVK_DOWN: mapped = KVK_NUMPAD0 + 2; break;
            case KVK_INSERT: mapped = KVK_NUMPAD0; break;
            case KVK_DELETE: mapped = KVK_DECIMAL; break;
            default: break;
            }
            if (mapped) {
                vk = mapped;
                // With Num Lock on, these arrive so only while Shift is held.
                if (ks[KVK_NUMLOCK] & 1)
                    shift_state |= 1;
            }
        }
    }

    // 6. Releases, AltGr and compositions take the character path.
    if (!press || altgr || kb->compose_state)
        return character_path(kb, term, conf, host, message, vk, lparam, ks, left_alt);

    char *p = buf;
    // buf now starts with ESC and p points past it, so lengths are counted from buf. Returns of 0
    // or -1 discard it.
    if (left_alt)
        *p++ = '\x1b';

    // 7. Scrollback and clipboard keys.
    if (vk == KVK_PRIOR && (shift_state & 1)) {
        host->vt->scroll(host, shift_state == 3 ? KEY_SCROLL_TOP : KEY_SCROLL_PAGE_UP);
        return 0;
    }
    if (vk == KVK_PRIOR && shift_state == 2) {
        host->vt->scroll(host, KEY_SCROLL_LINE_UP);
        return 0;
    }
    if (vk == KVK_NEXT && (shift_state & 1)) {
        host->vt->scroll(host, shift_state == 3 ? KEY_SCROLL_BOTTOM : KEY_SCROLL_PAGE_DOWN);
        return 0;
    }
    if (vk == KVK_NEXT && shift_state == 2) {
        host->vt->scroll(host, KEY_SCROLL_LINE_DOWN);
        return 0;
    }
    static const int system_clip[1] = {CLIP_SYSTEM};
    int ins = conf_get_int(conf, CONF_CtrlShiftIns);
    // Copying needs setting 2, while pasting also works with 1, from the local clipboard.
    if (vk == KVK_INSERT && shift_state == 2 && ins == 2) {
        term_copy_to_clipboards(term, system_clip, 1);
        return 0;
    }
    if (vk == KVK_INSERT && shift_state == 1 && (ins == 1 || ins == 2)) {
        term_request_paste(term, ins == 1 ? CLIP_LOCAL : CLIP_SYSTEM);
        return 0;
    }
    int cv = conf_get_int(conf, CONF_CtrlShiftCV);
    if (vk == 'C' && shift_state == 3 && cv == 2) {
        term_copy_to_clipboards(term, system_clip, 1);
        return 0;
    }
    if (vk == 'V' && shift_state == 3 && (cv == 1 || cv == 2)) {
        term_request_paste(term, cv == 1 ? CLIP_LOCAL : CLIP_SYSTEM);
        return 0;
    }

    // 8. Alt keys the system may own.
    if (left_alt) {
        if (vk == 0x73 /* F4 */ && conf_get_bool(conf, CONF_AltF4))
            return -1;
        if (vk == KVK_SPACE && conf_get_bool(conf, CONF_AltSpace)) {
            host->vt->system_menu(host);
            return -1;
        }
        if (vk == KVK_RETURN && conf_get_bool(conf, CONF_FullScreenOnAltEnter) &&
            conf_get_int(conf, CONF_LockSize) != 1) {
            // A held Alt+Enter would otherwise flip full screen on every repeat.
            if (!(lparam & KLP_REPEAT))
                host->vt->toggle_full_screen(host);
            return -1;
        }
    }

    // 9. Fixed keys.
    bool bksp_del = conf_get_bool(conf, CONF_BackspaceIsDelete);
    switch (vk) {
    case KVK_PAUSE:
        if (shift_state == 2) {
            // Ctrl+Pause switches the application keypad by hand and sends nothing.
            term->app_keypad = !term->app_keypad;
            return 0;
        }
        return dedicated(p, 0x1A);
    case KVK_BACK:
        // Shift swaps the two codes: when plain Backspace sends 0x7F, Shift+Backspace sends 0x08,
        // and the reverse.
        if (shift_state == 0)
            return dedicated(p, bksp_del ? 0x7F : 0x08);
        if (shift_state == 1)
            return dedicated(p, bksp_del ? 0x08 : 0x7F);
        break;
    case KVK_TAB:
        if (shift_state == 1) {
            std::memcpy(p, "\x1b[Z", 3);
            return static_cast<int>(p - buf) + 3;
        }
        break;
    case KVK_CANCEL:
        if (shift_state == 2) {
            host->vt->send_break(host);
            return 0;
        }
        break;
    case KVK_SPACE:
        // Ctrl+Space sends a zero byte, so it must return a count: a terminated string would be
        // empty.
        if (shift_state == 2 || shift_state == 3) {
            *p++ = shift_state == 2 ? '\0' : '\xA0';
            return static_cast<int>(p - buf);
        }
        break;
    case KVK_OEM_MINUS:
    case KVK_OEM_2:
        if (shift_state == 2) {
            *p++ = 0x1F;
            return static_cast<int>(p - buf);
        }
        break;
    case KVK_OEM_8:
    case KVK_OEM_5:
        if (shift_state == 2) {
            *p++ = 0x1C;
            return static_cast<int>(p - buf);
        }
        break;
    case KVK_OEM_7:
        if (shift_state == 3) {
            *p++ = 0x1E;
            return static_cast<int>(p - buf);
        }
        break;
    default:
        // The table is indexed from '2': Ctrl+3 takes entry 1, 0x1B, and Ctrl+8 the last, 0x7F.
        if (vk >= '2' && vk <= '8' && shift_state == 2) {
            static const char ctrl_digit[7] = {0x00, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x7F};
            *p++ = ctrl_digit[vk - '2'];
            return static_cast<int>(p - buf);
        }
        break;
    }

    // 10. Key families.
    bool shift = (shift_state & 1) != 0, ctrl = (shift_state & 2) != 0;
    bool consumed = false;
    bool to_return = vk == KVK_RETURN && !extended;
    if (char kc = keypad_char(vk, lparam)) {
        if (left_alt) {
            // Digits build a decimal number that character_path sends when Alt is released: 6 then
            // 5 gives 6 * 10 + 5 = 65. Any other keypad key starts it over.
            if (kc >= '0' && kc <= '9')
                kb->alt_numpad_code = kb->alt_numpad_code * 10 + (kc - '0');
            else
                kb->alt_numpad_code = 0;
            return character_path(kb, term, conf, host, message, vk, lparam, ks, left_alt);
        }
        int n = term_format_numpad_key(p, term, kc, shift, ctrl);
        if (n > 0)
            return static_cast<int>(p - buf) + n;
        // When the encoder has nothing for the key, keypad Enter falls through to act like the
        // main Enter; the others become ordinary characters.
        if (kc != '\r')
            return character_path(kb, term, conf, host, message, vk, lparam, ks, left_alt);
        to_return = true;
    }
    if (vk >= KVK_F1 && vk <= KVK_F20) {
        // Function keys are numbered from 1, so KVK_F1 gives 1 and KVK_F20 gives 20.
        int n = term_format_function_key(p, term, static_cast<int>(vk - KVK_F1 + 1), shift, ctrl,
                                         left_alt, &consumed);
        return encoded(buf, p, n, consumed);
    }
    int skk = small_keypad_code(vk);
    // With Ctrl these keys match no family and end on the character path.
    if (skk >= 0 && !ctrl) {
        int n = term_format_small_keypad_key(p, term, skk, shift, false, left_alt, &consumed);
        return encoded(buf, p, n, consumed);
    }
    int xkey = arrow_code(vk);
    if (xkey >= 0) {
        int n = term_format_arrow_key(p, term, xkey, shift, ctrl, left_alt, &consumed);
        return encoded(buf, p, n, consumed);
    }
    if (to_return) {
        // Newline mode adds the line feed to an unshifted Enter only; with Shift or Ctrl a lone CR
        // is sent.
        if (shift_state == 0 && term->newline_mode) {
            *p++ = '\r';
            *p++ = '\n';
            return static_cast<int>(p - buf);
        }
        return dedicated(p, '\r');
    }

    // 11. Everything else is a character.
    return character_path(kb, term, conf, host, message, vk, lparam, ks, left_alt);
}

// False tells the caller that the key was not used and the system may have it. A result of 0 needs
// no further input but still counts as used.
bool key_message(KeyboardState *kb, Terminal *term, Conf *conf, KeyHost *host, unsigned message,
                 unsigned vk, uint32_t lparam)
{
    char buf[KEY_BUFFER_SIZE];
    int r = translate_key(kb, term, conf, host, message, vk, lparam, buf);
    if (r == -1)
        return false;
    if (r > 0) {
        term_keyinput(term, -1, buf, r);
        host->vt->hide_pointer(host);
    } else if (r == -2) {
        term_keyinput(term, -1, buf, -1);
        host->vt->hide_pointer(host);
    }
    return true;
}

// Joins surrogate halves that arrive in separate calls. A high half waits for the next unit; if
// that is not a low half, the high half is dropped, and a low half without a partner is dropped
// too.
void key_char_unit(KeyboardState *kb, Terminal *term, char16_t unit)
{
    if (is_high(unit)) {
        kb->pending_high_surrogate = unit;
        return;
    }
    char16_t high = kb->pending_high_surrogate;
    // A kept high surrogate pairs only with the unit that comes right after it.
    kb->pending_high_surrogate = 0;
    if (is_low(unit)) {
        if (high) {
            char16_t pair[2] = {high, unit};
            term_keyinputw(term, pair, 2);
        }
        return;
    }
    term_keyinputw(term, &unit, 1);
}

void key_ime_result(Terminal *term, const char16_t *text, int len)
{
    for (int i = 0; i < len; i++) {
        // Keeps a pair in one call so it is not split; an unpaired half is sent alone.
        if (is_high(text[i]) && i + 1 < len && is_low(text[i + 1])) {
            term_keyinputw(term, text + i, 2);
            i++;
        } else {
            term_keyinputw(term, text + i, 1);
        }
    }
}

void key_ime_char(KeyboardState *kb, Terminal *term, unsigned wparam)
{
    unsigned char b[2];
    // A two-byte character carries its first byte in the high half: 0x82A0 is sent as 0x82, then
    // 0xA0, in the keyboard's code page.
    if (wparam & 0xFF00) {
        b[0] = static_cast<unsigned char>(wparam >> 8);
        b[1] = static_cast<unsigned char>(wparam);
        term_keyinput(term, kb->keyboard_codepage, b, 2);
    } else {
        b[0] = static_cast<unsigned char>(wparam);
        term_note_keypress(term);
        term_keyinput(term, kb->keyboard_codepage, b, 1);
    }
}
