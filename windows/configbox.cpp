// The configuration box: category tree, current panel, bottom row and profile column.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <cstring>
#include <vector>

#include "proxy/backend.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/win_frontend.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

namespace {


// Each *BASE value is the first id handed to create_controls for a group. The gaps limit the
// groups: 32 ids from IDCX_STDBASE to IDCX_PROFILEBASE, then 64 up to IDCX_PANELBASE.
enum : int {
    IDCX_TVSTATIC = 1007,
    IDCX_TREEVIEW = 1008,
    IDCX_STDBASE = 1009,
    IDCX_PROFILEBASE = 1041,
    IDCX_PANELBASE = 1105,
    DEMO_TIMER = 1230,
    ICON_LARGE = 201,
};

// Kept as a bare pointer, so the caller's structure must outlive the boxes that use it.
const ConfigBoxPanels *installed_panels;
char *demo_file;

// State of one open box, passed to the dialog procedure as its context. In the configuration box
// tree 0 holds the current panel, tree 1 the bottom row and tree 2 the profile column; the
// certification authority box has tree 0 alone. leftcol and bottomrow are in dialog units.
struct dlgstate {
    controlbox *box;
    dlgparam dp;
    int ntrees;
    winctrls *trees;
    bool ready;
    bool profiles;
    int leftcol, bottomrow;
    WinDialog win;
};

dlgstate *dlgstate_new(int ntrees)
{
    auto *st = new dlgstate();
    st->box = ctrl_new_box();
    dp_init(&st->dp);
    st->ntrees = ntrees;
    st->trees = mem_new_array<winctrls>(static_cast<size_t>(ntrees));
    for (int i = 0; i < ntrees; i++) {
        winctrl_init(&st->trees[i]);
        dp_add_tree(&st->dp, &st->trees[i]);
    }
    st->dp.errtitle = str_printf("%s Error", appname);
    windlg_init(&st->win, nullptr);
    // The backend pointer leads into this same object, so a dlgstate must stay at its address and
    // not be copied.
    st->dp.backend = &st->win.backend;
    return st;
}

void dlgstate_free(dlgstate *st)
{
    ctrl_free_box(st->box);
    dp_cleanup(&st->dp);
    for (int i = 0; i < st->ntrees; i++)
        winctrl_cleanup(&st->dp, &st->trees[i]);
    mem_free(st->trees);
    delete st;
}

void create_controls(dlgstate *st, int tree, int first_id, int left, int right, int top,
                     const char *path)
{
    layoutpos cp;
    layoutpos_init(&cp, &st->win.backend, left, right, top);
    int id = first_id;
    // Starting from -1 finds the first set for the path, and passing i back finds the next one.
    // The position and the id counter are shared by the whole loop, so later sets carry on where
    // earlier ones stopped.
    for (int i = ctrl_find_set(st->box, path, -1); i >= 0; i = ctrl_find_set(st->box, path, i))
        winctrl_layout(&st->dp, &st->trees[tree], &cp, st->box->ctrlsets[i], &id);
}

void set_window_text(HWND hwnd, const char *text)
{
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    wchar_t *w = mem_new_array<wchar_t>(n > 0 ? n : 1);
    // If the text can't be converted, the one-character buffer is enough for an empty title.
    if (n <= 0 || !MultiByteToWideChar(CP_ACP, 0, text, -1, w, n))
        w[0] = 0;
    SetWindowTextW(hwnd, w);
    mem_free(w);
}

void dlgstate_attach(dlgstate *st, HWND hwnd)
{
    st->win.hwnd = hwnd;
    if (st->dp.wintitle)
        set_window_text(hwnd, st->dp.wintitle);
    // The title bar's "?" button: a click on it and then on a control asks for its topic.
    if (frontend_help_available()) {
        LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
        SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ex | WS_EX_CONTEXTHELP);
        // Windows caches frame data, so the new extended style takes effect on the title bar only
        // after SWP_FRAMECHANGED.
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    }
}

void dlgstate_show(dlgstate *st, HWND hwnd)
{
    // Focus goes to the first entry of tree 0 that has a ctrl behind it; entries without one are
    // passed over.
    for (int i = 0;; i++) {
        winctrl *c = winctrl_findbyindex(&st->trees[0], i);
        if (!c)
            break;
        if (c->ctrl) {
            dlg_set_focus(c->ctrl, &st->dp);
            break;
        }
    }
    ShowWindow(hwnd, SW_SHOWNORMAL);
    // Set last: until now dlgstate_message drops the events that creating and showing the controls
    // cause.
    st->ready = true;
}

void set_large_icon(HWND hwnd)
{
    HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ICON_LARGE));
    if (icon)
        SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
}

HWND create_child(HWND dlg, const wchar_t *cls, const wchar_t *text, DWORD style, DWORD exstyle,
                  int id, int x1, int y1, int x2, int y2)
{
    // The arguments are two corners in dialog units, not a position and a size. The tree view with
    // leftcol 196 runs from x 199 to 294, so it is 95 units wide before MapDialogRect turns that
    // into pixels.
    RECT r = {x1, y1, x2, y2};
    MapDialogRect(dlg, &r);
    HWND w = CreateWindowExW(exstyle, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top,
                             r.right - r.left, r.bottom - r.top, dlg,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             GetModuleHandleW(nullptr), nullptr);
    // A window made by CreateWindowExW starts with the system font, so it is given the dialog's
    // own.
    SendMessageW(w, WM_SETFONT, static_cast<WPARAM>(SendMessageW(dlg, WM_GETFONT, 0, 0)),
                 MAKELPARAM(TRUE, 0));
    return w;
}

struct CategoryFill {
    HWND tree;
    // One item per visited node, in walk order. A node's parent is an index into this vector, so a
    // parent has to be visited before its children.
    std::vector<HTREEITEM> items;
};

void category_node(void *ctx, const CtrlCategoryNode *node)
{
    auto *f = static_cast<CategoryFill *>(ctx);
    int n = MultiByteToWideChar(CP_ACP, 0, node->text, -1, nullptr, 0);
    std::vector<wchar_t> text(static_cast<size_t>(n > 0 ? n : 1), 0);
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, node->text, -1, text.data(), n);
    HTREEITEM parent = node->parent >= 0 ? f->items[static_cast<size_t>(node->parent)] : TVI_ROOT;
    TVINSERTSTRUCTW ins = {};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_PARAM;
    ins.item.pszText = text.data();
    // The tree stores the pointer itself, not a copy of the string, and selected_path hands it out
    // again. The path must therefore live as long as the tree view.
    ins.item.lParam = reinterpret_cast<LPARAM>(node->path);
    HTREEITEM item = reinterpret_cast<HTREEITEM>(
        SendMessageW(f->tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
    // Done after the insertion, because an item without children can't be expanded. A node at
    // depth 1 opens its parent and a deeper one closes its parent, so the box starts with the top
    // two levels showing.
    if (node->depth > 0)
        SendMessageW(f->tree, TVM_EXPAND, node->depth == 1 ? TVE_EXPAND : TVE_COLLAPSE,
                     reinterpret_cast<LPARAM>(parent));
    f->items.push_back(item);
}

// Returns the path stored by category_node, or null if nothing is selected or the item can't be
// read.
const char *selected_path(HWND tree)
{
    HTREEITEM sel = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    if (!sel)
        return nullptr;
    TVITEMW it = {};
    it.mask = TVIF_PARAM | TVIF_HANDLE;
    it.hItem = sel;
    if (!SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it)))
        return nullptr;
    return reinterpret_cast<const char *>(it.lParam);
}

void end_by_dlgparam(dlgstate *st, HWND hwnd)
{
    modal_dialog_end(hwnd, st->dp.endresult ? 1 : 0);
}

// Shared by both dialog procedures for the messages they don't handle themselves. What is left
// over goes to the controls, and the box is closed once one of them has set dp.ended.
INT_PTR dlgstate_message(dlgstate *st, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_SIZE:
        if (wParam == SIZE_MAXIMIZED)
            window_unmaximise(hwnd);
        return 0;
    case WM_CLOSE:
        modal_dialog_end(hwnd, 0);
        return 0;
    case WM_HELP: {
        auto *hi = reinterpret_cast<HELPINFO *>(lParam);
        if (!winctrl_context_help(&st->dp, hwnd, hi->iCtrlId))
            MessageBeep(0);
        return 0;
    }
    case WM_LBUTTONUP:
        ReleaseCapture();
        if (st->dp.ended)
            end_by_dlgparam(st, hwnd);
        return 0;
    default:
        if (!st->ready)
            return 0;
        {
            bool r = winctrl_handle_event(&st->dp, msg, wParam, lParam);
            // While this window holds the mouse capture, closing is put off; WM_LBUTTONUP then
            // releases the capture and ends the box.
            if (st->dp.ended && GetCapture() != hwnd)
                end_by_dlgparam(st, hwnd);
            return r;
        }
    }
}

INT_PTR config_dlgproc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, void *ctx)
{
    auto *st = static_cast<dlgstate *>(ctx);
    switch (msg) {
    case WM_INITDIALOG: {
        dlgstate_attach(st, hwnd);
        if (!st->profiles) {
            // The template is sized for the profile column. Without it the box loses 196 by 80
            // units, going from 524 by 332 to 328 by 252, and the bottom row moves up by the same
            // 80, from 315 to 235.
            RECT r = {0, 0, 196, 80};
            MapDialogRect(hwnd, &r);
            RECT w;
            GetWindowRect(hwnd, &w);
            SetWindowPos(hwnd, nullptr, 0, 0, (w.right - w.left) - r.right,
                         (w.bottom - w.top) - r.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            st->leftcol = 0;
            st->bottomrow = 235;
        } else {
            st->leftcol = 196;
            st->bottomrow = 315;
        }
        create_controls(st, 1, IDCX_STDBASE, st->leftcol, 3, st->bottomrow, "");
        if (st->profiles)
            create_controls(st, 2, IDCX_PROFILEBASE, 0, 328, 3, "@Profiles");
        set_large_icon(hwnd);
        centre_window(hwnd);

        create_child(hwnd, L"STATIC", L"Cate&gory:", SS_LEFT, 0, IDCX_TVSTATIC, st->leftcol + 3, 3,
                     st->leftcol + 98, 13);
        HWND tree = create_child(hwnd, WC_TREEVIEWW, L"",
                                 WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT |
                                     TVS_SHOWSELALWAYS | TVS_DISABLEDRAGDROP,
                                 WS_EX_CLIENTEDGE, IDCX_TREEVIEW, st->leftcol + 3, 13,
                                 st->leftcol + 98, st->bottomrow - 3);
        CategoryFill fill;
        fill.tree = tree;
        // Reads the sets already in st->box, so the panels must have been built before the dialog
        // runs.
        ctrl_category_walk(st->box, category_node, &fill);
        if (fill.items.empty())
            consistency_stop("firstpath");
        // The change notification this causes is ignored because ready is still false, so the
        // first panel is created by hand below.
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(fill.items[0]));
        const char *firstpath = selected_path(tree);
        if (!firstpath)
            consistency_stop("firstpath");
        create_controls(st, 0, IDCX_PANELBASE, st->leftcol + 100, 3, 13, firstpath);
        dlg_refresh(nullptr, &st->dp);
        // Demo mode: after a second the WM_TIMER case saves a picture of the box and closes it.
        if (demo_file)
            SetTimer(hwnd, DEMO_TIMER, 1000, nullptr);
        dlgstate_show(st, hwnd);
        return 0;
    }
    case WM_NOTIFY: {
        auto *hdr = reinterpret_cast<NMHDR *>(lParam);
        if (LOWORD(wParam) == IDCX_TREEVIEW) {
            // Accepts both forms of the notification, since a tree view may send the ANSI or the
            // wide one.
            if (st->ready && (hdr->code == TVN_SELCHANGEDW || hdr->code == TVN_SELCHANGEDA)) {
                HWND tree = GetDlgItem(hwnd, IDCX_TREEVIEW);
                const char *path = selected_path(tree);
                if (path) {
                    // Painting is off while the panel is swapped, to avoid flicker. Turning it on
                    // again repaints nothing by itself, hence the InvalidateRect.
                    SendMessageW(hwnd, WM_SETREDRAW, FALSE, 0);
                    // The old panel must go first, as the new one takes its ids from
                    // IDCX_PANELBASE again.
                    winctrl_remove_panel(&st->dp, &st->trees[0]);
                    create_controls(st, 0, IDCX_PANELBASE, st->leftcol + 100, 3, 13, path);
                    dlg_refresh(nullptr, &st->dp);
                    SendMessageW(hwnd, WM_SETREDRAW, TRUE, 0);
                    InvalidateRect(hwnd, nullptr, TRUE);
                    // Keeps the keyboard in the tree, so the arrow keys can go on through the
                    // categories.
                    SetFocus(tree);
                }
            }
            return 0;
        }
        return dlgstate_message(st, hwnd, msg, wParam, lParam);
    }
    case WM_TIMER:
        if (wParam == DEMO_TIMER && demo_file) {
            // Stopped first, because the message box below runs its own message loop, in which the
            // timer could fire again.
            KillTimer(hwnd, DEMO_TIMER);
            char *err = screenshot_save_bmp(hwnd, demo_file);
            if (err) {
                message_box(hwnd, err, "Demo screenshot failure", MB_OK | MB_ICONERROR, false, 0);
                mem_free(err);
            }
            // Ends with 0, so the caller sees the same result as for a closed box.
            modal_dialog_end(hwnd, 0);
            return 0;
        }
        return dlgstate_message(st, hwnd, msg, wParam, lParam);
    default:
        return dlgstate_message(st, hwnd, msg, wParam, lParam);
    }
}

INT_PTR ca_config_dlgproc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, void *ctx)
{
    auto *st = static_cast<dlgstate *>(ctx);
    if (msg == WM_INITDIALOG) {
        dlgstate_attach(st, hwnd);
        set_large_icon(hwnd);
        centre_window(hwnd);
        // Both groups share tree 0 but start from different ids, so they don't collide.
        create_controls(st, 0, IDCX_PANELBASE, 3, 3, 3, "Main");
        create_controls(st, 0, IDCX_STDBASE, 3, 3, 243, "");
        dlg_refresh(nullptr, &st->dp);
        dlgstate_show(st, hwnd);
        return 0;
    }
    return dlgstate_message(st, hwnd, msg, wParam, lParam);
}

// An in-memory dialog template with no controls.
struct DialogTemplate {
    std::vector<WORD> words;
    // Points into the vector, so it holds only until words changes or is destroyed.
    const DLGTEMPLATE *get() const { return reinterpret_cast<const DLGTEMPLATE *>(words.data()); }
};

void put_wstr(std::vector<WORD> &w, const wchar_t *s)
{
    for (; *s; s++)
        w.push_back(static_cast<WORD>(*s));
    w.push_back(0);
}

// Writes the fields in the fixed order of a DLGTEMPLATE: style, extended style, item count,
// position and size, then menu, class, caption and font. The controls are added later, by the
// WM_INITDIALOG code.
DialogTemplate make_template(short cx, short cy, const wchar_t *cls, const wchar_t *caption)
{
    DialogTemplate t;
    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_3DLOOK;
    std::vector<WORD> &w = t.words;
    w.push_back(LOWORD(style));
    w.push_back(HIWORD(style));
    w.push_back(0);  // extended style
    w.push_back(0);
    w.push_back(0);  // no controls
    w.push_back(0);  // x, y
    w.push_back(0);
    w.push_back(static_cast<WORD>(cx));
    w.push_back(static_cast<WORD>(cy));
    w.push_back(0);  // no menu
    put_wstr(w, cls);
    put_wstr(w, caption);
    // Point size and face name must be there because DS_SETFONT is set. This font also defines the
    // dialog units in which the layout is measured.
    w.push_back(8);
    put_wstr(w, L"MS Shell Dlg");
    return t;
}

// config_box_set_panels has to be called, with a build function, before either configuration box
// is run.
const ConfigBoxPanels *panels()
{
    VT_ASSERT(installed_panels && installed_panels->build);
    return installed_panels;
}

}  // namespace

void config_box_set_panels(const ConfigBoxPanels *p)
{
    installed_panels = p;
}

void config_box_set_demo_file(const char *file)
{
    mem_free(demo_file);
    // Keeps its own copy, so the caller's string may go away; null turns demo mode off.
    demo_file = file ? str_dup(file) : nullptr;
}

// Returns true if the box ended with a non-zero result. The controls work on conf itself and no
// backup is made here, so conf may hold edits even after false.
bool run_config_box(Conf *conf)
{
    dlgstate *st = dlgstate_new(3);
    panels()->build(st->box, false, 0, 0);
    if (panels()->win_additions)
        panels()->win_additions(st->box, &st->dp, false, false, 0);
    st->profiles = true;
    st->dp.wintitle = str_printf("%s Configuration", appname);
    st->dp.data = conf;
    dlg_auto_set_fixed_pitch_flag(&st->dp);
    // The label is made by create_child, outside the control layout, so its letter is reserved by
    // hand before the panels are laid out.
    st->dp.shortcuts['g'] = true;  // "Cate&gory:"
    DialogTemplate t = make_template(524, 332, L"VantuConfigBox", L"");
    int ret = run_modal_dialog(GetModuleHandleW(nullptr), t.get(), L"VantuConfigBox", nullptr,
                               config_dlgproc, st);
    dlgstate_free(st);
    return ret != 0;
}

bool run_reconfig_box(Conf *conf, int protcfginfo)
{
    // The controls edit conf in place, so the old settings are kept aside for a cancelled box.
    Conf *backup = conf_copy(conf);
    dlgstate *st = dlgstate_new(3);
    int protocol = conf_get_int(conf, CONF_Protocol);
    panels()->build(st->box, true, protocol, protcfginfo);
    if (panels()->win_additions)
        panels()->win_additions(st->box, &st->dp, false, true, protocol);
    st->profiles = false;
    st->dp.wintitle = str_printf("%s Reconfiguration", appname);
    st->dp.data = conf;
    dlg_auto_set_fixed_pitch_flag(&st->dp);
    st->dp.shortcuts['g'] = true;
    DialogTemplate t = make_template(524, 332, L"VantuConfigBox", L"");
    int ret = run_modal_dialog(GetModuleHandleW(nullptr), t.get(), L"VantuConfigBox", nullptr,
                               config_dlgproc, st);
    dlgstate_free(st);
    // Copies the contents back, not the pointer, so the caller's conf stays the same object.
    if (!ret)
        conf_copy_into(conf, backup);
    conf_destroy(backup);
    return ret != 0;
}

// build must file its sets under "Main" and "", the two paths ca_config_dlgproc lays out. With a
// null caller the box has no owner window.
void run_ca_config_box(dlgparam *caller, void (*build)(controlbox *b))
{
    dlgstate *st = dlgstate_new(1);
    build(st->box);
    DialogTemplate t = make_template(350, 260, L"VantuConfigBox",
                                     L"Vantu trusted host certification authorities");
    run_modal_dialog(GetModuleHandleW(nullptr), t.get(), L"VantuConfigBox",
                     caller ? windlg_hwnd(caller) : nullptr, ca_config_dlgproc, st);
    dlgstate_free(st);
}
