// The terminal window's menus: the system and context menus (always the same commands), the
// special-commands submenu and the icon menu bar.
#include "windows/wingui.h"

#include <cstring>

#include "proxy/backend.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/wingui_dialogs.h"

namespace {

// Fills and maintains the menus held in wgs->menus, and builds a separate bar of icons.
// wgs_init_menus runs first and gives the menus one shared list of commands; later functions edit
// them in step, finding their place by command id instead of position. IDM_DUPLICATE_SESSION and
// IDM_EVENT_LOG serve as such anchors, so they have to stay in the shared list. The specials
// submenu is rebuilt whole on each update, and wgs->specials_menu remembers the handle that the
// next update must remove.
void append_common_items(WinGuiSeat *wgs, HMENU m)
{
    AppendMenuW(m, MF_ENABLED, IDM_COPY_SELECTION, L"&Copy");
    AppendMenuW(m, MF_ENABLED, IDM_PASTE_CLIPBOARD, L"&Paste");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_ENABLED, IDM_EVENT_LOG, L"&Event Log");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_ENABLED, IDM_NEW_SESSION, L"Ne&w Session...");
    AppendMenuW(m, MF_ENABLED, IDM_DUPLICATE_SESSION, L"&Duplicate Session");
    AppendMenuW(m, MF_ENABLED, IDM_CHANGE_SETTINGS, L"Chan&ge Settings...");
    // The protocol is read while the menus are being built; nothing here adds or removes this
    // entry afterwards.
    if (conf_get_int(wgs->conf, CONF_Protocol) == PROT_SSH)
        AppendMenuW(m, MF_ENABLED, IDM_SFTP_EXPLORER, L"SFTP E&xplorer");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_ENABLED, IDM_COPY_ALL, L"C&opy All to Clipboard");
    AppendMenuW(m, MF_ENABLED, IDM_CLEAR_SCROLLBACK, L"C&lear Scrollback");
    AppendMenuW(m, MF_ENABLED, IDM_RESET_TERMINAL, L"Rese&t Terminal");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    // Greyed rather than left out: wgs_change_settings later switches the entry by its id, which
    // needs the entry to exist.
    bool locked = conf_get_int(wgs->conf, CONF_LockSize) == 1;
    AppendMenuW(m, locked ? MF_GRAYED : MF_ENABLED, IDM_FULL_SCREEN, L"&Full Screen");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    if (frontend_help_available())
        AppendMenuW(m, MF_ENABLED, IDM_HELP_CONTENTS, L"&Help");
    char *about = str_printf("&About %s", appname);
    // The menu keeps its own copy of the text, so the buffer can be freed straight away.
    AppendMenuA(m, MF_ENABLED, IDM_ABOUT_BOX, about);
    mem_free(about);
}

}  // namespace

void wgs_init_menus(WinGuiSeat *wgs)
{
    // FALSE asks for this window's own copy of the system menu, which can be changed without
    // touching other windows.
    wgs->menus[WGS_SYSMENU] = GetSystemMenu(wgs->term_hwnd, FALSE);
    wgs->menus[WGS_CTXMENU] = CreatePopupMenu();
    AppendMenuW(wgs->menus[WGS_SYSMENU], MF_SEPARATOR, 0, nullptr);
    for (HMENU m : wgs->menus)
        append_common_items(wgs, m);
}

void wgs_menus_restart_offered(WinGuiSeat *wgs, bool offered)
{
    for (HMENU m : wgs->menus) {
        if (!m)
            continue;
        // Deleting first keeps repeated calls from adding a second entry; when there is none, the
        // call simply fails.
        DeleteMenu(m, IDM_RESTART_SESSION, MF_BYCOMMAND);
        if (offered)
            InsertMenuW(m, IDM_DUPLICATE_SESSION, MF_BYCOMMAND | MF_ENABLED, IDM_RESTART_SESSION,
                        L"&Restart Session");
    }
}

void win_seat_update_specials_menu(Seat *seat)
{
    WinGuiSeat *wgs = wgs_from_seat(seat);
    HMENU new_menu = nullptr;
    const SessionSpecial *specials = wgs->backend ? backend_get_specials(wgs->backend) : nullptr;
    wgs->specials = specials;
    wgs->n_specials = 0;
    if (specials) {
        HMENU saved = nullptr;
        int nesting = 1;  // the table itself is the outer level
        new_menu = CreatePopupMenu();
        int i = 0;
        for (; nesting > 0; i++) {
            // Ids are 0x10 apart because Windows uses the low four bits of a system command
            // itself. Entry 3 gets IDM_SPECIAL_MIN + 0x30, and separators use up an index too, so
            // an id leads straight back to its table entry.
            VT_ASSERT(IDM_SPECIAL_MIN + 0x10 * i < IDM_SPECIAL_MAX);
            UINT_PTR id = IDM_SPECIAL_MIN + 0x10 * i;
            switch (specials[i].code) {
            case SS_SEP:
                AppendMenuW(new_menu, MF_SEPARATOR, 0, nullptr);
                break;
            case SS_SUBMENU:
                // Only one submenu level is possible, since saved can hold just one outer menu.
                VT_ASSERT(nesting < 2);
                nesting++;
                saved = new_menu;
                new_menu = CreatePopupMenu();
                AppendMenuA(saved, MF_POPUP | MF_ENABLED, reinterpret_cast<UINT_PTR>(new_menu),
                            specials[i].name);
                break;
            case SS_EXITMENU:
                nesting--;
                // Leaving a submenu resumes the outer menu; leaving the outer level ends the loop
                // with new_menu holding the whole tree.
                if (nesting) {
                    new_menu = saved;
                    saved = nullptr;
                }
                break;
            default:
                AppendMenuA(new_menu, MF_ENABLED, id, specials[i].name);
                break;
            }
        }
        // The closing entry is not counted: a command, a separator and the final SS_EXITMENU leave
        // i at 3 and the count at 2.
        wgs->n_specials = i - 1;
    }
    for (HMENU m : wgs->menus) {
        if (!m)
            continue;
        if (wgs->specials_menu)
            DeleteMenu(m, static_cast<UINT>(reinterpret_cast<UINT_PTR>(wgs->specials_menu)),
                       MF_BYCOMMAND);
        DeleteMenu(m, IDM_SPECIAL_SEPARATOR, MF_BYCOMMAND);
        // Both inserts go directly before the event log entry, so the submenu comes first and the
        // separator after it. Without specials, the old entries are just removed.
        if (new_menu) {
            InsertMenuW(m, IDM_EVENT_LOG, MF_BYCOMMAND | MF_POPUP | MF_ENABLED,
                        reinterpret_cast<UINT_PTR>(new_menu), L"S&pecial Command");
            InsertMenuW(m, IDM_EVENT_LOG, MF_BYCOMMAND | MF_SEPARATOR, IDM_SPECIAL_SEPARATOR,
                        nullptr);
        }
    }
    // Stored only now, because the loop above needs the previous handle to find the old submenu.
    wgs->specials_menu = new_menu;
}

HMENU build_menu_bar(WinGuiSeat *wgs)
{
    struct Row {
        UINT_PTR cmd;
        int icon;
        const wchar_t *label;
    };
    static const Row rows[] = {
        {IDM_SFTP_EXPLORER, 202, L"SFTP"},     {IDM_EVENT_LOG, 203, L"Event Log"},
        {IDM_DUPLICATE_SESSION, 204, L"Duplicate"}, {IDM_COPY_ALL, 205, L"Copy All"},
        {IDM_RESET_TERMINAL, 206, L"Reset"},   {IDM_NEW_SESSION, 207, L"New Session"},
    };
    HMENU bar = CreateMenu();
    if (!bar)
        return nullptr;
    int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
    UINT pos = 0;
    for (const Row &row : rows) {
        // Skipping a row leaves pos alone, so the remaining items stay contiguous.
        if (row.cmd == IDM_SFTP_EXPLORER && conf_get_int(wgs->conf, CONF_Protocol) != PROT_SSH)
            continue;
        HBITMAP bmp = nullptr;
        HICON icon = static_cast<HICON>(LoadImageW(wingui_instance, MAKEINTRESOURCEW(row.icon),
                                                   IMAGE_ICON, cx, cy, 0));
        if (icon) {
            BITMAPINFO bi = {};
            bi.bmiHeader.biSize = sizeof bi.bmiHeader;
            bi.bmiHeader.biWidth = cx;
            // A negative height makes the bitmap top-down.
            bi.bmiHeader.biHeight = -cy;
            bi.bmiHeader.biPlanes = 1;
            bi.bmiHeader.biBitCount = 32;
            bi.bmiHeader.biCompression = BI_RGB;
            void *bits = nullptr;
            HDC screen = GetDC(nullptr);
            bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
            // A menu does not own its item bitmaps, so each one is recorded in the seat for later
            // deletion. Once the array is full, the item falls back to text alone.
            if (bmp && wgs->n_menu_bar_bitmaps < WGS_MENU_BAR_BITMAPS) {
                // Four bytes per pixel, so 16 by 16 takes 1024; pixels the icon leaves untouched
                // stay at zero.
                std::memset(bits, 0, static_cast<size_t>(cx) * cy * 4);
                HDC dc = CreateCompatibleDC(screen);
                HGDIOBJ old = SelectObject(dc, bmp);
                DrawIconEx(dc, 0, 0, icon, cx, cy, 0, nullptr, DI_NORMAL);
                // The bitmap has to be out of the DC before the menu can use it.
                SelectObject(dc, old);
                DeleteDC(dc);
                wgs->menu_bar_bitmaps[wgs->n_menu_bar_bitmaps++] = bmp;
            } else if (bmp) {
                DeleteObject(bmp);
                bmp = nullptr;
            }
            ReleaseDC(nullptr, screen);
            DestroyIcon(icon);
        }
        MENUITEMINFOW mii = {};
        mii.cbSize = sizeof mii;
        mii.fMask = MIIM_ID | MIIM_STRING | (bmp ? MIIM_BITMAP : 0);
        mii.wID = static_cast<UINT>(row.cmd);
        mii.dwTypeData = const_cast<wchar_t *>(row.label);
        mii.hbmpItem = bmp;
        InsertMenuItemW(bar, pos++, TRUE, &mii);
    }
    return bar;
}
