/*
 * Helpers that network back ends call when a connection opens, while data flows and when it
 * closes. Opening runs from the host name through name_lookup to a new main socket, and the first
 * error on that path comes back as a copied text. The closing report takes the earlier state as
 * was_open, because its caller has already cleared the socket by then.
 */
#include "backends/backend_common.h"

#include <cstring>

#include "logging/logging.h"
#include "proxy/network.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"

char *backend_open_connection(const char *host, int port, Conf *conf, LogContext *logctx,
                              const char *reason, bool privileged_port, bool oobinline,
                              bool nodelay, bool keepalive, Plug *plug, Interactor *itr,
                              Socket **sock)
{
    *sock = nullptr;
    char *canonical = nullptr;
    SockAddr *addr = name_lookup(host, port, &canonical, conf,
                                 conf_get_int(conf, CONF_AddressFamily),
                                 reason ? logctx : nullptr, reason ? reason : "");
    mem_free(canonical);
    if (const char *err = sk_addr_error(addr)) {
        // err was obtained from addr, so it is copied before addr is freed; the socket error below
        // is handled in the same order.
        char *copy = str_dup(err);
        sk_addr_free(addr);
        return copy;
    }
    Socket *s = new_main_connection(addr, host, port, privileged_port, oobinline, nodelay,
                                    keepalive, plug, conf, itr, logctx);
    if (const char *err = sk_socket_error(s)) {
        char *copy = str_dup(err);
        sk_close(s);
        return copy;
    }
    *sock = s;
    return nullptr;
}

char *backend_reported_host(Conf *conf, const char *host)
{
    const char *loghost = conf_get_str(conf, CONF_LogHost);
    if (!*loghost)
        return str_dup(host);
    // With LogHost set to "gate:2222" the result is "gate". The cut is made in the copy, so the
    // stored setting keeps its port.
    char *copy = str_dup(loghost);
    if (char *colon = hostname_find_last_char(copy, ':'))
        *colon = '\0';
    return copy;
}

void backend_closing_report(Seat *seat, LogContext *logctx, bool was_open, int type,
                            const char *text)
{
    if (was_open) {
        seat_notify_remote_exit(seat);
        seat_notify_remote_disconnect(seat);
    }
    if (type != PLUG_CLOSE_NORMAL) {
        log_event(logctx, text ? text : "");
        if (type != PLUG_CLOSE_USER_ABORT)
            seat_connection_fatalf(seat, "%s", text ? text : "");
    }
}

void backend_throttle(Socket *sock, size_t backlog)
{
    // A backlog of exactly 4096 leaves the socket running and 4097 freezes it; a later call with a
    // smaller backlog thaws it. A null sock is accepted, as output may still drain after the
    // close.
    if (sock)
        sk_set_frozen(sock, backlog > BACKEND_BACKLOG_LIMIT);
}
