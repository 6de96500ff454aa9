// Byte sequences of the cursor, function, numeric-keypad and editing keys in each keyboard style.
#include <cstdio>

#include "terminal/terminal.h"

namespace {

// Builds the escape sequence for a key and its modifiers under the terminal's current modes, and
// returns its length. The four formatters, one for each key group, read mode flags and funky_type
// from the Terminal and change nothing in it. The first matching case returns, so the order of the
// tests decides which style wins. buf needs room for 20 bytes, the bound given to snprintf.
// consumed_alt may be null and is only ever set to true, so the caller must clear it beforehand.
enum { FUNKY_TILDE = 0, FUNKY_LINUX = 1, FUNKY_XTERM = 2, FUNKY_VT400 = 3, FUNKY_VT100P = 4,
       FUNKY_SCO = 5, FUNKY_XTERM_216 = 6 };

// Indexed by key number 1 to 20, with slot 0 as filler. The codes skip 16, 22, 27 and 30, so
// adding a constant to the key number would not do.
const int key_number_to_tilde_code[21] = {
    -1, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 31, 32, 33, 34,
};

// Returns 0 when no modifier is held, which callers take to mean that the parameter is left out.
// Otherwise it is the bit sum plus one: Ctrl+Shift gives 4 + 1 + 1 = 6.
int modifier_param(bool shift, bool ctrl, bool alt)
{
    int m = (shift ? 1 : 0) | (alt ? 2 : 0) | (ctrl ? 4 : 0);
    return m ? m + 1 : 0;
}

int put(char *buf, const char *fmt, int a)
{
    return std::snprintf(buf, 20, fmt, a);
}

int put2(char *buf, const char *fmt, int a, int b)
{
    return std::snprintf(buf, 20, fmt, a, b);
}

}  // namespace

int term_format_arrow_key(char *buf, Terminal *term, int xkey, bool shift, bool ctrl, bool alt,
                          bool *consumed_alt)
{
    if (term->vt52_mode)
        return put(buf, "\x1b%c", xkey);
    bool app = term->app_cursor_keys && !term->no_applic_c;
    int param = 0;
    // Type 0 lets Ctrl flip between the application and the normal form, while type 1 computes a
    // modifier parameter instead.
    if (term->sharrows_type == 0) {
        if (ctrl)
            app = !app;
    } else if (term->sharrows_type == 1) {
        param = modifier_param(shift, ctrl, alt);
        if (alt && consumed_alt)
            *consumed_alt = true;
    }
    if (app)
        return put(buf, "\x1bO%c", xkey);
    if (param)
        return put2(buf, "\x1b[1;%d%c", param, xkey);
    return put(buf, "\x1b[%c", xkey);
}

int term_format_function_key(char *buf, Terminal *term, int key_number, bool shift, bool ctrl,
                             bool alt, bool *consumed_alt)
{
    VT_ASSERT(key_number > 0);
    VT_ASSERT(key_number < static_cast<int>(sizeof(key_number_to_tilde_code) / sizeof(int)));
    int funky = term->funky_type;
    // Shift selects the key ten higher and is then used up: Shift+F3 becomes key 13, code 25. Keys
    // 11 and up are left alone, so the number stays within the table.
    if (funky != FUNKY_SCO && funky != FUNKY_XTERM_216 && shift && key_number <= 10) {
        key_number += 10;
        shift = false;
    }
    if (funky == FUNKY_SCO) {
        static const char codes[] = "MNOPQRSTUVWX"
                                    "YZabcdefghij"
                                    "klmnopqrstuv"
                                    "wxyz@[\\]^_`{";
        // The string is four rows of twelve: plain, Shift, Ctrl, and both. Ctrl+F1 is index 24,
        // 'k'; the highest index is 11 + 12 + 24 = 47, the last letter. Keys above 12 use the
        // first column.
        int index = key_number <= 12 ? key_number - 1 : 0;
        if (shift)
            index += 12;
        if (ctrl)
            index += 24;
        return put(buf, "\x1b[%c", codes[index]);
    }
    int code = key_number_to_tilde_code[key_number];
    if ((term->vt52_mode || funky == FUNKY_VT100P) && code >= 11 && code <= 24) {
        // The two subtractions close the gaps at codes 16 and 22, so twelve keys get consecutive
        // characters: 11 gives 'P', 17 gives 'U' and 24 gives '['.
        int letter = code - (code > 15) - (code > 21) + 0x45;
        return put(buf, term->vt52_mode ? "\x1b%c" : "\x1bO%c", letter);
    }
    if (funky == FUNKY_LINUX && code >= 11 && code <= 15)
        return put(buf, "\x1b[[%c", code + 0x36);
    int param = 0;
    if (funky == FUNKY_XTERM_216) {
        param = modifier_param(shift, ctrl, alt);
        if (param && alt && consumed_alt)
            *consumed_alt = true;
    }
    // Codes 11 to 14 map to 'P' to 'S'; higher codes go on to the tilde forms below.
    if ((funky == FUNKY_XTERM || funky == FUNKY_XTERM_216) && code >= 11 && code <= 14) {
        if (term->vt52_mode)
            return put(buf, "\x1b%c", code + 0x50 - 11);
        if (funky == FUNKY_XTERM_216 && param)
            return put2(buf, "\x1b[1;%d%c", param, code + 0x50 - 11);
        return put(buf, "\x1bO%c", code + 0x50 - 11);
    }
    if (funky == FUNKY_XTERM_216 && param)
        return put2(buf, "\x1b[%d;%d~", code, param);
    return put(buf, "\x1b[%d~", code);
}

int term_format_numpad_key(char *buf, Terminal *term, char key, bool shift, bool ctrl)
{
    if (term->nethack_keypad && key >= '1' && key <= '9') {
        char c = "bjnh.lyku"[key - '1'];
        // The '.' of key 5 has no control or capital form. For the letters Ctrl wins over Shift:
        // 'h' & 0x1F is 8.
        if (c != '.') {
            if (ctrl)
                c = static_cast<char>(c & 0x1F);
            else if (shift)
                c = static_cast<char>(c - 'a' + 'A');
        }
        buf[0] = c;
        buf[1] = 0;
        return 1;
    }
    int funky = term->funky_type;
    bool app = term->app_keypad && !term->no_applic_k;
    int xkey = 0;
    // VT400 style sends these four letters even outside application mode; the tilde and Linux
    // styles need it.
    if (funky == FUNKY_VT400 || ((funky == FUNKY_TILDE || funky == FUNKY_LINUX) && app)) {
        switch (key) {
        case 'G': xkey = 'P'; break;
        case '/': xkey = 'Q'; break;
        case '*': xkey = 'R'; break;
        case '-': xkey = 'S'; break;
        default: break;
        }
    }
    if (app && !xkey) {
        switch (key) {
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            xkey = 'p' + (key - '0');
            break;
        case '.': xkey = 'n'; break;
        case '\r': xkey = 'M'; break;
        case '+':
            if (funky == FUNKY_XTERM)
                xkey = shift ? 'l' : 'k';
            else
                xkey = shift ? 'm' : 'l';
            break;
        case '*': if (funky == FUNKY_XTERM) xkey = 'j'; break;
        case '-': if (funky == FUNKY_XTERM) xkey = 'm'; break;
        case '/': if (funky == FUNKY_XTERM) xkey = 'o'; break;
        default: break;
        }
    }
    // Zero tells the caller that the key has no sequence here; buf is untouched.
    if (!xkey)
        return 0;
    // In VT52 mode only the letters P to S go without the question mark.
    if (term->vt52_mode)
        return put(buf, xkey >= 'P' && xkey <= 'S' ? "\x1b%c" : "\x1b?%c", xkey);
    return put(buf, "\x1bO%c", xkey);
}

int term_format_small_keypad_key(char *buf, Terminal *term, int key, bool shift, bool ctrl,
                                 bool alt, bool *consumed_alt)
{
    int code;
    switch (key) {
    case SKK_HOME: code = 1; break;
    case SKK_INSERT: code = 2; break;
    case SKK_DELETE: code = 3; break;
    case SKK_END: code = 4; break;
    case SKK_PGUP: code = 5; break;
    case SKK_PGDN: code = 6; break;
    default: consistency_stop("false && \"bad small keypad key enum value\"");
    }
    int funky = term->funky_type;
    if (funky == FUNKY_VT400) {
        // Swaps the numbering for this style: Home 1 becomes 2, Insert 2 becomes 1, and Page Up 5
        // becomes 3.
        static const int remap[7] = {0, 2, 1, 4, 5, 3, 6};
        code = remap[code];
    }
    if (term->vt52_mode)
        return put(buf, "\x1b%c", " HLMEIG"[code]);
    if (funky == FUNKY_SCO) {
        switch (key) {
        case SKK_DELETE:
            buf[0] = 0x7F;
            buf[1] = 0;
            return 1;
        case SKK_HOME: return put(buf, "\x1b[%c", 'H');
        case SKK_INSERT: return put(buf, "\x1b[%c", 'L');
        case SKK_END: return put(buf, "\x1b[%c", 'F');
        case SKK_PGUP: return put(buf, "\x1b[%c", 'I');
        default: return put(buf, "\x1b[%c", 'G');
        }
    }
    // Neither format has a conversion, so the 0 is ignored.
    if (term->rxvt_homeend && (code == 1 || code == 4))
        return put(buf, code == 1 ? "\x1b[H" : "\x1bOw", 0);
    if (funky == FUNKY_XTERM_216) {
        int param = modifier_param(shift, ctrl, alt);
        if (param) {
            if (alt && consumed_alt)
                *consumed_alt = true;
            return put2(buf, "\x1b[%d;%d~", code, param);
        }
    }
    return put(buf, "\x1b[%d~", code);
}
