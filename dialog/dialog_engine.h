// The dialog engine's per-dialog state, its control records and the dlg_* accessors through
// which handlers read and change controls. The window system sits behind DlgBackend: the
// Win32 engine is one implementation, a test's in-memory dialog another. Every accessor works
// on the control's windows by id, as the layout created them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dialog/dialog.h"

struct tree234;
struct Filename;
struct FontSetting;
struct DlgBackend;

enum { MAX_SHORTCUTS_PER_CTRL = 16 };

// One laid-out control, heading or frame.
struct winctrl {
    control *ctrl;  // null for a frame or a panel heading
    int base_id;
    int num_ids;
    int align_id;
    char shortcuts[MAX_SHORTCUTS_PER_CTRL];
    void *data;
    void (*data_free)(void *data);
};

// One control tree of a dialog: the same records by control and by first id.
struct winctrls {
    tree234 *byctrl;
    tree234 *byid;
};

// The state of a drag list (the data of its record).
struct draglist_state {
    int listid, upbid, dnbid;
    int srcitem;
    int dummyitem;
    bool dragging;
};

// The part of a tree control's state that handlers read; a backend's own tree state starts
// with it.
struct DlgTreeCommon {
    dlgparam *dp;
    control *ctrl;
    int event_item;
    int event_value;
    char *edit_text;
};

struct dlgparam {
    DlgBackend *backend;  // the dialog window
    winctrls *controltrees[8];
    int nctrltrees;
    char *wintitle;
    char *errtitle;
    void *data;
    control *focused, *lastfocused;
    bool shortcuts[128];
    bool coloursel_wanted;
    uint8_t coloursel_r, coloursel_g, coloursel_b;
    bool coloursel_ok;
    bool ended;
    int endresult;
    bool fixed_pitch_fonts;
};

// List kinds for the list primitives.
enum : int {
    DLG_LIST_LISTBOX = 0,  // a list with a height
    DLG_LIST_COMBO = 1,    // a drop-down list or an edit box's list
};

struct DlgBackendVtable {
    // Layout.
    int (*client_width_px)(DlgBackend *b);
    int (*px_per_4_units)(DlgBackend *b);
    // Rectangle in dialog units with the offset applied; text in the ANSI code page.
    bool (*create_window)(DlgBackend *b, int x, int y, int w, int h, const char *wclass,
                          uint32_t style, uint32_t exstyle, const char *text, int id);
    // How many leading characters of text (len bytes) fit in width dialog units.
    int (*text_fit)(DlgBackend *b, const char *text, int len, int width);
    void (*set_default_id)(DlgBackend *b, int id);
    void (*make_drag_list)(DlgBackend *b, int id);
    void (*set_tabstops)(DlgBackend *b, int id, int n, const int *stops);
    void (*remove_edit_border)(DlgBackend *b, int id);
    // Vertical extent of a window in the backend's own units (pixels on Win32).
    bool (*window_vrect)(DlgBackend *b, int id, int *top, int *bottom);
    void (*move_window_down)(DlgBackend *b, int id, int dy);
    // A tree control's state: a block starting with DlgTreeCommon, freed with tree_free.
    void *(*tree_new)(DlgBackend *b, dlgparam *dp, control *ctrl, int id);
    void (*tree_free)(void *state);

    // Windows.
    bool (*window_exists)(DlgBackend *b, int id);
    void (*destroy_window)(DlgBackend *b, int id);
    void (*enable_window)(DlgBackend *b, int id, bool enabled);
    void (*focus_window)(DlgBackend *b, int id);
    void (*set_redraw)(DlgBackend *b, int id, bool redraw);
    void (*set_text)(DlgBackend *b, int id, const char *text, bool utf8);
    char *(*get_text)(DlgBackend *b, int id, bool utf8);
    void (*set_check)(DlgBackend *b, int id, bool checked);
    bool (*get_check)(DlgBackend *b, int id);
    void (*edit_select)(DlgBackend *b, int id, int start, int length);
    void (*list_clear)(DlgBackend *b, int id, int kind);
    // Returns the new item's index.
    int (*list_add)(DlgBackend *b, int id, int kind, const char *text);
    void (*list_set_itemid)(DlgBackend *b, int id, int kind, int index, int itemid);
    int (*list_get_itemid)(DlgBackend *b, int id, int kind, int index);
    int (*list_cursel)(DlgBackend *b, int id, int kind);
    int (*list_selcount)(DlgBackend *b, int id);
    bool (*list_issel)(DlgBackend *b, int id, int index);
    void (*list_select)(DlgBackend *b, int id, int kind, int index);

    // Whole-dialog services.
    void (*beep)(DlgBackend *b);
    void (*error_box)(DlgBackend *b, const char *text, const char *title);
    bool (*ask_yesno)(DlgBackend *b, const char *text);
    // The fixed-pitch test of a font: true when it is variable-pitch.
    bool (*font_is_variable)(DlgBackend *b, const char *name, int quality);
    Filename *(*request_file)(DlgBackend *b, const char *title, const Filename *initial,
                              bool save, int filter);
    Filename **(*request_files)(DlgBackend *b, const char *title, const Filename *initial,
                                int filter, size_t *count);

    // Tree controls (state is the record's data).
    void (*tree_add)(void *state, int parent, int id, const char *text, bool folder,
                     bool expand);
    void (*tree_clear)(void *state);
    void (*tree_edit)(void *state, int id);
    int (*tree_popup_menu)(void *state, int id, const char *const *rows, int count);
    void (*tree_select)(void *state, int id);
    int (*tree_get_selected)(void *state);
};

struct DlgBackend {
    const DlgBackendVtable *vt;
};

// dlgparam.
void dp_init(dlgparam *dp);
void dp_add_tree(dlgparam *dp, winctrls *wc);
void dp_cleanup(dlgparam *dp);
void dp_gain_focus(dlgparam *dp, control *ctrl);
void dp_lose_focus(dlgparam *dp, control *ctrl);

// Records.
void winctrl_init(winctrls *wc);
void winctrl_cleanup(dlgparam *dp, winctrls *wc);
void winctrl_add(winctrls *wc, winctrl *c);
void winctrl_remove(winctrls *wc, winctrl *c);
winctrl *winctrl_findbyctrl(dlgparam *dp, control *ctrl);
winctrl *winctrl_findbyid(winctrls *wc, int id);
winctrl *winctrl_findbyid_all(dlgparam *dp, int id);
winctrl *winctrl_findbyindex(winctrls *wc, int index);
void winctrl_add_shortcuts(dlgparam *dp, winctrl *c);
void winctrl_rem_shortcuts(dlgparam *dp, winctrl *c);
// Destroys the windows of every record of the tree and frees the records.
void winctrl_remove_panel(dlgparam *dp, winctrls *wc);
// The help topic of the control whose ids include id, or null.
const char *winctrl_help_topic(dlgparam *dp, int id);

// Accessors.
void dlg_radiobutton_set(control *ctrl, dlgparam *dp, int which);
int dlg_radiobutton_get(control *ctrl, dlgparam *dp);
void dlg_checkbox_set(control *ctrl, dlgparam *dp, bool checked);
bool dlg_checkbox_get(control *ctrl, dlgparam *dp);
void dlg_editbox_set(control *ctrl, dlgparam *dp, const char *text);
void dlg_editbox_set_utf8(control *ctrl, dlgparam *dp, const char *text);
char *dlg_editbox_get(control *ctrl, dlgparam *dp);
char *dlg_editbox_get_utf8(control *ctrl, dlgparam *dp);
void dlg_editbox_select_range(control *ctrl, dlgparam *dp, size_t start, size_t len);
void dlg_listbox_clear(control *ctrl, dlgparam *dp);
void dlg_listbox_add(control *ctrl, dlgparam *dp, const char *text);
void dlg_listbox_addwithid(control *ctrl, dlgparam *dp, const char *text, int id);
int dlg_listbox_getid(control *ctrl, dlgparam *dp, int index);
int dlg_listbox_index(control *ctrl, dlgparam *dp);
bool dlg_listbox_issel(control *ctrl, dlgparam *dp, int index);
void dlg_listbox_select(control *ctrl, dlgparam *dp, int index);
void dlg_text_set(control *ctrl, dlgparam *dp, const char *text);
void dlg_label_change(control *ctrl, dlgparam *dp, const char *text);
void dlg_filesel_set(control *ctrl, dlgparam *dp, const Filename *fn);
Filename *dlg_filesel_get(control *ctrl, dlgparam *dp);
void dlg_fontsel_set(control *ctrl, dlgparam *dp, const FontSetting *fs);
FontSetting *dlg_fontsel_get(control *ctrl, dlgparam *dp);
void dlg_update_start(control *ctrl, dlgparam *dp);
void dlg_update_done(control *ctrl, dlgparam *dp);
void dlg_set_focus(control *ctrl, dlgparam *dp);
void dlg_control_enable(control *ctrl, dlgparam *dp, bool enable);
control *dlg_last_focused(control *ctrl, dlgparam *dp);
void dlg_refresh(control *ctrl, dlgparam *dp);

void dlg_beep(dlgparam *dp);
void dlg_error_msg(dlgparam *dp, const char *msg);
bool dlg_ask_yesno(dlgparam *dp, const char *msg);
void dlg_end(dlgparam *dp, int value);
void dlg_coloursel_start(control *ctrl, dlgparam *dp, int r, int g, int b);
bool dlg_coloursel_results(control *ctrl, dlgparam *dp, int *r, int *g, int *b);
bool dlg_get_fixed_pitch_flag(dlgparam *dp);
void dlg_set_fixed_pitch_flag(dlgparam *dp, bool flag);
// Re-derives the fixed-pitch flag from the data's Font and FontQuality settings.
void dlg_auto_set_fixed_pitch_flag(dlgparam *dp);
Filename *dlg_request_file(dlgparam *dp, const char *title, const Filename *initial,
                           bool save, int filter);
Filename **dlg_request_files(dlgparam *dp, const char *title, const Filename *initial,
                             int filter, size_t *count);

// The description a font selector shows: "Font: %s, %s%d-%s" or "Font: %s, %sdefault height".
char *dlg_font_description(const FontSetting *fs);

// Tree controls.
void dlg_tree_add(control *ctrl, dlgparam *dp, int parent, int id, const char *text,
                  bool folder, bool expand);
void dlg_tree_clear(control *ctrl, dlgparam *dp);
void dlg_tree_edit(control *ctrl, dlgparam *dp, int id);
char *dlg_tree_get_edit_text(control *ctrl, dlgparam *dp);
DlgTreeCommon *dlg_tree_get_event(control *ctrl, dlgparam *dp, int *item, int *value);
int dlg_tree_popup_menu(control *ctrl, dlgparam *dp, int id, const char *const *rows,
                        int count);
void dlg_tree_select(control *ctrl, dlgparam *dp, int id);
int dlg_tree_get_selected(control *ctrl, dlgparam *dp);
