// The window-management slots of the terminal's window: titles, minimise and maximise, move,
// z-order and refresh.
#include <winsock2.h>
#include <windows.h>

#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "windows/wingui_view_internal.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"

namespace {

// Carries out the terminal's requests to change its window. The seat stores two titles as wide
// strings, and shows_icon_title decides which of them the window shows now; setting the other only
// stores it. same_text treats a null string as different from everything, so a first title always
// counts as new. The minimise and maximise requests compare the window's present state first, and
// the settings can veto moves and z-order changes.
bool same_text(const wchar_t *a, const wchar_t *b)
{
    return a && b && wcscmp(a, b) == 0;
}

// Stores the new title in *slot; false when it equals the one there.
bool replace_title(wchar_t **slot, const char *text, int codepage)
{
    // A null title counts as an empty one. The converted string belongs to this function until it
    // is stored in the slot or freed.
    wchar_t *w = reinterpret_cast<wchar_t *>(str_to_wide_cp(codepage, text ? text : ""));
    // The comparison comes after conversion, so the same title sent in another code page is still
    // recognised as unchanged.
    if (same_text(w, *slot)) {
        mem_free(w);
        return false;
    }
    // The old string is freed only now, because the comparison above still needed it.
    mem_free(*slot);
    *slot = w;
    return true;
}

bool shows_icon_title(WinGuiSeat *wgs)
{
    // The icon title shows only while the window is minimised and CONF_WinNameAlways is off.
    return !conf_get_bool(wgs->conf, CONF_WinNameAlways) && IsIconic(wgs->term_hwnd);
}

}  // namespace

void set_window_text(HWND hwnd, const wchar_t *text)
{
    SetWindowTextW(hwnd, text);
}

void wintw_set_title(TermWin *tw, const char *title, int codepage)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    // An unchanged title ends here, which spares the window a needless update.
    if (!replace_title(&wgs->window_title, title, codepage))
        return;
    if (!shows_icon_title(wgs))
        set_window_text(wgs->term_hwnd, wgs->window_title);
}

void wintw_set_icon_title(TermWin *tw, const char *title, int codepage)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    if (!replace_title(&wgs->icon_title, title, codepage))
        return;
    if (shows_icon_title(wgs))
        set_window_text(wgs->term_hwnd, wgs->icon_title);
}

void wintw_refresh(TermWin *tw)
{
    InvalidateRect(wgs_from_termwin(tw)->term_hwnd, nullptr, TRUE);
}

void wintw_set_minimised(TermWin *tw, bool minimised)
{
    HWND hwnd = wgs_from_termwin(tw)->term_hwnd;
    // A restore is sent only to a minimised window. Otherwise a request for "not minimised" would
    // also undo a maximised state.
    if (IsIconic(hwnd)) {
        if (!minimised)
            ShowWindow(hwnd, SW_RESTORE);
    } else if (minimised) {
        ShowWindow(hwnd, SW_MINIMIZE);
    }
}

void wintw_set_maximised(TermWin *tw, bool maximised)
{
    HWND hwnd = wgs_from_termwin(tw)->term_hwnd;
    if (IsZoomed(hwnd)) {
        if (!maximised)
            ShowWindow(hwnd, SW_RESTORE);
    } else if (maximised) {
        ShowWindow(hwnd, SW_MAXIMIZE);
    }
}

void wintw_move(TermWin *tw, int x, int y)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    int lock = conf_get_int(wgs->conf, CONF_LockSize);
    // With CONF_LockSize at 1 or 2, or while the window is maximised, the request is dropped
    // without notice.
    if (lock == 1 || lock == 2 || IsZoomed(wgs->term_hwnd))
        return;
    // The two zeros are a size that SWP_NOSIZE makes Windows ignore.
    SetWindowPos(wgs->term_hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void wintw_set_zorder(TermWin *tw, bool top)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    // Sending a topmost window to the bottom would take away its topmost state, so the setting
    // wins over the request.
    if (conf_get_bool(wgs->conf, CONF_AlwaysOnTop))
        return;
    SetWindowPos(wgs->term_hwnd, top ? HWND_TOP : HWND_BOTTOM, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE);
}
