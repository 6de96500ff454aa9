// The file panes: their controls, local folders and the drive list, remote listings, type
// names and icons, the order, the refresh that keeps the selection, and the row texts.
#include "sftp-explorer/win_explorer.h"

#include <shellapi.h>

#include <algorithm>
#include <cwctype>

#include "sftp-explorer/pane_rules.h"
#include "sftp-explorer/transfer.h"

#ifndef SORT_DIGITSASNUMBERS
// Windows headers hide this flag when they target older systems, so the value is supplied here and
// locale_compare still builds.
#define SORT_DIGITSASNUMBERS 0x00000008
#endif

namespace {

// Widths are given before scaling; pane_create passes each through ex_scale, so the table must not
// hold scaled values.
struct Column {
    const wchar_t *title;
    int width;
    int format;
};

// The position in this table is the column number used in the list, in sort_column and in
// row_text. The local pane inserts just the first four, so Permissions has to stay last.
constexpr Column columns[] = {
    {.title = L"Name", .width = 190, .format = LVCFMT_LEFT},
    {.title = L"Size", .width = 80, .format = LVCFMT_RIGHT},
    {.title = L"Type", .width = 105, .format = LVCFMT_LEFT},
    {.title = L"Date modified", .width = 112, .format = LVCFMT_LEFT},
    {.title = L"Permissions", .width = 80, .format = LVCFMT_LEFT},
};

// A null remote_text means that both panes use local_text. The first entry with an image is the
// one that shows its text on the bar.
struct ToolButton {
    int image;  // -1: separator
    // Added to the pane's base to form the command id, so the same button sends a different id
    // from each pane.
    int offset;
    const wchar_t *local_text, *remote_text;
};

// Images: 0 upload, 1 download, 2 parent, 3 refresh, 4 home, 5 new folder, 6 rename, 7 delete.
constexpr ToolButton tool_buttons[] = {
    {.image = 0, .offset = PANE_TRANSFER, .local_text = L"Upload", .remote_text = L"Download"},
    {.image = -1, .offset = 0, .local_text = nullptr, .remote_text = nullptr},
    {.image = 2, .offset = PANE_PARENT, .local_text = L"Parent folder (Backspace)", .remote_text = nullptr},
    {.image = 3, .offset = PANE_REFRESH, .local_text = L"Refresh (F5)", .remote_text = nullptr},
    {.image = 4, .offset = PANE_HOME, .local_text = L"Home folder", .remote_text = nullptr},
    {.image = -1, .offset = 0, .local_text = nullptr, .remote_text = nullptr},
    {.image = 5, .offset = PANE_NEW_FOLDER, .local_text = L"New folder (F7)", .remote_text = nullptr},
    {.image = 6, .offset = PANE_RENAME, .local_text = L"Rename (F2)", .remote_text = nullptr},
    {.image = 7, .offset = PANE_DELETE, .local_text = L"Delete (Del)", .remote_text = nullptr},
};

// One remembered shell answer. The key is an extension with its dot, an empty string for names
// without a dot, or a special word for folders.
struct TypeInfo {
    std::u16string key, type_name;
    int icon;
};
// Shared by both panes and never emptied, so each extension costs one shell query. It has no lock:
// calls that reach shell_type_info must not overlap.
std::vector<TypeInfo> type_cache;

// Compares without regard to case and without locale rules, as suits file names and extensions.
// Linguistic comparison is left to locale_compare, which serves the sort.
bool same_text_nocase(const std::u16string &a, const std::u16string &b)
{
    return CompareStringOrdinal(wc(a), static_cast<int>(a.size()), wc(b),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Orders text by the user's language and reads digit runs as numbers, so "file2" comes before
// "file10". CompareStringEx returns 1, 2 or 3, and subtracting CSTR_EQUAL (2) gives -1, 0 or 1. A
// result of 0 means the call failed, and then pane_natural_compare decides.
int locale_compare(const std::u16string &a, const std::u16string &b)
{
    int r = CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE | SORT_DIGITSASNUMBERS,
                            wc(a), static_cast<int>(a.size()), wc(b), static_cast<int>(b.size()),
                            nullptr, nullptr, 0);
    return r == 0 ? pane_natural_compare(a, b) : r - CSTR_EQUAL;
}

// The row borrows pointers to the entry's strings instead of copying them, which keeps sorting
// cheap. It must not outlive the entry or be used after the entry has moved.
PaneRow pane_row(const PaneEntry &e)
{
    return PaneRow{.name = &e.display_name, .type_name = &e.type_name, .is_folder = e.is_folder,
                   .is_link = e.is_link, .has_size = e.has_size, .has_time = e.has_time,
                   .has_permissions = e.has_permissions, .size = e.size, .time = e.time,
                   .permissions = e.permissions};
}

// Returns a reference into the entries, or to a static ".." for the parent row. It goes stale when
// the entries are sorted or replaced, so callers that keep a name must copy it. The row must be
// below row_count.
const std::u16string &row_name(const Pane *pane, int row)
{
    static const std::u16string parent = u"..";
    int i = pane_row_entry(pane, row);
    return i < 0 ? parent : pane->entries[i].display_name;
}

// The parent row is counted but has no entry: three entries with a parent row make four rows.
int row_count(const Pane *pane)
{
    return static_cast<int>(pane->entries.size()) + (pane->has_parent_row ? 1 : 0);
}

// Sorts the entries in place, so entry indexes taken earlier no longer match. The parent row is
// not among them and therefore stays at the top in either direction.
void sort_entries(Pane *pane)
{
    int column = pane->sort_column;
    bool desc = pane->descending;
    std::sort(pane->entries.begin(), pane->entries.end(),
              [&](const PaneEntry &a, const PaneEntry &b) {
                  return pane_compare(pane_row(a), pane_row(b), column, desc, locale_compare) < 0;
              });
}

// Takes a count of 100-nanosecond steps since 1601 in UTC, split into two 32-bit halves for
// FILETIME. Gives local date and time in the user's short formats, or an empty text if the value
// cannot be converted.
std::u16string format_time(uint64_t ft)
{
    FILETIME utc{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)}, local;
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st))
        return u"";
    wchar_t date[64], time[64];
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 64);
    GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &st, nullptr, time, 64);
    return std::u16string(u16(date)) + u" " + u16(time);
}

std::u16string thousands_text(uint64_t value)
{
    // The largest 64-bit value has 20 digits and takes six separators, which fits in this buffer.
    wchar_t buf[64];
    format_thousands(value, buf, 64);
    return u16(buf);
}

constexpr PaneFormats user_formats{.thousands = thousands_text, .time = format_time};

// Fills the list's buffer for one cell. The parent row is passed on as a null row, and text longer
// than the buffer is cut but still terminated.
void row_text(const Pane *pane, int row, int column, wchar_t *out, int size)
{
    int i = pane_row_entry(pane, row);
    PaneRow fields{};
    if (i >= 0)
        fields = pane_row(pane->entries[i]);
    lstrcpynW(out, wc(pane_cell_text(i < 0 ? nullptr : &fields, column, user_formats)), size);
}

// Supplies the icon of the parent row, which has no entry to store one. It can be called while
// drawing because shell_type_info answers from its cache after the first lookup.
int folder_icon()
{
    std::u16string name;
    int icon = 0;
    shell_type_info(u"", true, &name, &icon);
    return icon;
}

// Serves type-to-select. The list holds no texts of its own, so it asks its owner to search.
// Returns the matching row, or -1 if there is none.
LRESULT find_item(Pane *pane, NMLVFINDITEMW *f)
{
    if (!(f->lvfi.flags & (LVFI_STRING | LVFI_PARTIAL)) || !f->lvfi.psz)
        return -1;
    std::u16string typed = u16(f->lvfi.psz);
    int n = row_count(pane);
    if (n == 0)
        return -1;
    // A start outside the rows falls back to the first one. The search then wraps round: with five
    // rows and a start of 3 it visits 3, 4, 0, 1, 2.
    int start = f->iStart < 0 || f->iStart >= n ? 0 : f->iStart;
    for (int k = 0; k < n; k++) {
        int row = (start + k) % n;
        int i = pane_row_entry(pane, row);
        if (i < 0)
            continue;
        const std::u16string &name = pane->entries[i].display_name;
        if (name.size() >= typed.size() && same_text_nocase(name.substr(0, typed.size()), typed))
            return row;
    }
    return -1;
}

// A click on the current sort column reverses the order; a click on another column starts it
// ascending.
void column_click(Pane *pane, int column)
{
    if (column == pane->sort_column)
        pane->descending = !pane->descending;
    else {
        pane->sort_column = column;
        pane->descending = false;
    }
    // Must come before the refresh: the list knows its selection by row number, and the sort
    // inside pane_refresh_view changes which name each row stands for.
    pane_save_selection(pane);
    pane_refresh_view(pane, true);
}

void update_sort_arrows(Pane *pane)
{
    HWND header = ListView_GetHeader(pane->list);
    int n = Header_GetItemCount(header);
    for (int i = 0; i < n; i++) {
        HDITEMW item{};
        item.mask = HDI_FORMAT;
        Header_GetItem(header, i, &item);
        // Both arrows are cleared on every column so that the previous sort column loses its mark.
        // The format is read first and written back whole, which preserves the text alignment.
        item.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
        if (i == pane->sort_column)
            item.fmt |= pane->descending ? HDF_SORTDOWN : HDF_SORTUP;
        Header_SetItem(header, i, &item);
    }
}

// Fills the list shown for an empty folder path. It reports success even when the drives cannot be
// read, so the pane then shows an empty list.
bool read_drives(std::vector<PaneEntry> *out)
{
    wchar_t buf[512];
    // One unit of the buffer is held back for the final null. A result above 511 is the size that
    // would have been needed, not a filled buffer.
    DWORD n = GetLogicalDriveStringsW(511, buf);
    if (!n || n > 511)
        return true;
    // The buffer holds strings one after another, closed by an empty one. "C:\" is three
    // characters, so the step of four lands on the next drive.
    for (const wchar_t *d = buf; *d; d += wcslen(d) + 1) {
        PaneEntry e{};
        e.display_name = u16(d);
        e.is_folder = true;
        UINT type = GetDriveTypeW(d);
        SHFILEINFOW info{};
        UINT flags = SHGFI_SYSICONINDEX | SHGFI_SMALLICON;
        // With this flag the shell answers from the attributes alone and does not touch the drive,
        // which avoids waiting on an empty card reader or a slow network share.
        if (type != DRIVE_FIXED)
            flags |= SHGFI_USEFILEATTRIBUTES;
        SHGetFileInfoW(d, FILE_ATTRIBUTE_DIRECTORY, &info, sizeof(info), flags);
        e.icon = info.iIcon;
        e.type_name = type == DRIVE_REMOTE      ? u"Network drive"
                      : type == DRIVE_REMOVABLE ? u"Removable drive"
                      : type == DRIVE_CDROM     ? u"CD drive"
                                                : u"Local disk";
        out->push_back(std::move(e));
    }
    return true;
}

// Returns false, after logging the reason, if the folder cannot be opened. A folder without
// content is a success with no entries.
bool read_folder(const std::u16string &folder, std::vector<PaneEntry> *out)
{
    std::u16string pattern = local_join(folder, u"*");
    WIN32_FIND_DATAW fd;
    // The basic level leaves out the short 8.3 names and the large fetch asks for more entries at
    // a time; both speed up big folders.
    HANDLE h = FindFirstFileExW(wc(pattern), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // No match for "*" means an empty place, such as the root of a blank drive, which has no
        // "." entry either.
        if (err == ERROR_FILE_NOT_FOUND)
            return true;
        explorer_log_printf(LOG_ERROR, u"Cannot open folder %ls: %ls", wc(folder),
                            wc(system_error_text(err)));
        return false;
    }
    do {
        // The pane adds its own parent row, so the dot entries would show up as duplicates.
        if (!wcscmp(fd.cFileName, L".") || !wcscmp(fd.cFileName, L".."))
            continue;
        PaneEntry e{};
        e.display_name = u16(fd.cFileName);
        e.is_folder = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        // Any reparse point counts as a link, so junctions are included as well as symbolic links.
        e.is_link = fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        if (!e.is_folder) {
            e.has_size = true;
            // The high half must be widened before the shift. A high part of 1 and a low part of 5
            // give 4294967301.
            e.size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        }
        e.has_time = true;
        e.time = (static_cast<uint64_t>(fd.ftLastWriteTime.dwHighDateTime) << 32) |
                 fd.ftLastWriteTime.dwLowDateTime;
        shell_type_info(e.display_name, e.is_folder, &e.type_name, &e.icon);
        out->push_back(std::move(e));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return true;
}

// The theme library is optional: the list keeps the classic look without it.
void set_explorer_theme(HWND list)
{
    using SetTheme = HRESULT(WINAPI *)(HWND, LPCWSTR, LPCWSTR);
    // Searching the system folder alone keeps a library of the same name beside the program from
    // being loaded.
    HMODULE lib = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib)
        return;
    auto set = reinterpret_cast<SetTheme>(reinterpret_cast<void *>(GetProcAddress(lib, "SetWindowTheme")));
    if (set)
        set(list, L"Explorer", nullptr);
}

}  // namespace

// Groups digits with the user's separators, so 1234567 becomes "1,234,567" where the comma is the
// separator. The explicit format is needed to suppress the decimals that the locale's default
// would add.
void format_thousands(uint64_t value, wchar_t *buffer, int size)
{
    wchar_t digits[32];
    swprintf(digits, 32, L"%llu", static_cast<unsigned long long>(value));
    // These starting values remain in use if the locale queries fail.
    wchar_t sep[8] = L",", dec[8] = L".";
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, sep, 8);
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, dec, 8);
    NUMBERFMTW fmt{.NumDigits = 0, .LeadingZero = 0, .Grouping = 3, .lpDecimalSep = dec,
                   .lpThousandSep = sep, .NegativeOrder = 1};
    // On failure the plain digits are copied instead, cut to the buffer if necessary.
    if (!GetNumberFormatW(LOCALE_USER_DEFAULT, 0, digits, &fmt, buffer, size))
        lstrcpynW(buffer, digits, size);
}

// Finds type name and icon by extension, without looking at the file itself, so it works for
// remote names too. "a.tar.gz" is looked up as ".gz", and "README" under an empty key. The folder
// key starts with a backslash and so cannot meet an extension.
void shell_type_info(const std::u16string &name, bool is_folder, std::u16string *type_name,
                     int *icon)
{
    std::u16string key;
    if (is_folder)
        key = u"\\dir";
    else if (size_t dot = name.rfind(u'.'); dot != std::u16string::npos)
        key = name.substr(dot);
    // Ignoring case lets ".TXT" and ".txt" share one record.
    for (const TypeInfo &t : type_cache)
        if (same_text_nocase(t.key, key)) {
            *type_name = t.type_name;
            *icon = t.icon;
            return;
        }
    // The shell gets an invented name such as "file.txt". It need not exist, because
    // SHGFI_USEFILEATTRIBUTES makes the shell rely on the name and the given attributes.
    std::u16string made_up = u"file" + (is_folder ? u"" : key);
    SHFILEINFOW info{};
    SHGetFileInfoW(wc(made_up), is_folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL,
                   &info, sizeof(info),
                   SHGFI_USEFILEATTRIBUTES | SHGFI_TYPENAME | SHGFI_SYSICONINDEX | SHGFI_SMALLICON);
    TypeInfo t{key, u16(info.szTypeName), info.iIcon};
    if (t.type_name.empty())
        t.type_name = is_folder ? u"File folder" : u"File";
    type_cache.push_back(t);
    *type_name = t.type_name;
    *icon = t.icon;
}

// Turns a list row into an index into entries. With a parent row, row 0 gives -1 and row 3 gives
// entry 2. The upper end is not checked, so callers must keep the row in range.
int pane_row_entry(const Pane *pane, int row)
{
    return pane->has_parent_row ? row - 1 : row;
}

// Recognises the list controls alone; a toolbar or an address box gives null.
Pane *pane_of(HWND control)
{
    // Without this test a null handle would match a pane whose list has not been created yet.
    if (!control)
        return nullptr;
    if (control == ex.local.list)
        return &ex.local;
    if (control == ex.remote.list)
        return &ex.remote;
    return nullptr;
}

// Builds one pane's controls in the main window. That window, the fonts and the toolbar images in
// ex must exist beforehand. Every control starts with zero size and has to be placed by a later
// layout.
void pane_create(Pane *pane, bool is_remote)
{
    HINSTANCE inst = GetModuleHandleW(nullptr);
    pane->is_remote = is_remote;
    pane->base = is_remote ? PANE_BASE_REMOTE : PANE_BASE_LOCAL;
    // For a child window the menu argument of CreateWindowExW carries the control id.
    auto id = [](int n) { return reinterpret_cast<HMENU>(static_cast<INT_PTR>(n)); };
    pane->caption = CreateWindowExW(0, L"STATIC", is_remote ? L"Remote files" : L"Local files",
                                    WS_CHILD | WS_VISIBLE | SS_NOPREFIX, 0, 0, 0, 0, ex.window,
                                    id(is_remote ? IDC_CAPTION_REMOTE : IDC_CAPTION_LOCAL), inst,
                                    nullptr);
    SendMessageW(pane->caption, WM_SETFONT, reinterpret_cast<WPARAM>(ex.caption_font), FALSE);

    pane->toolbar = CreateWindowExW(
        0, TOOLBARCLASSNAMEW, L"",
        WS_CHILD | WS_VISIBLE | TBSTYLE_FLAT | TBSTYLE_LIST | TBSTYLE_TOOLTIPS | CCS_NODIVIDER |
            CCS_NORESIZE | CCS_NOPARENTALIGN,
        0, 0, 0, 0, ex.window, id(is_remote ? IDC_TOOLBAR_REMOTE : IDC_TOOLBAR_LOCAL), inst,
        nullptr);
    // The toolbar must learn the structure size before any button is added.
    SendMessageW(pane->toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    // Together with TBSTYLE_LIST this limits visible text to buttons marked BTNS_SHOWTEXT; the
    // others show theirs as a tooltip.
    SendMessageW(pane->toolbar, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_MIXEDBUTTONS);
    SendMessageW(pane->toolbar, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(ex.toolbar_images));
    SendMessageW(pane->toolbar, WM_SETFONT, reinterpret_cast<WPARAM>(ex.ui_font), FALSE);
    std::vector<TBBUTTON> buttons;
    bool first = true;
    for (const ToolButton &b : tool_buttons) {
        TBBUTTON t{};
        if (b.image < 0) {
            t.fsStyle = BTNS_SEP;
        } else {
            const wchar_t *text = is_remote && b.remote_text ? b.remote_text : b.local_text;
            // The transfer button is the one whose picture differs by side: upload (0) turns into
            // download (1) in the remote pane.
            t.iBitmap = b.image == 0 && is_remote ? 1 : b.image;
            t.idCommand = pane->base + b.offset;
            t.fsState = TBSTATE_ENABLED;
            t.fsStyle = BTNS_BUTTON | BTNS_AUTOSIZE | (first ? BTNS_SHOWTEXT : 0);
            t.iString = reinterpret_cast<INT_PTR>(text);
            first = false;
        }
        buttons.push_back(t);
    }
    SendMessageW(pane->toolbar, TB_ADDBUTTONSW, buttons.size(),
                 reinterpret_cast<LPARAM>(buttons.data()));

    int address_id = is_remote ? IDC_ADDRESS_REMOTE : IDC_ADDRESS_LOCAL;
    pane->address = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                    WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 0, 0, 0,
                                    0, ex.window, id(address_id), inst, nullptr);
    SendMessageW(pane->address, WM_SETFONT, reinterpret_cast<WPARAM>(ex.ui_font), FALSE);
    SendMessageW(pane->address, EM_SETCUEBANNER, TRUE,
                 reinterpret_cast<LPARAM>(is_remote ? L"Remote folder" : L"This PC (drives)"));
    // The pane pointer travels with the subclass, so the pane must live as long as the control.
    // The same holds for the list below.
    SetWindowSubclass(pane->address, address_box_proc, 1, reinterpret_cast<DWORD_PTR>(pane));

    // With LVS_OWNERDATA the list stores a row count and no items, and fetches texts and icons
    // through pane_notify. LVS_SHAREIMAGELISTS keeps it from destroying the system's image list
    // when it closes.
    pane->list = CreateWindowExW(
        WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_EDITLABELS |
            LVS_SHAREIMAGELISTS | LVS_SHOWSELALWAYS,
        0, 0, 0, 0, ex.window, id(is_remote ? IDC_LIST_REMOTE : IDC_LIST_LOCAL), inst, nullptr);
    ListView_SetExtendedListViewStyle(pane->list, LVS_EX_DOUBLEBUFFER | LVS_EX_LABELTIP |
                                                      LVS_EX_FULLROWSELECT |
                                                      LVS_EX_HEADERDRAGDROP);
    SendMessageW(pane->list, WM_SETFONT, reinterpret_cast<WPARAM>(ex.ui_font), FALSE);
    SHFILEINFOW info{};
    // The file need not exist: the call is made for its return value, the system's small image
    // list. The icon numbers stored in the entries are positions in that list.
    auto images = reinterpret_cast<HIMAGELIST>(
        SHGetFileInfoW(L"file", FILE_ATTRIBUTE_NORMAL, &info, sizeof(info),
                       SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
    ListView_SetImageList(pane->list, images, LVSIL_SMALL);
    set_explorer_theme(pane->list);
    SetWindowSubclass(pane->list, pane_list_proc, 1, reinterpret_cast<DWORD_PTR>(pane));

    int n = is_remote ? 5 : 4;
    for (int i = 0; i < n; i++) {
        LVCOLUMNW c{};
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        c.pszText = const_cast<wchar_t *>(columns[i].title);
        c.cx = ex_scale(columns[i].width);
        c.fmt = columns[i].format;
        ListView_InsertColumn(pane->list, i, &c);
    }
    update_sort_arrows(pane);
}

// Shows a local folder, or the drives if the path is empty. The content is read into a separate
// vector first, so a failure leaves the pane as it was. The selection survives only if keep is set
// and the folder is unchanged.
bool pane_read_local(Pane *pane, const std::u16string &folder, bool keep)
{
    std::vector<PaneEntry> entries;
    if (folder.empty() ? !read_drives(&entries) : !read_folder(folder, &entries))
        return false;
    // has_folder tells a pane that was never filled from one showing the drives, since both have
    // an empty path.
    bool same = pane->has_folder && pane->folder == folder;
    // The selected rows are turned into names through the old entries, so this has to happen
    // before they are replaced.
    if (keep && same)
        pane_save_selection(pane);
    pane->entries = std::move(entries);
    pane->has_parent_row = !folder.empty();
    pane->folder = folder;
    pane->has_folder = true;
    SetWindowTextW(pane->address, wc(folder));
    pane_refresh_view(pane, keep && same);
    status_update();
    return true;
}

// Puts a finished remote listing into the remote pane. It saves no selection itself: for an
// unchanged path it restores the names that pane_save_selection stored last.
void pane_take_listing(ListingResult *listing)
{
    Pane *pane = &ex.remote;
    ex.remote_loading = false;
    std::u16string folder = utf8_to_wide(listing->path);
    if (ex.restoring) {
        // Cleared before going to the home folder, so that a failure there is handled as an
        // ordinary error and does not start another fallback.
        ex.restoring = false;
        if (listing->has_error) {
            explorer_log_printf(LOG_INFO,
                                u"Last remote folder %ls is not available (%ls); opening the "
                                u"home folder.",
                                wc(folder), wc(listing->error));
            remote_navigate(ex.home);
            status_update();
            return;
        }
    }
    if (listing->has_error) {
        explorer_log_printf(LOG_ERROR, u"Cannot open remote folder %ls: %ls", wc(folder),
                            wc(listing->error));
        // The old listing stays on screen, so the address box is set back to the path it belongs
        // to.
        SetWindowTextW(pane->address, wc(utf8_to_wide(pane->path)));
        status_update();
        return;
    }
    // Compared before the path is overwritten; afterwards the two would always be equal.
    bool same = pane->has_path && listing->path == pane->path;
    pane->path = listing->path;
    pane->has_path = true;
    pane->entries.clear();
    pane->entries.reserve(listing->entries.size());
    for (const ListingEntry &l : listing->entries) {
        PaneEntry e{};
        e.display_name = l.wide_name;
        e.remote_name = l.name;
        e.is_folder = l.is_folder;
        e.is_link = l.is_link;
        e.has_size = l.has_size && !l.is_folder;
        e.has_time = l.has_mtime;
        e.has_permissions = l.has_permissions;
        e.size = l.size;
        // Converts seconds since 1970 to 100-nanosecond steps since 1601. An mtime of 0 becomes
        // 116444736000000000. The widening comes first so that the sum cannot overflow 32 bits.
        e.time = (static_cast<uint64_t>(l.mtime) + 11644473600ull) * 10000000ull;
        e.permissions = l.permissions;
        shell_type_info(e.display_name, e.is_folder, &e.type_name, &e.icon);
        pane->entries.push_back(std::move(e));
    }
    pane->has_parent_row = pane->path != "/";
    SetWindowTextW(pane->address, wc(folder));
    pane_refresh_view(pane, same);
    status_update();
}

// Remembers selection and focus by name, because row numbers lose their meaning once the entries
// are sorted or reloaded. The parent row can be among them, as "..".
void pane_save_selection(Pane *pane)
{
    pane->saved_selection.clear();
    for (int row = -1; (row = ListView_GetNextItem(pane->list, row, LVNI_SELECTED)) >= 0;)
        pane->saved_selection.push_back(row_name(pane, row));
    int focus = ListView_GetNextItem(pane->list, -1, LVNI_FOCUSED);
    pane->has_saved_focus = focus >= 0;
    pane->saved_focus = focus >= 0 ? row_name(pane, focus) : u"";
}

// Sorts, tells the list the new row count and then sets selection and focus. Anyone restoring must
// have called pane_save_selection while the old rows were still in place.
void pane_refresh_view(Pane *pane, bool restore)
{
    sort_entries(pane);
    int n = row_count(pane);
    ListView_SetItemCountEx(pane->list, n, LVSICF_NOSCROLL);
    // The list keeps selection by row number, so the old marks would now sit on other names. Index
    // -1 addresses all rows at once.
    ListView_SetItemState(pane->list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    int focus = -1;
    if (restore) {
        for (int row = 0; row < n; row++) {
            const std::u16string &name = row_name(pane, row);
            if (std::find(pane->saved_selection.begin(), pane->saved_selection.end(), name) !=
                pane->saved_selection.end())
                ListView_SetItemState(pane->list, row, LVIS_SELECTED, LVIS_SELECTED);
            if (pane->has_saved_focus && name == pane->saved_focus && focus < 0)
                focus = row;
        }
    }
    if (pane->has_select_after) {
        // Starts below the parent row, which is never the item to be selected afterwards.
        for (int row = pane->has_parent_row ? 1 : 0; row < n; row++) {
            const std::u16string &name = row_name(pane, row);
            // Remote names must match exactly, as servers may tell "A" from "a"; local names are
            // matched without regard to case.
            bool match = pane->is_remote ? name == pane->select_after
                                         : same_text_nocase(name, pane->select_after);
            if (match) {
                // The requested item replaces the restored selection and also takes the focus.
                ListView_SetItemState(pane->list, -1, 0, LVIS_SELECTED);
                ListView_SetItemState(pane->list, row, LVIS_SELECTED, LVIS_SELECTED);
                focus = row;
                break;
            }
        }
        // The request is used up even if no row matched, so it cannot take effect in a later,
        // unrelated listing.
        pane->has_select_after = false;
        pane->select_after.clear();
    }
    if (focus < 0 && n == 0) {
        InvalidateRect(pane->list, nullptr, TRUE);
    } else {
        // Without a remembered or requested row the focus goes to the first one, so the keyboard
        // has a place to start.
        if (focus < 0)
            focus = 0;
        ListView_SetItemState(pane->list, focus, LVIS_FOCUSED, LVIS_FOCUSED);
        ListView_EnsureVisible(pane->list, focus, FALSE);
        InvalidateRect(pane->list, nullptr, TRUE);
    }
    update_sort_arrows(pane);
}

// Returns indexes into entries, not rows, and leaves out the parent row: with one present,
// selected rows 0, 2 and 3 give 1 and 2. The result holds until the next sort or reload.
std::vector<int> pane_selection(Pane *pane)
{
    std::vector<int> out;
    for (int row = -1; (row = ListView_GetNextItem(pane->list, row, LVNI_SELECTED)) >= 0;) {
        int i = pane_row_entry(pane, row);
        if (i >= 0 && i < static_cast<int>(pane->entries.size()))
            out.push_back(i);
    }
    return out;
}

// Answers the notifications of one pane's list; the return value is what the list receives as its
// answer.
LRESULT pane_notify(Pane *pane, NMHDR *hdr)
{
    switch (hdr->code) {
      case LVN_GETDISPINFOW: {
        auto *d = reinterpret_cast<NMLVDISPINFOW *>(hdr);
        int row = d->item.iItem;
        if (row < 0 || row >= row_count(pane))
            return 0;
        // The list names the parts it wants in the mask, and only those are filled in.
        if (d->item.mask & LVIF_TEXT)
            row_text(pane, row, d->item.iSubItem, d->item.pszText, d->item.cchTextMax);
        if (d->item.mask & LVIF_IMAGE) {
            int i = pane_row_entry(pane, row);
            d->item.iImage = i < 0 ? folder_icon() : pane->entries[i].icon;
        }
        return 0;
      }
      case LVN_ODFINDITEMW:
        return find_item(pane, reinterpret_cast<NMLVFINDITEMW *>(hdr));
      case LVN_COLUMNCLICK:
        column_click(pane, reinterpret_cast<NMLISTVIEW *>(hdr)->iSubItem);
        return 0;
      case LVN_ITEMACTIVATE:
        pane_activate(pane, reinterpret_cast<NMITEMACTIVATE *>(hdr)->iItem);
        return 0;
      case LVN_BEGINLABELEDITW: {
        // FALSE lets the editing begin; pane_label_edit_begin can change the answer through the
        // pointer.
        LRESULT result = FALSE;
        pane_label_edit_begin(pane, reinterpret_cast<NMLVDISPINFOW *>(hdr), &result);
        return result;
      }
      case LVN_ENDLABELEDITW:
        pane_label_edit_end(pane, reinterpret_cast<NMLVDISPINFOW *>(hdr));
        // FALSE tells the list not to take over the typed text; what it shows keeps coming from
        // the entries.
        return FALSE;
      default:
        return 0;
    }
}
