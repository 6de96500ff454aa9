// The dialog description: boxes, sets ordered by path, and the control constructors.
#include "dialog/dialog.h"

#include <climits>
#include <cstdarg>
#include <cstring>

#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Builds and owns an in-memory description of a dialog: a controlbox holds controlsets, and each
// set holds controls. Sets with equal paths are kept next to each other, which ctrl_getset,
// ctrl_find_set and ctrl_category_walk depend on. The constructors go through ctrl_new, which
// appends the control to its set, and then fill in the part that belongs to the control's type.
// Labels and titles are copied, while help contexts are kept as the caller's pointers.
// ctrl_free_box releases the whole structure, including blocks tied to it by ctrl_box_alloc.
char *dup_or_null(const char *s)
{
    return s ? str_dup(s) : nullptr;
}

// Where a new set with this path goes: the first set whose path equals it, or the first
// whose common prefix with it is shorter than the previous set's.
size_t ctrl_find_insertpoint(controlbox *b, const char *path)
{
    int last = 0;
    for (size_t i = 0; i < b->nctrlsets; i++) {
        int c = ctrl_path_common(path, b->ctrlsets[i]->pathname);
        // With Terminal, Terminal/Keyboard and Window present, Terminal/Bell scores 1, 1 and 0;
        // the drop to 0 returns index 2, after its sibling and before Window. The score is
        // constant within a run of equal paths, so an insertion never splits one.
        if (c == INT_MAX || c < last)
            return i;
        last = c;
    }
    return b->nctrlsets;
}

void insert_set(controlbox *b, size_t index, controlset *s)
{
    // Room is made first, because the move writes one slot past the current end. With 3 sets and
    // index 1, two pointers move up to slots 2 and 3.
    mem_grow(b->ctrlsets, b->ctrlsetsize, b->nctrlsets, 1);
    if (index < b->nctrlsets)
        std::memmove(&b->ctrlsets[index + 1], &b->ctrlsets[index],
                     (b->nctrlsets - index) * sizeof(*b->ctrlsets));
    b->ctrlsets[index] = s;
    b->nctrlsets++;
}

// The set belongs to no box until insert_set is called. Title sets are made with 0 columns and
// ordinary ones with 1.
controlset *new_set(const char *path, const char *name, const char *title, int ncolumns)
{
    controlset *s = mem_new_array<controlset>(1);
    s->pathname = str_dup(path);
    s->boxname = dup_or_null(name);
    s->boxtitle = dup_or_null(title);
    s->ncolumns = ncolumns;
    s->ncontrols = s->ctrlsize = 0;
    s->ctrls = nullptr;
    return s;
}

// Frees what the control owns, according to its type. A new type that allocates memory needs its
// own case here; helpctx is left alone because it was not copied.
void free_control(control *c)
{
    // Column and tab-delay controls have no label, so this relies on mem_free accepting null.
    mem_free(c->label);
    switch (c->type) {
    case CTRL_RADIO:
        for (int i = 0; i < c->radio.nbuttons; i++)
            mem_free(c->radio.buttons[i]);
        mem_free(c->radio.buttons);
        mem_free(c->radio.shortcuts);
        mem_free(c->radio.buttondata);
        break;
    case CTRL_LISTBOX:
        mem_free(c->listbox.percentages);
        break;
    case CTRL_COLUMNS:
        mem_free(c->columns.percentages);
        break;
    case CTRL_FILESELECT:
        mem_free(c->fileselect.title);
        break;
    default:
        break;
    }
    mem_free(c);
}

control *new_labelled(controlset *s, int type, const char *label, const char *helpctx,
                      ctrl_handler handler, intorptr context)
{
    control *c = ctrl_new(s, type, helpctx, handler, context);
    c->label = dup_or_null(label);
    return c;
}

}  // namespace

controlbox *ctrl_new_box()
{
    controlbox *b = mem_new_array<controlbox>(1);
    // Zero counts, zero capacities and null arrays are the empty state that mem_grow starts from.
    std::memset(b, 0, sizeof(*b));
    return b;
}

void ctrl_free_box(controlbox *b)
{
    for (size_t i = 0; i < b->nctrlsets; i++) {
        controlset *s = b->ctrlsets[i];
        mem_free(s->pathname);
        mem_free(s->boxname);
        mem_free(s->boxtitle);
        for (size_t j = 0; j < s->ncontrols; j++)
            free_control(s->ctrls[j]);
        mem_free(s->ctrls);
        mem_free(s);
    }
    // Attached blocks go after the controls, whose contexts may point to them, and in the order
    // they were allocated.
    for (size_t i = 0; i < b->nfrees; i++)
        b->freefuncs[i](b->frees[i]);
    mem_free(b->ctrlsets);
    mem_free(b->frees);
    mem_free(b->freefuncs);
    mem_free(b);
}

// Ties the life of a block to the box. A given freefunc is called in place of mem_free, so it must
// release the block itself as well as what the block holds.
void *ctrl_box_alloc_with_free(controlbox *b, size_t size, void (*freefunc)(void *))
{
    void *p = mem_alloc(1, size);
    size_t cap = b->freesize;
    mem_grow(b->frees, b->freesize, b->nfrees, 1);
    // frees and freefuncs share one capacity, but mem_grow resizes only frees. A changed freesize
    // shows that freefuncs must be brought to the same length before its next slot is written.
    if (b->freesize != cap) {
        b->freefuncs = static_cast<void (**)(void *)>(
            mem_realloc(reinterpret_cast<void *>(b->freefuncs), b->freesize,
                        sizeof(*b->freefuncs)));
    }
    b->frees[b->nfrees] = p;
    b->freefuncs[b->nfrees] = mem_free;
    if (freefunc)
        b->freefuncs[b->nfrees] = freefunc;
    b->nfrees++;
    return p;
}

void *ctrl_box_alloc(controlbox *b, size_t size)
{
    return ctrl_box_alloc_with_free(b, size, mem_free);
}

// Counts the slashes and adds one: Window/Selection/Copy gives 3, and an empty path gives 1.
int ctrl_path_elements(const char *path)
{
    int n = 1;
    for (; *path; path++)
        if (*path == '/')
            n++;
    return n;
}

// Counts the leading path elements that match in full; identical paths give INT_MAX, which ranks
// above any partial match.
int ctrl_path_common(const char *a, const char *b)
{
    int n = 0;
    while (*a == *b) {
        if (!*a)
            return INT_MAX;
        if (*a == '/')
            n++;
        a++;
        b++;
    }
    // The last element counts only if both strings end it here. Terminal and Terminal/Keyboard
    // stop at the terminator and a slash, giving 1; Window and Windows stop at the terminator and
    // an s, giving 0.
    if ((!*a || *a == '/') && (!*b || *b == '/'))
        n++;
    return n;
}

// Returns the set with this path and name, or creates it. When it already exists, boxtitle is
// ignored and the first title stays.
controlset *ctrl_getset(controlbox *b, const char *path, const char *name, const char *boxtitle)
{
    size_t index = ctrl_find_insertpoint(b, path);
    while (index < b->nctrlsets && !std::strcmp(b->ctrlsets[index]->pathname, path)) {
        controlset *s = b->ctrlsets[index];
        // Title sets have a null boxname and are passed over. name itself must not be null.
        if (s->boxname && !std::strcmp(s->boxname, name))
            return s;
        index++;
    }
    controlset *s = new_set(path, name, boxtitle, 1);
    // index is now just past the sets with this path, so the new one joins the end of their run.
    insert_set(b, index, s);
    return s;
}

controlset *ctrl_add_title(controlbox *b, const char *path, const char *title)
{
    controlset *s = new_set(path, nullptr, title, 0);
    // The insert point is the first set with this path, so the title lands ahead of sets already
    // there. Each call adds another title set.
    insert_set(b, ctrl_find_insertpoint(b, path), s);
    return s;
}

// Pass -1 to get the first set with a path, then the previous result to get the next, until -1
// comes back. Looking at one following set is enough because equal paths are adjacent.
int ctrl_find_set(controlbox *b, const char *path, int index)
{
    if (index < 0) {
        size_t i = ctrl_find_insertpoint(b, path);
        if (i < b->nctrlsets && !std::strcmp(path, b->ctrlsets[i]->pathname))
            return static_cast<int>(i);
        return -1;
    }
    size_t i = static_cast<size_t>(index) + 1;
    if (i < b->nctrlsets && !std::strcmp(path, b->ctrlsets[i]->pathname))
        return static_cast<int>(i);
    return -1;
}

// The set owns the new control. The array holds pointers, so the returned address stays valid when
// the array grows.
control *ctrl_new(controlset *s, int type, const char *helpctx, ctrl_handler handler,
                  intorptr context)
{
    control *c = mem_new_array<control>(1);
    std::memset(c, 0, sizeof(*c));
    c->type = type;
    c->label = nullptr;
    c->delay_taborder = false;
    // Uses the set's column count at this moment, so it matters whether a control is made before
    // or after ctrl_columns. Callers may overwrite it.
    c->column = COLUMN_FIELD(0, s->ncolumns);
    c->handler = handler;
    c->context = context;
    c->context2 = ctrl_ctx_ptr(nullptr);
    c->helpctx = helpctx;
    c->align_next_to = nullptr;
    mem_grow(s->ctrls, s->ctrlsize, s->ncontrols, 1);
    s->ctrls[s->ncontrols++] = c;
    return c;
}

control *ctrl_text(controlset *s, const char *text, const char *helpctx)
{
    control *c = new_labelled(s, CTRL_TEXT, text, helpctx, nullptr, ctrl_ctx_int(0));
    c->text.wrap = true;
    return c;
}

control *ctrl_editbox(controlset *s, const char *label, char shortcut, int percentage,
                      const char *helpctx, ctrl_handler handler, intorptr context,
                      intorptr context2)
{
    control *c = new_labelled(s, CTRL_EDITBOX, label, helpctx, handler, context);
    c->context2 = context2;
    c->editbox.shortcut = shortcut;
    c->editbox.percentwidth = percentage;
    c->editbox.password = false;
    c->editbox.has_list = false;
    return c;
}

control *ctrl_combobox(controlset *s, const char *label, char shortcut, int percentage,
                       const char *helpctx, ctrl_handler handler, intorptr context,
                       intorptr context2)
{
    control *c = ctrl_editbox(s, label, shortcut, percentage, helpctx, handler, context,
                              context2);
    // This flag is all that sets a combo box apart from an edit box; printerbox_handler tests it.
    c->editbox.has_list = true;
    return c;
}

control *ctrl_radiobuttons(controlset *s, const char *label, char shortcut, int ncolumns,
                           const char *helpctx, ctrl_handler handler, intorptr context,
                           std::initializer_list<CtrlRadioButton> buttons)
{
    control *c = new_labelled(s, CTRL_RADIO, label, helpctx, handler, context);
    c->radio.shortcut = shortcut;
    c->radio.ncolumns = ncolumns;
    int n = 0;
    for (const CtrlRadioButton &b : buttons) {
        // A null label ends the list early, and buttons after it are ignored. The second loop
        // stops at the same place through n.
        if (!b.label)
            break;
        n++;
    }
    c->radio.nbuttons = n;
    c->radio.buttons = mem_new_array<char *>(n);
    c->radio.buttondata = mem_new_array<intorptr>(n);
    // A group has either one shortcut or one for each button. With a group shortcut the array
    // stays null and the letters given with the buttons are not used.
    c->radio.shortcuts = shortcut ? nullptr : mem_new_array<char>(n);
    int i = 0;
    for (const CtrlRadioButton &b : buttons) {
        if (i == n)
            break;
        c->radio.buttons[i] = str_dup(b.label);
        c->radio.buttondata[i] = b.value;
        if (!shortcut)
            c->radio.shortcuts[i] = b.shortcut;
        i++;
    }
    return c;
}

control *ctrl_checkbox(controlset *s, const char *label, char shortcut, const char *helpctx,
                       ctrl_handler handler, intorptr context)
{
    control *c = new_labelled(s, CTRL_CHECKBOX, label, helpctx, handler, context);
    c->checkbox.shortcut = shortcut;
    return c;
}

control *ctrl_pushbutton(controlset *s, const char *label, char shortcut, const char *helpctx,
                         ctrl_handler handler, intorptr context)
{
    control *c = new_labelled(s, CTRL_BUTTON, label, helpctx, handler, context);
    c->button.shortcut = shortcut;
    c->button.isdefault = false;
    c->button.iscancel = false;
    return c;
}

control *ctrl_listbox(controlset *s, const char *label, char shortcut, const char *helpctx,
                      ctrl_handler handler, intorptr context)
{
    control *c = new_labelled(s, CTRL_LISTBOX, label, helpctx, handler, context);
    c->listbox.shortcut = shortcut;
    c->listbox.height = 5;
    c->listbox.draglist = false;
    c->listbox.multisel = 0;
    c->listbox.percentwidth = 100;
    c->listbox.ncols = 0;
    c->listbox.percentages = nullptr;
    return c;
}

control *ctrl_droplist(controlset *s, const char *label, char shortcut, int percentage,
                       const char *helpctx, ctrl_handler handler, intorptr context)
{
    control *c = ctrl_listbox(s, label, shortcut, helpctx, handler, context);
    // A height of 0 sets a drop-down list apart from an ordinary list box, which starts at 5.
    c->listbox.height = 0;
    c->listbox.percentwidth = percentage;
    return c;
}

control *ctrl_draglist(controlset *s, const char *label, char shortcut, const char *helpctx,
                       ctrl_handler handler, intorptr context)
{
    control *c = ctrl_listbox(s, label, shortcut, helpctx, handler, context);
    c->listbox.draglist = true;
    return c;
}

control *ctrl_filesel(controlset *s, const char *label, char shortcut, int filter, bool write,
                      const char *title, const char *helpctx, ctrl_handler handler,
                      intorptr context)
{
    control *c = new_labelled(s, CTRL_FILESELECT, label, helpctx, handler, context);
    c->fileselect.shortcut = shortcut;
    c->fileselect.filter = filter;
    c->fileselect.for_writing = write;
    c->fileselect.title = dup_or_null(title);
    c->fileselect.just_button = false;
    return c;
}

control *ctrl_fontsel(controlset *s, const char *label, char shortcut, const char *helpctx,
                      ctrl_handler handler, intorptr context)
{
    control *c = new_labelled(s, CTRL_FONTSELECT, label, helpctx, handler, context);
    c->fontselect.shortcut = shortcut;
    return c;
}

// Changes the layout for controls added afterwards. Unless ncols is 1, exactly ncols int
// percentages must follow; for a single column they are not read.
control *ctrl_columns(controlset *s, int ncols, ...)
{
    control *c = ctrl_new(s, CTRL_COLUMNS, nullptr, nullptr, ctrl_ctx_int(0));
    // A split must be closed with a return to one column before another begins: 2 to 1 to 3 is
    // accepted, 2 to 3 is not.
    VT_ASSERT(s->ncolumns == 1 || ncols == 1);
    s->ncolumns = ncols;
    c->columns.ncols = ncols;
    if (ncols == 1) {
        c->columns.percentages = nullptr;
    } else {
        va_list ap;
        va_start(ap, ncols);
        c->columns.percentages = mem_new_array<int>(ncols);
        for (int i = 0; i < ncols; i++)
            c->columns.percentages[i] = va_arg(ap, int);
        va_end(ap);
    }
    return c;
}

control *ctrl_tabdelay(controlset *s, control *ctrl)
{
    control *c = ctrl_new(s, CTRL_TABDELAY, nullptr, nullptr, ctrl_ctx_int(0));
    // The marker only refers to ctrl, which is still owned and freed by the set it was added to.
    c->tabdelay.ctrl = ctrl;
    return c;
}

control *ctrl_tree(controlset *s, const char *label, char shortcut, const char *helpctx,
                   ctrl_handler handler, intorptr context)
{
    control *c = new_labelled(s, CTRL_TREE, label, helpctx, handler, context);
    c->tree.shortcut = shortcut;
    c->tree.height = 10;
    c->tree.draggable = false;
    return c;
}

// Calls fn once for each distinct path, in box order, and returns the number of calls. Parents are
// given as positions in that order, so a caller can build a tree in one pass.
int ctrl_category_walk(controlbox *b, void (*fn)(void *ctx, const CtrlCategoryNode *node),
                       void *ctx)
{
    enum { MAXDEPTH = 4 };
    int last_at_depth[MAXDEPTH];
    const char *prev = nullptr;
    int count = 0;
    for (size_t i = 0; i < b->nctrlsets; i++) {
        controlset *s = b->ctrlsets[i];
        // Sets with an empty path or the path @Profiles do not become categories.
        if (!s->pathname[0] || !std::strcmp(s->pathname, "@Profiles"))
            continue;
        // Comparing with the previous path alone removes repeats, because sets with equal paths
        // are adjacent.
        if (prev && !std::strcmp(s->pathname, prev))
            continue;
        int j = prev ? ctrl_path_common(s->pathname, prev) : 0;
        // Everything but the last element must match the previous path. Terminal/Bell after
        // Terminal/Keyboard shares 1 of its 2 elements and passes; Window/Selection/Copy straight
        // after Window fails, as its middle level is absent.
        VT_ASSERT(j == ctrl_path_elements(s->pathname) - 1);
        VT_ASSERT(j < MAXDEPTH);
        const char *text = std::strrchr(s->pathname, '/');
        CtrlCategoryNode node;
        node.path = s->pathname;
        node.text = text ? text + 1 : s->pathname;
        node.depth = j;
        // The parent is the latest node one level up. For Terminal, Terminal/Keyboard,
        // Terminal/Bell and Window the parents are -1, 0, 0 and -1.
        node.parent = j > 0 ? last_at_depth[j - 1] : -1;
        // node is a local reused on each pass, so fn must copy what it wants to keep. The strings
        // inside it belong to the box.
        fn(ctx, &node);
        last_at_depth[j] = count;
        count++;
        prev = s->pathname;
    }
    return count;
}
