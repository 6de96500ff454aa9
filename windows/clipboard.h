// The window's side of the clipboard, free of Win32 calls: the mouse clipboards from the
// settings and the text of a paste read from a clipboard memory block.
#pragma once

#include <cstddef>

struct Terminal;
struct Conf;

// Private window messages of the clipboard.
enum : unsigned {
    WM_APP_CLIPBOARD_GUARD = 0x8000 + 2,  // WM_APP + 2: wParam 1 ignores the next loss
    WM_APP_PASTE_TEXT = 0x8000 + 4,       // WM_APP + 4: wParam 1 Unicode, 0 ANSI; lParam handle
};

void setup_clipboards(Terminal *term, Conf *conf);

// The text of a clipboard block of block_size bytes: UTF-16 units up to the first NUL, or ANSI
// bytes up to the first NUL converted with the code page; never read past the block (a block
// without a NUL is taken whole). A new NUL-terminated buffer (free with mem_free); *len gets
// the unit count without the NUL.
char16_t *clip_paste_text(bool unicode, const void *data, size_t block_size, int codepage,
                          size_t *len);
