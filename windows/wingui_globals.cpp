// Process-wide state of the terminal window.
#include "windows/wingui.h"

HINSTANCE wingui_instance;
WinGuiApis wingui_apis;
UINT wm_mousewheel = WM_MOUSEWHEEL;
const wchar_t terminal_class_name[] = L"Vantu Larimon";
