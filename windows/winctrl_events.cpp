// Routing of a dialog's messages to the portable controls: commands, headings, tree
// notifications, drag lists and the choosers.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <cstring>

#include "utils/conf.h"
#include "utils/memory.h"
#include "windows/windlg.h"

namespace {

// Takes a dialog's window messages, finds the control they belong to by id and turns them into
// events for its handler. winctrl_handle_event drops messages of other kinds first, serves
// headings and trees on their own paths, then switches on the control type and the notification
// code. File and font buttons run their chooser inside the event and store the result before the
// handler hears of it. A colour request works the other way: the handler asks for it, and the
// chooser opens once the handler has returned.
UINT draglist_msg;
// Null until winctrl_set_help is called; until then context help reports that it did nothing.
HelpLaunchFn help_launch_fn;

using LBItemFromPtFn = int(WINAPI *)(HWND, POINT, BOOL);
using DrawInsertFn = void(WINAPI *)(HWND, HWND, int);

// The function is looked up at run time in the loaded common controls module, so the result is
// null if either is absent.
LBItemFromPtFn lbitem_from_pt()
{
    HMODULE m = common_controls_module();
    return m ? reinterpret_cast<LBItemFromPtFn>(
                   reinterpret_cast<void *>(GetProcAddress(m, "LBItemFromPt")))
             : nullptr;
}

// Draws the insertion mark beside an item. The drop and cancel paths pass -1 to remove it. Without
// the library function this does nothing.
void draw_insert(HWND parent, HWND list, int item)
{
    HMODULE m = common_controls_module();
    auto fn = m ? reinterpret_cast<DrawInsertFn>(
                      reinterpret_cast<void *>(GetProcAddress(m, "DrawInsert")))
                : nullptr;
    if (fn)
        fn(parent, list, item);
}

// Returns -1 when no item lies under the point or the lookup function is absent. With autoscroll
// set, a point above or below the list also scrolls it.
int item_at(HWND list, POINT pt, bool autoscroll)
{
    LBItemFromPtFn fn = lbitem_from_pt();
    return fn ? fn(list, pt, autoscroll) : -1;
}

// The index before which a dragged item would land.
int drop_index(HWND list, POINT pt)
{
    int ret = item_at(list, pt, TRUE);
    if (ret == -1)
        return -1;
    // Finds the nearer edge of the item by stepping up and down a pixel at a time until another
    // item answers. If item 3 covers y 48 to 63 and the pointer is at 60, upper becomes 13 and
    // lower 4, so the drop goes before item 4. At 50 they are 3 and 14, and it goes before item 3.
    int upper = 0, lower = 0;
    for (int d = 1; d < 4096; d++) {
        POINT p = {pt.x, pt.y - d};
        // Probes pass FALSE so that searching never scrolls the list; the first lookup alone may
        // do that.
        if (!upper && item_at(list, p, FALSE) != ret)
            upper = d;
        p.y = pt.y + d;
        if (!lower && item_at(list, p, FALSE) != ret)
            lower = d;
        if (upper && lower)
            break;
    }
    // Zero means no edge was found within the search range, so a zero lower must not count as the
    // nearer one.
    if (lower < upper && lower)
        ret++;
    return ret;
}

// Moves one row with its text and item data. The row is deleted before it is inserted again, so
// dest is an index in the list without it.
void list_move_item(HWND list, int src, int dest)
{
    int len = static_cast<int>(SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(src), 0));
    wchar_t *text = mem_new_array<wchar_t>(static_cast<size_t>(len > 0 ? len : 0) + 1);
    text[0] = 0;
    SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(src), reinterpret_cast<LPARAM>(text));
    // Read before the delete, because the item data goes away with the row.
    LRESULT data = SendMessageW(list, LB_GETITEMDATA, static_cast<WPARAM>(src), 0);
    SendMessageW(list, LB_DELETESTRING, static_cast<WPARAM>(src), 0);
    SendMessageW(list, LB_INSERTSTRING, static_cast<WPARAM>(dest), reinterpret_cast<LPARAM>(text));
    SendMessageW(list, LB_SETITEMDATA, static_cast<WPARAM>(dest), data);
    SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(dest), 0);
    mem_free(text);
}

// Bits: 1 handled, 2 changed.
int draglist_handle(HWND hwnd, draglist_state *st, UINT msg, WPARAM wParam, LPARAM lParam)
{
    HWND list = GetDlgItem(hwnd, st->listid);
    if (msg == draglist_msg) {
        auto *dl = reinterpret_cast<DRAGLISTINFO *>(lParam);
        int dest;
        switch (dl->uNotification) {
        case DL_BEGINDRAG:
            // A blank row at the end gives the drag a target below the last real item. Its index
            // is kept so that drop or cancel can remove it.
            st->dummyitem = static_cast<int>(
                SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"")));
            st->srcitem = item_at(list, dl->ptCursor, TRUE);
            // Stays false until the first DL_DRAGGING, so a plain click on an item reorders
            // nothing.
            st->dragging = false;
            // A dialog procedure passes message results through this slot. TRUE allows the drag to
            // begin.
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, TRUE);
            return 1;
        case DL_DRAGGING:
            st->dragging = true;
            dest = drop_index(list, dl->ptCursor);
            // The lower half of the blank row would give an index one past it; the limit keeps the
            // drop just after the last real item.
            if (dest > st->dummyitem)
                dest = st->dummyitem;
            draw_insert(hwnd, list, dest);
            SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, dest >= 0 ? DL_MOVECURSOR : DL_STOPCURSOR);
            return 1;
        case DL_DROPPED: {
            dest = -1;
            if (st->dragging) {
                dest = drop_index(list, dl->ptCursor);
                if (dest > st->dummyitem)
                    dest = st->dummyitem;
                draw_insert(hwnd, list, -1);
            }
            // The blank row goes first. It lies after the real items, so removing it shifts
            // neither srcitem nor dest.
            SendMessageW(list, LB_DELETESTRING, static_cast<WPARAM>(st->dummyitem), 0);
            // Kept in a local because the flag is cleared below. A drag reports a change wherever
            // it ended.
            bool changed = st->dragging;
            if (st->dragging) {
                st->dragging = false;
                if (dest >= 0) {
                    // Deleting the source moves later rows up by one. Dragging item 1 to before
                    // item 4 therefore inserts at 3.
                    if (dest > st->srcitem)
                        dest--;
                    list_move_item(list, st->srcitem, dest);
                }
            }
            return changed ? 3 : 1;
        }
        case DL_CANCELDRAG:
            draw_insert(hwnd, list, -1);
            SendMessageW(list, LB_DELETESTRING, static_cast<WPARAM>(st->dummyitem), 0);
            st->dragging = false;
            return 1;
        }
        return 0;
    }
    // Other messages reaching this point are commands, and those of interest come from the up and
    // down buttons.
    int id = LOWORD(wParam), code = HIWORD(wParam);
    // The second of two quick clicks arrives as a double-click, so both codes count and each click
    // moves the item one place.
    if ((id == st->upbid || id == st->dnbid) && (code == BN_CLICKED || code == BN_DOUBLECLICKED)) {
        int sel = static_cast<int>(SendMessageW(list, LB_GETCURSEL, 0, 0));
        int n = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
        if (sel == LB_ERR) {
            MessageBeep(0);
            return 0;
        }
        int dest = id == st->upbid ? sel - 1 : sel + 1;
        // At the top or bottom row there is nowhere to go, so the list stays as it is.
        if (dest >= 0 && dest < n)
            list_move_item(list, sel, dest);
        return 2;
    }
    return 0;
}

void call(control *ctrl, dlgparam *dp, int event)
{
    ctrl->handler(ctrl, dp, dp->data, event);
}

// Draws a heading whose text is held in c->data, centred inside an etched frame.
void draw_heading(winctrl *c, LPARAM lParam)
{
    auto *di = reinterpret_cast<DRAWITEMSTRUCT *>(lParam);
    const char *text = static_cast<const char *>(c->data);
    // In this mode one logical unit is one pixel, which matches the item rectangle's coordinates.
    SetMapMode(di->hDC, MM_TEXT);
    SIZE s;
    int len = static_cast<int>(std::strlen(text));
    GetTextExtentPoint32A(di->hDC, text, len, &s);
    RECT r = di->rcItem;
    // BF_ADJUST shrinks r to the space inside the edge, so the centring below works on that inner
    // area.
    DrawEdge(di->hDC, &r, EDGE_ETCHED, BF_RECT | BF_ADJUST);
    TextOutA(di->hDC, r.left + (r.right - r.left - s.cx) / 2, r.top + (r.bottom - r.top - s.cy) / 2,
             text, len);
}

// Runs the file dialog for a file control. One with an edit field has the choice stored and gets a
// value change; one that is just a button gets an action event, with the file lent to it for that
// call.
void file_button(dlgparam *dp, winctrl *c, HWND hwnd)
{
    control *ctrl = c->ctrl;
    Filename *initial = nullptr;
    if (!ctrl->fileselect.just_button) {
        Filename *cur = dlg_filesel_get(ctrl, dp);
        // An empty current name is freed at once and the dialog opens with no initial file.
        if (!filename_is_null(cur))
            initial = cur;
        else
            filename_free(cur);
    }
    Filename *fn = request_file(hwnd, ctrl->fileselect.title, initial,
                                ctrl->fileselect.for_writing, false, ctrl->fileselect.filter);
    if (initial)
        filename_free(initial);
    if (!fn)
        return;
    if (!ctrl->fileselect.just_button) {
        dlg_filesel_set(ctrl, dp, fn);
        call(ctrl, dp, EVENT_VALCHANGE);
    } else {
        // The slot must be empty, since a pointer already there would be overwritten and lost.
        VT_ASSERT(!c->data);
        c->data = fn;
        // This function keeps ownership of fn and frees it below, so the slot gets no release
        // function.
        c->data_free = nullptr;
        call(ctrl, dp, EVENT_ACTION);
        // Cleared before fn is freed, so the control does not keep a pointer to released memory.
        c->data = nullptr;
    }
    filename_free(fn);
}

void font_button(dlgparam *dp, winctrl *c, HWND hwnd)
{
    // The dialog edits a copy, so the control's stored font changes through dlg_fontsel_set alone,
    // and before the handler is called.
    FontSetting *fs = font_copy(static_cast<FontSetting *>(c->data));
    if (font_chooser_run(hwnd, fs, dp->fixed_pitch_fonts)) {
        dlg_fontsel_set(c->ctrl, dp, fs);
        call(c->ctrl, dp, EVENT_VALCHANGE);
    }
    font_free(fs);
}

}  // namespace

void winctrl_set_help(HelpLaunchFn fn)
{
    help_launch_fn = fn;
}

// Returns true if help was launched, and false if the control has no topic or no launcher is set.
bool winctrl_context_help(dlgparam *dp, HWND hwnd, int id)
{
    const char *topic = winctrl_help_topic(dp, id);
    if (!topic || !help_launch_fn)
        return false;
    help_launch_fn(hwnd, topic);
    return true;
}

// The result says whether the message was handled. For most commands it is false even though a
// handler ran; drag lists set it themselves.
bool winctrl_handle_event(dlgparam *dp, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The drag list message has no fixed number, so it must be registered before the comparisons
    // below can recognise it.
    if (!draglist_msg)
        draglist_msg = RegisterWindowMessageW(DRAGLISTMSGSTRING);
    UINT rename_msg = wintree_deferred_rename_msg();
    if (msg != WM_COMMAND && msg != WM_DRAWITEM && msg != WM_NOTIFY && msg != WM_CONTEXTMENU &&
        msg != draglist_msg && msg != rename_msg)
        return false;
    HWND hwnd = windlg_hwnd(dp);
    // WM_CONTEXTMENU carries a window handle in wParam, so the id is taken from that window; the
    // other messages carry an id in the low word.
    int id = msg == WM_CONTEXTMENU ? GetDlgCtrlID(reinterpret_cast<HWND>(wParam)) : LOWORD(wParam);
    winctrl *c = winctrl_findbyid_all(dp, id);
    if (!c)
        return false;

    if (msg == WM_DRAWITEM) {
        // Headings have no portable control behind them, which is how they are told apart here.
        if (!c->ctrl && c->data)
            draw_heading(c, lParam);
        return true;
    }
    if (msg == WM_NOTIFY || msg == WM_CONTEXTMENU || msg == rename_msg) {
        // Of the controls, trees alone take these messages, and they need their tree object in
        // c->data.
        if (!c->ctrl || c->ctrl->type != CTRL_TREE || !c->data)
            return false;
        dp->coloursel_wanted = false;
        if (msg == WM_NOTIFY)
            wintree_notify(c->data, lParam);
        else if (msg == WM_CONTEXTMENU)
            wintree_context_menu(c->data, lParam);
        else
            wintree_deferred_rename(c->data, static_cast<int>(lParam));
        return msg == WM_CONTEXTMENU;
    }

    if (!c->ctrl || !c->ctrl->handler)
        return false;
    control *ctrl = c->ctrl;
    // Cleared before the handlers run, so the check at the end sees only a request made during
    // this event.
    dp->coloursel_wanted = false;
    // A control can own several child windows with consecutive ids; the offset from the base tells
    // which of them sent the message.
    int off = id - c->base_id;
    int note = HIWORD(wParam);
    bool clicked = note == BN_CLICKED || note == BN_DOUBLECLICKED;
    int ret = 0;

    switch (ctrl->type) {
    case CTRL_EDITBOX:
        // Edit boxes and combo boxes use different notification numbers for the same happenings,
        // so each needs its own branch.
        if (!ctrl->editbox.has_list) {
            if (note == EN_SETFOCUS)
                dp_gain_focus(dp, ctrl);
            else if (note == EN_KILLFOCUS)
                dp_lose_focus(dp, ctrl);
            else if (note == EN_CHANGE)
                call(ctrl, dp, EVENT_VALCHANGE);
        } else {
            if (note == CBN_SETFOCUS) {
                dp_gain_focus(dp, ctrl);
            } else if (note == CBN_KILLFOCUS) {
                dp_lose_focus(dp, ctrl);
                call(ctrl, dp, EVENT_REFRESH);
            } else if (note == CBN_SELCHANGE) {
                // This notification arrives before the combo's edit field shows the new choice.
                // The chosen text is copied there first, so a handler reading the field gets the
                // new value.
                HWND combo = GetDlgItem(hwnd, c->base_id + 1);
                int index = static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0));
                if (index >= 0) {
                    int len = static_cast<int>(
                        SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0));
                    // A failed length query gives -1; the size then falls to one character, and
                    // the text starts out empty.
                    wchar_t *text = mem_new_array<wchar_t>(static_cast<size_t>(len > 0 ? len : 0) + 1);
                    text[0] = 0;
                    SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                 reinterpret_cast<LPARAM>(text));
                    SetWindowTextW(combo, text);
                    mem_free(text);
                }
                call(ctrl, dp, EVENT_VALCHANGE);
            } else if (note == CBN_EDITCHANGE) {
                call(ctrl, dp, EVENT_VALCHANGE);
            }
        }
        break;
    case CTRL_RADIO:
        // Offset 0 is not treated as a button. The checked test limits the event to a button that
        // is now selected.
        if (note == BN_SETFOCUS)
            dp_gain_focus(dp, ctrl);
        else if (note == BN_KILLFOCUS)
            dp_lose_focus(dp, ctrl);
        else if (clicked && off >= 1 && IsDlgButtonChecked(hwnd, id) == BST_CHECKED)
            call(ctrl, dp, EVENT_VALCHANGE);
        break;
    case CTRL_CHECKBOX:
        if (note == BN_SETFOCUS)
            dp_gain_focus(dp, ctrl);
        else if (note == BN_KILLFOCUS)
            dp_lose_focus(dp, ctrl);
        else if (clicked)
            call(ctrl, dp, EVENT_VALCHANGE);
        break;
    case CTRL_BUTTON:
        if (note == BN_SETFOCUS)
            dp_gain_focus(dp, ctrl);
        else if (note == BN_KILLFOCUS)
            dp_lose_focus(dp, ctrl);
        else if (clicked)
            call(ctrl, dp, EVENT_ACTION);
        break;
    case CTRL_LISTBOX:
        // Height 0 means a drop-down list, which sends combo box codes. The height must be tested
        // along with the code, because CBN_KILLFOCUS and LBN_SETFOCUS are both 4.
        if (ctrl->listbox.height == 0 && (note == CBN_SETFOCUS || note == CBN_KILLFOCUS)) {
            if (note == CBN_SETFOCUS)
                dp_gain_focus(dp, ctrl);
            else
                dp_lose_focus(dp, ctrl);
        } else if (ctrl->listbox.height != 0 && off == 1 &&
                   (note == LBN_SETFOCUS || note == LBN_KILLFOCUS)) {
            if (note == LBN_SETFOCUS)
                dp_gain_focus(dp, ctrl);
            else
                dp_lose_focus(dp, ctrl);
        } else if (ctrl->listbox.draglist && off >= 2 &&
                   (note == BN_SETFOCUS || note == BN_KILLFOCUS)) {
            if (note == BN_SETFOCUS)
                dp_gain_focus(dp, ctrl);
            else
                dp_lose_focus(dp, ctrl);
        } else if (ctrl->listbox.draglist) {
            // Bit 1 becomes this function's result; bit 2 tells the handler that the order
            // changed.
            int r = draglist_handle(hwnd, static_cast<draglist_state *>(c->data), msg, wParam,
                                    lParam);
            ret = r & 1;
            if (r & 2)
                call(ctrl, dp, EVENT_VALCHANGE);
        } else if (note == LBN_DBLCLK) {
            // The mouse button is still down at this point. Capture directs its release to the
            // dialog and not to another window under the pointer.
            SetCapture(hwnd);
            call(ctrl, dp, EVENT_ACTION);
        } else if (note == LBN_SELCHANGE || (ctrl->listbox.height == 0 && note == CBN_SELCHANGE)) {
            call(ctrl, dp, EVENT_SELCHANGE);
        }
        break;
    // Offset 1 is the edit field and offset 2 the browse button.
    case CTRL_FILESELECT:
        if (off == 1 && note == EN_SETFOCUS)
            dp_gain_focus(dp, ctrl);
        else if (off == 1 && note == EN_KILLFOCUS)
            dp_lose_focus(dp, ctrl);
        else if (off == 1 && note == EN_CHANGE)
            call(ctrl, dp, EVENT_VALCHANGE);
        else if (off == 2 && note == BN_SETFOCUS)
            dp_gain_focus(dp, ctrl);
        else if (off == 2 && note == BN_KILLFOCUS)
            dp_lose_focus(dp, ctrl);
        else if (off == 2 && clicked)
            file_button(dp, c, hwnd);
        break;
    // Only the button at offset 2 is listened to; a new font reaches the handler through
    // font_button.
    case CTRL_FONTSELECT:
        if (off == 2 && note == BN_SETFOCUS)
            dp_gain_focus(dp, ctrl);
        else if (off == 2 && note == BN_KILLFOCUS)
            dp_lose_focus(dp, ctrl);
        else if (off == 2 && clicked)
            font_button(dp, c, hwnd);
        break;
    default:
        break;
    }

    // The handler asked for a colour. The chooser works on local copies, so a cancel leaves the
    // stored colour alone, and EVENT_CALLBACK follows either way with coloursel_ok telling the
    // outcome.
    if (dp->coloursel_wanted) {
        uint8_t r = dp->coloursel_r, g = dp->coloursel_g, b = dp->coloursel_b;
        dp->coloursel_ok = colour_chooser_run(hwnd, &r, &g, &b);
        if (dp->coloursel_ok) {
            dp->coloursel_r = r;
            dp->coloursel_g = g;
            dp->coloursel_b = b;
        }
        call(ctrl, dp, EVENT_CALLBACK);
    }
    return ret != 0;
}
