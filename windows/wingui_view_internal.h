// Shared between the view's files: the TermWin operations and helpers the table collects.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>

// Declares the functions that wgs_termwin_vtable collects, so that their bodies can sit in several
// source files while the table is built in one. The types are only named here, which is enough for
// pointers and for declarations. The operations get a TermWin, from which those that need the seat
// find it.
struct WinGuiSeat;
struct TermWin;
struct Terminal;
// Passed by value below, so code that calls or defines those functions needs the full definition.
struct CellTrueColour;

int font_cell_width(WinGuiSeat *wgs, HDC dc, const TEXTMETRICA *tm);
HICON wgs_trust_sigil_icon();

bool wintw_begin_draw(TermWin *tw);
void wintw_draw_text(TermWin *tw, int x, int y, const char16_t *text, int len,
                     unsigned long attr, int lattr, CellTrueColour tc);
void wintw_draw_cursor(TermWin *tw, int x, int y, const char16_t *text, int len,
                       unsigned long attr, int lattr, CellTrueColour tc);
void wintw_draw_trust_sigil(TermWin *tw, int x, int y);
int wintw_char_width(TermWin *tw, int uc);
void wintw_end_draw(TermWin *tw);
void wintw_set_cursor_pos(TermWin *tw, int x, int y);
void wintw_set_raw_mouse_mode(TermWin *tw, bool enable);
void wintw_set_raw_mouse_pointer(TermWin *tw, bool enable);
void wintw_set_scrollbar(TermWin *tw, int total, int start, int page);
void wintw_bell(TermWin *tw, int mode);
void wintw_refresh(TermWin *tw);
void wintw_request_resize(TermWin *tw, int cols, int rows);
// A null title is stored as an empty one. The text is in the given code page and is copied into a
// wide string.
void wintw_set_title(TermWin *tw, const char *title, int codepage);
void wintw_set_icon_title(TermWin *tw, const char *title, int codepage);
void wintw_set_minimised(TermWin *tw, bool minimised);
void wintw_set_maximised(TermWin *tw, bool maximised);
// Has no effect while the window is maximised or CONF_LockSize is 1 or 2.
void wintw_move(TermWin *tw, int x, int y);
// Has no effect while CONF_AlwaysOnTop is set.
void wintw_set_zorder(TermWin *tw, bool top);
void wintw_palette_set(TermWin *tw, unsigned start, unsigned ncolours, const unsigned char *rgb);
void wintw_palette_get_overrides(TermWin *tw, Terminal *term);
void wintw_unthrottle(TermWin *tw, size_t bufsize);

// The drawing pass's context when a capture is painting into a bitmap instead of the window.
extern HDC wgs_capture_dc;

// An enumerator is a compile-time constant, so it can serve as an array bound.
enum : unsigned { OSC4_NCOLOURS = 262 };

// The clipboard's slots.
void wintw_clip_write(TermWin *tw, int clipboard, const char16_t *text, const int *attrs,
                      const CellTrueColour *tcs, int len, bool must_deselect);
void wintw_clip_request_paste(TermWin *tw, int clipboard);
