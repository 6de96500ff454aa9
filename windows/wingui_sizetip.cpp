// The size tip: a small window near the terminal window's corner with the columns and rows a
// frame drag would give.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>

#include "windows/wingui_view.h"

namespace {

// Keeps at most one tip window, whose window text is the size string itself. sizetip_update
// creates the window on the first call after sizetip_enable(true), and later calls only replace
// its text. The window procedure measures each new text, resizes the window to fit and paints from
// the stored text. sizetip_enable(false) destroys the window, and WM_DESTROY releases the font.
// The handle, font and colours are file-wide, so they serve a single tip at a time.
HWND tip_wnd;
bool tip_enabled;
HFONT tip_font;
COLORREF tip_bg, tip_text;
// Stays true after the tip is destroyed, because a window class outlives its windows and needs
// registering only once.
bool class_registered;

const wchar_t tip_class[] = L"SizeTipClass";

// The status-bar font of the non-client metrics (Windows takes only the wide structure's full
// size), or the default GUI font when they cannot be read.
HFONT status_font()
{
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0)) {
        // A failed font creation falls through to the stock font as well.
        if (HFONT font = CreateFontIndirectW(&ncm.lfStatusFont))
            return font;
    }
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

LRESULT CALLBACK sizetip_wndproc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    // Claims the background is already erased. WM_PAINT fills the whole client area, so a separate
    // erase would only add flicker.
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        HGDIOBJ oldfont = SelectObject(dc, tip_font);
        HBRUSH brush = CreateSolidBrush(tip_bg);
        HGDIOBJ oldbrush = SelectObject(dc, brush);
        HGDIOBJ oldpen = SelectObject(dc, GetStockObject(BLACK_PEN));
        RECT cr;
        GetClientRect(hwnd, &cr);
        // One call draws the black border with the pen and fills the inside with the brush.
        Rectangle(dc, cr.left, cr.top, cr.right, cr.bottom);
        wchar_t text[64];
        int len = GetWindowTextW(hwnd, text, 64);
        SetTextColor(dc, tip_text);
        SetBkColor(dc, tip_bg);
        TextOutW(dc, 3, 3, text, len);
        SelectObject(dc, oldpen);
        // The brush must leave the context before it is deleted, since GDI does not delete an
        // object that is still selected.
        SelectObject(dc, oldbrush);
        DeleteObject(brush);
        SelectObject(dc, oldfont);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_NCHITTEST:
        // Lets mouse hits fall through to the window of the same thread underneath, so the tip
        // does not get in the way of a drag.
        return HTTRANSPARENT;
    case WM_DESTROY:
        // The font lives exactly as long as the window: sizetip_update makes it just before
        // creation, and the next tip gets a new one.
        if (tip_font)
            DeleteObject(tip_font);  // a stock font ignores it
        tip_font = nullptr;
        break;
    case WM_SETTEXT: {
        const wchar_t *str = reinterpret_cast<const wchar_t *>(lParam);
        // The text is measured in a memory context with the tip's own font, before DefWindowProcW
        // has stored it.
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, tip_font);
        SIZE sz;
        GetTextExtentPoint32W(dc, str, static_cast<int>(wcslen(str)), &sz);
        SelectObject(dc, old);
        DeleteDC(dc);
        // The 6 extra pixels are a margin of 3 on each side, matching the 3,3 origin in WM_PAINT.
        // A text of 40 by 16 gives a window of 46 by 22.
        SetWindowPos(hwnd, nullptr, 0, 0, sz.cx + 6, sz.cy + 6,
                     SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
        InvalidateRect(hwnd, nullptr, FALSE);
        // The message must go on to DefWindowProcW, which stores the text that WM_PAINT later
        // reads with GetWindowTextW.
        break;
    }
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void sizetip_enable(bool on)
{
    // Clearing the handle makes the next sizetip_update build a new window. Enabling shows nothing
    // by itself; the tip appears at the first update.
    if (!on && tip_wnd) {
        DestroyWindow(tip_wnd);
        tip_wnd = nullptr;
    }
    tip_enabled = on;
}

void sizetip_update(HWND owner, int columns, int rows)
{
    if (!tip_enabled)
        return;
    wchar_t text[64];
    swprintf(text, 64, L"%dx%d", columns, rows);
    if (tip_wnd) {
        // Sends WM_SETTEXT to sizetip_wndproc, which does the resizing and repainting.
        SetWindowTextW(tip_wnd, text);
        return;
    }
    HINSTANCE inst = GetModuleHandleW(nullptr);
    if (!class_registered) {
        WNDCLASSW wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = sizetip_wndproc;
        wc.hInstance = inst;
        wc.lpszClassName = tip_class;
        RegisterClassW(&wc);
        class_registered = true;
    }
    // Colours and font are read at each creation, so a change of system settings shows in the next
    // tip, not in one already open. They must be set before the window exists, because its
    // procedure paints with them.
    tip_bg = GetSysColor(COLOR_INFOBK);
    tip_text = GetSysColor(COLOR_INFOTEXT);
    tip_font = status_font();

    HDC dc = CreateCompatibleDC(nullptr);
    SIZE sz;
    GetTextExtentPoint32W(dc, text, static_cast<int>(wcslen(text)), &sz);
    DeleteDC(dc);

    RECT wr;
    GetWindowRect(owner, &wr);
    // The tip starts at the owner's left edge and one text height above its top, but neither
    // coordinate goes below 16. With a text height of 16, a top of 300 gives y = 284, while a top
    // of 20 gives 4 and is raised to 16.
    int x = wr.left > 16 ? wr.left : 16;
    int y = wr.top - sz.cy > 16 ? wr.top - sz.cy : 16;
    // The owner argument serves only for the position. The window has no parent or owner in
    // Windows' sense, so it goes away through sizetip_enable(false).
    tip_wnd = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, tip_class, text, WS_POPUP, x, y,
                              sz.cx, sz.cy, nullptr, nullptr, inst, nullptr);
    // Shown without activation, so that the keyboard focus stays where it was.
    if (tip_wnd)
        ShowWindow(tip_wnd, SW_SHOWNOACTIVATE);
}

