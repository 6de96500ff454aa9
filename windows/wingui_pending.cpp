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
void eventlog_add(LogPolicy *, const char *) {}
int log_exists_box(LogPolicy *, Filename *, LogPolicyAnswerFn, void *) { return 2; }
void win_logging_error(LogPolicy *lp, const char *text)
{
    WinGuiSeat *wgs = wgs_from_logpolicy(lp);
    seat_output(&wgs->seat, true, text, std::strlen(text));
    seat_output(&wgs->seat, true, "\r\n", 2);
}
SeatPromptResult win_confirm_host_key(Seat *, const char *, int, const char *, char *,
                                      DialogText *, int, SeatAnswerFn, void *)
{
    return seat_prompt_result(SPRK_USER_ABORT);
}
SeatPromptResult win_confirm_weak_crypto(Seat *, DialogText *, SeatAnswerFn, void *)
{
    return seat_prompt_result(SPRK_USER_ABORT);
}
const PromptDescriptions *win_seat_prompt_descriptions(Seat *seat)
{
    return seat_default_prompt_descriptions(seat);
}
void eventlog_show(HWND) {}
HWND eventlog_get_window() { return nullptr; }
void run_about_box(HWND) {}
void about_box_precreate() {}
void show_release_key_fingerprints(HWND) {}
void show_ca_config_box(HWND) {}
bool help_available() { return false; }
void help_init() {}
void help_contents(HWND) {}
void help_shutdown() {}
