// The agent client's Windows side: the check that the agent's window belongs to this user.
#pragma once

#include <winsock2.h>
#include <windows.h>

// True when the window's process runs as the current user; false when that cannot be read.
using AgentWindowOwnerCheck = bool (*)(HWND hwnd);
// For tests: null restores the check of the process token's user.
void agent_set_window_owner_check(AgentWindowOwnerCheck check);
