// The message boxes through which the shared code reports to the explorer's user.
#include <winsock2.h>
#include <windows.h>

#include "settings/settings_hooks.h"
#include "sftp-explorer/win_worker.h"
#include "sftp-explorer/explorer_start.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Shows fatal and non-fatal errors as message boxes, once explorer_install_boxes has registered a
// handler for each kind with the shared code. Both boxes use this owner, which is null until
// explorer_boxes_set_owner runs; a box shown before that has no owner window.
HWND box_owner;

void explorer_fatal_handler(FatalKind kind, const char *message)
{
    explorer_fatal_box(kind == FatalKind::OutOfMemory ? "Out of memory" : message);
}

}  // namespace

// Does not return: ExitProcess ends the process when the box is dismissed, so nothing after the
// call runs in the caller.
void explorer_fatal_box(const char *message)
{
    char *caption = str_printf("%s Fatal Error", EXPLORER_CAPTION);
    MessageBoxA(box_owner, message, caption, MB_SYSTEMMODAL | MB_ICONERROR | MB_OK);
    mem_free(caption);
    ExitProcess(1);
}

void explorer_error_box(const char *message)
{
    char *caption = str_printf("%s Error", EXPLORER_CAPTION);
    MessageBoxA(box_owner, message, caption, MB_ICONERROR | MB_OK);
    mem_free(caption);
}

void explorer_install_boxes()
{
    fatal_set_handler(explorer_fatal_handler);
    storage_hooks.nonfatal = explorer_error_box;
}

void explorer_boxes_set_owner(void *window)
{
    box_owner = static_cast<HWND>(window);
}
