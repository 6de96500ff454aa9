/*
 * Routes Winsock notifications through a window's message queue to a replaceable handler.
 * winsel_select asks for a socket's events as messages, winsel_net_message queues each one as a
 * toplevel callback, and winsel_deliver_event runs the handler later. Closing a socket puts its
 * handle in closed_sockets, which filters out messages still waiting for it. The window must be
 * set before winsel_select is called.
 */
#include "utils/callback.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/tree234.h"
#include "windows/eventloop_win.h"
#include "proxy/network.h"
#include "windows/net_lib.h"
#include "windows/winsys.h"

namespace {

HWND winsel_hwnd;
SelectResultFn select_result_fn = select_result;
tree234 *closed_sockets;

struct SocketEvent {
    SOCKET s;
    LPARAM event;
};

int pointer_compare(void *a, void *b)
{
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// The handle value itself is the tree element, so nothing is allocated or freed per entry.
void *key_of(SOCKET s)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(s));
}

}  // namespace

void winsel_set_hwnd(HWND hwnd)
{
    winsel_hwnd = hwnd;
}

void winsel_set_select_result(SelectResultFn fn)
{
    select_result_fn = fn ? fn : select_result;
}

const char *winsel_select(SOCKET s, bool enable)
{
    VT_ASSERT(winsel_hwnd);
    if (!p_WSAAsyncSelect)
        return windows_error_text(ERROR_PROC_NOT_FOUND);
    int r = enable ? p_WSAAsyncSelect(s, winsel_hwnd, WM_APP_SOCKET_EVENT,
                                      FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE)
                   : p_WSAAsyncSelect(s, winsel_hwnd, 0, 0);
    if (r == SOCKET_ERROR)
        return winsock_error_string(p_WSAGetLastError());
    return nullptr;
}

void winsel_deliver_event(void *vrec)
{
    SocketEvent *rec = static_cast<SocketEvent *>(vrec);
    if (select_result_fn)
        select_result_fn(static_cast<WPARAM>(rec->s), rec->event);
    mem_free(rec);
}

void winsel_queue_event(SOCKET s, LPARAM event)
{
    SocketEvent *rec = mem_new_array<SocketEvent>(1);
    *rec = SocketEvent{s, event};
    queue_toplevel_callback(winsel_deliver_event, rec);
}

// A match frees the record here, because a removed callback does not reach winsel_deliver_event,
// which otherwise frees it.
bool winsel_event_matches_socket(void *socket, void (*fn)(void *), void *ctx)
{
    if (fn != winsel_deliver_event)
        return false;
    SocketEvent *rec = static_cast<SocketEvent *>(ctx);
    if (key_of(rec->s) != socket)
        return false;
    mem_free(rec);
    return true;
}

void winsel_socket_closed(SOCKET s)
{
    if (!closed_sockets)
        closed_sockets = create234(pointer_compare);
    // Posted messages keep their order, so this marker arrives after the events already waiting
    // for the handle. Only then is the value removed from the tree.
    PostMessageW(winsel_hwnd, WM_APP_SOCKET_CLOSED, static_cast<WPARAM>(s), 0);
    add234(closed_sockets, key_of(s));
    delete_callbacks_matching(winsel_event_matches_socket, key_of(s));
}

void winsel_net_message(UINT message, WPARAM wParam, LPARAM lParam)
{
    SOCKET s = static_cast<SOCKET>(wParam);
    if (message == WM_APP_SOCKET_EVENT) {
        if (closed_sockets && find234(closed_sockets, key_of(s), nullptr))
            return;
        winsel_queue_event(s, lParam);
    } else if (message == WM_APP_SOCKET_CLOSED) {
        if (closed_sockets)
            del234(closed_sockets, key_of(s));
    }
}
