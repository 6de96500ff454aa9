// The local ends of forwarded connections, and the listeners that accept them.
#include <cstring>

#include "proxy/network.h"
#include "ssh/ssh.h"
#include "ssh/portfwd.h"
#include "ssh/portfwd_internal.h"
#include "ssh/socks_server.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// One forwarded connection. The plug and channel are embedded, so either side's callbacks can get
// back to the record from the pointer they receive; both pointers die with the record.
struct PortForwarding {
    SshChannel *c;  // null until the channel is opened
    ConnectionLayer *cl;
    // Null in a raw channel until portfwd_raw_channel_bind supplies it.
    Socket *s;
    // input_wanted follows the channel's flow control, and ready says that the channel is open.
    // Reading normally needs both.
    bool input_wanted, ready;
    // A state other than SOCKS_NONE sends received bytes to the negotiation instead of the
    // channel.
    SocksNegotiation socks;
    char *hostname;
    int port;
    Plug plug;
    Channel chan;
};

// Declared ahead because portfwd_new stores the addresses of both tables, while the tables need
// the functions defined further down.
extern const PlugVtable portfwd_plugvt;
extern const ChannelVtable portfwd_channelvt;

PortForwarding *portfwd_new(ConnectionLayer *cl, bool ready)
{
    PortForwarding *pf = mem_new_array<PortForwarding>(1);
    *pf = {.c = nullptr,
           .cl = cl,
           .s = nullptr,
           .input_wanted = true,
           .ready = ready,
           .socks = {.state = SOCKS_NONE, .buf = nullptr, .consumed = 0, .host = nullptr, .port = 0},
           .hostname = nullptr,
           .port = 0,
           .plug = {.vt = &portfwd_plugvt},
           .chan = {.vt = &portfwd_channelvt, .initial_fixed_window_size = 0}};
    return pf;
}

// Frees the record but leaves the socket alone; portfwd_close is the variant that closes it too.
void portfwd_free_record(PortForwarding *pf)
{
    socks_clear(&pf->socks);
    mem_free(pf->hostname);
    mem_free(pf);
}

void portfwd_close(PortForwarding *pf)
{
    // The socket goes first, because its plug lies inside the record freed next.
    if (pf->s)
        sk_close(pf->s);
    portfwd_free_record(pf);
}

// Reading stops until the channel is open, and while the channel wants no more; during the
// SOCKS negotiation the request must be read.
void portfwd_update_frozen(PortForwarding *pf)
{
    // For example, with no negotiation going on, ready false freezes the socket whatever
    // input_wanted says; ready true and input_wanted true thaws it. While SOCKS is active the
    // result is always false.
    if (pf->s)
        sk_set_frozen(pf->s, pf->socks.state == SOCKS_NONE && (!pf->ready || !pf->input_wanted));
}

// ---- the socket's side ----

void portfwd_log(Plug *, Socket *, int, SockAddr *, int, const char *, int) {}

// With a channel present the record is kept, since the channel still points to it and frees it
// later through portfwd_chan_free. A normal close is passed on as end of file, while an error asks
// the channel to close with the text as reason.
void portfwd_conn_closing(Plug *plug, int type, const char *text)
{
    PortForwarding *pf = VT_CONTAINER_OF(plug, PortForwarding, plug);
    if (pf->c) {
        if (type != PLUG_CLOSE_NORMAL)
            pf->c->vt->initiate_close(pf->c, text);
        else
            pf->c->vt->write_eof(pf->c);
        return;
    }
    // No channel yet: the client went during its SOCKS negotiation.
    portfwd_close(pf);
}

void portfwd_conn_receive(Plug *plug, int, const char *data, size_t len)
{
    PortForwarding *pf = VT_CONTAINER_OF(plug, PortForwarding, plug);
    if (len == 0)
        return;
    if (pf->socks.state != SOCKS_NONE) {
        strbuf *reply = strbuf_new();
        SocksAction action = socks_input(&pf->socks, data, len, reply);
        // The reply is sent before the action is looked at, so a client that is being turned away
        // still receives its answer.
        if (reply->len)
            sk_write(pf->s, reply->u, reply->len);
        strbuf_free(reply);
        if (action == SocksAction::CLOSE) {
            portfwd_close(pf);
            return;
        }
        if (action == SocksAction::WAIT)
            return;
        // Ownership of the host name moves to the record. Clearing the old pointer leaves one
        // owner, so the name is freed once.
        pf->hostname = pf->socks.host;
        pf->port = pf->socks.port;
        pf->socks.host = nullptr;
        portfwd_update_frozen(pf);
        // Bytes that came after the SOCKS request stay in the negotiation buffer until
        // portfwd_open_confirmation sends them on.
        pf->c = portfwd_open_channel(pf->cl, pf->hostname, pf->port, pf->s, &pf->chan);
        return;
    }
    if (pf->ready)
        pf->c->vt->write(pf->c, false, data, len);
}

// Passes the amount still unsent to the channel, so it can let more data in. The channel is null
// while SOCKS replies are being written, hence the test.
void portfwd_conn_sent(Plug *plug, size_t bufsize)
{
    PortForwarding *pf = VT_CONTAINER_OF(plug, PortForwarding, plug);
    if (pf->c)
        pf->c->vt->unthrottle(pf->c, bufsize);
}

// A connected socket accepts nothing; as in listener_accepting, 1 means the connection was not
// taken.
int portfwd_conn_no_accepting(Plug *, AcceptConstructor, void *)
{
    return 1;
}

const PlugVtable portfwd_plugvt = {
    .log = portfwd_log,
    .closing = portfwd_conn_closing,
    .receive = portfwd_conn_receive,
    .sent = portfwd_conn_sent,
    .accepting = portfwd_conn_no_accepting,
};

// ---- the channel's side ----

PortForwarding *portfwd_of(Channel *chan)
{
    return VT_CONTAINER_OF(chan, PortForwarding, chan);
}

void portfwd_chan_free(Channel *chan)
{
    portfwd_close(portfwd_of(chan));
}

void portfwd_open_confirmation(Channel *chan)
{
    PortForwarding *pf = portfwd_of(chan);
    // Set before the update below, which would otherwise keep the socket frozen.
    pf->ready = true;
    portfwd_update_frozen(pf);
    sk_write(pf->s, nullptr, 0);
    if (pf->socks.buf) {
        // A client may send data straight after its SOCKS request. With 30 bytes buffered and 22
        // consumed, the last 8 belong to the connection and go into the channel here; the buffer
        // is then dropped.
        size_t left = pf->socks.buf->len - pf->socks.consumed;
        if (left)
            pf->c->vt->write(pf->c, false, pf->socks.buf->u + pf->socks.consumed, left);
        socks_clear(&pf->socks);
    }
}

// Logs only: neither the socket nor the record is released here. text may be null, and then the
// colon is left out as well.
void portfwd_open_failed(Channel *chan, const char *text)
{
    PortForwarding *pf = portfwd_of(chan);
    log_event_fmt(pf->cl->logctx, "Forwarded connection refused by remote%s%s", text ? ": " : "",
                  text ? text : "");
}

// The result of sk_write goes back to the channel unchanged. The flag is ignored, as a plain TCP
// connection has no separate error stream.
size_t portfwd_send(Channel *chan, bool, const void *data, size_t len)
{
    PortForwarding *pf = portfwd_of(chan);
    return sk_write(pf->s, data, len);
}

void portfwd_send_eof(Channel *chan)
{
    sk_write_eof(portfwd_of(chan)->s);
}

// Stores the wish even before the channel is open, so it takes effect once ready is set.
void portfwd_set_input_wanted(Channel *chan, bool wanted)
{
    PortForwarding *pf = portfwd_of(chan);
    pf->input_wanted = wanted;
    portfwd_update_frozen(pf);
}

// Returns a heap copy, so the text can be freed like any built at run time.
char *portfwd_log_close_msg(Channel *)
{
    return str_dup("Forwarded port closed");
}

// One template fits request slots with different parameters, as the argument types are deduced
// from each slot's type. The false it returns refuses the request: a forwarded connection has no
// shell, terminal or exit status.
template <class... A>
bool refuse(Channel *, A...)
{
    return false;
}

const ChannelVtable portfwd_channelvt = {
    .free = portfwd_chan_free,
    .open_confirmation = portfwd_open_confirmation,
    .open_failed = portfwd_open_failed,
    .send = portfwd_send,
    .send_eof = portfwd_send_eof,
    .set_input_wanted = portfwd_set_input_wanted,
    .log_close_msg = portfwd_log_close_msg,
    .want_close = chan_default_want_close,
    .rcvd_exit_status = refuse,
    .rcvd_exit_signal = refuse,
    .rcvd_exit_signal_numeric = refuse,
    .rcvd_shell = refuse,
    .rcvd_exec = refuse,
    .rcvd_subsystem = refuse,
    .rcvd_x11_request = refuse,
    .rcvd_agent_request = refuse,
    .rcvd_pty_request = refuse,
    .rcvd_env = refuse,
    .rcvd_break = refuse,
    .rcvd_signal = refuse,
    .rcvd_window_change = refuse,
    .request_response = chan_no_request_response,
};

}  // namespace

// ---- listeners ----

struct ForwardingListener {
    Socket *s;
    Plug plug;
    // Null for a dynamic listener, where the destination comes from each client's SOCKS request.
    char *hostname;
    int port;
    bool is_dynamic;
    ConnectionLayer *cl;
};

namespace {

void listener_closing(Plug *plug, int, const char *)
{
    portfwd_listener_free(VT_CONTAINER_OF(plug, ForwardingListener, plug));
}

int listener_accepting(Plug *plug, AcceptConstructor constructor, void *ctx)
{
    ForwardingListener *pl = VT_CONTAINER_OF(plug, ForwardingListener, plug);
    // The record must exist before the socket, because the constructor needs its plug. It starts
    // not ready, as no channel has been opened yet.
    PortForwarding *pf = portfwd_new(pl->cl, false);
    pf->s = constructor(ctx, &pf->plug);
    if (sk_socket_error(pf->s)) {
        portfwd_close(pf);
        return 1;
    }
    // The destination is still unknown, so no channel is opened: reading starts at once, and
    // portfwd_conn_receive opens the channel when the request is complete.
    if (pl->is_dynamic) {
        socks_init(&pf->socks);
        sk_set_frozen(pf->s, false);
        return 0;
    }
    // Each connection has its own copy of the name, so it can outlive the listener.
    pf->hostname = str_dup(pl->hostname);
    pf->port = pl->port;
    // Frozen until the channel is confirmed, so the client's data waits in the socket.
    portfwd_update_frozen(pf);
    pf->c = portfwd_open_channel(pf->cl, pf->hostname, pf->port, pf->s, &pf->chan);
    return 0;
}

const PlugVtable listener_plugvt = {
    .log = nullptr,
    .closing = listener_closing,
    .receive = nullptr,
    .sent = nullptr,
    .accepting = listener_accepting,
};

}  // namespace

// A null desthost asks for a dynamic listener. Returns null with *out set, or a heap error text
// with *out null; the caller frees the text.
char *portfwd_listen(ForwardingListener **out, const char *desthost, int destport,
                     const char *srcaddr, int port, ConnectionLayer *cl, Conf *conf,
                     int addressfamily)
{
    ForwardingListener *pl = mem_new_array<ForwardingListener>(1);
    *pl = {.s = nullptr,
           .plug = {.vt = &listener_plugvt},
           .hostname = desthost ? str_dup(desthost) : nullptr,
           .port = destport,
           .is_dynamic = !desthost,
           .cl = cl};
    pl->s = sk_newlistener(srcaddr, port, &pl->plug, !conf_get_bool(conf, CONF_LocalPortAcceptAll),
                           conf, addressfamily);
    if (const char *err = sk_socket_error(pl->s)) {
        // Copied before the listener is freed, since that closes the socket the error was read
        // from.
        char *text = str_dup(err);
        portfwd_listener_free(pl);
        *out = nullptr;
        return text;
    }
    *out = pl;
    return nullptr;
}

// Accepts null and a listener without a socket. Connections already accepted are not touched.
void portfwd_listener_free(ForwardingListener *pl)
{
    if (!pl)
        return;
    if (pl->s)
        sk_close(pl->s);
    mem_free(pl->hostname);
    mem_free(pl);
}

SshChannel *portfwd_open_channel(ConnectionLayer *cl, const char *host, int port, Socket *s,
                                 Channel *chan)
{
    SocketEndpointInfo *pi = sk_endpoint_info(s, true);
    // The description falls back to plain "forwarding" when the socket gives no endpoint text. It
    // is freed right after the open call.
    char *description = pi && pi->log_text ? str_printf("forwarding from %s", pi->log_text)
                                           : str_dup("forwarding");
    // The layers take no peer address: the originator is never disclosed.
    SshChannel *sc = cl->vt->open_for_forwarding(cl, host, port, description, nullptr, chan);
    mem_free(description);
    peer_info_free(pi);
    return sc;
}

// For a channel the server opened: sc already exists, so the record starts ready and reading need
// not wait for a confirmation. On failure the record and socket are released, but sc is left to
// the caller.
char *portfwd_connect_new(Channel **chan, ConnectionLayer *cl, SockAddr *addr, const char *host,
                          int port, SshChannel *sc, Conf *conf)
{
    PortForwarding *pf = portfwd_new(cl, true);
    // Set before connecting, so that a plug callback finds the channel.
    pf->c = sc;
    pf->s = new_connection(addr, host, port, false, true, false, false, &pf->plug, conf, nullptr);
    if (const char *err = sk_socket_error(pf->s)) {
        char *text = str_dup(err);
        portfwd_close(pf);
        *chan = nullptr;
        return text;
    }
    *chan = &pf->chan;
    return nullptr;
}

// The plug handed out belongs to the record and is valid only as long as the channel. A socket
// must be bound before data is sent, because portfwd_send uses it without a check.
Channel *portfwd_raw_channel_new(ConnectionLayer *cl, Plug **plug, bool start_ready)
{
    PortForwarding *pf = portfwd_new(cl, start_ready);
    *plug = &pf->plug;
    return &pf->chan;
}

void portfwd_raw_channel_bind(Channel *chan, Socket *s, SshChannel *sc)
{
    PortForwarding *pf = portfwd_of(chan);
    pf->s = s;
    pf->c = sc;
}

// The socket must no longer call the plug after this, since the plug goes with the record.
void portfwd_raw_channel_free(Channel *chan)
{
    portfwd_free_record(portfwd_of(chan));
}
