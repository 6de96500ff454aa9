// The raw back end: bytes both ways over a TCP connection, unchanged, with half-closing.
#include <climits>

#include "backends/backend_common.h"
#include "ldisc/ldisc.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/interactor.h"
#include "proxy/network.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/tempseat.h"

namespace {

struct RawConn {
    Socket *s;
    bool closed_on_error;
    size_t bufsize;
    Seat *seat;
    LogContext *logctx;
    Ldisc *ldisc;
    bool remote_eof, sent_eof;
    bool session_started;
    char *description;
    Conf *conf;
    Plug plug;
    Backend backend;
    Interactor interactor;
};

RawConn *raw_of(Backend *be) { return VT_CONTAINER_OF(be, RawConn, backend); }

void raw_close_both(RawConn *raw)
{
    if (!raw->s)
        return;
    sk_close(raw->s);
    raw->s = nullptr;
    seat_notify_remote_exit(raw->seat);
    seat_notify_remote_disconnect(raw->seat);
}

void raw_log(Plug *p, Socket *s, int type, SockAddr *addr, int port, const char *text, int code)
{
    RawConn *raw = VT_CONTAINER_OF(p, RawConn, plug);
    backend_socket_log(raw->seat, raw->logctx, s, type, addr, port, text, code, raw->conf,
                       raw->session_started);
    if (type == PLUG_LOG_CONNECTED) {
        raw->session_started = true;
        if (raw->ldisc)
            ldisc_check_sendok(raw->ldisc);
        seat_set_trust_status(raw->seat, false);
    }
}

void raw_closing(Plug *p, int type, const char *text)
{
    RawConn *raw = VT_CONTAINER_OF(p, RawConn, plug);
    if (type == PLUG_CLOSE_NORMAL) {
        // The server closed its direction.
        if (!raw->remote_eof) {
            raw->remote_eof = true;
            if (raw->s && seat_eof(raw->seat) && !raw->sent_eof) {
                sk_write_eof(raw->s);
                raw->sent_eof = true;
            }
        }
        if (raw->sent_eof)
            raw_close_both(raw);
        return;
    }
    if (raw->s) {
        raw->closed_on_error = true;
        raw_close_both(raw);
    }
    log_event(raw->logctx, text ? text : "");
    if (type != PLUG_CLOSE_USER_ABORT)
        seat_connection_fatalf(raw->seat, "%s", text ? text : "");
}

void raw_receive(Plug *p, int, const char *data, size_t len)
{
    RawConn *raw = VT_CONTAINER_OF(p, RawConn, plug);
    size_t backlog = seat_output(raw->seat, false, data, len);
    backend_throttle(raw->s, backlog);
}

void raw_sent(Plug *p, size_t bufsize)
{
    RawConn *raw = VT_CONTAINER_OF(p, RawConn, plug);
    raw->bufsize = bufsize;
    seat_sent(raw->seat, bufsize);
}

const PlugVtable raw_plugvt = {
    .log = raw_log,
    .closing = raw_closing,
    .receive = raw_receive,
    .sent = raw_sent,
};

char *raw_description(Interactor *itr)
{
    return str_dup(VT_CONTAINER_OF(itr, RawConn, interactor)->description);
}
LogPolicy *raw_logpolicy(Interactor *itr)
{
    return log_get_policy(VT_CONTAINER_OF(itr, RawConn, interactor)->logctx);
}
Seat *raw_get_seat(Interactor *itr) { return VT_CONTAINER_OF(itr, RawConn, interactor)->seat; }
void raw_set_seat(Interactor *itr, Seat *seat) { VT_CONTAINER_OF(itr, RawConn, interactor)->seat = seat; }

const InteractorVtable raw_interactorvt = {
    .description = raw_description,
    .logpolicy = raw_logpolicy,
    .get_seat = raw_get_seat,
    .set_seat = raw_set_seat,
};

void raw_free(Backend *be)
{
    RawConn *raw = raw_of(be);
    if (is_tempseat(raw->seat))
        tempseat_free(raw->seat);
    if (raw->s)
        sk_close(raw->s);
    conf_destroy(raw->conf);
    mem_free(raw->description);
    mem_free(raw);
}

char *raw_init(const BackendVtable *vt, Seat *seat, Backend **out, LogContext *logctx,
               Conf *conf, const char *host, int port, char **canonical_host, bool nodelay,
               bool keepalive)
{
    if (port < 0)
        port = 23;
    RawConn *raw = mem_new_array<RawConn>(1);
    *raw = RawConn{};
    raw->plug.vt = &raw_plugvt;
    raw->backend.vt = vt;
    raw->interactor.vt = &raw_interactorvt;
    raw->seat = seat;
    raw->logctx = logctx;
    raw->conf = conf_copy(conf);
    raw->description = connection_description(vt, host, port);
    *out = &raw->backend;

    if (char *err = backend_open_connection(host, port, raw->conf, logctx, "main connection",
                                            false, true, nodelay, keepalive, &raw->plug,
                                            &raw->interactor, &raw->s)) {
        raw_free(&raw->backend);
        *out = nullptr;
        return err;
    }
    *canonical_host = backend_reported_host(raw->conf, host);
    return nullptr;
}

void raw_reconfig(Backend *, Conf *) {}

void raw_send(Backend *be, const char *data, size_t len)
{
    RawConn *raw = raw_of(be);
    // After our end of file the socket takes no more data: what is typed then is dropped.
    if (!raw->s || raw->sent_eof)
        return;
    raw->bufsize = sk_write(raw->s, data, len);
}

size_t raw_sendbuffer(Backend *be) { return raw_of(be)->bufsize; }
void raw_size(Backend *, int, int) {}

void raw_special(Backend *be, int code, int)
{
    RawConn *raw = raw_of(be);
    if (code != SS_EOF || !raw->s)
        return;
    if (!raw->sent_eof) {
        sk_write_eof(raw->s);
        raw->sent_eof = true;
    }
    if (raw->remote_eof)
        raw_close_both(raw);
}

const SessionSpecial *raw_get_specials(Backend *) { return nullptr; }
bool raw_connected(Backend *be) { return raw_of(be)->s != nullptr; }

int raw_exitcode(Backend *be)
{
    RawConn *raw = raw_of(be);
    if (raw->s)
        return -1;
    return raw->closed_on_error ? INT_MAX : 0;
}

bool raw_sendok(Backend *be) { return raw_of(be)->session_started; }
bool raw_ldisc_option_state(Backend *, int option) { return option == 0 || option == 1; }
void raw_provide_ldisc(Backend *be, Ldisc *ldisc) { raw_of(be)->ldisc = ldisc; }
void raw_unthrottle(Backend *be, size_t backlog) { backend_throttle(raw_of(be)->s, backlog); }
int raw_cfg_info(Backend *) { return 0; }

}  // namespace

const BackendVtable raw_backend = {
    .init = raw_init,
    .free = raw_free,
    .reconfig = raw_reconfig,
    .send = raw_send,
    .sendbuffer = raw_sendbuffer,
    .size = raw_size,
    .special = raw_special,
    .get_specials = raw_get_specials,
    .connected = raw_connected,
    .exitcode = raw_exitcode,
    .sendok = raw_sendok,
    .ldisc_option_state = raw_ldisc_option_state,
    .provide_ldisc = raw_provide_ldisc,
    .unthrottle = raw_unthrottle,
    .cfg_info = raw_cfg_info,
    BACKEND_INFO_DATA(backend_info_raw),
};
