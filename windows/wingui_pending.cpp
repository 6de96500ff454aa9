// Stand-ins for functions of the terminal window that other parts of the program provide:
// the keyboard, the clipboard, and the front end's dialogs. Each entry goes when its real
// function arrives.
#include "windows/wingui.h"

#include <cstring>

#include "ldisc.h"
#include "terminal/terminal.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/wingui_view_internal.h"
#include "windows/wingui_dialogs.h"
#include "windows/wingui_view.h"

// ---- the clipboard's window slots ----
void wintw_clip_write(TermWin *, int, const char16_t *, const int *, const CellTrueColour *, int,
                      bool)
{
}
void wintw_clip_request_paste(TermWin *, int) {}

// ---- the keyboard: typed characters only ----
LRESULT win_key_message(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
        // Alt+Return toggles full screen when the settings allow it (not on auto-repeat).
        if (message == WM_SYSKEYDOWN && wParam == VK_RETURN && (lParam & (1 << 29)) &&
            !(lParam & (1 << 30))) {
            if (conf_get_bool(wgs->conf, CONF_FullScreenOnAltEnter) &&
                conf_get_int(wgs->conf, CONF_LockSize) != 1)
                flip_full_screen(wgs);
            return -1;
        }
        MSG msg = {wgs->term_hwnd, message, wParam, lParam, 0, {0, 0}};
        TranslateMessage(&msg);
        return -1;
    }
    case WM_CHAR: {
        char16_t c = static_cast<char16_t>(wParam);
        term_keyinputw(wgs->term, &c, 1);
        return 0;
    }
    default:
        return -1;
    }
}
void keyboard_codepage_update(WinGuiSeat *wgs, HKL) { wgs->keyboard_codepage = GetACP(); }
void ime_position_update(WinGuiSeat *) {}

// ---- the clipboard ----
LRESULT win_clipboard_message(WinGuiSeat *, UINT, WPARAM, LPARAM) { return 0; }
void wgs_set_mouse_clipboards(WinGuiSeat *wgs)
{
    static const int local[] = {CLIP_LOCAL};
    term_set_mouse_clipboards(wgs->term, local, 1, CLIP_SYSTEM);
}

// ---- dialogs and help ----
void help_init() {}
void help_shutdown() {}
