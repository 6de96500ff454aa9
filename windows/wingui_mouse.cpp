// The mouse in the terminal window: the pointer's visibility and shape, buttons with
// multi-click counting, movement, the wheel and the scroll bar.
#include "windows/wingui.h"

#include "crypto/random.h"
#include "terminal/terminal.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "windows/wingui_view.h"

// Turns mouse messages into calls on the terminal. Presses, releases and drags go through report,
// which converts pixels to cells and passes both the physical button and its configured meaning;
// plain moves and wheel steps call term_mouse directly. Click counting and wheel remainders live
// in the seat between messages, and raw_mouse_mode decides whether a click is counted or a wheel
// step scrolls. Pointer visibility rests on the ShowCursor counter, so the two flags here record
// what this code has added to it and must change only together with a ShowCursor call.
bool mouse_pointer_shown = true;
// True while update_mouse_pointer holds one extra ShowCursor count for a busy shape.
bool busy_pointer_forced = false;

void show_mouse_pointer(WinGuiSeat *wgs, bool show)
{
    // A request to hide counts only if the user enabled hiding; without a seat the pointer is
    // always shown.
    if (wgs)
        show = show || !conf_get_bool(wgs->conf, CONF_HideMousePtr);
    else
        show = true;
    // ShowCursor counts up and down rather than setting a state, so calling it without a change
    // would unbalance the counter and take several calls to undo.
    if (show != mouse_pointer_shown) {
        ShowCursor(show);
        mouse_pointer_shown = show;
    }
}

void update_mouse_pointer(WinGuiSeat *wgs)
{
    LPCWSTR shape;
    bool force_visible;
    switch (wgs->busy_status) {
    case 0:
        shape = wgs->pointer_is_arrow ? IDC_ARROW : IDC_IBEAM;
        force_visible = false;
        break;
    case 1:
        shape = IDC_APPSTARTING;
        force_visible = true;
        break;
    case 2:
        shape = IDC_WAIT;
        force_visible = true;
        break;
    default:
        // shape has no value on this path, so the call must not return.
        consistency_stop("Bad busy_status");
    }
    HCURSOR cursor = LoadCursorW(nullptr, shape);
    // The class cursor covers later pointer moves over the window; SetCursor changes the shape at
    // once.
    SetClassLongPtrW(wgs->term_hwnd, GCLP_HCURSOR, reinterpret_cast<LONG_PTR>(cursor));
    SetCursor(cursor);
    // The extra count outweighs a hidden pointer: hiding takes the counter from 0 to -1, a busy
    // status brings it back to 0 and thus visible, and returning to status 0 makes it -1 again.
    if (force_visible != busy_pointer_forced) {
        ShowCursor(force_visible);
        busy_pointer_forced = force_visible;
    }
}

// Only setting 1 makes the middle button paste and the right one extend; other values swap the
// two. Wheel buttons and MBT_NOTHING come out as MBT_NOTHING.
int translate_mouse_button(WinGuiSeat *wgs, int raw)
{
    int xterm = conf_get_int(wgs->conf, CONF_MouseIsXterm);
    switch (raw) {
    case MBT_LEFT:
        return MBT_SELECT;
    case MBT_MIDDLE:
        return xterm == 1 ? MBT_PASTE : MBT_EXTEND;
    case MBT_RIGHT:
        return xterm == 1 ? MBT_EXTEND : MBT_PASTE;
    default:
        return MBT_NOTHING;
    }
}

bool is_alt_down()
{
    BYTE keys[256];
    if (!GetKeyboardState(keys))
        return false;
    // The high bit of a key's state byte means that the key is down.
    return (keys[VK_MENU] & 0x80) || (keys[VK_RMENU] & 0x80);
}

void wgs_pixel_to_cell(WinGuiSeat *wgs, int x, int y, int *col, int *row)
{
    // A cell size of zero or less counts as one pixel, which keeps the divisions below valid. The
    // results are not clamped, so a drag outside the window gives cells beyond the grid.
    int cw = wgs->cell_width > 0 ? wgs->cell_width : 1;
    int ch = wgs->cell_height > 0 ? wgs->cell_height : 1;
    // A negative coordinate first moves down by a cell less a pixel, so that the division
    // rounds towards minus infinity.
    if (x < 0)
        x -= cw - 1;
    if (y < 0)
        y -= ch - 1;
    *col = (x - wgs->text_left) / cw;
    *row = (y - wgs->text_top) / ch;
}

int wgs_count_click(WinGuiSeat *wgs, int raw, LONG now)
{
    int action;
    // The unsigned cast turns a negative interval into a huge one, which starts a new count.
    if (raw == wgs->last_click_button &&
        static_cast<UINT>(now - wgs->last_click_time) < wgs->double_click_time) {
        // The count runs 1, 2, 3 and back to 1: with a limit of 500, presses of one button at
        // 1000, 1300, 1600 and 1900 give click, double, triple, click.
        wgs->click_count = wgs->click_count % 3 + 1;
        action = wgs->click_count == 1 ? MA_CLICK : wgs->click_count == 2 ? MA_2CLK : MA_3CLK;
    } else {
        wgs->last_click_button = raw;
        wgs->click_count = 1;
        action = MA_CLICK;
    }
    wgs->last_click_time = now;
    return action;
}

// Takes one whole notch from the accumulator and returns its direction, or 0 when less than a
// notch is left. From 300, two calls return 1 and the remaining 60 waits for later wheel messages.
int wgs_wheel_step(WinGuiSeat *wgs)
{
    if (wgs->wheel_accumulator >= WHEEL_DELTA) {
        wgs->wheel_accumulator -= WHEEL_DELTA;
        return 1;
    }
    if (wgs->wheel_accumulator <= -WHEEL_DELTA) {
        wgs->wheel_accumulator += WHEEL_DELTA;
        return -1;
    }
    return 0;
}

namespace {

void report(WinGuiSeat *wgs, int raw, int action, int x, int y, bool shift, bool ctrl, bool alt)
{
    int col, row;
    wgs_pixel_to_cell(wgs, x, y, &col, &row);
    term_mouse(wgs->term, raw, translate_mouse_button(wgs, raw), action, col, row, shift, ctrl,
               alt);
}

bool on_top_left_pixel(POINT screen)
{
    // The monitor functions are looked up at run time and may be absent; then only the origin (0,
    // 0) counts. With them, a monitor placed to the left can have its corner at (-1920, 0).
    if (wingui_apis.MonitorFromPoint && wingui_apis.GetMonitorInfoA) {
        HMONITOR mon = wingui_apis.MonitorFromPoint(screen, MONITOR_DEFAULTTONULL);
        MONITORINFO mi = {};
        mi.cbSize = sizeof mi;
        if (mon && wingui_apis.GetMonitorInfoA(mon, &mi))
            return screen.x == mi.rcMonitor.left && screen.y == mi.rcMonitor.top;
        return false;
    }
    return screen.x == 0 && screen.y == 0;
}

}  // namespace

void wgs_on_ncmouse_move(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Windows can send move messages although the pointer has not moved, and those must not bring
    // back a hidden pointer. Sharing last_move_message with the client handler makes crossing the
    // frame count as movement.
    if (wgs->last_move_message != WGS_MOVE_NONCLIENT || wgs->last_ncmove_wparam != wParam ||
        wgs->last_ncmove_lparam != lParam) {
        show_mouse_pointer(wgs, true);
        wgs->last_move_message = WGS_MOVE_NONCLIENT;
        wgs->last_ncmove_wparam = wParam;
        wgs->last_ncmove_lparam = lParam;
    }
    noise_light(NOISE_SOURCE_MOUSE, static_cast<uint32_t>(message ^ wParam ^ lParam));
}

LRESULT wgs_on_mouse_move(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (wgs->last_move_message != WGS_MOVE_CLIENT || wgs->last_move_wparam != wParam ||
        wgs->last_move_lparam != lParam) {
        show_mouse_pointer(wgs, true);
        wgs->last_move_message = WGS_MOVE_CLIENT;
        wgs->last_move_wparam = wParam;
        wgs->last_move_lparam = lParam;
    }
    noise_light(NOISE_SOURCE_MOUSE, static_cast<uint32_t>(message ^ wParam ^ lParam));
    // The casts keep the sign, as captured moves can lie left of or above the window: 0xFFFB is
    // -5.
    int x = static_cast<short>(LOWORD(lParam)), y = static_cast<short>(HIWORD(lParam));
    // Without our capture a held button is no drag, for example when its press went to the corner
    // menu. With several buttons down, left wins over middle and middle over right.
    if ((wParam & (MK_LBUTTON | MK_MBUTTON | MK_RBUTTON)) && GetCapture() == wgs->term_hwnd) {
        int raw = (wParam & MK_LBUTTON) ? MBT_LEFT : (wParam & MK_MBUTTON) ? MBT_MIDDLE : MBT_RIGHT;
        report(wgs, raw, MA_DRAG, x, y, wParam & MK_SHIFT, wParam & MK_CONTROL, is_alt_down());
    } else {
        int col, row;
        wgs_pixel_to_cell(wgs, x, y, &col, &row);
        term_mouse(wgs->term, MBT_NOTHING, MBT_NOTHING, MA_MOVE, col, row, false, false, false);
    }
    return 0;
}

// Returns true when the press opened the context menu and default handling follows.
bool wgs_on_mouse_button(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND hwnd = wgs->term_hwnd;
    if (message == WM_RBUTTONDOWN &&
        ((wParam & MK_CONTROL) || conf_get_int(wgs->conf, CONF_MouseIsXterm) == 2)) {
        // Dropped before the menu opens, because the menu runs its own message loop and takes over
        // the mouse.
        term_abandon_drag(wgs->term);
        show_mouse_pointer(wgs, true);
        POINT p;
        if (!GetCursorPos(&p)) {
            // Without a pointer position, the menu opens at the window's top-left corner.
            RECT r;
            GetWindowRect(hwnd, &r);
            p.x = r.left;
            p.y = r.top;
        }
        TrackPopupMenu(wgs->menus[WGS_CTXMENU], TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON,
                       p.x, p.y, 0, hwnd, nullptr);
        return true;
    }

    int raw;
    bool press;
    // wParam is adjusted to the button state after this event, which the capture test on release
    // relies on.
    switch (message) {
    case WM_LBUTTONDOWN: raw = MBT_LEFT; press = true; wParam |= MK_LBUTTON; break;
    case WM_LBUTTONUP: raw = MBT_LEFT; press = false; wParam &= ~MK_LBUTTON; break;
    case WM_MBUTTONDOWN: raw = MBT_MIDDLE; press = true; wParam |= MK_MBUTTON; break;
    case WM_MBUTTONUP: raw = MBT_MIDDLE; press = false; wParam &= ~MK_MBUTTON; break;
    case WM_RBUTTONDOWN: raw = MBT_RIGHT; press = true; wParam |= MK_RBUTTON; break;
    default: raw = MBT_RIGHT; press = false; wParam &= ~MK_RBUTTON; break;
    }
    show_mouse_pointer(wgs, true);
    int x = static_cast<short>(LOWORD(lParam)), y = static_cast<short>(HIWORD(lParam));
    POINT screen = {x, y};
    ClientToScreen(hwnd, &screen);
    bool corner = on_top_left_pixel(screen);
    bool shift = wParam & MK_SHIFT, ctrl = wParam & MK_CONTROL;

    if (press) {
        // In full screen the corner pixel stands in for the missing system menu icon. The press is
        // neither reported nor captured.
        if (raw == MBT_LEFT && is_full_screen(wgs) && corner) {
            SendMessageW(hwnd, WM_SYSCOMMAND, SC_MOUSEMENU, MAKELPARAM(screen.x, screen.y));
            return false;
        }
        LONG now = GetMessageTime();
        // Shift takes the mouse back from the application if the override setting allows it.
        // Forgetting the last button makes the next locally handled press start as a single click.
        if (wgs->raw_mouse_mode && !(shift && conf_get_bool(wgs->conf, CONF_MouseOverride))) {
            wgs->last_click_button = MBT_NOTHING;
            report(wgs, raw, MA_CLICK, x, y, shift, ctrl, is_alt_down());
        } else {
            report(wgs, raw, wgs_count_click(wgs, raw, now), x, y, shift, ctrl, is_alt_down());
        }
        // Capture keeps moves and the release coming when the pointer leaves the window; it is
        // given up only after the last button is released.
        SetCapture(hwnd);
    } else {
        report(wgs, raw, MA_RELEASE, x, y, shift, ctrl, is_alt_down());
        if (!(wParam & (MK_LBUTTON | MK_MBUTTON | MK_RBUTTON)))
            ReleaseCapture();
    }
    return false;
}

LRESULT wgs_on_wheel(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam)
{
    bool shift, ctrl;
    bool horizontal = message == WM_MOUSEHWHEEL;
    if (message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) {
        wgs->wheel_accumulator += static_cast<short>(HIWORD(wParam));
        shift = wParam & MK_SHIFT;
        ctrl = wParam & MK_CONTROL;
    } else {
        // This message carries the distance as the whole wParam and no key flags, so the modifiers
        // come from the keyboard state.
        wgs->wheel_accumulator += static_cast<int>(wParam);
        BYTE keys[256];
        if (GetKeyboardState(keys)) {
            shift = keys[VK_SHIFT] & 0x80;
            ctrl = keys[VK_CONTROL] & 0x80;
        } else {
            shift = ctrl = false;
        }
    }
    // One message may hold several notches or none; each is handled separately, and a step is used
    // up even if nothing acts on it.
    while (int step = wgs_wheel_step(wgs)) {
        int button = step > 0 ? (horizontal ? MBT_WHEEL_RIGHT : MBT_WHEEL_UP)
                              : (horizontal ? MBT_WHEEL_LEFT : MBT_WHEEL_DOWN);
        if (wgs->raw_mouse_mode && !(conf_get_bool(wgs->conf, CONF_MouseOverride) && shift)) {
            // Wheel messages give screen coordinates, unlike button messages.
            POINT p = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
            if (!ScreenToClient(wgs->term_hwnd, &p))
                continue;
            int col, row;
            wgs_pixel_to_cell(wgs, p.x, p.y, &col, &row);
            term_mouse(wgs->term, button, MBT_NOTHING, MA_CLICK, col, row, shift, ctrl,
                       is_alt_down());
        } else if (!horizontal) {
            // Each notch scrolls half a screen, 12 lines for 24 rows; negative values go up.
            int half = wgs->term->rows / 2;
            term_scroll(wgs->term, 0, button == MBT_WHEEL_UP ? -half : half);
        }
    }
    return 0;
}

void wgs_on_vscroll(WinGuiSeat *wgs, WPARAM wParam)
{
    Terminal *term = wgs->term;
    // The second argument selects the reference: -1 the bottom, +1 the top, 0 the current
    // position.
    switch (LOWORD(wParam)) {
    case SB_BOTTOM: term_scroll(term, -1, 0); break;
    case SB_TOP: term_scroll(term, +1, 0); break;
    case SB_LINEDOWN: term_scroll(term, 0, +1); break;
    case SB_LINEUP: term_scroll(term, 0, -1); break;
    case SB_PAGEDOWN: term_scroll(term, 0, +term->rows / 2); break;
    case SB_PAGEUP: term_scroll(term, 0, -term->rows / 2); break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: {
        SCROLLINFO si = {};
        si.cbSize = sizeof si;
        si.fMask = SIF_TRACKPOS;
        // The message holds only 16 bits of the position, too few for a long scrollback, so the
        // full value is fetched and the short one is just the fallback.
        int pos = GetScrollInfo(wgs->term_hwnd, SB_VERT, &si) ? si.nTrackPos : HIWORD(wParam);
        term_scroll(term, 1, pos);
        break;
    }
    default: break;
    }
    // While the scroll bar tracks the mouse, its own loop runs instead of the program's, so the
    // terminal is updated from here.
    if (wgs->in_scrollbar_loop)
        term_update(term);
}
