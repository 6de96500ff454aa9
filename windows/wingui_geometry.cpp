// Keeping the window's outer size, the terminal's rows and columns and the character cell
// consistent by the rule of LockSize: frame drags, maximise and restore, DPI changes and the
// host's resize requests.
#include <winsock2.h>
#include <windows.h>

#include "proxy/backend.h"
#include "terminal/terminal.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "windows/wingui_view_internal.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"

namespace {

// Decides which of three things gives way when they disagree: the outer window size, the grid of
// rows and columns, or the font and so the cell. Window messages enter through the wgs_on_
// handlers, which either set a new grid from the client area or call reset_window to refit font,
// window or grid. They share the text margins text_left and text_top, and extra_width and
// extra_height, the part of the outer size that is not cells. A frame drag runs as enter, sizing
// and size messages, then exit, and the terminal itself is resized only at the exit.
int border_of(WinGuiSeat *wgs)
{
    return conf_get_int(wgs->conf, CONF_WindowBorder);
}

int lock_of(WinGuiSeat *wgs)
{
    return conf_get_int(wgs->conf, CONF_LockSize);
}

int savelines(WinGuiSeat *wgs)
{
    return conf_get_int(wgs->conf, CONF_ScrollbackLines);
}

// Keeps counts and cell sizes at 1 or more, because both are used as divisors here.
int max1(int v)
{
    return v < 1 ? 1 : v;
}

// Callers work out margins and window sizes after this call, from the cell_width and cell_height
// then in force and not from the size they asked for.
void refonts(WinGuiSeat *wgs, int width, int height)
{
    fonts_delete(wgs);
    fonts_create(wgs, width, height);
}

void size_window(WinGuiSeat *wgs, int width, int height, UINT extra_flags = 0)
{
    SetWindowPos(wgs->term_hwnd, nullptr, 0, 0, width, height,
                 SWP_NOMOVE | SWP_NOZORDER | extra_flags);
}

void invalidate(WinGuiSeat *wgs)
{
    InvalidateRect(wgs->term_hwnd, nullptr, TRUE);
}

bool desktop_rect(RECT *out)
{
    return GetClientRect(GetDesktopWindow(), out) != 0;
}

bool monitor_info(WinGuiSeat *wgs, MONITORINFO *mi)
{
    if (!wingui_apis.MonitorFromWindow || !wingui_apis.GetMonitorInfoA)
        return false;
    HMONITOR mon = wingui_apis.MonitorFromWindow(wgs->term_hwnd, MONITOR_DEFAULTTONEAREST);
    // GetMonitorInfo checks cbSize to learn which structure it was given, so it must be set before
    // the call.
    mi->cbSize = sizeof(*mi);
    return mon && wingui_apis.GetMonitorInfoA(mon, mi);
}

}  // namespace

// Gives the whole monitor, task bar included, which is what full screen and the size limits below
// use. When no monitor information is available it falls back to the client area of the desktop
// window.
bool monitor_rect(WinGuiSeat *wgs, RECT *out)
{
    MONITORINFO mi;
    if (monitor_info(wgs, &mi)) {
        *out = mi.rcMonitor;
        return true;
    }
    return desktop_rect(out);
}

// Differs from monitor_rect in leaving out the task bar and docked tool bars, as long as the
// monitor information is available.
bool monitor_work_area(WinGuiSeat *wgs, RECT *out)
{
    MONITORINFO mi;
    if (monitor_info(wgs, &mi)) {
        *out = mi.rcWork;
        return true;
    }
    return desktop_rect(out);
}

void update_dpi_info(WinGuiSeat *wgs)
{
    // Values already known are kept, so the system is asked only until both are non-zero;
    // afterwards wgs_on_dpi_changed replaces them.
    if (wgs->dpi_x && wgs->dpi_y)
        return;
    if (wingui_apis.GetDpiForMonitor && wingui_apis.MonitorFromWindow) {
        HMONITOR mon = wingui_apis.MonitorFromWindow(wgs->term_hwnd, MONITOR_DEFAULTTOPRIMARY);
        UINT x = 0, y = 0;
        if (mon && SUCCEEDED(wingui_apis.GetDpiForMonitor(mon, 0, &x, &y))) {
            wgs->dpi_x = static_cast<int>(x);
            wgs->dpi_y = static_cast<int>(y);
        }
    }
    // Reached when the per-monitor call is missing or failed; the device context of the window
    // then supplies both values.
    if (!wgs->dpi_x || !wgs->dpi_y) {
        HDC dc = GetDC(wgs->term_hwnd);
        wgs->dpi_x = GetDeviceCaps(dc, LOGPIXELSX);
        wgs->dpi_y = GetDeviceCaps(dc, LOGPIXELSY);
        ReleaseDC(wgs->term_hwnd, dc);
    }
}

void recentre_text_offsets(WinGuiSeat *wgs)
{
    RECT cr;
    GetClientRect(wgs->term_hwnd, &cr);
    // The pixels left over by whole cells are split between both sides: a client width of 805 with
    // 100 columns of 8 leaves 5, so the left margin is 2. The repaint below happens only when a
    // margin really moved.
    int left = (cr.right - cr.left - wgs->term->cols * wgs->cell_width) / 2;
    int top = (cr.bottom - cr.top - wgs->term->rows * wgs->cell_height) / 2;
    if (left != wgs->text_left || top != wgs->text_top) {
        wgs->text_left = left;
        wgs->text_top = top;
        invalidate(wgs);
    }
}

void resize_terminal_to_client(WinGuiSeat *wgs, unsigned client_width, unsigned client_height)
{
    int border = border_of(wgs);
    // The cast to int comes before the subtraction so that a client area narrower than its borders
    // turns negative and is raised to 1, where unsigned arithmetic would wrap to a huge count.
    // With width 660, border 1 and cells of 8 the result is 658 / 8 = 82 columns.
    int cols = max1((static_cast<int>(client_width) - 2 * border) / wgs->cell_width);
    int rows = max1((static_cast<int>(client_height) - 2 * border) / wgs->cell_height);
    // During a frame drag the terminal keeps its old grid. The new one waits in the configuration,
    // and this flag tells wgs_on_exit_size_move to apply it.
    if (wgs->in_size_move)
        wgs->size_changed_in_move = true;
    else
        term_size(wgs->term, rows, cols, savelines(wgs));
    conf_set_int(wgs->conf, CONF_TermHeight, rows);
    conf_set_int(wgs->conf, CONF_TermWidth, cols);
}

// The level says how much is redone: 0 recentres the text and refits, 1 sizes the window to the
// grid, 2 also makes the fonts anew, and 3 places the window for a new DPI. A maximised window is
// handled before the levels above 0 are looked at, because its outer size must stay; there the
// font or the grid adapts instead.
void reset_window(WinGuiSeat *wgs, int level)
{
    HWND hwnd = wgs->term_hwnd;
    Terminal *term = wgs->term;
    int border = border_of(wgs);
    int lock = lock_of(wgs);
    RECT wr, cr;
    GetWindowRect(hwnd, &wr);
    GetClientRect(hwnd, &cr);
    int win_width = cr.right - cr.left, win_height = cr.bottom - cr.top;
    int frame_width = (wr.right - wr.left) - win_width;
    int frame_height = (wr.bottom - wr.top) - win_height;

    // With LockSize 1 every call, whatever its level, remakes the fonts and sizes the window to
    // the grid, so the DPI branch for level 3 is not taken.
    if (lock == 1)
        level = 2;
    if (level >= 2)
        refonts(wgs, 0, 0);
    // A minimised window has an empty client area, and nothing can be fitted to that. The fonts
    // have already been remade by then if the level asked for it.
    if (win_width == 0 || win_height == 0)
        return;
    if (level == 0)
        recentre_text_offsets(wgs);

    if (IsZoomed(hwnd)) {
        wgs->extra_width = frame_width;
        wgs->extra_height = frame_height;
        // Any lock but 0 keeps the grid of a maximised window and changes the font.
        if (lock != 0) {
            if (wgs->cell_width == win_width / term->cols &&
                wgs->cell_height == win_height / term->rows)
                return;
            // With a client width of 1920, border 1 and 80 columns the cell asked for is 1918 / 80
            // = 23 wide. If the font has that width, 80 * 23 = 1840 leaves 80 pixels, a margin of
            // 40 on each side.
            refonts(wgs, max1((win_width - 2 * border) / term->cols),
                    max1((win_height - 2 * border) / term->rows));
            wgs->text_left = (win_width - term->cols * wgs->cell_width) / 2;
            wgs->text_top = (win_height - term->rows * wgs->cell_height) / 2;
            invalidate(wgs);
        } else {
            if (term->cols * wgs->cell_width == win_width &&
                term->rows * wgs->cell_height == win_height)
                return;
            // With LockSize 0 the font stays and the grid takes what fits inside the borders. The
            // margins follow after this call because they need the new counts.
            term_size(term, (win_height - 2 * border) / wgs->cell_height,
                      (win_width - 2 * border) / wgs->cell_width, savelines(wgs));
            wgs->text_left = (win_width - term->cols * wgs->cell_width - border) / 2;
            wgs->text_top = (win_height - term->rows * wgs->cell_height - border) / 2;
            invalidate(wgs);
        }
        return;
    }

    // Both functions are needed to measure a frame at the new DPI; without them level 3 goes on to
    // the branch for level 1 and above.
    if (level == 3 && wingui_apis.GetSystemMetricsForDpi && wingui_apis.AdjustWindowRectExForDpi) {
        RECT r = {0, 0, term->cols * wgs->cell_width, term->rows * wgs->cell_height};
        // AdjustWindowRectExForDpi does not count a scroll bar, so its width is added by hand.
        if (conf_get_bool(wgs->conf, CONF_ScrollBar))
            r.right += wingui_apis.GetSystemMetricsForDpi(SM_CXVSCROLL,
                                                          static_cast<UINT>(wgs->dpi_x));
        wingui_apis.AdjustWindowRectExForDpi(
            &r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
            static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)),
            static_cast<UINT>(wgs->dpi_x));
        r.right += 2 * border;
        r.bottom += 2 * border;
        RECT &s = wgs->dpi_suggested_rect;
        // Centres the needed size in the rectangle Windows suggested: if that is 1200 wide and
        // 1100 is needed, the left edge moves 50 to the right. Only the position is then taken
        // from the suggestion, the size comes from the grid.
        OffsetRect(&s, ((s.right - s.left) - (r.right - r.left)) / 2,
                   ((s.bottom - s.top) - (r.bottom - r.top)) / 2);
        SetWindowPos(hwnd, nullptr, s.left, s.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER);
        invalidate(wgs);
        return;
    }

    if (level >= 1) {
        wgs->text_left = wgs->text_top = border;
        // Must be set before the window is sized, which adds it to the cells. With 80 columns of
        // 8, border 1 and a frame of 16, extra_width is 18, the outer width 658 and the client
        // width 642.
        wgs->extra_width = frame_width + 2 * border;
        wgs->extra_height = frame_height + 2 * border;
        if (win_width != term->cols * wgs->cell_width + 2 * border ||
            win_height != term->rows * wgs->cell_height + 2 * border)
            size_window(wgs, term->cols * wgs->cell_width + wgs->extra_width,
                        term->rows * wgs->cell_height + wgs->extra_height);
        invalidate(wgs);
        return;
    }

    // Here the window follows the grid, until the monitor is too small for it. The other locks at
    // level 0 or below drop through to the font fitting at the end.
    if ((lock == 0) || (lock == 3 && level < 0)) {
        wgs->text_left = wgs->text_top = border;
        wgs->extra_width = frame_width + 2 * border;
        wgs->extra_height = frame_height + 2 * border;
        if (win_width == term->cols * wgs->cell_width + 2 * border &&
            win_height == term->rows * wgs->cell_height + 2 * border)
            return;
        RECT ss;
        if (monitor_rect(wgs, &ss)) {
            int mw = ss.right - ss.left - wgs->extra_width;
            int mh = ss.bottom - ss.top - wgs->extra_height;
            int most_cols = mw / wgs->cell_width;
            int most_rows = mh / wgs->cell_height;
            if (term->rows > most_rows || term->cols > most_cols) {
                // LockSize 3 keeps the grid and shrinks the cell, LockSize 0 keeps the cell and
                // cuts the grid. With 1900 usable pixels and 300 columns of 8, most_cols is 237:
                // the first asks for cells of 1900 / 300 = 6, the second goes down to 237 columns.
                if (lock == 3) {
                    int cw = wgs->cell_width, ch = wgs->cell_height;
                    if (term->cols > most_cols)
                        cw = mw / term->cols;
                    if (term->rows > most_rows)
                        ch = mh / term->rows;
                    refonts(wgs, cw, ch);
                } else {
                    term_size(term, most_rows < term->rows ? most_rows : term->rows,
                              most_cols < term->cols ? most_cols : term->cols, savelines(wgs));
                }
            }
        }
        size_window(wgs, wgs->cell_width * term->cols + wgs->extra_width,
                    wgs->cell_height * term->rows + wgs->extra_height);
        invalidate(wgs);
        return;
    }

    // Fit the font to the window.
    int cw = (win_width - 2 * border) / term->cols;
    int ch = (win_height - 2 * border) / term->rows;
    // The right cell size is already in use, so the fonts and margins are left alone.
    if (wgs->cell_width == cw && wgs->cell_height == ch)
        return;
    refonts(wgs, cw, ch);
    wgs->text_left = (win_width - term->cols * wgs->cell_width) / 2;
    wgs->text_top = (win_height - term->rows * wgs->cell_height) / 2;
    // The margins are counted in, and they can be wider than the border. With a client width of
    // 810, border 1 and 80 columns of 10, the margin is 5 and extra_width is the frame plus 10;
    // wgs_on_sizing takes the surplus out again.
    wgs->extra_width = frame_width + 2 * wgs->text_left;
    wgs->extra_height = frame_height + 2 * wgs->text_top;
    invalidate(wgs);
}

// Brings back the normal frame after full screen; changes nothing that is already right.
static void restore_normal_frame(WinGuiSeat *wgs)
{
    HWND hwnd = wgs->term_hwnd;
    if (!GetMenu(hwnd) && wgs->menu_bar)
        SetMenu(hwnd, wgs->menu_bar);
    LONG_PTR oldstyle = GetWindowLongPtrW(hwnd, GWL_STYLE);
    LONG_PTR style = oldstyle | WS_CAPTION | WS_BORDER;
    if (lock_of(wgs) == 1)
        style &= ~WS_THICKFRAME;
    else
        style |= WS_THICKFRAME;
    if (conf_get_bool(wgs->conf, CONF_ScrollBar))
        style |= WS_VSCROLL;
    else
        style &= ~WS_VSCROLL;
    // The frame is recomputed only when a style bit changed, since this runs for each
    // SIZE_RESTORED message, including those of an ordinary resize.
    if (style != oldstyle) {
        SetWindowLongPtrW(hwnd, GWL_STYLE, style);
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    }
    for (HMENU m : wgs->menus)
        if (m)
            CheckMenuItem(m, IDM_FULL_SCREEN, MF_UNCHECKED);
}

// Handles WM_SIZE in a fixed order: the terminal learns the state and pixel size, the title is
// set, the frame is switched to or from full screen, and only then are grid, font and window
// fitted. The frame must come first because it changes the client area the fitting works with.
LRESULT wgs_on_size(WinGuiSeat *wgs, WPARAM wParam, LPARAM lParam)
{
    HWND hwnd = wgs->term_hwnd;
    int lock = lock_of(wgs);
    term_set_minimised(wgs->term, wParam == SIZE_MINIMIZED);
    RECT wr;
    GetWindowRect(hwnd, &wr);
    term_set_window_pixsize(wgs->term, wr.right - wr.left, wr.bottom - wr.top);

    if (wParam == SIZE_MINIMIZED) {
        const wchar_t *t = conf_get_bool(wgs->conf, CONF_WinNameAlways) ? wgs->window_title
                                                                          : wgs->icon_title;
        if (t)
            set_window_text(hwnd, t);
    }
    if ((wParam == SIZE_RESTORED || wParam == SIZE_MAXIMIZED) && wgs->window_title)
        set_window_text(hwnd, wgs->window_title);

    if (wParam == SIZE_RESTORED) {
        wgs->in_resize = false;
        restore_normal_frame(wgs);
        // Changing the frame can send another WM_SIZE before the call returns. That inner call
        // sets in_resize and does the fitting with the newer client size, so the outer one, whose
        // lParam is now stale, stops here.
        if (wgs->in_resize)
            return 0;
    }
    if (wParam == SIZE_MAXIMIZED && wgs->full_screen_on_maximise) {
        // Cleared before the call, because make_full_screen resizes the window while it is
        // maximised and the nested WM_SIZE would otherwise start it again.
        wgs->full_screen_on_maximise = false;
        wgs->in_resize = false;
        make_full_screen(wgs);
        if (wgs->in_resize)
            return 0;
    }

    wgs->in_resize = true;
    unsigned cw = LOWORD(lParam), ch = HIWORD(lParam);
    if (lock == 1) {
        reset_window(wgs, -1);
    } else if (wParam == SIZE_MAXIMIZED) {
        // SIZE_RESTORED also arrives for ordinary resizes, so this flag marks the one that really
        // ends a maximised state.
        wgs->was_zoomed = true;
        if (lock == 0)
            resize_terminal_to_client(wgs, cw, ch);
        reset_window(wgs, 0);
    } else if (wParam == SIZE_RESTORED && wgs->was_zoomed) {
        wgs->was_zoomed = false;
        if (lock == 0) {
            resize_terminal_to_client(wgs, cw, ch);
            reset_window(wgs, 2);
        } else {
            // LockSize 2 fits the font to the restored window; LockSize 3 remakes the fonts and
            // sizes the window to the grid.
            reset_window(wgs, lock == 2 ? 0 : 2);
        }
    } else if (wParam == SIZE_MINIMIZED) {
        // nothing more
    } else if (lock == 0 || (lock == 3 && !is_alt_down())) {
        resize_terminal_to_client(wgs, cw, ch);
        // In a drag the terminal still has its old grid, so centring waits for
        // wgs_on_exit_size_move.
        if (!wgs->in_size_move)
            recentre_text_offsets(wgs);
    } else {
        reset_window(wgs, 0);
    }
    ime_position_update(wgs);
    return 0;
}

// Adjusts the proposed outer rectangle of WM_SIZING in place so that it holds whole cells, and
// returns TRUE if it was changed. Only the edge being dragged is moved; the opposite one must stay
// where it is.
LRESULT wgs_on_sizing(WinGuiSeat *wgs, WPARAM wParam, LPARAM lParam)
{
    RECT *r = reinterpret_cast<RECT *>(lParam);
    Terminal *term = wgs->term;
    int lock = lock_of(wgs);
    int border = border_of(wgs);
    bool left = wParam == WMSZ_LEFT || wParam == WMSZ_TOPLEFT || wParam == WMSZ_BOTTOMLEFT;
    bool top = wParam == WMSZ_TOP || wParam == WMSZ_TOPLEFT || wParam == WMSZ_TOPRIGHT;
    int width = r->right - r->left, height = r->bottom - r->top;

    if (lock == 1 || lock == 2 || (lock == 3 && is_alt_down())) {
        // Replaces the current margin in extra_width by the plain border: a frame plus 10 with
        // margin 5 and border 1 becomes the frame plus 2.
        int fw = wgs->extra_width + 2 * (border - wgs->text_left);
        int fh = wgs->extra_height + 2 * (border - wgs->text_top);
        // The grid is fixed here, so the width moves in steps of one pixel per column, rounded to
        // the nearest step. With 80 columns and 850 pixels for cells, (850 + 40) / 80 = 11 gives a
        // width of 880.
        int ncw = (width - fw + term->cols / 2) / term->cols;
        int nch = (height - fh + term->rows / 2) / term->rows;
        int w = fw + term->cols * ncw;
        int h = fh + term->rows * nch;
        if (left)
            r->left = r->right - w;
        else
            r->right = r->left + w;
        if (top)
            r->top = r->bottom - h;
        else
            r->bottom = r->top + h;
        return (w != width || h != height) ? TRUE : FALSE;
    }

    // Until the drag has changed the size, the configuration is brought in line with the
    // terminal's grid, because the end of the drag applies whatever the configuration holds.
    if (lock == 3 && !wgs->size_changed_in_move) {
        if (conf_get_int(wgs->conf, CONF_TermHeight) != term->rows ||
            conf_get_int(wgs->conf, CONF_TermWidth) != term->cols) {
            conf_set_int(wgs->conf, CONF_TermHeight, term->rows);
            conf_set_int(wgs->conf, CONF_TermWidth, term->cols);
            invalidate(wgs);
            wgs->size_changed_in_move = true;
        }
    }
    int w = width - wgs->extra_width;
    int h = height - wgs->extra_height;
    // Rounds to the nearest cell: 645 pixels with cells of 8 give 649 / 8 = 81 columns. Then dx is
    // 645 - 648 = -3, and subtracting it from the right edge widens the window by 3.
    int cols = max1((w + wgs->cell_width / 2) / wgs->cell_width);
    int rows = max1((h + wgs->cell_height / 2) / wgs->cell_height);
    sizetip_update(wgs->term_hwnd, cols, rows);
    int dx = w - cols * wgs->cell_width;
    int dy = h - rows * wgs->cell_height;
    if (dx) {
        if (left)
            r->left += dx;
        else
            r->right -= dx;
    }
    if (dy) {
        if (top)
            r->top += dy;
        else
            r->bottom -= dy;
    }
    return (dx || dy) ? TRUE : FALSE;
}

void wgs_on_enter_size_move(WinGuiSeat *wgs)
{
    sizetip_enable(true);
    wgs->in_size_move = true;
    // Cleared at the start so that merely moving the window leaves the terminal's grid alone.
    wgs->size_changed_in_move = false;
}

void wgs_on_exit_size_move(WinGuiSeat *wgs)
{
    sizetip_enable(false);
    wgs->in_size_move = false;
    if (wgs->size_changed_in_move) {
        // Applies the last size of the drag in one step. The recentring below has to follow, since
        // it uses the terminal's new rows and columns.
        term_size(wgs->term, conf_get_int(wgs->conf, CONF_TermHeight),
                  conf_get_int(wgs->conf, CONF_TermWidth), savelines(wgs));
        invalidate(wgs);
    }
    recentre_text_offsets(wgs);
}

LRESULT wgs_on_dpi_changed(WinGuiSeat *wgs, WPARAM wParam, LPARAM lParam)
{
    // The new DPI and the suggested rectangle are stored first because reset_window reads them
    // from the seat.
    wgs->dpi_x = LOWORD(wParam);
    wgs->dpi_y = HIWORD(wParam);
    wgs->dpi_suggested_rect = *reinterpret_cast<const RECT *>(lParam);
    reset_window(wgs, 3);
    return 0;
}

// Answers a resize asked for through the terminal. Each path ends in term_resize_done, whether the
// request was carried out or refused.
void wintw_request_resize(TermWin *tw, int cols, int rows)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    Terminal *term = wgs->term;
    HWND hwnd = wgs->term_hwnd;
    int lock = lock_of(wgs);
    // A back end that fixes the terminal size (the running one, not the default protocol's).
    bool fixed = wgs->backend && (wgs->backend->vt->flags & BACKEND_FIXED_TERMINAL_SIZE);
    if (lock == 1 || (lock == 0 && IsZoomed(hwnd)) || (rows == term->rows && cols == term->cols) ||
        fixed) {
        term_resize_done(term);
        return;
    }
    RECT ss;
    if (monitor_rect(wgs, &ss)) {
        // Refuses a grid that would not fit the monitor even with cells 4 wide and 6 high: 1900
        // usable pixels allow up to 475 columns.
        if (cols > (ss.right - ss.left - wgs->extra_width) / 4 ||
            rows > (ss.bottom - ss.top - wgs->extra_height) / 6) {
            term_resize_done(term);
            return;
        }
        if (cols < 15)
            cols = 15;
        if (rows < 1)
            rows = 1;
    }
    // The window keeps its size here, so the grid is set directly and the font is refitted. A
    // maximised window that gets this far has LockSize 2 or 3, as 0 and 1 were refused above.
    if (lock == 2 || IsZoomed(hwnd)) {
        term_size(term, rows, cols, savelines(wgs));
        reset_window(wgs, 0);
    } else {
        // Only the window is resized; the WM_SIZE this sends sets the grid in wgs_on_size. With
        // 100 columns of 8 and an extra_width of 18 made of frame 16 and border 1, the client
        // width is 802, which divides back to 100.
        SetWindowPos(hwnd, nullptr, 0, 0, cols * wgs->cell_width + wgs->extra_width,
                     rows * wgs->cell_height + wgs->extra_height,
                     SWP_NOACTIVATE | SWP_NOCOPYBITS | SWP_NOMOVE | SWP_NOZORDER);
    }
    term_resize_done(term);
    invalidate(wgs);
}
