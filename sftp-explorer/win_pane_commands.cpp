// What the user does in a file pane: the commands, keys and context menu, navigation, the
// address box, copy path, delete, new folder, rename by label editing and transfers.
#include "sftp-explorer/win_explorer.h"

#include <shellapi.h>

#include "sftp-explorer/pane_rules.h"
#include "sftp-explorer/transfer.h"
#include "sftp-explorer/explorer_dialogs.h"
#include "sftp-explorer/win_explorer_start.h"
#include "sftp-explorer/worker_core.h"

namespace {

// The longest local path accepted, in characters without the terminating NUL.
constexpr size_t LOCAL_PATH_MAX = 519;

// One line of the context menu for both panes. A null text leaves the command out of that pane's
// menu.
struct MenuItem {
    int offset;  // -1: separator
    const wchar_t *local_text, *remote_text;
};

constexpr MenuItem menu_items[] = {
    {.offset = PANE_OPEN, .local_text = L"&Open", .remote_text = nullptr},
    {.offset = PANE_TRANSFER, .local_text = L"&Upload\tDouble-click", .remote_text = L"&Download\tDouble-click"},
    {.offset = -1, .local_text = nullptr, .remote_text = nullptr},
    {.offset = PANE_NEW_FOLDER, .local_text = L"&New folder...\tF7", .remote_text = L"&New folder...\tF7"},
    {.offset = PANE_RENAME, .local_text = L"Re&name\tF2", .remote_text = L"Re&name\tF2"},
    {.offset = PANE_DELETE, .local_text = L"&Delete\tDel", .remote_text = L"&Delete\tDel"},
    {.offset = PANE_PERMISSIONS, .local_text = nullptr, .remote_text = L"&Permissions...\tAlt+Enter"},
    {.offset = -1, .local_text = nullptr, .remote_text = nullptr},
    {.offset = PANE_COPY_PATH, .local_text = L"&Copy path", .remote_text = L"&Copy path"},
    {.offset = PANE_SELECT_ALL, .local_text = L"Select &all\tCtrl+A", .remote_text = L"Select &all\tCtrl+A"},
    {.offset = PANE_REFRESH, .local_text = L"&Refresh\tF5", .remote_text = L"&Refresh\tF5"},
};

// An empty folder in the local pane stands for the list of drives, where deleting, renaming,
// creating and uploading make no sense.
bool on_drive_list(const Pane *pane)
{
    return !pane->is_remote && pane->folder.empty();
}

// Remote paths are joined from the name as the server gave it and converted afterwards, whereas
// local ones use the displayed name.
std::u16string entry_path(const Pane *pane, const PaneEntry &e)
{
    return pane->is_remote ? utf8_to_wide(remote_join(pane->path, e.remote_name))
                           : local_join(pane->folder, e.display_name);
}

// One selected file and nothing else.
bool one_file_selected(Pane *pane)
{
    std::vector<int> sel = pane_selection(pane);
    return sel.size() == 1 && !pane->entries[sel[0]].is_folder;
}

void select_all(Pane *pane)
{
    int n = ListView_GetItemCount(pane->list);
    // Row -1 applies the state to every row at once; the row for the parent folder is then taken
    // out again so that no command acts on it.
    ListView_SetItemState(pane->list, -1, LVIS_SELECTED, LVIS_SELECTED);
    if (pane->has_parent_row && n > 0)
        ListView_SetItemState(pane->list, 0, 0, LVIS_SELECTED);
}

// Copies one full path per line with no line break after the last. With nothing selected it copies
// the path of the folder shown.
void copy_path(Pane *pane)
{
    std::vector<int> sel = pane_selection(pane);
    std::u16string text;
    if (sel.empty())
        text = pane->is_remote ? utf8_to_wide(pane->path) : pane->folder;
    for (size_t k = 0; k < sel.size(); k++) {
        if (k)
            text += u"\r\n";
        text += entry_path(pane, pane->entries[sel[k]]);
    }
    explorer_clipboard_text(text);
}

// Opens the folder above and asks for the folder just left to be selected there. At the top, where
// there is no parent, nothing happens.
void go_parent(Pane *pane)
{
    if (pane->is_remote) {
        std::string parent, select;
        if (!pane->has_path || !pane_remote_parent(pane->path, &parent, &select))
            return;
        // Stored before navigating, because the selection is made when the new listing is taken
        // in.
        pane->select_after = utf8_to_wide(select);
        pane->has_select_after = true;
        remote_navigate(parent);
        return;
    }
    std::u16string parent, select;
    if (!pane->has_folder || !pane_local_parent(pane->folder, &parent, &select))
        return;
    pane->select_after = select;
    pane->has_select_after = true;
    local_navigate(parent);
}

void delete_local(Pane *pane, const std::vector<int> &sel)
{
    std::u16string from;
    // SHFileOperationW wants each path closed by a NUL and the whole list by one more, as in C:\a
    // NUL C:\b NUL NUL. Without the last one it would read on past the end.
    for (int i : sel)
        from += entry_path(pane, pane->entries[i]) + u'\0';
    from += u'\0';
    SHFILEOPSTRUCTW op{};
    op.hwnd = ex.window;
    op.wFunc = FO_DELETE;
    op.pFrom = wc(from);
    // Sends the items to the recycle bin where possible. No flag silences the shell's own
    // questions, so there is no box of ours before it.
    op.fFlags = FOF_ALLOWUNDO;
    // A cancelled operation can still return 0, so the abort flag is tested as well before the log
    // reports a deletion.
    if (SHFileOperationW(&op) == 0 && !op.fAnyOperationsAborted) {
        unsigned n = static_cast<unsigned>(sel.size());
        explorer_log_printf(LOG_INFO, u"Deleted %u local item%ls (moved to the recycle bin)", n,
                            n == 1 ? L"" : L"s");
    }
    // Read again even after a failure or a cancel, since some of the items may already be gone.
    pane_read_local(pane, pane->folder, true);
}

// Asks first, with No as the default button, then queues one job for the whole selection.
void delete_remote(Pane *pane, const std::vector<int> &sel)
{
    if (!require_connection())
        return;
    int answer;
    if (sel.size() == 1) {
        const PaneEntry &e = pane->entries[sel[0]];
        // A link to a folder is deleted as a link, so it gets neither the warning about contents
        // nor the folder flag in the job.
        bool folder = e.is_folder && !e.is_link;
        answer = show_box(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2,
                          u"Delete %ls \"%ls\" on the server?%ls", folder ? L"the folder" : L"",
                          wc(e.display_name),
                          folder ? L"\n\nEverything in it will be deleted too." : L"");
    } else {
        answer = show_box(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2,
                          u"Delete these %u items on the server?\n\nFolders are deleted with "
                          u"everything in them.",
                          static_cast<unsigned>(sel.size()));
    }
    if (answer != IDYES)
        return;
    Job *job = job_new(JOB_DELETE);
    job->remote_folder = pane->path;
    for (int i : sel) {
        const PaneEntry &e = pane->entries[i];
        job_add_item(job, e.remote_name.c_str(), nullptr, e.is_folder && !e.is_link);
    }
    job->refresh_remote_after = true;
    progress_show();
    // From here on the job is no longer ours; on_job_done frees it after the worker has finished,
    // so it must not be used after this call.
    job_enqueue(job);
}

void delete_selection(Pane *pane)
{
    std::vector<int> sel = pane_selection(pane);
    if (sel.empty())
        return;
    if (pane->is_remote)
        delete_remote(pane, sel);
    else if (!on_drive_list(pane))
        delete_local(pane, sel);
}

void new_folder(Pane *pane)
{
    // The remote pane needs a listed path and a live connection; the local one needs a folder that
    // is not the list of drives. The path is tested first, so the connection box does not appear
    // without one.
    if (pane->is_remote ? !pane->has_path || !require_connection()
                        : !pane->has_folder || on_drive_list(pane))
        return;
    PromptDialog ask;
    ask.caption = u"New folder";
    ask.prompts.push_back(PromptDialogItem{.text = u"Name of the new folder:", .hidden = false,
                                           .answer = u"New folder"});
    if (!prompt_dialog_run(ex.window, &ask))
        return;
    std::u16string name = ask.prompts[0].answer;
    if (!pane_valid_name(name, pane->is_remote)) {
        show_error(u"\"%ls\" is not a valid folder name.", wc(name));
        return;
    }
    if (pane->is_remote) {
        Job *job = job_new(JOB_MKDIR);
        job->remote_folder = pane->path;
        job->name = wide_to_utf8(name);
        job->refresh_remote_after = true;
        // The new folder is selected when the refreshed listing arrives, so the name has to be
        // noted before the job is queued.
        pane->select_after = name;
        pane->has_select_after = true;
        job_enqueue(job);
        return;
    }
    std::u16string path = local_join(pane->folder, name);
    if (!CreateDirectoryW(wc(path), nullptr)) {
        show_error(u"Cannot create folder %ls:\n%ls", wc(path),
                   wc(system_error_text(GetLastError())));
        return;
    }
    explorer_log_printf(LOG_INFO, u"Created folder %ls", wc(path));
    pane->select_after = name;
    pane->has_select_after = true;
    pane_read_local(pane, pane->folder, true);
}

// Prefers the focused row. If that row is not selected, the first selected one is used, so the
// rename never hits a row the user has left.
void rename_start(Pane *pane)
{
    int row = ListView_GetNextItem(pane->list, -1, LVNI_FOCUSED);
    if (row < 0 || !(ListView_GetItemState(pane->list, row, LVIS_SELECTED) & LVIS_SELECTED))
        row = ListView_GetNextItem(pane->list, -1, LVNI_SELECTED);
    if (row < 0 || pane_row_entry(pane, row) < 0)
        return;
    // The list view accepts label editing only while it has the focus, which may still be on a
    // toolbar or the address box.
    SetFocus(pane->list);
    ListView_EditLabel(pane->list, row);
}

// A file opens with its default program and with the pane's folder as the working folder; a
// folder, a drive or the parent row goes to pane_activate.
void open_local(Pane *pane)
{
    int row = ListView_GetNextItem(pane->list, -1, LVNI_FOCUSED);
    int i = row < 0 ? -1 : pane_row_entry(pane, row);
    if (i >= 0 && !pane->entries[i].is_folder && !on_drive_list(pane)) {
        std::u16string path = local_join(pane->folder, pane->entries[i].display_name);
        ShellExecuteW(ex.window, nullptr, wc(path), nullptr, wc(pane->folder), SW_SHOWNORMAL);
        return;
    }
    if (row >= 0)
        pane_activate(pane, row);
}

// The permissions dialog for the remote selection; its job when it changes anything.
void edit_permissions(Pane *pane)
{
    std::vector<int> sel = pane_selection(pane);
    if (sel.empty() || !pane->has_path || !require_connection())
        return;
    std::vector<ListingEntry> items;
    for (int i : sel) {
        const PaneEntry &e = pane->entries[i];
        items.push_back(ListingEntry{.name = e.remote_name, .wide_name = e.display_name,
                                     .size = e.size, .mtime = 0, .permissions = e.permissions,
                                     .has_size = e.has_size, .has_mtime = false,
                                     .has_permissions = e.has_permissions,
                                     .is_folder = e.is_folder, .is_link = e.is_link});
    }
    // Collected in a second pass, because items may move its elements while it grows and would
    // leave earlier pointers dangling.
    std::vector<const ListingEntry *> pointers;
    for (const ListingEntry &l : items)
        pointers.push_back(&l);
    // A null result means that there is nothing to do; otherwise the dialog has already built the
    // job.
    Job *job = permissions_dialog(ex.window, pane->path, pointers.data(), pointers.size());
    if (!job)
        return;
    progress_show();
    job_enqueue(job);
}

}  // namespace

// Where the toolbar and menu commands, the list keys and Alt+Enter meet. The offset is the
// command's identifier without the pane's base, and an unknown one is ignored.
void pane_command(Pane *pane, int offset)
{
    switch (offset) {
      // The null argument means the folder shown in the other pane.
      case PANE_TRANSFER:
        if (pane->is_remote)
            start_download(nullptr);
        else
            upload_selection(nullptr);
        break;
      case PANE_PARENT: go_parent(pane); break;
      case PANE_REFRESH:
        if (pane->is_remote)
            remote_refresh();
        else if (pane->has_folder)
            pane_read_local(pane, pane->folder, true);
        break;
      case PANE_HOME:
        if (!pane->is_remote)
            local_navigate(explorer_home_folder());
        else if (!ex.home.empty() && require_connection())
            remote_navigate(ex.home);
        break;
      case PANE_NEW_FOLDER: new_folder(pane); break;
      case PANE_RENAME: rename_start(pane); break;
      case PANE_DELETE: delete_selection(pane); break;
      case PANE_OPEN:
        if (pane->is_remote) {
            int row = ListView_GetNextItem(pane->list, -1, LVNI_FOCUSED);
            if (row >= 0)
                pane_activate(pane, row);
        } else {
            open_local(pane);
        }
        break;
      case PANE_COPY_PATH: copy_path(pane); break;
      case PANE_SELECT_ALL: select_all(pane); break;
      case PANE_PERMISSIONS:
        if (pane->is_remote)
            edit_permissions(pane);
        break;
      default: break;
    }
}

void pane_context_menu(Pane *pane, int x, int y)
{
    // The position -1, -1 means that the keyboard asked for the menu. It then opens under the
    // focused row's name, or at the list's corner if there is no such row.
    if (x == -1 && y == -1) {
        int row = ListView_GetNextItem(pane->list, -1, LVNI_FOCUSED);
        RECT r{};
        if (row >= 0 && ListView_GetItemRect(pane->list, row, &r, LVIR_LABEL)) {
            POINT pt{r.left, r.bottom};
            ClientToScreen(pane->list, &pt);
            x = pt.x;
            y = pt.y;
        } else {
            GetWindowRect(pane->list, &r);
            x = r.left;
            y = r.top;
        }
    }
    size_t selected = pane_selection(pane).size();
    bool drives = on_drive_list(pane);
    bool one_file = one_file_selected(pane);
    HMENU m = CreatePopupMenu();
    for (const MenuItem &item : menu_items) {
        if (item.offset < 0) {
            AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        const wchar_t *text = pane->is_remote ? item.remote_text : item.local_text;
        // Open is offered for a single local file; a folder is opened with a double-click or Enter
        // instead.
        if (!text || (item.offset == PANE_OPEN && (pane->is_remote || !one_file)))
            continue;
        bool grey = false;
        // Commands that fit the pane but not the selection stay visible and greyed. Renaming needs
        // exactly one item, while transfer and delete need at least one.
        switch (item.offset) {
          case PANE_TRANSFER: grey = selected == 0 || drives; break;
          case PANE_NEW_FOLDER: grey = drives; break;
          case PANE_RENAME: grey = selected != 1 || drives; break;
          case PANE_DELETE: grey = selected == 0 || drives; break;
          case PANE_PERMISSIONS: grey = selected == 0; break;
          default: break;
        }
        AppendMenuW(m, MF_STRING | (grey ? MF_GRAYED : 0), pane->base + item.offset, text);
    }
    // Shown in bold, as a double-click on a local file uploads it. The FALSE says that the item is
    // named by its identifier, not its position.
    if (!pane->is_remote && one_file)
        SetMenuDefaultItem(m, pane->base + PANE_TRANSFER, FALSE);
    // The choice comes back to the main window as WM_COMMAND, which takes the base off again and
    // calls pane_command.
    TrackPopupMenu(m, TPM_RIGHTBUTTON, x, y, 0, ex.window, nullptr);
    DestroyMenu(m);
}

// Opens a row: the parent row goes up, a folder is entered, and a file starts a transfer of the
// whole selection, not just of this row.
void pane_activate(Pane *pane, int row)
{
    if (row < 0)
        return;
    int i = pane_row_entry(pane, row);
    if (i < 0) {
        go_parent(pane);
        return;
    }
    const PaneEntry &e = pane->entries[i];
    if (e.is_folder) {
        if (pane->is_remote) {
            if (require_connection())
                remote_navigate(remote_join(pane->path, e.remote_name));
        } else {
            // In the list of drives the displayed name is already a complete path, so there is no
            // folder to join it to.
            local_navigate(on_drive_list(pane) ? e.display_name
                                               : local_join(pane->folder, e.display_name));
        }
        return;
    }
    if (pane->is_remote)
        start_download(nullptr);
    else
        upload_selection(nullptr);
}

// Resolves the typed or chosen path, checks it and reads it into the local pane. An empty path
// shows the drives. When the folder cannot be opened, the address box goes back to the folder
// still shown.
void local_navigate(const std::u16string &folder)
{
    Pane *pane = &ex.local;
    auto show_current = [&] { SetWindowTextW(pane->address, wc(pane->folder)); };
    if (folder.empty()) {
        pane_read_local(pane, folder, false);
        return;
    }
    wchar_t full[LOCAL_PATH_MAX + 1];
    DWORD n = GetFullPathNameW(wc(folder), LOCAL_PATH_MAX + 1, full, nullptr);
    // For a path that is too long the call returns the size it would need, which exceeds the
    // limit, so this one test catches both an error and an overflow.
    if (!n || n > LOCAL_PATH_MAX) {
        explorer_log_printf(LOG_ERROR, u"Invalid folder name: %ls", wc(folder));
        show_current();
        return;
    }
    std::u16string path = u16(full);
    if (path.size() > 3 && path.back() == u'\\')
        path.pop_back();
    if (!explorer_is_folder(path)) {
        explorer_log_printf(LOG_ERROR, u"No such folder: %ls", wc(path));
        show_current();
        return;
    }
    if (!pane_read_local(pane, path, false))
        show_current();
}

// Only queues a request: the pane keeps its old path and entries until the listing message
// arrives. Without a live connection it does nothing and shows no box.
void remote_navigate(const std::string &path)
{
    if (!ex.connected || ex.lost)
        return;
    Job *job = job_new(JOB_LIST);
    job->remote_folder = path;
    job_enqueue(job);
    ex.remote_loading = true;
    status_update();
}

void remote_refresh()
{
    Pane *pane = &ex.remote;
    if (!pane->has_path)
        return;
    // The selection is saved before the request because the new listing replaces the entries.
    pane_save_selection(pane);
    remote_navigate(pane->path);
}

LRESULT CALLBACK address_box_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR,
                                  DWORD_PTR data)
{
    Pane *pane = reinterpret_cast<Pane *>(data);
    // The key has already acted on WM_KEYDOWN. The character that follows is dropped, since a
    // single-line edit box beeps at it.
    if (msg == WM_CHAR && (wp == VK_RETURN || wp == VK_ESCAPE))
        return 0;
    if (msg == WM_GETDLGCODE)
        return DefSubclassProc(hwnd, msg, wp, lp) | DLGC_WANTALLKEYS;
    if (msg == WM_KEYDOWN && (wp == VK_RETURN || wp == VK_ESCAPE)) {
        int len = GetWindowTextLengthW(hwnd);
        std::wstring text(len, L'\0');
        // The count includes the terminating NUL, which lands on the one that the string already
        // holds past its end.
        GetWindowTextW(hwnd, text.data(), len + 1);
        std::u16string typed = u16(text.c_str());
        if (wp == VK_ESCAPE) {
            SetWindowTextW(hwnd, pane->is_remote ? wc(utf8_to_wide(pane->path)) : wc(pane->folder));
        } else if (!pane->is_remote) {
            // An empty local address is passed on and shows the drives, while an empty remote one
            // is ignored.
            local_navigate(typed);
        } else if (!typed.empty() && require_connection()) {
            remote_navigate(wide_to_utf8(typed));
        }
        SetFocus(pane->list);
        return 0;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

// Handles the list's shortcut keys before the list view sees them. Most go through pane_command,
// so a key and its menu item behave alike.
LRESULT CALLBACK pane_list_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR,
                                DWORD_PTR data)
{
    Pane *pane = reinterpret_cast<Pane *>(data);
    if (msg == WM_KEYDOWN) {
        bool ctrl = GetKeyState(VK_CONTROL) < 0;
        switch (wp) {
          case VK_BACK: pane_command(pane, PANE_PARENT); return 0;
          case VK_TAB: SetFocus(pane->is_remote ? ex.local.list : ex.remote.list); return 0;
          case VK_DELETE: pane_command(pane, PANE_DELETE); return 0;
          case VK_F2: pane_command(pane, PANE_RENAME); return 0;
          case VK_F5: pane_command(pane, PANE_REFRESH); return 0;
          case VK_F7: pane_command(pane, PANE_NEW_FOLDER); return 0;
          case 'A': if (ctrl) { pane_command(pane, PANE_SELECT_ALL); return 0; } break;
          case 'C': if (ctrl) { pane_command(pane, PANE_COPY_PATH); return 0; } break;
          default: break;
        }
    }
    // Drops the characters of keys handled above; 1 and 3 are what Ctrl+A and Ctrl+C produce. The
    // list view would otherwise take them as the start of a search by name.
    if (msg == WM_CHAR && (wp == VK_TAB || wp == 1 || wp == 3 || wp == VK_BACK))
        return 0;
    return DefSubclassProc(hwnd, msg, wp, lp);
}

void pane_label_edit_begin(Pane *pane, NMLVDISPINFOW *info, LRESULT *result)
{
    int i = pane_row_entry(pane, info->item.iItem);
    // A result of TRUE stops the edit before it begins, here for the parent row and for drives.
    if (i < 0 || on_drive_list(pane)) {
        *result = TRUE;
        return;
    }
    const PaneEntry &e = pane->entries[i];
    HWND edit = ListView_GetEditControl(pane->list);
    // Puts the plain name into the box, so that the user edits that and not whatever text the row
    // displays.
    SetWindowTextW(edit, wc(e.display_name));
    // Posted: the list selects the whole text once this notice returns.
    PostMessageW(edit, EM_SETSEL, 0, pane_rename_selection(e.display_name, e.is_folder));
    *result = FALSE;
}

void pane_label_edit_end(Pane *pane, NMLVDISPINFOW *info)
{
    int i = pane_row_entry(pane, info->item.iItem);
    // The text is null when the edit was cancelled. The range is tested because the pane may have
    // been read again while the box was open, leaving fewer entries.
    if (!info->item.pszText || i < 0 || i >= static_cast<int>(pane->entries.size()))
        return;
    std::u16string name = u16(info->item.pszText);
    // A copy, not a reference: the boxes below dispatch messages, and a listing that arrives
    // meanwhile can replace the pane's entries.
    PaneEntry e = pane->entries[i];
    if (name == e.display_name)
        return;
    if (!pane_valid_name(name, pane->is_remote)) {
        show_error(u"\"%ls\" is not a valid name.", wc(name));
        return;
    }
    if (pane->is_remote) {
        if (!require_connection())
            return;
        Job *job = job_new(JOB_RENAME);
        job->remote_folder = pane->path;
        job_add_item(job, e.remote_name.c_str(), nullptr, e.is_folder);
        job->name = wide_to_utf8(name);
        job->refresh_remote_after = true;
        pane->select_after = name;
        pane->has_select_after = true;
        job_enqueue(job);
        return;
    }
    std::u16string from = local_join(pane->folder, e.display_name);
    std::u16string to = local_join(pane->folder, name);
    // MoveFileW fails if the new name is taken, so a rename never overwrites another file.
    if (!MoveFileW(wc(from), wc(to))) {
        show_error(u"Cannot rename %ls:\n%ls", wc(from), wc(system_error_text(GetLastError())));
        return;
    }
    explorer_log_printf(LOG_INFO, u"Renamed %ls \u2192 %ls", wc(from), wc(to));
    pane->select_after = name;
    pane->has_select_after = true;
    pane_read_local(pane, pane->folder, true);
}

// Queues the remote selection for download into the given folder, or into the local pane's folder
// when the argument is null. Folders go in as single items marked as such.
void start_download(const std::u16string *local_folder)
{
    const std::u16string &target = local_folder ? *local_folder : ex.local.folder;
    // The list of drives has an empty folder, so it is refused here just like a pane that has no
    // folder yet.
    if (target.empty() || (!local_folder && !ex.local.has_folder)) {
        show_box(MB_OK | MB_ICONINFORMATION, u"Choose a local folder to download into first.");
        return;
    }
    if (!require_connection() || !ex.remote.has_path)
        return;
    std::vector<int> sel = pane_selection(&ex.remote);
    if (sel.empty())
        return;
    Job *job = job_new(JOB_DOWNLOAD);
    job->remote_folder = ex.remote.path;
    job->local_folder = target;
    for (int i : sel) {
        const PaneEntry &e = ex.remote.entries[i];
        job_add_item(job, e.remote_name.c_str(), nullptr, e.is_folder);
    }
    // Has on_job_done read the local pane again; that is the folder shown at that time, even if
    // the download went elsewhere.
    job->refresh_local_after = true;
    progress_show();
    job_enqueue(job);
}

// Turns the local selection into full paths for start_upload, which checks the connection and the
// destination.
void upload_selection(const std::string *remote_folder)
{
    Pane *pane = &ex.local;
    if (!pane->has_folder || on_drive_list(pane))
        return;
    std::vector<std::u16string> paths;
    for (int i : pane_selection(pane))
        paths.push_back(local_join(pane->folder, pane->entries[i].display_name));
    start_upload(paths, remote_folder);
}

// Takes full local paths, so files from outside the pane can be uploaded too. A null remote_folder
// means the folder shown in the remote pane, which must then have been listed.
void start_upload(const std::vector<std::u16string> &paths, const std::string *remote_folder)
{
    if (paths.empty() || !require_connection())
        return;
    if (!remote_folder && !ex.remote.has_path)
        return;
    Job *job = job_new(JOB_UPLOAD);
    job->remote_folder = remote_folder ? *remote_folder : ex.remote.path;
    for (const std::u16string &p : paths)
        job_add_item(job, nullptr, p.c_str(), explorer_is_folder(p));
    job->refresh_remote_after = true;
    progress_show();
    job_enqueue(job);
}
