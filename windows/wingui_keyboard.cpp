// The terminal window's keyboard and input method: key messages through the key translation,
// character messages, composition results and the caret position the input method follows.
#include <winsock2.h>
#include <windows.h>

#include <imm.h>

#include <cstdlib>

#include "crypto/random.h"
#include "proxy/backend.h"
#include "terminal/terminal.h"
#include "utils/memory.h"
#include "windows/keyboard.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"
#include "windows/winsys.h"

namespace {

// Passes the terminal window's key, character and input method messages to the shared key
// translation, and lends it the Win32 services it needs through a table of callbacks. Translation
// state that must outlive a message stays in the WinGuiSeat; it is copied into a KeyboardState
// before a call and, for key and character messages, copied back afterwards. A result of -1 leaves
// the message to the caller, 0 or 1 means it was dealt with. The caret position is handed to the
// input method separately.
struct WinKeyHost {
    KeyHost host;
    WinGuiSeat *wgs;
};

// The cast is valid only while host is the first member of WinKeyHost, so that both share one
// address.
WinGuiSeat *wgs_of(KeyHost *h) { return reinterpret_cast<WinKeyHost *>(h)->wgs; }

bool host_get_keystate(KeyHost *, unsigned char state[256])
{
    return GetKeyboardState(state) != 0;
}

void host_set_keystate(KeyHost *, const unsigned char state[256])
{
    SetKeyboardState(const_cast<BYTE *>(state));
}

// Returns the number of UTF-16 units written to out, or 0 if the key gives no text.
int host_to_unicode(KeyHost *, unsigned vk, uint32_t lparam, const unsigned char state[256],
                    char16_t *out, int cap)
{
    UINT scan = (lparam >> 16) & 0xFF;
    // The high bit of the scan code tells the Windows call that the key is being released.
    if (lparam & KLP_UP)
        scan |= 0x8000;
    HKL layout = GetKeyboardLayout(0);
    if (wingui_apis.ToUnicodeEx) {
        int n = wingui_apis.ToUnicodeEx(vk, scan, state, reinterpret_cast<LPWSTR>(out), cap, 0, layout);
        // A dead key is reported as a negative number, which becomes 0 so that callers see only a
        // count.
        return n > 0 ? n : 0;
    }
    WORD chars[2];
    int n = ToAsciiEx(vk, scan, state, chars, 0, layout);
    if (n <= 0)
        return 0;
    char bytes[2] = {static_cast<char>(chars[0] & 0xFF), static_cast<char>(chars[1] & 0xFF)};
    // ToAsciiEx yields bytes in the ANSI code page, so they are widened to match what the Unicode
    // path delivers.
    int units = MultiByteToWideChar(CP_ACP, 0, bytes, n, reinterpret_cast<LPWSTR>(out), cap);
    return units > 0 ? units : 0;
}

void host_scroll(KeyHost *h, KeyScroll action)
{
    // Indexed by KeyScroll, so the order here must follow the order of that enumeration.
    static const WPARAM codes[] = {SB_PAGEUP, SB_PAGEDOWN, SB_LINEUP, SB_LINEDOWN, SB_TOP, SB_BOTTOM};
    SendMessageW(wgs_of(h)->term_hwnd, WM_VSCROLL, codes[action], 0);
}

void host_system_menu(KeyHost *h)
{
    SendMessageW(wgs_of(h)->term_hwnd, WM_SYSCOMMAND, SC_KEYMENU, 0);
}

void host_full_screen(KeyHost *h)
{
    flip_full_screen(wgs_of(h));
}

void host_break(KeyHost *h)
{
    WinGuiSeat *wgs = wgs_of(h);
    if (wgs->backend)
        wgs->backend->vt->special(wgs->backend, SS_BRK, 0);
}

void host_beep(KeyHost *)
{
    MessageBeep(MB_ICONHAND);
}

void host_hide_pointer(KeyHost *h)
{
    show_mouse_pointer(wgs_of(h), false);
}

const KeyHostVtable win_key_host_vt = {
    .get_keystate = host_get_keystate,
    .set_keystate = host_set_keystate,
    .to_unicode = host_to_unicode,
    .scroll = host_scroll,
    .system_menu = host_system_menu,
    .toggle_full_screen = host_full_screen,
    .send_break = host_break,
    .beep = host_beep,
    .hide_pointer = host_hide_pointer,
};

// Must stay the mirror image of keyboard_store: a field missing from either one loses its value
// between two messages.
KeyboardState keyboard_of(WinGuiSeat *wgs)
{
    KeyboardState kb;
    kb.compose_state = wgs->compose_state;
    kb.compose_key = static_cast<int>(wgs->compose_key);
    kb.compose_first = static_cast<char16_t>(wgs->compose_first);
    kb.alt_numpad_code = wgs->alt_numpad_code;
    kb.keyboard_codepage = wgs->keyboard_codepage;
    kb.pending_high_surrogate = static_cast<char16_t>(wgs->pending_high_surrogate);
    return kb;
}

void keyboard_store(WinGuiSeat *wgs, const KeyboardState &kb)
{
    wgs->compose_state = kb.compose_state;
    wgs->compose_key = static_cast<UINT>(kb.compose_key);
    wgs->compose_first = static_cast<wchar_t>(kb.compose_first);
    wgs->alt_numpad_code = kb.alt_numpad_code;
    wgs->keyboard_codepage = kb.keyboard_codepage;
    wgs->pending_high_surrogate = static_cast<wchar_t>(kb.pending_high_surrogate);
}

LRESULT ime_composition(WinGuiSeat *wgs, LPARAM lParam)
{
    // Only a finished result string is taken here; the intermediate composition is left to the
    // caller.
    if (!(lParam & GCS_RESULTSTR) || os_platform != VER_PLATFORM_WIN32_NT)
        return -1;
    HIMC himc = ImmGetContext(wgs->term_hwnd);
    if (!himc)
        return -1;
    // A call without a buffer returns the size in bytes, not characters: 6 bytes are 3 UTF-16
    // units. Errors are negative and fail the test below.
    LONG bytes = ImmGetCompositionStringW(himc, GCS_RESULTSTR, nullptr, 0);
    if (bytes > 0) {
        size_t units = static_cast<size_t>(bytes) / 2;
        char16_t *text = mem_new_array<char16_t>(units + 1);
        ImmGetCompositionStringW(himc, GCS_RESULTSTR, text, static_cast<DWORD>(bytes));
        // Without a line discipline the text is dropped, but the message still counts as handled.
        if (wgs->ldisc)
            key_ime_result(wgs->term, text, static_cast<int>(units));
        mem_free(text);
    }
    ImmReleaseContext(wgs->term_hwnd, himc);
    return 1;
}

}  // namespace

LRESULT win_key_message(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
        noise_light(NOISE_SOURCE_KEY, static_cast<uint32_t>(message ^ wParam ^ lParam));
        // These two codes stand for no physical key: the input method has taken the key, or a
        // character was injected. TranslateMessage turns the key press into a character message,
        // which comes back through WM_CHAR below; the release has nothing to add.
        if (wParam == VK_PROCESSKEY || wParam == VK_PACKET) {
            if (message != WM_KEYDOWN && message != WM_SYSKEYDOWN)
                return -1;
            MSG m = {wgs->term_hwnd, message, wParam, lParam & 0xDFFF, 0, {0, 0}};
            TranslateMessage(&m);
            return 0;
        }
        WinKeyHost host{{&win_key_host_vt}, wgs};
        KeyboardState kb = keyboard_of(wgs);
        bool handled = key_message(&kb, wgs->term, wgs->conf, &host.host, message,
                                   static_cast<unsigned>(wParam), static_cast<uint32_t>(lParam));
        // Stored even if the key was not handled, since the translation may have changed its state
        // all the same.
        keyboard_store(wgs, kb);
        return handled ? 0 : -1;
    }
    case WM_CHAR:
    case WM_SYSCHAR: {
        KeyboardState kb = keyboard_of(wgs);
        // A character outside the basic plane arrives as two messages, one surrogate each, so the
        // state has to be written back between them.
        key_char_unit(&kb, wgs->term, static_cast<char16_t>(wParam));
        keyboard_store(wgs, kb);
        return 0;
    }
    case WM_IME_STARTCOMPOSITION: {
        HIMC himc = ImmGetContext(wgs->term_hwnd);
        if (himc) {
            ImmSetCompositionFontW(himc, &wgs->ime_logfont);
            ImmReleaseContext(wgs->term_hwnd, himc);
        }
        // Only the font is set here; -1 lets the caller go on with the normal start of the
        // composition.
        return -1;
    }
    case WM_IME_COMPOSITION:
        return ime_composition(wgs, lParam);
    case WM_IME_CHAR: {
        KeyboardState kb = keyboard_of(wgs);
        key_ime_char(&kb, wgs->term, static_cast<unsigned>(wParam));
        return 0;
    }
    default:
        return -1;
    }
}

void keyboard_codepage_update(WinGuiSeat *wgs, HKL layout)
{
    char buf[16] = "";
    // The low word of a layout handle is its language identifier, from which the locale is built.
    // The code page comes back as digits, for example 1252 as text, and is converted to a number
    // below.
    LCID lcid = MAKELCID(LOWORD(reinterpret_cast<UINT_PTR>(layout)), SORT_DEFAULT);
    GetLocaleInfoA(lcid, LOCALE_IDEFAULTANSICODEPAGE, buf, sizeof(buf));
    wgs->keyboard_codepage = std::atoi(buf);
}

void ime_position_update(WinGuiSeat *wgs)
{
    // A negative coordinate means there is no caret position to use. The focus is checked because
    // the caret is shared by the windows of a thread and belongs to the one with the focus.
    if (!wgs->term || !wgs->term->has_focus || wgs->caret_pixel_x < 0 || wgs->caret_pixel_y < 0)
        return;
    SetCaretPos(wgs->caret_pixel_x, wgs->caret_pixel_y);
    // On these platforms only the caret is moved and the input method is not told.
    if (os_platform == 0 || (os_platform == 1 && os_minor == 0))
        return;
    HIMC himc = ImmGetContext(wgs->term_hwnd);
    if (!himc)
        return;
    COMPOSITIONFORM cf;
    cf.dwStyle = CFS_POINT;
    cf.ptCurrentPos.x = wgs->caret_pixel_x;
    cf.ptCurrentPos.y = wgs->caret_pixel_y;
    ImmSetCompositionWindow(himc, &cf);
    ImmReleaseContext(wgs->term_hwnd, himc);
}
