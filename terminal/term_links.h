// The terminal's links to its window, the back end's size operation, the line discipline, the
// session log and the platform services (printer, caret blink time). Each is an interface
// object whose first member points to its table; the terminal calls only the slots declared
// here. The event loop (utils/timing.h, utils/callback.h) is called directly.
#pragma once

#include <cstddef>

struct Terminal;

// The terminal window. A slot left null is not called.
struct TermWin;
struct CellTrueColour;
struct TermWinVtable {
    bool (*begin_draw)(TermWin *win);
    void (*draw_text)(TermWin *win, int x, int y, const char16_t *text, int len, unsigned long attr,
                      int lattr, CellTrueColour tc);
    void (*draw_cursor)(TermWin *win, int x, int y, const char16_t *text, int len,
                        unsigned long attr, int lattr, CellTrueColour tc);
    void (*draw_trust_sigil)(TermWin *win, int x, int y);
    int (*font_char_width)(TermWin *win, int uc);
    void (*end_draw)(TermWin *win);
    void (*set_cursor_pos)(TermWin *win, int x, int y);
    void (*set_raw_mouse_mode)(TermWin *win, bool enable);
    void (*set_raw_mouse_pointer)(TermWin *win, bool enable);
    void (*set_scrollbar)(TermWin *win, int total, int start, int page);
    // The window's bell of the given style (setting Beep).
    void (*bell)(TermWin *win, int mode);
    void (*clip_write)(TermWin *win, int clipboard, const char16_t *text, const int *attrs,
                       const CellTrueColour *tcs, int len, bool must_deselect);
    void (*clip_request_paste)(TermWin *win, int clipboard);
    void (*refresh)(TermWin *win);
    // Asks the window to resize to cols x rows; it answers with term_resize_done.
    void (*request_resize)(TermWin *win, int cols, int rows);
    void (*set_title)(TermWin *win, const char *title, int codepage);
    void (*set_icon_title)(TermWin *win, const char *title, int codepage);
    void (*set_minimised)(TermWin *win, bool minimised);
    void (*set_maximised)(TermWin *win, bool maximised);
    void (*move)(TermWin *win, int x, int y);
    void (*set_zorder)(TermWin *win, bool top);
    // Entries [start, start + ncolours) changed; 3 bytes of colour each.
    void (*palette_set)(TermWin *win, unsigned start, unsigned ncolours, const unsigned char *rgb);
    // The window stores its colour overrides through term_palette_override.
    void (*palette_get_overrides)(TermWin *win, Terminal *term);
    // The host's remaining backlog after a callback-driven interpretation pass.
    void (*unthrottle)(TermWin *win, size_t bufsize);
};
struct TermWin {
    const TermWinVtable *vt;
};

// The back end: only its size operation.
struct TermBackend;
struct TermBackendVtable {
    void (*size)(TermBackend *be, int cols, int rows);
};
struct TermBackend {
    const TermBackendVtable *vt;
};

// The line discipline: where typed, pasted and generated input goes. A negative len: a
// NUL-terminated dedicated key. Told when the echo and editing modes may have changed, and
// given (or with null, relieved of) the line editor of an in-terminal prompt.
struct LineEditor;
struct TermLdisc;
struct TermLdiscVtable {
    void (*send)(TermLdisc *ld, const void *data, ptrdiff_t len, bool interactive);
    void (*update_echo_edit)(TermLdisc *ld);
    void (*set_prompt_editor)(TermLdisc *ld, LineEditor *le);
};
struct TermLdisc {
    const TermLdiscVtable *vt;
};

// The session log: one byte of output, logged when the log type equals mode (LGTYP_ASCII
// printable, LGTYP_RAW all output), and a flush.
struct TermLog;
struct TermLogVtable {
    void (*traffic)(TermLog *log, unsigned char byte, int mode);
    void (*flush)(TermLog *log);
};
struct TermLog {
    const TermLogVtable *vt;
};

// The raw printer and the system caret blink time: services of the window's platform.
struct TermPlatform;
struct TermPlatformVtable {
    // A raw print job on the named printer; null when it cannot be opened.
    void *(*printer_open)(TermPlatform *p, const char *name);
    void (*printer_write)(TermPlatform *p, void *job, const void *data, size_t len);
    void (*printer_close)(TermPlatform *p, void *job);
    // The system caret blink time in ms (0 or less: no blinking).
    int (*caret_blink_time)(TermPlatform *p);
};
struct TermPlatform {
    const TermPlatformVtable *vt;
};
// The platform used when none is given: no printer, no caret blinking.
TermPlatform *term_null_platform();
