// The upstream's relay: downstreams' frames to the connection layer with channel numbers
// translated, the server's replies back, and cleanup when a downstream goes.
#include "ssh/sharing.h"

#include <cstdarg>
#include <cstring>

#include "logging/logging.h"
#include "proxy/network.h"
#include "proxy/x11.h"
#include "ssh/connection.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/x11fwd.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

// Tracks which side has sent CHANNEL_CLOSE, since a record goes only after both have.
// CHAN_SENT_CLOSE is the downstream's close, or the one share_wind_down sends in its place;
// CHAN_RCVD_CLOSE is the server's. CHAN_AWAITING_CONFIRM has no server id yet, so such a channel
// is missing from channels_by_server.
enum ShareChannelState : int {
    CHAN_OPEN = 0,
    CHAN_SENT_CLOSE = 1,
    CHAN_RCVD_CLOSE = 2,
    CHAN_AWAITING_CONFIRM = 3,
};

enum ShareGlobreqKind : int {
    GLOBREQ_ADD = 0,
    GLOBREQ_CANCEL = 1,
    // A re-add while the cancel of the same forwarding is unanswered: no record was filed.
    GLOBREQ_ADD_UNFILED = 2,
};

// Input starts with one version line and then alternates between length and body. RECV_DEAD
// ignores further input for good, though the record may live on while the server still owes
// replies.
enum ShareRecvState : int {
    RECV_VERSION = 0,
    RECV_LENGTH = 1,
    RECV_BODY = 2,
    RECV_DEAD = 3,
};

// A channel the server opened and the downstream has not yet accepted or refused. The downstream's
// answer removes it, or share_wind_down refuses it.
struct ShareHalfChannel {
    unsigned server_id;
};

struct ShareXChannelMsg {
    int type;
    strbuf *data;
    ShareXChannelMsg *next;
};

// An X11 connection that was offered to the downstream and not yet accepted. What the server sends
// meanwhile waits in the message queue. live turns false on refusal, and the record then stays
// only until the server's CHANNEL_CLOSE.
struct ShareXChannel {
    unsigned upstream_id, server_id;
    bool live;
    unsigned window;  // granted to the server so far
    ShareXChannelMsg *msghead, *msgtail;
};

// active is true from the server's success reply until the downstream cancels. An inactive record
// therefore has an add or a cancel still unanswered. rpf is the connection layer's record and is
// null once removed.
struct ShareForwarding {
    char *host;
    int port;
    bool active;
    RemoteForward *rpf;
};

// One request awaiting the server's answer. want_reply remembers whether the downstream asked for
// that answer, because the copy sent to the server always asks for one.
struct ShareGlobalRequest {
    char *host;
    int port;
    RemoteForward *rpf;  // GLOBREQ_ADD_UNFILED only
    bool want_reply;
    ShareGlobreqKind kind;
    ShareGlobalRequest *next;
};

// recvbuf holds the four length bytes as well as the body, so the largest body is four bytes less
// than the buffer.
constexpr uint32_t SHARE_MAX_FRAME_LEN = SHARE_RECVBUF_MAX - 4;

}  // namespace

// A channel known by three numbers. The server addresses it by upstream_id, the downstream knows
// it by downstream_id, and server_id is the server's own number, which the downstream uses
// directly. The x11_auth fields hold the downstream's real X credentials, while x11_auth_upstream
// is the substitute shown to the server.
struct share_channel {
    unsigned downstream_id, upstream_id, server_id;
    unsigned downstream_maxpkt;
    ShareChannelState state;
    X11FakeAuth *x11_auth_upstream;
    int x11_auth_proto;
    unsigned char *x11_auth_data;
    int x11_auth_datalen;
    bool x11_one_shot;
};

// State common to all downstreams. cl and server_verstring are null at first; until the version is
// announced, new downstreams are accepted but kept frozen. plug is embedded so that callbacks can
// get back to this struct from its address.
struct SharingState {
    char *sockname;
    Socket *listensock;
    tree234 *connections;  // ssh_sharing_connstate by id
    unsigned nextid;
    ConnectionLayer *cl;
    char *server_verstring;
    LogContext *logctx;
    Plug plug;
};

// One downstream. sock is null once it has gone, while the record remains until the server has
// answered everything outstanding. The paired trees index the same objects under different
// numbers, and the upstream id trees are the ones used for freeing.
struct ssh_sharing_connstate {
    unsigned id;
    Socket *sock;
    Plug plug;
    SharingState *parent;
    bool sent_verstring, got_verstring;
    bool close_when_sent;  // a DISCONNECT is still in the socket's backlog
    // What the socket still has to write, updated by send_frame and by share_conn_sent.
    size_t backlog;
    ShareRecvState recv_state;
    size_t recvlen;
    uint32_t pktlen;
    unsigned char recvbuf[SHARE_RECVBUF_MAX];
    tree234 *halfchannels;           // ShareHalfChannel by server id
    tree234 *channels_by_us;         // share_channel by upstream id
    tree234 *channels_by_server;     // share_channel by server id
    tree234 *xchannels_by_us;        // ShareXChannel by upstream id
    tree234 *xchannels_by_server;    // ShareXChannel by server id
    tree234 *forwardings;            // ShareForwarding by host, then port
    ShareGlobalRequest *globreq_head, *globreq_tail;
};

namespace {

// Compares instead of subtracting, since an unsigned difference wraps: 1 - 2 would come out as a
// huge positive number.
int cmp_unsigned(unsigned a, unsigned b)
{
    return a < b ? -1 : a > b ? +1 : 0;
}

// Trees ordered by one unsigned field; the find form takes a bare key.
template <class T, unsigned T::*Field>
int cmp_by(void *av, void *bv)
{
    return cmp_unsigned(static_cast<T *>(av)->*Field, static_cast<T *>(bv)->*Field);
}
template <class T, unsigned T::*Field>
int find_by(void *av, void *bv)
{
    return cmp_unsigned(*static_cast<unsigned *>(av), static_cast<T *>(bv)->*Field);
}

constexpr cmpfn234 connstate_cmp = cmp_by<ssh_sharing_connstate, &ssh_sharing_connstate::id>;
constexpr cmpfn234 connstate_find = find_by<ssh_sharing_connstate, &ssh_sharing_connstate::id>;
constexpr cmpfn234 halfchannel_cmp = cmp_by<ShareHalfChannel, &ShareHalfChannel::server_id>;
constexpr cmpfn234 halfchannel_find = find_by<ShareHalfChannel, &ShareHalfChannel::server_id>;
constexpr cmpfn234 channel_us_cmp = cmp_by<share_channel, &share_channel::upstream_id>;
constexpr cmpfn234 channel_us_find = find_by<share_channel, &share_channel::upstream_id>;
constexpr cmpfn234 channel_server_cmp = cmp_by<share_channel, &share_channel::server_id>;
constexpr cmpfn234 channel_server_find = find_by<share_channel, &share_channel::server_id>;
constexpr cmpfn234 xchannel_us_cmp = cmp_by<ShareXChannel, &ShareXChannel::upstream_id>;
constexpr cmpfn234 xchannel_us_find = find_by<ShareXChannel, &ShareXChannel::upstream_id>;
constexpr cmpfn234 xchannel_server_cmp = cmp_by<ShareXChannel, &ShareXChannel::server_id>;
constexpr cmpfn234 xchannel_server_find = find_by<ShareXChannel, &ShareXChannel::server_id>;

// Orders by host text first, so the same address written in two ways makes two forwardings.
int forwarding_cmp(void *av, void *bv)
{
    ShareForwarding *a = static_cast<ShareForwarding *>(av);
    ShareForwarding *b = static_cast<ShareForwarding *>(bv);
    if (int c = std::strcmp(a->host, b->host))
        return c < 0 ? -1 : +1;
    return a->port < b->port ? -1 : a->port > b->port ? +1 : 0;
}

// ---- logging and sending ----

void share_log(ssh_sharing_connstate *cs, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
void share_log(ssh_sharing_connstate *cs, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = str_vprintf(fmt, ap);
    va_end(ap);
    char *line = str_printf("Connection sharing downstream #%u: %s", cs->id, text);
    log_event(cs->parent->logctx, line);
    mem_free(line);
    mem_free(text);
}

void share_listener_log(SharingState *sharestate, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
void share_listener_log(SharingState *sharestate, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = str_vprintf(fmt, ap);
    va_end(ap);
    char *line = str_printf("Connection sharing: %s", text);
    log_event(sharestate->logctx, line);
    mem_free(line);
    mem_free(text);
}

// Writes a four-byte big-endian length, a type byte and the payload. The length counts the type
// byte but not itself: a CHANNEL_CLOSE with a 4-byte payload has length 5 and takes 9 bytes on the
// wire. cs->sock must not be null.
void send_frame(ssh_sharing_connstate *cs, int type, const unsigned char *pkt, size_t pktlen)
{
    unsigned char header[5];
    uint32_t len = static_cast<uint32_t>(pktlen + 1);
    header[0] = static_cast<unsigned char>(len >> 24);
    header[1] = static_cast<unsigned char>(len >> 16);
    header[2] = static_cast<unsigned char>(len >> 8);
    header[3] = static_cast<unsigned char>(len);
    header[4] = static_cast<unsigned char>(type);
    cs->backlog = sk_write(cs->sock, header, 5);
    if (pktlen)
        cs->backlog = sk_write(cs->sock, pkt, pktlen);
}

// DATA for a channel is split by the downstream's maximum packet.
void share_send_to_downstream(ssh_sharing_connstate *cs, int type, const void *vpkt,
                              size_t pktlen, share_channel *chan)
{
    // Server replies keep arriving after a downstream has gone. They are dropped here, so callers
    // can do their bookkeeping without testing the socket.
    if (!cs->sock)
        return;
    const unsigned char *pkt = static_cast<const unsigned char *>(vpkt);
    if (type == SSH2_MSG_CHANNEL_DATA && chan) {
        ByteSource src = byte_source_of(ptrlen_make(pkt, pktlen));
        uint32_t recipient = get_uint32(&src);
        ptrlen data = get_string(&src);
        // With a maximum packet of 16, 40 bytes go out as packets of 16, 16 and 8, each with the
        // recipient repeated. downstream_maxpkt must not be zero or done would never advance; the
        // relay functions drop a downstream that announces zero.
        if (!get_err(&src) && !get_avail(&src) && data.len > chan->downstream_maxpkt) {
            size_t done = 0;
            while (done < data.len) {
                size_t n = data.len - done;
                if (n > chan->downstream_maxpkt)
                    n = chan->downstream_maxpkt;
                strbuf *chunk = strbuf_new();
                put_uint32(chunk, recipient);
                put_string(chunk, ptrlen_bytes(data) + done, n);
                send_frame(cs, type, chunk->u, chunk->len);
                strbuf_free(chunk);
                done += n;
            }
            return;
        }
    }
    send_frame(cs, type, pkt, pktlen);
}

// Passes cs->id along so the connection layer knows which downstream the packet comes from. The
// parent's cl must be set by then.
void send_upstream(ssh_sharing_connstate *cs, int type, ptrlen pkt, const char *logtext)
{
    ConnectionLayer *cl = cs->parent->cl;
    cl->vt->send_packet_from_downstream(cl, cs->id, type, pkt.ptr, static_cast<int>(pkt.len),
                                        logtext);
}

void put_be32_at(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t be32_at(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// ---- records ----

void channel_free(share_channel *chan)
{
    if (chan->x11_auth_data)
        mem_wipe_free(chan->x11_auth_data, static_cast<size_t>(chan->x11_auth_datalen));
    mem_free(chan);
}

// Puts the X11 fields back to what add_channel set, and may be called again without harm because
// both pointers are nulled. The credentials are wiped and not merely freed.
void remove_x11_display(ssh_sharing_connstate *cs, share_channel *chan)
{
    if (chan->x11_auth_upstream) {
        ConnectionLayer *cl = cs->parent->cl;
        cl->vt->remove_sharing_x11_display(cl, chan->x11_auth_upstream);
        chan->x11_auth_upstream = nullptr;
    }
    if (chan->x11_auth_data) {
        mem_wipe_free(chan->x11_auth_data, static_cast<size_t>(chan->x11_auth_datalen));
        chan->x11_auth_data = nullptr;
    }
    chan->x11_auth_datalen = 0;
    chan->x11_auth_proto = -1;
}

// For a channel whose life is over while the connection goes on: it also releases the upstream id.
// connstate_free uses channel_free alone and leaves the connection layer untouched.
void delete_channel(ssh_sharing_connstate *cs, share_channel *chan)
{
    ConnectionLayer *cl = cs->parent->cl;
    cl->vt->delete_sharing_channel(cl, chan->upstream_id);
    del234(cs->channels_by_us, chan);
    del234(cs->channels_by_server, chan);
    remove_x11_display(cs, chan);
    channel_free(chan);
}

share_channel *add_channel(ssh_sharing_connstate *cs, unsigned downstream_id, unsigned server_id,
                           ShareChannelState state, unsigned maxpkt)
{
    share_channel *chan = mem_new_array<share_channel>(1);
    *chan = {.downstream_id = downstream_id,
             .upstream_id = 0,
             .server_id = server_id,
             .downstream_maxpkt = maxpkt,
             .state = state,
             .x11_auth_upstream = nullptr,
             .x11_auth_proto = -1,
             .x11_auth_data = nullptr,
             .x11_auth_datalen = 0,
             .x11_one_shot = false};
    ConnectionLayer *cl = cs->parent->cl;
    chan->upstream_id = cl->vt->alloc_sharing_channel(cl, cs);
    add234(cs->channels_by_us, chan);
    // A channel awaiting confirmation has no server number to be filed under.
    // share_relay_from_server adds it to this tree once the confirmation supplies one.
    if (state != CHAN_AWAITING_CONFIRM)
        add234(cs->channels_by_server, chan);
    return chan;
}

void xchannel_free(ShareXChannel *xc)
{
    while (ShareXChannelMsg *msg = xc->msghead) {
        xc->msghead = msg->next;
        strbuf_free(msg->data);
        mem_free(msg);
    }
    mem_free(xc);
}

// Leaves the upstream id allocated, because after acceptance a share_channel goes on using it. The
// refusal path releases the id itself before calling this.
void delete_xchannel(ssh_sharing_connstate *cs, ShareXChannel *xc)
{
    del234(cs->xchannels_by_us, xc);
    del234(cs->xchannels_by_server, xc);
    xchannel_free(xc);
}

void forwarding_free(ShareForwarding *fwd)
{
    mem_free(fwd->host);
    mem_free(fwd);
}

// The key lives on the stack and only its host and port matter, as forwarding_cmp reads nothing
// else.
ShareForwarding *find_forwarding(ssh_sharing_connstate *cs, const char *host, int port)
{
    ShareForwarding key = {.host = const_cast<char *>(host), .port = port, .active = false,
                           .rpf = nullptr};
    return static_cast<ShareForwarding *>(find234(cs->forwardings, &key, nullptr));
}

// Takes the address of the pointer so that it can be nulled, which makes a second call do nothing.
void remove_rpf(ssh_sharing_connstate *cs, RemoteForward **rpf)
{
    if (*rpf) {
        ConnectionLayer *cl = cs->parent->cl;
        cl->vt->rportfwd_remove(cl, *rpf);
        *rpf = nullptr;
    }
}

void delete_forwarding(ssh_sharing_connstate *cs, ShareForwarding *fwd)
{
    remove_rpf(cs, &fwd->rpf);
    del234(cs->forwardings, fwd);
    forwarding_free(fwd);
}

// SSH replies to global requests carry no identifier, so they can be matched only by order. The
// record is appended here and the connection layer is told at the same time, which keeps both
// queues in the same sequence.
void queue_globreq(ssh_sharing_connstate *cs, const char *host, int port, RemoteForward *rpf,
                   bool want_reply, ShareGlobreqKind kind)
{
    ShareGlobalRequest *gr = mem_new_array<ShareGlobalRequest>(1);
    *gr = {.host = str_dup(host), .port = port, .rpf = rpf, .want_reply = want_reply,
           .kind = kind, .next = nullptr};
    if (cs->globreq_tail)
        cs->globreq_tail->next = gr;
    else
        cs->globreq_head = gr;
    cs->globreq_tail = gr;
    ConnectionLayer *cl = cs->parent->cl;
    cl->vt->sharing_queue_global_request(cl, cs);
}

// ---- the downstream's life ----

void connstate_free(ssh_sharing_connstate *cs)
{
    if (cs->sock)
        sk_close(cs->sock);
    while (ShareHalfChannel *hc = static_cast<ShareHalfChannel *>(delpos234(cs->halfchannels, 0)))
        mem_free(hc);
    destroy234(cs->halfchannels);
    // Every channel is in the tree by upstream id.
    while (share_channel *chan = static_cast<share_channel *>(delpos234(cs->channels_by_us, 0)))
        channel_free(chan);
    destroy234(cs->channels_by_us);
    destroy234(cs->channels_by_server);
    while (ShareXChannel *xc = static_cast<ShareXChannel *>(delpos234(cs->xchannels_by_us, 0)))
        xchannel_free(xc);
    destroy234(cs->xchannels_by_us);
    destroy234(cs->xchannels_by_server);
    while (ShareForwarding *fwd = static_cast<ShareForwarding *>(delpos234(cs->forwardings, 0)))
        forwarding_free(fwd);
    destroy234(cs->forwardings);
    while (ShareGlobalRequest *gr = cs->globreq_head) {
        cs->globreq_head = gr->next;
        mem_free(gr->host);
        mem_free(gr);
    }
    mem_free(cs);
}

void refused_x11_answer(ssh_sharing_connstate *cs, ShareXChannel *xc);

// Settles with the server all that a departed downstream left behind. It runs again after later
// replies, and repeats are harmless: closed channels, refused X channels and inactive forwardings
// are skipped. When no record is left it frees cs, so callers must not use cs afterwards.
void share_wind_down(ssh_sharing_connstate *cs)
{
    static const char logtext[] = "cleanup after downstream went away";
    // The server is still waiting for an answer to these opens, so each is refused.
    while (ShareHalfChannel *hc = static_cast<ShareHalfChannel *>(delpos234(cs->halfchannels, 0))) {
        strbuf *pkt = strbuf_new();
        put_uint32(pkt, hc->server_id);
        put_uint32(pkt, SSH2_OPEN_CONNECT_FAILED);
        put_string_cstr(pkt, "Vantu downstream no longer available");
        put_string_cstr(pkt, "en");
        send_upstream(cs, SSH2_MSG_CHANNEL_OPEN_FAILURE, ptrlen_of(pkt), logtext);
        strbuf_free(pkt);
        mem_free(hc);
    }
    for (int i = 0; share_channel *chan = static_cast<share_channel *>(index234(cs->channels_by_us, i));) {
        // Either our close is already out, or there is no server id to close yet. In the second
        // case the confirmation makes the channel CHAN_OPEN and the next pass closes it.
        if (chan->state == CHAN_SENT_CLOSE || chan->state == CHAN_AWAITING_CONFIRM) {
            i++;
            continue;
        }
        strbuf *pkt = strbuf_new();
        put_uint32(pkt, chan->server_id);
        send_upstream(cs, SSH2_MSG_CHANNEL_CLOSE, ptrlen_of(pkt), logtext);
        strbuf_free(pkt);
        // The server's close came earlier, so ours completes the exchange and the record can go. i
        // stays put, since deletion moves the next channel into this index.
        if (chan->state == CHAN_RCVD_CLOSE) {
            delete_channel(cs, chan);
        } else {
            chan->state = CHAN_SENT_CLOSE;
            i++;
        }
    }
    // An X channel the downstream never answered is refused as if it had said no.
    for (bool again = true; again;) {
        again = false;
        // refused_x11_answer may delete xc and shift the indexes, so the scan starts over after
        // each one. It ends because every round turns one live channel dead.
        for (int i = 0; auto *xc = static_cast<ShareXChannel *>(index234(cs->xchannels_by_us, i)); i++) {
            if (!xc->live)
                continue;
            strbuf *pkt = strbuf_new();
            put_uint32(pkt, xc->server_id);
            send_upstream(cs, SSH2_MSG_CHANNEL_CLOSE, ptrlen_of(pkt), logtext);
            strbuf_free(pkt);
            xc->live = false;
            refused_x11_answer(cs, xc);
            again = true;
            break;
        }
    }
    for (int i = 0; ShareForwarding *fwd = static_cast<ShareForwarding *>(index234(cs->forwardings, i));) {
        // An add or a cancel is still unanswered. If an add then succeeds, the record becomes
        // active and the next pass cancels it.
        if (!fwd->active) {
            i++;
            continue;
        }
        strbuf *pkt = strbuf_new();
        put_string_cstr(pkt, "cancel-tcpip-forward");
        // No reply is asked for, so no queue entry is needed and the record can be deleted at
        // once.
        put_bool(pkt, false);
        put_string_cstr(pkt, fwd->host);
        put_uint32(pkt, static_cast<uint32_t>(fwd->port));
        send_upstream(cs, SSH2_MSG_GLOBAL_REQUEST, ptrlen_of(pkt), logtext);
        strbuf_free(pkt);
        delete_forwarding(cs, fwd);
    }

    // Kept while the server still owes it a reply.
    if (count234(cs->halfchannels) == 0 && count234(cs->channels_by_us) == 0 &&
        count234(cs->xchannels_by_us) == 0 && count234(cs->forwardings) == 0 &&
        !cs->globreq_head) {
        // The parent is saved first because cs is freed before the remaining downstreams are
        // counted.
        SharingState *sharestate = cs->parent;
        share_log(cs, "disconnected");
        del234(sharestate->connections, cs);
        connstate_free(cs);
        if (count234(sharestate->connections) == 0 && sharestate->cl)
            sharestate->cl->vt->sharing_no_more_downstreams(sharestate->cl);
    }
}

// Closes the socket if it is still open and starts the wind-down. cs may be freed on return.
void share_begin_cleanup(ssh_sharing_connstate *cs)
{
    if (cs->sock) {
        sk_close(cs->sock);
        cs->sock = nullptr;
    }
    cs->recv_state = RECV_DEAD;
    share_wind_down(cs);
}

// Tells the downstream why it is being dropped. If part of the message is still unwritten, input
// is ignored from here on and share_conn_sent finishes the job when the backlog reaches zero;
// otherwise cleanup happens now and cs may be gone on return.
void share_disconnect(ssh_sharing_connstate *cs, const char *message)
{
    strbuf *pkt = strbuf_new();
    put_uint32(pkt, SSH2_DISCONNECT_PROTOCOL_ERROR);
    put_string_cstr(pkt, message);
    put_string_cstr(pkt, "en");
    share_send_to_downstream(cs, SSH2_MSG_DISCONNECT, pkt->u, pkt->len, nullptr);
    strbuf_free(pkt);
    // Closing drops unwritten output: the downstream is let go once it has the message.
    if (cs->sock && cs->backlog) {
        cs->recv_state = RECV_DEAD;
        cs->close_when_sent = true;
        return;
    }
    share_begin_cleanup(cs);
}

void share_drop(ssh_sharing_connstate *cs, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
// Logs the reason and sends the same text in the DISCONNECT. Callers return straight away, because
// cs may no longer exist.
void share_drop(ssh_sharing_connstate *cs, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = str_vprintf(fmt, ap);
    va_end(ap);
    share_log(cs, "%s", text);
    share_disconnect(cs, text);
    mem_free(text);
}

// ---- X11 hand-over ----

void send_x_message(ssh_sharing_connstate *cs, share_channel *chan, ShareXChannelMsg *msg)
{
    // Queued messages still carry the recipient number they were stored with, the upstream id or a
    // zero placeholder, while the downstream expects its own.
    if (msg->data->len >= 4)
        put_be32_at(msg->data->u, chan->downstream_id);
    share_send_to_downstream(cs, msg->type, msg->data->u, msg->data->len, chan);
}

// Drains the queue of a refused X channel in the downstream's place. Channel requests that want a
// reply get CHANNEL_FAILURE and other messages are discarded. If a CHANNEL_CLOSE was among them,
// the upstream id is released and xc deleted, so the caller must not touch xc afterwards.
void refused_x11_answer(ssh_sharing_connstate *cs, ShareXChannel *xc)
{
    bool closed = false;
    while (ShareXChannelMsg *msg = xc->msghead) {
        xc->msghead = msg->next;
        if (msg->type == SSH2_MSG_CHANNEL_REQUEST && msg->data->len > 4) {
            ByteSource src = byte_source_of(ptrlen_of(msg->data));
            get_uint32(&src);
            get_string(&src);
            if (get_bool(&src) && !get_err(&src)) {
                strbuf *pkt = strbuf_new();
                put_uint32(pkt, xc->server_id);
                send_upstream(cs, SSH2_MSG_CHANNEL_FAILURE, ptrlen_of(pkt),
                              "downstream refused X channel open");
                strbuf_free(pkt);
            }
        } else if (msg->type == SSH2_MSG_CHANNEL_CLOSE) {
            closed = true;
        }
        strbuf_free(msg->data);
        mem_free(msg);
    }
    xc->msgtail = nullptr;
    if (closed) {
        ConnectionLayer *cl = cs->parent->cl;
        cl->vt->delete_sharing_channel(cl, xc->upstream_id);
        delete_xchannel(cs, xc);
    }
}

// Stores its own copy of the packet, so the caller's buffer can go as soon as this returns.
void xchannel_queue(ShareXChannel *xc, int type, const void *pkt, size_t pktlen)
{
    ShareXChannelMsg *msg = mem_new_array<ShareXChannelMsg>(1);
    msg->type = type;
    msg->data = strbuf_new();
    put_data(msg->data, pkt, pktlen);
    msg->next = nullptr;
    if (xc->msgtail)
        xc->msgtail->next = msg;
    else
        xc->msghead = msg;
    xc->msgtail = msg;
}

// ---- messages from the downstream ----

void relay_tcpip_forward(ssh_sharing_connstate *cs, ptrlen pkt, size_t want_reply_pos,
                         bool want_reply, ByteSource *src, bool cancel)
{
    ptrlen host = get_string(src);
    uint32_t port = get_uint32(src);
    if (get_err(src) || get_avail(src)) {
        share_drop(cs, "Truncated GLOBAL_REQUEST packet");
        return;
    }
    char *hoststr = ptrlen_to_str(host);
    int iport = static_cast<int>(port);
    ConnectionLayer *cl = cs->parent->cl;
    RemoteForward *rpf = nullptr;
    ShareForwarding *fwd = find_forwarding(cs, hoststr, iport);
    bool ok;
    if (cancel) {
        // Only an active forwarding can be cancelled; one with an add or cancel unanswered gets a
        // failure here and nothing reaches the server. On success the connection layer's record is
        // removed at once, while ours stays inactive until the reply.
        ok = fwd && fwd->active;
        if (ok) {
            remove_rpf(cs, &fwd->rpf);
            fwd->active = false;
        }
    } else {
        // Registers the address with the connection layer before asking the server. Null means it
        // would not take the forwarding, and the downstream is refused without the server being
        // asked.
        rpf = cl->vt->rportfwd_alloc(cl, hoststr, iport, nullptr, 0, 0, nullptr, nullptr, cs);
        ok = rpf != nullptr;
    }
    if (!ok) {
        if (want_reply)
            share_send_to_downstream(cs, SSH2_MSG_REQUEST_FAILURE, "", 0, nullptr);
        mem_free(hoststr);
        return;
    }
    strbuf *copy = strbuf_from_ptrlen(pkt);
    // Every forwarded request must produce a reply, or the queue of outstanding requests would
    // fall out of step with the server's answers. Whether the downstream wanted that reply is kept
    // in the queue record.
    copy->u[want_reply_pos] = 1;
    send_upstream(cs, SSH2_MSG_GLOBAL_REQUEST, ptrlen_of(copy),
                  want_reply ? nullptr : "upstream added want_reply flag");
    strbuf_free(copy);
    ShareGlobreqKind kind = cancel ? GLOBREQ_CANCEL : GLOBREQ_ADD;
    if (!cancel) {
        // The old record must stay until its own reply arrives, so the new rpf travels in the
        // queue entry instead. With no old record, the new forwarding owns rpf and the entry gets
        // null.
        if (fwd) {
            kind = GLOBREQ_ADD_UNFILED;
        } else {
            fwd = mem_new_array<ShareForwarding>(1);
            *fwd = {.host = str_dup(hoststr), .port = iport, .active = false, .rpf = rpf};
            add234(cs->forwardings, fwd);
            rpf = nullptr;
        }
    }
    queue_globreq(cs, hoststr, iport, rpf, want_reply, kind);
    mem_free(hoststr);
}

void relay_global_request(ssh_sharing_connstate *cs, ptrlen pkt)
{
    ByteSource src = byte_source_of(pkt);
    ptrlen name = get_string(&src);
    // The offset of the want_reply byte, just behind the name: for "tcpip-forward" it is 4 length
    // bytes plus 13 characters, 17. relay_tcpip_forward uses it to set the flag in its copy.
    size_t want_reply_pos = src.pos;
    bool want_reply = get_bool(&src);
    if (get_err(&src)) {
        share_drop(cs, "Truncated GLOBAL_REQUEST packet");
        return;
    }
    if (ptrlen_equal_str(name, "tcpip-forward"))
        relay_tcpip_forward(cs, pkt, want_reply_pos, want_reply, &src, false);
    else if (ptrlen_equal_str(name, "cancel-tcpip-forward"))
        relay_tcpip_forward(cs, pkt, want_reply_pos, want_reply, &src, true);
    else if (want_reply)
        share_send_to_downstream(cs, SSH2_MSG_REQUEST_FAILURE, "", 0, nullptr);
}

// Swaps the sender number for a freshly allocated upstream id, because two downstreams may choose
// the same number. The rest of the packet goes through as it came. For type "session" the number
// starts at offset 4 + 7 = 11.
void relay_channel_open(ssh_sharing_connstate *cs, ptrlen pkt)
{
    ByteSource src = byte_source_of(pkt);
    get_string(&src);
    size_t sender_pos = src.pos;
    uint32_t sender = get_uint32(&src);
    get_uint32(&src);
    uint32_t maxpkt = get_uint32(&src);
    if (get_err(&src)) {
        share_drop(cs, "Truncated CHANNEL_OPEN packet");
        return;
    }
    // A zero maximum would keep the splitting loop in share_send_to_downstream from ever
    // advancing.
    if (maxpkt == 0) {
        share_drop(cs, "Zero maximum packet size in CHANNEL_OPEN packet");
        return;
    }
    share_channel *chan = add_channel(cs, sender, 0, CHAN_AWAITING_CONFIRM, maxpkt);
    strbuf *copy = strbuf_from_ptrlen(pkt);
    put_be32_at(copy->u + sender_pos, chan->upstream_id);
    send_upstream(cs, SSH2_MSG_CHANNEL_OPEN, ptrlen_of(copy), nullptr);
    strbuf_free(copy);
}

void relay_open_confirmation(ssh_sharing_connstate *cs, ptrlen pkt)
{
    // Four 32-bit fields are needed: the server's number, the downstream's number, the window and
    // the maximum packet. Anything behind them stays in the relayed copy.
    if (pkt.len < 16) {
        share_drop(cs, "Truncated CHANNEL_OPEN_CONFIRMATION packet");
        return;
    }
    const unsigned char *p = ptrlen_bytes(pkt);
    unsigned server_id = be32_at(p), downstream_id = be32_at(p + 4);
    unsigned window = be32_at(p + 8), maxpkt = be32_at(p + 12);
    // The answer may be to a channel the server opened, or to an X channel that the upstream
    // handed over. Only the first kind still needs a confirmation sent to the server.
    ShareHalfChannel *hc = static_cast<ShareHalfChannel *>(
        find234(cs->halfchannels, &server_id, halfchannel_find));
    ShareXChannel *xc = hc ? nullptr
                           : static_cast<ShareXChannel *>(
                                 find234(cs->xchannels_by_server, &server_id, xchannel_server_find));
    if (!hc && !xc) {
        share_drop(cs, "CHANNEL_OPEN_CONFIRMATION packet cited unknown channel %u", server_id);
        return;
    }
    if (maxpkt == 0) {
        share_drop(cs, "Zero maximum packet size in CHANNEL_OPEN_CONFIRMATION packet");
        return;
    }
    if (hc) {
        // The half channel turns into a full one. The server must learn the upstream id instead of
        // the downstream's number, so bytes 4 to 7 are replaced.
        share_channel *chan = add_channel(cs, downstream_id, server_id, CHAN_OPEN, maxpkt);
        strbuf *copy = strbuf_from_ptrlen(pkt);
        put_be32_at(copy->u + 4, chan->upstream_id);
        send_upstream(cs, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, ptrlen_of(copy), nullptr);
        strbuf_free(copy);
        del234(cs->halfchannels, hc);
        mem_free(hc);
        return;
    }
    if (window < 256) {
        share_drop(cs, "Initial window size for x11 channel must be at least 256 (got %u)", window);
        return;
    }
    // The X channel already has its upstream id; the downstream's record joins it.
    share_channel *chan = mem_new_array<share_channel>(1);
    *chan = {.downstream_id = downstream_id,
             .upstream_id = xc->upstream_id,
             .server_id = server_id,
             .downstream_maxpkt = maxpkt,
             .state = CHAN_OPEN,
             .x11_auth_upstream = nullptr,
             .x11_auth_proto = -1,
             .x11_auth_data = nullptr,
             .x11_auth_datalen = 0,
             .x11_one_shot = false};
    add234(cs->channels_by_us, chan);
    add234(cs->channels_by_server, chan);
    // Replays what arrived while the downstream was deciding, beginning with the X setup data
    // queued by share_hand_over_x11. Doing it here, before any newer packet is relayed, keeps the
    // byte stream in order.
    for (ShareXChannelMsg *msg = xc->msghead; msg; msg = msg->next)
        send_x_message(cs, chan, msg);
    // Gives the server only the part of the downstream's window that has not been accounted for.
    // With a window of 1000 and 300 already in xc->window, the adjustment is 700; with a window of
    // 300 or less nothing is sent.
    if (window > xc->window) {
        strbuf *adj = strbuf_new();
        put_uint32(adj, server_id);
        put_uint32(adj, window - xc->window);
        send_upstream(cs, SSH2_MSG_CHANNEL_WINDOW_ADJUST, ptrlen_of(adj),
                      "window adjustment after downstream accepted X channel");
        strbuf_free(adj);
    }
    // Only now, as the queue and xc->window were needed above. The upstream id lives on in chan.
    delete_xchannel(cs, xc);
}

void relay_open_failure(ssh_sharing_connstate *cs, ptrlen pkt)
{
    if (pkt.len < 4) {
        share_drop(cs, "Truncated CHANNEL_OPEN_FAILURE packet");
        return;
    }
    unsigned server_id = be32_at(ptrlen_bytes(pkt));
    if (ShareHalfChannel *hc = static_cast<ShareHalfChannel *>(
            find234(cs->halfchannels, &server_id, halfchannel_find))) {
        // A refused half channel is finished, and the packet can go as it is because its recipient
        // is already the server's number.
        send_upstream(cs, SSH2_MSG_CHANNEL_OPEN_FAILURE, pkt, nullptr);
        del234(cs->halfchannels, hc);
        mem_free(hc);
    } else if (ShareXChannel *xc = static_cast<ShareXChannel *>(
                   find234(cs->xchannels_by_server, &server_id, xchannel_server_find))) {
        // The server's open was accepted before the hand-over, so it can no longer be refused with
        // an OPEN_FAILURE; the channel is closed instead. Clearing live makes later messages from
        // the server be answered here too.
        strbuf *close = strbuf_new();
        put_uint32(close, server_id);
        send_upstream(cs, SSH2_MSG_CHANNEL_CLOSE, ptrlen_of(close),
                      "downstream refused X channel open");
        strbuf_free(close);
        xc->live = false;
        refused_x11_answer(cs, xc);
    } else {
        share_drop(cs, "CHANNEL_OPEN_FAILURE packet cited unknown channel %u", server_id);
    }
}

void send_channel_failure(ssh_sharing_connstate *cs, share_channel *chan)
{
    strbuf *pkt = strbuf_new();
    put_uint32(pkt, chan->downstream_id);
    share_send_to_downstream(cs, SSH2_MSG_CHANNEL_FAILURE, pkt->u, pkt->len, nullptr);
    strbuf_free(pkt);
}

// Keeps the downstream's X credentials here and sends the server substitutes issued by the
// connection layer. When an X connection later turns up with the substitute, share_hand_over_x11
// puts the real ones back.
void relay_x11_request(ssh_sharing_connstate *cs, share_channel *chan, ptrlen pkt,
                       ByteSource *src)
{
    bool want_reply = get_bool(src);
    bool one_shot = get_bool(src);
    ptrlen proto = get_string(src);
    ptrlen datahex = get_string(src);
    uint32_t screen = get_uint32(src);
    if (get_err(src) || get_avail(src)) {
        share_drop(cs, "Truncated CHANNEL_REQUEST(\"x11-req\") packet");
        return;
    }
    char *protostr = ptrlen_to_str(proto);
    int kind = x11_auth_proto_index(protostr);
    mem_free(protostr);
    ConnectionLayer *cl = cs->parent->cl;
    if (kind != X11_MIT && kind != X11_XDM) {
        send_channel_failure(cs, chan);
        return;
    }
    // A repeated x11-req on the same channel replaces the earlier display, which must be
    // unregistered and its credentials wiped first.
    remove_x11_display(cs, chan);
    char *hex = ptrlen_to_str(datahex);
    chan->x11_auth_data = hex_to_bytes(hex, &chan->x11_auth_datalen);
    mem_free(hex);
    chan->x11_auth_proto = kind;
    chan->x11_one_shot = one_shot;
    chan->x11_auth_upstream = cl->vt->add_sharing_x11_display(cl, kind, cs, chan);
    if (!chan->x11_auth_upstream) {
        // Also clears the credentials stored just above, so the channel looks as if no request had
        // been made.
        remove_x11_display(cs, chan);
        send_channel_failure(cs, chan);
        return;
    }
    // The packet is built afresh and not patched, since the substitute protocol name and data may
    // differ in length from the downstream's.
    strbuf *copy = strbuf_new();
    put_uint32(copy, chan->server_id);
    put_string_cstr(copy, "x11-req");
    put_bool(copy, want_reply);
    put_bool(copy, one_shot);
    put_string_cstr(copy, chan->x11_auth_upstream->protoname);
    put_string_cstr(copy, chan->x11_auth_upstream->datastring);
    put_uint32(copy, screen);
    send_upstream(cs, SSH2_MSG_CHANNEL_REQUEST, ptrlen_of(copy), nullptr);
    strbuf_free(copy);
    (void)pkt;
}

// Picks out the two requests the upstream must judge or rewrite. Agent forwarding is stopped here
// when it isn't permitted, and passes unchanged when it is. Other types go straight through, with
// no check that the channel is known.
void relay_channel_request(ssh_sharing_connstate *cs, ptrlen pkt)
{
    ByteSource src = byte_source_of(pkt);
    unsigned server_id = get_uint32(&src);
    ptrlen type = get_string(&src);
    bool agent = !get_err(&src) && ptrlen_equal_str(type, "auth-agent-req@openssh.com");
    bool x11 = !get_err(&src) && ptrlen_equal_str(type, "x11-req");
    ConnectionLayer *cl = cs->parent->cl;
    if (agent && !cl->vt->agent_forwarding_permitted(cl)) {
        share_channel *chan = static_cast<share_channel *>(
            find234(cs->channels_by_server, &server_id, channel_server_find));
        if (!chan)
            share_drop(cs, "Agent forwarding request for unrecognised channel %u", server_id);
        else
            send_channel_failure(cs, chan);
        return;
    }
    if (x11) {
        share_channel *chan = static_cast<share_channel *>(
            find234(cs->channels_by_server, &server_id, channel_server_find));
        if (!chan)
            share_drop(cs, "X11 forwarding request for unrecognised channel %u", server_id);
        else
            relay_x11_request(cs, chan, pkt, &src);
        return;
    }
    send_upstream(cs, SSH2_MSG_CHANNEL_REQUEST, pkt, nullptr);
}

void relay_channel_close(ssh_sharing_connstate *cs, ptrlen pkt)
{
    send_upstream(cs, SSH2_MSG_CHANNEL_CLOSE, pkt, nullptr);
    if (pkt.len < 4)
        return;
    unsigned server_id = be32_at(ptrlen_bytes(pkt));
    share_channel *chan = static_cast<share_channel *>(
        find234(cs->channels_by_server, &server_id, channel_server_find));
    if (!chan)
        return;
    // If the server closed first, this close was the last message and the record goes. Otherwise
    // the record waits so the server's remaining packets can still be translated.
    if (chan->state == CHAN_RCVD_CLOSE)
        delete_channel(cs, chan);
    else
        chan->state = CHAN_SENT_CLOSE;
}

// Sorts one complete frame by type. Several branches can free cs, so the caller has to look it up
// again before using it.
void share_relay_from_downstream(ssh_sharing_connstate *cs, int type, ptrlen pkt)
{
    switch (type) {
    case SSH2_MSG_DISCONNECT:
        share_begin_cleanup(cs);
        return;
    case SSH2_MSG_GLOBAL_REQUEST:
        relay_global_request(cs, pkt);
        return;
    case SSH2_MSG_CHANNEL_OPEN:
        relay_channel_open(cs, pkt);
        return;
    case SSH2_MSG_CHANNEL_OPEN_CONFIRMATION:
        relay_open_confirmation(cs, pkt);
        return;
    case SSH2_MSG_CHANNEL_OPEN_FAILURE:
        relay_open_failure(cs, pkt);
        return;
    case SSH2_MSG_CHANNEL_REQUEST:
        relay_channel_request(cs, pkt);
        return;
    case SSH2_MSG_CHANNEL_CLOSE:
        relay_channel_close(cs, pkt);
        return;
    // These need no translation, because the recipient field already holds the server's number,
    // which the downstream learnt from the open or its confirmation.
    case SSH2_MSG_IGNORE:
    case SSH2_MSG_DEBUG:
    case SSH2_MSG_CHANNEL_WINDOW_ADJUST:
    case SSH2_MSG_CHANNEL_DATA:
    case SSH2_MSG_CHANNEL_EXTENDED_DATA:
    case SSH2_MSG_CHANNEL_EOF:
    case SSH2_MSG_CHANNEL_SUCCESS:
    case SSH2_MSG_CHANNEL_FAILURE:
        send_upstream(cs, type, pkt, nullptr);
        return;
    default:
        share_drop(cs, "Unexpected packet type %d\n", type);
        return;
    }
}

// ---- reading the pipe ----

// True when the downstream record still exists after the step.
bool share_receive_version(ssh_sharing_connstate *cs, const unsigned char *&data, size_t &len)
{
    // data and len are references, so bytes that follow the newline in the same read are left for
    // share_receive to parse as frames.
    while (len) {
        unsigned char c = *data++;
        len--;
        if (c == '\n') {
            // A trailing carriage return is left out of the check and the log, so both line
            // endings are accepted.
            size_t n = cs->recvlen;
            if (n && cs->recvbuf[n - 1] == '\r')
                n--;
            size_t prefixlen = std::strlen(ssh_bare_prefix);
            if (n < prefixlen || std::memcmp(cs->recvbuf, ssh_bare_prefix, prefixlen) != 0) {
                share_drop(cs, "Version string did not have expected prefix\n");
                return false;
            }
            share_log(cs, "Downstream version string: %.*s", static_cast<int>(n),
                      reinterpret_cast<const char *>(cs->recvbuf));
            cs->got_verstring = true;
            cs->recvlen = 0;
            cs->recv_state = RECV_LENGTH;
            return true;
        }
        // The terminator is never stored: a line of exactly the buffer's size fits.
        if (cs->recvlen >= SHARE_RECVBUF_MAX) {
            share_drop(cs, "Version string far too long\n");
            return false;
        }
        cs->recvbuf[cs->recvlen++] = c;
    }
    return true;
}

// Takes input in pieces of any size and loops until it is used up or the record is dead. Partial
// lengths and bodies collect in recvbuf, with recvlen telling how much is there.
void share_receive(Plug *plug, int, const char *vdata, size_t len)
{
    ssh_sharing_connstate *cs = VT_CONTAINER_OF(plug, ssh_sharing_connstate, plug);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(vdata);
    while (len && cs->recv_state != RECV_DEAD) {
        switch (cs->recv_state) {
        case RECV_VERSION:
            if (!share_receive_version(cs, data, len))
                return;
            break;
        case RECV_LENGTH: {
            // Takes no more than the length field still lacks: with 2 bytes stored and 10
            // arriving, 2 are copied and the other 8 belong to the body.
            size_t n = std::min(len, size_t{4} - cs->recvlen);
            std::memcpy(cs->recvbuf + cs->recvlen, data, n);
            cs->recvlen += n;
            data += n;
            len -= n;
            if (cs->recvlen < 4)
                break;
            cs->pktlen = be32_at(cs->recvbuf);
            // The length counts the type byte, so zero is never valid. The upper limit keeps the
            // four length bytes plus the body within recvbuf.
            if (cs->pktlen < 1 || cs->pktlen > SHARE_MAX_FRAME_LEN) {
                share_drop(cs, "Bad packet length %u\n", static_cast<unsigned>(cs->pktlen + 4));
                return;
            }
            cs->recv_state = RECV_BODY;
            break;
        }
        case RECV_BODY: {
            size_t want = 4 + size_t{cs->pktlen};
            size_t n = std::min(len, want - cs->recvlen);
            std::memcpy(cs->recvbuf + cs->recvlen, data, n);
            cs->recvlen += n;
            data += n;
            len -= n;
            if (cs->recvlen < want)
                break;
            // Reset before the relay, not after: the relay may set RECV_DEAD or free cs, and a
            // later reset would undo the one or write to the other.
            cs->recvlen = 0;
            cs->recv_state = RECV_LENGTH;
            // The record may go during the relay: nothing of it is touched after a drop.
            unsigned id = cs->id;
            SharingState *sharestate = cs->parent;
            // Byte 4 is the type and the payload starts at byte 5. A pktlen of 5 therefore means a
            // payload of 4 bytes.
            share_relay_from_downstream(cs, cs->recvbuf[4],
                                        ptrlen_make(cs->recvbuf + 5, cs->pktlen - 1));
            if (find234(sharestate->connections, &id, connstate_find) != cs)
                return;
            break;
        }
        case RECV_DEAD:
            break;
        }
    }
}

void share_closing(Plug *plug, int type, const char *text)
{
    ssh_sharing_connstate *cs = VT_CONTAINER_OF(plug, ssh_sharing_connstate, plug);
    // A broken pipe before the version line is not logged; after it, it is treated like any other
    // socket error.
    if (type == PLUG_CLOSE_BROKEN_PIPE) {
        if (cs->got_verstring)
            share_log(cs, "Socket error: %s", text);
    } else if (type != PLUG_CLOSE_NORMAL) {
        share_log(cs, "Socket error: %s", text);
    }
    share_begin_cleanup(cs);
}

void share_plug_log(Plug *, Socket *, int, SockAddr *, int, const char *, int)
{
}

void share_plug_sent(Plug *, size_t)
{
}

// Completes a share_disconnect that had to wait, closing the socket once nothing is left to write.
void share_conn_sent(Plug *plug, size_t bufsize)
{
    ssh_sharing_connstate *cs = VT_CONTAINER_OF(plug, ssh_sharing_connstate, plug);
    cs->backlog = bufsize;
    if (cs->close_when_sent && bufsize == 0)
        share_begin_cleanup(cs);
}

int share_plug_no_accept(Plug *, AcceptConstructor, void *)
{
    return 1;
}

constexpr PlugVtable ssh_sharing_conn_plugvt = {
    .log = share_plug_log,
    .closing = share_closing,
    .receive = share_receive,
    .sent = share_conn_sent,
    .accepting = share_plug_no_accept,
};

// Needs server_verstring to be set. Unfreezing comes last and lets the downstream's input in, so
// the connection layer must be in place as well.
void send_greeting(ssh_sharing_connstate *cs)
{
    char *line = str_printf("%s2.0-%s\r\n", ssh_bare_prefix, cs->parent->server_verstring);
    sk_write(cs->sock, line, std::strlen(line));
    mem_free(line);
    cs->sent_verstring = true;
    sk_set_frozen(cs->sock, false);
}

// The lowest unused id at or after first; 0 when the run of used ids reaches the top.
unsigned share_find_unused_id(SharingState *sharestate, unsigned first)
{
    // Uses the tree's order to find the gap by binary search. While ids run without a gap, an
    // element's distance from first equals its distance from low_index. With ids 1, 2, 3, 5 and
    // first 1: index 2 holds 3 and 3 - 1 = 2, so it is in the run; index 3 holds 5 and 5 - 1 = 4,
    // so it is not. The result is 3 + 1 = 4.
    int low_index;
    ssh_sharing_connstate *cs = static_cast<ssh_sharing_connstate *>(
        findrelpos234(sharestate->connections, &first, connstate_find, REL234_GE, &low_index));
    if (!cs || cs->id > first)
        return first;
    // The run first, first + 1, ... from low_index: search for its last element.
    int lo = low_index, hi = count234(sharestate->connections);
    while (hi - lo > 1) {
        int mid = lo + (hi - lo) / 2;
        ssh_sharing_connstate *m =
            static_cast<ssh_sharing_connstate *>(index234(sharestate->connections, mid));
        if (m->id - first == static_cast<unsigned>(mid - low_index))
            lo = mid;
        else
            hi = mid;
    }
    ssh_sharing_connstate *last =
        static_cast<ssh_sharing_connstate *>(index234(sharestate->connections, lo));
    return last->id + 1;  // 0 after 0xFFFFFFFF
}

int share_listen_accepting(Plug *plug, AcceptConstructor constructor, void *ctx)
{
    SharingState *sharestate = VT_CONTAINER_OF(plug, SharingState, plug);
    // Searches upwards from nextid and, if ids are used right up to the top, once more from 1. Id
    // 0 means none was found, and the connection is then refused.
    unsigned id = share_find_unused_id(sharestate, sharestate->nextid);
    if (id == 0)
        id = share_find_unused_id(sharestate, 1);
    if (id == 0)
        return 1;
    // Moves on past the id just given, so a freed one isn't handed out again at once. After
    // 0xFFFFFFFF the sum is 0 and counting restarts at 1.
    sharestate->nextid = id + 1 ? id + 1 : 1;

    ssh_sharing_connstate *cs = mem_new_array<ssh_sharing_connstate>(1);
    std::memset(static_cast<void *>(cs), 0, sizeof(*cs));
    cs->plug.vt = &ssh_sharing_conn_plugvt;
    cs->id = id;
    cs->parent = sharestate;
    cs->recv_state = RECV_VERSION;
    cs->halfchannels = create234(halfchannel_cmp);
    cs->channels_by_us = create234(channel_us_cmp);
    cs->channels_by_server = create234(channel_server_cmp);
    cs->xchannels_by_us = create234(xchannel_us_cmp);
    cs->xchannels_by_server = create234(xchannel_server_cmp);
    cs->forwardings = create234(forwarding_cmp);
    cs->sock = constructor(ctx, &cs->plug);
    // Has to come before add234, because connstate_free does not remove the record from the
    // connections tree.
    if (sk_socket_error(cs->sock)) {
        connstate_free(cs);
        return 1;
    }
    add234(sharestate->connections, cs);
    // Nothing is read before the greeting: until then there is no connection layer to relay to.
    if (sharestate->server_verstring)
        send_greeting(cs);
    else
        sk_set_frozen(cs->sock, true);
    SocketEndpointInfo *peer = sk_endpoint_info(cs->sock, true);
    const char *from = peer && peer->log_text ? peer->log_text : nullptr;
    share_log(cs, "connected%s%s", from ? " from " : "", from ? from : "");
    if (peer)
        peer_info_free(peer);
    return 0;
}

// Only the listener goes; downstreams already connected carry on.
void share_listen_closing(Plug *plug, int type, const char *text)
{
    SharingState *sharestate = VT_CONTAINER_OF(plug, SharingState, plug);
    if (type != PLUG_CLOSE_NORMAL)
        share_listener_log(sharestate, "listening socket: %s", text);
    if (sharestate->listensock) {
        sk_close(sharestate->listensock);
        sharestate->listensock = nullptr;
    }
}

void share_listen_receive(Plug *, int, const char *, size_t)
{
}

constexpr PlugVtable ssh_sharing_listen_plugvt = {
    .log = share_plug_log,
    .closing = share_listen_closing,
    .receive = share_listen_receive,
    .sent = share_plug_sent,
    .accepting = share_listen_accepting,
};

}  // namespace

// ---- the relay's interface ----

SharingState *share_state_new(const char *pipename, LogContext *logctx)
{
    // Starts with no listener, no connection layer and no server version; each is supplied later
    // through its own setter.
    SharingState *sharestate = mem_new_array<SharingState>(1);
    *sharestate = {.sockname = str_dup(pipename),
                   .listensock = nullptr,
                   .connections = create234(connstate_cmp),
                   .nextid = 1,
                   .cl = nullptr,
                   .server_verstring = nullptr,
                   .logctx = logctx,
                   .plug = {&ssh_sharing_listen_plugvt}};
    return sharestate;
}

Plug *share_listener_plug(SharingState *state)
{
    return &state->plug;
}

// Sets where the next search for a free id begins; an id in use there is skipped.
void share_set_next_id(SharingState *state, unsigned id)
{
    state->nextid = id;
}

// Returns null when no downstream has this id. One that has disconnected is still found while the
// server owes it replies.
ssh_sharing_connstate *share_find_downstream(SharingState *state, unsigned id)
{
    return static_cast<ssh_sharing_connstate *>(find234(state->connections, &id, connstate_find));
}

void share_set_listener(SharingState *state, Socket *listener)
{
    state->listensock = listener;
}

// Must be called before share_announce_server_version, since the greeting lets input in and the
// relay functions use cl without testing it.
void share_set_connection_layer(SharingState *state, ConnectionLayer *cl)
{
    state->cl = cl;
}

// Stores the server's software text and greets the downstreams that were waiting for it.
// "SSH-2.0-Example" gives "Example"; with fewer than two dashes the text is empty but still counts
// as announced, because later tests look only at the pointer.
void share_announce_server_version(SharingState *state, const char *server_line)
{
    // The text after the line's second "-".
    const char *p = std::strchr(server_line, '-');
    p = p ? std::strchr(p + 1, '-') : nullptr;
    mem_free(state->server_verstring);
    state->server_verstring = str_dup(p ? p + 1 : "");
    for (int i = 0; auto *cs = static_cast<ssh_sharing_connstate *>(index234(state->connections, i)); i++)
        if (cs->sock && !cs->sent_verstring)
            send_greeting(cs);
}

int share_count_downstreams(SharingState *state)
{
    return state ? count234(state->connections) : 0;
}

// Frees every downstream directly, with no wind-down, so nothing is sent to the server.
void share_state_free(SharingState *state)
{
    while (auto *cs = static_cast<ssh_sharing_connstate *>(delpos234(state->connections, 0)))
        connstate_free(cs);
    destroy234(state->connections);
    if (state->listensock)
        sk_close(state->listensock);
    mem_free(state->sockname);
    mem_free(state->server_verstring);
    mem_free(state);
}

// Handles a packet the connection layer has assigned to this downstream. Replies are matched by
// queue order, channel messages by upstream id. cs may be freed on return, though only if its
// socket was already gone.
void share_relay_from_server(ssh_sharing_connstate *cs, int type, const void *vpkt, int ipktlen)
{
    const unsigned char *pkt = static_cast<const unsigned char *>(vpkt);
    size_t pktlen = static_cast<size_t>(ipktlen);
    bool recheck = false;
    if (type == SSH2_MSG_REQUEST_SUCCESS || type == SSH2_MSG_REQUEST_FAILURE) {
        ShareGlobalRequest *gr = cs->globreq_head;
        // The connection layer routes a reply here only for a request announced by queue_globreq,
        // so the queue can't be empty.
        VT_ASSERT(gr);
        cs->globreq_head = gr->next;
        if (!cs->globreq_head)
            cs->globreq_tail = nullptr;
        bool success = type == SSH2_MSG_REQUEST_SUCCESS;
        ShareForwarding *fwd = find_forwarding(cs, gr->host, gr->port);
        switch (gr->kind) {
        case GLOBREQ_ADD:
            if (fwd) {
                if (success)
                    fwd->active = true;
                else
                    delete_forwarding(cs, fwd);  // its connection-layer record goes too
            }
            break;
        case GLOBREQ_CANCEL:
            // Refused too: the connection layer's record went with the request, so nothing
            // could be routed through it any more.
            if (fwd)
                delete_forwarding(cs, fwd);
            break;
        case GLOBREQ_ADD_UNFILED:
            // The cancel's reply came first, so the old record is settled by now.
            if (success && !fwd) {
                fwd = mem_new_array<ShareForwarding>(1);
                *fwd = {.host = str_dup(gr->host), .port = gr->port, .active = true, .rpf = gr->rpf};
                add234(cs->forwardings, fwd);
                gr->rpf = nullptr;
            } else if (success) {
                // The old record survived, so its connection-layer entry gives way to the one made
                // for the new add. Nulling gr->rpf marks the hand-over, so the remove_rpf after
                // this chain leaves it alone.
                remove_rpf(cs, &fwd->rpf);
                fwd->rpf = gr->rpf;
                fwd->active = true;
                gr->rpf = nullptr;
            }
            // Still set only if the server refused the add, in which case the reservation is
            // undone.
            remove_rpf(cs, &gr->rpf);
            break;
        }
        if (gr->want_reply)
            share_send_to_downstream(cs, type, pkt, pktlen, nullptr);
        mem_free(gr->host);
        mem_free(gr);
        recheck = true;
    } else if (type == SSH2_MSG_CHANNEL_OPEN) {
        ByteSource src = byte_source_of(ptrlen_make(pkt, pktlen));
        get_string(&src);
        unsigned server_id = get_uint32(&src);
        VT_ASSERT(!get_err(&src));
        ShareHalfChannel *hc = mem_new_array<ShareHalfChannel>(1);
        hc->server_id = server_id;
        // add234 returns the element already present when the number is a duplicate, so the new
        // record is then surplus.
        if (add234(cs->halfchannels, hc) != hc)
            mem_free(hc);
        // Goes out unchanged: the sender is the server's own number, and the downstream will use
        // it as it is.
        share_send_to_downstream(cs, type, pkt, pktlen, nullptr);
    } else if (type >= SSH2_MSG_CHANNEL_OPEN_CONFIRMATION && type <= SSH2_MSG_CHANNEL_FAILURE) {
        VT_ASSERT(pktlen >= 4);
        unsigned upstream_id = be32_at(pkt);
        if (share_channel *chan = static_cast<share_channel *>(
                find234(cs->channels_by_us, &upstream_id, channel_us_find))) {
            strbuf *copy = strbuf_new();
            put_data(copy, pkt, pktlen);
            put_be32_at(copy->u, chan->downstream_id);
            share_send_to_downstream(cs, type, copy->u, copy->len, chan);
            strbuf_free(copy);
            if (type == SSH2_MSG_CHANNEL_OPEN_FAILURE) {
                delete_channel(cs, chan);
                recheck = true;
            } else if (type == SSH2_MSG_CHANNEL_CLOSE) {
                // The downstream's close, or the one sent in its place, is already out, so this
                // one ends the channel. Otherwise the record stays until the downstream closes
                // too.
                if (chan->state == CHAN_SENT_CLOSE) {
                    delete_channel(cs, chan);
                    recheck = true;
                } else {
                    chan->state = CHAN_RCVD_CLOSE;
                }
            } else if (type == SSH2_MSG_CHANNEL_OPEN_CONFIRMATION &&
                       chan->state == CHAN_AWAITING_CONFIRM && pktlen >= 8) {
                // The server's number is known at last, so the channel can be filed under it.
                // Storing the number before add234 matters, because the tree is ordered by it.
                chan->state = CHAN_OPEN;
                chan->server_id = be32_at(pkt + 4);
                add234(cs->channels_by_server, chan);
                recheck = true;
            }
        } else if (ShareXChannel *xc = static_cast<ShareXChannel *>(
                       find234(cs->xchannels_by_us, &upstream_id, xchannel_us_find))) {
            // The downstream has not accepted yet, so the message is held. For a channel already
            // refused, the queue is answered and emptied straight away.
            xchannel_queue(xc, type, pkt, pktlen);
            if (!xc->live)
                refused_x11_answer(cs, xc);
        }
    } else {
        consistency_stop("unexpected packet type routed to a sharing downstream");
    }
    // With the downstream gone, this reply may have been what the wind-down was waiting for, or
    // may have produced a newly confirmed channel or forwarding to undo.
    if (recheck && !cs->sock)
        share_wind_down(cs);
}

// Passes an X connection that the upstream has already begun to read on to the downstream whose
// channel asked for X11. The client's setup packet is rebuilt with the downstream's own
// credentials and queued as the first DATA, followed by the bytes that came after it. The
// downstream then sees an ordinary "x11" channel open.
void share_hand_over_x11(ssh_sharing_connstate *cs, share_channel *chan, unsigned upstream_id,
                         unsigned server_id, unsigned server_currwin, unsigned server_maxpkt,
                         unsigned client_adjusted_window, const char *peer_addr, int peer_port,
                         int endian, int protomajor, int protominor, const void *initial_data,
                         int initial_len)
{
    ShareXChannel *xc = mem_new_array<ShareXChannel>(1);
    *xc = {.upstream_id = upstream_id, .server_id = server_id, .live = true, .window = 0,
           .msghead = nullptr, .msgtail = nullptr};
    int setup_len = 0;
    unsigned char *setup = x11_setup_packet(static_cast<char>(endian), protomajor, protominor,
                                            chan->x11_auth_proto, chan->x11_auth_data,
                                            chan->x11_auth_datalen, peer_addr, peer_port,
                                            &setup_len);
    strbuf *data = strbuf_new();
    // A placeholder for the recipient, which is unknown until the downstream confirms;
    // send_x_message fills it in.
    put_uint32(data, 0);
    put_uint32(data, static_cast<uint32_t>(setup_len + initial_len));
    put_data(data, setup, static_cast<size_t>(setup_len));
    put_data(data, initial_data, static_cast<size_t>(initial_len));
    mem_wipe_free(setup, static_cast<size_t>(setup_len));
    xchannel_queue(xc, SSH2_MSG_CHANNEL_DATA, data->u, data->len);
    strbuf_free(data);
    // The rebuilt setup packet also uses up the downstream's window, so its length is counted as
    // granted. The top-up in relay_open_confirmation comes out smaller by that amount.
    xc->window = client_adjusted_window + static_cast<unsigned>(setup_len);
    add234(cs->xchannels_by_us, xc);
    add234(cs->xchannels_by_server, xc);

    strbuf *open = strbuf_new();
    put_string_cstr(open, "x11");
    put_uint32(open, server_id);
    put_uint32(open, server_currwin);
    put_uint32(open, server_maxpkt);
    put_string_cstr(open, peer_addr ? peer_addr : "");
    put_uint32(open, static_cast<uint32_t>(peer_port));
    share_send_to_downstream(cs, SSH2_MSG_CHANNEL_OPEN, open->u, open->len, nullptr);
    strbuf_free(open);

    // A one-shot request covers a single X connection, so the display is withdrawn now. It must
    // come after x11_setup_packet, because this wipes the credentials that call reads.
    if (chan->x11_one_shot)
        remove_x11_display(cs, chan);
}
