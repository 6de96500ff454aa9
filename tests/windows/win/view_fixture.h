// A terminal window built the way the program builds it, in the test process: the record, the
// window, fonts, palette and terminal, with a window procedure that routes the view's messages.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "windows/wingui.h"

struct ViewWindowOptions {
    const char *font = "Liberation Mono";
    int font_height = 10;
    int font_quality = 2;  // non-antialiased
    int cols = 80, rows = 24;
    int lock_size = 0;
    int bold_as_colour = 2;
};

// Creates and shows the window; the record's fields are as after the program's start-up.
WinGuiSeat *view_window_new(const ViewWindowOptions &opts = ViewWindowOptions());
void view_window_free(WinGuiSeat *wgs);
// Feeds bytes as the host's output and runs the terminal's update and pending messages.
void view_window_feed(WinGuiSeat *wgs, const void *data, size_t len);
void view_window_pump(WinGuiSeat *wgs);
// Pumps for a while, so that the window system's own changes arrive.
void view_window_settle(WinGuiSeat *wgs, int ms);
// The client area's size in cells (rounded down) after the text offsets.
void view_window_client_cells(WinGuiSeat *wgs, int *cols, int *rows);
