#include "backends/backend_common.h"

#include <cstring>

#include "ldisc/ldisc.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/network.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/tempseat.h"

namespace {

NetConn *conn_of(Interactor *itr) { return VT_CONTAINER_OF(itr, NetConn, interactor); }

char *conn_description(Interactor *itr) { return str_dup(conn_of(itr)->description); }
LogPolicy *conn_logpolicy(Interactor *itr) { return log_get_policy(conn_of(itr)->logctx); }
Seat *conn_get_seat(Interactor *itr) { return conn_of(itr)->seat; }
void conn_set_seat(Interactor *itr, Seat *seat) { conn_of(itr)->seat = seat; }

const InteractorVtable conn_interactorvt = {
    .description = conn_description,
    .logpolicy = conn_logpolicy,
    .get_seat = conn_get_seat,
    .set_seat = conn_set_seat,
};

}  // namespace

void netconn_init(NetConn *c, const BackendVtable *vt, Seat *seat, LogContext *logctx,
                  Conf *conf, const char *host, int port)
{
    c->interactor.vt = &conn_interactorvt;
    c->seat = seat;
    c->logctx = logctx;
    c->conf = conf_copy(conf);
    c->description = connection_description(vt, host, port);
}

void netconn_release(NetConn *c)
{
    if (is_tempseat(c->seat))
        tempseat_free(c->seat);
    if (c->s)
        sk_close(c->s);
    c->s = nullptr;
    conf_destroy(c->conf);
    mem_free(c->description);
}

bool netconn_log(NetConn *c, Socket *s, int type, SockAddr *addr, int port, const char *text,
                 int code)
{
    backend_socket_log(c->seat, c->logctx, s, type, addr, port, text, code, c->conf,
                       c->session_started);
    if (type != PLUG_LOG_CONNECTED)
        return false;
    c->session_started = true;
    return true;
}

void netconn_started(NetConn *c)
{
    if (c->ldisc)
        ldisc_check_sendok(c->ldisc);
    seat_set_trust_status(c->seat, false);
}

void netconn_sent(NetConn *c, size_t bufsize)
{
    c->bufsize = bufsize;
    seat_sent(c->seat, bufsize);
}

void netconn_closing(NetConn *c, int type, const char *text)
{
    bool was_open = c->s != nullptr;
    if (was_open) {
        sk_close(c->s);
        c->s = nullptr;
        if (text)
            c->closed_on_error = true;
    }
    backend_closing_report(c->seat, c->logctx, was_open, type, text);
}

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
    if (sock)
        sk_set_frozen(sock, backlog > BACKEND_BACKLOG_LIMIT);
}
