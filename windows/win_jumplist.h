// The jump list's shell links.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <shobjidl.h>

#include "windows/help.h"

extern const wchar_t app_user_model_id[];

// A link that runs file_name beside this program, or this program on a saved session; null
// when the program or the session is not there.
IShellLinkA *make_shell_link(const char *file_name, const char *session);
