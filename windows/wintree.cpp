// The tree control: items by integer id, events for selection, double click, context menu,
// expansion, keys, renaming (reported once the edit field is gone) and dragging.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstring>

#include "utils/memory.h"
#include "utils/str.h"
#include "windows/wide_text.h"
#include "windows/windlg.h"

namespace {

// Links a caller's id to the control's own item handle. expand is the state asked for when the
// item was added; expanded_once is set when its first child arrives, whether or not the item was
// then opened.
struct TreeItem {
    int id;
    HTREEITEM h;
    bool expand;
    bool expanded_once;
};

// State of one tree control, shared by the wintree functions and tree_subclass_proc, which finds
// it through a window property. tree is null when the control was not found or has been destroyed.
struct treestate {
    DlgTreeCommon common;  // first
    HWND tree;
    WNDPROC oldproc;
    HIMAGELIST images;
    TreeItem *items;
    size_t nitems, itemsize;
    // A counter rather than a flag, so suppressed sections can nest. While it is above zero, raise
    // drops events, which keeps the program's own changes from looking like user actions.
    int suppress;
    bool rename_pending;
    bool dragging;
    HTREEITEM dragitem;
    HCURSOR oldcursor;
    // Makes the next wintree_popup_menu open at menu_point, in screen coordinates, instead of
    // below the item. That call clears it again.
    bool menu_from_mouse;
    POINT menu_point;
};

const wchar_t TREE_PROP[] = L"VantuLrTree";
const wchar_t EDIT_PROP[] = L"VantuLrTreeEdit";

using ImageListCreateFn = HIMAGELIST(WINAPI *)(int, int, UINT, int, int);
using ImageListReplaceIconFn = int(WINAPI *)(HIMAGELIST, int, HICON);
using ImageListDestroyFn = BOOL(WINAPI *)(HIMAGELIST);

void *comctl_proc(const char *name)
{
    HMODULE m = common_controls_module();
    if (!m)
        m = GetModuleHandleW(L"comctl32.dll");
    return m ? reinterpret_cast<void *>(GetProcAddress(m, name)) : nullptr;
}

HWND dialog_of(treestate *t)
{
    return windlg_hwnd(t->common.dp);
}

// The handler receives only the event code, so the item and value must be stored in common before
// the call.
void raise(treestate *t, int event, int item, int value)
{
    if (t->suppress || !t->common.ctrl->handler)
        return;
    t->common.event_item = item;
    t->common.event_value = value;
    t->common.ctrl->handler(t->common.ctrl, t->common.dp, t->common.dp->data, event);
}

// The result points into the items array. It must not be kept across wintree_add, which can grow
// and move that array.
TreeItem *find_id(treestate *t, int id)
{
    for (size_t i = 0; i < t->nitems; i++)
        if (t->items[i].id == id)
            return &t->items[i];
    return nullptr;
}

// Reads back the id that wintree_add stored with the item. 0 stands for no item or a failed query,
// so 0 cannot serve as a real id.
int id_of(treestate *t, HTREEITEM h)
{
    if (!h)
        return 0;
    TVITEMW it;
    std::memset(&it, 0, sizeof(it));
    it.mask = TVIF_PARAM | TVIF_HANDLE;
    it.hItem = h;
    if (!SendMessageW(t->tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it)))
        return 0;
    return static_cast<int>(it.lParam);
}

// Selects an item as if the user had done so. Notifications sent during the change are suppressed
// and one event is raised afterwards; an item that is already selected raises nothing.
void select_by_user(treestate *t, HTREEITEM h)
{
    if (!h || reinterpret_cast<HTREEITEM>(SendMessageW(t->tree, TVM_GETNEXTITEM, TVGN_CARET, 0)) == h)
        return;
    t->suppress++;
    SendMessageW(t->tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(h));
    t->suppress--;
    raise(t, EVENT_SELCHANGE, id_of(t, h), 0);
}

HTREEITEM hit_row(treestate *t, POINT client)
{
    TVHITTESTINFO hti;
    std::memset(&hti, 0, sizeof(hti));
    hti.pt = client;
    HTREEITEM h = reinterpret_cast<HTREEITEM>(
        SendMessageW(t->tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hti)));
    // The whole width of the row counts, including the indent, the button and the space to the
    // right of the label. A point below the last item gives null.
    if (hti.flags & (TVHT_ONITEM | TVHT_ONITEMINDENT | TVHT_ONITEMBUTTON | TVHT_ONITEMRIGHT))
        return h;
    return nullptr;
}

void end_drag(treestate *t, bool drop)
{
    // This must come first: ReleaseCapture sends WM_CAPTURECHANGED to the tree, and
    // tree_subclass_proc would otherwise end the same drag a second time.
    t->dragging = false;
    HTREEITEM target = reinterpret_cast<HTREEITEM>(
        SendMessageW(t->tree, TVM_GETNEXTITEM, TVGN_DROPHILITE, 0));
    // The highlight is the only record of the drop target, so it is read above before being
    // cleared here.
    SendMessageW(t->tree, TVM_SELECTITEM, TVGN_DROPHILITE, 0);
    if (GetCapture() == t->tree)
        ReleaseCapture();
    SetCursor(t->oldcursor);
    if (drop) {
        // Dropping item 5 on item 8 raises the event with item 5 and value 8. Dropping it on blank
        // space inside the control gives value 0, and dropping it on itself raises nothing.
        int src = id_of(t, t->dragitem), dst = id_of(t, target);
        if (src != 0 && src != dst)
            raise(t, EVENT_TREE_DROP, src, dst);
    }
}

LRESULT CALLBACK tree_edit_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto old = reinterpret_cast<WNDPROC>(GetPropW(hwnd, EDIT_PROP));
    // Claiming all keys lets Enter and Escape reach the edit field, where they end the edit,
    // instead of pressing the dialog's default or cancel button.
    if (msg == WM_GETDLGCODE)
        return DLGC_WANTALLKEYS;
    if (msg == WM_NCDESTROY) {
        // The old procedure is already held in a local, so the property can go before the last
        // message is passed on.
        RemovePropW(hwnd, EDIT_PROP);
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
    }
    return CallWindowProcW(old, hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK tree_subclass_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto *t = static_cast<treestate *>(GetPropW(hwnd, TREE_PROP));
    WNDPROC old = t->oldproc;
    if (msg == WM_NCDESTROY) {
        RemovePropW(hwnd, TREE_PROP);
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
        // With tree null, wintree_free leaves the dead window alone and calls such as wintree_add
        // and wintree_select return early.
        t->tree = nullptr;
        return CallWindowProcW(old, hwnd, msg, wParam, lParam);
    }
    if (t->dragging) {
        RECT cr;
        GetClientRect(hwnd, &cr);
        // During capture the pointer can be left of or above the client area, so the halves are
        // read as signed: 0xFFFB becomes -5, not 65531.
        POINT pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        switch (msg) {
        case WM_MOUSEMOVE: {
            int h = static_cast<int>(SendMessageW(hwnd, TVM_GETITEMHEIGHT, 0, 0));
            // Each move within one row of an edge scrolls one line. With rows 16 high and a client
            // height of 200, y = 10 scrolls up and y = 190 scrolls down, as 190 is above 184.
            // Scrolling comes before the hit test so that the highlight fits the rows now under
            // the pointer.
            if (pt.y < cr.top + h)
                SendMessageW(hwnd, WM_VSCROLL, SB_LINEUP, 0);
            else if (pt.y > cr.bottom - h)
                SendMessageW(hwnd, WM_VSCROLL, SB_LINEDOWN, 0);
            HTREEITEM item = hit_row(t, pt);
            HTREEITEM cur = reinterpret_cast<HTREEITEM>(
                SendMessageW(hwnd, TVM_GETNEXTITEM, TVGN_DROPHILITE, 0));
            if (item != cur)
                SendMessageW(hwnd, TVM_SELECTITEM, TVGN_DROPHILITE, reinterpret_cast<LPARAM>(item));
            SetCursor(LoadCursorW(nullptr, item || PtInRect(&cr, pt) ? IDC_ARROW : IDC_NO));
            return 0;
        }
        case WM_LBUTTONUP:
            if (PtInRect(&cr, pt)) {
                // end_drag takes its target from the highlight, so the highlight is first brought
                // up to the point of release.
                SendMessageW(hwnd, TVM_SELECTITEM, TVGN_DROPHILITE,
                             reinterpret_cast<LPARAM>(hit_row(t, pt)));
                end_drag(t, true);
            } else {
                end_drag(t, false);
            }
            return 0;
        case WM_KEYDOWN:
            if (wParam == VK_ESCAPE) {
                end_drag(t, false);
                return 0;
            }
            break;
        case WM_CAPTURECHANGED:
            // lParam names the window gaining the capture. If another window takes it, the button
            // release may not arrive here, so the drag is cancelled.
            if (reinterpret_cast<HWND>(lParam) != hwnd)
                end_drag(t, false);
            break;
        default:
            break;
        }
    }
    return CallWindowProcW(old, hwnd, msg, wParam, lParam);
}

// The length -1 makes the count include the terminating null. A failed conversion yields an empty
// string rather than null; the caller frees the result.
char *narrow(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    char *s = mem_new_array<char>(n > 0 ? n : 1);
    if (n <= 0 || !WideCharToMultiByte(CP_ACP, 0, w, -1, s, n, nullptr, nullptr))
        s[0] = 0;
    return s;
}

// With SHGFI_USEFILEATTRIBUTES the shell goes by the name and attributes alone, so no such file
// need exist. The caller destroys the icon.
HICON shell_icon(const wchar_t *name, DWORD attrs)
{
    SHFILEINFOW sfi;
    std::memset(&sfi, 0, sizeof(sfi));
    if (SHGetFileInfoW(name, attrs, &sfi, sizeof(sfi),
                       SHGFI_ICON | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES) && sfi.hIcon)
        return sfi.hIcon;
    return nullptr;
}

}  // namespace

// A registered message number is unique across the system, so it cannot clash with the dialog's
// own messages.
UINT wintree_deferred_rename_msg()
{
    static UINT msg;
    if (!msg)
        msg = RegisterWindowMessageW(L"VantuLrTreeDeferredRename");
    return msg;
}

// Returns a state even when the control is missing; tree then stays null. The caller releases it
// with wintree_free.
void *wintree_new(DlgBackend *b, dlgparam *dp, control *ctrl, int id)
{
    auto *t = mem_new_array<treestate>(1);
    // Zeroing also makes items an empty array, ready for mem_grow.
    std::memset(t, 0, sizeof(*t));
    t->common.dp = dp;
    t->common.ctrl = ctrl;
    t->tree = GetDlgItem(reinterpret_cast<WinDialog *>(b)->hwnd, id);
    if (!t->tree)
        return t;
    // The property must be in place before the procedure is replaced, because tree_subclass_proc
    // uses it without a null check.
    SetPropW(t->tree, TREE_PROP, t);
    t->oldproc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        t->tree, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(tree_subclass_proc)));
    auto create = reinterpret_cast<ImageListCreateFn>(comctl_proc("ImageList_Create"));
    auto replace = reinterpret_cast<ImageListReplaceIconFn>(comctl_proc("ImageList_ReplaceIcon"));
    if (create && replace) {
        t->images = create(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                           ILC_COLOR32 | ILC_MASK, 2, 0);
        if (t->images) {
            HICON folder = shell_icon(L"folder", FILE_ATTRIBUTE_DIRECTORY);
            HICON file = shell_icon(L"session.vantu", FILE_ATTRIBUTE_NORMAL);
            // Index -1 appends, so the folder becomes image 0 and the file image 1, the numbers
            // wintree_add uses. The stock icon keeps these positions when the shell gives none.
            // The list holds copies, so the shell's icons can be destroyed afterwards; the shared
            // stock icon must not be.
            replace(t->images, -1, folder ? folder : LoadIconW(nullptr, IDI_APPLICATION));
            replace(t->images, -1, file ? file : LoadIconW(nullptr, IDI_APPLICATION));
            if (folder)
                DestroyIcon(folder);
            if (file)
                DestroyIcon(file);
            SendMessageW(t->tree, TVM_SETIMAGELIST, TVSIL_NORMAL,
                         reinterpret_cast<LPARAM>(t->images));
        }
    }
    return t;
}

void wintree_free(void *state)
{
    auto *t = static_cast<treestate *>(state);
    // A tree control does not destroy its normal image list, so that is done here.
    if (t->images) {
        auto destroy = reinterpret_cast<ImageListDestroyFn>(comctl_proc("ImageList_Destroy"));
        if (destroy)
            destroy(t->images);
    }
    // The window can outlive the state, so its old procedure is put back before the memory is
    // freed.
    if (t->tree) {
        RemovePropW(t->tree, TREE_PROP);
        SetWindowLongPtrW(t->tree, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(t->oldproc));
    }
    mem_free(t->items);
    mem_free(t->common.edit_text);
    mem_free(t);
}

// Appends an item after its siblings. A parent must be added before its children: an unknown
// parent id places the item at the top level, just as 0 does.
void wintree_add(void *state, int parent, int id, const char *text, bool folder, bool expand)
{
    auto *t = static_cast<treestate *>(state);
    if (!t->tree)
        return;
    TreeItem *p = parent ? find_id(t, parent) : nullptr;
    wchar_t *w = wide_from_text(text, TextForm::Ansi);
    TVINSERTSTRUCTW ins;
    std::memset(&ins, 0, sizeof(ins));
    ins.hParent = p ? p->h : TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    ins.item.pszText = w;
    ins.item.iImage = ins.item.iSelectedImage = folder ? 0 : 1;
    ins.item.lParam = id;
    t->suppress++;
    HTREEITEM h = reinterpret_cast<HTREEITEM>(
        SendMessageW(t->tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
    // An item without children cannot be expanded, so the request waits for the first child. If
    // item 3 asks to be expanded, adding 4 below it opens it; adding 5 later does not reopen it
    // after the user has closed it.
    if (h && p && !p->expanded_once) {
        p->expanded_once = true;
        if (p->expand)
            SendMessageW(t->tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(p->h));
    }
    t->suppress--;
    mem_free(w);
    if (!h)
        return;
    // Growing can move the array and leave p dangling, so this comes after the last use of p.
    mem_grow(t->items, t->itemsize, t->nitems, 1);
    t->items[t->nitems++] = TreeItem{id, h, expand, false};
}

void wintree_clear(void *state)
{
    auto *t = static_cast<treestate *>(state);
    if (!t->tree)
        return;
    // A running drag holds a handle to an item that is about to be deleted, so it is cancelled
    // first.
    if (t->dragging)
        end_drag(t, false);
    t->suppress++;
    SendMessageW(t->tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    t->suppress--;
    t->nitems = 0;
}

void wintree_edit(void *state, int id)
{
    auto *t = static_cast<treestate *>(state);
    TreeItem *it = find_id(t, id);
    if (!t->tree || !it)
        return;
    t->suppress++;
    SendMessageW(t->tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(it->h));
    SendMessageW(t->tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(it->h));
    t->suppress--;
    // The control must have the focus before it accepts TVM_EDITLABELW.
    SetFocus(t->tree);
    LONG_PTR style = GetWindowLongPtrW(t->tree, GWL_STYLE);
    // The style is on only while an edit runs, so a click on a selected label does not start a
    // rename. It is removed when the edit ends, or just below if none starts.
    SetWindowLongPtrW(t->tree, GWL_STYLE, style | TVS_EDITLABELS);
    if (!SendMessageW(t->tree, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(it->h)))
        SetWindowLongPtrW(t->tree, GWL_STYLE, style & ~static_cast<LONG_PTR>(TVS_EDITLABELS));
}

// A null row becomes a separator and a leading '-' greys the row out. Returns the index of the
// chosen row, with separators counted, or -1 when nothing is chosen.
int wintree_popup_menu(void *state, int id, const char *const *rows, int count)
{
    auto *t = static_cast<treestate *>(state);
    if (!t->tree)
        return -1;
    HMENU menu = CreatePopupMenu();
    for (int i = 0; i < count; i++) {
        if (!rows[i]) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        bool disabled = rows[i][0] == '-';
        wchar_t *w = wide_from_text(rows[i] + (disabled ? 1 : 0), TextForm::Ansi);
        // Command ids start at 1 because TrackPopupMenu returns 0 for a dismissed menu. Row 2 has
        // id 3, and the return below turns 3 back into 2.
        AppendMenuW(menu, MF_STRING | (disabled ? MF_GRAYED : 0), static_cast<UINT_PTR>(i + 1), w);
        mem_free(w);
    }
    POINT pt;
    if (t->menu_from_mouse) {
        pt = t->menu_point;
    } else {
        pt = {0, 0};
        TreeItem *it = find_id(t, id);
        RECT r;
        HTREEITEM h = it ? it->h : nullptr;
        std::memcpy(&r, &h, sizeof(h));  // the message takes the item in the rectangle
        // Fails for an item that is not visible. The point then stays at 0, 0 and the menu opens
        // at the control's top left corner.
        if (it && SendMessageW(t->tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&r))) {
            pt.x = r.left;
            pt.y = r.bottom;
        }
        ClientToScreen(t->tree, &pt);
    }
    t->menu_from_mouse = false;
    int r = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, dialog_of(t),
                           nullptr);
    DestroyMenu(menu);
    return r > 0 ? r - 1 : -1;
}

// An id of 0 or one that is not found clears the selection. No event is raised.
void wintree_select(void *state, int id)
{
    auto *t = static_cast<treestate *>(state);
    if (!t->tree)
        return;
    TreeItem *it = id ? find_id(t, id) : nullptr;
    t->suppress++;
    SendMessageW(t->tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(it ? it->h : nullptr));
    if (it)
        SendMessageW(t->tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(it->h));
    t->suppress--;
}

int wintree_get_selected(void *state)
{
    auto *t = static_cast<treestate *>(state);
    if (!t->tree)
        return 0;
    return id_of(t, reinterpret_cast<HTREEITEM>(SendMessageW(t->tree, TVM_GETNEXTITEM, TVGN_CARET, 0)));
}

// Turns the control's notifications into dialog events. The result is false in every case; replies
// meant for the control are written to DWLP_MSGRESULT.
bool wintree_notify(void *state, LPARAM lParam)
{
    auto *t = static_cast<treestate *>(state);
    auto *hdr = reinterpret_cast<NMHDR *>(lParam);
    // The tree sends the variant that matches its parent's character set; take both.
    switch (hdr->code) {
    case TVN_SELCHANGEDW:
    case TVN_SELCHANGEDA: {
        auto *nm = reinterpret_cast<NMTREEVIEWW *>(lParam);
        // TVC_UNKNOWN marks changes made by neither mouse nor keyboard, so only the user's own
        // selections are reported.
        if (nm->action != TVC_UNKNOWN)
            raise(t, EVENT_SELCHANGE, static_cast<int>(nm->itemNew.lParam), 0);
        break;
    }
    case TVN_ITEMEXPANDEDW:
    case TVN_ITEMEXPANDEDA: {
        auto *nm = reinterpret_cast<NMTREEVIEWW *>(lParam);
        raise(t, EVENT_TREE_EXPAND, static_cast<int>(nm->itemNew.lParam),
              (nm->action & TVE_EXPAND) ? 1 : 0);
        break;
    }
    case TVN_KEYDOWN: {
        auto *kd = reinterpret_cast<NMTVKEYDOWN *>(lParam);
        // The key event carries 'R' for F2 and 'D' for Delete, with the selected item's id, or 0
        // if nothing is selected.
        if (kd->wVKey == VK_F2 || kd->wVKey == VK_DELETE)
            raise(t, EVENT_TREE_KEY, wintree_get_selected(t), kd->wVKey == VK_F2 ? 'R' : 'D');
        break;
    }
    case TVN_BEGINLABELEDITW:
    case TVN_BEGINLABELEDITA: {
        HWND edit = reinterpret_cast<HWND>(SendMessageW(t->tree, TVM_GETEDITCONTROL, 0, 0));
        if (edit) {
            SendMessageW(edit, EM_LIMITTEXT, 200, 0);
            SetPropW(edit, EDIT_PROP, reinterpret_cast<HANDLE>(SetWindowLongPtrW(
                                          edit, GWLP_WNDPROC,
                                          reinterpret_cast<LONG_PTR>(tree_edit_proc))));
        }
        // A zero result lets the edit begin.
        SetWindowLongPtrW(dialog_of(t), DWLP_MSGRESULT, FALSE);
        break;
    }
    case TVN_ENDLABELEDITW:
    case TVN_ENDLABELEDITA: {
        LONG_PTR style = GetWindowLongPtrW(t->tree, GWL_STYLE);
        SetWindowLongPtrW(t->tree, GWL_STYLE, style & ~static_cast<LONG_PTR>(TVS_EDITLABELS));
        mem_free(t->common.edit_text);
        t->common.edit_text = nullptr;
        int item;
        if (hdr->code == TVN_ENDLABELEDITW) {
            auto *nm = reinterpret_cast<NMTVDISPINFOW *>(lParam);
            // The text is null when the user cancelled. edit_text then stays null and the rename
            // event is still raised, so a handler must allow for null.
            if (nm->item.pszText)
                t->common.edit_text = narrow(nm->item.pszText);
            item = static_cast<int>(nm->item.lParam);
            if (!item)
                item = id_of(t, nm->item.hItem);
        } else {
            auto *nm = reinterpret_cast<NMTVDISPINFOA *>(lParam);
            if (nm->item.pszText)
                t->common.edit_text = str_dup(nm->item.pszText);
            item = id_of(t, nm->item.hItem);
        }
        t->rename_pending = true;
        // wParam carries the control's id and lParam the item. The text waits in common.edit_text
        // until the next edit ends or the state is freed.
        PostMessageW(dialog_of(t), wintree_deferred_rename_msg(),
                     static_cast<WPARAM>(GetDlgCtrlID(t->tree)), item);
        // A zero result makes the control keep its old label; the new text is passed on only
        // through edit_text.
        SetWindowLongPtrW(dialog_of(t), DWLP_MSGRESULT, FALSE);
        break;
    }
    case TVN_BEGINDRAGW:
    case TVN_BEGINDRAGA: {
        auto *nm = reinterpret_cast<NMTREEVIEWW *>(lParam);
        if (!t->common.ctrl->tree.draggable || !nm->itemNew.hItem)
            break;
        // The selection event is raised before the drag begins, so the handler already knows the
        // dragged item as the selected one.
        select_by_user(t, nm->itemNew.hItem);
        t->dragitem = nm->itemNew.hItem;
        // From here on tree_subclass_proc handles the mouse, and the capture keeps moves and the
        // release coming when the pointer leaves the control.
        t->dragging = true;
        t->oldcursor = GetCursor();
        SetCapture(t->tree);
        break;
    }
    case NM_SETFOCUS:
        dp_gain_focus(t->common.dp, t->common.ctrl);
        break;
    case NM_KILLFOCUS:
        dp_lose_focus(t->common.dp, t->common.ctrl);
        break;
    case NM_DBLCLK: {
        // The notification carries no position, so it is taken from the current message, in screen
        // coordinates.
        DWORD pos = GetMessagePos();
        POINT pt = {static_cast<short>(LOWORD(pos)), static_cast<short>(HIWORD(pos))};
        ScreenToClient(t->tree, &pt);
        TVHITTESTINFO hti;
        std::memset(&hti, 0, sizeof(hti));
        hti.pt = pt;
        HTREEITEM h = reinterpret_cast<HTREEITEM>(
            SendMessageW(t->tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hti)));
        // Narrower than hit_row: a double click on the expand button, the indent or the space
        // beside the label triggers no action.
        if (h && (hti.flags & (TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON))) {
            select_by_user(t, h);
            // With the capture on the dialog, the button release of this double click goes there
            // rather than to whatever window lies under the pointer after the action.
            SetCapture(dialog_of(t));
            raise(t, EVENT_ACTION, id_of(t, h), 0);
        }
        break;
    }
    default:
        break;
    }
    return false;
}

void wintree_context_menu(void *state, LPARAM lParam)
{
    auto *t = static_cast<treestate *>(state);
    int item;
    // -1 means that the menu was asked for from the keyboard, so it belongs to the selected item
    // and is placed beside it.
    if (lParam == -1) {
        t->menu_from_mouse = false;
        item = wintree_get_selected(t);
    } else {
        POINT screen = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        POINT pt = screen;
        ScreenToClient(t->tree, &pt);
        HTREEITEM h = hit_row(t, pt);
        // A click on a row selects it before the menu event. On blank space the selection stays as
        // it is and the event carries item 0.
        if (h)
            select_by_user(t, h);
        // The position is stored before the event is raised, so a handler can open the menu with
        // wintree_popup_menu straight away.
        t->menu_point = screen;
        t->menu_from_mouse = true;
        item = id_of(t, h);
    }
    raise(t, EVENT_TREE_MENU, item, 0);
}

// Second half of a rename, run by the message posted when the edit ended. The flag lets one
// finished edit raise at most one event and ignores a message with no edit behind it.
void wintree_deferred_rename(void *state, int item)
{
    auto *t = static_cast<treestate *>(state);
    if (!t->rename_pending)
        return;
    t->rename_pending = false;
    raise(t, EVENT_TREE_RENAME, item, 0);
}
