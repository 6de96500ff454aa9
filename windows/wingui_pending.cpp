// Stand-ins for functions of the terminal window that other parts of the program provide:
// the front end's dialogs. Each entry goes when its real function arrives.
#include "windows/wingui.h"

#include "windows/wingui_dialogs.h"

// ---- dialogs ----
void show_ca_config_box(HWND) {}
