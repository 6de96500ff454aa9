// The log pane, the notification-area icon with its menu and balloons, and the state icons.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <vector>

#include "tunnel-manager/tunnel_state_icon.h"
#include "tunnel-manager/tunnel_text.h"
#include "tunnel-manager/win_resource.h"
#include "tunnel-manager/win_window.h"

namespace {

// Turns log messages into lines, kept in the ring in g_win and, when their level is shown, queued
// in pane_pending until a posted WM_TUNNEL_LOG_FLUSH writes the queue to the edit control. The
// ring is the source from which the pane is refilled when the detail setting changes. The tray
// functions share g_win.tray_added: tray_update adds or modifies the icon, while balloons and
// removal reach the shell only when it is set. state_icons_create has to run before tray_update,
// which picks its icon from the array filled there.
constexpr UINT TRAY_ID = 1;
// The order has to match the TunnelState values, because the icons made from this table are looked
// up by state.
constexpr uint32_t STATE_COLOURS[STATE_ICON_COUNT] = {
    STATE_COLOUR_OFF, STATE_COLOUR_CONNECTING, STATE_COLOUR_UP, STATE_COLOUR_PARTIAL,
    STATE_COLOUR_FAILED,
};

// The oldest text goes: everything from the start up to the offset from log_pane_cut is selected
// and replaced with nothing.
void pane_trim()
{
    std::u16string pane = window_text(g_win.log);
    size_t cut = log_pane_cut(pane);
    SendMessageW(g_win.log, EM_SETSEL, 0, static_cast<LPARAM>(cut));
    SendMessageW(g_win.log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
}

void pane_put(const std::u16string &text)
{
    int length = GetWindowTextLengthW(g_win.log);
    // Start and end are both the text length, which puts an empty selection at the end, so the
    // replacement appends.
    SendMessageW(g_win.log, EM_SETSEL, length, length);
    SendMessageW(g_win.log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(W(text)));
}

bool window_is_active()
{
    // IsWindowVisible is also true for a minimized window, so IsIconic has to be asked as well.
    return IsWindowVisible(g_win.hwnd) && !IsIconic(g_win.hwnd) &&
           GetForegroundWindow() == g_win.hwnd;
}

// size counts characters, not bytes, which is why the callers divide the array size by the size of
// one element.
void tray_copy(wchar_t *dst, size_t size, const std::u16string &text)
{
    text_copy(reinterpret_cast<char16_t *>(dst), text, size);
}

// The shell knows the icon by the window handle and the ID together, so add, modify and delete
// must all start from this same pair.
NOTIFYICONDATAW tray_data()
{
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof nid;
    nid.hWnd = g_win.hwnd;
    nid.uID = TRAY_ID;
    return nid;
}

}  // namespace

void log_add(int hop, int level, const std::u16string &text)
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    std::u16string line =
        log_line_format(st.wHour, st.wMinute, st.wSecond, level, hop, &g_win.tunnel, text);
    if (!log_ring_push(g_win.ring, level, line))
        return;
    // The line is already in the ring at this point, so log_rebuild can still bring it up when
    // details are switched on later.
    if (!g_win.log || !log_line_shown(level, g_win.show_details))
        return;
    // The edit control is slow to take text while it is shown, so the lines of one message go in
    // together once it has been handled.
    g_win.pane_pending.push_back(std::move(line));
    // One flush message is outstanding at a time, and lines that arrive before it is handled join
    // the queue. If posting fails, the queue is written at once, since no message will come for
    // it.
    if (!g_win.pane_flush_posted)
        g_win.pane_flush_posted = PostMessageW(g_win.hwnd, WM_TUNNEL_LOG_FLUSH, 0, 0) != 0;
    if (!g_win.pane_flush_posted)
        log_flush_pane();
}

// Each line is appended as if on its own: whenever the pane would hold more than the limit
// before a line, what is gathered goes in and the pane is trimmed first.
void log_flush_pane()
{
    // Reset before the lines go in, so that a line logged from here on posts a flush of its own.
    g_win.pane_flush_posted = false;
    // The queue is empty when log_copy, log_clear or log_rebuild dealt with it before the posted
    // message arrived.
    if (g_win.pane_pending.empty())
        return;
    std::vector<std::u16string> lines;
    lines.swap(g_win.pane_pending);
    size_t length = static_cast<size_t>(GetWindowTextLengthW(g_win.log));
    std::u16string gathered;
    for (const std::u16string &line : lines) {
        // The test comes before the line is added, so the pane may pass the limit by one line: 10
        // characters below it, a line of 50 still goes in and ends 40 above, and the next line
        // causes the trim.
        if (length > LOG_PANE_MAX) {
            if (!gathered.empty())
                pane_put(gathered);
            gathered.clear();
            pane_trim();
            length = static_cast<size_t>(GetWindowTextLengthW(g_win.log));
        }
        gathered += line;
        length += line.size();
    }
    pane_put(gathered);
    SendMessageW(g_win.log, EM_SCROLLCARET, 0, 0);
}

void log_clear()
{
    // Without this, the flush already posted would bring the old lines back into the cleared pane.
    g_win.pane_pending.clear();
    log_ring_clear(g_win.ring);
    SetWindowTextW(g_win.log, L"");
}

void log_rebuild()
{
    g_win.pane_pending.clear();  // the ring holds them
    SetWindowTextW(g_win.log, W(log_ring_text(g_win.ring, g_win.show_details)));
    int length = GetWindowTextLengthW(g_win.log);
    SendMessageW(g_win.log, EM_SETSEL, length, length);
    SendMessageW(g_win.log, EM_SCROLLCARET, 0, 0);
}

void log_copy()
{
    // Lines still waiting in the queue would be missing from the copy otherwise.
    log_flush_pane();
    std::u16string text = window_text(g_win.log);
    if (!OpenClipboard(g_win.hwnd))
        return;
    EmptyClipboard();
    // One more character for the terminating null that CF_UNICODETEXT needs: "abc" takes (3 + 1) *
    // 2 = 8 bytes.
    size_t bytes = (text.size() + 1) * sizeof(char16_t);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (mem) {
        memcpy(GlobalLock(mem), text.c_str(), bytes);
        GlobalUnlock(mem);
        // Once the clipboard has accepted the memory the system owns it, so it is freed here only
        // on failure.
        if (!SetClipboardData(CF_UNICODETEXT, mem))
            GlobalFree(mem);
    }
    CloseClipboard();
}

HICON state_icon_create(uint32_t colour, int size)
{
    BITMAPV5HEADER bi = {};
    bi.bV5Size = sizeof bi;
    bi.bV5Width = size;
    bi.bV5Height = -size;  // top-down
    bi.bV5Planes = 1;
    bi.bV5BitCount = 32;
    bi.bV5Compression = BI_BITFIELDS;
    bi.bV5RedMask = 0xFF0000;
    bi.bV5GreenMask = 0xFF00;
    bi.bV5BlueMask = 0xFF;
    bi.bV5AlphaMask = 0xFF000000;
    void *bits = nullptr;
    HDC dc = GetDC(nullptr);
    HBITMAP colour_bmp = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO *>(&bi), DIB_RGB_COLORS,
                                          &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    if (!colour_bmp)
        return nullptr;
    std::vector<uint32_t> px = state_icon_pixels(colour, size);
    // The section has room for size * size pixels, so state_icon_pixels must not return more than
    // that.
    memcpy(bits, px.data(), px.size() * sizeof(uint32_t));
    // Rows of a 1-bit bitmap are padded to 16 bits: a size of 16 gives 2 bytes a row, a size of 20
    // gives (35 / 16) * 2 = 4. The mask is all zeros, which leaves transparency to the alpha
    // channel.
    std::vector<BYTE> zeros(static_cast<size_t>((size + 15) / 16 * 2) * size, 0);
    HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
    ICONINFO ii = {};
    ii.fIcon = TRUE;
    ii.hbmMask = mask;
    ii.hbmColor = colour_bmp;
    HICON icon = CreateIconIndirect(&ii);
    // CreateIconIndirect copies both bitmaps, so they can go whether or not it succeeded.
    DeleteObject(mask);
    DeleteObject(colour_bmp);
    return icon;
}

void state_icons_create()
{
    int size = GetSystemMetrics(SM_CXSMICON);
    for (int i = 0; i < STATE_ICON_COUNT; i++)
        g_win.state_icons[i] = state_icon_create(STATE_COLOURS[i], size);
}

void tray_update(bool force)
{
    int connected = 0, count = 0;
    TunnelState state = window_state(&connected, &count);
    std::u16string tip = window_display_name() + u" - Tunnel: ";
    if (state == TUNNEL_OFF)
        tip += u"Not connected";
    else
        tip += std::u16string(tunnel_state_text(state)) + u" (" + text_number(connected) + u"/" +
               text_number(count) + u")";
    NOTIFYICONDATAW nid = tray_data();
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    nid.uCallbackMessage = WM_TUNNEL_TRAY;
    nid.hIcon = g_win.state_icons[state];
    tray_copy(nid.szTip, sizeof nid.szTip / sizeof nid.szTip[0], tip);
    // force adds the icon even when it is marked as present. A failed add leaves tray_added false,
    // so the next update tries to add again.
    if (force || !g_win.tray_added)
        g_win.tray_added = Shell_NotifyIconW(NIM_ADD, &nid);
    else
        Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void tray_remove()
{
    NOTIFYICONDATAW nid = tray_data();
    if (g_win.tray_added)
        Shell_NotifyIconW(NIM_DELETE, &nid);
    g_win.tray_added = false;
}

void tray_balloon(bool warning, const std::u16string &text)
{
    if (!g_win.tray_added || window_is_active())
        return;
    NOTIFYICONDATAW nid = tray_data();
    // Only the balloon fields are marked as valid, so the icon, tip and callback message set by
    // tray_update stay as they are.
    nid.uFlags = NIF_INFO;
    tray_copy(nid.szInfo, sizeof nid.szInfo / sizeof nid.szInfo[0], text);
    tray_copy(nid.szInfoTitle, sizeof nid.szInfoTitle / sizeof nid.szInfoTitle[0],
              u"Tunnel " + window_display_name());
    nid.dwInfoFlags = warning ? NIIF_WARNING : NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void tray_on_message(LPARAM event)
{
    switch (LOWORD(event)) {
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU: {
        HMENU menu = LoadMenuW(g_win.instance, MAKEINTRESOURCEW(IDM_TRAY));
        HMENU popup = GetSubMenu(menu, 0);
        EnableMenuItem(popup, IDM_CONNECT,
                       MF_BYCOMMAND | (g_win.tunnel.hop_count > 0 ? MF_ENABLED : MF_GRAYED));
        EnableMenuItem(popup, IDM_DISCONNECT,
                       MF_BYCOMMAND | (window_connected() ? MF_ENABLED : MF_GRAYED));
        SetMenuDefaultItem(popup, IDM_SHOW, FALSE);
        POINT pt;
        GetCursorPos(&pt);
        // The menu would not close on a click elsewhere if its owner were not the foreground
        // window; the WM_NULL posted afterwards belongs to the same arrangement. The chosen item
        // arrives at the main window as WM_COMMAND.
        SetForegroundWindow(g_win.hwnd);
        TrackPopupMenu(popup, TPM_RIGHTBUTTON, pt.x, pt.y, 0, g_win.hwnd, nullptr);
        PostMessageW(g_win.hwnd, WM_NULL, 0, 0);
        DestroyMenu(menu);
        break;
    }
    case WM_LBUTTONUP:
        // Minimizing also hides the window, through WM_SIZE, when minimize_to_tray is set.
        if (window_is_active())
            ShowWindow(g_win.hwnd, SW_MINIMIZE);
        else
            window_show();
        break;
    case NIN_BALLOONUSERCLICK:
        window_show();
        break;
    default:
        break;
    }
}
