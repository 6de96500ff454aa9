// The portable description of a dialog: a controlbox holds controlsets, each a group of
// controls belonging to one panel path. Panels fill a box; a dialog engine lays out one
// panel's sets and calls the handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

struct controlbox;
struct controlset;
struct control;
struct dlgparam;

// A handler's context: a pointer or an integer.
union intorptr {
    void *p;
    intptr_t i;
};
inline intorptr ctrl_ctx_ptr(void *p)
{
    intorptr v;
    v.p = p;
    return v;
}
inline intorptr ctrl_ctx_int(intptr_t i)
{
    intorptr v;
    v.i = i;
    return v;
}

enum : int {
    EVENT_REFRESH = 0,
    EVENT_ACTION = 1,
    EVENT_VALCHANGE = 2,
    EVENT_SELCHANGE = 3,
    EVENT_CALLBACK = 4,
    EVENT_TREE_MENU = 5,
    EVENT_TREE_DROP = 6,
    EVENT_TREE_RENAME = 7,
    EVENT_TREE_EXPAND = 8,
    EVENT_TREE_KEY = 9,
};

enum : int {
    CTRL_TEXT = 0,
    CTRL_EDITBOX = 1,
    CTRL_RADIO = 2,
    CTRL_CHECKBOX = 3,
    CTRL_BUTTON = 4,
    CTRL_LISTBOX = 5,
    CTRL_COLUMNS = 6,
    CTRL_FILESELECT = 7,
    CTRL_FONTSELECT = 8,
    CTRL_TABDELAY = 9,
    CTRL_TREE = 10,
};

// File-selector filter kinds.
enum : int {
    FILTER_ALL_FILES = 0,
    FILTER_KEY_FILES = 1,
    FILTER_DYNLIB_FILES = 2,
    FILTER_SOUND_FILES = 3,
    FILTER_SESSION_FILES = 4,
};

// The data pointer is the Conf being edited, or null.
using ctrl_handler = void (*)(control *ctrl, dlgparam *dp, void *data, int event);

// Column field: low 16 bits first column, high 16 bits span minus one.
inline uint32_t COLUMN_FIELD(int start, int span)
{
    return static_cast<uint32_t>(start) | (static_cast<uint32_t>(span - 1) << 16);
}

struct control {
    int type;
    char *label;
    bool delay_taborder;
    uint32_t column;
    ctrl_handler handler;
    intorptr context;
    intorptr context2;
    const char *helpctx;
    control *align_next_to;

    union {
        struct {
            bool wrap;
        } text;
        struct {
            char shortcut;
            int percentwidth;
            bool password;
            bool has_list;
        } editbox;
        struct {
            char shortcut;
            int ncolumns;
            int nbuttons;
            char **buttons;
            char *shortcuts;  // per-button, only when the group shortcut is 0
            intorptr *buttondata;
        } radio;
        struct {
            char shortcut;
        } checkbox;
        struct {
            char shortcut;
            bool isdefault;
            bool iscancel;
        } button;
        struct {
            char shortcut;
            int height;  // lines; 0 = drop-down list
            bool draglist;
            int multisel;
            int percentwidth;
            int ncols;
            int *percentages;
        } listbox;
        struct {
            int ncols;
            int *percentages;
        } columns;
        struct {
            char shortcut;
            int filter;
            bool for_writing;
            char *title;
            bool just_button;
        } fileselect;
        struct {
            char shortcut;
        } fontselect;
        struct {
            control *ctrl;
        } tabdelay;
        struct {
            char shortcut;
            int height;
            bool draggable;
        } tree;
    };
};

struct controlset {
    char *pathname;
    char *boxname;   // null: a title set; "": no frame; else framed
    char *boxtitle;
    int ncolumns;
    size_t ncontrols, ctrlsize;
    control **ctrls;
};

struct controlbox {
    size_t nctrlsets, ctrlsetsize;
    controlset **ctrlsets;
    size_t nfrees, freesize;
    void **frees;
    void (**freefuncs)(void *);
};

controlbox *ctrl_new_box();
void ctrl_free_box(controlbox *b);
void *ctrl_box_alloc(controlbox *b, size_t size);
void *ctrl_box_alloc_with_free(controlbox *b, size_t size, void (*freefunc)(void *));

controlset *ctrl_getset(controlbox *b, const char *path, const char *name, const char *boxtitle);
controlset *ctrl_add_title(controlbox *b, const char *path, const char *title);
// Index of the next set with this path after index (the first when index < 0), or -1.
int ctrl_find_set(controlbox *b, const char *path, int index);
int ctrl_path_elements(const char *path);
int ctrl_path_common(const char *a, const char *b);

control *ctrl_new(controlset *s, int type, const char *helpctx, ctrl_handler handler,
                  intorptr context);
control *ctrl_text(controlset *s, const char *text, const char *helpctx);
control *ctrl_editbox(controlset *s, const char *label, char shortcut, int percentage,
                      const char *helpctx, ctrl_handler handler, intorptr context,
                      intorptr context2);
control *ctrl_combobox(controlset *s, const char *label, char shortcut, int percentage,
                       const char *helpctx, ctrl_handler handler, intorptr context,
                       intorptr context2);

// One radio button: its own shortcut counts only when the group has none.
struct CtrlRadioButton {
    const char *label;
    char shortcut;
    intorptr value;
};
control *ctrl_radiobuttons(controlset *s, const char *label, char shortcut, int ncolumns,
                           const char *helpctx, ctrl_handler handler, intorptr context,
                           std::initializer_list<CtrlRadioButton> buttons);
control *ctrl_checkbox(controlset *s, const char *label, char shortcut, const char *helpctx,
                       ctrl_handler handler, intorptr context);
control *ctrl_pushbutton(controlset *s, const char *label, char shortcut, const char *helpctx,
                         ctrl_handler handler, intorptr context);
control *ctrl_listbox(controlset *s, const char *label, char shortcut, const char *helpctx,
                      ctrl_handler handler, intorptr context);
control *ctrl_droplist(controlset *s, const char *label, char shortcut, int percentage,
                       const char *helpctx, ctrl_handler handler, intorptr context);
control *ctrl_draglist(controlset *s, const char *label, char shortcut, const char *helpctx,
                       ctrl_handler handler, intorptr context);
control *ctrl_filesel(controlset *s, const char *label, char shortcut, int filter,
                      bool write, const char *title, const char *helpctx, ctrl_handler handler,
                      intorptr context);
control *ctrl_fontsel(controlset *s, const char *label, char shortcut, const char *helpctx,
                      ctrl_handler handler, intorptr context);
// ncols integer percentages follow ncols.
control *ctrl_columns(controlset *s, int ncols, ...);
control *ctrl_tabdelay(controlset *s, control *ctrl);
control *ctrl_tree(controlset *s, const char *label, char shortcut, const char *helpctx,
                   ctrl_handler handler, intorptr context);

// The category tree of a configuration box: the panel paths in box order (the empty path and
// "@Profiles" skipped), each with its depth and its parent's index among the nodes (-1 at the
// root). A path whose parent was not listed before it is a consistency stop.
struct CtrlCategoryNode {
    const char *path;  // the set's own path
    const char *text;  // its last element
    int depth;
    int parent;
};
// Calls fn for every node in order; returns the number of nodes.
int ctrl_category_walk(controlbox *b, void (*fn)(void *ctx, const CtrlCategoryNode *node),
                       void *ctx);
