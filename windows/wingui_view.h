// The terminal window's view: fonts, drawing, palette, bell, geometry, titles, full screen and
// the size tip, with the window's TermWin table and the message handlers the window procedure
// calls. Everything here runs on the GUI thread.
#pragma once

#include <winsock2.h>
#include <windows.h>

struct WinGuiSeat;
struct TermWinVtable;

// The window's TermWin table (install it in wgs->termwin.vt).
extern const TermWinVtable wgs_termwin_vtable;

// ---- Fonts ----
// Variant bits of wgs->fonts.
enum : int {
    FONT_BOLD = 1,
    FONT_UNDERLINE = 2,
    FONT_WIDE = 4,
    FONT_HIGH = 8,
    FONT_NARROW = 0x10,
    FONT_OEM = 0x20,
    FONT_MAXNO = 0x40,
};
// A wished cell size of 0 lets the settings decide.
void fonts_create(WinGuiSeat *wgs, int width, int height);
void font_variant_create(WinGuiSeat *wgs, int variant);
void fonts_delete(WinGuiSeat *wgs);
// Copies CurType and FontVTMode into the record.
void cursor_settings_refresh(WinGuiSeat *wgs);

// ---- Palette ----
void palette_create(WinGuiSeat *wgs);
// Frees the entry table and the logical palette (if any).
void palette_free(WinGuiSeat *wgs);

// ---- Device contexts ----
// The window's context with the logical palette selected.
HDC window_dc_get(WinGuiSeat *wgs);
void window_dc_release(WinGuiSeat *wgs, HDC dc);

// ---- Bell ----
// Mode 0 stop, 1 flash timer, 2 start.
void taskbar_flash(WinGuiSeat *wgs, int mode);

// ---- Message handlers (the window procedure returns what they return) ----
LRESULT wgs_on_paint(WinGuiSeat *wgs);
LRESULT wgs_on_query_new_palette(WinGuiSeat *wgs);
// From another window: the caller does the default handling afterwards.
void wgs_on_palette_changed(WinGuiSeat *wgs, HWND changer);
LRESULT wgs_on_size(WinGuiSeat *wgs, WPARAM wParam, LPARAM lParam);
LRESULT wgs_on_sizing(WinGuiSeat *wgs, WPARAM wParam, LPARAM lParam);
// These two leave the default handling to the caller.
void wgs_on_enter_size_move(WinGuiSeat *wgs);
void wgs_on_exit_size_move(WinGuiSeat *wgs);
LRESULT wgs_on_dpi_changed(WinGuiSeat *wgs, WPARAM wParam, LPARAM lParam);

// ---- Geometry ----
// Levels -1 to 3: -1 fixed size, 0 after a maximise or in the font modes, 1 and 2 after a change
// of settings (2 re-creates the fonts), 3 after a DPI change.
void reset_window(WinGuiSeat *wgs, int level);
void recentre_text_offsets(WinGuiSeat *wgs);
void resize_terminal_to_client(WinGuiSeat *wgs, unsigned client_width, unsigned client_height);
void update_dpi_info(WinGuiSeat *wgs);
bool monitor_rect(WinGuiSeat *wgs, RECT *out);
bool monitor_work_area(WinGuiSeat *wgs, RECT *out);

// ---- Full screen ----
void flip_full_screen(WinGuiSeat *wgs);
void make_full_screen(WinGuiSeat *wgs);
bool is_full_screen(WinGuiSeat *wgs);

// ---- Titles ----
void set_window_text(HWND hwnd, const wchar_t *text);

// ---- Size tip ----
void sizetip_enable(bool on);
void sizetip_update(HWND owner, int columns, int rows);
LRESULT CALLBACK sizetip_wndproc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Demonstration terminal ----
// Paints the whole terminal into an off-screen bitmap of the client area and saves it as a BMP
// file; returns null, or a new error text.
char *wgs_demo_capture(WinGuiSeat *wgs, const char *file);
