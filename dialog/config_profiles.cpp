/*
 * Runs the session-profile part of the configuration dialog: a searchable tree of folders and
 * profile files, the buttons acting on it, and a smaller save-only form for a running session. The
 * controls share one ProfilePanelState and report to profile_panel_handler, which passes events to
 * the helpers. Changes go to the session tree in memory first, are then saved, and finally the
 * visible tree is rebuilt from it. Profiles reach the dialog's Conf through profile_panel_load,
 * which also keeps current_path in step. An empty current_path means that no profile file is
 * current.
 */
#include "dialog/config_profiles.h"

#include <cstring>

#include "settings/session_tree.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

ProfilePanelState *state_of(control *ctrl)
{
    return static_cast<ProfilePanelState *>(ctrl->context.p);
}

// Folds only the letters A to Z, by adding 32 ('H' 72 becomes 'h' 104); other bytes must match
// exactly. Equality is reported when both strings end together.
bool ascii_equal_nocase(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x += 32;
        if (y >= 'A' && y <= 'Z')
            y += 32;
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

// Null is stored as an empty string, so current_path can be dereferenced without a test. The old
// string is freed before the copy, so path must not be current_path itself.
void set_current(ProfilePanelState *st, const char *path)
{
    mem_free(st->current_path);
    st->current_path = str_dup(path ? path : "");
}

// Saves the tree after a change. Callers pass report as false for expand and collapse changes,
// where a failure would not be worth a message box.
void save_tree(ProfilePanelState *st, dlgparam *dp, bool report)
{
    char *err = sesstree_save(st->sesstree);
    if (err && report)
        dlg_error_msg(dp, err);
    mem_free(err);
}

// There is no tree during a session, and 0 then stands for no selection.
int selected_item(ProfilePanelState *st, dlgparam *dp)
{
    return st->tree ? dlg_tree_get_selected(st->tree, dp) : 0;
}

// Id 0 and the default-settings row have no entry in the session tree. A null result therefore
// covers the top level, the default row and ids that are no longer there.
SessionTreeEntry *entry_of(ProfilePanelState *st, int id)
{
    return id && id != DEFAULT_SETTINGS_ITEM ? sesstree_find(st->sesstree, id) : nullptr;
}

// When a folder itself matches the search, its whole contents are shown. The result is false
// without a search, when the filter lets everything through anyway.
bool folder_matches_all(ProfilePanelState *st, const SessionTreeEntry *e)
{
    return *st->search_text && sesstree_entry_matches(e, st->search_text);
}

// An entry passes when there is no search, when a folder above it matched, or when it matches
// itself. A folder also passes if something below it does, so a match two folders deep keeps both
// folders on screen as the way to it.
bool entry_visible(ProfilePanelState *st, const SessionTreeEntry *e, bool show_all)
{
    if (!*st->search_text || show_all || sesstree_entry_matches(e, st->search_text))
        return true;
    if (!e->is_folder)
        return false;
    int n;
    int *kids = sesstree_children(st->sesstree, e->id, &n);
    bool any = false;
    for (int i = 0; i < n && !any; i++)
        if (SessionTreeEntry *k = sesstree_find(st->sesstree, kids[i]))
            any = entry_visible(st, k, false);
    mem_free(kids);
    return any;
}

// The host is added only when it tells more than the name: "Web" with host "web" stays "Web",
// while "Web" with host "db1" becomes "Web   (db1)". A missing file takes precedence over the
// host. The caller frees the result.
char *item_label(const SessionTreeEntry *e)
{
    if (e->is_folder)
        return str_dup(e->name);
    if (e->unreadable)
        return str_printf("%s   (file not found)", e->name);
    if (e->host && *e->host && !ascii_equal_nocase(e->host, e->name))
        return str_printf("%s   (%s)", e->name, e->host);
    return str_dup(e->name);
}

// Adds the visible children of a folder, depth first. A folder's row is added before the recursion
// because its children name it as their parent.
void fill_tree(ProfilePanelState *st, dlgparam *dp, int folder, bool show_all)
{
    int n;
    int *kids = sesstree_children(st->sesstree, folder, &n);
    for (int i = 0; i < n; i++) {
        SessionTreeEntry *e = sesstree_find(st->sesstree, kids[i]);
        if (!e || !entry_visible(st, e, show_all))
            continue;
        char *label = item_label(e);
        // A search opens the shown folders without changing their stored expanded flag, so the
        // user's own layout returns when the search is cleared.
        dlg_tree_add(st->tree, dp, folder, e->id, label, e->is_folder,
                     *st->search_text ? true : e->expanded);
        mem_free(label);
        // Once a folder matches, show_all stays true for everything beneath it.
        if (e->is_folder)
            fill_tree(st, dp, e->id, show_all || folder_matches_all(st, e));
    }
    mem_free(kids);
}

// Rebuilds the visible tree from the session tree and the search text. A select of 0 asks for the
// row of the current profile, or the default-settings row when no path is current.
void refresh_tree(ProfilePanelState *st, dlgparam *dp, int select)
{
    if (!st->tree)
        return;
    dlg_update_start(st->tree, dp);
    dlg_tree_clear(st->tree, dp);
    // The default-settings row is not part of the session tree, so it is added by hand, and only
    // while no search is active.
    if (!*st->search_text)
        dlg_tree_add(st->tree, dp, 0, DEFAULT_SETTINGS_ITEM, DEFAULT_SETTINGS_NAME, false, false);
    fill_tree(st, dp, 0, false);
    dlg_update_done(st->tree, dp);
    if (!select) {
        if (*st->current_path) {
            // A current profile that is not in the list leaves the selection at 0.
            SessionTreeEntry *e = sesstree_find_profile(st->sesstree, st->current_path);
            select = e ? e->id : 0;
        } else {
            select = DEFAULT_SETTINGS_ITEM;
        }
    }
    dlg_tree_select(st->tree, dp, select);
}

// Callers use this before showing an item that the search might hide. They must rebuild the tree
// themselves afterwards.
void clear_search(ProfilePanelState *st, dlgparam *dp)
{
    if (!*st->search_text)
        return;
    mem_free(st->search_text);
    // The stored text is emptied before the box is, so the change event finds both equal and does
    // not start another rebuild.
    st->search_text = str_dup("");
    if (st->search)
        dlg_editbox_set(st->search, dp, "");
}

// Opens the folders above an item but not the item itself, so that its row can be seen after the
// next rebuild.
void expand_ancestors(ProfilePanelState *st, int id)
{
    SessionTreeEntry *e = sesstree_find(st->sesstree, id);
    // The step limit ends the walk even if the parent links form a loop.
    for (int steps = 0; e && e->parent_id && steps < 1000; steps++) {
        e = sesstree_find(st->sesstree, e->parent_id);
        if (e)
            e->expanded = true;
    }
}

// Chooses where new items go: into the selected folder, beside the selected profile, or at the top
// level (0) when neither is selected.
int target_folder(ProfilePanelState *st, dlgparam *dp)
{
    SessionTreeEntry *e = entry_of(st, selected_item(st, dp));
    if (!e)
        return 0;
    return e->is_folder ? e->id : e->parent_id;
}

// The first readable profile directly in the folder, or null.
const char *folder_first_profile(ProfilePanelState *st, int folder)
{
    int n;
    int *kids = sesstree_children(st->sesstree, folder, &n);
    const char *path = nullptr;
    for (int i = 0; i < n && !path; i++) {
        SessionTreeEntry *e = sesstree_find(st->sesstree, kids[i]);
        if (e && !e->is_folder && !e->unreadable)
            path = e->path;
    }
    mem_free(kids);
    // The path is borrowed from the tree entry, not from the freed id array, so it must not be
    // freed or kept past a change to that entry.
    return path;
}

// Suggests a directory by taking that of the folder's first readable profile. The caller frees the
// result, which is empty when there is nothing to go by.
char *folder_file_hint(ProfilePanelState *st, int folder)
{
    const char *path = folder_first_profile(st, folder);
    if (!path)
        return str_dup("");
    const char *slash = nullptr;
    for (const char *p = path; *p; p++)
        if (*p == '\\' || *p == '/')
            slash = p;
    // The slash is kept: for "C:\work\a.vantu" the last one is at offset 7, so 8 characters,
    // "C:\work\", are copied.
    return slash ? ptrlen_to_str(ptrlen_make(path, static_cast<size_t>(slash - path + 1)))
                 : str_dup("");
}

// Creates a folder under a free name and starts editing its label at once. The search is cleared
// first, as the new name would probably not match it.
void new_folder(ProfilePanelState *st, dlgparam *dp, int parent)
{
    clear_search(st, dp);
    char *name = str_dup("New folder");
    // Tries "New folder", then "New folder (2)", "New folder (3)" and so on until nothing in the
    // parent clashes. The final 0 means that no existing item is exempt from the check.
    for (int k = 2; sesstree_name_clash(st->sesstree, parent, name, 0); k++) {
        mem_free(name);
        name = str_printf("New folder (%d)", k);
    }
    int id = sesstree_add_folder(st->sesstree, parent, name);
    mem_free(name);
    expand_ancestors(st, id);
    save_tree(st, dp, true);
    // The row must exist before its label can be edited, so the rebuild comes first.
    refresh_tree(st, dp, id);
    dlg_tree_edit(st->tree, dp, id);
}

// Folders are edited in place, with rename_done finishing the job. Profiles take their name from
// the file, so they get an explanation instead.
void rename_item(ProfilePanelState *st, dlgparam *dp, int id)
{
    SessionTreeEntry *e = entry_of(st, id);
    if (!e) {
        dlg_beep(dp);
        return;
    }
    if (e->is_folder)
        dlg_tree_edit(st->tree, dp, id);
    else
        dlg_error_msg(dp,
                      "The name of a session profile is the name of its file.\n\nTo give it a "
                      "different name, save it with \"Save as...\" under the new name and "
                      "remove the old one.");
}

// Handles the end of an in-place label edit. Both refusals and success end in a rebuild, which
// puts the stored name back on the row if the new one was turned down.
void rename_done(ProfilePanelState *st, dlgparam *dp, int id)
{
    SessionTreeEntry *e = entry_of(st, id);
    char *text = dlg_tree_get_edit_text(st->tree, dp);
    if (!e || !e->is_folder || !text) {
        mem_free(text);
        return;
    }
    // Skipping leading blanks exposes a name made of nothing but spaces and tabs.
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (!*p) {
        // Passing the folder's own id keeps it from clashing with itself, so confirming an
        // unchanged name is accepted.
        dlg_error_msg(dp, "A folder name can't be empty.");
    } else if (sesstree_name_clash(st->sesstree, e->parent_id, text, id)) {
        char *msg = str_printf("There is already a folder called \"%s\" here.", p);
        dlg_error_msg(dp, msg);
        mem_free(msg);
    } else {
        sesstree_rename_folder(st->sesstree, id, text);
        save_tree(st, dp, true);
    }
    mem_free(text);
    refresh_tree(st, dp, id);
}

// Takes an item out of the list. A profile goes without a question and also leaves the recent
// list; a folder with contents needs confirmation, while an empty one does not.
void delete_item(ProfilePanelState *st, dlgparam *dp, int id)
{
    SessionTreeEntry *e = entry_of(st, id);
    if (!e) {
        dlg_beep(dp);
        return;
    }
    // Read now because the entry is gone after sesstree_delete, and its parent becomes the new
    // selection.
    int parent = e->parent_id;
    if (!e->is_folder) {
        remove_recent_profile(e->path);
    } else {
        int c = 0, p = 0;
        sesstree_count_descendants(st->sesstree, id, &c, &p);
        if (c || p) {
            char *count = c ? str_printf(" and %d subfolder%s", c, c == 1 ? "" : "s")
                            : str_dup("");
            // With one subfolder and three profiles this reads "remove the 3 session profiles and
            // 1 subfolder in it"; without subfolders the count string is empty.
            char *q = str_printf("Delete the folder \"%s\" and remove the %d session profile%s%s"
                                 " in it from the list?\n\nThe profile files themselves are not "
                                 "deleted.",
                                 e->name, p, p == 1 ? "" : "s", count);
            bool yes = dlg_ask_yesno(dp, q);
            mem_free(q);
            mem_free(count);
            if (!yes)
                return;
        }
    }
    sesstree_delete(st->sesstree, id);
    save_tree(st, dp, true);
    refresh_tree(st, dp, parent);
}

// Lets the user choose profile files and puts them in the given folder. In load mode a single
// chosen file is also loaded into the conf.
void add_files(ProfilePanelState *st, dlgparam *dp, Conf *conf, int folder, bool load_mode)
{
    // The file dialog starts from a profile already in the folder, or from the current one if the
    // folder has no readable profile.
    const char *first = folder_first_profile(st, folder);
    Filename *initial = filename_from_str(first ? first : st->current_path);
    size_t count = 0;
    Filename **files = dlg_request_files(
        dp, load_mode ? "Load Vantu session profile" : "Add Vantu session profiles", initial,
        FILTER_SESSION_FILES, &count);
    filename_free(initial);
    // A null array means that nothing was chosen.
    if (!files)
        return;
    int last = 0;
    const char *last_path = nullptr;
    bool skipped = false;
    for (size_t i = 0; i < count; i++) {
        const char *path = files[i]->cpath;
        if (!is_session_profile_path(path)) {
            skipped = true;
            continue;
        }
        SessionTreeEntry *e = sesstree_find_profile(st->sesstree, path);
        // A file that is already listed keeps its place in the tree and is merely selected, so
        // choosing it again makes no duplicate.
        last = e ? e->id : sesstree_add_profile(st->sesstree, folder, path);
        // This points into files, which is why the array is freed only after the load below.
        last_path = path;
    }
    if (skipped)
        dlg_error_msg(dp, "Session profile files must have the extension .vantu.");
    // Still 0 when each chosen file had the wrong extension, in which case the tree is left alone.
    if (last) {
        clear_search(st, dp);
        expand_ancestors(st, last);
        save_tree(st, dp, true);
        // Several files chosen at once are added without loading one, since there is no telling
        // which was meant.
        if (load_mode && count == 1)
            profile_panel_load(st, dp, conf, last_path, true);
        refresh_tree(st, dp, last);
    }
    for (size_t i = 0; i < count; i++)
        filename_free(files[i]);
    mem_free(files);
}

// Sets the stored flag on a folder and on the folders below it. Id 0 and the default-settings row
// both stand for the top level, which has no flag of its own. The caller saves and rebuilds.
void set_expanded_all(ProfilePanelState *st, int id, bool expanded)
{
    if (SessionTreeEntry *e = entry_of(st, id))
        if (e->is_folder)
            e->expanded = expanded;
    int n;
    int *kids = sesstree_children(st->sesstree, id == DEFAULT_SETTINGS_ITEM ? 0 : id, &n);
    for (int i = 0; i < n; i++) {
        SessionTreeEntry *k = sesstree_find(st->sesstree, kids[i]);
        if (k && k->is_folder)
            set_expanded_all(st, k->id, expanded);
    }
    mem_free(kids);
}

// The one profile that passes the filter, counting while fewer than two are found.
void count_matches(ProfilePanelState *st, int folder, bool show_all, int *count, int *found)
{
    int n;
    int *kids = sesstree_children(st->sesstree, folder, &n);
    // Two matches already settle that the result is not unique, so the search stops there.
    for (int i = 0; i < n && *count < 2; i++) {
        SessionTreeEntry *e = sesstree_find(st->sesstree, kids[i]);
        if (!e || !entry_visible(st, e, show_all))
            continue;
        if (e->is_folder) {
            // Uses the same show_all rule as fill_tree, so the profiles counted are those on
            // screen.
            count_matches(st, e->id, show_all || folder_matches_all(st, e), count, found);
        } else {
            (*count)++;
            *found = e->id;
        }
    }
    mem_free(kids);
}

// Gives the id of the single profile left by the search, or 0 when there are none or several, so
// Open cannot pick one of many by accident.
int count_matches_id(ProfilePanelState *st)
{
    int count = 0, found = 0;
    count_matches(st, 0, false, &count, &found);
    return count == 1 ? found : 0;
}

// Loads a profile of the tree with add-to-recent; true when it then has a destination.
bool open_entry(ProfilePanelState *st, dlgparam *dp, Conf *conf, int id)
{
    SessionTreeEntry *e = entry_of(st, id);
    if (!e || e->is_folder)
        return false;
    return profile_panel_load(st, dp, conf, e->path, true) && conf_has_destination(conf);
}

// Saves the conf under a name found in one of three ways: the default settings when their row is
// selected and no path is current, the current profile file, or a file the user picks. Save as
// goes straight to the file dialog.
void save_profile(ProfilePanelState *st, dlgparam *dp, Conf *conf, bool save_as)
{
    char *name = nullptr;
    if (!save_as && !*st->current_path && selected_item(st, dp) == DEFAULT_SETTINGS_ITEM) {
        name = str_dup("");
    } else if (!save_as && is_session_profile_path(st->current_path)) {
        name = str_dup(st->current_path);
    } else {
        char *dir = folder_file_hint(st, target_folder(st, dp));
        // The proposal is the current profile if there is one, otherwise the host name inside the
        // directory suggested by the target folder.
        char *proposal = profile_panel_proposed_name(st->current_path,
                                                     conf_get_str(conf, CONF_HostName), dir);
        mem_free(dir);
        Filename *initial = filename_from_str(proposal);
        mem_free(proposal);
        Filename *chosen = dlg_request_file(dp, "Save Vantu session profile", initial, true,
                                            FILTER_SESSION_FILES);
        filename_free(initial);
        if (!chosen)
            return;
        // A name without the profile extension gets it appended, so "work" becomes "work.vantu".
        // The null is cast because str_concat needs a pointer to end its argument list.
        name = is_session_profile_path(chosen->cpath)
                   ? str_dup(chosen->cpath)
                   : str_concat(chosen->cpath, ".vantu", static_cast<const char *>(nullptr));
        filename_free(chosen);
    }
    char *err = save_settings(name, conf);
    // On failure the function stops here, leaving current_path and the tree as they were.
    if (err) {
        dlg_error_msg(dp, err);
        mem_free(err);
        mem_free(name);
        return;
    }
    set_current(st, name);
    int select = 0;
    if (is_session_profile_path(name)) {
        clear_search(st, dp);
        // A file that is already listed is reread, since its host may have changed with the save.
        // A new one is added only if there is a tree, so saving during a session does not extend
        // the list.
        if (SessionTreeEntry *e = sesstree_find_profile(st->sesstree, name)) {
            sesstree_refresh_profile(st->sesstree, e->id);
            select = e->id;
        } else if (st->tree) {
            select = sesstree_add_profile(st->sesstree, target_folder(st, dp), name);
            expand_ancestors(st, select);
            save_tree(st, dp, true);
        }
    }
    refresh_tree(st, dp, select);
    // The status line exists only during a session, where it is the sole place that shows the new
    // path.
    if (st->status) {
        char *text = profile_status_text(st);
        dlg_text_set(st->status, dp, text);
        mem_free(text);
    }
    mem_free(name);
}

// Selecting a row loads it without entering it in the recent list; that is left to opening it.
// Folders load nothing.
void selection_changed(ProfilePanelState *st, dlgparam *dp, Conf *conf)
{
    int id = selected_item(st, dp);
    if (!id)
        return;
    if (id == DEFAULT_SETTINGS_ITEM) {
        profile_panel_load(st, dp, conf, DEFAULT_SETTINGS_NAME, false);
        return;
    }
    SessionTreeEntry *e = entry_of(st, id);
    if (!e || e->is_folder)
        return;
    // The file may have come back since it was last checked, so it is looked at again. If it is
    // readable now, the rebuild removes the "(file not found)" label.
    if (e->unreadable) {
        sesstree_refresh_profile(st->sesstree, id);
        if (e->unreadable)
            return;
        refresh_tree(st, dp, id);
    }
    // A failed load refreshes the tree entry, so the path is copied instead of being borrowed from
    // it.
    char *path = str_dup(e->path);
    profile_panel_load(st, dp, conf, path, false);
    mem_free(path);
}

// Handles an action on a row. The default settings are loaded but the dialog stays open, and a
// profile closes it only when it loads and names a destination.
void tree_action(ProfilePanelState *st, dlgparam *dp, Conf *conf)
{
    int id = selected_item(st, dp);
    if (id == DEFAULT_SETTINGS_ITEM) {
        profile_panel_load(st, dp, conf, DEFAULT_SETTINGS_NAME, true);
        return;
    }
    SessionTreeEntry *e = entry_of(st, id);
    if (!e) {
        dlg_beep(dp);
        return;
    }
    if (e->is_folder)
        return;
    if (open_entry(st, dp, conf, id))
        dlg_end(dp, 1);
}

// Moves an item to where it was dropped. A drop on a profile means the folder holding it, and a
// drop on no entry or on the default row means the top level. A drop into the folder it is already
// in changes nothing.
void tree_drop(ProfilePanelState *st, dlgparam *dp, int item, int target)
{
    SessionTreeEntry *e = entry_of(st, item);
    if (!e)
        return;
    SessionTreeEntry *t = entry_of(st, target);
    int dest = !t ? 0 : t->is_folder ? t->id : t->parent_id;
    if (dest == e->parent_id)
        return;
    if (e->is_folder) {
        // Moving a folder below itself would cut the branch off from the top level. The test is
        // skipped for dest 0, which lies below nothing.
        if (dest && sesstree_is_ancestor(st->sesstree, dest, e->id)) {
            dlg_error_msg(dp, "A folder can't be moved into itself.");
            return;
        }
        // Only folders are checked for a name clash; profiles may share a name, as they are told
        // apart by path.
        if (sesstree_name_clash(st->sesstree, dest, e->name, e->id)) {
            char *msg = str_printf("There is already a folder called \"%s\" there.", e->name);
            dlg_error_msg(dp, msg);
            mem_free(msg);
            return;
        }
    }
    sesstree_move(st->sesstree, item, dest);
    expand_ancestors(st, item);
    save_tree(st, dp, true);
    refresh_tree(st, dp, item);
}

// Shows one of three menus, for a profile, a folder or the empty area, and carries out the choice.
// The returned index counts the blank separator rows too, so the case numbers must be changed
// together with the row arrays.
void context_menu(ProfilePanelState *st, dlgparam *dp, Conf *conf, int x)
{
    SessionTreeEntry *e = entry_of(st, x);
    int t = !e ? 0 : e->is_folder ? e->id : e->parent_id;
    if (e && !e->is_folder) {
        const char *rows[] = {e->unreadable ? "-Open" : "Open", "Remove from list", "",
                              "New folder", "Add profiles..."};
        switch (dlg_tree_popup_menu(st->tree, dp, x, rows, 5)) {
        case 0:
            // The row is checked again here, so an unreadable profile is not opened even if its
            // entry is chosen.
            if (!e->unreadable) {
                char *path = str_dup(e->path);
                bool loaded = profile_panel_load(st, dp, conf, path, true);
                mem_free(path);
                if (loaded && conf_has_destination(conf))
                    dlg_end(dp, 1);
                else if (loaded)
                    dlg_beep(dp);
            }
            break;
        case 1:
            delete_item(st, dp, x);
            break;
        case 3:
            new_folder(st, dp, t);
            break;
        case 4:
            add_files(st, dp, conf, t, false);
            break;
        }
    } else if (e) {
        const char *rows[] = {"New subfolder", "Rename",       "Delete folder", "",
                              "Add profiles...", "",            "Expand all",    "Collapse all"};
        int r = dlg_tree_popup_menu(st->tree, dp, x, rows, 8);
        switch (r) {
        case 0:
            new_folder(st, dp, x);
            break;
        case 1:
            rename_item(st, dp, x);
            break;
        case 2:
            delete_item(st, dp, x);
            break;
        case 4:
            add_files(st, dp, conf, t, false);
            break;
        case 6:
        case 7:
            // Row 6 expands and row 7 collapses, so the comparison yields the flag directly.
            set_expanded_all(st, x, r == 6);
            save_tree(st, dp, false);
            refresh_tree(st, dp, x);
            break;
        }
    } else {
        const char *rows[] = {"New folder", "Add profiles...", "", "Expand all", "Collapse all"};
        int r = dlg_tree_popup_menu(st->tree, dp, x, rows, 5);
        switch (r) {
        case 0:
            new_folder(st, dp, t);
            break;
        case 1:
            add_files(st, dp, conf, t, false);
            break;
        case 3:
        case 4:
            // Starting from 0 applies the change to the whole tree; row 3 expands and row 4
            // collapses.
            set_expanded_all(st, 0, r == 3);
            save_tree(st, dp, false);
            refresh_tree(st, dp, x);
            break;
        }
    }
}

// Closes the dialog with result 1 when there is something to open. During a session it just
// applies the settings; otherwise a destination already in the conf wins over the selection in the
// tree.
void open_button(ProfilePanelState *st, dlgparam *dp, Conf *conf)
{
    if (st->midsession) {
        dlg_end(dp, 1);
        return;
    }
    if (conf_has_destination(conf)) {
        if (is_session_profile_path(st->current_path))
            add_recent_profile(st->current_path);
        dlg_end(dp, 1);
        return;
    }
    // Pressing the button moves the focus, so the previously focused control shows what the user
    // meant: the selected tree row, or the single match of a search. In other cases id stays 0,
    // open_entry fails and the dialog beeps.
    control *before = dlg_last_focused(st->open, dp);
    int id = 0;
    if (before && before == st->tree)
        id = selected_item(st, dp);
    else if (before && before == st->search && *st->search_text)
        id = count_matches_id(st);
    if (open_entry(st, dp, conf, id))
        dlg_end(dp, 1);
    else
        dlg_beep(dp);
}

}  // namespace

// Returns a file name to propose, which the caller frees. A current profile path is reused as it
// is; otherwise the name is built from the directory, the host and the extension.
char *profile_panel_proposed_name(const char *current, const char *host, const char *dir)
{
    if (current && is_session_profile_path(current))
        return str_dup(current);
    strbuf *sb = strbuf_new();
    put_data_ptrlen(sb, ptrlen_of(dir ? dir : ""));
    // Characters that Windows does not allow in file names become underscores, so host "a:b"
    // without a directory gives "a_b.vantu". The directory was added before this loop and keeps
    // its slashes. A null or empty host gives "session.vantu".
    for (const char *p = host && *host ? host : "session"; *p; p++)
        put_byte(sb, std::strchr("\\/:*?\"<>|", *p) ? '_' : static_cast<unsigned char>(*p));
    put_data_ptrlen(sb, ptrlen_of(".vantu"));
    return strbuf_release_text(sb);
}

char *profile_status_text(ProfilePanelState *st)
{
    if (is_session_profile_path(st->current_path))
        return str_printf("Profile: %s", st->current_path);
    return str_dup("Not saved in a profile file yet.");
}

// Clean-up callback registered with the controlbox allocation, so it frees the state block as well
// as what it owns.
void profile_panel_state_free(void *p)
{
    auto *st = static_cast<ProfilePanelState *>(p);
    if (st->sesstree)
        sesstree_free(st->sesstree);
    mem_free(st->search_text);
    mem_free(st->current_path);
    mem_free(st);
}

// Loads a profile or the default settings into conf and refreshes the dialog. The settings are
// read into a separate Conf first, so a profile that can't be read leaves the user's current
// values alone.
bool profile_panel_load(ProfilePanelState *st, dlgparam *dp, Conf *conf, const char *name,
                        bool add_to_recent)
{
    // The name may point at a tree entry or at current_path, both of which can be replaced further
    // down.
    char *copy = str_dup(name);
    Conf *loaded = conf_new();
    bool ok = load_settings_to_recent(copy, loaded, add_to_recent);
    // Failure counts only for a profile file. Other names, such as the default settings, go on
    // with whatever the loader left in the new Conf.
    if (ok || !is_session_profile_path(copy)) {
        conf_copy_into(conf, loaded);
        conf_destroy(loaded);
        // The default settings are recorded as an empty path, the form that the other functions
        // test for.
        set_current(st, std::strcmp(copy, DEFAULT_SETTINGS_NAME) ? copy : "");
        mem_free(copy);
        // A null control asks for a refresh of the whole dialog, since the loaded values can
        // affect each panel.
        dlg_refresh(nullptr, dp);
        return true;
    }
    conf_destroy(loaded);
    char *msg = str_printf("Unable to read session profile file\n%s", copy);
    dlg_error_msg(dp, msg);
    mem_free(msg);
    // If the missing file is in the list, its entry is checked again and the row redrawn to show
    // its new state.
    if (SessionTreeEntry *e = sesstree_find_profile(st->sesstree, copy)) {
        sesstree_refresh_profile(st->sesstree, e->id);
        refresh_tree(st, dp, e->id);
    }
    mem_free(copy);
    return false;
}

// Receives the events of the panel's controls and tells them apart by pointer. Controls that were
// not built are null in the state, so they never match.
void profile_panel_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    ProfilePanelState *st = state_of(ctrl);
    Conf *conf = static_cast<Conf *>(data);

    if (ctrl == st->tree) {
        int item = 0, value = 0;
        switch (event) {
        case EVENT_REFRESH:
            // Each load refreshes the whole dialog. Filling the tree only the first time keeps
            // those refreshes from rebuilding it while the user moves through the rows.
            if (!st->tree_filled) {
                st->tree_filled = true;
                refresh_tree(st, dp, 0);
            }
            break;
        case EVENT_SELCHANGE:
            selection_changed(st, dp, conf);
            break;
        case EVENT_ACTION:
            tree_action(st, dp, conf);
            break;
        case EVENT_TREE_MENU:
            dlg_tree_get_event(ctrl, dp, &item, &value);
            context_menu(st, dp, conf, item);
            break;
        case EVENT_TREE_DROP:
            dlg_tree_get_event(ctrl, dp, &item, &value);
            tree_drop(st, dp, item, value);
            break;
        case EVENT_TREE_RENAME:
            dlg_tree_get_event(ctrl, dp, &item, &value);
            rename_done(st, dp, item);
            break;
        case EVENT_TREE_EXPAND: {
            dlg_tree_get_event(ctrl, dp, &item, &value);
            SessionTreeEntry *e = entry_of(st, item);
            // During a search the folders are opened by the filter and not by the user, so the
            // change is not stored. Comparing with the stored flag avoids saving when nothing
            // changed.
            if (e && e->is_folder && !*st->search_text && e->expanded != (value != 0)) {
                e->expanded = value != 0;
                save_tree(st, dp, false);
            }
            break;
        }
        case EVENT_TREE_KEY:
            dlg_tree_get_event(ctrl, dp, &item, &value);
            // The rename and delete keys act on the selected row, not on the item reported with
            // the event.
            if (value == 'R')
                rename_item(st, dp, selected_item(st, dp));
            else if (value == 'D')
                delete_item(st, dp, selected_item(st, dp));
            break;
        }
        return;
    }
    if (ctrl == st->search) {
        if (event == EVENT_REFRESH) {
            dlg_editbox_set(ctrl, dp, st->search_text);
        } else if (event == EVENT_VALCHANGE) {
            char *text = dlg_editbox_get(ctrl, dp);
            // Setting the box from code can raise this event too; comparing first avoids a rebuild
            // when the text is the same. The new string is either kept as search_text or freed.
            if (std::strcmp(text, st->search_text)) {
                mem_free(st->search_text);
                st->search_text = text;
                refresh_tree(st, dp, 0);
            } else {
                mem_free(text);
            }
        }
        return;
    }
    if (ctrl == st->status) {
        if (event == EVENT_REFRESH) {
            char *text = profile_status_text(st);
            dlg_text_set(ctrl, dp, text);
            mem_free(text);
        }
        return;
    }
    if (event != EVENT_ACTION)
        return;
    if (ctrl == st->load)
        add_files(st, dp, conf, target_folder(st, dp), true);
    else if (ctrl == st->save || ctrl == st->saveas)
        save_profile(st, dp, conf, ctrl == st->saveas);
    else if (ctrl == st->remove)
        delete_item(st, dp, selected_item(st, dp));
    else if (ctrl == st->newfolder)
        new_folder(st, dp, target_folder(st, dp));
    else if (ctrl == st->rename)
        rename_item(st, dp, selected_item(st, dp));
    else if (ctrl == st->open)
        open_button(st, dp, conf);
    else if (ctrl == st->cancel)
        dlg_end(dp, 0);
}

// Creates the state and the controls. During a session the tree, the search and the list buttons
// are left out, and a status line with the two save buttons takes their place.
void profile_panel_build(controlbox *b, bool midsession)
{
    auto *st = static_cast<ProfilePanelState *>(
        ctrl_box_alloc_with_free(b, sizeof(ProfilePanelState), profile_panel_state_free));
    // The helpers test the control pointers for null to learn which form was built, so the block
    // has to start zeroed.
    std::memset(st, 0, sizeof *st);
    st->midsession = midsession;
    st->search_text = str_dup("");
    st->current_path = str_dup(get_current_profile_path());
    st->sesstree = sesstree_load();
    intorptr ctx = ctrl_ctx_ptr(st);

    controlset *s = ctrl_getset(b, "", "", "");
    ctrl_columns(s, 5, 20, 20, 20, 20, 20);
    st->open = ctrl_pushbutton(s, midsession ? "Apply" : "Open", midsession ? 'a' : 'o', nullptr,
                               profile_panel_handler, ctx);
    st->open->button.isdefault = true;
    st->open->column = 3;
    st->cancel = ctrl_pushbutton(s, "Cancel", 'c', nullptr, profile_panel_handler, ctx);
    st->cancel->button.iscancel = true;
    st->cancel->column = 4;

    const char *help = "config-saving";
    s = ctrl_getset(b, "Session", "savedsessions",
                    midsession ? "Save current settings" : "Session profiles (.vantu)");
    if (!midsession) {
        st->search = ctrl_editbox(s, "Search:", 0, 78, help, profile_panel_handler, ctx,
                                  ctrl_ctx_ptr(nullptr));
        st->tree = ctrl_tree(s, nullptr, 0, help, profile_panel_handler, ctx);
        st->tree->tree.height = 30;
        st->tree->tree.draggable = true;
        ctrl_columns(s, 2, 50, 50);
        st->load = ctrl_pushbutton(s, "Load...", 0, help, profile_panel_handler, ctx);
        st->load->column = 0;
        st->save = ctrl_pushbutton(s, "Save", 0, help, profile_panel_handler, ctx);
        st->save->column = 1;
        st->saveas = ctrl_pushbutton(s, "Save as...", 0, help, profile_panel_handler, ctx);
        st->saveas->column = 0;
        st->remove = ctrl_pushbutton(s, "Remove", 0, help, profile_panel_handler, ctx);
        st->remove->column = 1;
        st->newfolder = ctrl_pushbutton(s, "New folder", 0, help, profile_panel_handler, ctx);
        st->newfolder->column = 0;
        st->rename = ctrl_pushbutton(s, "Rename", 0, help, profile_panel_handler, ctx);
        st->rename->column = 1;
        ctrl_columns(s, 1, 100);
    } else {
        st->status = ctrl_text(s, "", help);
        st->status->text.wrap = false;
        // ctrl_text is given no handler or context, so both are set by hand; without them the
        // status line would not be filled on refresh.
        st->status->handler = profile_panel_handler;
        st->status->context = ctx;
        ctrl_columns(s, 4, 25, 25, 25, 25);
        st->save = ctrl_pushbutton(s, "Save", 0, help, profile_panel_handler, ctx);
        st->save->column = 2;
        st->saveas = ctrl_pushbutton(s, "Save as...", 0, help, profile_panel_handler, ctx);
        st->saveas->column = 3;
        ctrl_columns(s, 1, 100);
    }

    // The set belongs before the Session panel's other options.
    int mine = -1, other = -1;
    // Finds the positions of this set and of the first "otheropts" set on the Session panel. Sets
    // without a box name are skipped before the name is compared.
    for (size_t i = 0; i < b->nctrlsets; i++) {
        controlset *cs = b->ctrlsets[i];
        if (std::strcmp(cs->pathname, "Session") || !cs->boxname)
            continue;
        if (cs == s)
            mine = static_cast<int>(i);
        else if (!std::strcmp(cs->boxname, "otheropts") && other < 0)
            other = static_cast<int>(i);
    }
    // Moves this set in front while keeping the order of the others. With other at 2 and mine at
    // 5, entries 4, 3 and 2 move up one place and s goes into 2. Nothing happens if there is no
    // such set or this one already precedes it.
    if (mine > other && other >= 0) {
        for (int i = mine; i > other; i--)
            b->ctrlsets[i] = b->ctrlsets[i - 1];
        b->ctrlsets[other] = s;
    }
}
