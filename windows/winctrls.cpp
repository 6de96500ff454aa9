// The dialog window as the engine's backend: window creation in dialog units, text and state
// of child windows, lists, message boxes and the common-controls entry points.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <cstring>

#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

// Implements the dialog engine's backend on real child windows. The engine calls through
// win_vtable, and the functions there turn the DlgBackend pointer back into a WinDialog, take its
// window handle and address a child by id. Program text is converted to wide characters on the way
// in and back on the way out. These compile-time checks hold the portable LW_ values equal to the
// Windows ones, because styles are passed to window creation unchanged. windlg_init must run
// before the backend is used, and common_controls_load before drag lists can work.
static_assert(LW_WS_CHILD == WS_CHILD && LW_WS_VISIBLE == WS_VISIBLE &&
              LW_WS_TABSTOP == WS_TABSTOP && LW_WS_GROUP == WS_GROUP &&
              LW_WS_VSCROLL == WS_VSCROLL && LW_WS_EX_CLIENTEDGE == WS_EX_CLIENTEDGE);
static_assert(LW_SS_LEFT == SS_LEFT && LW_SS_LEFTNOWORDWRAP == SS_LEFTNOWORDWRAP &&
              LW_SS_OWNERDRAW == SS_OWNERDRAW);
static_assert(LW_ES_PASSWORD == ES_PASSWORD && LW_ES_AUTOHSCROLL == ES_AUTOHSCROLL &&
              LW_ES_READONLY == ES_READONLY);
static_assert(LW_BS_DEFPUSHBUTTON == BS_DEFPUSHBUTTON && LW_BS_AUTOCHECKBOX == BS_AUTOCHECKBOX &&
              LW_BS_GROUPBOX == BS_GROUPBOX && LW_BS_AUTORADIOBUTTON == BS_AUTORADIOBUTTON &&
              LW_BS_NOTIFY == BS_NOTIFY);
static_assert(LW_CBS_DROPDOWN == CBS_DROPDOWN && LW_CBS_DROPDOWNLIST == CBS_DROPDOWNLIST &&
              LW_CBS_HASSTRINGS == CBS_HASSTRINGS);
static_assert(LW_LBS_NOTIFY == LBS_NOTIFY && LW_LBS_MULTIPLESEL == LBS_MULTIPLESEL &&
              LW_LBS_HASSTRINGS == LBS_HASSTRINGS && LW_LBS_USETABSTOPS == LBS_USETABSTOPS);
static_assert(LW_TVS_HASBUTTONS == TVS_HASBUTTONS && LW_TVS_HASLINES == TVS_HASLINES &&
              LW_TVS_LINESATROOT == TVS_LINESATROOT &&
              LW_TVS_DISABLEDRAGDROP == TVS_DISABLEDRAGDROP &&
              LW_TVS_SHOWSELALWAYS == TVS_SHOWSELALWAYS && LW_TVS_INFOTIP == TVS_INFOTIP);
static_assert(LW_IDCANCEL == IDCANCEL);

namespace {

// Set by common_controls_load and kept from then on; null means not loaded.
HMODULE comctl32;
using InitCommonControlsFn = void(WINAPI *)();
using MakeDragListFn = BOOL(WINAPI *)(HWND);
InitCommonControlsFn p_InitCommonControls;
MakeDragListFn p_MakeDragList;
// Held to record that the library has these two; the drag list code looks them up again through
// common_controls_module.
void *p_LBItemFromPt, *p_DrawInsert;

// The cast needs the backend to be the first member of WinDialog, so that both share one address.
HWND dlg(DlgBackend *b)
{
    return reinterpret_cast<WinDialog *>(b)->hwnd;
}

// Returns a new string that the caller frees with mem_free. The first call measures and the second
// converts; the length -1 makes the count include the NUL, so "abc" gives 4. A failed conversion
// gives an empty string.
wchar_t *to_wide(const char *s, bool utf8)
{
    UINT cp = utf8 ? CP_UTF8 : CP_ACP;
    int n = MultiByteToWideChar(cp, 0, s, -1, nullptr, 0);
    wchar_t *w = mem_new_array<wchar_t>(n > 0 ? n : 1);
    if (n <= 0 || !MultiByteToWideChar(cp, 0, s, -1, w, n))
        w[0] = 0;
    return w;
}

// The reverse of to_wide, with the same ownership and failure rules. Characters the ANSI code page
// lacks are replaced by its default character.
char *from_wide(const wchar_t *w, bool utf8)
{
    UINT cp = utf8 ? CP_UTF8 : CP_ACP;
    int n = WideCharToMultiByte(cp, 0, w, -1, nullptr, 0, nullptr, nullptr);
    char *s = mem_new_array<char>(n > 0 ? n : 1);
    if (n <= 0 || !WideCharToMultiByte(cp, 0, w, -1, s, n, nullptr, nullptr))
        s[0] = 0;
    return s;
}

// Converts dialog units to pixels using the dialog's font. Horizontal and vertical values scale
// separately, so sizes can travel in right and bottom: the result there is a width and a height,
// not a corner.
RECT map_units(HWND hwnd, int x, int y, int w, int h)
{
    RECT r = {x, y, w, h};
    MapDialogRect(hwnd, &r);
    return r;
}

int b_client_width(DlgBackend *b)
{
    RECT r;
    GetClientRect(dlg(b), &r);
    return r.right;
}

// Four horizontal units are one average character width of the dialog font.
int b_px4(DlgBackend *b)
{
    return map_units(dlg(b), 4, 8, 0, 0).left;
}

// Position and size come in dialog units. A window that cannot be created still yields true.
bool b_create(DlgBackend *b, int x, int y, int w, int h, const char *wclass, uint32_t style,
              uint32_t exstyle, const char *text, int id)
{
    HWND hwnd = dlg(b);
    RECT r = map_units(hwnd, x, y, w, h);
    wchar_t *cls = to_wide(wclass, false);
    wchar_t *wtext = to_wide(text, false);
    // For a child window the menu argument carries the control id, which the other functions here
    // use to find it.
    HWND ctl = CreateWindowExW(exstyle, cls, wtext, style, r.left, r.top, r.right, r.bottom, hwnd,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               GetModuleHandleW(nullptr), nullptr);
    mem_free(cls);
    mem_free(wtext);
    if (!ctl)
        return true;  // the layout goes on; accessors find no window
    // A new control starts with the system font, so it is given the dialog's own.
    SendMessageW(ctl, WM_SETFONT, static_cast<WPARAM>(SendMessageW(hwnd, WM_GETFONT, 0, 0)),
                 MAKELPARAM(TRUE, 0));
    // A list box trims its height to whole rows when it is created, before it has the right font.
    // Setting the size again lets it fit its rows to the new font.
    if (!std::strcmp(wclass, "LISTBOX"))
        SetWindowPos(ctl, nullptr, 0, 0, r.right, r.bottom,
                     SWP_NOMOVE | SWP_NOREDRAW | SWP_NOACTIVATE | SWP_NOCOPYBITS | SWP_NOZORDER);
    return true;
}

// Returns how many leading characters of the text fit into a width given in dialog units.
int b_text_fit(DlgBackend *b, const char *text, int len, int width)
{
    HWND hwnd = dlg(b);
    RECT r = map_units(hwnd, 0, 0, width, 0);
    HDC dc = GetDC(hwnd);
    // A fresh device context holds the system font; measuring needs the one the dialog draws with.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
    INT fit = 0;
    SIZE size;
    // If measuring fails, the whole text is taken to fit.
    if (!GetTextExtentExPointA(dc, text, len, r.right, &fit, nullptr, &size))
        fit = len;
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return fit;
}

void b_set_default_id(DlgBackend *b, int id)
{
    SendMessageW(dlg(b), DM_SETDEFID, static_cast<WPARAM>(id), 0);
}

// Without the library function the list stays an ordinary one.
void b_make_drag_list(DlgBackend *b, int id)
{
    if (p_MakeDragList)
        p_MakeDragList(GetDlgItem(dlg(b), id));
}

// The stops are in dialog units, as the list box expects, so they are not converted.
void b_set_tabstops(DlgBackend *b, int id, int n, const int *stops)
{
    SendDlgItemMessageW(dlg(b), id, LB_SETTABSTOPS, static_cast<WPARAM>(n),
                        reinterpret_cast<LPARAM>(stops));
}

void b_remove_edit_border(DlgBackend *b, int id)
{
    edit_remove_border(dlg(b), id);
}

// Gives a child's rectangle in the dialog's client coordinates, or false if there is no such
// child.
bool child_rect(HWND hwnd, int id, RECT *r)
{
    HWND ctl = GetDlgItem(hwnd, id);
    if (!ctl)
        return false;
    GetWindowRect(ctl, r);
    // The rectangle is converted as two points, from screen to client coordinates.
    MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT *>(r), 2);
    return true;
}

// Top and bottom are in pixels and are left untouched when the window does not exist.
bool b_window_vrect(DlgBackend *b, int id, int *top, int *bottom)
{
    RECT r;
    if (!child_rect(dlg(b), id, &r))
        return false;
    *top = r.top;
    *bottom = r.bottom;
    return true;
}

// dy is in pixels, in the same coordinates b_window_vrect returns.
void b_move_window_down(DlgBackend *b, int id, int dy)
{
    RECT r;
    if (child_rect(dlg(b), id, &r))
        SetWindowPos(GetDlgItem(dlg(b), id), nullptr, r.left, r.top + dy, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool b_window_exists(DlgBackend *b, int id)
{
    return GetDlgItem(dlg(b), id) != nullptr;
}

void b_destroy_window(DlgBackend *b, int id)
{
    DestroyWindow(GetDlgItem(dlg(b), id));
}

void b_enable_window(DlgBackend *b, int id, bool enabled)
{
    EnableWindow(GetDlgItem(dlg(b), id), enabled);
}

void b_focus_window(DlgBackend *b, int id)
{
    if (HWND ctl = GetDlgItem(dlg(b), id))
        SetFocus(ctl);
}

void b_set_redraw(DlgBackend *b, int id, bool redraw)
{
    HWND ctl = GetDlgItem(dlg(b), id);
    if (!ctl)
        return;
    SendMessageW(ctl, WM_SETREDRAW, redraw, 0);
    // Turning drawing back on does not repaint what changed meanwhile, so the whole control is
    // marked for repainting.
    if (redraw)
        InvalidateRect(ctl, nullptr, TRUE);
}

// On a single-line edit box this also raises EN_CHANGE, so the control's handler can be called
// before this returns.
void b_set_text(DlgBackend *b, int id, const char *text, bool utf8)
{
    wchar_t *w = to_wide(text, utf8);
    SetDlgItemTextW(dlg(b), id, w);
    mem_free(w);
}

// The caller frees the result. A missing window gives an empty string, not null.
char *b_get_text(DlgBackend *b, int id, bool utf8)
{
    HWND ctl = GetDlgItem(dlg(b), id);
    int n = ctl ? GetWindowTextLengthW(ctl) : 0;
    wchar_t *w = mem_new_array<wchar_t>(static_cast<size_t>(n) + 1);
    w[0] = 0;
    if (ctl)
        GetWindowTextW(ctl, w, n + 1);
    char *s = from_wide(w, utf8);
    mem_free(w);
    return s;
}

void b_set_check(DlgBackend *b, int id, bool checked)
{
    CheckDlgButton(dlg(b), id, checked ? BST_CHECKED : BST_UNCHECKED);
}

bool b_get_check(DlgBackend *b, int id)
{
    return IsDlgButtonChecked(dlg(b), id) == BST_CHECKED;
}

// The message takes an end position, not a length: start 2 and len 3 select from 2 up to 5.
void b_edit_select(DlgBackend *b, int id, int start, int len)
{
    SendDlgItemMessageW(dlg(b), id, EM_SETSEL, static_cast<WPARAM>(start),
                        static_cast<LPARAM>(start + len));
}

// List boxes and combo boxes have matching messages under different numbers. This picks the one
// for the kind, so the callers below are written once.
LRESULT list_msg(DlgBackend *b, int id, int kind, UINT lbmsg, UINT cbmsg, WPARAM w, LPARAM l)
{
    return SendDlgItemMessageW(dlg(b), id, kind == DLG_LIST_COMBO ? cbmsg : lbmsg, w, l);
}

void b_list_clear(DlgBackend *b, int id, int kind)
{
    list_msg(b, id, kind, LB_RESETCONTENT, CB_RESETCONTENT, 0, 0);
}

// Returns the new row's index, or a negative value if it could not be added.
int b_list_add(DlgBackend *b, int id, int kind, const char *text)
{
    wchar_t *w = to_wide(text, false);
    LRESULT r = list_msg(b, id, kind, LB_ADDSTRING, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w));
    mem_free(w);
    return static_cast<int>(r);
}

// The id is kept as the row's item data, so it stays with the row when others are added or
// removed.
void b_list_set_itemid(DlgBackend *b, int id, int kind, int index, int itemid)
{
    list_msg(b, id, kind, LB_SETITEMDATA, CB_SETITEMDATA, static_cast<WPARAM>(index),
             static_cast<LPARAM>(itemid));
}

int b_list_get_itemid(DlgBackend *b, int id, int kind, int index)
{
    return static_cast<int>(
        list_msg(b, id, kind, LB_GETITEMDATA, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
}

// Returns the selected index or -1.
int b_list_cursel(DlgBackend *b, int id, int kind)
{
    HWND ctl = GetDlgItem(dlg(b), id);
    // In a multiple-selection list LB_GETCURSEL gives the row with the focus, which need not be
    // selected, so the rows are scanned and the first selected one is returned.
    if (kind == DLG_LIST_LISTBOX && (GetWindowLongPtrW(ctl, GWL_STYLE) & LBS_MULTIPLESEL)) {
        int n = static_cast<int>(SendMessageW(ctl, LB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; i++)
            if (SendMessageW(ctl, LB_GETSEL, static_cast<WPARAM>(i), 0) > 0)
                return i;
        return -1;
    }
    LRESULT r = list_msg(b, id, kind, LB_GETCURSEL, CB_GETCURSEL, 0, 0);
    return r < 0 ? -1 : static_cast<int>(r);
}

int b_list_selcount(DlgBackend *b, int id)
{
    return static_cast<int>(SendDlgItemMessageW(dlg(b), id, LB_GETSELCOUNT, 0, 0));
}

bool b_list_issel(DlgBackend *b, int id, int index)
{
    return SendDlgItemMessageW(dlg(b), id, LB_GETSEL, static_cast<WPARAM>(index), 0) > 0;
}

// An index of -1 clears the selection.
void b_list_select(DlgBackend *b, int id, int kind, int index)
{
    list_msg(b, id, kind, LB_SETCURSEL, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void b_beep(DlgBackend *)
{
    MessageBeep(MB_OK);
}

void b_error_box(DlgBackend *b, const char *text, const char *title)
{
    message_box(dlg(b), text, title ? title : "", MB_OK | MB_ICONERROR, false, 0);
}

// The box takes the dialog's own caption as its title, and No is the default button, so pressing
// Enter does not agree by accident.
bool b_ask_yesno(DlgBackend *b, const char *text)
{
    wchar_t wtitle[256];
    wtitle[0] = 0;
    GetWindowTextW(dlg(b), wtitle, 256);
    char *title = from_wide(wtitle, false);
    int r = message_box(dlg(b), text, title, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, false, 0);
    mem_free(title);
    return r == IDYES;
}

// Tells whether the system supplies a variable-pitch font for this name and quality. It asks for a
// fixed-pitch font and then examines the one actually selected, which may be a substitute.
bool b_font_is_variable(DlgBackend *, const char *name, int quality)
{
    DWORD q = quality == 0   ? DEFAULT_QUALITY
              : quality == 1 ? ANTIALIASED_QUALITY
              : quality == 2 ? NONANTIALIASED_QUALITY
                             : CLEARTYPE_QUALITY;
    HFONT font = CreateFontA(0, 0, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, q, FIXED_PITCH, name);
    if (!font)
        return false;
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICA tm;
    bool variable = false;
    if (GetTextMetricsA(dc, &tm))
        variable = (tm.tmPitchAndFamily & TMPF_FIXED_PITCH) != 0;  // the bit means variable
    // The font must be out of the device context before it can be deleted.
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    DeleteObject(font);
    return variable;
}

// The true argument keeps the process's current directory unchanged by the dialog.
Filename *b_request_file(DlgBackend *b, const char *title, const Filename *initial, bool save,
                         int filter)
{
    return request_file(dlg(b), title, initial, save, true, filter);
}

Filename **b_request_files(DlgBackend *b, const char *title, const Filename *initial, int filter,
                           size_t *count)
{
    return request_file_multi(dlg(b), title, initial, true, filter, count);
}

// The entries must stay in the order in which the structure declares its members, as C++ requires
// of designated initialisers.
const DlgBackendVtable win_vtable = {
    .client_width_px = b_client_width,
    .px_per_4_units = b_px4,
    .create_window = b_create,
    .text_fit = b_text_fit,
    .set_default_id = b_set_default_id,
    .make_drag_list = b_make_drag_list,
    .set_tabstops = b_set_tabstops,
    .remove_edit_border = b_remove_edit_border,
    .window_vrect = b_window_vrect,
    .move_window_down = b_move_window_down,
    .tree_new = wintree_new,
    .tree_free = wintree_free,
    .window_exists = b_window_exists,
    .destroy_window = b_destroy_window,
    .enable_window = b_enable_window,
    .focus_window = b_focus_window,
    .set_redraw = b_set_redraw,
    .set_text = b_set_text,
    .get_text = b_get_text,
    .set_check = b_set_check,
    .get_check = b_get_check,
    .edit_select = b_edit_select,
    .list_clear = b_list_clear,
    .list_add = b_list_add,
    .list_set_itemid = b_list_set_itemid,
    .list_get_itemid = b_list_get_itemid,
    .list_cursel = b_list_cursel,
    .list_selcount = b_list_selcount,
    .list_issel = b_list_issel,
    .list_select = b_list_select,
    .beep = b_beep,
    .error_box = b_error_box,
    .ask_yesno = b_ask_yesno,
    .font_is_variable = b_font_is_variable,
    .request_file = b_request_file,
    .request_files = b_request_files,
    .tree_add = wintree_add,
    .tree_clear = wintree_clear,
    .tree_edit = wintree_edit,
    .tree_popup_menu = wintree_popup_menu,
    .tree_select = wintree_select,
    .tree_get_selected = wintree_get_selected,
};

}  // namespace

void windlg_init(WinDialog *wd, HWND hwnd)
{
    wd->backend.vt = &win_vtable;
    wd->hwnd = hwnd;
}

// Null until the dialog parameters have a backend attached.
HWND windlg_hwnd(dlgparam *dp)
{
    return dp->backend ? reinterpret_cast<WinDialog *>(dp->backend)->hwnd : nullptr;
}

// Returns true when all four functions were found. Those that were found are kept even if the
// result is false.
bool common_controls_load()
{
    // A later call neither loads nor initialises again; it repeats the earlier answer. After a
    // failed load the handle is still null, so the next call tries once more.
    if (comctl32)
        return p_InitCommonControls && p_MakeDragList && p_LBItemFromPt && p_DrawInsert;
    comctl32 = load_system_dll("comctl32.dll");
    if (!comctl32)
        return false;
    auto get = [](const char *name) {
        return reinterpret_cast<void *>(GetProcAddress(comctl32, name));
    };
    p_InitCommonControls = reinterpret_cast<InitCommonControlsFn>(get("InitCommonControls"));
    p_MakeDragList = reinterpret_cast<MakeDragListFn>(get("MakeDragList"));
    p_LBItemFromPt = get("LBItemFromPt");
    p_DrawInsert = get("DrawInsert");
    // This registers the window classes of the common controls, which must happen before such a
    // control is created.
    if (p_InitCommonControls)
        p_InitCommonControls();
    return p_InitCommonControls && p_MakeDragList && p_LBItemFromPt && p_DrawInsert;
}

HMODULE common_controls_module()
{
    return comctl32;
}

// Strips the plain border and the three-dimensional edges from a control; a missing control is
// ignored.
void edit_remove_border(HWND dlg, int id)
{
    HWND ctl = GetDlgItem(dlg, id);
    if (!ctl)
        return;
    LONG_PTR style = GetWindowLongPtrW(ctl, GWL_STYLE);
    SetWindowLongPtrW(ctl, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_BORDER));
    LONG_PTR ex = GetWindowLongPtrW(ctl, GWL_EXSTYLE);
    SetWindowLongPtrW(ctl, GWL_EXSTYLE,
                      ex & ~static_cast<LONG_PTR>(WS_EX_CLIENTEDGE | WS_EX_WINDOWEDGE |
                                                  WS_EX_STATICEDGE));
    // Windows caches the frame, so a style change shows only after SWP_FRAMECHANGED. The other
    // flags make it ignore the zero position and size.
    SetWindowPos(ctl, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
