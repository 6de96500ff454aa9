// The event loop and recording plugs of the Windows network tests.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "proxy/network.h"
#include "utils/callback.h"
#include "utils/handlewait.h"
#include "windows/eventloop_win.h"
#include "windows/net_lib.h"

namespace nettest {

// Hands the two socket messages to the network layer and leaves the rest to the default handling.
// DispatchMessageW in pump is what brings them here.
inline LRESULT CALLBACK net_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_APP_SOCKET_EVENT || msg == WM_APP_SOCKET_CLOSED) {
        winsel_net_message(msg, wParam, lParam);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Loads the socket library and makes the window that receives socket events.
inline void loop_init()
{
    // An inline function has one copy of its static across the program, so the class is registered
    // and the window made once, however many tests call this.
    static bool done;
    if (done)
        return;
    done = true;
    sk_init();
    WNDCLASSW wc = {};
    wc.lpfnWndProc = net_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VantuNetTestWindow";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowW(L"VantuNetTestWindow", L"net", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                              nullptr, nullptr, wc.hInstance, nullptr);
    // Has to happen before a test opens a socket, since socket events are delivered as messages to
    // this window.
    winsel_set_hwnd(hwnd);
}

// Runs the loop (handle waits, messages, callbacks) until done() or max_ms pass.
inline bool pump(DWORD max_ms, const std::function<bool()> &done)
{
    DWORD start = GetTickCount();
    while (!done()) {
        // The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // it gives 32.
        if (GetTickCount() - start >= max_ms)
            return false;
        HandleWaitList *list = get_handle_wait_list();
        DWORD n = static_cast<DWORD>(list->hwl.nhandles);
        // Waits for any one handle or for a message, but at most 20 ms, so that done() and the
        // time limit are looked at again even when nothing happens. The list is fetched anew each
        // round and so includes handles registered by the callbacks of the round before.
        DWORD r = MsgWaitForMultipleObjects(n, list->hwl.handles, FALSE, 20, QS_ALLINPUT);
        // Results from 0 to n - 1 name a signalled handle. Result n means messages are waiting,
        // and a time-out is a larger number; neither activates a handle.
        if (r < WAIT_OBJECT_0 + n)
            handle_wait_activate(list, static_cast<int>(r - WAIT_OBJECT_0));
        free_handle_wait_list(list);
        MSG msg;
        // Empties the queue, because a later wait wakes for new input and not for messages that
        // were already there when it last looked.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        while (run_toplevel_callback()) {
        }
    }
    return true;
}

inline std::string addr_text(SockAddr *addr)
{
    char buf[256];
    sk_getaddr(addr, buf, sizeof buf);
    return buf;
}

// A plug that records everything.
struct RecPlug;
// The callbacks receive just a Plug pointer. Stepping back from it to this small plain struct and
// following owner leads to the RecPlug, without computing offsets inside a class that has strings
// and functions in it.
struct PlugHandle {
    Plug plug;
    RecPlug *owner;
};
inline RecPlug *rec_of(Plug *p)
{
    return VT_CONTAINER_OF(p, PlugHandle, plug)->owner;
}

// Must stay at one address while a socket uses it: h.owner points at the object itself, and a copy
// would carry the pointer to the original.
struct RecPlug {
    std::vector<std::string> log;  // "connecting A", "failed A: text", "connected A", "proxy: text"
    std::string received;
    bool closed = false;
    int close_type = -1;
    std::string close_text;
    bool eof_sent = false;
    size_t sent_calls = 0;
    size_t last_sent = 0;
    std::function<void(RecPlug *, const char *, size_t)> on_receive;
    std::function<int(RecPlug *, AcceptConstructor, void *)> on_accept;
    std::function<void(RecPlug *)> on_close;
    Socket *sock = nullptr;
    PlugHandle h;
    RecPlug();
    Plug *p() { return &h.plug; }
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &l : log)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

inline void rp_log(Plug *p, Socket *, int type, SockAddr *addr, int port, const char *text, int)
{
    RecPlug *rp = rec_of(p);
    // Events without an address are logged with a dash, giving lines such as "connected -".
    std::string a = addr ? addr_text(addr) : "-";
    switch (type) {
    case PLUG_LOG_CONNECTING: rp->log.push_back("connecting " + a + " " + std::to_string(port)); break;
    case PLUG_LOG_FAILED: rp->log.push_back("failed " + a + ": " + (text ? text : "")); break;
    case PLUG_LOG_CONNECTED: rp->log.push_back("connected " + a); break;
    default: rp->log.push_back(std::string("proxy: ") + (text ? text : "")); break;
    }
}
inline void rp_closing(Plug *p, int type, const char *text)
{
    RecPlug *rp = rec_of(p);
    // The fields are filled in before the callback runs, because on_close handlers read
    // close_type.
    rp->closed = true;
    rp->close_type = type;
    rp->close_text = text ? text : "";
    if (rp->on_close)
        rp->on_close(rp);
}
inline void rp_receive(Plug *p, int, const char *data, size_t len)
{
    RecPlug *rp = rec_of(p);
    // Appended first, so that on_receive sees a total that includes the current piece.
    rp->received.append(data, len);
    if (rp->on_receive)
        rp->on_receive(rp, data, len);
}
inline void rp_sent(Plug *p, size_t bufsize)
{
    RecPlug *rp = rec_of(p);
    rp->sent_calls++;
    rp->last_sent = bufsize;
}
inline int rp_accepting(Plug *p, AcceptConstructor c, void *ctx)
{
    RecPlug *rp = rec_of(p);
    // With no accept handler the answer is 1, which refuses the connection; handlers return 0 to
    // take it.
    return rp->on_accept ? rp->on_accept(rp, c, ctx) : 1;
}
inline const PlugVtable rec_plug_vt = {
    .log = rp_log,
    .closing = rp_closing,
    .receive = rp_receive,
    .sent = rp_sent,
    .accepting = rp_accepting,
};
inline RecPlug::RecPlug()
{
    h.plug.vt = &rec_plug_vt;
    h.owner = this;
}

// A pattern of n bytes that shows misordering.
inline std::string pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < n; i++) {
        // The multiplication wraps modulo 2^32 by design, and bits 16 to 23 become the byte
        // because the low bits of such a generator repeat quickly. With seed 1, x becomes
        // 1103527590, x >> 16 is 16838, and its low byte is 0xC6.
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// An echo server of our own on the loopback: every accepted connection sends back what it gets.
struct EchoServer {
    RecPlug listener;
    Socket *lsock = nullptr;
    std::vector<RecPlug *> conns;
    int port = 0;
    explicit EchoServer(int address_family = 1)
    {
        // The lambda captures this, so the server has to stay where it was built.
        listener.on_accept = [this](RecPlug *, AcceptConstructor c, void *ctx) {
            RecPlug *conn = new RecPlug();
            conn->on_receive = [](RecPlug *self, const char *data, size_t len) {
                sk_write(self->sock, data, len);
            };
            // A peer's end can be reported twice (a read of nothing, then the close event).
            conn->on_close = [](RecPlug *self) {
                if (self->close_type == PLUG_CLOSE_NORMAL && !self->eof_sent) {
                    self->eof_sent = true;
                    sk_write_eof(self->sock);
                }
            };
            conn->sock = c(ctx, conn->p());
            conns.push_back(conn);
            // Reading is released once conn->sock is set, since the echo callback writes through
            // that field.
            sk_set_frozen(conn->sock, false);
            return 0;
        };
        // Port 0 lets the system choose a free port, which is then read back from the listener's
        // own end. If listening fails, port stays 0.
        lsock = sk_newlistener(nullptr, 0, listener.p(), true, nullptr, address_family);
        if (!sk_socket_error(lsock)) {
            SocketEndpointInfo *pi = sk_endpoint_info(lsock, false);
            port = pi ? pi->port : 0;
            peer_info_free(pi);
        }
    }
    ~EchoServer()
    {
        for (RecPlug *c : conns) {
            // Socket first, plug second: the socket refers to the plug until it is closed.
            sk_close(c->sock);
            delete c;
        }
        sk_close(lsock);
    }
};

}  // namespace nettest
