// Stand-ins for functions of the terminal window that other parts of the program provide:
// the view (drawing, fonts, geometry), the keyboard, the clipboard, and the front end's
// dialogs. Each entry goes when its real function arrives.
#include "windows/wingui.h"

#include <cstring>

#include "ldisc.h"
#include "terminal/terminal.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/wingui_dialogs.h"
#include "windows/wingui_view.h"
#include "windows/wingui_input.h"

// ---- the view ----
namespace {

void pending_set_title(TermWin *tw, const char *title, int codepage)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    int n = MultiByteToWideChar(codepage, 0, title, -1, nullptr, 0);
    if (n <= 0)
        return;
    wchar_t *w = mem_new_array<wchar_t>(static_cast<size_t>(n));
    MultiByteToWideChar(codepage, 0, title, -1, w, n);
    mem_free(wgs->window_title);
    wgs->window_title = w;
    SetWindowTextW(wgs->term_hwnd, w);
}

void pending_set_icon_title(TermWin *, const char *, int) {}

}  // namespace

const TermWinVtable wgs_termwin_vtable = [] {
    TermWinVtable vt = {};
    vt.set_title = pending_set_title;
    vt.set_icon_title = pending_set_icon_title;
    vt.clip_write = wintw_clip_write;
    vt.clip_request_paste = wintw_clip_request_paste;
    return vt;
}();

void fonts_create(WinGuiSeat *wgs, int, int)
{
    wgs->cell_width = 8;
    wgs->cell_height = 16;
}
void font_variant_create(WinGuiSeat *, int) {}
void fonts_delete(WinGuiSeat *) {}
void cursor_settings_refresh(WinGuiSeat *wgs)
{
    wgs->cursor_type = conf_get_int(wgs->conf, CONF_CurType);
    wgs->vt_mode = conf_get_int(wgs->conf, CONF_FontVTMode);
}
void palette_create(WinGuiSeat *) {}
void palette_free(WinGuiSeat *) {}
void taskbar_flash(WinGuiSeat *, int) {}
LRESULT wgs_on_paint(WinGuiSeat *wgs)
{
    PAINTSTRUCT ps;
    BeginPaint(wgs->term_hwnd, &ps);
    EndPaint(wgs->term_hwnd, &ps);
    return 0;
}
LRESULT wgs_on_query_new_palette(WinGuiSeat *) { return 0; }
void wgs_on_palette_changed(WinGuiSeat *, HWND) {}
LRESULT wgs_on_size(WinGuiSeat *, WPARAM, LPARAM) { return 0; }
LRESULT wgs_on_sizing(WinGuiSeat *wgs, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(wgs->term_hwnd, WM_SIZING, wParam, lParam);
}
void wgs_on_enter_size_move(WinGuiSeat *) {}
void wgs_on_exit_size_move(WinGuiSeat *) {}
LRESULT wgs_on_dpi_changed(WinGuiSeat *, WPARAM, LPARAM) { return 0; }
void reset_window(WinGuiSeat *, int) {}
void update_dpi_info(WinGuiSeat *) {}
void flip_full_screen(WinGuiSeat *) {}
bool is_full_screen(WinGuiSeat *) { return false; }
char *wgs_demo_capture(WinGuiSeat *, const char *)
{
    return str_dup("the terminal renderer is not built yet");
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
