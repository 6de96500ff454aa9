// The window's log policy and the event-log window over the process's event-log store.
#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "logging/eventlog_store.h"
#include "proxy/backend.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "terminal/terminal.h"
#include "windows/dlg_template.h"
#include "windows/win_clipboard.h"
#include "windows/win_frontend.h"

namespace {

// These numbers stay clear of IDOK and IDCANCEL, which arrive through the same WM_COMMAND switch.
enum : int {
    IDC_LIST = 1001,
    IDC_COPY = 1002,
    IDC_COPYALL = 1003,
};

// Null whenever no event-log window is open; eventlog_add and eventlog_show decide by this alone.
HWND logbox;
HWND logbox_owner;
// The last position and size outlive the window, so that reopening it within the same process puts
// it back where it was.
bool placement_saved;
RECT saved_rect;

// The length -1 makes the count include the NUL. If the conversion fails, the result is an empty
// string and not null, so callers can use it unchecked; they free it with mem_free.
wchar_t *to_wide(const char *s)
{
    int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    wchar_t *w = mem_new_array<wchar_t>(static_cast<size_t>(n > 0 ? n : 1));
    w[0] = 0;
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s, -1, w, n);
    return w;
}

int line_width(HWND list, const char *text)
{
    HDC dc = GetDC(list);
    if (!dc)
        return 0;
    // The width depends on the font, so the list's own font is selected for measuring and the old
    // one put back before the context is released.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0)));
    wchar_t *w = to_wide(text);
    SIZE sz = {0, 0};
    int tabs[2] = {78, 108};
    DWORD ext = GetTabbedTextExtentW(dc, w, static_cast<int>(wcslen(w)), 2, tabs);
    sz.cx = LOWORD(ext);
    mem_free(w);
    SelectObject(dc, old);
    ReleaseDC(list, dc);
    return sz.cx + 8;
}

void list_add(HWND list, const char *text, int *widest)
{
    wchar_t *w = to_wide(text);
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w));
    mem_free(w);
    // A list box does not work out its horizontal scroll range by itself. The range only grows:
    // after a line of 340 pixels, one of 310 changes nothing.
    int width = line_width(list, text);
    if (width > *widest) {
        *widest = width;
        SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(width), 0);
    }
}

// Belongs to the window now open. It outlives WM_INITDIALOG because eventlog_add goes on comparing
// new lines with it.
int widest_line;

void layout(HWND hwnd)
{
    // The rectangle serves merely to carry four lengths through MapDialogRect, which turns dialog
    // units into pixels for the dialog's font.
    RECT units = {3, 14, 50, 6};  // margin, button height, Copy All width, gap
    MapDialogRect(hwnd, &units);
    RECT narrow = {44, 0, 0, 0};
    MapDialogRect(hwnd, &narrow);
    int margin = units.left, bh = units.top, wide = units.right, gap = units.bottom;
    int bw = narrow.left;
    RECT c;
    GetClientRect(hwnd, &c);
    int by = c.bottom - margin - bh;
    // The buttons are placed from right to left, each x derived from the one before, so they stay
    // at the right edge when the window is resized.
    int x = c.right - margin - bw;
    MoveWindow(GetDlgItem(hwnd, IDOK), x, by, bw, bh, TRUE);
    x -= gap + bw;
    MoveWindow(GetDlgItem(hwnd, IDC_COPY), x, by, bw, bh, TRUE);
    x -= gap + wide;
    MoveWindow(GetDlgItem(hwnd, IDC_COPYALL), x, by, wide, bh, TRUE);
    // Three margins come off the height: above the list, below it and under the buttons. With a
    // height of 400, a margin of 6 and buttons of 28, the list is 354 high and ends at 360, and
    // the buttons start at 366. Negative sizes become 0.
    int lw = c.right - 2 * margin, lh = c.bottom - bh - 2 * margin - margin;
    MoveWindow(GetDlgItem(hwnd, IDC_LIST), margin, margin, lw > 0 ? lw : 0, lh > 0 ? lh : 0,
               TRUE);
}

// The text comes from the store, and positions in the list serve as store indices. The list must
// therefore stay unsorted and be filled in store order.
void copy_lines(HWND hwnd, bool all)
{
    HWND list = GetDlgItem(hwnd, IDC_LIST);
    strbuf *sb = strbuf_new();
    int n = eventlog_store_count();
    if (all) {
        for (int i = 0; i < n; i++)
            put_fmt(sb, "%s\r\n", eventlog_store_line(i));
    } else {
        int count = static_cast<int>(SendMessageW(list, LB_GETSELCOUNT, 0, 0));
        if (count > 0) {
            int *sel = mem_new_array<int>(static_cast<size_t>(count));
            // The count is replaced by the number of entries actually written. An error gives -1,
            // and the loop then does not run.
            count = static_cast<int>(
                SendMessageW(list, LB_GETSELITEMS, static_cast<WPARAM>(count),
                             reinterpret_cast<LPARAM>(sel)));
            for (int i = 0; i < count; i++)
                if (const char *line = eventlog_store_line(sel[i]))
                    put_fmt(sb, "%s\r\n", line);
            mem_free(sel);
        }
    }
    if (sb->len)
        clipboard_write_text(hwnd, CLIP_SYSTEM, sb->s, sb->len);
    else
        MessageBeep(0);
    strbuf_free(sb);
    // Index -1 addresses every line, so the selection is cleared after a copy of selected lines.
    if (!all)
        SendMessageW(list, LB_SETSEL, FALSE, -1);
}

void close_logbox(HWND hwnd)
{
    WINDOWPLACEMENT wp = {};
    wp.length = sizeof wp;
    if (GetWindowPlacement(hwnd, &wp)) {
        // The normal position is the restored one, even if the window is maximised or minimised at
        // this moment.
        saved_rect = wp.rcNormalPosition;
        placement_saved = true;
    }
    // Cleared before the window goes, so that a line logged during its destruction is not sent to
    // it. The owner is activated first, so that Windows does not choose another window.
    logbox = nullptr;
    if (logbox_owner)
        SetActiveWindow(logbox_owner);
    DestroyWindow(hwnd);
}

INT_PTR CALLBACK eventlog_dlgproc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_INITDIALOG: {
        char *caption = str_printf("%s Event Log", appname);
        wchar_t *w = to_wide(caption);
        SetWindowTextW(hwnd, w);
        mem_free(w);
        mem_free(caption);
        // logbox is still unset here, as CreateDialogIndirectParamW has not returned yet, so this
        // case works with hwnd. SW_HIDE restores the position without showing the window before
        // its list is filled.
        if (placement_saved) {
            WINDOWPLACEMENT wp = {};
            wp.length = sizeof wp;
            GetWindowPlacement(hwnd, &wp);
            wp.rcNormalPosition = saved_rect;
            wp.showCmd = SW_HIDE;
            SetWindowPlacement(hwnd, &wp);
        }
        layout(hwnd);
        HWND list = GetDlgItem(hwnd, IDC_LIST);
        int tabs[2] = {78, 108};
        SendMessageW(list, LB_SETTABSTOPS, 2, reinterpret_cast<LPARAM>(tabs));
        // The new list is empty, so a width left from an earlier window would be too large.
        widest_line = 0;
        int n = eventlog_store_count();
        for (int i = 0; i < n; i++)
            list_add(list, eventlog_store_line(i), &widest_line);
        return TRUE;
    }
    case WM_SIZE:
        layout(hwnd);
        return 0;
    case WM_GETMINMAXINFO: {
        // The minimum is given in dialog units and converted, so it grows with the dialog's font.
        RECT r = {0, 0, 200, 80};
        MapDialogRect(hwnd, &r);
        auto *mmi = reinterpret_cast<MINMAXINFO *>(lParam);
        mmi->ptMinTrackSize.x = r.right;
        mmi->ptMinTrackSize.y = r.bottom;
        return 0;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
        case IDCANCEL:
            close_logbox(hwnd);
            return TRUE;
        case IDC_COPY:
        case IDC_COPYALL:
            if (HIWORD(wParam) == BN_CLICKED || HIWORD(wParam) == BN_DOUBLECLICKED)
                copy_lines(hwnd, LOWORD(wParam) == IDC_COPYALL);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        close_logbox(hwnd);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void eventlog_add(LogPolicy *, const char *text)
{
    // The store takes the line whether or not the window is open, and a window opened later is
    // filled from there. An open one gets the line as the store returns it and scrolls to it; the
    // last index is count - 1.
    const char *line = eventlog_store_add(text);
    if (logbox) {
        HWND list = GetDlgItem(logbox, IDC_LIST);
        list_add(list, line, &widest_line);
        LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
        SendMessageW(list, LB_SETTOPINDEX, static_cast<WPARAM>(count - 1), 0);
    }
}

void eventlog_show(HWND owner)
{
    // There is one window at most; a further call just activates it.
    if (!logbox) {
        DlgTemplate t;
        dlg_template_begin(&t,
                           DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU |
                               WS_THICKFRAME | DS_3DLOOK,
                           40, 20, 500, 280, nullptr, L"Vantu Event Log");
        dlg_template_item(&t,
                          LBS_NOTIFY | LBS_HASSTRINGS | LBS_USETABSTOPS | LBS_NOINTEGRALHEIGHT |
                              LBS_EXTENDEDSEL | WS_VSCROLL | WS_HSCROLL | WS_BORDER |
                              WS_TABSTOP,
                          0, 3, 3, 494, 254, IDC_LIST, DLGCLASS_LISTBOX, L"");
        dlg_template_item(&t, BS_PUSHBUTTON | WS_TABSTOP, 0, 340, 262, 50, 14, IDC_COPYALL,
                          DLGCLASS_BUTTON, L"Copy &All");
        dlg_template_item(&t, BS_PUSHBUTTON | WS_TABSTOP, 0, 396, 262, 44, 14, IDC_COPY,
                          DLGCLASS_BUTTON, L"C&opy");
        dlg_template_item(&t, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 446, 262, 44, 14, IDOK,
                          DLGCLASS_BUTTON, L"&Close");
        logbox_owner = owner;
        logbox = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), t.get(), owner,
                                            eventlog_dlgproc, 0);
        // logbox is null again after a failure, so the next call makes a new attempt.
        if (!logbox)
            return;
        ShowWindow(logbox, SW_SHOWNORMAL);
    }
    SetActiveWindow(logbox);
}

HWND eventlog_get_window()
{
    return logbox;
}
