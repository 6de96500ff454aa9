// Stand-ins for parts of the terminal window that are not built yet: the clipboard slots and
// the input method's position.
#include <winsock2.h>
#include <windows.h>

#include "windows/win_view_internal.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"

void wintw_clip_write(TermWin *, int, const char16_t *, const int *, const CellTrueColour *, int,
                      bool)
{
}

void wintw_clip_request_paste(TermWin *, int)
{
}

void ime_position_update(WinGuiSeat *)
{
}
