// The explorer's message log: its lines with their time and level, drawing, and its menu.
#include "sftp-explorer/win_explorer.h"

#include <ctime>

namespace {

// Keeps the message log in an owner-drawn list box that is itself the store: there is no second
// copy of the lines. explorer_log_add saves the time-stamped text as the item and its level as the
// item data, and log_draw reads both back to paint. ex.log_extent remembers the width needed so
// far and must stay in step with the box's horizontal extent.
std::wstring line_text(int i)
{
    int len = static_cast<int>(SendMessageW(ex.log, LB_GETTEXTLEN, i, 0));
    std::wstring text(len > 0 ? len : 0, L'\0');
    SendMessageW(ex.log, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()));
    return text;
}

}  // namespace

void log_draw(DRAWITEMSTRUCT *d)
{
    // An empty list box can still ask for its focus to be drawn, with itemID -1 and no text to
    // fetch.
    if (d->itemID == static_cast<UINT>(-1))
        return;
    bool selected = d->itemState & ODS_SELECTED;
    int level = static_cast<int>(SendMessageW(d->hwndItem, LB_GETITEMDATA, d->itemID, 0));
    FillRect(d->hDC, &d->rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    // Selection wins over the level, so an error line loses its red while highlighted and stays
    // readable on that background.
    COLORREF colour = selected         ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                      : level == LOG_ERROR ? RGB(200, 0, 0)
                      : level == LOG_EVENT ? GetSysColor(COLOR_GRAYTEXT)
                                           : GetSysColor(COLOR_WINDOWTEXT);
    std::wstring text = line_text(static_cast<int>(d->itemID));
    SetTextColor(d->hDC, colour);
    SetBkMode(d->hDC, TRANSPARENT);
    RECT r = d->rcItem;
    r.left += 3;
    DrawTextW(d->hDC, text.c_str(), -1, &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

void log_menu(int x, int y)
{
    if (x == -1 && y == -1) {
        RECT r;
        GetWindowRect(ex.log, &r);
        x = r.left;
        y = r.top;
    }
    HMENU m = CreatePopupMenu();
    AppendMenuW(m, MF_STRING, IDM_LOG_COPY, L"&Copy all messages");
    AppendMenuW(m, MF_STRING, IDM_LOG_CLEAR, L"C&lear");
    // Without TPM_RETURNCMD the choice is sent to ex.window as a WM_COMMAND, so the menu can be
    // destroyed straight afterwards.
    TrackPopupMenu(m, TPM_RIGHTBUTTON, x, y, 0, ex.window, nullptr);
    DestroyMenu(m);
}

void log_copy_all()
{
    std::wstring all;
    int n = static_cast<int>(SendMessageW(ex.log, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; i++)
        all += line_text(i) + L"\r\n";
    explorer_clipboard_text(u16(all.c_str()));
}

void log_clear()
{
    SendMessageW(ex.log, LB_RESETCONTENT, 0, 0);
    // Both extents return to zero together. If ex.log_extent stayed at 500, a later line needing
    // 310 would not update the box, and its end could not be scrolled into view.
    ex.log_extent = 0;
    SendMessageW(ex.log, LB_SETHORIZONTALEXTENT, 0, 0);
}

int log_item_height()
{
    HDC dc = GetDC(ex.log);
    // A DC from GetDC starts with the system font, so the UI font must be selected before
    // measuring and the old one put back before release.
    HGDIOBJ old = SelectObject(dc, ex.ui_font);
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(ex.log, dc);
    return tm.tmHeight + 2;
}

void explorer_log_add(int level, const std::u16string &text)
{
    // Event lines are dropped, not held back, while the connection is up.
    if (level == LOG_EVENT && ex.connected)
        return;
    time_t now = time(nullptr);
    tm local{};
    localtime_s(&local, &now);
    std::u16string line = ex_format(u"%02d:%02d:%02d  %ls", local.tm_hour, local.tm_min,
                                    local.tm_sec, wc(text));
    LRESULT i = SendMessageW(ex.log, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wc(line)));
    // LB_ERR and LB_ERRSPACE are negative; there is then no item to give a level to or scroll to.
    if (i < 0)
        return;
    SendMessageW(ex.log, LB_SETITEMDATA, i, level);
    SendMessageW(ex.log, LB_SETTOPINDEX, i, 0);
    HDC dc = GetDC(ex.log);
    HGDIOBJ old = SelectObject(dc, ex.ui_font);
    SIZE sz{};
    GetTextExtentPoint32W(dc, wc(line), static_cast<int>(line.size()), &sz);
    SelectObject(dc, old);
    ReleaseDC(ex.log, dc);
    // The 10 extra pixels cover the 3-pixel indent in log_draw and leave a margin: a 300-pixel
    // line needs 310. A narrower line leaves the extent as it is.
    if (sz.cx + 10 > ex.log_extent) {
        ex.log_extent = sz.cx + 10;
        SendMessageW(ex.log, LB_SETHORIZONTALEXTENT, ex.log_extent, 0);
    }
}

void explorer_log_printf(int level, const char16_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::u16string s = vformat(format, ap);
    va_end(ap);
    explorer_log_add(level, s);
}

