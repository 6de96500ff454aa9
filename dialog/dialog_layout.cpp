// Layout of a controlset: positions in dialog units, window creation through the backend,
// records and shortcuts.
#include "dialog/dialog_layout.h"

#include <cctype>
#include <cstring>

#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"


namespace {

// Capacities of the columns and tabdelays arrays in winctrl_layout. A set that would overrun
// either one ends in consistency_stop before the array is written.
enum { MAXCOLS = 16, MAXTABDELAYS = 16 };

// A null cp->win makes this a no-op returning false. That lets layout_control run purely to
// measure a control: ypos still advances, but no window appears. It is also the one place xoff is
// added, so callers pass x relative to their column, with 3 as the left margin.
bool create(layoutpos *cp, int x, int y, int w, int h, const char *wclass, uint32_t style,
            uint32_t exstyle, const char *text, int id)
{
    if (!cp->win)
        return false;
    return cp->win->vt->create_window(cp->win, x + cp->xoff, y, w, h, wclass,
                                      LW_WS_CHILD | LW_WS_VISIBLE | style, exstyle, text ? text : "",
                                      id);
}

// A label line above a control, when it has a label.
void label_line(layoutpos *cp, const char *label, char shortcut, int id)
{
    // Without a label neither the window nor the 9 units of height (8 of text, 1 of gap) are used,
    // yet the caller still counts the id. Ids within a control therefore keep their offsets and
    // may have holes.
    if (!label)
        return;
    char *text = shortcut_escape(label, shortcut);
    create(cp, 3, cp->ypos, cp->width, 8, "STATIC", LW_SS_LEFT, 0, text, id);
    mem_free(text);
    cp->ypos += 9;
}

// Rewrites the align_next_to links so that following them from a control visits every earlier
// member of its group once. With controls 0, 1 and 2 where both 1 and 2 link to 0, the links
// become 2 to 1, 1 to 0 and 0 to null; the original links from 2 would have skipped 1. Running it
// again on the same set gives the same links.
void align_prepare(controlset *s)
{
    bool any = false;
    for (size_t i = 0; i < s->ncontrols; i++)
        if (s->ctrls[i]->align_next_to)
            any = true;
    if (!any)
        return;
    size_t n = s->ncontrols;
    size_t *group = mem_new_array<size_t>(n);
    for (size_t i = 0; i < n; i++) {
        group[i] = i;
        control *link = s->ctrls[i]->align_next_to;
        // Just the earlier controls are searched, and their group numbers are already final, so
        // copying one number carries the group's first index down the chain. A link to a later
        // control, or to one outside the set, leaves the control in a group of its own.
        for (size_t j = 0; link && j < i; j++) {
            if (s->ctrls[j] == link) {
                group[i] = group[j];
                break;
            }
        }
    }
    // A separate pass, because it overwrites the links that the pass above reads. Scanning
    // backwards finds the nearest earlier member; the first member of a group gets null, which
    // ends the chain.
    for (size_t i = 0; i < n; i++) {
        control *link = nullptr;
        for (size_t j = i; j-- > 0;) {
            if (group[j] == group[i]) {
                link = s->ctrls[j];
                break;
            }
        }
        s->ctrls[i]->align_next_to = link;
    }
    mem_free(group);
}

// Centres a group vertically on its lowest member, walking the chain that align_prepare built. The
// sum top + bottom is twice a window's centre, which avoids halving until the end. For windows at
// 10..20 and 10..24 the sums are 30 and 34, so the first one moves down by (34 - 30) / 2 = 2. Each
// member must already have its record and its align_id window, or the assertions fire.
void align_members(dlgparam *dp, control *ctrl)
{
    DlgBackend *b = dp->backend;
    int m = 0;
    bool first = true;
    for (control *c = ctrl; c; c = c->align_next_to) {
        winctrl *thisc = winctrl_findbyctrl(dp, c);
        VT_ASSERT(thisc);
        int top, bottom;
        bool win = b->vt->window_vrect(b, thisc->align_id, &top, &bottom);
        VT_ASSERT(win);
        if (first || top + bottom > m)
            m = top + bottom;
        first = false;
    }
    for (control *c = ctrl; c; c = c->align_next_to) {
        winctrl *thisc = winctrl_findbyctrl(dp, c);
        int top, bottom;
        b->vt->window_vrect(b, thisc->align_id, &top, &bottom);
        // m is the largest sum, so dy is zero or positive and windows move only downwards. An odd
        // difference rounds down, so a difference of 1 moves nothing.
        int dy = (m - top - bottom) / 2;
        if (dy == 0)
            continue;
        // All windows of the control move together, label included. The existence test covers ids
        // that were counted but given no window, such as a missing label.
        for (int k = 0; k < thisc->num_ids; k++)
            if (b->vt->window_exists(b, thisc->base_id + k))
                b->vt->move_window_down(b, thisc->base_id + k, dy);
    }
}

// The place reserved for a control whose windows are created later, when a CTRL_TABDELAY entry
// names it. Windows tabs through controls in creation order by default, so delaying creation
// changes the tab order without changing the position.
struct TabDelay {
    control *ctrl;
    layoutpos pos;
};

// Creates the windows of one control at cp and records it; returns whether it has windows.
void layout_control(dlgparam *dp, winctrls *wc, layoutpos *cp, const layoutpos *whole,
                    control *ctrl, int *id)
{
    // Neighbouring parts are 3 units apart, so the splits below divide W + 3 rather than W, and
    // each part gives up 3 units as its gap.
    const int W = cp->width;
    const int base = *id;
    int base_id = base;
    int num_ids = 0;
    char shortcuts[MAX_SHORTCUTS_PER_CTRL] = {};
    int nshortcuts = 0;
    void *data = nullptr;
    void (*data_free)(void *) = nullptr;
    char *esc;

    // Each case sets the number of ids the control owns, creates what windows it can and moves
    // ypos past the control and its gap. The move must not depend on cp->win, since a delayed
    // control reserves its space through the same code.
    switch (ctrl->type) {
    case CTRL_TEXT:
        num_ids = 1;
        if (ctrl->text.wrap) {
            int lines;
            char *wrapped = static_wrap_text(cp, ctrl->label ? ctrl->label : "", &lines);
            // With shortcut 0 nothing is marked, but ampersands are doubled, as a static control
            // would otherwise take them as prefixes.
            esc = shortcut_escape(wrapped, 0);
            create(cp, 3, cp->ypos, W, 8 * lines, "STATIC", LW_SS_LEFTNOWORDWRAP, 0, esc, base);
            mem_free(esc);
            mem_free(wrapped);
            cp->ypos += 8 * lines + 3;
        } else {
            // The label goes in unescaped because an edit control shows an ampersand literally.
            if (create(cp, 3, cp->ypos, W, 12, "EDIT", LW_ES_READONLY | LW_ES_AUTOHSCROLL | LW_WS_TABSTOP,
                       LW_WS_EX_CLIENTEDGE, ctrl->label, base))
                cp->win->vt->remove_edit_border(cp->win, base);
            cp->ypos += 15;
        }
        break;
    case CTRL_EDITBOX: {
        num_ids = 2;
        shortcuts[nshortcuts++] = ctrl->editbox.shortcut;
        uint32_t editstyle = LW_ES_AUTOHSCROLL | LW_WS_TABSTOP | (ctrl->editbox.password ? LW_ES_PASSWORD : 0);
        uint32_t combostyle = LW_CBS_DROPDOWN | LW_CBS_HASSTRINGS | LW_WS_VSCROLL | LW_WS_TABSTOP;
        if (ctrl->editbox.percentwidth == 100) {
            label_line(cp, ctrl->label, ctrl->editbox.shortcut, base);
            // A combo box's height includes its dropped-down list, hence 120 here while ypos
            // advances by the same 15 as for a plain edit box.
            if (ctrl->editbox.has_list)
                create(cp, 3, cp->ypos, W, 120, "COMBOBOX", combostyle, LW_WS_EX_CLIENTEDGE, "",
                       base + 1);
            else
                create(cp, 3, cp->ypos, W, 12, "EDIT", editstyle, LW_WS_EX_CLIENTEDGE, "", base + 1);
        } else {
            // The label takes the left share and the field the right. With W = 97 and percentwidth
            // 40, s is 60: the label spans 3 to 60 and the field 63 to 100, which is the column's
            // right edge. The label sits 2 lower to centre its 8 units against the field's 12.
            int s = (W + 3) * (100 - ctrl->editbox.percentwidth) / 100;
            esc = shortcut_escape(ctrl->label ? ctrl->label : "", ctrl->editbox.shortcut);
            create(cp, 3, cp->ypos + 2, s - 3, 8, "STATIC", LW_SS_LEFT, 0, esc, base);
            mem_free(esc);
            if (ctrl->editbox.has_list)
                create(cp, s + 3, cp->ypos, W - s, 120, "COMBOBOX", combostyle,
                       LW_WS_EX_CLIENTEDGE, "", base + 1);
            else
                create(cp, s + 3, cp->ypos, W - s, 12, "EDIT", editstyle, LW_WS_EX_CLIENTEDGE, "",
                       base + 1);
        }
        cp->ypos += 15;
        break;
    }
    case CTRL_RADIO: {
        int n = ctrl->radio.nbuttons;
        num_ids = n + 1;
        shortcuts[nshortcuts++] = ctrl->radio.shortcut;
        label_line(cp, ctrl->label, ctrl->radio.shortcut, base);
        // A column count of zero or less is treated as 1, which keeps the modulo and division
        // below valid.
        int k = ctrl->radio.ncolumns > 0 ? ctrl->radio.ncolumns : 1;
        int rowy = cp->ypos;
        for (int i = 0; i < n; i++) {
            int j = i % k;
            // Rows are 11 units apart in a grid but 9 in a single column.
            if (j == 0 && i > 0)
                rowy += 8 + (k > 1 ? 3 : 1);
            int x = (W + 3) * j / k + 3;
            // The last button runs to the right edge even when its row is not full. With W = 97,
            // three columns and two buttons, the first spans 3 to 33 and the second 36 to 100.
            int right = i == n - 1 ? W + 3 : (W + 3) * (j + 1) / k;
            char sc = 0;
            if (ctrl->radio.shortcuts) {
                sc = ctrl->radio.shortcuts[i];
                // The group's own shortcut already holds one slot, so at most 15 buttons can have
                // shortcuts of their own.
                VT_ASSERT(nshortcuts < MAX_SHORTCUTS_PER_CTRL);
                shortcuts[nshortcuts++] = sc;
            }
            esc = shortcut_escape(ctrl->radio.buttons[i], sc);
            // The group style on the first button starts a new radio group, so these buttons are
            // not exclusive with radio buttons created before them.
            create(cp, x, rowy, right - x, 8, "BUTTON",
                   LW_BS_AUTORADIOBUTTON | LW_BS_NOTIFY | LW_WS_TABSTOP | (i == 0 ? LW_WS_GROUP : 0), 0, esc,
                   base + 1 + i);
            mem_free(esc);
        }
        cp->ypos = n > 0 ? rowy + 11 : cp->ypos + 3;
        break;
    }
    case CTRL_CHECKBOX:
        num_ids = 1;
        shortcuts[nshortcuts++] = ctrl->checkbox.shortcut;
        esc = shortcut_escape(ctrl->label ? ctrl->label : "", ctrl->checkbox.shortcut);
        create(cp, 3, cp->ypos, W, 8, "BUTTON", LW_BS_AUTOCHECKBOX | LW_BS_NOTIFY | LW_WS_TABSTOP, 0, esc,
               base);
        mem_free(esc);
        cp->ypos += 11;
        break;
    case CTRL_BUTTON:
        num_ids = 1;
        shortcuts[nshortcuts++] = ctrl->button.shortcut;
        // The dialog manager reports Escape as a click on this id. Since it is not taken from the
        // running counter, the counter is left alone at the end of the function.
        if (ctrl->button.iscancel)
            base_id = LW_IDCANCEL;
        esc = shortcut_escape(ctrl->label ? ctrl->label : "", ctrl->button.shortcut);
        if (create(cp, 3, cp->ypos, W, 14, "BUTTON",
                   LW_BS_NOTIFY | LW_WS_TABSTOP | (ctrl->button.isdefault ? LW_BS_DEFPUSHBUTTON : 0), 0,
                   esc, base_id) &&
            ctrl->button.isdefault)
            cp->win->vt->set_default_id(cp->win, base_id);
        mem_free(esc);
        cp->ypos += 17;
        break;
    case CTRL_LISTBOX: {
        shortcuts[nshortcuts++] = ctrl->listbox.shortcut;
        int h = ctrl->listbox.height;
        // Height 0 means a drop-down list; any other height is a list box, with or without
        // dragging.
        if (h == 0) {
            num_ids = 2;
            uint32_t style = LW_CBS_DROPDOWNLIST | LW_CBS_HASSTRINGS | LW_WS_VSCROLL | LW_WS_TABSTOP;
            if (ctrl->listbox.percentwidth == 100) {
                // Written out instead of calling label_line because the label takes 8 units here,
                // not 9.
                if (ctrl->label) {
                    esc = shortcut_escape(ctrl->label, ctrl->listbox.shortcut);
                    create(cp, 3, cp->ypos, W, 8, "STATIC", LW_SS_LEFT, 0, esc, base);
                    mem_free(esc);
                    cp->ypos += 8;
                }
                create(cp, 3, cp->ypos, W, 48, "COMBOBOX", style, LW_WS_EX_CLIENTEDGE, "", base + 1);
            } else {
                int s = (W + 3) * (100 - ctrl->listbox.percentwidth) / 100;
                esc = shortcut_escape(ctrl->label ? ctrl->label : "", ctrl->listbox.shortcut);
                create(cp, 3, cp->ypos + 2, s - 3, 8, "STATIC", LW_SS_LEFT, 0, esc, base);
                mem_free(esc);
                create(cp, s + 3, cp->ypos, W - s, 48, "COMBOBOX", style, LW_WS_EX_CLIENTEDGE, "",
                       base + 1);
            }
            cp->ypos += 15;
        } else if (ctrl->listbox.draglist) {
            num_ids = 4;
            label_line(cp, ctrl->label, ctrl->listbox.shortcut, base);
            int L = 8 * h + 3;
            // The list is indented by 5% and ends at 80%, with the buttons in the rest. With W =
            // 97 the list spans 8 to 80 and the buttons 83 to 100.
            int lx = (W + 3) * 5 / 100 + 3, lr = (W + 3) * 80 / 100;
            int bx = (W + 3) * 80 / 100 + 3, br = W + 3;
            if (create(cp, lx, cp->ypos, lr - lx, L, "LISTBOX",
                       LW_LBS_HASSTRINGS | LW_LBS_USETABSTOPS | LW_WS_VSCROLL | LW_WS_TABSTOP,
                       LW_WS_EX_CLIENTEDGE, "", base + 1))
                cp->win->vt->make_drag_list(cp->win, base + 1);
            // Centres the pair of buttons, 14 + 3 + 14 = 31 units high, beside the list. Height 5
            // gives L = 43 and d = 6. A list shorter than the pair leaves the buttons at the top,
            // and ypos then advances by the height of the pair.
            int d = L < 32 ? 0 : (L - 31) / 2;
            create(cp, bx, cp->ypos + d, br - bx, 14, "BUTTON", LW_BS_NOTIFY | LW_WS_TABSTOP, 0, "&Up",
                   base + 2);
            create(cp, bx, cp->ypos + d + 17, br - bx, 14, "BUTTON", LW_BS_NOTIFY | LW_WS_TABSTOP, 0,
                   "&Down", base + 3);
            cp->ypos += (L > 31 ? L : 31) + 3;
            // These match the letters marked in the fixed "&Up" and "&Down" captions and must
            // change with them.
            shortcuts[nshortcuts++] = 'u';
            shortcuts[nshortcuts++] = 'd';
            // Allocated even when the control is only being measured; the end of the function
            // releases it in that case. data_free stays null, which there means a plain mem_free.
            draglist_state *st = mem_new_array<draglist_state>(1);
            std::memset(st, 0, sizeof(*st));
            st->listid = base + 1;
            st->upbid = base + 2;
            st->dnbid = base + 3;
            data = st;
        } else {
            num_ids = 2;
            label_line(cp, ctrl->label, ctrl->listbox.shortcut, base);
            create(cp, 3, cp->ypos, W, 8 * h + 3, "LISTBOX",
                   LW_LBS_NOTIFY | LW_LBS_HASSTRINGS | LW_LBS_USETABSTOPS |
                       (ctrl->listbox.multisel ? LW_LBS_MULTIPLESEL : 0) | LW_WS_VSCROLL | LW_WS_TABSTOP,
                   LW_WS_EX_CLIENTEDGE, "", base + 1);
            cp->ypos += 8 * h + 6;
        }
        if (h > 0 && ctrl->listbox.ncols > 0 && cp->win) {
            int n = ctrl->listbox.ncols;
            int *stops = mem_new_array<int>(n);
            int sum = 0;
            for (int i = 0; i < n - 1; i++) {
                sum += ctrl->listbox.percentages[i];
                // Stops are cumulative and measured against the width of the whole set, not this
                // column. Percentages 40, 30, 30 with a set width of 200 and percentwidth 100 give
                // stops at 80 and 140; the last column needs none, so n - 1 are passed.
                stops[i] = sum * whole->width * ctrl->listbox.percentwidth / 10000;
            }
            cp->win->vt->set_tabstops(cp->win, base + 1, n - 1, stops);
            mem_free(stops);
        }
        break;
    }
    case CTRL_FILESELECT: {
        num_ids = 3;
        shortcuts[nshortcuts++] = ctrl->fileselect.shortcut;
        if (ctrl->fileselect.just_button) {
            esc = shortcut_escape(ctrl->label ? ctrl->label : "", ctrl->fileselect.shortcut);
            // The button keeps id base + 2 in both forms, so it can be found the same way. Three
            // ids stay reserved although the label and edit box do not exist here.
            create(cp, 3, cp->ypos, W, 14, "BUTTON", LW_BS_NOTIFY | LW_WS_TABSTOP, 0, esc, base + 2);
            mem_free(esc);
        } else {
            label_line(cp, ctrl->label, ctrl->fileselect.shortcut, base);
            int q = 3 * (W + 3) / 4;
            create(cp, 3, cp->ypos + 1, q - 3, 12, "EDIT", LW_ES_AUTOHSCROLL | LW_WS_TABSTOP,
                   LW_WS_EX_CLIENTEDGE, "", base + 1);
            create(cp, q + 3, cp->ypos, W - q, 14, "BUTTON", LW_BS_NOTIFY | LW_WS_TABSTOP, 0,
                   "Browse...", base + 2);
        }
        cp->ypos += 17;
        break;
    }
    case CTRL_FONTSELECT: {
        num_ids = 3;
        shortcuts[nshortcuts++] = ctrl->fontselect.shortcut;
        // Unlike label_line, this creates the label window and uses its 11 units even when there
        // is no label.
        esc = shortcut_escape(ctrl->label ? ctrl->label : "", ctrl->fontselect.shortcut);
        create(cp, 3, cp->ypos, W, 8, "STATIC", LW_SS_LEFTNOWORDWRAP, 0, esc, base);
        mem_free(esc);
        cp->ypos += 11;
        int q = 3 * (W + 3) / 4;
        create(cp, 3, cp->ypos + 3, q - 3, 8, "STATIC", LW_SS_LEFT, 0, "", base + 1);
        create(cp, q + 3, cp->ypos, W - q, 14, "BUTTON", LW_BS_NOTIFY | LW_WS_TABSTOP, 0, "Change...",
               base + 2);
        cp->ypos += 17;
        // The control's current font, initially empty, belongs to the record. The lambda adapts
        // font_free to the untyped data_free signature.
        data = font_new_empty();
        data_free = [](void *p) { font_free(static_cast<FontSetting *>(p)); };
        break;
    }
    case CTRL_TREE: {
        num_ids = 2;
        shortcuts[nshortcuts++] = ctrl->tree.shortcut;
        label_line(cp, ctrl->label, ctrl->tree.shortcut, base);
        int h = ctrl->tree.height;
        uint32_t style = LW_TVS_HASBUTTONS | LW_TVS_HASLINES | LW_TVS_LINESATROOT | LW_TVS_SHOWSELALWAYS |
                         LW_TVS_INFOTIP | LW_WS_TABSTOP |
                         (ctrl->tree.draggable ? 0 : LW_TVS_DISABLEDRAGDROP);
        // The tree state is made only once its window exists, so a measuring pass or a failed
        // creation leaves data null.
        if (create(cp, 3, cp->ypos, W, 8 * h + 3, "SysTreeView32", style, LW_WS_EX_CLIENTEDGE, "",
                   base + 1)) {
            data = cp->win->vt->tree_new(cp->win, dp, ctrl, base + 1);
            data_free = cp->win->vt->tree_free;
        }
        cp->ypos += 8 * h + 6;
        break;
    }
    // CTRL_COLUMNS and CTRL_TABDELAY do not reach this switch, because winctrl_layout handles them
    // itself.
    default:
        consistency_stop("bad control type in winctrl_layout");
    }

    // Only a pass with a window target makes a record and uses up ids. A delayed control therefore
    // gets its ids when it is really created, and cannot be found by control before then.
    if (cp->win) {
        winctrl *c = mem_new_array<winctrl>(1);
        std::memset(c, 0, sizeof(*c));
        c->ctrl = ctrl;
        c->base_id = base_id;
        c->num_ids = num_ids;
        // Alignment uses the window with the last id: the field rather than its label, the last
        // radio button, or the Browse button. That window must exist in every form of a control
        // that can be aligned.
        c->align_id = base_id + num_ids - 1;
        std::memcpy(c->shortcuts, shortcuts, sizeof(shortcuts));
        c->data = data;
        c->data_free = data_free;
        winctrl_add(wc, c);
        winctrl_add_shortcuts(dp, c);
        if (base_id == base)
            *id += num_ids;
    } else if (data) {
        if (data_free)
            data_free(data);
        else
            mem_free(data);
    }
}

}  // namespace

void layoutpos_init(layoutpos *cp, DlgBackend *win, int leftborder, int rightborder, int top)
{
    cp->win = win;
    // Kept apart from win because winctrl_layout nulls win for delayed controls, and wrapped text
    // must still be measured to know its height.
    cp->measure = win;
    cp->px4 = win->vt->px_per_4_units(win);
    cp->ypos = top;
    cp->xoff = leftborder;
    // Converts pixels to dialog units, then takes off the borders and a margin of 3 on each side.
    // A client width of 600 pixels at 6 pixels per 4 units is 400 units; with borders of 3 and 3
    // that leaves 388.
    cp->width = win->vt->client_width_px(win) * 4 / cp->px4 - leftborder - rightborder - 6;
    cp->boxystart = cp->boxid = 0;
    cp->boxtext = nullptr;
}

// Marks the first case-insensitive match of the shortcut and doubles literal ampersands: "Save &
// quit" with 'q' becomes "Save && &quit". A shortcut that does not occur in the text adds no mark.
// The caller frees the result with mem_free.
char *shortcut_escape(const char *text, char shortcut)
{
    if (!text)
        return nullptr;
    strbuf *sb = strbuf_new();
    bool marked = !shortcut;
    int sc = std::tolower(static_cast<unsigned char>(shortcut));
    for (const char *p = text; *p; p++) {
        if (!marked && std::tolower(static_cast<unsigned char>(*p)) == sc) {
            put_byte(sb, '&');
            marked = true;
        }
        if (*p == '&')
            put_byte(sb, '&');
        put_byte(sb, static_cast<unsigned char>(*p));
    }
    return strbuf_release_text(sb);
}

// Breaks text into lines that fit cp->width and returns a string the caller frees. The count is
// one more than the number of newlines inserted, so empty text still counts as one line.
char *static_wrap_text(layoutpos *cp, const char *text, int *lines)
{
    strbuf *sb = strbuf_new();
    int count = 1;
    DlgBackend *b = cp->measure;
    while (*text) {
        int len = static_cast<int>(std::strlen(text));
        int fit = b->vt->text_fit(b, text, len, cp->width);
        if (fit >= len) {
            put_data(sb, text, static_cast<size_t>(len));
            break;
        }
        int brk = 0;
        // Starts at the first character that did not fit, since a space there lets the whole
        // fitting part be used. For "one two three" with 8 characters fitting, the space at index
        // 7 is found and the line is "one two". Index 0 is excluded so that every line consumes
        // something.
        for (int j = fit; j >= 1; j--) {
            if (std::isspace(static_cast<unsigned char>(text[j]))) {
                brk = j;
                break;
            }
        }
        if (brk == 0)
            brk = fit > 0 ? fit : 1;  // not one character fits: one a line
        put_data(sb, text, static_cast<size_t>(brk));
        // Reached when a forced break takes the last character; stopping here avoids a trailing
        // newline and an extra counted line.
        if (!text[brk])
            break;
        put_byte(sb, '\n');
        text += brk;
        while (*text && std::isspace(static_cast<unsigned char>(*text)))
            text++;
        count++;
    }
    *lines = count;
    return strbuf_release_text(sb);
}

// Lays the set out from cp downwards and leaves cp->ypos below it; *id is the next free id and is
// advanced. The alignment links are normalised first, then comes the heading or the room for a
// frame, then each control goes into its column, and the frame is created last. The columns are
// copies of cp, so cp->ypos stays put until all controls are placed.
void winctrl_layout(dlgparam *dp, winctrls *wc, layoutpos *cp, controlset *s, int *id)
{
    align_prepare(s);

    // A non-empty name gives a frame, a null name with a title gives a panel heading, and an empty
    // name gives neither.
    if (s->boxname && *s->boxname) {
        winctrl *c = mem_new_array<winctrl>(1);
        std::memset(c, 0, sizeof(*c));
        c->ctrl = nullptr;
        // The frame's id and record are made now, but its window has to wait until the height of
        // its contents is known.
        c->base_id = (*id)++;
        c->num_ids = 1;
        c->align_id = c->base_id;
        winctrl_add(wc, c);
        if (!s->boxtitle) {
            // An untitled frame needs no room for a caption. From ypos 20 its top is at 16 and its
            // contents start at 24; a titled one has its top at 20 and contents at 32.
            cp->boxystart = cp->ypos - 4;
        } else {
            cp->boxystart = cp->ypos;
            cp->ypos += 8;
        }
        cp->ypos += 4;
        // Insets the contents by 7 units on each side. The end of the function undoes exactly
        // these amounts, so the two places must agree.
        cp->width -= 14;
        cp->xoff += 7;
        cp->boxtext = s->boxtitle;
        cp->boxid = c->base_id;
    } else if (!s->boxname && s->boxtitle) {
        winctrl *c = mem_new_array<winctrl>(1);
        std::memset(c, 0, sizeof(*c));
        c->ctrl = nullptr;
        c->base_id = (*id)++;
        c->num_ids = 1;
        c->align_id = c->base_id;
        // The window is owner-drawn and created with empty text, so the title is kept as the
        // record's own copy.
        c->data = str_dup(s->boxtitle);
        winctrl_add(wc, c);
        create(cp, 3, cp->ypos, cp->width, 12, "STATIC", LW_SS_OWNERDRAW, 0, "", c->base_id);
        cp->ypos += 15;
    }

    layoutpos columns[MAXCOLS];
    int ncols = 1;
    columns[0] = *cp;
    TabDelay tabdelays[MAXTABDELAYS];
    int ntabdelays = 0;

    for (size_t i = 0; i < s->ncontrols; i++) {
        control *ctrl = s->ctrls[i];

        if (ctrl->type == CTRL_COLUMNS) {
            // Entries must alternate between splitting into several columns and returning to one;
            // splitting again while split, or repeating 1, is stopped.
            int n = ctrl->columns.ncols;
            if (!((n == 1) ^ (ncols == 1)))
                consistency_stop("(ctrl->columns.ncols == 1) ^ (ncols == 1)");
            if (ncols == 1) {
                if (!(n <= MAXCOLS))
                    consistency_stop("ncols <= lenof(columns)");
                // Copied out first because the loop overwrites columns[0].
                layoutpos col0 = columns[0];
                int W0 = col0.width;
                int a = 0;
                for (int k = 0; k < n; k++) {
                    int b = a + ctrl->columns.percentages[k];
                    columns[k] = col0;
                    columns[k].xoff = col0.xoff + (W0 + 3) * a / 100;
                    // Both edges come from the running percentage, so rounding cannot accumulate.
                    // With W0 = 197 and 50/50, the columns are 97 wide at offsets 0 and 100,
                    // ending together at 197.
                    columns[k].width = (W0 + 3) * b / 100 - (W0 + 3) * a / 100 - 3;
                    a = b;
                }
                ncols = n;
            } else {
                int y = columns[0].ypos;
                for (int k = 1; k < ncols; k++)
                    if (columns[k].ypos > y)
                        y = columns[k].ypos;
                // Back to the full width and offset of cp, starting below the lowest of the
                // columns.
                columns[0] = *cp;
                columns[0].ypos = y;
                ncols = 1;
            }
            continue;
        }

        layoutpos pos;
        bool from_delay = false;
        int colstart = 0, colspan = 1;
        if (ctrl->type == CTRL_TABDELAY) {
            if (ctrl->delay_taborder)
                consistency_stop("!ctrl->delay_taborder");
            int k;
            for (k = 0; k < ntabdelays; k++)
                if (tabdelays[k].ctrl == ctrl->tabdelay.ctrl)
                    break;
            if (!(k < ntabdelays))
                consistency_stop("i < ntabdelays");
            // The entry stands in for the control it names, which must have come earlier with
            // delay_taborder set. The saved position still has its window target, so this time the
            // windows are created.
            ctrl = tabdelays[k].ctrl;
            pos = tabdelays[k].pos;
            from_delay = true;
        } else {
            // The low 16 bits hold the first column and the bits above hold the span minus one:
            // 0x10001 starts at column 1 and covers two.
            colstart = static_cast<int>(ctrl->column & 0xFFFF);
            colspan = static_cast<int>((ctrl->column >> 16) + 1);
            VT_ASSERT(colstart + colspan <= ncols);
            const layoutpos &first = columns[colstart];
            const layoutpos &last = columns[colstart + colspan - 1];
            pos = first;
            // The width includes the gaps between the spanned columns, and the control starts
            // below the lowest of them.
            pos.width = last.xoff + last.width - first.xoff;
            for (int k = colstart; k < colstart + colspan; k++)
                if (columns[k].ypos > pos.ypos)
                    pos.ypos = columns[k].ypos;
            if (ctrl->delay_taborder) {
                if (!(ntabdelays < MAXTABDELAYS))
                    consistency_stop("ntabdelays < lenof(tabdelays)");
                tabdelays[ntabdelays].ctrl = ctrl;
                tabdelays[ntabdelays].pos = pos;
                ntabdelays++;
                // Cleared only after the position is saved. The call below then just measures the
                // control, so later controls leave room for it.
                pos.win = nullptr;
            }
        }

        bool created = pos.win != nullptr;
        layout_control(dp, wc, &pos, cp, ctrl, id);

        // Alignment needs the windows, so a delayed control is aligned when its CTRL_TABDELAY
        // entry creates it, not when its space is reserved.
        if (created && ctrl->align_next_to)
            align_members(dp, ctrl);

        // A delayed control's space was already counted on the first pass; moving the columns
        // again would send later controls back to an old height.
        if (!from_delay)
            for (int k = colstart; k < colstart + colspan; k++)
                columns[k].ypos = pos.ypos;
    }

    for (int k = 0; k < ncols; k++)
        if (columns[k].ypos > cp->ypos)
            cp->ypos = columns[k].ypos;

    if (s->boxname && *s->boxname) {
        // One unit of padding inside the bottom edge. The inset is undone before the frame is
        // created so that it surrounds the contents, and 4 units then separate it from what
        // follows.
        cp->ypos += 1;
        cp->width += 14;
        cp->xoff -= 7;
        create(cp, 3, cp->boxystart, cp->width, cp->ypos - cp->boxystart, "BUTTON", LW_BS_GROUPBOX, 0,
               cp->boxtext ? cp->boxtext : "", cp->boxid);
        cp->ypos += 4;
    }
}
