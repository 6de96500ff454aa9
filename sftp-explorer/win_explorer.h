// The explorer window's shared state: the two panes, the window-thread flags and the calls
// between the main window, the panes and their commands.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "sftp-explorer/explorer_start.h"
#include "sftp-explorer/worker.h"

enum : int {
    IDC_STATUS = 1203,
    IDC_PROGRESS = 1204,
    IDC_PROGRESS_LABEL = 1205,
    IDC_LOG = 1206,
    IDC_CANCEL_TRANSFER = 1200,
    IDM_LOG_COPY = 1201,
    IDM_LOG_CLEAR = 1202,
    IDC_ADDRESS_LOCAL = 1300,
    IDC_ADDRESS_REMOTE = 1301,
    IDC_LIST_LOCAL = 1400,
    IDC_LIST_REMOTE = 1401,
    IDC_TOOLBAR_LOCAL = 1500,
    IDC_TOOLBAR_REMOTE = 1501,
    IDC_CAPTION_LOCAL = 1600,
    IDC_CAPTION_REMOTE = 1601,
};
constexpr int PANE_BASE_LOCAL = 1000;
constexpr int PANE_BASE_REMOTE = 1100;

enum : int {  // pane command offsets
    PANE_TRANSFER = 0,
    PANE_PARENT = 1,
    PANE_REFRESH = 2,
    PANE_HOME = 3,
    PANE_NEW_FOLDER = 4,
    PANE_RENAME = 5,
    PANE_DELETE = 6,
    PANE_OPEN = 7,
    PANE_COPY_PATH = 8,
    PANE_SELECT_ALL = 9,
    PANE_PERMISSIONS = 10,
    PANE_COMMANDS = 11,
};

struct PaneEntry {
    std::u16string display_name;
    std::string remote_name;
    bool is_folder, is_link, has_size, has_time, has_permissions;
    uint64_t size;
    uint64_t time;  // FILETIME
    uint32_t permissions;
    int icon;
    std::u16string type_name;
};

struct Pane {
    bool is_remote;
    int base;
    HWND caption, toolbar, address, list;
    std::vector<PaneEntry> entries;
    bool has_parent_row;
    bool has_folder;        // local: a folder (or the drive list) has been read
    std::u16string folder;  // local: empty is the drive list
    bool has_path;          // remote: a listing has arrived
    std::string path;
    int sort_column;
    bool descending;
    std::vector<std::u16string> saved_selection;
    std::u16string saved_focus;
    bool has_saved_focus;
    std::u16string select_after;
    bool has_select_after;
};

struct ExplorerState {
    HWND window, status, progress, progress_label, cancel, log;
    Pane local, remote;
    HFONT ui_font, caption_font;
    HIMAGELIST toolbar_images;
    int dpi;
    ExplorerStart start;
    std::string home;           // remote home folder, once connected
    std::string restore_remote;  // the profile's remote folder until the connection is up
    bool restoring;
    bool connected, lost, remote_loading;
    int log_extent;
};
extern ExplorerState ex;

int ex_scale(int pixels);
// Formats into at most 2048 characters.
std::u16string ex_format(const char16_t *format, ...);
std::u16string vformat(const char16_t *format, va_list ap);

// Log.
void explorer_log_add(int level, const std::u16string &text);
void explorer_log_printf(int level, const char16_t *format, ...);
void log_draw(DRAWITEMSTRUCT *item);
int log_item_height();
// The log's menu at a screen point (-1, -1: at the list's top-left corner).
void log_menu(int x, int y);
void log_copy_all();
void log_clear();

// Main window.
void status_update();
int show_error(const char16_t *format, ...);
int show_box(unsigned flags, const char16_t *format, ...);
bool require_connection();
void progress_show();

// Panes.
void pane_create(Pane *pane, bool is_remote);
bool pane_read_local(Pane *pane, const std::u16string &folder, bool keep);
void pane_take_listing(ListingResult *listing);
void pane_refresh_view(Pane *pane, bool restore);
void pane_save_selection(Pane *pane);
LRESULT pane_notify(Pane *pane, NMHDR *hdr);
std::vector<int> pane_selection(Pane *pane);  // entry indices, without the parent row
int pane_row_entry(const Pane *pane, int row);  // -1 for the parent row
Pane *pane_of(HWND control);
void shell_type_info(const std::u16string &name, bool is_folder, std::u16string *type_name,
                     int *icon);
void format_thousands(uint64_t value, wchar_t *buffer, int size);

// Commands.
void pane_command(Pane *pane, int offset);
void pane_context_menu(Pane *pane, int x, int y);
void pane_activate(Pane *pane, int row);
void local_navigate(const std::u16string &folder);
void remote_navigate(const std::string &path);
void remote_refresh();
void pane_label_edit_begin(Pane *pane, NMLVDISPINFOW *info, LRESULT *result);
void pane_label_edit_end(Pane *pane, NMLVDISPINFOW *info);
void start_download(const std::u16string *local_folder);
void upload_selection(const std::string *remote_folder);
void start_upload(const std::vector<std::u16string> &paths, const std::string *remote_folder);
LRESULT CALLBACK pane_list_proc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
LRESULT CALLBACK address_box_proc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);

bool explorer_clipboard_text(const std::u16string &text);
struct ExplorerWindowSteps;
extern const ExplorerWindowSteps explorer_window_steps;

// The system's message for an error code, or "error %lu".
std::u16string system_error_text(DWORD code);

inline const wchar_t *wc(const std::u16string &s)
{
    return reinterpret_cast<const wchar_t *>(s.c_str());
}
inline const char16_t *u16(const wchar_t *s)
{
    return reinterpret_cast<const char16_t *>(s);
}
