// An event loop for a thread without windows: one wait on kernel objects serves the handle
// waits, every socket (through one network event) and the caller's own handles, and runs
// timers and one top-level callback a pass.
#pragma once

#include <winsock2.h>
#include <windows.h>

// pre supplies the next pass's extra handles (false ends the loop before it); post gets the
// index of the extra handle that ended the wait, or their count when none did (false ends the
// loop after the pass).
using CliLoopPre = bool (*)(void *ctx, const HANDLE **extra, int *count);
using CliLoopPost = bool (*)(void *ctx, int index);
void cli_event_loop(CliLoopPre pre, CliLoopPost post, void *ctx);

// Binds the socket to the network event for every event (or none); an error text or null.
const char *explorer_do_select(SOCKET s, bool enable);
// Drops the queued deliveries of a closing socket.
void socket_callbacks_delete(SOCKET s);

// Makes the network layer bind its sockets to this loop, takes the system tick count as the
// timers' clock and leaves the next-timer notice empty. Call once, on the loop's thread,
// before any socket or timer exists.
void cli_loop_install();
