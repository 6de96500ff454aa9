// The terminal window's keyboard translation, free of Win32 calls: a key message (message,
// virtual key, lParam) with the keyboard state becomes bytes for the session or a window action.
// The window supplies its system services through KeyHost.
#pragma once

#include <cstdint>

struct Terminal;
struct Conf;

// Message numbers and virtual keys the translation knows (the values of the Win32 headers).
enum : unsigned {
    KEYMSG_KEYDOWN = 0x100,
    KEYMSG_KEYUP = 0x101,
    KEYMSG_SYSKEYDOWN = 0x104,
    KEYMSG_SYSKEYUP = 0x105,
};
enum : unsigned {
    KVK_CANCEL = 0x03, KVK_BACK = 0x08, KVK_TAB = 0x09, KVK_CLEAR = 0x0C, KVK_RETURN = 0x0D,
    KVK_SHIFT = 0x10, KVK_CONTROL = 0x11, KVK_MENU = 0x12, KVK_PAUSE = 0x13, KVK_CAPITAL = 0x14,
    KVK_SPACE = 0x20, KVK_PRIOR = 0x21, KVK_NEXT = 0x22, KVK_END = 0x23, KVK_HOME = 0x24,
    KVK_LEFT = 0x25, KVK_UP = 0x26, KVK_RIGHT = 0x27, KVK_DOWN = 0x28, KVK_EXECUTE = 0x2B,
    KVK_INSERT = 0x2D, KVK_DELETE = 0x2E, KVK_APPS = 0x5D, KVK_NUMPAD0 = 0x60,
    KVK_MULTIPLY = 0x6A, KVK_ADD = 0x6B, KVK_SUBTRACT = 0x6D, KVK_DECIMAL = 0x6E,
    KVK_DIVIDE = 0x6F, KVK_F1 = 0x70, KVK_F20 = 0x83, KVK_NUMLOCK = 0x90, KVK_LSHIFT = 0xA0,
    KVK_RMENU = 0xA5, KVK_OEM_5 = 0xDC, KVK_OEM_7 = 0xDE, KVK_OEM_8 = 0xDF,
    KVK_OEM_MINUS = 0xBD, KVK_OEM_2 = 0xBF, KVK_PROCESSKEY = 0xE5, KVK_PACKET = 0xE7,
};
// Bits of a key message's lParam.
enum : uint32_t {
    KLP_EXTENDED = 1u << 24,
    KLP_ALTDOWN = 1u << 29,
    KLP_REPEAT = 1u << 30,
    KLP_UP = 1u << 31,
};

// The compose key's "no key" value.
enum { COMPOSE_NO_KEY = 0x100 };

// The keyboard fields of a terminal window.
struct KeyboardState {
    int compose_state = 0;
    int compose_key = COMPOSE_NO_KEY;
    char16_t compose_first = 0;
    int alt_numpad_code = 0;
    int keyboard_codepage = 0;
    char16_t pending_high_surrogate = 0;
};

// Scroll actions the translation asks of the window's scroll bar.
enum KeyScroll {
    KEY_SCROLL_PAGE_UP, KEY_SCROLL_PAGE_DOWN, KEY_SCROLL_LINE_UP, KEY_SCROLL_LINE_DOWN,
    KEY_SCROLL_TOP, KEY_SCROLL_BOTTOM,
};

struct KeyHost;
struct KeyHostVtable {
    // The keyboard state (256 entries: 0x80 down, 0x01 toggled); false when it cannot be read.
    bool (*get_keystate)(KeyHost *h, unsigned char state[256]);
    void (*set_keystate)(KeyHost *h, const unsigned char state[256]);
    // The key translated with the keyboard state and layout: up to cap UTF-16 units (a count of
    // 0 or less: nothing came out).
    int (*to_unicode)(KeyHost *h, unsigned vk, uint32_t lparam, const unsigned char state[256],
                      char16_t *out, int cap);
    void (*scroll)(KeyHost *h, KeyScroll action);
    void (*system_menu)(KeyHost *h);       // SC_KEYMENU to the window
    void (*toggle_full_screen)(KeyHost *h);
    void (*send_break)(KeyHost *h);        // the back end's Break, when there is a back end
    void (*beep)(KeyHost *h);              // the warning beep
    void (*hide_pointer)(KeyHost *h);
};
struct KeyHost {
    const KeyHostVtable *vt;
};

// The result buffer: the longest answer is an ESC prefix and an encoder's sequence.
enum { KEY_BUFFER_SIZE = 64 };

// -1 not handled (default processing), 0 handled, n > 0 bytes of buf to send as typed input,
// -2 buf holds a NUL-terminated dedicated key.
int translate_key(KeyboardState *kb, Terminal *term, Conf *conf, KeyHost *host, unsigned message,
                  unsigned vk, uint32_t lparam, char *buf);

// A key message through translate_key, sending its result to the terminal. Returns true when
// the message was handled (false: pass it to the default procedure).
bool key_message(KeyboardState *kb, Terminal *term, Conf *conf, KeyHost *host, unsigned message,
                 unsigned vk, uint32_t lparam);

// One UTF-16 unit of a character message (WM_CHAR, WM_SYSCHAR).
void key_char_unit(KeyboardState *kb, Terminal *term, char16_t unit);

// The result string of an input-method composition.
void key_ime_result(Terminal *term, const char16_t *text, int len);

// A WM_IME_CHAR character in the keyboard's code page.
void key_ime_char(KeyboardState *kb, Terminal *term, unsigned wparam);
