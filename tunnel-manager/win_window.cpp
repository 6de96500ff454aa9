// The main window: a modeless dialog of its own class with the hop list, the buttons, the log
// pane and the status bar; its commands, its layout, its title and its settings.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/ini.h"
#include "tunnel-manager/tunnel_cmdline.h"
#include "tunnel-manager/tunnel_edit.h"
#include "tunnel-manager/tunnel_text.h"
#include "tunnel-manager/win_engine.h"
#include "tunnel-manager/win_resource.h"
#include "tunnel-manager/win_window.h"

// Holds the window's whole state in g_win: the tunnel being edited, the engine, the control
// handles, the settings and the unsaved-changes flag. tunnel_wnd_proc offers each message to the
// engine first and then routes it to the handlers here. Commands that edit hops change the tunnel,
// then call mark_changed for the title and window_refresh for the list, buttons, status bar and
// tray. The engine calls back through the table built in on_init. Its pointer is null before
// on_init and after shutdown_engine, which window_state and window_connected report as not
// connected.
TunnelWindow g_win;

namespace {

struct Column {
    const wchar_t *title;
    int width;  // dialog units
};
// The index is the HOP_COL_ number, so the order must follow those values. The width of the status
// column is only a start value, as layout stretches it.
constexpr Column HOP_COLUMNS[HOP_COL_COUNT] = {
    {L"#", 12}, {L"Name", 60}, {L"Connect to", 92}, {L"Via", 72}, {L"Forwarded ports", 120},
    {L"Status", 80},
};
// Listed from top to bottom as they stand on the window. The loop in layout counts to 5, so a new
// button means changing both.
constexpr int HOP_BUTTONS[] = {IDC_ADD, IDC_EDIT, IDC_REMOVE, IDC_UP, IDC_DOWN};

// MapDialogRect scales by the dialog's own font, so g_win.hwnd has to be set before this or du_y
// is used.
int du_x(int x)
{
    RECT r = {0, 0, x, 0};
    MapDialogRect(g_win.hwnd, &r);
    return r.right;
}

int du_y(int y)
{
    RECT r = {0, 0, 0, y};
    MapDialogRect(g_win.hwnd, &r);
    return r.bottom;
}

HWND item(int id)
{
    return GetDlgItem(g_win.hwnd, id);
}

// Sizes worked out by subtraction can fall below zero in a small window and are raised to 0 here.
void place(int id, int x, int y, int w, int h)
{
    SetWindowPos(item(id), nullptr, x, y, w > 0 ? w : 0, h > 0 ? h : 0,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// Returns -1 when nothing is selected, so callers check the range before using it as a hop index.
int selected_row()
{
    return static_cast<int>(SendMessageW(g_win.list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1),
                                         LVNI_SELECTED));
}

// Works in pixels from the client area: the hop group from the top down, then the row of connect
// controls, and the log group in what is left. The log pane takes the space between its heading
// and the buttons, which are placed up from the bottom edge.
void layout()
{
    RECT rc;
    GetClientRect(g_win.hwnd, &rc);
    // WM_SIZE makes the status bar fit itself to the bottom of the window. Its height has to be
    // read after that, as it is taken off the space for everything else.
    SendMessageW(g_win.status, WM_SIZE, 0, 0);
    RECT sr;
    GetWindowRect(g_win.status, &sr);
    int width = rc.right, height = rc.bottom - (sr.bottom - sr.top);
    int m = du_x(7), top = du_y(4);
    // The hop group gets 38 percent of the height, so 500 pixels give 190, but never less than 90
    // dialog units, which leaves room for the five buttons.
    int hop_h = height * 38 / 100;
    if (hop_h < du_y(90))
        hop_h = du_y(90);
    place(IDC_HOP_GROUP, m, top, width - 2 * m, hop_h - top);
    int bw = du_x(52), bh = du_y(14), bx = width - m - du_x(7) - bw;
    for (int i = 0; i < 5; i++)
        place(HOP_BUTTONS[i], bx, top + du_y(12) + i * (bh + du_y(3)), bw, bh);
    int lx = m + du_x(7), ly = top + du_y(12);
    int lw = bx - du_x(6) - lx, lh = hop_h - du_y(6) - ly;
    place(IDC_HOP_LIST, lx, ly, lw, lh);
    int others = 0;
    for (int c = 0; c < HOP_COL_STATUS; c++)
        others += static_cast<int>(SendMessageW(g_win.list, LVM_GETCOLUMNWIDTH, c, 0));
    // The status column takes what the others leave, less room for a scroll bar: a list of 800
    // with other columns of 500 and a scroll bar of 17 gives 279. Below 80 dialog units the
    // minimum applies and the list scrolls sideways.
    int status_w = lw - others - GetSystemMetrics(SM_CXVSCROLL) - 4;
    if (status_w < du_x(80))
        status_w = du_x(80);
    SendMessageW(g_win.list, LVM_SETCOLUMNWIDTH, HOP_COL_STATUS, status_w);

    int row = hop_h + du_y(4), cw = du_x(60), ch = du_y(16);
    place(IDC_CONNECT, m, row, cw, ch);
    place(IDC_DISCONNECT, m + cw + du_x(4), row, cw, ch);
    int cx = m + 2 * cw + du_x(12);
    place(IDC_RECONNECT, cx, row + du_y(3), du_x(110), du_y(10));
    place(IDC_TO_TRAY, cx + du_x(116), row + du_y(3), du_x(150), du_y(10));

    int log_top = row + ch + du_y(4);
    place(IDC_LOG_GROUP, m, log_top, width - 2 * m, height - du_y(4) - log_top);
    int bottom = height - du_y(10);
    int cbw = du_x(50), cbh = du_y(14);
    place(IDC_CLEAR_LOG, width - m - du_x(7) - cbw, bottom - cbh, cbw, cbh);
    place(IDC_COPY_LOG, width - m - du_x(7) - 2 * cbw - du_x(6), bottom - cbh, cbw, cbh);
    place(IDC_DETAILS, m + du_x(7), bottom - cbh + du_y(2), du_x(120), du_y(10));
    int pane_top = log_top + du_y(12);
    place(IDC_LOG, m + du_x(7), pane_top, width - 2 * m - du_x(14), bottom - cbh - du_y(4) - pane_top);

    // The values are right edges, not widths; -1 runs the second part to the end of the bar.
    int parts[2] = {width * 45 / 100, -1};
    SendMessageW(g_win.status, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
    InvalidateRect(g_win.hwnd, nullptr, TRUE);
}

void hop_list_init()
{
    SendMessageW(g_win.list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0,
                 LVS_EX_DOUBLEBUFFER | LVS_EX_LABELTIP | LVS_EX_FULLROWSELECT);
    for (int c = 0; c < HOP_COL_COUNT; c++) {
        LVCOLUMNW col = {};
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        col.pszText = const_cast<wchar_t *>(HOP_COLUMNS[c].title);
        col.cx = du_x(HOP_COLUMNS[c].width);
        col.iSubItem = c;
        SendMessageW(g_win.list, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&col));
    }
}

std::u16string cell_text(int row, int column)
{
    wchar_t buf[2048] = L"";
    LVITEMW it = {};
    it.iSubItem = column;
    it.pszText = buf;
    // Longer text is cut to 2047 characters and a null.
    it.cchTextMax = 2048;
    SendMessageW(g_win.list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&it));
    return U(buf);
}

// Rows are added or removed at the end until the count matches, and then only cells whose text
// differs are written. Rows that stay keep their selection, and unchanged cells are not redrawn.
void hop_list_refresh()
{
    int rows = static_cast<int>(SendMessageW(g_win.list, LVM_GETITEMCOUNT, 0, 0));
    // Deletes from the last row backwards: with 5 rows and 3 hops, rows 4 and 3 go.
    while (rows > g_win.tunnel.hop_count)
        SendMessageW(g_win.list, LVM_DELETEITEM, --rows, 0);
    for (; rows < g_win.tunnel.hop_count; rows++) {
        LVITEMW it = {};
        it.mask = LVIF_TEXT;
        it.iItem = rows;
        it.pszText = const_cast<wchar_t *>(L"");
        SendMessageW(g_win.list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&it));
    }
    bool running = window_connected();
    for (int i = 0; i < g_win.tunnel.hop_count; i++) {
        // The engine is asked only while it runs, since its pointer may be null otherwise.
        const char16_t *status = running ? hop_status_text(g_win.engine, i) : u"";
        for (int c = 0; c < HOP_COL_COUNT; c++) {
            std::u16string text = hop_cell_text(&g_win.tunnel, i, c, status);
            if (text == cell_text(i, c))
                continue;
            LVITEMW it = {};
            it.iSubItem = c;
            it.pszText = const_cast<wchar_t *>(W(text));
            SendMessageW(g_win.list, LVM_SETITEMTEXTW, i, reinterpret_cast<LPARAM>(&it));
        }
    }
}

void enable(int id, bool on)
{
    EnableWindow(item(id), on);
}

void menu_enable(HMENU menu, UINT id, bool on)
{
    EnableMenuItem(menu, id, MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED));
}

void menu_check(HMENU menu, UINT id, bool on)
{
    CheckMenuItem(menu, id, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
}

void mark_changed()
{
    g_win.dirty = true;
    window_update_title();
}

void window_add_hop()
{
    Tunnel &t = g_win.tunnel;
    if (t.hop_count >= TUNNEL_MAX_HOPS)
        return;
    int index = t.hop_count;
    // The hop is prepared in the first slot past those in use. A cancelled dialog frees and
    // initialises that slot again, so nothing of the attempt is left for the next one.
    tunnel_new_hop(&t, &t.hops[index]);
    if (!hop_edit_dialog(g_win.hwnd, &t, index)) {
        hop_free(&t.hops[index]);
        hop_init(&t.hops[index]);
        return;
    }
    mark_changed();
    window_refresh();
    hop_list_select(index);
}

void window_edit_hop()
{
    int row = selected_row();
    if (row < 0 || row >= g_win.tunnel.hop_count)
        return;
    if (!hop_edit_dialog(g_win.hwnd, &g_win.tunnel, row))
        return;
    mark_changed();
    window_refresh();
    if (window_connected())
        log_add(-1, LOG_INFO, u"The change takes effect at the next connect (Reconnect).");
}

void window_move_hop(int direction)
{
    int row = selected_row();
    if (window_connected() || !tunnel_can_move(&g_win.tunnel, row, direction))
        return;
    // The result says whether hop 1 had to be switched to a direct connection, not whether the
    // move worked, so the steps below run either way.
    if (tunnel_move_hop(&g_win.tunnel, row, direction))
        log_add(-1, LOG_INFO,
                u"Hop 1 now connects directly (the first hop cannot go through a previous one).");
    mark_changed();
    window_refresh();
    hop_list_select(row + direction);
}

void window_remove_hop()
{
    int row = selected_row();
    if (window_connected() || row < 0 || row >= g_win.tunnel.hop_count)
        return;
    std::u16string q = u"Remove hop " + text_number(row + 1) + u" \"" +
                       g_win.tunnel.hops[row].name + u"\"?";
    if (window_message(g_win.hwnd, q, MB_ICONQUESTION | MB_YESNO) != IDYES)
        return;
    tunnel_remove_hop(&g_win.tunnel, row);
    mark_changed();
    window_refresh();
    // The selection stays at the same index, or moves to the new last row: removing row 2 of rows
    // 0 to 2 selects row 1.
    if (g_win.tunnel.hop_count > 0)
        hop_list_select(row < g_win.tunnel.hop_count ? row : g_win.tunnel.hop_count - 1);
}

// The Connect button also lands here while it reads Reconnect, so tunnel_connect is called on a
// running engine too.
void window_connect()
{
    if (g_win.tunnel.hop_count < 1)
        return;
    char16_t tool[TEXT_LONG];
    // Looked up here only so that a missing program gives a message before anything starts; the
    // path found is not passed on.
    if (!tool_find(&g_win.tunnel, tool, TEXT_LONG)) {
        window_message(g_win.hwnd,
                       u"tarko.exe was not found.\n\nPut tarko.exe next to vantulr-tunnel.exe or "
                       u"choose it with Tunnel > Use a specific tarko.exe.",
                       MB_ICONERROR | MB_OK);
        return;
    }
    tunnel_connect(g_win.engine, &g_win.tunnel);
}

// Both the check box and the menu item come here, and window_update_buttons brings the two into
// line. CheckDlgButton sends no BN_CLICKED, so that does not lead back to this function.
void set_auto_reconnect(bool on)
{
    g_win.tunnel.auto_reconnect = on;
    mark_changed();
    window_update_buttons();
    if (window_connected())
        log_add(-1, LOG_INFO, u"The change takes effect at the next connect.");
}

void new_configuration()
{
    if (!window_confirm_leave(u"start a new configuration"))
        return;
    tunnel_free(&g_win.tunnel);
    tunnel_init(&g_win.tunnel);
    g_win.path[0] = 0;
    tunnel_claim_file(nullptr);
    // The title is built from path and dirty, so both are reset before it is updated.
    g_win.dirty = false;
    window_update_title();
    window_refresh();
    log_clear();
}

void open_configuration()
{
    if (!window_confirm_leave(u"open another configuration"))
        return;
    std::u16string chosen;
    // The filter is made of pairs of label and pattern, each ended by a null. The literal's own
    // terminator supplies the second null that ends the list.
    if (file_dialog(g_win.hwnd, false, u"",
                    L"Tunnel configurations (*.vtunnel)\0*.vtunnel\0All files (*.*)\0*.*\0",
                    L"vtunnel", &chosen))
        tunnel_open_file(chosen.c_str(), false);
}

void choose_tool()
{
    std::u16string chosen;
    if (!file_dialog(g_win.hwnd, false,
                     g_win.tunnel.tool_path[0] ? g_win.tunnel.tool_path : u"tarko.exe",
                     L"tarko.exe\0tarko*.exe\0Programs (*.exe)\0*.exe\0", L"exe", &chosen))
        return;
    text_copy(g_win.tunnel.tool_path, chosen, TEXT_LONG);
    mark_changed();
    window_refresh();
}

// Buttons, the menu bar, accelerators and the tray menu all arrive here. Disabled controls are not
// relied on alone: disconnecting, moving and removing check the connection again.
void command(int id, int code)
{
    switch (id) {
    // The dialog manager turns Enter into IDOK. It opens the selected hop when the list has the
    // focus and is swallowed elsewhere, so Enter never closes the window.
    case IDOK:
        if (GetFocus() == g_win.list)
            window_edit_hop();
        return;
    case IDC_ADD:
        window_add_hop();
        return;
    case IDC_EDIT:
        window_edit_hop();
        return;
    case IDC_REMOVE:
        window_remove_hop();
        return;
    case IDC_UP:
    case IDC_DOWN:
        window_move_hop(id == IDC_UP ? -1 : +1);
        return;
    case IDC_CONNECT:
    case IDM_CONNECT:
        window_connect();
        return;
    case IDC_DISCONNECT:
    case IDM_DISCONNECT:
        if (window_connected())
            tunnel_disconnect(g_win.engine);
        return;
    case IDC_RECONNECT:
        if (code == BN_CLICKED)
            set_auto_reconnect(IsDlgButtonChecked(g_win.hwnd, IDC_RECONNECT) == BST_CHECKED);
        return;
    case IDM_RECONNECT:
        // A menu item does not change its own tick, so the setting is flipped here, whereas the
        // check box has already changed and is just read.
        set_auto_reconnect(!g_win.tunnel.auto_reconnect);
        return;
    case IDC_TO_TRAY:
        g_win.minimize_to_tray = IsDlgButtonChecked(g_win.hwnd, IDC_TO_TRAY) == BST_CHECKED;
        setting_set_uint("MinimizeToTray", g_win.minimize_to_tray);
        return;
    case IDC_DETAILS:
        g_win.show_details = IsDlgButtonChecked(g_win.hwnd, IDC_DETAILS) == BST_CHECKED;
        setting_set_uint("ShowDetails", g_win.show_details);
        // The setting also applies to lines logged earlier, so the pane is filled again from the
        // ring.
        log_rebuild();
        return;
    case IDC_COPY_LOG:
        log_copy();
        return;
    case IDC_CLEAR_LOG:
        log_clear();
        return;
    case IDM_NEW:
        new_configuration();
        return;
    case IDM_OPEN:
        open_configuration();
        return;
    case IDM_SAVE:
        if (g_win.path[0])
            window_save(g_win.path);
        else
            window_save_as();
        return;
    case IDM_SAVE_AS:
        window_save_as();
        return;
    case IDM_EXIT:
        // Goes through WM_CLOSE so that the questions in close_window are asked on this way out
        // too.
        PostMessageW(g_win.hwnd, WM_CLOSE, 0, 0);
        return;
    case IDM_TOOL_CHOOSE:
        choose_tool();
        return;
    case IDM_TOOL_BESIDE:
        // Tested first, so that choosing the item again does not mark an unchanged configuration
        // as changed.
        if (g_win.tunnel.tool_path[0]) {
            g_win.tunnel.tool_path[0] = 0;
            mark_changed();
            window_refresh();
        }
        return;
    case IDM_ABOUT:
        about_box(g_win.hwnd);
        return;
    case IDM_SHOW:
        window_show();
        return;
    default:
        if (id >= IDM_RECENT_FIRST && id < IDM_RECENT_FIRST + RECENT_FILES_MAX) {
            // The IDs run on from IDM_RECENT_FIRST, so the third entry gives n = 2. An ID within
            // the range but past the filled entries is ignored.
            int n = id - IDM_RECENT_FIRST;
            if (n >= g_win.recent.count)
                return;
            char16_t path[TEXT_LONG];
            // A copy is passed, so the path holds even if the recent list changes while the file
            // is opened.
            text_copy(path, g_win.recent.paths[n], TEXT_LONG);
            if (window_confirm_leave(u"open another configuration"))
                tunnel_open_file(path, false);
        }
        return;
    }
}

void close_window()
{
    if (window_connected() &&
        window_message(g_win.hwnd, u"The tunnel is connected. Disconnect it and exit?",
                       MB_ICONQUESTION | MB_YESNO) != IDYES)
        return;
    if (g_win.dirty) {
        int answer = window_message(g_win.hwnd, u"Save the changes to the tunnel configuration?",
                                    MB_ICONQUESTION | MB_YESNOCANCEL);
        if (answer == IDCANCEL)
            return;
        // A save that fails or is cancelled keeps the window open, so the changes are not lost.
        if (answer == IDYES && !(g_win.path[0] ? window_save(g_win.path) : window_save_as()))
            return;
    }
    DestroyWindow(g_win.hwnd);
}

void shutdown_engine()
{
    TunnelEngine *e = g_win.engine;
    // Cleared before the shutdown starts, so that anything called back meanwhile sees no engine.
    // It also makes a second call do nothing, as when WM_DESTROY follows WM_ENDSESSION.
    g_win.engine = nullptr;
    if (e)
        engine_shutdown(e);
}

bool list_notify(NMHDR *nm)
{
    if (nm->idFrom != IDC_HOP_LIST)
        return false;
    switch (nm->code) {
    case NM_DBLCLK:
        if (selected_row() >= 0)
            window_edit_hop();
        else if (!window_connected())
            window_add_hop();
        return true;
    case LVN_ITEMCHANGED:
        window_update_buttons();
        return true;
    case LVN_KEYDOWN: {
        WORD key = reinterpret_cast<NMLVKEYDOWN *>(nm)->wVKey;
        if (key == VK_DELETE)
            window_remove_hop();
        else if (key == VK_RETURN)
            window_edit_hop();
        return true;
    }
    default:
        return false;
    }
}

void on_init(HWND hwnd)
{
    // Stored before anything else, because item, du_x and the other helpers below work on
    // g_win.hwnd.
    g_win.hwnd = hwnd;
    g_win.list = GetDlgItem(hwnd, IDC_HOP_LIST);
    g_win.log = GetDlgItem(hwnd, IDC_LOG);
    g_win.status = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP,
                                   0, 0, 0, 0, hwnd, reinterpret_cast<HMENU>(IDC_STATUS),
                                   g_win.instance, nullptr);
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(g_win.icon_large));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(g_win.icon_small));
    HDC dc = GetDC(hwnd);
    // Converts 9 points to pixels: at 96 dpi, 9 * 96 / 72 = 12. The minus sign asks for that as
    // character height rather than cell height.
    int height = -MulDiv(9, GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(hwnd, dc);
    g_win.log_font = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                 FIXED_PITCH | FF_MODERN, L"Consolas");
    SendMessageW(g_win.log, WM_SETFONT, reinterpret_cast<WPARAM>(g_win.log_font), FALSE);
    // Zero sets the largest limit the control supports, leaving the length to the trimming in
    // log_flush_pane.
    SendMessageW(g_win.log, EM_SETLIMITTEXT, 0, 0);
    hop_list_init();
    CheckDlgButton(hwnd, IDC_TO_TRAY, g_win.minimize_to_tray ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(hwnd, IDC_DETAILS, g_win.show_details ? BST_CHECKED : BST_UNCHECKED);
    RECT wr;
    GetWindowRect(hwnd, &wr);
    // The smallest size is taken from the size the dialog was created with: 800 by 600 gives 600
    // by 400.
    g_win.min_track = {(wr.right - wr.left) * 3 / 4, (wr.bottom - wr.top) * 2 / 3};
    // Static, so that the table's address stays valid after on_init returns. The callbacks ignore
    // their context argument and work on g_win, which is why null is passed for it.
    static const TunnelWindowOps ops = {
        .log_add = [](void *, int hop, TunnelLogLevel level, const char16_t *text) {
            log_add(hop, level, text);
        },
        .tray_balloon = [](void *, bool warning, const char16_t *text) {
            tray_balloon(warning, text);
        },
        .window_refresh = [](void *) { window_refresh(); },
        .window_show = [](void *) { window_show(); },
        .prompt_dialog = [](void *, const char16_t *label, const char16_t *prompt, bool echo,
                            char16_t *answer, size_t answer_size, bool *remember) {
            return prompt_dialog(g_win.hwnd, label, prompt, echo, answer, answer_size, remember);
        },
        .hostkey_dialog = [](void *, const char16_t *label, const char16_t *text,
                             const char16_t *prompt, bool hostkey) {
            return hostkey_dialog(g_win.hwnd, label, text, prompt, hostkey);
        },
    };
    // Comes after the list, log and status handles are set, since the callbacks draw on them.
    g_win.engine = win_engine_init(hwnd, &ops, nullptr);
    recent_files_load();
    recent_files_menu();
    layout();
    // The icon is added during creation, so tunnel_main already knows from tray_added whether it
    // may start hidden.
    tray_update(true);
    window_refresh();
    window_update_title();
}

}  // namespace

TunnelState window_state(int *connected, int *count)
{
    if (!g_win.engine) {
        *connected = 0;
        *count = 0;
        return TUNNEL_OFF;
    }
    return tunnel_state(g_win.engine, connected, count);
}

bool window_connected()
{
    return g_win.engine && engine_is_running(g_win.engine);
}

unsigned setting_get_uint(const char *key, unsigned fallback)
{
    IniDocument *doc = ini_open(false);
    const char *v = ini_get(doc, TUNNEL_SETTINGS_SECTION, key);
    // Copied so that the text can still be read after the document is closed.
    char *copy = v ? ini_strdup(v) : nullptr;
    ini_close(doc);
    unsigned result = fallback;
    if (copy && copy[0]) {
        char *end = nullptr;
        unsigned long n = strtoul(copy, &end, 10);
        // Only plain decimal digits count: "12" gives 12, while "12x", "-1", " 5" and an empty
        // value give the fallback. The first character is checked because strtoul itself accepts
        // spaces and a sign.
        if (*end == 0 && copy[0] >= '0' && copy[0] <= '9')
            result = static_cast<unsigned>(n);
    }
    free(copy);
    return result;
}

void setting_set_uint(const char *key, unsigned value)
{
    char text[16];
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
    IniDocument *doc = ini_open(true);
    ini_set(doc, TUNNEL_SETTINGS_SECTION, key, text);
    ini_save(doc);  // failures are not reported
    ini_close(doc);
}

std::u16string window_display_name()
{
    return tunnel_display_name(g_win.path);
}

void window_update_title()
{
    window_set_text(g_win.hwnd, window_display_name() + (g_win.dirty ? u"*" : u"") + u" - " +
                                    U(TUNNEL_CAPTION));
}

// A window minimized to the tray is both hidden and minimized, so it has to be shown and then
// restored; either step alone would leave it out of sight.
void window_show()
{
    if (!IsWindowVisible(g_win.hwnd))
        ShowWindow(g_win.hwnd, SW_SHOW);
    if (IsIconic(g_win.hwnd))
        ShowWindow(g_win.hwnd, SW_RESTORE);
    SetForegroundWindow(g_win.hwnd);
}

void hop_list_select(int row)
{
    LVITEMW it = {};
    it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    it.state = 0;
    // Index -1 addresses all rows, so the old selection is cleared first. A row out of range then
    // simply leaves nothing selected.
    SendMessageW(g_win.list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&it));
    if (row < 0 || row >= g_win.tunnel.hop_count)
        return;
    it.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(g_win.list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&it));
    SendMessageW(g_win.list, LVM_ENSUREVISIBLE, row, FALSE);
}

// Runs on each selection change as well as after edits. While connected, a hop can still be
// edited, but adding, removing and moving are disabled, which keeps the hop indexes in step with
// the running engine.
void window_update_buttons()
{
    const Tunnel &t = g_win.tunnel;
    bool connected = window_connected(), hops = t.hop_count > 0;
    int row = selected_row();
    bool selected = row >= 0 && row < t.hop_count;
    enable(IDC_CONNECT, hops);
    SetDlgItemTextW(g_win.hwnd, IDC_CONNECT, connected ? L"Re&connect" : L"&Connect");
    enable(IDC_DISCONNECT, connected);
    enable(IDC_ADD, !connected && t.hop_count < TUNNEL_MAX_HOPS);
    enable(IDC_EDIT, selected);
    enable(IDC_REMOVE, !connected && selected);
    enable(IDC_UP, !connected && selected && tunnel_can_move(&t, row, -1));
    enable(IDC_DOWN, !connected && selected && tunnel_can_move(&t, row, +1));
    CheckDlgButton(g_win.hwnd, IDC_RECONNECT, t.auto_reconnect ? BST_CHECKED : BST_UNCHECKED);
    HMENU menu = GetMenu(g_win.hwnd);
    menu_enable(menu, IDM_CONNECT, hops);
    menu_enable(menu, IDM_DISCONNECT, connected);
    menu_check(menu, IDM_RECONNECT, t.auto_reconnect);
    // An empty tool_path means no specific program was chosen, so exactly one of these two items
    // is ticked.
    menu_check(menu, IDM_TOOL_BESIDE, !t.tool_path[0]);
    menu_check(menu, IDM_TOOL_CHOOSE, t.tool_path[0] != 0);
}

void window_refresh()
{
    if (!g_win.hwnd)
        return;
    hop_list_refresh();
    window_update_buttons();
    int connected = 0, count = 0;
    TunnelState state = window_state(&connected, &count);
    std::u16string part1 =
        state == TUNNEL_OFF
            ? std::u16string(u"  Not connected")
            : u"  " + std::u16string(tunnel_state_text(state)) + u" - " + text_number(connected) +
                  u" of " + text_number(count) + u" hops up";
    char16_t tool[TEXT_LONG];
    std::u16string part2 = tool_find(&g_win.tunnel, tool, TEXT_LONG)
                               ? u"tarko: " + std::u16string(tool)
                               : std::u16string(u"tarko.exe not found!");
    SendMessageW(g_win.status, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(W(part1)));
    SendMessageW(g_win.status, SB_SETTEXTW, 1, reinterpret_cast<LPARAM>(W(part2)));
    SendMessageW(g_win.status, SB_SETICON, 0, reinterpret_cast<LPARAM>(g_win.state_icons[state]));
    tray_update(false);
    // The title bar icon is sent only when the state changes. It is the program's own icon when
    // off, while the status bar and tray use the state icon for that too.
    if (state != g_win.shown_state) {
        g_win.shown_state = state;
        HICON small = state == TUNNEL_OFF ? g_win.icon_small : g_win.state_icons[state];
        SendMessageW(g_win.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    }
}

INT_PTR CALLBACK tunnel_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
    if (win_engine_dispatch(g_win.engine, msg, wparam, lparam))
        return TRUE;
    // A failed registration leaves 0, which is also WM_NULL, the message posted after the tray
    // menu; without the second test that would add the icon again. A new taskbar has lost the old
    // icon, so it is marked as gone and added afresh.
    if (msg == g_win.taskbar_created && msg != 0) {
        g_win.tray_added = false;
        tray_update(true);
        return TRUE;
    }
    switch (msg) {
    case WM_INITDIALOG:
        on_init(hwnd);
        return TRUE;
    case WM_SIZE:
        // Without an icon in the tray the window is only minimized, as it could not be reached
        // once hidden. Minimizing skips layout, since there is no useful client area then.
        if (wparam == SIZE_MINIMIZED && g_win.minimize_to_tray && g_win.tray_added)
            ShowWindow(hwnd, SW_HIDE);
        else if (wparam != SIZE_MINIMIZED)
            layout();
        return TRUE;
    case WM_GETMINMAXINFO:
        // Zero until on_init has measured the dialog, so messages that come during creation keep
        // the system's default.
        if (g_win.min_track.x > 0)
            reinterpret_cast<MINMAXINFO *>(lparam)->ptMinTrackSize = g_win.min_track;
        return TRUE;
    case WM_CLOSE:
        close_window();
        return TRUE;
    case WM_DESTROY:
        shutdown_engine();
        tray_remove();
        PostQuitMessage(0);
        return TRUE;
    case WM_QUERYENDSESSION:
        // A dialog procedure's own TRUE only says the message was handled; the answer that lets
        // the session end goes through DWLP_MSGRESULT.
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, TRUE);
        return TRUE;
    case WM_ENDSESSION:
        // wparam is zero when the end of the session was called off, and the tunnel then keeps
        // running. Otherwise the engine is stopped here, because the process may be ended without
        // a WM_DESTROY.
        if (wparam)
            shutdown_engine();
        return TRUE;
    case WM_TUNNEL_SHOW:
        window_show();
        return TRUE;
    case WM_TUNNEL_LOG_FLUSH:
        log_flush_pane();
        return TRUE;
    case WM_TUNNEL_TRAY:
        tray_on_message(lparam);
        return TRUE;
    case WM_NOTIFY:
        return list_notify(reinterpret_cast<NMHDR *>(lparam));
    case WM_COMMAND:
        command(LOWORD(wparam), HIWORD(wparam));
        return TRUE;
    default:
        return FALSE;
    }
}
