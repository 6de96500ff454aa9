// What the network back ends share: opening the main connection, the reported host name, the
// close handling, and the interactor and pinger glue.
#pragma once

#include <cstddef>

struct Conf;
struct Interactor;
struct LogContext;
struct Plug;
struct Seat;
struct Socket;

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
