// Full screen: a maximised window without caption and sizing border that covers its monitor.
#include <winsock2.h>
#include <windows.h>

#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"

// Full screen is not kept as a flag: it is read from the window itself, as maximised and without a
// caption. Entering needs a window that is already maximised, so the toggle on a normal window
// sends WM_APP_FULLSCR_ON_MAX before it maximises, and wgs_on_size enters full screen if
// full_screen_on_maximise is set by then. Leaving is a plain restore, after which wgs_on_size
// brings the frame and menu back.
bool is_full_screen(WinGuiSeat *wgs)
{
    HWND hwnd = wgs->term_hwnd;
    if (!hwnd || !IsZoomed(hwnd))
        return false;
    return !(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION);
}

void make_full_screen(WinGuiSeat *wgs)
{
    HWND hwnd = wgs->term_hwnd;
    VT_ASSERT(IsZoomed(wgs->term_hwnd));
    if (is_full_screen(wgs))
        return;
    if (GetMenu(hwnd))
        SetMenu(hwnd, nullptr);
    LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    style &= ~(WS_CAPTION | WS_BORDER | WS_THICKFRAME);
    if (conf_get_bool(wgs->conf, CONF_ScrollBarFullScreen))
        style |= WS_VSCROLL;
    else
        style &= ~WS_VSCROLL;
    SetWindowLongPtrW(hwnd, GWL_STYLE, style);
    RECT ss;
    monitor_rect(wgs, &ss);
    // SWP_FRAMECHANGED makes Windows recompute the frame; without it the style set above would not
    // show.
    SetWindowPos(hwnd, HWND_TOP, ss.left, ss.top, ss.right - ss.left, ss.bottom - ss.top,
                 SWP_FRAMECHANGED);
    reset_window(wgs, 0);
    for (HMENU m : wgs->menus)
        if (m)
            CheckMenuItem(m, IDM_FULL_SCREEN, MF_CHECKED);
}

void flip_full_screen(WinGuiSeat *wgs)
{
    HWND hwnd = wgs->term_hwnd;
    if (is_full_screen(wgs)) {
        ShowWindow(hwnd, SW_RESTORE);
    } else if (IsZoomed(hwnd)) {
        make_full_screen(wgs);
    } else {
        SendMessageW(hwnd, WM_APP_FULLSCR_ON_MAX, 0, 0);
        ShowWindow(hwnd, SW_MAXIMIZE);
    }
}
