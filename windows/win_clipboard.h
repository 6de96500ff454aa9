// The Windows clipboard: copies as Unicode, ANSI and rich text, the paste thread, and the
// event log's plain-text copy.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>

#include "windows/clip_rtf.h"
#include "windows/clipboard.h"

struct CellTrueColour;

// Puts a copy of len units (the last a NUL) on the clipboard with hwnd as owner; rtf, when
// given, adds the rich-text form. Without must_deselect the loss of ownership this causes is
// announced to hwnd with WM_APP + 2 around the change.
void clip_write_system(HWND hwnd, const char16_t *text, const int *attrs, const CellTrueColour *tcs,
                       int len, bool must_deselect, const RtfCopySettings *rtf);
// ANSI text only (the event log's copies); clipboards other than the system's are ignored.
void clipboard_write_text(HWND owner, int clipboard, const char *bytes, size_t len);
// Starts the thread that reads the clipboard and sends its text to hwnd with WM_APP + 4.
void clip_request_paste_thread(HWND hwnd);
// The text a WM_APP + 4 carries (a new NUL-terminated buffer, *len units), or null.
char16_t *clip_take_paste(WPARAM wParam, LPARAM lParam, size_t *len);
