// The raw back end: bytes both ways over a TCP connection, unchanged, with half-closing.
#include <climits>
#include <string>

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

namespace {

// The socket layer is given the plug member and the front end the backend member. The callbacks
// get from those back to this struct with VT_CONTAINER_OF, so both must stay embedded by value.
struct RawConn {
    NetConn conn;
    // The two directions end separately: remote_eof records a normal close by the server, sent_eof
    // that our own end of file was written. Without an error the socket is closed once both are
    // set.
    bool remote_eof, sent_eof;
    Plug plug;
    Backend backend;
};

RawConn *raw_of(Backend *be) { return VT_CONTAINER_OF(be, RawConn, backend); }

// Ends the connection in both directions. The null check makes a second call do nothing, so the
// seat is told once. The socket is forgotten before the seat is notified, so a query coming back
// from the seat already sees a closed connection.
void raw_close_both(RawConn *raw)
{
    if (!raw->conn.s)
        return;
    sk_close(raw->conn.s);
    raw->conn.s = nullptr;
    seat_notify_remote_exit(raw->conn.seat);
    seat_notify_remote_disconnect(raw->conn.seat);
}

void raw_log(Plug *p, Socket *s, int type, SockAddr *addr, int port, const char *text, int code)
{
    RawConn *raw = VT_CONTAINER_OF(p, RawConn, plug);
    if (netconn_log(&raw->conn, s, type, addr, port, text, code))
        netconn_started(&raw->conn);
}

// A normal close ends just the server's direction, and the socket stays open until our end of file
// has gone out as well. With another type the socket is closed at once and the reason is logged,
// then raised as fatal unless the user aborted.
void raw_closing(Plug *p, int type, const char *text)
{
    RawConn *raw = VT_CONTAINER_OF(p, RawConn, plug);
    if (type == PLUG_CLOSE_NORMAL) {
        // The server closed its direction.
        if (!raw->remote_eof) {
            raw->remote_eof = true;
            // A true result from seat_eof means our direction should end too. On false the
            // connection stays half open: raw_send goes on writing until SS_EOF arrives through
            // raw_special.
            if (raw->conn.s && seat_eof(raw->conn.seat) && !raw->sent_eof) {
                sk_write_eof(raw->conn.s);
                raw->sent_eof = true;
            }
        }
        if (raw->sent_eof)
            raw_close_both(raw);
        return;
    }
    // The text may belong to the socket: keep a copy past its closing.
    std::string reason = text ? text : "";
    if (raw->conn.s) {
        // Set before the seat is notified, so that raw_exitcode already gives INT_MAX if it is
        // asked during the notification.
        raw->conn.closed_on_error = true;
        raw_close_both(raw);
    }
    log_event(raw->conn.logctx, reason.c_str());
    if (type != PLUG_CLOSE_USER_ABORT)
        seat_connection_fatalf(raw->conn.seat, "%s", reason.c_str());
}

void raw_receive(Plug *p, int, const char *data, size_t len)
{
    RawConn *raw = VT_CONTAINER_OF(p, RawConn, plug);
    size_t backlog = seat_output(raw->conn.seat, false, data, len);
    backend_throttle(raw->conn.s, backlog);
}

void raw_sent(Plug *p, size_t bufsize)
{
    RawConn *raw = VT_CONTAINER_OF(p, RawConn, plug);
    netconn_sent(&raw->conn, bufsize);
}

const PlugVtable raw_plugvt = {
    .log = raw_log,
    .closing = raw_closing,
    .receive = raw_receive,
    .sent = raw_sent,
};

// Also the clean-up path of raw_init, so it has to cope with a connection that did not open.
void raw_free(Backend *be)
{
    RawConn *raw = raw_of(be);
    netconn_release(&raw->conn);
    mem_free(raw);
}

// Fills in the plug and the interactor before connecting, because opening the socket takes
// pointers to both. A negative port selects 23. On failure the state is freed, *out is null again
// and the error text passes to the caller.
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
        netconn_init(&raw->conn, vt, seat, logctx, conf, host, port);
    *out = &raw->backend;

    if (char *err = backend_open_connection(host, port, raw->conn.conf, logctx, "main connection",
                                            false, true, nodelay, keepalive, &raw->plug,
                                            &raw->conn.interactor, &raw->conn.s)) {
        raw_free(&raw->backend);
        *out = nullptr;
        return err;
    }
    *canonical_host = backend_reported_host(raw->conn.conf, host);
    return nullptr;
}

void raw_reconfig(Backend *, Conf *) {}

void raw_send(Backend *be, const char *data, size_t len)
{
    RawConn *raw = raw_of(be);
    // After our end of file the socket takes no more data: what is typed then is dropped.
    if (!raw->conn.s || raw->sent_eof)
        return;
    raw->conn.bufsize = sk_write(raw->conn.s, data, len);
}

size_t raw_sendbuffer(Backend *be) { return raw_of(be)->conn.bufsize; }
void raw_size(Backend *, int, int) {}

// Acts on SS_EOF alone and writes our end of file at most once. If the server finished first, this
// closes the socket; in the opposite order raw_closing does it.
void raw_special(Backend *be, int code, int)
{
    RawConn *raw = raw_of(be);
    if (code != SS_EOF || !raw->conn.s)
        return;
    if (!raw->sent_eof) {
        sk_write_eof(raw->conn.s);
        raw->sent_eof = true;
    }
    if (raw->remote_eof)
        raw_close_both(raw);
}

const SessionSpecial *raw_get_specials(Backend *) { return nullptr; }
bool raw_connected(Backend *be) { return raw_of(be)->conn.s != nullptr; }

// Gives -1 while the socket is open, 0 after an orderly end and INT_MAX after an error.
int raw_exitcode(Backend *be)
{
    RawConn *raw = raw_of(be);
    if (raw->conn.s)
        return -1;
    return raw->conn.closed_on_error ? INT_MAX : 0;
}

bool raw_sendok(Backend *be) { return raw_of(be)->conn.session_started; }
bool raw_ldisc_option_state(Backend *, int option) { return option == 0 || option == 1; }
void raw_provide_ldisc(Backend *be, Ldisc *ldisc) { raw_of(be)->conn.ldisc = ldisc; }
void raw_unthrottle(Backend *be, size_t backlog) { backend_throttle(raw_of(be)->conn.s, backlog); }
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
