// The terminal window's state: one WinGuiSeat per window, holding the window with its seat,
// terminal-window and log-policy interfaces and everything the session attaches to it.
// Groups marked "view" belong to the drawing and geometry code (wingui_view.h), "keys" to
// the keyboard and input method, "clipboard" to copy and paste.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "terminal/term_links.h"
#include "utils/charset.h"
#include "utils/fatal.h"
#include "utils/logpolicy.h"
#include "utils/seat.h"
#include "utils/strbuf.h"

struct Backend;
struct BackendVtable;
struct Conf;
struct Ldisc;
struct LogContext;
struct SessionSpecial;
struct Terminal;

// Menu commands; the low four bits of a command are ignored.
enum : UINT_PTR {
    IDM_EVENT_LOG = 0x0010,
    IDM_NEW_SESSION = 0x0020,
    IDM_DUPLICATE_SESSION = 0x0030,
    IDM_RESTART_SESSION = 0x0040,
    IDM_CHANGE_SETTINGS = 0x0050,
    IDM_CLEAR_SCROLLBACK = 0x0060,
    IDM_RESET_TERMINAL = 0x0070,
    IDM_HELP_CONTENTS = 0x0140,
    IDM_ABOUT_BOX = 0x0150,
    IDM_COPY_ALL = 0x0170,
    IDM_FULL_SCREEN = 0x0180,
    IDM_COPY_SELECTION = 0x0190,
    IDM_PASTE_CLIPBOARD = 0x01A0,
    IDM_SFTP_EXPLORER = 0x01B0,
    IDM_SPECIAL_SEPARATOR = 0x0200,
    IDM_SPECIAL_MIN = 0x0400,
    IDM_SPECIAL_MAX = 0x0800,
};

// Private messages of the terminal window (the socket messages are in eventloop_win.h).
enum : UINT {
    WM_APP_IGNORE_CLIP = WM_APP + 2,
    WM_APP_FULLSCR_ON_MAX = WM_APP + 3,
    WM_APP_GOT_CLIPDATA = WM_APP + 4,
};

enum { WGS_FONT_VARIANTS = 64, WGS_NCOLOURS = 262, WGS_MENU_BAR_BITMAPS = 8 };
enum { WGS_SYSMENU = 0, WGS_CTXMENU = 1 };
enum { WGS_MOVE_NONE = 0, WGS_MOVE_CLIENT = 1, WGS_MOVE_NONCLIENT = 2 };

struct WinGuiSeat {
    // --- identity and interfaces ---
    WinGuiSeat *next, *prev;  // the process-wide window list (circular, with a sentinel)
    Seat seat;
    TermWin termwin;
    LogPolicy logpolicy;
    HWND term_hwnd;

    // --- session objects ---
    Conf *conf;          // for the life of the process
    Terminal *term;      // for the life of the process
    LogContext *logctx;  // for the life of the process
    Backend *backend;    // the current connection, or null
    Ldisc *ldisc;        // the current connection, or null
    TermBackend term_backend;  // the terminal's view of backend (its size operation)
    bool passwd_state;   // the command-line password has been tried
    UnicodeData ucsdata;
    int cursor_type, vt_mode;  // CurType and FontVTMode

    // --- session state ---
    bool session_ended;
    bool in_reconfig;
    int busy_status;
    bool pointer_is_arrow;

    // --- menus ---
    HMENU menus[2];  // WGS_SYSMENU, WGS_CTXMENU
    HMENU menu_bar;
    HBITMAP menu_bar_bitmaps[WGS_MENU_BAR_BITMAPS];
    int n_menu_bar_bitmaps;
    const SessionSpecial *specials;
    int n_specials;
    HMENU specials_menu;

    // --- titles and drawing ---
    wchar_t *window_title, *icon_title;  // owned; the titles last set
    HDC wintw_hdc;                       // the drawing pass in progress, or null
    HBITMAP caret_bitmap;
    UINT double_click_time;

    // --- mouse and scrolling ---
    bool raw_mouse_mode;
    int last_click_button;
    int click_count;
    LONG last_click_time;
    int last_move_message;  // WGS_MOVE_*
    WPARAM last_move_wparam;
    LPARAM last_move_lparam;
    WPARAM last_ncmove_wparam;
    LPARAM last_ncmove_lparam;
    int wheel_accumulator;
    bool in_scrollbar_loop;

    // --- view: fonts, cell, colours, caret, bell ---
    int cell_width, cell_height;
    int text_left, text_top;
    HFONT fonts[WGS_FONT_VARIANTS];
    bool font_made[WGS_FONT_VARIANTS];
    bool font_varpitch, font_dualwidth;
    int bold_mode;       // 0 none, 1 overstrike one pixel left, 2 bold font
    int underline_mode;  // 0 drawn line, 1 underlined font
    bool bold_colours;
    int underline_row, strike_row;
    LOGFONTW ime_logfont;
    COLORREF colours[WGS_NCOLOURS];
    LOGPALETTE *logpal;  // WGS_NCOLOURS entries
    HPALETTE palette;
    COLORREF palette_mask;
    bool palette_tried;
    int caret_pixel_x, caret_pixel_y;  // -1 when unknown
    DWORD last_beep_time;
    bool flashing;
    DWORD flash_timer;

    // --- view: geometry, DPI, full screen ---
    int extra_width, extra_height;
    bool was_zoomed;
    bool in_resize;
    bool in_size_move;
    bool size_changed_in_move;
    bool full_screen_on_maximise;
    int dpi_x, dpi_y;  // 0 while unknown
    RECT dpi_suggested_rect;

    // --- keys and input method ---
    int compose_state;
    UINT compose_key;  // 0x100: none
    wchar_t compose_first;
    int alt_numpad_code;
    int keyboard_codepage;
    wchar_t pending_high_surrogate;

    // --- clipboard ---
    bool ignore_clipboard_loss;
};

// Functions of user32, winmm and shcore bound at start-up when present (null otherwise).
struct WinGuiApis {
    BOOL(WINAPI *FlashWindowEx)(PFLASHWINFO);
    int(WINAPI *ToUnicodeEx)(UINT, UINT, const BYTE *, LPWSTR, int, UINT, HKL);
    BOOL(WINAPI *PlaySoundW)(LPCWSTR, HMODULE, DWORD);
    BOOL(WINAPI *PlaySoundA)(LPCSTR, HMODULE, DWORD);
    BOOL(WINAPI *GetMonitorInfoA)(HMONITOR, LPMONITORINFO);
    HMONITOR(WINAPI *MonitorFromPoint)(POINT, DWORD);
    HMONITOR(WINAPI *MonitorFromWindow)(HWND, DWORD);
    HRESULT(WINAPI *GetDpiForMonitor)(HMONITOR, int, UINT *, UINT *);
    int(WINAPI *GetSystemMetricsForDpi)(int, UINT);
    BOOL(WINAPI *AdjustWindowRectExForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT);
};
extern WinGuiApis wingui_apis;

// Process-wide state.
extern HINSTANCE wingui_instance;
extern bool mouse_pointer_shown;    // initially true
extern bool busy_pointer_forced;    // initially false
extern UINT wm_mousewheel;          // WM_MOUSEWHEEL, or the registered message on old systems
extern const wchar_t terminal_class_name[];
extern strbuf *demo_terminal_data;  // -demo-terminal input, or null
extern char *demo_terminal_output;  // its output bitmap file
extern char *demo_config_box_output;
// The demonstrations' fictitious destination.
extern const char demo_host_name[];

WinGuiSeat *wgs_from_seat(Seat *seat);
WinGuiSeat *wgs_from_termwin(TermWin *tw);
WinGuiSeat *wgs_from_logpolicy(LogPolicy *lp);
WinGuiSeat *wgs_from_hwnd(HWND hwnd);
// For the front end's dialogs: a seat's window, a log policy's seat.
HWND wgs_seat_window(Seat *seat);
Seat *wgs_policy_seat(LogPolicy *lp);

// Session control (wingui_session.cpp).
const BackendVtable *backend_vt_for_conf(Conf *conf);
void wgs_connect_backend(WinGuiSeat *wgs);
void wgs_check_remote_exit(void *wgs);
void wgs_close_session(void *wgs);
void wgs_restart_session(WinGuiSeat *wgs);
void wgs_change_settings(WinGuiSeat *wgs);
void wgs_reset_terminal(WinGuiSeat *wgs);
void logpolicy_eventlog(LogPolicy *lp, const char *text);

// Exits and error boxes (wingui_exit.cpp).
[[noreturn]] void cleanup_and_exit(int status);
[[noreturn]] void fatal_error_box(const char *fmt, ...) VT_PRINTF_LIKE(1, 2);
void nonfatal_error_box(const char *fmt, ...) VT_PRINTF_LIKE(1, 2);
[[noreturn]] void cmdline_error_box(const char *fmt, ...) VT_PRINTF_LIKE(1, 2);
HWND first_term_hwnd();
void wgs_list_append(WinGuiSeat *wgs);

// Start-up (wingui_cmdline.cpp).
void process_cmdline(Conf *conf, const char *cmdline);

// The window procedure and its menus (wingui_wndproc.cpp, wingui_menus.cpp).
LRESULT CALLBACK term_wndproc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
HMENU build_menu_bar(WinGuiSeat *wgs);
void wgs_init_menus(WinGuiSeat *wgs);
void win_seat_update_specials_menu(Seat *seat);
void wgs_menus_restart_offered(WinGuiSeat *wgs, bool offered);
void launch_new_session(bool duplicate, Conf *conf);
void launch_sftp_explorer(WinGuiSeat *wgs);

// Mouse pointer (wingui_mouse.cpp).
void show_mouse_pointer(WinGuiSeat *wgs, bool show);
void update_mouse_pointer(WinGuiSeat *wgs);
int translate_mouse_button(WinGuiSeat *wgs, int raw);
bool is_alt_down();
// The cell under a client pixel (rounding towards minus infinity).
void wgs_pixel_to_cell(WinGuiSeat *wgs, int x, int y, int *col, int *row);
// A press of raw at message time now: MA_CLICK, MA_2CLK or MA_3CLK.
int wgs_count_click(WinGuiSeat *wgs, int raw, LONG now);
// One wheel step off the accumulator: 1 up or right, -1 down or left, 0 none left.
int wgs_wheel_step(WinGuiSeat *wgs);
void wgs_on_ncmouse_move(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT wgs_on_mouse_move(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam);
// True when the press opened the context menu (default handling follows).
bool wgs_on_mouse_button(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT wgs_on_wheel(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam);
void wgs_on_vscroll(WinGuiSeat *wgs, WPARAM wParam);

// The terminal's mouse-selection and paste clipboards from the settings.
void wgs_set_mouse_clipboards(WinGuiSeat *wgs);

// The clipboard's messages: WM_DESTROYCLIPBOARD, WM_APP_IGNORE_CLIP, WM_APP_GOT_CLIPDATA.
LRESULT win_clipboard_message(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam);

// The keyboard's entry from the window procedure: the result for the procedure to return, or
// -1 for default handling.
LRESULT win_key_message(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam);
void keyboard_codepage_update(WinGuiSeat *wgs, HKL layout);
void ime_position_update(WinGuiSeat *wgs);

// Tests read the screen through this registered message: with VANTULR_TEST_SCREEN naming a
// file, the window writes its size and screen rows there as UTF-8 lines and returns 1.
UINT wgs_test_dump_message();
LRESULT wgs_test_dump(WinGuiSeat *wgs);

// The window's Seat and LogPolicy tables (wingui_seat.cpp).
extern const SeatVtable win_seat_vt;
extern const LogPolicyVtable win_logpolicy_vt;
