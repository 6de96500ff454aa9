// The hop engine's Win32 side: tools on anonymous pipes inside one kill-on-close job object,
// a reader thread per tool posting its output to the window, and the window's timers.
#pragma once

#include <windows.h>

#include "tunnel-manager/tunnel_engine.h"

inline constexpr UINT WM_TUNNEL_OUTPUT = WM_APP + 1;  // lParam: OutputChunk
inline constexpr UINT WM_TUNNEL_EXIT = WM_APP + 2;    // lParam: ExitNotice

// An engine whose messages and timers go to the window (the job object is made here).
TunnelEngine *win_engine_init(HWND window, const TunnelWindowOps *ops, void *window_ctx);
// The engine's part of the window procedure: WM_TUNNEL_OUTPUT, WM_TUNNEL_EXIT and the engine's
// WM_TIMER ids. True when the message was handled.
bool win_engine_dispatch(TunnelEngine *e, UINT msg, WPARAM wparam, LPARAM lparam);
