// The help viewer's window-owning calls.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "windows/help.h"

// help_init for a given program path (the help file is looked for beside it); forgets any
// earlier file first.
void help_init_at(const char *program_path);
// Opens the help at a topic, or at its contents without one; nothing without a help file.
void help_launch(HWND owner, const char *topic);
// Closes every help window this process opened.
void help_quit();
