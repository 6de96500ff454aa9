// The Win32 side of the event loop: the hidden timing window through which timers fire, and
// socket events delivered to a window and queued as top-level callbacks.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

enum : UINT {
    WM_APP_SOCKET_EVENT = WM_APP + 5,   // wParam socket, lParam event word
    WM_APP_SOCKET_CLOSED = WM_APP + 8,  // wParam socket
};
enum : UINT_PTR {
    TIMING_TIMER_ID = 1234,     // the one-shot alarm for the earliest timer
    TIMING_WATCHDOG_ID = 1235,  // every 2000 ms while timers are pending
};

// Creates the hidden window and takes the system tick count as the timers' clock. Call once
// at start-up before anything schedules a timer.
void timer_window_create();
HWND timer_window_hwnd();
// Re-arms the timing window for the earliest expiry.
void timer_change_notify(uint32_t next);

void winsel_set_hwnd(HWND hwnd);
// Asynchronous selection of every socket event (or none) for s; an error text or null.
const char *winsel_select(SOCKET s, bool enable);
void winsel_socket_closed(SOCKET s);
// For the receiving window's procedure: both socket messages.
void winsel_net_message(UINT message, WPARAM wParam, LPARAM lParam);
// Socket events go to the network layer's select_result; a test may install another handler
// (null restores select_result).
using SelectResultFn = void (*)(WPARAM socket, LPARAM event);
void winsel_set_select_result(SelectResultFn fn);
// The queued delivery, and the predicate that finds deliveries for a socket.
void winsel_deliver_event(void *record);
// Queues one delivery of the event word for s.
void winsel_queue_event(SOCKET s, LPARAM event);
bool winsel_event_matches_socket(void *socket, void (*fn)(void *), void *ctx);
