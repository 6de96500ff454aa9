// The in-memory dialog backend.
#include "fake_dialog.h"

#include <cstring>

#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Implements the dialog backend on plain records, so that layout and panel handlers can run
// without a window system. The engine calls through fake_vtable, and each entry that needs state
// gets back to its FakeDialog by casting the DlgBackend pointer, which is valid because backend is
// the first member. Tree entries receive their FakeTree as a void pointer instead. Tests drive it
// from the other end: the user_ methods change a window record first and then call the control's
// handler, which reads the new state back through the same table. Questions, file requests and
// menus are answered from values that a test sets beforehand.
FakeDialog *fd_of(DlgBackend *b)
{
    return reinterpret_cast<FakeDialog *>(b);
}

int f_client_width(DlgBackend *b)
{
    return fd_of(b)->client_width_px;
}
int f_px4(DlgBackend *b)
{
    return fd_of(b)->px4;
}
// Creating an id that already exists replaces its record, while order still gets another entry, so
// order shows each creation and windows shows the latest state.
bool f_create(DlgBackend *b, int x, int y, int w, int h, const char *wclass, uint32_t style,
              uint32_t exstyle, const char *text, int id)
{
    FakeDialog *fd = fd_of(b);
    FakeWindow win;
    win.wclass = wclass;
    win.style = style;
    win.exstyle = exstyle;
    win.x = x;
    win.y = y;
    win.w = w;
    win.h = h;
    win.text = text;
    fd->windows[id] = win;
    fd->order.push_back(std::to_string(id) + ":" + wclass);
    return true;
}
// Rounds down and never reports more than len: 219 units at 20 per character give 10, or 4 for a
// text of 4. The result may be 0, which callers have to handle, and char_width must not be 0.
int f_text_fit(DlgBackend *b, const char *, int len, int width)
{
    int n = width / fd_of(b)->char_width;
    return n < len ? n : len;
}
void f_set_default_id(DlgBackend *b, int id)
{
    fd_of(b)->default_id = id;
}
void f_make_drag_list(DlgBackend *b, int id)
{
    fd_of(b)->window(id).draglist = true;
}
// Copies the stops, so the caller's array may be freed after the call.
void f_set_tabstops(DlgBackend *b, int id, int n, const int *stops)
{
    fd_of(b)->window(id).tabstops.assign(stops, stops + n);
}
void f_remove_edit_border(DlgBackend *b, int id)
{
    fd_of(b)->window(id).border_removed = true;
}
// Reports whether the window exists, which lets a caller probe ids reserved for absent labels. On
// false the outputs are left untouched. The bottom is exclusive: y 10 and height 8 give 10 and 18.
bool f_window_vrect(DlgBackend *b, int id, int *top, int *bottom)
{
    FakeDialog *fd = fd_of(b);
    if (!fd->has_window(id))
        return false;
    FakeWindow &w = fd->window(id);
    *top = w.y;
    *bottom = w.y + w.h;
    return true;
}
// Moves by a distance, not to a position; a positive dy goes down.
void f_move_window_down(DlgBackend *b, int id, int dy)
{
    fd_of(b)->window(id).y += dy;
}
void *f_tree_new(DlgBackend *b, dlgparam *dp, control *ctrl, int id)
{
    FakeTree *t = new FakeTree();
    // Clears the common part before dp and ctrl are filled in, so edit_text starts out null and
    // f_tree_free has a defined value to release.
    std::memset(&t->common, 0, sizeof(t->common));
    t->common.dp = dp;
    t->common.ctrl = ctrl;
    t->fd = fd_of(b);
    t->window_id = id;
    return t;
}
void f_tree_free(void *state)
{
    FakeTree *t = static_cast<FakeTree *>(state);
    // The edit text is a separate allocation held by the tree state, so it goes before the object
    // that points to it.
    mem_free(t->common.edit_text);
    delete t;
}
bool f_window_exists(DlgBackend *b, int id)
{
    return fd_of(b)->has_window(id);
}
void f_destroy_window(DlgBackend *b, int id)
{
    fd_of(b)->windows.erase(id);
}
void f_enable_window(DlgBackend *b, int id, bool enabled)
{
    fd_of(b)->window(id).enabled = enabled;
}
void f_focus_window(DlgBackend *b, int id)
{
    fd_of(b)->focus_id = id;
}
void f_set_redraw(DlgBackend *b, int id, bool redraw)
{
    fd_of(b)->window(id).redraw = redraw;
}
void f_set_text(DlgBackend *b, int id, const char *text, bool)
{
    fd_of(b)->window(id).text = text;
}
// Returns a fresh copy that the caller has to free; later changes to the window do not show in it.
char *f_get_text(DlgBackend *b, int id, bool)
{
    return str_dup(fd_of(b)->window(id).text.c_str());
}
void f_set_check(DlgBackend *b, int id, bool checked)
{
    fd_of(b)->window(id).checked = checked;
}
bool f_get_check(DlgBackend *b, int id)
{
    return fd_of(b)->window(id).checked;
}
void f_edit_select(DlgBackend *b, int id, int start, int len)
{
    FakeWindow &w = fd_of(b)->window(id);
    w.sel_start = start;
    w.sel_len = len;
}
void f_list_clear(DlgBackend *b, int id, int)
{
    FakeWindow &w = fd_of(b)->window(id);
    w.items.clear();
    // The old index would point into a list that is gone, so the selection is reset along with the
    // items.
    w.cursel = -1;
}
// Appends without sorting and returns the new index, which the caller can pass to
// f_list_set_itemid. Until then the item's id is 0.
int f_list_add(DlgBackend *b, int id, int, const char *text)
{
    FakeWindow &w = fd_of(b)->window(id);
    FakeWindow::Item item;
    item.text = text;
    w.items.push_back(item);
    return static_cast<int>(w.items.size()) - 1;
}
void f_list_set_itemid(DlgBackend *b, int id, int, int index, int itemid)
{
    // at() throws on an index past the end. A negative index turns into a huge size_t and throws
    // as well, so a wrong index cannot go unnoticed.
    fd_of(b)->window(id).items.at(static_cast<size_t>(index)).id = itemid;
}
int f_list_get_itemid(DlgBackend *b, int id, int, int index)
{
    return fd_of(b)->window(id).items.at(static_cast<size_t>(index)).id;
}
// Multiple-selection lists keep their state in the items' flags and report the lowest selected
// index: with items 2 and 4 selected, the answer is 2. Other lists report cursel. Either way -1
// means no selection.
int f_list_cursel(DlgBackend *b, int id, int)
{
    FakeWindow &w = fd_of(b)->window(id);
    if (w.style & LW_LBS_MULTIPLESEL) {
        for (size_t i = 0; i < w.items.size(); i++)
            if (w.items[i].selected)
                return static_cast<int>(i);
        return -1;
    }
    return w.cursel;
}
// Counts the items' flags, a true adding 1; cursel plays no part in it.
int f_list_selcount(DlgBackend *b, int id)
{
    int n = 0;
    for (auto &it : fd_of(b)->window(id).items)
        n += it.selected;
    return n;
}
bool f_list_issel(DlgBackend *b, int id, int index)
{
    return fd_of(b)->window(id).items.at(static_cast<size_t>(index)).selected;
}
// Sets cursel without a range check and leaves the items' selected flags as they are.
void f_list_select(DlgBackend *b, int id, int, int index)
{
    fd_of(b)->window(id).cursel = index;
}
void f_beep(DlgBackend *b)
{
    fd_of(b)->beeps++;
}
void f_error_box(DlgBackend *b, const char *text, const char *)
{
    fd_of(b)->errors.push_back(text);
}
// The question is recorded even when no answer is waiting, so a test can check that it was asked.
// Answers are used up from the front, one per question.
bool f_ask_yesno(DlgBackend *b, const char *text)
{
    FakeDialog *fd = fd_of(b);
    fd->questions.push_back(text);
    if (fd->yesno_answers.empty())
        return false;
    bool a = fd->yesno_answers.front();
    fd->yesno_answers.pop_front();
    return a;
}
bool f_font_is_variable(DlgBackend *, const char *name, int)
{
    return std::strcmp(name, "Variable Sans") == 0;
}
// Titles and proposals are recorded before the answer is looked up, so cancelled requests are
// listed too and both vectors stay in step. A null title or path is stored as an empty string.
std::vector<std::string> next_file_answer(FakeDialog *fd, const char *title,
                                          const Filename *initial)
{
    fd->file_titles.push_back(title ? title : "");
    fd->file_proposals.push_back(initial && initial->cpath ? initial->cpath : "");
    if (fd->file_answers.empty())
        return {};
    std::vector<std::string> a = fd->file_answers.front();
    fd->file_answers.pop_front();
    return a;
}
// Takes the first path of the answer and ignores further ones; null stands for a cancelled
// request.
Filename *f_request_file(DlgBackend *b, const char *title, const Filename *initial, bool, int)
{
    std::vector<std::string> a = next_file_answer(fd_of(b), title, initial);
    return a.empty() ? nullptr : filename_from_str(a[0].c_str());
}
// The count is written before the null return, so it is 0 on cancel. Otherwise the caller receives
// both the array and the names in it.
Filename **f_request_files(DlgBackend *b, const char *title, const Filename *initial, int,
                           size_t *count)
{
    std::vector<std::string> a = next_file_answer(fd_of(b), title, initial);
    *count = a.size();
    if (a.empty())
        return nullptr;
    Filename **list = mem_new_array<Filename *>(a.size());
    for (size_t i = 0; i < a.size(); i++)
        list[i] = filename_from_str(a[i].c_str());
    return list;
}
FakeTree *tree(void *state)
{
    return static_cast<FakeTree *>(state);
}
void f_tree_add(void *state, int parent, int id, const char *text, bool folder, bool expand)
{
    FakeTreeItem item{id, parent, text, folder, expand, false};
    FakeTree *t = tree(state);
    // A parent marked for expansion opens when its first child arrives, not when it is added
    // itself, as an item without children has nothing to open. The new item is appended after the
    // loop, so it cannot match itself.
    for (auto &p : t->items)
        if (p.id == parent && p.expand && !p.expanded)
            p.expanded = true;
    t->items.push_back(item);
}
void f_tree_clear(void *state)
{
    tree(state)->items.clear();
    // The selected id would otherwise name an item that no longer exists.
    tree(state)->selected = 0;
}
void f_tree_edit(void *state, int id)
{
    tree(state)->editing = id;
}
// Keeps a copy of the rows for the test to inspect and returns the scripted menu_answer, -1 unless
// the test sets it.
int f_tree_popup_menu(void *state, int, const char *const *rows, int count)
{
    tree(state)->last_menu.assign(rows, rows + count);
    return tree(state)->menu_answer;
}
void f_tree_select(void *state, int id)
{
    tree(state)->selected = id;
}
int f_tree_get_selected(void *state)
{
    return tree(state)->selected;
}

// Designated initialisers in C++ must follow the order of the members' declarations, so a new
// entry has to go in at its matching place. The table holds no state and is shared by all
// FakeDialog objects.
const DlgBackendVtable fake_vtable = {
    .client_width_px = f_client_width,
    .px_per_4_units = f_px4,
    .create_window = f_create,
    .text_fit = f_text_fit,
    .set_default_id = f_set_default_id,
    .make_drag_list = f_make_drag_list,
    .set_tabstops = f_set_tabstops,
    .remove_edit_border = f_remove_edit_border,
    .window_vrect = f_window_vrect,
    .move_window_down = f_move_window_down,
    .tree_new = f_tree_new,
    .tree_free = f_tree_free,
    .window_exists = f_window_exists,
    .destroy_window = f_destroy_window,
    .enable_window = f_enable_window,
    .focus_window = f_focus_window,
    .set_redraw = f_set_redraw,
    .set_text = f_set_text,
    .get_text = f_get_text,
    .set_check = f_set_check,
    .get_check = f_get_check,
    .edit_select = f_edit_select,
    .list_clear = f_list_clear,
    .list_add = f_list_add,
    .list_set_itemid = f_list_set_itemid,
    .list_get_itemid = f_list_get_itemid,
    .list_cursel = f_list_cursel,
    .list_selcount = f_list_selcount,
    .list_issel = f_list_issel,
    .list_select = f_list_select,
    .beep = f_beep,
    .error_box = f_error_box,
    .ask_yesno = f_ask_yesno,
    .font_is_variable = f_font_is_variable,
    .request_file = f_request_file,
    .request_files = f_request_files,
    .tree_add = f_tree_add,
    .tree_clear = f_tree_clear,
    .tree_edit = f_tree_edit,
    .tree_popup_menu = f_tree_popup_menu,
    .tree_select = f_tree_select,
    .tree_get_selected = f_tree_get_selected,
};

}  // namespace

// dp_init runs before the assignments to dp, so that it cannot undo them. dp.backend points into
// this very object, so the object must stay where it was built.
FakeDialog::FakeDialog(int ntrees)
{
    backend.vt = &fake_vtable;
    dp_init(&dp);
    dp.backend = &backend;
    dp.errtitle = str_dup("Vantu Larimon Error");
    for (int i = 0; i < ntrees; i++) {
        winctrls *wc = new winctrls;
        winctrl_init(wc);
        trees.push_back(wc);
        // The tree is held in two places: trees owns it, and dp gets it registered so that lookups
        // by control can find it.
        dp_add_tree(&dp, wc);
    }
}

// The trees are cleaned up while dp is still usable, because their cleanup takes it as an
// argument; dp itself goes last.
FakeDialog::~FakeDialog()
{
    for (winctrls *wc : trees) {
        winctrl_cleanup(&dp, wc);
        delete wc;
    }
    dp_cleanup(&dp);
}

// Walks the sets of the path in box order, starting from -1 and stopping at a negative index. One
// position and one id counter run through the whole walk, so a set continues below the previous
// one with the next free id. Returns the y after the last set. A bad tree index throws.
int FakeDialog::layout_path(controlbox *box, int t, const char *path, int first_id, int left,
                            int right, int top)
{
    layoutpos cp;
    layoutpos_init(&cp, &backend, left, right, top);
    int id = first_id;
    for (int i = ctrl_find_set(box, path, -1); i >= 0; i = ctrl_find_set(box, path, i))
        winctrl_layout(&dp, trees.at(static_cast<size_t>(t)), &cp, box->ctrlsets[i], &id);
    return cp.ypos;
}

void FakeDialog::remove_panel(int t)
{
    winctrl_remove_panel(&dp, trees.at(static_cast<size_t>(t)));
}

winctrl *FakeDialog::record(control *c)
{
    return winctrl_findbyctrl(&dp, c);
}

// Stops on an unknown id, where operator[] would quietly add an empty window and hide the mistake.
// The reference stays valid while other windows are added, until this id is erased.
FakeWindow &FakeDialog::window(int id)
{
    auto it = windows.find(id);
    if (it == windows.end())
        consistency_stop("fake dialog: no such window");
    return it->second;
}

void FakeDialog::send(control *c, int event)
{
    // A control may have no handler, as with the many tests that pass null; the event is then
    // dropped.
    if (c->handler)
        c->handler(c, &dp, dp.data, event);
}

// The base id belongs to the label, so the edit field is the one after it. The text is stored
// before the event is sent, because the handler reads it back.
void FakeDialog::user_type(control *c, const std::string &text)
{
    winctrl *r = record(c);
    window(r->base_id + 1).text = text;
    send(c, EVENT_VALCHANGE);
}

void FakeDialog::user_click(control *c)
{
    send(c, EVENT_ACTION);
}

void FakeDialog::user_check(control *c, bool checked)
{
    // A check box has no separate label, so its window is the base id itself.
    window(record(c)->base_id).checked = checked;
    send(c, EVENT_VALCHANGE);
}

// Sets the chosen button and clears the others, as a real group would. The buttons follow the
// label's id, so index 2 of a group based at 100 is window 103.
void FakeDialog::user_radio(control *c, int index)
{
    winctrl *r = record(c);
    for (int i = 0; i < c->radio.nbuttons; i++)
        window(r->base_id + 1 + i).checked = i == index;
    send(c, EVENT_VALCHANGE);
}

// Changes cursel and not the item flags, so it suits single-selection lists. The list follows the
// label's id, which is reserved even when there is no label.
void FakeDialog::user_select(control *c, int index)
{
    window(record(c)->base_id + 1).cursel = index;
    send(c, EVENT_SELCHANGE);
}
