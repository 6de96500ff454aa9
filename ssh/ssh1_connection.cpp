// The SSH-1 connection layer: the implicit main session, the server's channel opens and ours,
// the close handshake, the answers to requests in order, and the session's end.
#include "ssh/ssh1_connection.h"
#include "ssh/ssh1_connection_internal.h"

#include <cstddef>
#include <cstring>

#include "backends/pinger.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/interactor.h"
#include "proxy/network.h"
#include "ssh/connection.h"
#include "ssh/agent.h"
#include "ssh/mainchan.h"
#include "ssh/portfwd.h"
#include "ssh/ssh.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "ssh/x11fwd.h"
#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

// Runs the SSH-1 session once authentication is over. connection_process_queue feeds incoming
// packets through dispatch to handlers for channels, request replies, session output and
// server-side opens, and on its first full pass starts the port forwardings and the main channel.
// Forwarded channels live in a tree sorted by local id, and close_step carries them through a
// two-way close handshake. Replies carry no id, so a queue of handlers pairs them with requests by
// order. Other parts reach the layer through the ConnectionLayer table, and some handlers end the
// connection, after which the layer may be gone.
Ssh1ConnectionLayer *connlayer_of(PacketProtocolLayer *ppl)
{
    return VT_CONTAINER_OF(ppl, Ssh1ConnectionLayer, ppl);
}
Ssh1ConnectionLayer *connlayer_of(ConnectionLayer *cl)
{
    return VT_CONTAINER_OF(cl, Ssh1ConnectionLayer, cl);
}
Ssh1Channel *channel_of(SshChannel *sc)
{
    return VT_CONTAINER_OF(sc, Ssh1Channel, sc);
}

int channel_cmp(void *av, void *bv)
{
    // Compared rather than subtracted, since the difference of two unsigned ids can wrap and give
    // the wrong sign.
    uint32_t a = static_cast<Ssh1Channel *>(av)->localid, b = static_cast<Ssh1Channel *>(bv)->localid;
    return a < b ? -1 : a > b ? 1 : 0;
}
// Orders as channel_cmp does, but the key is a bare id, so a lookup needs no dummy channel.
int channel_find(void *keyv, void *bv)
{
    uint32_t a = *static_cast<uint32_t *>(keyv), b = static_cast<Ssh1Channel *>(bv)->localid;
    return a < b ? -1 : a > b ? 1 : 0;
}

// Remote forwardings by destination host (byte-wise), then destination port.
int rportfwd_cmp(void *av, void *bv)
{
    const RemoteForward *a = static_cast<RemoteForward *>(av);
    const RemoteForward *b = static_cast<RemoteForward *>(bv);
    // The port decides only between equal hosts. The source address takes no part, so two
    // forwardings to the same destination count as duplicates.
    if (int i = std::strcmp(a->dhost, b->dhost))
        return i < 0 ? -1 : 1;
    return a->dport < b->dport ? -1 : a->dport > b->dport ? 1 : 0;
}

// ---- the reply queue ----

// Takes the oldest handler off the queue and calls it.
void answer_head(Ssh1ConnectionLayer *s, bool success)
{
    // The entry is unlinked and freed before the handler runs, so a handler that queues a new
    // request finds the list consistent. The queue must not be empty here.
    Ssh1ReplyEntry *e = s->replies_head;
    s->replies_head = e->next;
    if (!s->replies_head)
        s->replies_tail = nullptr;
    Ssh1ReplyHandler h = e->handler;
    void *ctx = e->ctx;
    mem_free(e);
    h(s, success, ctx);
}

// A trivial entry needs no message from the server and succeeds as soon as all older entries are
// answered. Afterwards the head, if there is one, is a request the server still has to answer.
void run_trivial_heads(Ssh1ConnectionLayer *s)
{
    while (s->replies_head && s->replies_head->trivial)
        answer_head(s, true);
}


}  // namespace

// Must be called in the order the requests are sent. If a real request is queued first and a
// trivial one second, the second runs right after the first one's reply; on an empty queue a
// trivial handler runs before this returns.
void ssh1_expect_reply(Ssh1ConnectionLayer *s, bool trivial, Ssh1ReplyHandler handler, void *ctx)
{
    Ssh1ReplyEntry *e = mem_new_array<Ssh1ReplyEntry>(1);
    *e = {.next = nullptr, .handler = handler, .ctx = ctx, .trivial = trivial};
    if (s->replies_tail)
        s->replies_tail->next = e;
    else
        s->replies_head = e;
    s->replies_tail = e;
    run_trivial_heads(s);
}

namespace {

// ---- channels ----

void channel_free(Ssh1Channel *c)
{
    // chan is still null when a server's open failed before a channel was attached. Taking c out
    // of the tree is the caller's job.
    if (c->chan)
        c->chan->vt->free(c->chan);
    mem_free(c);
}

// Moves the close handshake as far as the flags allow and is called after whatever may have
// changed them. It may free c, so a caller must not use c afterwards unless a flag shows that the
// handshake is unfinished.
void close_step(Ssh1Channel *c)
{
    Ssh1ConnectionLayer *s = c->connlayer;
    // Until the open is confirmed, remoteid is not known and no message could be addressed to the
    // other side.
    if (c->halfopen)
        return;
    bool want = (c->closes & CLOSES_SENT_CLOSE) && (c->closes & CLOSES_RCVD_CLOSE);
    // Once both sides have sent CLOSE the outcome is settled; before that the channel itself
    // decides whether it wants to end.
    if (!want && c->chan)
        want = c->chan->vt->want_close(c->chan, c->closes & CLOSES_SENT_CLOSE,
                                       c->closes & CLOSES_RCVD_CLOSE);
    if (want && !(c->closes & CLOSES_SENT_CLOSECONF)) {
        if (!(c->closes & CLOSES_SENT_CLOSE)) {
            PktOut *pkt = ssh1c_new_pkt(s, SSH1_MSG_CHANNEL_CLOSE);
            put_uint32(pkt, c->remoteid);
            ssh1c_send(s, pkt);
            c->closes |= CLOSES_SENT_CLOSE;
        }
        // A confirmation answers the server's CLOSE, so it is held back until that has arrived.
        if (c->closes & CLOSES_RCVD_CLOSE) {
            PktOut *pkt = ssh1c_new_pkt(s, SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION);
            put_uint32(pkt, c->remoteid);
            ssh1c_send(s, pkt);
            c->closes |= CLOSES_SENT_CLOSECONF;
        }
    }
    // Say we send CLOSE first: the server's CLOSE then makes us send our confirmation, and its own
    // confirmation brings us here. With either one missing the record stays, since messages for
    // its id can still come.
    if ((c->closes & CLOSES_SENT_CLOSECONF) && (c->closes & CLOSES_RCVD_CLOSECONF)) {
        if (char *msg = c->chan ? c->chan->vt->log_close_msg(c->chan) : nullptr)
            log_event_and_free(s->ppl.logctx, msg);
        del234(s->channels, c);
        channel_free(c);
        // This may have been the last channel of a terminated session; dispatch has to run again
        // to notice it.
        queue_idempotent_callback(&s->ppl.ic_process_queue);
    }
}

size_t channel_write(SshChannel *sc, bool, const void *data, size_t len)
{
    Ssh1Channel *c = channel_of(sc);
    // CLOSE ends our data, so a write after channel_write_eof has sent it is a programming error.
    VT_ASSERT(!(c->closes & CLOSES_SENT_CLOSE));
    PktOut *pkt = ssh1c_new_pkt(c->connlayer, SSH1_MSG_CHANNEL_DATA);
    put_uint32(pkt, c->remoteid);
    put_string(pkt, data, len);
    ssh1c_send(c->connlayer, pkt);
    return 0;
}

// End of data is expressed by CHANNEL_CLOSE itself. On a half-open channel it is only noted, and
// channel_message sends it when the confirmation brings the remote id.
void channel_write_eof(SshChannel *sc)
{
    Ssh1Channel *c = channel_of(sc);
    if (c->closes & CLOSES_SENT_CLOSE)
        return;
    if (c->halfopen) {
        c->pending_eof = true;
        return;
    }
    PktOut *pkt = ssh1c_new_pkt(c->connlayer, SSH1_MSG_CHANNEL_CLOSE);
    put_uint32(pkt, c->remoteid);
    ssh1c_send(c->connlayer, pkt);
    c->closes |= CLOSES_SENT_CLOSE;
    close_step(c);
}

void channel_initiate_close(SshChannel *sc, const char *err)
{
    Ssh1Channel *c = channel_of(sc);
    if (char *msg = c->chan->vt->log_close_msg(c->chan)) {
        if (err)
            log_event_fmt(c->connlayer->ppl.logctx, "%s due to local error: %s", msg, err);
        else
            log_event(c->connlayer->ppl.logctx, msg);
        mem_free(msg);
    }
    // The real channel goes away now, but the handshake still needs a record to receive messages,
    // so a zombie takes its place until close_step frees c. The log message had to be fetched
    // first.
    c->chan->vt->free(c->chan);
    c->chan = zombiechan_new();
    c->pending_eof = false;
    close_step(c);
}

void channel_unthrottle(SshChannel *sc, size_t bufsize)
{
    Ssh1Channel *c = channel_of(sc);
    // The flag pairs each hold with one release: channel_message adds 1 when the backlog passes
    // the limit, and this takes it back once.
    if (c->throttling_conn && bufsize <= SSH1_BUFFER_LIMIT) {
        c->throttling_conn = false;
        ssh_adjust_input_hold(c->connlayer->ppl.ssh, -1);
    }
}

Conf *channel_get_conf(SshChannel *sc)
{
    return channel_of(sc)->connlayer->conf;
}

// For forwarded channels. The main session has its own table, ssh1_mainchan_vtable, and the
// services left null here belong to sessions or to sharing.
const SshChannelVtable ssh1channel_vtable = {
    .write = channel_write,
    .write_eof = channel_write_eof,
    .initiate_close = channel_initiate_close,
    .unthrottle = channel_unthrottle,
    .get_conf = channel_get_conf,
    .window_override_removed = nullfunc,
    .x11_sharing_handover = nullptr,
    .send_exit_status = nullptr,
    .send_exit_signal = nullptr,
    .send_exit_signal_numeric = nullptr,
    .request_x11_forwarding = nullptr,
    .request_agent_forwarding = nullptr,
    .request_pty = nullptr,
    .send_env_var = nullptr,
    .start_shell = nullptr,
    .start_command = nullptr,
    .start_subsystem = nullptr,
    .send_serial_break = nullptr,
    .send_signal = nullptr,
    .send_terminal_size_change = nullptr,
    .hint_channel_is_simple = nullptr,
};

// halfopen is true for an open that we request, where the remote id comes with the confirmation.
// For the server's opens it is false, and the caller fills in remoteid at once.
Ssh1Channel *channel_new(Ssh1ConnectionLayer *s, Channel *chan, bool halfopen)
{
    Ssh1Channel *c = mem_new_array<Ssh1Channel>(1);
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
    c->connlayer = s;
    c->chan = chan;
    c->halfopen = halfopen;
    c->sc.vt = &ssh1channel_vtable;
    c->sc.cl = &s->cl;
    // Set before the insertion, since the tree is sorted by this id.
    c->localid = alloc_channel_id(s->channels, offsetof(Ssh1Channel, localid));
    add234(s->channels, c);
    return c;
}

void refuse_open(Ssh1ConnectionLayer *s, uint32_t remoteid)
{
    PktOut *pkt = ssh1c_new_pkt(s, SSH1_MSG_CHANNEL_OPEN_FAILURE);
    put_uint32(pkt, remoteid);
    ssh1c_send(s, pkt);
}

// A channel message (21 to 25); false when the connection ended.
bool channel_message(Ssh1ConnectionLayer *s, PktIn *pkt)
{
    // The first field is our own id for the channel, not the server's.
    uint32_t localid = get_uint32(&pkt->src);
    Ssh1Channel *c = static_cast<Ssh1Channel *>(find234(s->channels, &localid, channel_find));
    bool opening = pkt->type == SSH1_MSG_CHANNEL_OPEN_CONFIRMATION ||
                   pkt->type == SSH1_MSG_CHANNEL_OPEN_FAILURE;
    // A half-open channel may receive only the answer to its open, and an open one anything but
    // that. DATA on a half-open channel, or a second confirmation, ends the connection.
    if (!c || c->halfopen != opening) {
        ssh_fail_remote(s->ppl.ssh, "Received %s for %s channel %u", ssh1_message_name(pkt->type),
                        !c ? "nonexistent" : c->halfopen ? "half-open" : "open", localid)
            .done();
        return false;
    }
    switch (pkt->type) {
    case SSH1_MSG_CHANNEL_OPEN_CONFIRMATION:
        c->remoteid = get_uint32(&pkt->src);
        c->halfopen = false;
        c->chan->vt->open_confirmation(c->chan);
        // The close was held back while the channel was half-open, so it is tried now. This cannot
        // free c yet, as the server has confirmed no close.
        close_step(c);
        // An end of data noted earlier is sent now, unless the channel has sent its CLOSE in the
        // meantime.
        if (c->pending_eof && !(c->closes & CLOSES_SENT_CLOSE)) {
            c->pending_eof = false;
            channel_write_eof(&c->sc);
        }
        break;
    case SSH1_MSG_CHANNEL_OPEN_FAILURE:
        c->chan->vt->open_failed(c->chan, nullptr);
        // No handshake is needed, because the server never had this channel.
        del234(s->channels, c);
        channel_free(c);
        break;
    case SSH1_MSG_CHANNEL_DATA: {
        ptrlen data = get_string(&pkt->src);
        if (!get_err(&pkt->src)) {
            // The connection has no per-channel window, so one slow consumer holds back the whole
            // input. The flag keeps further data from adding a second hold, which
            // channel_unthrottle would not release.
            size_t backlog = c->chan->vt->send(c->chan, false, data.ptr, data.len);
            if (!c->throttling_conn && backlog > SSH1_BUFFER_LIMIT) {
                c->throttling_conn = true;
                ssh_adjust_input_hold(s->ppl.ssh, +1);
            }
        }
        break;
    }
    case SSH1_MSG_CHANNEL_CLOSE:
        // A repeated CLOSE is ignored, so the channel sees its end of data once.
        if (!(c->closes & CLOSES_RCVD_CLOSE)) {
            c->closes |= CLOSES_RCVD_CLOSE;
            c->chan->vt->send_eof(c->chan);
            close_step(c);
        }
        break;
    case SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION:
        if (!(c->closes & CLOSES_RCVD_CLOSECONF)) {
            // A confirmation without a CLOSE of ours would complete half a handshake that never
            // began, so it ends the connection.
            if (!(c->closes & CLOSES_SENT_CLOSE)) {
                ssh_fail_remote(s->ppl.ssh,
                                "Received CHANNEL_CLOSE_CONFIRMATION for channel %u for which we "
                                "never sent CHANNEL_CLOSE\n",
                                c->localid)
                    .done();
                return false;
            }
            c->closes |= CLOSES_RCVD_CLOSECONF;
            close_step(c);
        }
        break;
    }
    return true;
}

// ---- the server's messages ----

// SUCCESS or FAILURE to the oldest request; false when the connection ended.
bool reply_message(Ssh1ConnectionLayer *s, PktIn *pkt)
{
    // With an empty queue there is no handler to pair the message with, and answer_head would
    // follow a null head.
    if (!s->replies_head) {
        ssh_fail_remote(s->ppl.ssh, "Received %s with no outstanding request",
                        ssh1_message_name(pkt->type))
            .done();
        return false;
    }
    answer_head(s, pkt->type == SSH1_SMSG_SUCCESS);
    // The answered request may have been all that trivial entries behind it were waiting for.
    run_trivial_heads(s);
    return true;
}

void output_message(Ssh1ConnectionLayer *s, PktIn *pkt)
{
    ptrlen data = get_string(&pkt->src);
    if (get_err(&pkt->src))
        return;
    size_t backlog = seat_output(s->ppl.seat, pkt->type == SSH1_SMSG_STDERR_DATA, data.ptr, data.len);
    // The same single-hold rule as for channels, with its own flag; cl_stdout_unthrottle releases
    // it.
    if (!s->stdout_throttling && backlog > SSH1_BUFFER_LIMIT) {
        s->stdout_throttling = true;
        ssh_adjust_input_hold(s->ppl.ssh, +1);
    }
}

void confirm_open(Ssh1ConnectionLayer *s, Ssh1Channel *c)
{
    PktOut *out = ssh1c_new_pkt(s, SSH1_MSG_CHANNEL_OPEN_CONFIRMATION);
    // The server's id goes first, to address the message, then ours, which the server will use
    // from now on.
    put_uint32(out, c->remoteid);
    put_uint32(out, c->localid);
    ssh1c_send(s, out);
}

void port_open_message(Ssh1ConnectionLayer *s, PktIn *pkt)
{
    uint32_t remoteid = get_uint32(&pkt->src);
    ptrlen host = get_string(&pkt->src);
    int port = static_cast<int>(get_uint32(&pkt->src));
    // The tree compares destination host and port only, so the other fields can stay empty. A
    // match means that we asked for this forwarding and have not removed it.
    RemoteForward key = {};
    key.dhost = ptrlen_to_str(host);
    key.dport = port;
    RemoteForward *rpf =
        s->rportfwds ? static_cast<RemoteForward *>(find234(s->rportfwds, &key, nullptr)) : nullptr;
    if (!rpf) {
        log_event_fmt(s->ppl.logctx, "Rejected remote port open request for %s:%d", key.dhost, port);
        mem_free(key.dhost);
        refuse_open(s, remoteid);
        return;
    }
    log_event_fmt(s->ppl.logctx, "Received remote port open request for %s:%d", key.dhost, port);
    mem_free(key.dhost);
    // Created before connecting, because the new connection is given c->sc as its way back to the
    // server.
    Ssh1Channel *c = channel_new(s, nullptr, false);
    c->remoteid = remoteid;
    char *err = portfwd_manager_connect(s->portfwdmgr, &c->chan, rpf->dhost, rpf->dport, &c->sc,
                                        rpf->addressfamily);
    if (err) {
        log_event_fmt(s->ppl.logctx, "Port open failed: %s", err);
        mem_free(err);
        // The server was never told about this channel, so it is dropped without a handshake and
        // the open is refused under the server's id.
        del234(s->channels, c);
        channel_free(c);
        refuse_open(s, remoteid);
        return;
    }
    confirm_open(s, c);
    log_event(s->ppl.logctx, "Forwarded port opened successfully");
}

void x11_open_message(Ssh1ConnectionLayer *s, uint32_t remoteid)
{
    if (!s->x11_enabled) {
        log_event(s->ppl.logctx, "Rejected X11 connect request");
        refuse_open(s, remoteid);
        return;
    }
    // x11_enabled is set by cl_enable_x_fwd; before that, opens are refused above. The record
    // comes first because the X11 channel keeps a pointer to its sc.
    Ssh1Channel *c = channel_new(s, nullptr, false);
    c->remoteid = remoteid;
    c->chan = x11_channel_new(s->x11auths, &c->sc, nullptr, -1, false);
    confirm_open(s, c);
    log_event(s->ppl.logctx, "Opened X11 forward channel");
}

void agent_open_message(Ssh1ConnectionLayer *s, uint32_t remoteid)
{
    // Asked anew for each open, so a changed setting or an agent that has gone away counts at
    // once.
    if (!s->cl.vt->agent_forwarding_permitted(&s->cl)) {
        refuse_open(s, remoteid);
        return;
    }
    Ssh1Channel *c = channel_new(s, nullptr, false);
    c->remoteid = remoteid;
    // The agent's pipe as a byte stream where it opens, else one message at a time.
    Plug *plug = nullptr;
    Channel *raw = portfwd_raw_channel_new(&s->cl, &plug, true);
    Socket *stream = agent_stream_connect(plug);
    // The connect call yields a socket object even on failure, so on that path both it and the
    // unused raw channel must be released.
    if (!sk_socket_error(stream)) {
        portfwd_raw_channel_bind(raw, stream, &c->sc);
        c->chan = raw;
    } else {
        sk_close(stream);
        portfwd_raw_channel_free(raw);
        c->chan = agentf_channel_new(&c->sc);
    }
    confirm_open(s, c);
}

// The packets this layer handles itself; false when the connection ended.
bool dispatch_one(Ssh1ConnectionLayer *s, PktIn *pkt, bool *handled)
{
    *handled = true;
    switch (pkt->type) {
    case SSH1_MSG_CHANNEL_OPEN_CONFIRMATION:
    case SSH1_MSG_CHANNEL_OPEN_FAILURE:
    case SSH1_MSG_CHANNEL_DATA:
    case SSH1_MSG_CHANNEL_CLOSE:
    case SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION:
        return channel_message(s, pkt);
    case SSH1_SMSG_SUCCESS:
    case SSH1_SMSG_FAILURE:
        return reply_message(s, pkt);
    case SSH1_SMSG_STDOUT_DATA:
    case SSH1_SMSG_STDERR_DATA:
        output_message(s, pkt);
        return true;
    case SSH1_SMSG_EXITSTATUS: {
        // The conversion keeps the bits, so 0xFFFFFFFF reads as -1.
        int status = static_cast<int>(get_uint32(&pkt->src));
        log_event_fmt(s->ppl.logctx, "Server sent command exit status %d", status);
        ssh_set_exit_code(s->ppl.ssh, status);
        // Only noted here: forwarded channels may still be open, and dispatch ends the connection
        // when the last one is gone.
        s->session_terminated = true;
        return true;
    }
    case SSH1_SMSG_X11_OPEN:
        x11_open_message(s, get_uint32(&pkt->src));
        return true;
    case SSH1_MSG_PORT_OPEN:
        port_open_message(s, pkt);
        return true;
    case SSH1_SMSG_AGENT_OPEN:
        agent_open_message(s, get_uint32(&pkt->src));
        return true;
    default:
        *handled = false;
        return true;
    }
}

// Handles packets at the head of the queue; true when the connection ended.
bool dispatch(Ssh1ConnectionLayer *s)
{
    for (;;) {
        // Tested before each packet, and also when none is waiting, since close_step queues a run
        // just for this check.
        if (s->session_terminated && count234(s->channels) == 0) {
            ssh1c_send(s, ssh1c_new_pkt(s, SSH1_CMSG_EXIT_CONFIRMATION));
            ssh_close_by_user(s->ppl.ssh, "Session finished").done();
            return true;
        }
        if (ssh1_filter_common(&s->ppl))
            return true;
        // The packet stays queued while it is handled, so one that is not handled is still at the
        // head for connection_process_queue.
        PktIn *pkt = pq_peek(s->ppl.in_pq);
        if (!pkt)
            return false;
        bool handled;
        // The layer may already be freed here, so neither s nor the queue may be touched.
        if (!dispatch_one(s, pkt, &handled))
            return true;
        if (!handled)
            return false;
        pq_pop(s->ppl.in_pq);
    }
}

// ---- the connection layer's services ----

void rportfwd_reply(Ssh1ConnectionLayer *s, bool success, void *ctx)
{
    RemoteForward *rpf = static_cast<RemoteForward *>(ctx);
    // From here on the tree owns the record, not the reply queue; connection_free relies on this
    // flag to free it once.
    rpf->awaiting_reply = false;
    // Removed while the answer was awaited: only the record is left to free.
    if (rpf->removed) {
        remote_forward_free(rpf);
        return;
    }
    if (success) {
        log_event_fmt(s->ppl.logctx, "Remote port forwarding from %s enabled", rpf->log_description);
        return;
    }
    log_event_fmt(s->ppl.logctx, "Remote port forwarding from %s refused", rpf->log_description);
    // Taken out of the tree first, so that no open can find a forwarding that the server refused.
    del234(s->rportfwds, rpf);
    portfwd_manager_close(s->portfwdmgr, rpf->pfr);
    remote_forward_free(rpf);
}

RemoteForward *cl_rportfwd_alloc(ConnectionLayer *cl, const char *shost, int sport,
                                 const char *dhost, int dport, int addressfamily,
                                 const char *log_description, PortFwdRecord *pfr,
                                 ssh_sharing_connstate *)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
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
            .share_ctx = nullptr,
            .awaiting_reply = true,
            .removed = false};
    // add234 returns the element already present when the destination is a duplicate. The new
    // record is then freed and null returned, with nothing sent to the server.
    if (add234(s->rportfwds, rpf) != rpf) {
        remote_forward_free(rpf);
        return nullptr;
    }
    PktOut *pkt = ssh1c_new_pkt(s, SSH1_CMSG_PORT_FORWARD_REQUEST);
    // Only the source port and the destination are sent. The server names the destination again in
    // PORT_OPEN, which is why the tree is sorted by it.
    put_uint32(pkt, static_cast<uint32_t>(sport));
    put_string_cstr(pkt, dhost);
    put_uint32(pkt, static_cast<uint32_t>(dport));
    ssh1c_send(s, pkt);
    // The record is in the tree and on the reply queue at the same time until rportfwd_reply runs.
    ssh1_expect_reply(s, false, rportfwd_reply, rpf);
    return rpf;
}

// SSH-1 cannot cancel the server's listener: the entry leaves the tree, so that later opens
// for it are refused; a reply still awaited frees it.
void cl_rportfwd_remove(ConnectionLayer *cl, RemoteForward *rpf)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    RemoteForward *found = static_cast<RemoteForward *>(del234(s->rportfwds, rpf));
    VT_ASSERT(found == rpf);
    // Detached, so that nothing later reaches the port forwarding record through this one.
    rpf->pfr = nullptr;
    if (rpf->awaiting_reply)
        rpf->removed = true;
    else
        remote_forward_free(rpf);
}

SshChannel *cl_open_for_forwarding(ConnectionLayer *cl, const char *hostname, int port,
                                   const char *description, const SockAddr *, Channel *chan)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    // Half-open until the server answers; the returned SshChannel can already take an end of data,
    // which is kept until then.
    Ssh1Channel *c = channel_new(s, chan, true);
    log_event_fmt(s->ppl.logctx, "Opening connection to %s:%d for %s", hostname, port, description);
    PktOut *pkt = ssh1c_new_pkt(s, SSH1_MSG_PORT_OPEN);
    put_uint32(pkt, c->localid);
    put_string_cstr(pkt, hostname);
    put_uint32(pkt, static_cast<uint32_t>(port));
    ssh1c_send(s, pkt);
    return &c->sc;
}

void session_opened(void *ctx)
{
    Ssh1ConnectionLayer *s = static_cast<Ssh1ConnectionLayer *>(ctx);
    s->session_open_pending = false;
    if (s->mainchan_chan)
        s->mainchan_chan->vt->open_confirmation(s->mainchan_chan);
}

SshChannel *cl_session_open(ConnectionLayer *cl, Channel *)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    s->session_open_pending = true;
    // Nothing is sent, since the session is implicit in SSH-1. The confirmation is deferred so
    // that the caller has its channel pointer before open_confirmation runs.
    queue_toplevel_callback(session_opened, s);
    return &s->mainchan_sc;
}

SshChannel *cl_serverside_x11_open(ConnectionLayer *, Channel *, const SockAddr *)
{
    consistency_stop("Should never be called in the client");
}
SshChannel *cl_serverside_agent_open(ConnectionLayer *, Channel *)
{
    consistency_stop("Should never be called in the client");
}

X11FakeAuth *cl_add_x11_display(ConnectionLayer *cl, int authtype, X11DisplayInfo *disp)
{
    X11FakeAuth *auth = x11_fake_auth_new(connlayer_of(cl)->x11auths, authtype);
    auth->disp = disp;
    return auth;
}

bool cl_agent_forwarding_permitted(ConnectionLayer *cl)
{
    // Both the setting and a reachable agent are required.
    return conf_get_bool(connlayer_of(cl)->conf, CONF_AgentFwd) && agent_exists();
}

void cl_terminal_size(ConnectionLayer *cl, int width, int height)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    // Stored even when there is no main channel yet, because connection_process_queue passes the
    // size to mainchan_new.
    s->term_width = width;
    s->term_height = height;
    if (s->mainchan_chan)
        mainchan_terminal_size(s->mainchan_chan, width, height);
}

void cl_stdout_unthrottle(ConnectionLayer *cl, size_t bufsize)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    // Clears the flag before releasing the hold that output_message took, so repeated calls
    // release it once.
    if (s->stdout_throttling && bufsize < SSH1_BUFFER_LIMIT) {
        s->stdout_throttling = false;
        ssh_adjust_input_hold(s->ppl.ssh, -1);
    }
}

size_t cl_stdin_backlog(ConnectionLayer *)
{
    return 0;
}

void cl_throttle_all_channels(ConnectionLayer *cl, bool throttled)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    // index234 returns null past the last element, which ends the loop. Channels without a chan
    // yet are skipped.
    for (int i = 0; Ssh1Channel *c = static_cast<Ssh1Channel *>(index234(s->channels, i)); i++)
        if (c->chan)
            c->chan->vt->set_input_wanted(c->chan, !throttled);
}

bool cl_ldisc_option(ConnectionLayer *cl, int option)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    // An option outside the table reads as false, and cl_set_ldisc_option ignores one.
    return option >= 0 && option < LD_N_OPTIONS && s->ldisc_opts[option];
}

void cl_set_ldisc_option(ConnectionLayer *cl, int option, bool value)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    if (option >= 0 && option < LD_N_OPTIONS)
        s->ldisc_opts[option] = value;
}

void cl_enable_x_fwd(ConnectionLayer *cl)
{
    connlayer_of(cl)->x11_enabled = true;
}

void cl_set_wants_user_input(ConnectionLayer *cl, bool wanted)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    s->want_user_input = wanted;
    // Input may have piled up while it was not wanted, so the back end is told that it can send
    // again.
    if (wanted)
        ssh_notify_sendok(s->ppl.ssh);
}

bool cl_get_wants_user_input(ConnectionLayer *cl)
{
    return connlayer_of(cl)->want_user_input;
}

void cl_got_user_input(ConnectionLayer *cl)
{
    Ssh1ConnectionLayer *s = connlayer_of(cl);
    // Without a main channel the input stays in the buffer and is not lost.
    while (s->mainchan_chan && bufchain_size(s->user_input) > 0) {
        ptrlen data = bufchain_prefix(s->user_input);
        // One buffered block may exceed a packet's share. With a chunk of n bytes, a block of 2n +
        // 1 goes out as three packets.
        if (data.len > SSH1_STDIN_CHUNK)
            data.len = SSH1_STDIN_CHUNK;
        ssh1_main_write(&s->mainchan_sc, false, data.ptr, data.len);
        // Only after the write, since data points into the buffer itself.
        bufchain_consume(s->user_input, data.len);
    }
}

const ConnectionLayerVtable ssh1_connlayer_vtable = {
    .rportfwd_alloc = cl_rportfwd_alloc,
    .rportfwd_remove = cl_rportfwd_remove,
    .open_for_forwarding = cl_open_for_forwarding,
    .session_open = cl_session_open,
    .serverside_x11_open = cl_serverside_x11_open,
    .serverside_agent_open = cl_serverside_agent_open,
    .add_x11_display = cl_add_x11_display,
    .add_sharing_x11_display = nullptr,
    .remove_sharing_x11_display = nullptr,
    .send_packet_from_downstream = nullptr,
    .alloc_sharing_channel = nullptr,
    .delete_sharing_channel = nullptr,
    .sharing_queue_global_request = nullptr,
    .sharing_no_more_downstreams = nullptr,
    .agent_forwarding_permitted = cl_agent_forwarding_permitted,
    .terminal_size = cl_terminal_size,
    .stdout_unthrottle = cl_stdout_unthrottle,
    .stdin_backlog = cl_stdin_backlog,
    .throttle_all_channels = cl_throttle_all_channels,
    .ldisc_option = cl_ldisc_option,
    .set_ldisc_option = cl_set_ldisc_option,
    .enable_x_fwd = cl_enable_x_fwd,
    .set_wants_user_input = cl_set_wants_user_input,
    .get_wants_user_input = cl_get_wants_user_input,
    .got_user_input = cl_got_user_input,
};

// ---- the protocol layer ----

void connection_process_queue(PacketProtocolLayer *ppl)
{
    Ssh1ConnectionLayer *s = connlayer_of(ppl);
    // True means that the connection ended and s may be gone, so nothing more is touched.
    if (dispatch(s))
        return;
    if (!s->started) {
        // The flag makes this part run once, although the function may be entered many times while
        // the prompt waits for an answer.
        if (!s->antispoof_asked) {
            s->antispoof_asked = true;
            seat_set_trust_status(ppl->seat, false);
            // Where server output and our own prompts share one stream and the seat cannot mark
            // which is which, a prompt marks the point where the server takes over.
            if (seat_has_mixed_input_stream(ppl->seat) && !seat_can_set_trust_status(ppl->seat)) {
                Prompts *p = ssh_ppl_new_prompts(ppl);
                p->for_server = true;
                p->name = str_dup("Authentication successful");
                prompts_add(p, str_dup("Access granted. Press Return to begin session. "), false);
                s->antispoof_prompt = p;
            }
        }
        if (s->antispoof_prompt) {
            // Any answer, even an abort, goes on to the session.
            SeatPromptResult spr =
                seat_get_userpass_input(interactor_announce(ppl->interactor), s->antispoof_prompt);
            // The prompt is kept, and a later call asks for the result again; the session does not
            // start before that.
            if (spr.kind == SPRK_PENDING)
                return;
            prompts_free(s->antispoof_prompt);
            s->antispoof_prompt = nullptr;
        }
        // Forwardings are requested before the main channel is created, so their requests come
        // ahead of the session's in the reply queue. From now on connection_reconfigure applies
        // changes itself.
        portfwd_manager_apply(s->portfwdmgr, s->conf);
        s->portfwdmgr_configured = true;
        s->started = true;
        s->mainchan_chan = mainchan_new(ppl, &s->cl, s->conf, s->term_width, s->term_height,
                                        false, nullptr);
    }
    // dispatch left either an empty queue or a packet it does not know at the head. By now the
    // session is running and nobody else will take that packet.
    if (PktIn *pkt = pq_pop(ppl->in_pq))
        ssh_fail_protocol(ppl->ssh, "Unexpected packet received, type %d (%s)", pkt->type,
                          ssh1_message_name(pkt->type))
            .done();
}

void connection_free(PacketProtocolLayer *ppl)
{
    Ssh1ConnectionLayer *s = connlayer_of(ppl);
    // A queued session_opened would otherwise run with a pointer to freed memory.
    delete_callbacks_for_context(s);
    conf_destroy(s->conf);
    prompts_free(s->antispoof_prompt);
    // Taken from the front until the tree is empty. No close messages are sent, as the layer is
    // going away.
    while (Ssh1Channel *c = static_cast<Ssh1Channel *>(delpos234(s->channels, 0)))
        channel_free(c);
    destroy234(s->channels);
    if (s->rportfwds) {
        // Records awaiting a reply are skipped here and freed through the reply queue below. That
        // queue also holds those already removed from the tree, so each record is freed once.
        while (RemoteForward *rpf = static_cast<RemoteForward *>(delpos234(s->rportfwds, 0)))
            if (!rpf->awaiting_reply)
                remote_forward_free(rpf);
        destroy234(s->rportfwds);
    }
    // Records still awaiting a reply are owned by the reply queue.
    while (Ssh1ReplyEntry *e = s->replies_head) {
        s->replies_head = e->next;
        // Only this handler's context is an allocation owned by the queue; the handlers themselves
        // are not called.
        if (e->handler == rportfwd_reply)
            remote_forward_free(static_cast<RemoteForward *>(e->ctx));
        mem_free(e);
    }
    if (s->mainchan_chan)
        s->mainchan_chan->vt->free(s->mainchan_chan);
    x11_fake_auth_tree_free(s->x11auths);
    portfwd_manager_free(s->portfwdmgr);
    mem_free(s);
}

void connection_special_cmd(PacketProtocolLayer *ppl, int code, int arg)
{
    Ssh1ConnectionLayer *s = connlayer_of(ppl);
    // Handled here because an IGNORE message needs no main channel. A server known to choke on it
    // gets nothing at all.
    if (code == SS_NOP || code == SS_PING) {
        if (!(ppl->remote_bugs & SSH1_BUG_CHOKES_ON_IGNORE)) {
            PktOut *pkt = ssh1c_new_pkt(s, SSH1_MSG_IGNORE);
            put_string_cstr(pkt, "");
            ssh1c_send(s, pkt);
        }
        return;
    }
    if (s->mainchan_chan)
        mainchan_special_cmd(s->mainchan_chan, code, arg);
}

void connection_reconfigure(PacketProtocolLayer *ppl, Conf *conf)
{
    Ssh1ConnectionLayer *s = connlayer_of(ppl);
    conf_destroy(s->conf);
    s->conf = conf_copy(conf);
    // Before the session starts only the copy is replaced; connection_process_queue applies it
    // when it gets there.
    if (s->portfwdmgr_configured)
        portfwd_manager_apply(s->portfwdmgr, s->conf);
}

const PplVtable ssh1_connection_vtable = {
    .free = connection_free,
    .process_queue = connection_process_queue,
    .get_specials = ssh1_add_ignore_special,
    .special_cmd = connection_special_cmd,
    .reconfigure = connection_reconfigure,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = nullptr,
};

}  // namespace

PacketProtocolLayer *ssh1_connection_new(Ssh *ssh, Conf *conf, bufchain *user_input,
                                         ConnectionLayer **cl_out)
{
    Ssh1ConnectionLayer *s = mem_new_array<Ssh1ConnectionLayer>(1);
    // The null pointers and false flags are the starting state: no forwardings tree, an empty
    // reply queue, no main channel and no session yet.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    ssh_ppl_init(&s->ppl, &ssh1_connection_vtable);
    s->ppl.ssh = ssh;
    // A private copy that connection_free destroys. user_input, by contrast, is only borrowed.
    s->conf = conf_copy(conf);
    s->user_input = user_input;
    s->channels = create234(channel_cmp);
    s->x11auths = x11_fake_auth_tree_new();
    s->portfwdmgr = portfwd_manager_new(&s->cl);
    s->cl.vt = &ssh1_connlayer_vtable;
    s->cl.logctx = ssh_logctx_of(ssh);
    s->mainchan_sc.vt = &ssh1_mainchan_vtable;
    s->mainchan_sc.cl = &s->cl;
    s->term_width = conf_get_int(conf, CONF_TermWidth);
    s->term_height = conf_get_int(conf, CONF_TermHeight);
    *cl_out = &s->cl;
    return &s->ppl;
}

void ssh1_connection_set_flags(PacketProtocolLayer *ppl, uint32_t local_protoflags,
                               uint32_t remote_protoflags)
{
    // Guards the cast in connlayer_of, which would give a meaningless pointer for another kind of
    // layer.
    VT_ASSERT(ppl->vt == &ssh1_connection_vtable);
    Ssh1ConnectionLayer *s = connlayer_of(ppl);
    s->local_protoflags = local_protoflags;
    s->remote_protoflags = remote_protoflags;
}
