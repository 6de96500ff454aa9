// What the network back ends share: their connection state with its interactor, opening the
// main connection, the plug's log and sent handling, the reported host name, the close handling
// and the throttle.
#pragma once

#include <cstddef>

#include "proxy/interactor.h"

struct BackendVtable;
struct Conf;
struct Ldisc;
struct LogContext;
struct Plug;
struct SockAddr;
struct Seat;
struct Socket;

// The part of a network back end's state that the shared glue works on.
struct NetConn {
    Socket *s;
    Seat *seat;
    LogContext *logctx;
    Ldisc *ldisc;
    Conf *conf;
    char *description;
    size_t bufsize;
    bool session_started;
    bool closed_on_error;
    Interactor interactor;
};

// Takes the seat and log, a copy of the settings, the connection's description and the
// shared interactor table.
void netconn_init(NetConn *c, const BackendVtable *vt, Seat *seat, LogContext *logctx,
                  Conf *conf, const char *host, int port);

// Frees what netconn_init and the connection took: a temporary seat, the socket, the
// settings and the description.
void netconn_release(NetConn *c);

// The plug's log handler: logs the event; on the connection itself the session has started
// and the result is true.
bool netconn_log(NetConn *c, Socket *s, int type, SockAddr *addr, int port, const char *text,
                 int code);

// After the connection: the line discipline may send, and the seat's trust status goes off.
void netconn_started(NetConn *c);

// The plug's sent handler: records the socket's backlog and tells the seat.
void netconn_sent(NetConn *c, size_t bufsize);

// The plug's closing handler of a back end that closes both ways at once: closes and forgets
// the socket, marks a close with a text as an error, and reports it (backend_closing_report).
void netconn_closing(NetConn *c, int type, const char *text);

// Looks the host up and opens the main connection. Null with *sock set, or a new error text
// (nothing left open). A null reason means the caller logged the lookup itself.
char *backend_open_connection(const char *host, int port, Conf *conf, LogContext *logctx,
                              const char *reason, bool privileged_port, bool oobinline,
                              bool nodelay, bool keepalive, Plug *plug, Interactor *itr,
                              Socket **sock);

// The host name reported back to the front end: LogHost, cut at its last colon outside
// brackets, when it is set; otherwise a copy of host.
char *backend_reported_host(Conf *conf, const char *host);

// The shared body of a plug's closing handler after the socket was closed and forgotten:
// notifies the seat when was_open, logs a non-normal close and, unless the user aborted,
// reports it as fatal.
void backend_closing_report(Seat *seat, LogContext *logctx, bool was_open, int type,
                            const char *text);

// Freezes the socket while the seat's backlog is above the limit.
inline constexpr size_t BACKEND_BACKLOG_LIMIT = 4096;
void backend_throttle(Socket *sock, size_t backlog);
