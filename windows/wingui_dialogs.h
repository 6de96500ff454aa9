// The terminal window's dialogs and services that live elsewhere: the front end's dialogs
// (event log, questions, About box), the trusted-CA box on its own, and help.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "windows/win_frontend.h"

// The trusted host CA dialog on its own.
void show_ca_config_box(HWND owner);

// Help: finding the help file at start-up and its release at exit.
void help_init();
void help_shutdown();
