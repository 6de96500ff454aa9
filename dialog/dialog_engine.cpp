// Control records, focus and shortcut bookkeeping, and the dlg_* accessors.
#include "dialog/dialog_engine.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "dialog/dialog_layout.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/tree234.h"

namespace {

// Orders records by the address of their control, so a tree holds at most one record per control.
int winctrl_cmp_byctrl(void *av, void *bv)
{
    winctrl *a = static_cast<winctrl *>(av), *b = static_cast<winctrl *>(bv);
    if (a->ctrl < b->ctrl)
        return -1;
    if (a->ctrl > b->ctrl)
        return +1;
    return 0;
}
// Orders records by the first id of their range alone; num_ids plays no part, so an overlap
// between two ranges is not noticed here.
int winctrl_cmp_byid(void *av, void *bv)
{
    winctrl *a = static_cast<winctrl *>(av), *b = static_cast<winctrl *>(bv);
    return a->base_id < b->base_id ? -1 : a->base_id > b->base_id ? +1 : 0;
}
// Search form of winctrl_cmp_byctrl: the key is the bare control pointer, not a record, so the key
// has to arrive as the first argument.
int winctrl_cmp_byctrl_find(void *av, void *bv)
{
    control *a = static_cast<control *>(av);
    winctrl *b = static_cast<winctrl *>(bv);
    return a < b->ctrl ? -1 : a > b->ctrl ? +1 : 0;
}
// Treats a record as the half-open range from base_id to base_id + num_ids, so the id of any
// window in it finds the record. With base_id 100 and num_ids 3, ids 100 to 102 match and 103
// sends the search on to higher records. This agrees with the sort order only while ranges do not
// overlap.
int winctrl_cmp_byid_find(void *av, void *bv)
{
    int *a = static_cast<int *>(av);
    winctrl *b = static_cast<winctrl *>(bv);
    if (*a < b->base_id)
        return -1;
    if (*a >= b->base_id + b->num_ids)
        return +1;
    return 0;
}

// Releases the record and the data it owns. Take the record out of its trees first, since they
// hold plain pointers to it.
void free_record(winctrl *c)
{
    // Data built from several allocations needs its own data_free; without one it is released as a
    // single block.
    if (c->data) {
        if (c->data_free)
            c->data_free(c->data);
        else
            mem_free(c->data);
    }
    mem_free(c);
}

DlgBackend *be(dlgparam *dp)
{
    return dp->backend;
}

// The record of a control of the given kind that has windows; anything else is a stop.
winctrl *value_record(dlgparam *dp, control *ctrl, int type, const char *what)
{
    winctrl *c = winctrl_findbyctrl(dp, ctrl);
    if (!(c && c->ctrl->type == type))
        consistency_stop(what);
    return c;
}

// Accepts list boxes and also edit boxes that carry a list, and stops on anything else. An edit
// box with a list, or a list box of height 0, is reported as a combo; the backend needs this kind
// to address the window correctly.
winctrl *list_record(dlgparam *dp, control *ctrl, int *kind)
{
    winctrl *c = winctrl_findbyctrl(dp, ctrl);
    VT_ASSERT(c && (c->ctrl->type == CTRL_LISTBOX ||
                    (c->ctrl->type == CTRL_EDITBOX && c->ctrl->editbox.has_list)));
    if (c->ctrl->type == CTRL_EDITBOX || c->ctrl->listbox.height == 0)
        *kind = DLG_LIST_COMBO;
    else
        *kind = DLG_LIST_LISTBOX;
    return c;
}

// Unlike value_record, a missing record, a wrong type or absent tree data gives null here instead
// of a stop, which is why the dlg_tree_* calls quietly do nothing in those cases.
DlgTreeCommon *tree_of(dlgparam *dp, control *ctrl)
{
    winctrl *c = winctrl_findbyctrl(dp, ctrl);
    if (!c || c->ctrl->type != CTRL_TREE || !c->data)
        return nullptr;
    return static_cast<DlgTreeCommon *>(c->data);
}

}  // namespace

void dp_init(dlgparam *dp)
{
    std::memset(dp, 0, sizeof(*dp));
    dp->nctrltrees = 0;
    dp->data = nullptr;
    dp->ended = false;
    dp->focused = dp->lastfocused = nullptr;
    dp->backend = nullptr;
    dp->wintitle = dp->errtitle = nullptr;
    // Starts out true; dlg_auto_set_fixed_pitch_flag can only clear it.
    dp->fixed_pitch_fonts = true;
}

// Keeps the pointer, not a copy, so wc must outlive its use through dp. The order of adding is the
// order in which the lookups search the trees.
void dp_add_tree(dlgparam *dp, winctrls *wc)
{
    VT_ASSERT(dp->nctrltrees < static_cast<int>(sizeof(dp->controltrees) / sizeof(*dp->controltrees)));
    dp->controltrees[dp->nctrltrees++] = wc;
}

// Frees the two titles only; the records are released per tree by winctrl_cleanup or
// winctrl_remove_panel.
void dp_cleanup(dlgparam *dp)
{
    mem_free(dp->wintitle);
    mem_free(dp->errtitle);
    dp->wintitle = dp->errtitle = nullptr;
}

void dp_gain_focus(dlgparam *dp, control *ctrl)
{
    // When the old control has already reported losing the focus, focused is null and lastfocused
    // holds that control, so it must not be overwritten. A gains, A loses, B gains leaves focused
    // at B and lastfocused at A.
    if (dp->focused)
        dp->lastfocused = dp->focused;
    dp->focused = ctrl;
}

// Handles both orders of focus messages: if another control has already gained the focus, a late
// loss report for the old one changes nothing.
void dp_lose_focus(dlgparam *dp, control *ctrl)
{
    if (dp->focused == ctrl) {
        dp->lastfocused = dp->focused;
        dp->focused = nullptr;
    }
}

// Both trees index the same records: byid holds every one, byctrl only those that belong to a
// control.
void winctrl_init(winctrls *wc)
{
    wc->byctrl = create234(winctrl_cmp_byctrl);
    wc->byid = create234(winctrl_cmp_byid);
}

void winctrl_add(winctrls *wc, winctrl *c)
{
    if (c->ctrl) {
        void *ret = add234(wc->byctrl, c);
        // add234 returns the element already present when an equal one exists, so a second record
        // for the same control stops here; the check below does the same for a repeated base_id.
        VT_ASSERT(ret == c);
    }
    void *ret = add234(wc->byid, c);
    VT_ASSERT(ret == c);
}

// Only unlinks the record; the caller still owns it and has to free it.
void winctrl_remove(winctrls *wc, winctrl *c)
{
    if (c->ctrl)
        del234(wc->byctrl, c);
    void *ret = del234(wc->byid, c);
    VT_ASSERT(ret == c);
}

// Frees every record by taking the lowest one until byid is empty. It walks byid because records
// without a control are missing from byctrl. Windows and shortcut marks are left alone;
// winctrl_remove_panel is the call that deals with those.
void winctrl_cleanup(dlgparam *dp, winctrls *wc)
{
    (void)dp;
    winctrl *c;
    while ((c = static_cast<winctrl *>(index234(wc->byid, 0))) != nullptr) {
        winctrl_remove(wc, c);
        free_record(c);
    }
    destroy234(wc->byctrl);
    destroy234(wc->byid);
    wc->byctrl = wc->byid = nullptr;
}

// Searches the trees in the order they were added and gives null when the control has no record,
// for instance because its panel is not built.
winctrl *winctrl_findbyctrl(dlgparam *dp, control *ctrl)
{
    for (int i = 0; i < dp->nctrltrees; i++) {
        void *r = find234(dp->controltrees[i]->byctrl, ctrl, winctrl_cmp_byctrl_find);
        if (r)
            return static_cast<winctrl *>(r);
    }
    return nullptr;
}

// The id may be that of any window in a record's range, not just its base_id.
winctrl *winctrl_findbyid(winctrls *wc, int id)
{
    return static_cast<winctrl *>(find234(wc->byid, &id, winctrl_cmp_byid_find));
}

winctrl *winctrl_findbyid_all(dlgparam *dp, int id)
{
    for (int i = 0; i < dp->nctrltrees; i++) {
        winctrl *c = winctrl_findbyid(dp->controltrees[i], id);
        if (c)
            return c;
    }
    return nullptr;
}

// The index counts records in base_id order. Null past the end is what ends the loops that walk or
// empty a tree.
winctrl *winctrl_findbyindex(winctrls *wc, int index)
{
    return static_cast<winctrl *>(index234(wc->byid, index));
}

// Claims the control's shortcut letters in the table shared by the whole dialog. Letters are
// folded to lower case, so 'A' and 'a' both use slot 97 and the second claim stops the program.
void winctrl_add_shortcuts(dlgparam *dp, winctrl *c)
{
    for (int i = 0; i < MAX_SHORTCUTS_PER_CTRL; i++) {
        if (!c->shortcuts[i])
            continue;
        // The inner cast matters because tolower is undefined for negative values, which a plain
        // char above 127 may have.
        unsigned s = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c->shortcuts[i])));
        VT_ASSERT(s < 128);
        VT_ASSERT(!dp->shortcuts[s]);
        dp->shortcuts[s] = true;
    }
}

// Must mirror winctrl_add_shortcuts exactly: each letter has to be marked already, so calling this
// twice for one record stops at the second call.
void winctrl_rem_shortcuts(dlgparam *dp, winctrl *c)
{
    for (int i = 0; i < MAX_SHORTCUTS_PER_CTRL; i++) {
        if (!c->shortcuts[i])
            continue;
        unsigned s = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c->shortcuts[i])));
        VT_ASSERT(s < 128);
        VT_ASSERT(dp->shortcuts[s]);
        dp->shortcuts[s] = false;
    }
}

// Empties a panel so that another can be built in its place. For each record the windows go first,
// then the shortcut marks, then the tree entries; the record is freed last because the earlier
// steps read its ids and letters.
void winctrl_remove_panel(dlgparam *dp, winctrls *wc)
{
    winctrl *c;
    while ((c = winctrl_findbyindex(wc, 0)) != nullptr) {
        for (int k = 0; k < c->num_ids; k++) {
            // Not every id in the range need have a window, and without a backend there are no
            // windows to destroy, so only the bookkeeping is undone.
            if (dp->backend && be(dp)->vt->window_exists(be(dp), c->base_id + k))
                be(dp)->vt->destroy_window(be(dp), c->base_id + k);
        }
        winctrl_rem_shortcuts(dp, c);
        winctrl_remove(wc, c);
        free_record(c);
    }
}

// Null means that no record covers the id, that the record has no control, or that the control
// names no topic.
const char *winctrl_help_topic(dlgparam *dp, int id)
{
    winctrl *c = winctrl_findbyid_all(dp, id);
    if (c && c->ctrl && c->ctrl->helpctx)
        return c->ctrl->helpctx;
    return nullptr;
}

// The buttons follow the group label at base_id. With base_id 100 and three buttons, which = 1
// checks id 102 and unchecks 101 and 103; an index outside the group unchecks all of them.
void dlg_radiobutton_set(control *ctrl, dlgparam *dp, int which)
{
    winctrl *c = value_record(dp, ctrl, CTRL_RADIO, "c && c->ctrl->type == CTRL_RADIO");
    for (int i = 0; i < ctrl->radio.nbuttons; i++)
        be(dp)->vt->set_check(be(dp), c->base_id + 1 + i, i == which);
}

// Returns the index of the first checked button. A group with none checked is a stop, so a button
// has to be set before this is called.
int dlg_radiobutton_get(control *ctrl, dlgparam *dp)
{
    winctrl *c = value_record(dp, ctrl, CTRL_RADIO, "c && c->ctrl->type == CTRL_RADIO");
    for (int i = 0; i < ctrl->radio.nbuttons; i++)
        if (be(dp)->vt->get_check(be(dp), c->base_id + 1 + i))
            return i;
    consistency_stop("no radio button was checked");
}

// A check box is a single window carrying its own label, so its state sits at base_id, without the
// offset of 1 used for edit boxes and lists.
void dlg_checkbox_set(control *ctrl, dlgparam *dp, bool checked)
{
    winctrl *c = value_record(dp, ctrl, CTRL_CHECKBOX, "c && c->ctrl->type == CTRL_CHECKBOX");
    be(dp)->vt->set_check(be(dp), c->base_id, checked);
}

bool dlg_checkbox_get(control *ctrl, dlgparam *dp)
{
    winctrl *c = value_record(dp, ctrl, CTRL_CHECKBOX, "c && c->ctrl->type == CTRL_CHECKBOX");
    return be(dp)->vt->get_check(be(dp), c->base_id);
}

// The label is at base_id and the entry field at base_id + 1. The final false marks the text as
// not UTF-8; dlg_editbox_set_utf8 passes true.
void dlg_editbox_set(control *ctrl, dlgparam *dp, const char *text)
{
    winctrl *c = value_record(dp, ctrl, CTRL_EDITBOX, "c && c->ctrl->type == CTRL_EDITBOX");
    be(dp)->vt->set_text(be(dp), c->base_id + 1, text, false);
}

void dlg_editbox_set_utf8(control *ctrl, dlgparam *dp, const char *text)
{
    winctrl *c = value_record(dp, ctrl, CTRL_EDITBOX, "c && c->ctrl->type == CTRL_EDITBOX");
    be(dp)->vt->set_text(be(dp), c->base_id + 1, text, true);
}

// The caller owns the returned string and releases it with mem_free.
char *dlg_editbox_get(control *ctrl, dlgparam *dp)
{
    winctrl *c = value_record(dp, ctrl, CTRL_EDITBOX, "c && c->ctrl->type == CTRL_EDITBOX");
    return be(dp)->vt->get_text(be(dp), c->base_id + 1, false);
}

char *dlg_editbox_get_utf8(control *ctrl, dlgparam *dp)
{
    winctrl *c = value_record(dp, ctrl, CTRL_EDITBOX, "c && c->ctrl->type == CTRL_EDITBOX");
    return be(dp)->vt->get_text(be(dp), c->base_id + 1, true);
}

// Both values are narrowed to int, so they have to fit in one.
void dlg_editbox_select_range(control *ctrl, dlgparam *dp, size_t start, size_t len)
{
    winctrl *c = value_record(dp, ctrl, CTRL_EDITBOX, "c && c->ctrl->type == CTRL_EDITBOX");
    be(dp)->vt->edit_select(be(dp), c->base_id + 1, static_cast<int>(start),
                            static_cast<int>(len));
}

void dlg_listbox_clear(control *ctrl, dlgparam *dp)
{
    int kind;
    winctrl *c = list_record(dp, ctrl, &kind);
    be(dp)->vt->list_clear(be(dp), c->base_id + 1, kind);
}

void dlg_listbox_add(control *ctrl, dlgparam *dp, const char *text)
{
    int kind;
    winctrl *c = list_record(dp, ctrl, &kind);
    be(dp)->vt->list_add(be(dp), c->base_id + 1, kind, text);
}

// The id is attached at the index list_add reports, since the row need not have landed at the end.
void dlg_listbox_addwithid(control *ctrl, dlgparam *dp, const char *text, int id)
{
    int kind;
    winctrl *c = list_record(dp, ctrl, &kind);
    int index = be(dp)->vt->list_add(be(dp), c->base_id + 1, kind, text);
    be(dp)->vt->list_set_itemid(be(dp), c->base_id + 1, kind, index, id);
}

// Only true list boxes have ids to read here; an edit box with a list, though accepted by
// dlg_listbox_addwithid, is a stop.
int dlg_listbox_getid(control *ctrl, dlgparam *dp, int index)
{
    winctrl *c = value_record(dp, ctrl, CTRL_LISTBOX, "c && c->ctrl->type == CTRL_LISTBOX");
    int kind = ctrl->listbox.height == 0 ? DLG_LIST_COMBO : DLG_LIST_LISTBOX;
    return be(dp)->vt->list_get_itemid(be(dp), c->base_id + 1, kind, index);
}

int dlg_listbox_index(control *ctrl, dlgparam *dp)
{
    winctrl *c = value_record(dp, ctrl, CTRL_LISTBOX, "c && c->ctrl->type == CTRL_LISTBOX");
    // With multiple selection there is a single answer only when exactly one row is selected; none
    // or several give -1.
    if (ctrl->listbox.multisel) {
        VT_ASSERT(ctrl->listbox.height != 0);
        if (be(dp)->vt->list_selcount(be(dp), c->base_id + 1) != 1)
            return -1;
    }
    int kind = ctrl->listbox.height == 0 ? DLG_LIST_COMBO : DLG_LIST_LISTBOX;
    return be(dp)->vt->list_cursel(be(dp), c->base_id + 1, kind);
}

// Meant for multiple-selection lists only; for the others use dlg_listbox_index.
bool dlg_listbox_issel(control *ctrl, dlgparam *dp, int index)
{
    winctrl *c = value_record(dp, ctrl, CTRL_LISTBOX, "c && c->ctrl->type == CTRL_LISTBOX");
    VT_ASSERT(ctrl->listbox.multisel && ctrl->listbox.height != 0);
    return be(dp)->vt->list_issel(be(dp), c->base_id + 1, index);
}

void dlg_listbox_select(control *ctrl, dlgparam *dp, int index)
{
    winctrl *c = value_record(dp, ctrl, CTRL_LISTBOX, "c && c->ctrl->type == CTRL_LISTBOX");
    // Choosing one row is defined only for single-selection lists, so a multiple-selection list
    // stops here.
    VT_ASSERT(!ctrl->listbox.multisel);
    int kind = ctrl->listbox.height == 0 ? DLG_LIST_COMBO : DLG_LIST_LISTBOX;
    be(dp)->vt->list_select(be(dp), c->base_id + 1, kind, index);
}

void dlg_text_set(control *ctrl, dlgparam *dp, const char *text)
{
    winctrl *c = value_record(dp, ctrl, CTRL_TEXT, "c && c->ctrl->type == CTRL_TEXT");
    be(dp)->vt->set_text(be(dp), c->base_id, text, false);
}

// Finds the window that carries the label for each control type. Plain text and the other types
// without such a label end in the stop; dlg_text_set changes a text control. The shortcut itself
// stays the same, so the shared shortcut table needs no update.
void dlg_label_change(control *ctrl, dlgparam *dp, const char *text)
{
    winctrl *c = winctrl_findbyctrl(dp, ctrl);
    VT_ASSERT(c);
    int id = -1;
    char shortcut = 0;
    switch (ctrl->type) {
    case CTRL_EDITBOX:
        id = c->base_id;
        shortcut = ctrl->editbox.shortcut;
        break;
    case CTRL_RADIO:
        id = c->base_id;
        shortcut = ctrl->radio.shortcut;
        break;
    case CTRL_CHECKBOX:
        id = c->base_id;
        shortcut = ctrl->checkbox.shortcut;
        break;
    case CTRL_BUTTON:
        id = c->base_id;
        shortcut = ctrl->button.shortcut;
        break;
    case CTRL_LISTBOX:
        id = c->base_id;
        shortcut = ctrl->listbox.shortcut;
        break;
    case CTRL_FILESELECT:
        // A just_button file selector shows its caption on the button at base_id + 2 rather than
        // on a separate label.
        id = ctrl->fileselect.just_button ? c->base_id + 2 : c->base_id;
        shortcut = ctrl->fileselect.shortcut;
        break;
    case CTRL_FONTSELECT:
        id = c->base_id;
        shortcut = ctrl->fontselect.shortcut;
        break;
    case CTRL_TREE:
        id = c->base_id;
        shortcut = ctrl->tree.shortcut;
        break;
    default:
        consistency_stop("bad control type in label_change");
    }
    // The label is rebuilt from the text and the control's shortcut into a new string, which is
    // freed once the window has been given it.
    char *escaped = shortcut_escape(text, shortcut);
    be(dp)->vt->set_text(be(dp), id, escaped, false);
    mem_free(escaped);
}

void dlg_filesel_set(control *ctrl, dlgparam *dp, const Filename *fn)
{
    winctrl *c = value_record(dp, ctrl, CTRL_FILESELECT,
                              "c && c->ctrl->type == CTRL_FILESELECT");
    // A just_button selector has no path field to fill.
    VT_ASSERT(!c->ctrl->fileselect.just_button);
    be(dp)->vt->set_text(be(dp), c->base_id + 1, fn->utf8path, true);
}

// The name comes from the record's data for a just_button selector, otherwise from the path field
// as UTF-8. Either way the caller gets its own Filename to free.
Filename *dlg_filesel_get(control *ctrl, dlgparam *dp)
{
    winctrl *c = value_record(dp, ctrl, CTRL_FILESELECT,
                              "c && c->ctrl->type == CTRL_FILESELECT");
    if (c->ctrl->fileselect.just_button) {
        // A just_button selector must already have a file stored before it is asked for one.
        VT_ASSERT(c->data);
        return filename_copy(static_cast<Filename *>(c->data));
    }
    char *text = be(dp)->vt->get_text(be(dp), c->base_id + 1, true);
    Filename *fn = filename_from_utf8(text);
    mem_free(text);
    return fn;
}

// The sign of height picks the unit: 0 is the default height, negative means pixels and positive
// means points. A bold font "Mono" with height -12 gives "Font: Mono, bold, 12-pixel". The caller
// frees the result with mem_free.
char *dlg_font_description(const FontSetting *fs)
{
    if (fs->height == 0)
        return str_printf("Font: %s, %sdefault height", fs->name, fs->bold ? "bold, " : "");
    return str_printf("Font: %s, %s%d-%s", fs->name, fs->bold ? "bold, " : "",
                      std::abs(fs->height), fs->height < 0 ? "pixel" : "point");
}

// Stores a copy in the record, which dlg_fontsel_get later reads, and shows only a description in
// the window. The old font is freed before fs is copied, so fs must not be the stored object
// itself.
void dlg_fontsel_set(control *ctrl, dlgparam *dp, const FontSetting *fs)
{
    winctrl *c = value_record(dp, ctrl, CTRL_FONTSELECT,
                              "c && c->ctrl->type == CTRL_FONTSELECT");
    if (c->data)
        font_free(static_cast<FontSetting *>(c->data));
    c->data = font_copy(fs);
    // Makes free_record release the font with font_free instead of as a plain block.
    c->data_free = [](void *p) { font_free(static_cast<FontSetting *>(p)); };
    char *desc = dlg_font_description(fs);
    be(dp)->vt->set_text(be(dp), c->base_id + 1, desc, false);
    mem_free(desc);
    // This looks at the font in the Conf, not at fs, so a handler that changes the font should
    // store it in the Conf before calling here.
    dlg_auto_set_fixed_pitch_flag(dp);
}

FontSetting *dlg_fontsel_get(control *ctrl, dlgparam *dp)
{
    winctrl *c = value_record(dp, ctrl, CTRL_FONTSELECT,
                              "c && c->ctrl->type == CTRL_FONTSELECT");
    VT_ASSERT(c->data);
    return font_copy(static_cast<FontSetting *>(c->data));
}

// Clears the flag when the backend finds the configured font to be variable pitch, and never sets
// it back to true; dlg_set_fixed_pitch_flag does that. Without a Conf or a backend nothing
// changes.
void dlg_auto_set_fixed_pitch_flag(dlgparam *dp)
{
    Conf *conf = static_cast<Conf *>(dp->data);
    if (!conf || !dp->backend)
        return;
    const FontSetting *font = conf_get_font(conf, CONF_Font);
    int quality = conf_get_int(conf, CONF_FontQuality);
    if (be(dp)->vt->font_is_variable(be(dp), font->name, quality))
        dp->fixed_pitch_fonts = false;
}

// Turns off redrawing while a list or tree is refilled. Pair it with dlg_update_done, or the
// window stays without redraw. Other types and controls without a record are ignored.
void dlg_update_start(control *ctrl, dlgparam *dp)
{
    winctrl *c = winctrl_findbyctrl(dp, ctrl);
    if (c && (ctrl->type == CTRL_LISTBOX || ctrl->type == CTRL_TREE))
        be(dp)->vt->set_redraw(be(dp), c->base_id + 1, false);
}

void dlg_update_done(control *ctrl, dlgparam *dp)
{
    winctrl *c = winctrl_findbyctrl(dp, ctrl);
    if (c && (ctrl->type == CTRL_LISTBOX || ctrl->type == CTRL_TREE))
        be(dp)->vt->set_redraw(be(dp), c->base_id + 1, true);
}

// Picks the window within the control that takes input, since base_id is often just a label. A
// control without a record is ignored.
void dlg_set_focus(control *ctrl, dlgparam *dp)
{
    winctrl *c = winctrl_findbyctrl(dp, ctrl);
    if (!c)
        return;
    int id;
    switch (ctrl->type) {
    case CTRL_EDITBOX:
    case CTRL_LISTBOX:
    case CTRL_FILESELECT:
    case CTRL_TREE:
        id = c->base_id + 1;
        // With just_button there is no path field, so the button takes the focus.
        if (ctrl->type == CTRL_FILESELECT && ctrl->fileselect.just_button)
            id = c->base_id + 2;
        break;
    case CTRL_FONTSELECT:
        id = c->base_id + 2;
        break;
    case CTRL_RADIO:
        // The checked button, searched from the last one down; the first when none is.
        id = c->base_id + 1;
        for (int i = ctrl->radio.nbuttons; i-- > 0;) {
            if (be(dp)->vt->get_check(be(dp), c->base_id + 1 + i)) {
                id = c->base_id + 1 + i;
                break;
            }
        }
        break;
    default:
        id = c->base_id;
        break;
    }
    be(dp)->vt->focus_window(be(dp), id);
}

// Applies to the whole range of the control, label included, skipping ids that have no window.
void dlg_control_enable(control *ctrl, dlgparam *dp, bool enable)
{
    winctrl *c = winctrl_findbyctrl(dp, ctrl);
    if (!c)
        return;
    for (int i = 0; i < c->num_ids; i++)
        if (be(dp)->vt->window_exists(be(dp), c->base_id + i))
            be(dp)->vt->enable_window(be(dp), c->base_id + i, enable);
}

// Lets a button handler learn where the user was before pressing it: if the button now has the
// focus, the control focused before it is returned, otherwise the one focused now. The result may
// be null.
control *dlg_last_focused(control *ctrl, dlgparam *dp)
{
    return dp->focused == ctrl ? dp->lastfocused : dp->focused;
}

// Refreshes one control, or with a null ctrl each record in every tree. The handlers receive
// dp->data, so it has to be set first if they read a Conf.
void dlg_refresh(control *ctrl, dlgparam *dp)
{
    if (ctrl) {
        if (ctrl->handler)
            ctrl->handler(ctrl, dp, dp->data, EVENT_REFRESH);
        return;
    }
    for (int i = 0; i < dp->nctrltrees; i++) {
        // Handlers may not add or remove records, so walking by index is safe.
        for (int j = 0;; j++) {
            winctrl *c = winctrl_findbyindex(dp->controltrees[i], j);
            if (!c)
                break;
            // Records without a control and controls without a handler have nothing to refresh.
            if (c->ctrl && c->ctrl->handler)
                c->ctrl->handler(c->ctrl, dp, dp->data, EVENT_REFRESH);
        }
    }
}

void dlg_beep(dlgparam *dp)
{
    be(dp)->vt->beep(be(dp));
}

void dlg_error_msg(dlgparam *dp, const char *msg)
{
    be(dp)->vt->error_box(be(dp), msg, dp->errtitle);
}

bool dlg_ask_yesno(dlgparam *dp, const char *msg)
{
    return be(dp)->vt->ask_yesno(be(dp), msg);
}

// Only notes the result and raises the flag; no window is closed here, and a later call replaces
// the value.
void dlg_end(dlgparam *dp, int value)
{
    dp->ended = true;
    dp->endresult = value;
}

// Only records the request and the starting colour. The same three fields supply the colour that
// dlg_coloursel_results reads. Components should be 0 to 255, as the cast keeps just the low 8
// bits: 256 becomes 0.
void dlg_coloursel_start(control *ctrl, dlgparam *dp, int r, int g, int b)
{
    (void)ctrl;
    dp->coloursel_wanted = true;
    dp->coloursel_r = static_cast<uint8_t>(r);
    dp->coloursel_g = static_cast<uint8_t>(g);
    dp->coloursel_b = static_cast<uint8_t>(b);
}

bool dlg_coloursel_results(control *ctrl, dlgparam *dp, int *r, int *g, int *b)
{
    (void)ctrl;
    // When no colour was accepted the outputs are left untouched, so callers must check the return
    // value before using them.
    if (!dp->coloursel_ok)
        return false;
    *r = dp->coloursel_r;
    *g = dp->coloursel_g;
    *b = dp->coloursel_b;
    return true;
}

bool dlg_get_fixed_pitch_flag(dlgparam *dp)
{
    return dp->fixed_pitch_fonts;
}

void dlg_set_fixed_pitch_flag(dlgparam *dp, bool flag)
{
    dp->fixed_pitch_fonts = flag;
}

Filename *dlg_request_file(dlgparam *dp, const char *title, const Filename *initial, bool save,
                           int filter)
{
    return be(dp)->vt->request_file(be(dp), title, initial, save, filter);
}

Filename **dlg_request_files(dlgparam *dp, const char *title, const Filename *initial,
                             int filter, size_t *count)
{
    return be(dp)->vt->request_files(be(dp), title, initial, filter, count);
}

void dlg_tree_add(control *ctrl, dlgparam *dp, int parent, int id, const char *text,
                  bool folder, bool expand)
{
    if (DlgTreeCommon *t = tree_of(dp, ctrl))
        be(dp)->vt->tree_add(t, parent, id, text, folder, expand);
}

void dlg_tree_clear(control *ctrl, dlgparam *dp)
{
    if (DlgTreeCommon *t = tree_of(dp, ctrl))
        be(dp)->vt->tree_clear(t);
}

void dlg_tree_edit(control *ctrl, dlgparam *dp, int id)
{
    if (DlgTreeCommon *t = tree_of(dp, ctrl))
        be(dp)->vt->tree_edit(t, id);
}

// Returns a copy that the caller frees, or null when there is no tree or no edit text.
char *dlg_tree_get_edit_text(control *ctrl, dlgparam *dp)
{
    DlgTreeCommon *t = tree_of(dp, ctrl);
    return t && t->edit_text ? str_dup(t->edit_text) : nullptr;
}

// Either output pointer may be null. Without a tree the outputs are 0 and the result is null. The
// returned pointer is the record's own data, so it must not be freed or kept after the panel is
// removed.
DlgTreeCommon *dlg_tree_get_event(control *ctrl, dlgparam *dp, int *item, int *value)
{
    DlgTreeCommon *t = tree_of(dp, ctrl);
    if (item)
        *item = t ? t->event_item : 0;
    if (value)
        *value = t ? t->event_value : 0;
    return t;
}

// Gives -1 when the control has no tree.
int dlg_tree_popup_menu(control *ctrl, dlgparam *dp, int id, const char *const *rows, int count)
{
    DlgTreeCommon *t = tree_of(dp, ctrl);
    return t ? be(dp)->vt->tree_popup_menu(t, id, rows, count) : -1;
}

void dlg_tree_select(control *ctrl, dlgparam *dp, int id)
{
    if (DlgTreeCommon *t = tree_of(dp, ctrl))
        be(dp)->vt->tree_select(t, id);
}

// Gives 0 when the control has no tree.
int dlg_tree_get_selected(control *ctrl, dlgparam *dp)
{
    DlgTreeCommon *t = tree_of(dp, ctrl);
    return t ? be(dp)->vt->tree_get_selected(t) : 0;
}
