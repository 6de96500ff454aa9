// The terminal window's TermWin table, the back end's unthrottle, and the demonstration
// capture that paints the whole terminal into a bitmap file.
#include <winsock2.h>
#include <windows.h>

#include "proxy/backend.h"
#include "terminal/terminal.h"
#include "utils/str.h"
#include "windows/wingui_view_internal.h"
#include "windows/windlg.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"

// Joins the terminal to its window through a table of functions, each of which gets a TermWin and
// finds its seat with wgs_from_termwin. The unthrottle slot passes the buffer size on to the back
// end and does nothing when the seat has none. The capture uses the same drawing slots as the
// screen: it lends them a memory context through wgs_capture_dc and wintw_hdc, has the terminal
// repaint, then takes the context back before saving the bitmap.
void wintw_unthrottle(TermWin *tw, size_t bufsize)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    if (wgs->backend)
        backend_unthrottle(wgs->backend, bufsize);
}

// Designated initialisers must follow the member order of TermWinVtable, and a slot left out would
// be a null pointer.
const TermWinVtable wgs_termwin_vtable = {
    .begin_draw = wintw_begin_draw,
    .draw_text = wintw_draw_text,
    .draw_cursor = wintw_draw_cursor,
    .draw_trust_sigil = wintw_draw_trust_sigil,
    .font_char_width = wintw_char_width,
    .end_draw = wintw_end_draw,
    .set_cursor_pos = wintw_set_cursor_pos,
    .set_raw_mouse_mode = wintw_set_raw_mouse_mode,
    .set_raw_mouse_pointer = wintw_set_raw_mouse_pointer,
    .set_scrollbar = wintw_set_scrollbar,
    .bell = wintw_bell,
    .clip_write = wintw_clip_write,
    .clip_request_paste = wintw_clip_request_paste,
    .refresh = wintw_refresh,
    .request_resize = wintw_request_resize,
    .set_title = wintw_set_title,
    .set_icon_title = wintw_set_icon_title,
    .set_minimised = wintw_set_minimised,
    .set_maximised = wintw_set_maximised,
    .move = wintw_move,
    .set_zorder = wintw_set_zorder,
    .palette_set = wintw_palette_set,
    .palette_get_overrides = wintw_palette_get_overrides,
    .unthrottle = wintw_unthrottle,
};

char *wgs_demo_capture(WinGuiSeat *wgs, const char *file)
{
    RECT cr;
    GetClientRect(wgs->term_hwnd, &cr);
    int w = cr.right - cr.left, h = cr.bottom - cr.top;
    // A minimised window, for one, has an empty client area, from which no useful bitmap can be
    // made.
    if (w <= 0 || h <= 0)
        return str_printf("the terminal window has no client area (%dx%d)", w, h);
    // wintw_hdc holds the context of the pass under way. The capture would overwrite it and then
    // leave it null for that pass.
    if (wgs->wintw_hdc)
        return str_dup("a drawing pass is in progress");

    HDC wdc = GetDC(wgs->term_hwnd);
    HDC mem = CreateCompatibleDC(wdc);
    // The bitmap is made compatible with the window's context, not with mem: a new memory context
    // holds a monochrome bitmap, and matching it would lose the colours.
    HBITMAP bm = CreateCompatibleBitmap(wdc, w, h);
    ReleaseDC(wgs->term_hwnd, wdc);
    if (!mem || !bm) {
        if (bm)
            DeleteObject(bm);
        if (mem)
            DeleteDC(mem);
        return str_dup("unable to make an off-screen bitmap");
    }
    // The context's original bitmap is kept, so that it can be put back before bm is deleted.
    HGDIOBJ old = SelectObject(mem, bm);
    // The whole area gets the default background first, which covers any margin outside the
    // character cells.
    HBRUSH brush = CreateSolidBrush(wgs->colours[ATTR_DEFBG]);
    FillRect(mem, &cr, brush);
    DeleteObject(brush);

    // The terminal paints every cell into the bitmap through the drawing slots.
    wgs_capture_dc = mem;
    wgs->wintw_hdc = mem;
    // The corners are inclusive: a terminal of 80 by 24 is painted from 0,0 to 79,23. The painting
    // has to finish within this call, since both context pointers are cleared right after it.
    term_invalidate_rect(wgs->term, 0, 0, wgs->term->cols - 1, wgs->term->rows - 1, true);
    wgs->wintw_hdc = nullptr;
    wgs_capture_dc = nullptr;
    // Selecting a stock font releases any font of the seat that drawing left in the context.
    SelectObject(mem, GetStockObject(SYSTEM_FONT));

    char *err = screenshot_save_dc_bmp(mem, 0, 0, w, h, file);
    // Only after bm is out of the context can it be deleted.
    SelectObject(mem, old);
    DeleteObject(bm);
    DeleteDC(mem);
    // The window itself is drawn again.
    InvalidateRect(wgs->term_hwnd, nullptr, TRUE);
    return err;
}
