// The terminal window's clipboard slots of its TermWin table.
#pragma once

struct TermWin;
struct CellTrueColour;

void wintw_clip_write(TermWin *tw, int clipboard, const char16_t *text, const int *attrs,
                      const CellTrueColour *tcs, int len, bool must_deselect);
void wintw_clip_request_paste(TermWin *tw, int clipboard);
