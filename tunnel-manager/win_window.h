// The tunnel manager's window state and the calls its Win32 files make of each other: the main
// window, its files and ownership, its log and notification icon, and its dialogs.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tunnel-manager/tunnel_engine.h"
#include "tunnel-manager/tunnel_files.h"
#include "tunnel-manager/tunnel_log.h"
#include "tunnel-manager/tunnel_model.h"

inline constexpr UINT WM_TUNNEL_TRAY = WM_APP + 3;
inline constexpr UINT WM_TUNNEL_SHOW = WM_APP + 4;
inline constexpr UINT WM_TUNNEL_LOG_FLUSH = WM_APP + 5;  // shown log lines waiting for the pane
inline constexpr wchar_t TUNNEL_CLASS[] = L"VantuLRTunnelWnd";
inline constexpr wchar_t TUNNEL_CAPTION[] = L"Vantu Larimon Tunnel Manager";
inline constexpr wchar_t TUNNEL_HASH_PROP[] = L"VantuLRTunnelHash";
inline constexpr int STATE_ICON_COUNT = 5;

struct TunnelWindow {
    HINSTANCE instance;
    HWND hwnd, list, log, status;
    Tunnel tunnel;
    char16_t path[TEXT_LONG];
    bool dirty;
    HANDLE mutex;
    RecentFiles recent;
    bool minimize_to_tray, show_details;
    HICON icon_large, icon_small, state_icons[STATE_ICON_COUNT];
    POINT min_track;
    TunnelEngine *engine;
    LogRing *ring;
    HFONT log_font;
    bool tray_added;
    UINT taskbar_created;
    int shown_state;  // the tunnel state the window icon shows, -1 before the first refresh
    std::vector<std::u16string> pane_pending;  // shown lines not yet in the pane, oldest first
    bool pane_flush_posted;
};

extern TunnelWindow g_win;

inline const wchar_t *W(const char16_t *s)
{
    return reinterpret_cast<const wchar_t *>(s);
}
inline wchar_t *W(char16_t *s)
{
    return reinterpret_cast<wchar_t *>(s);
}
inline const char16_t *U(const wchar_t *s)
{
    return reinterpret_cast<const char16_t *>(s);
}
inline const wchar_t *W(const std::u16string &s)
{
    return W(s.c_str());
}

// A message box captioned with the program's name.
int window_message(HWND parent, const std::u16string &text, UINT flags);
std::u16string window_text(HWND control);
void window_set_text(HWND control, const std::u16string &text);

// Main window.
INT_PTR CALLBACK tunnel_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
void window_refresh();
void window_update_title();
void window_update_buttons();
std::u16string window_display_name();
void window_show();
void hop_list_select(int row);
bool window_connected();
// The tunnel's state, off once the engine is gone.
TunnelState window_state(int *connected, int *count);
unsigned setting_get_uint(const char *key, unsigned fallback);
void setting_set_uint(const char *key, unsigned value);

// Files, recent files and ownership.
bool tunnel_open_file(const char16_t *path, bool connect);
bool tunnel_claim_file(const char16_t *path);
uint32_t tunnel_path_hash(const char16_t *path);
HWND window_find_owner(uint32_t key);
bool window_save(const char16_t *path);
bool window_save_as();
bool window_confirm_leave(const char16_t *action);
void recent_files_load();
void recent_files_add(const char16_t *path);
void recent_files_menu();
std::u16string full_path(const char16_t *path);

// Log and notification icon.
void log_add(int hop, int level, const std::u16string &text);
void log_clear();
void log_rebuild();
void log_copy();
// Appends the shown lines logged since the last flush to the pane.
void log_flush_pane();
void tray_update(bool force);
void tray_remove();
void tray_balloon(bool warning, const std::u16string &text);
void tray_on_message(LPARAM event);
HICON state_icon_create(uint32_t colour, int size);
void state_icons_create();

// Dialogs.
bool hop_edit_dialog(HWND parent, Tunnel *t, int index);
bool prompt_dialog(HWND parent, const char16_t *label, const char16_t *prompt, bool echo,
                   char16_t *answer, size_t answer_size, bool *remember);
HostkeyChoice hostkey_dialog(HWND parent, const char16_t *label, const char16_t *text,
                             const char16_t *prompt, bool hostkey);
bool import_dialog(HWND parent, std::u16string *text);
void about_box(HWND parent);
// The open-file dialog; the filter holds pairs of texts separated by NUL.
bool file_dialog(HWND parent, bool save, const std::u16string &start, const wchar_t *filter,
                 const wchar_t *extension, std::u16string *chosen);
