// The client's side of the SSH-2 connection layer: which server opens are taken, the opens
// and channel requests we send, and remote port forwarding.
#include <cstring>

#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/agent.h"
#include "ssh/portfwd.h"
#include "ssh/ssh.h"
#include "ssh/ssh2_connection.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/x11fwd.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

// Turns decisions of the SSH-2 client into packets and channel objects. Server channel opens are
// dispatched on their type string and end in a result that carries either a new local channel or a
// reason code with heap text. Remote forwards live in a tree sorted by listening host and port; a
// forward requested here is also the context of a queued global-request handler until the server
// answers, and that shared hold decides who frees it. Channel requests share one path: build the
// packet with its reply handler, append the type's fields in wire order, then queue it on the
// connection layer's outgoing queue.
ChanopenResult refuse(uint32_t reason, const char *text)
{
    return {.outcome = ChanopenResult::FAILURE,
            .channel = nullptr,
            .reason_code = reason,
            .wire_message = str_dup(text)};
}

// Orders forwards by listening host, then by port, so ("a", 80) sorts before ("a", 443), and both
// before ("b", 22). The destination plays no part, so two forwards from the same host and port
// count as duplicates whatever they lead to.
int rportfwd_cmp(void *av, void *bv)
{
    const RemoteForward *a = static_cast<const RemoteForward *>(av);
    const RemoteForward *b = static_cast<const RemoteForward *>(bv);
    if (int i = std::strcmp(a->shost, b->shost))
        return i < 0 ? -1 : 1;
    // Ports arrive as uint32 values stored in int; casting back to unsigned gives the order of the
    // original values even where the int is negative.
    unsigned pa = static_cast<unsigned>(a->sport), pb = static_cast<unsigned>(b->sport);
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

// Runs when the server's answer to a tcpip-forward request is handled. Only an explicit success
// keeps the record; a null packet takes the same path as a refusal.
void rportfwd_reply(Ssh2ConnectionLayer *s, PktIn *pktin, void *ctx)
{
    RemoteForward *rpf = static_cast<RemoteForward *>(ctx);
    rpf->awaiting_reply = false;
    // ssh2_rportfwd_remove has already taken this record out of the tree and left it alive only
    // for this handler. The outcome no longer matters, so it is freed without touching the tree or
    // the forwarding manager.
    if (rpf->removed) {
        remote_forward_free(rpf);
        return;
    }
    if (pktin && pktin->type == SSH2_MSG_REQUEST_SUCCESS) {
        log_event_fmt(s->ppl.logctx, "Remote port forwarding from %s enabled", rpf->log_description);
        return;
    }
    log_event_fmt(s->ppl.logctx, "Remote port forwarding from %s refused", rpf->log_description);
    // The tree finds the record by its host string and port, so it must come out before
    // remote_forward_free. The pfr pointer is also read from the record before that.
    del234(s->rportfwds, rpf);
    portfwd_manager_close(s->portfwdmgr, rpf->pfr);
    remote_forward_free(rpf);
}

ChanopenResult accept_with(Channel *ch)
{
    return {.outcome = ChanopenResult::SUCCESS, .channel = ch, .reason_code = 0,
            .wire_message = nullptr};
}

Ssh2Channel *channel_of(SshChannel *sc)
{
    return ssh2_channel_of(sc);
}

void push(Ssh2Channel *c, PktOut *pkt)
{
    // Queues the packet on the connection layer's output, so all fields must have been appended by
    // now.
    pq_push(c->connlayer->ppl.out_pq, pkt);
}

// A request with the reply, when wanted, passed to the local end.
PktOut *request(SshChannel *sc, const char *type, bool want_reply)
{
    Ssh2Channel *c = channel_of(sc);
    // The handler pointer is the only thing that tells the builder whether a reply is wanted: null
    // means none.
    return ssh2_channel_request_message(c, type, want_reply ? ssh2_channel_reply_to_local_end : nullptr,
                                        nullptr);
}

}  // namespace

// Decides on a server's channel open. The type string has already been read, so each branch reads
// the type-specific fields from pktin->src, in wire order. On success the result holds the new
// local channel bound to sc; on failure it holds a heap message instead, and channel is null.
ChanopenResult ssh2_client_channel_open(Ssh2ConnectionLayer *s, ptrlen type, PktIn *pktin,
                                        SshChannel *sc)
{
    LogContext *logctx = s->ppl.logctx;
    if (ptrlen_equal_str(type, "x11")) {
        ptrlen addr = get_string(&pktin->src);
        int port = static_cast<int>(get_uint32(&pktin->src));
        log_event_fmt(logctx, "Received X11 connect request from %.*s:%d", PTRLEN_ARGS(addr), port);
        // Checked after the source address is read and logged, so a refused attempt still leaves
        // its origin in the log.
        if (!s->x11_fwd_enabled)
            return refuse(SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED, "X11 forwarding is not enabled");
        // The wire string is a pointer and a length without a terminator, hence the temporary C
        // string, which lives only for the call below.
        char *peer = addr.ptr ? ptrlen_to_str(addr) : nullptr;
        Channel *ch = x11_channel_new(s->x11auths, sc, peer, port,
                                      ssh_connshare_state(s->ppl.ssh) != nullptr);
        mem_free(peer);
        log_event(logctx, "Opened X11 forward channel");
        return accept_with(ch);
    }
    if (ptrlen_equal_str(type, "forwarded-tcpip")) {
        ptrlen addr = get_string(&pktin->src);
        int port = static_cast<int>(get_uint32(&pktin->src));
        ptrlen peer = get_string(&pktin->src);
        int peerport = static_cast<int>(get_uint32(&pktin->src));
        log_event_fmt(logctx, "Received remote port %.*s:%d open request from %.*s:%d",
                      PTRLEN_ARGS(addr), port, PTRLEN_ARGS(peer), peerport);
        // A lookup key needs just the two fields that rportfwd_cmp reads. The match is exact: a
        // forward requested for "localhost" port 8080 is found only if the server names that same
        // string and port, as strcmp is case-sensitive.
        RemoteForward key = {};
        key.shost = ptrlen_to_str(addr);
        key.sport = port;
        // The tree does not exist until the first forward is allocated, so an open before then is
        // refused as unrecognised. The null comparator makes find234 use the tree's own order.
        RemoteForward *rpf =
            s->rportfwds ? static_cast<RemoteForward *>(find234(s->rportfwds, &key, nullptr))
                         : nullptr;
        mem_free(key.shost);
        if (!rpf || rpf->removed)
            return refuse(SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED, "Remote port is not recognised");
        Channel *chan = nullptr;
        char *err = portfwd_manager_connect(s->portfwdmgr, &chan, rpf->dhost, rpf->dport, sc,
                                            rpf->addressfamily);
        log_event_fmt(logctx, "Attempting to forward remote port to %s:%d", rpf->dhost, rpf->dport);
        // A non-null err is heap text owned by this function. The detail goes to the local log
        // only, while the server gets a generic message.
        if (err) {
            log_event_fmt(logctx, "Port open failed: %s", err);
            mem_free(err);
            return refuse(SSH2_OPEN_CONNECT_FAILED, "Port open failed");
        }
        log_event(logctx, "Forwarded port opened successfully");
        return {.outcome = ChanopenResult::SUCCESS,
                .channel = chan,
                .reason_code = 0,
                .wire_message = nullptr};
    }
    if (ptrlen_equal_str(type, "auth-agent@openssh.com")) {
        // Permission is asked anew at every open, through the connection layer's table, rather
        // than remembered from the time forwarding was requested.
        if (!s->cl.vt->agent_forwarding_permitted(&s->cl))
            return refuse(SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED, "Agent forwarding is not enabled");
        // The agent's pipe as a byte stream where it opens, else one message at a time.
        Plug *plug = nullptr;
        // The raw channel comes first because connecting needs its plug. It is bound to the socket
        // and sc only once the connection is known to be good.
        Channel *raw = portfwd_raw_channel_new(&s->cl, &plug, true);
        Socket *stream = agent_stream_connect(plug);
        if (!sk_socket_error(stream)) {
            portfwd_raw_channel_bind(raw, stream, sc);
            return accept_with(raw);
        }
        // The failed socket was given the raw channel's plug, so it is closed before that channel
        // is freed. Agent forwarding still succeeds through the message-based channel.
        sk_close(stream);
        portfwd_raw_channel_free(raw);
        return accept_with(agentf_channel_new(sc));
    }
    return refuse(SSH2_OPEN_UNKNOWN_CHANNEL_TYPE, "Unsupported channel type requested");
}

// Builds the open for a forwarded connection but does not queue it; the packet is returned for the
// caller to send. The peer address argument is ignored.
PktOut *ssh2_direct_tcpip_open(Ssh2ConnectionLayer *s, Ssh2Channel *c, const char *hostname,
                               int port, const char *description, const SockAddr *)
{
    log_event_fmt(s->ppl.logctx, "Opening connection to %s:%d for %s", hostname, port, description);
    PktOut *pkt = ssh2_channel_open_message(c, "direct-tcpip");
    // Host and port travel in separate fields, so brackets around an IPv6 literal have no use on
    // the wire. The stripped copy is heap memory and is freed once it is in the packet.
    char *host = hostname_strip_brackets(hostname);
    put_string_cstr(pkt, host);
    mem_free(host);
    put_uint32(pkt, static_cast<uint32_t>(port));
    // The message format requires an originator address and port, so fixed placeholders go out
    // instead of the real source.
    put_string_cstr(pkt, "0.0.0.0");
    put_uint32(pkt, 0);
    return pkt;
}

// Reports a channel request's outcome as a bool to the local end. A null packet counts as failure,
// and a channel without a local end drops the answer.
void ssh2_channel_reply_to_local_end(Ssh2Channel *c, PktIn *pkt, void *)
{
    if (c->chan)
        c->chan->vt->request_response(c->chan, pkt && pkt->type == SSH2_MSG_CHANNEL_SUCCESS);
}

// Creates the channel half open, registers it, and queues the open. The returned handle is
// embedded in the channel record, so it is valid only as long as that record.
SshChannel *ssh2_session_open(ConnectionLayer *cl, Channel *chan)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    Ssh2Channel *c = mem_new_array<Ssh2Channel>(1);
    ssh2_channel_init(c);
    c->connlayer = s;
    c->halfopen = true;
    c->chan = chan;
    // The number must be set before add234, since the tree is ordered by it, and before the open
    // message is built.
    c->localid = alloc_channel_id(s->channels, offsetof(Ssh2Channel, localid));
    add234(s->channels, c);
    log_event(s->ppl.logctx, "Opening main session channel");
    pq_push(s->ppl.out_pq, ssh2_channel_open_message(c, "session"));
    return &c->sc;
}

// The stop call must not return, as there is no channel to hand back. The other server-only entry
// points in this file end the same way.
SshChannel *ssh2_serverside_x11_open(ConnectionLayer *, Channel *, const SockAddr *)
{
    consistency_stop("Should never be called in the client");
}

SshChannel *ssh2_serverside_agent_open(ConnectionLayer *, Channel *)
{
    consistency_stop("Should never be called in the client");
}

// Registers a remote forward and, unless it belongs to a sharing downstream, asks the server to
// listen. Returns null when the same host and port are already registered; otherwise the returned
// record stays owned by this layer.
RemoteForward *ssh2_rportfwd_alloc(ConnectionLayer *cl, const char *shost, int sport,
                                   const char *dhost, int dport, int addressfamily,
                                   const char *log_description, PortFwdRecord *pfr,
                                   ssh_sharing_connstate *share_ctx)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    if (!s->rportfwds)
        s->rportfwds = create234(rportfwd_cmp);
    RemoteForward *rpf = mem_new_array<RemoteForward>(1);
    *rpf = {.shost = str_dup(shost),
            .sport = sport,
            .dhost = str_dup(dhost),
            .dport = dport,
            .addressfamily = addressfamily,
            .log_description = str_dup(log_description),
            .pfr = pfr,
            .share_ctx = share_ctx,
            .awaiting_reply = false,
            .removed = false};
    // add234 returns the existing element on a duplicate, so any other pointer means the new
    // record was not inserted and can be freed at once. No request has been sent at this point.
    if (add234(s->rportfwds, rpf) != rpf) {
        remote_forward_free(rpf);
        return nullptr;
    }
    if (!share_ctx) {
        PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_GLOBAL_REQUEST);
        put_string_cstr(pkt, "tcpip-forward");
        put_bool(pkt, true);
        put_string_cstr(pkt, rpf->shost);
        put_uint32(pkt, static_cast<uint32_t>(rpf->sport));
        pq_push(s->ppl.out_pq, pkt);
        rpf->awaiting_reply = true;
        // Global replies carry no identifier and are matched by order alone, so handlers must be
        // queued in the same order as their requests.
        ssh2_queue_global_request_handler(s, rportfwd_reply, rpf);
    }
    return rpf;
}

// Withdraws a forward. For one without a downstream, the server is told to cancel; no reply is
// requested, so no handler is queued for it.
void ssh2_rportfwd_remove(ConnectionLayer *cl, RemoteForward *rpf)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    if (!rpf->share_ctx) {
        PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_GLOBAL_REQUEST);
        put_string_cstr(pkt, "cancel-tcpip-forward");
        put_bool(pkt, false);
        put_string_cstr(pkt, rpf->shost);
        put_uint32(pkt, static_cast<uint32_t>(rpf->sport));
        pq_push(s->ppl.out_pq, pkt);
    }
    // Leaving the tree at once means later server opens no longer match, and the same host and
    // port can be registered again even while the old reply is pending.
    RemoteForward *found = static_cast<RemoteForward *>(del234(s->rportfwds, rpf));
    VT_ASSERT(found == rpf);
    // While a reply is pending, the queued handler still points at this record, so freeing it now
    // would leave that pointer dangling. Marking it removed passes the freeing to rportfwd_reply
    // or to ssh2_rportfwds_free.
    if (rpf->awaiting_reply)
        rpf->removed = true;
    else
        remote_forward_free(rpf);
}

// Frees every forward in two passes that cannot overlap: removed records are no longer in the
// tree, and pending ones not removed are left to the tree pass. The request list keeps its now
// stale pointers, so those handlers must not run afterwards.
void ssh2_rportfwds_free(Ssh2ConnectionLayer *s)
{
    // Records removed but awaiting a reply are owned by the global-request list.
    for (OutstandingGlobalRequest *ogr = s->globreq_head; ogr; ogr = ogr->next) {
        if (ogr->handler == rportfwd_reply) {
            RemoteForward *rpf = static_cast<RemoteForward *>(ogr->ctx);
            if (rpf->removed)
                remote_forward_free(rpf);
        }
    }
    // This return comes after the list pass, not before it.
    if (!s->rportfwds)
        return;
    while (RemoteForward *rpf = static_cast<RemoteForward *>(delpos234(s->rportfwds, 0)))
        remote_forward_free(rpf);
    destroy234(s->rportfwds);
}

// ---- channel requests ----

void ssh2channel_send_exit_status(SshChannel *, int)
{
    consistency_stop("Should never be called in the client");
}

void ssh2channel_send_exit_signal(SshChannel *, const char *, bool, const char *)
{
    consistency_stop("Should never be called in the client");
}

void ssh2channel_send_exit_signal_numeric(SshChannel *, int, bool, const char *)
{
    consistency_stop("Should never be called in the client");
}

void ssh2channel_request_x11_forwarding(SshChannel *sc, bool want_reply, const char *authproto,
                                        const char *authdata, int screen_number, bool oneshot)
{
    PktOut *pkt = request(sc, "x11-req", want_reply);
    put_bool(pkt, oneshot);
    put_string_cstr(pkt, authproto);
    put_string_cstr(pkt, authdata);
    put_uint32(pkt, static_cast<uint32_t>(screen_number));
    push(channel_of(sc), pkt);
}

void ssh2channel_request_agent_forwarding(SshChannel *sc, bool want_reply)
{
    push(channel_of(sc), request(sc, "auth-agent-req@openssh.com", want_reply));
}

void ssh2channel_request_pty(SshChannel *sc, bool want_reply, Conf *conf, int w, int h)
{
    Ssh2Channel *c = channel_of(sc);
    PktOut *pkt = request(sc, "pty-req", want_reply);
    put_string_cstr(pkt, conf_get_str(conf, CONF_TerminalType));
    put_uint32(pkt, static_cast<uint32_t>(w));
    put_uint32(pkt, static_cast<uint32_t>(h));
    // The size is given in character cells; the two zeros fill the pixel width and height fields.
    put_uint32(pkt, 0);
    put_uint32(pkt, 0);
    // The terminal modes travel as one length-prefixed string inside the request, so they are
    // encoded in a buffer of their own first. The append then consumes that buffer.
    strbuf *modebuf = strbuf_new();
    ttymodes_write(&modebuf->sink, 2, ttymodes_from_conf(c->connlayer->ppl.seat, conf));
    put_string_strbuf_free(pkt, modebuf);
    push(c, pkt);
}

// The true result means the request was queued, not that the server accepted the variable;
// acceptance is reported through the reply, if one was wanted. The other bool-returning senders
// below work alike.
bool ssh2channel_send_env_var(SshChannel *sc, bool want_reply, const char *var,
                              const char *value)
{
    PktOut *pkt = request(sc, "env", want_reply);
    put_string_cstr(pkt, var);
    put_string_cstr(pkt, value);
    push(channel_of(sc), pkt);
    return true;
}

void ssh2channel_start_shell(SshChannel *sc, bool want_reply)
{
    push(channel_of(sc), request(sc, "shell", want_reply));
}

void ssh2channel_start_command(SshChannel *sc, bool want_reply, const char *command)
{
    PktOut *pkt = request(sc, "exec", want_reply);
    put_string_cstr(pkt, command);
    push(channel_of(sc), pkt);
}

bool ssh2channel_start_subsystem(SshChannel *sc, bool want_reply, const char *subsystem)
{
    PktOut *pkt = request(sc, "subsystem", want_reply);
    put_string_cstr(pkt, subsystem);
    push(channel_of(sc), pkt);
    return true;
}

bool ssh2channel_send_serial_break(SshChannel *sc, bool want_reply, int length)
{
    PktOut *pkt = request(sc, "break", want_reply);
    put_uint32(pkt, static_cast<uint32_t>(length));
    push(channel_of(sc), pkt);
    return true;
}

bool ssh2channel_send_signal(SshChannel *sc, bool want_reply, const char *signame)
{
    PktOut *pkt = request(sc, "signal", want_reply);
    put_string_cstr(pkt, signame);
    push(channel_of(sc), pkt);
    return true;
}

void ssh2channel_send_terminal_size_change(SshChannel *sc, int w, int h)
{
    // No reply is ever requested for a size change, so the local end gets no response callback for
    // it.
    PktOut *pkt = request(sc, "window-change", false);
    put_uint32(pkt, static_cast<uint32_t>(w));
    put_uint32(pkt, static_cast<uint32_t>(h));
    put_uint32(pkt, 0);
    put_uint32(pkt, 0);
    push(channel_of(sc), pkt);
}
