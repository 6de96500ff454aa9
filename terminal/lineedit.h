// LineEditor: a line collected from typed characters and corrected before it is sent. Used by
// the line discipline for local line editing and by the in-terminal prompts.
#pragma once

#include <cstddef>

struct Terminal;
struct LineEditor;

// Control keys that become session specials instead of literal characters.
enum : int {
    LINEEDIT_IP_ON_CTRL_C = 0x01,             // special 11
    LINEEDIT_SUSP_ON_CTRL_Z = 0x02,           // special 12
    LINEEDIT_ABORT_ON_CTRL_BACKSLASH = 0x04,  // special 9
    LINEEDIT_CTRL_D_ALWAYS_EOF = 0x08,        // special 1 even on a non-empty line
    LINEEDIT_ESC_KILLS_LINE = 0x10,
    LINEEDIT_CRLF_ENDS_LINE = 0x20,           // CR and LF literal; LF after a lone CR ends
};

// Session specials the editor sends.
enum : int {
    LE_SPECIAL_EOF = 1,
    LE_SPECIAL_EL = 7,
    LE_SPECIAL_ABORT = 9,
    LE_SPECIAL_IP = 11,
    LE_SPECIAL_SUSP = 12,
};

// The receiver embeds a pointer to its table; the editor passes that pointer's address.
struct LineEditorCallbacks {
    void (*to_terminal)(const LineEditorCallbacks **receiver, const void *data, size_t len);
    // Bytes of a completed line; may come in several calls for one line.
    void (*to_backend)(const LineEditorCallbacks **receiver, const void *data, size_t len);
    void (*special)(const LineEditorCallbacks **receiver, int code, int arg);
    void (*newline)(const LineEditorCallbacks **receiver);
};

LineEditor *lineedit_create(Terminal *term, int flags, const LineEditorCallbacks **receiver);
// Discards the buffered characters unsent.
void lineedit_free(LineEditor *le);
// flags = (flags & ~mask) ^ value
void lineedit_modify_flags(LineEditor *le, int mask, int value);
// One byte of input; special marks a dedicated key (Backspace, Delete and Enter).
void lineedit_input(LineEditor *le, char byte, bool special);
// Sends what is buffered without completing the line (no echo, no newline).
void lineedit_send_line(LineEditor *le);
