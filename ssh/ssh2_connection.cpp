// The SSH-2 connection layer: channels, their windows and closing, global requests.
#include "ssh/ssh2_connection.h"

#include <algorithm>
#include <cstring>

#include "backends/pinger.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "ssh/agent.h"
#include "ssh/kexinit.h"
#include "ssh/mainchan.h"
#include "ssh/portfwd.h"
#include "ssh/sharing.h"
#include "ssh/ssh.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/x11fwd.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "proxy/interactor.h"
#include "utils/memory.h"
#include "utils/prompts.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

// Orders the channel tree by local id. The ids are compared, not subtracted, because an unsigned
// difference wraps: 1 minus 4294967295 gives 2, which would place id 1 after the largest id.
int channel_cmp(void *av, void *bv)
{
    const Ssh2Channel *a = static_cast<const Ssh2Channel *>(av);
    const Ssh2Channel *b = static_cast<const Ssh2Channel *>(bv);
    return a->localid < b->localid ? -1 : a->localid > b->localid ? 1 : 0;
}

// Lookup counterpart of channel_cmp: the first argument points to a bare uint32_t id, the second
// to a channel in the tree. It must give the same order as channel_cmp, or find234 would walk down
// the wrong branch and miss channels that exist.
int channel_find(void *av, void *bv)
{
    uint32_t a = *static_cast<const uint32_t *>(av);
    const Ssh2Channel *b = static_cast<const Ssh2Channel *>(bv);
    return a < b->localid ? -1 : a > b->localid ? 1 : 0;
}

// Steps back from the embedded ppl member to the record around it, so it is valid only for a layer
// built by ssh2_connection_new.
Ssh2ConnectionLayer *connlayer_of(PacketProtocolLayer *ppl)
{
    return VT_CONTAINER_OF(ppl, Ssh2ConnectionLayer, ppl);
}

const char *message_name(int type)
{
    return ssh2_message_name(SSH2_PKTCTX_NOKEX, SSH2_PKTCTX_NOAUTH, type);
}

// Releases the record and what it still owns. It doesn't touch the channel tree, so the caller
// must have taken the channel out first. Requests still waiting for a reply are freed without
// running their handlers.
void channel_free(Ssh2Channel *c)
{
    bufchain_clear(&c->outbuffer);
    bufchain_clear(&c->errbuffer);
    while (OutstandingChannelRequest *ocr = c->chanreq_head) {
        c->chanreq_head = ocr->next;
        mem_free(ocr);
    }
    if (c->chan) {
        Ssh2ConnectionLayer *s = c->connlayer;
        // The layer's two main-channel pointers go before the object does, so that terminal_size,
        // stdin_backlog and the rest see null and not freed memory.
        if (s->mainchan_chan == c->chan) {
            s->mainchan_chan = nullptr;
            s->mainchan_sc = nullptr;
        }
        c->chan->vt->free(c->chan);
    }
    mem_free(c);
}

// Recomputes from scratch whether the local end should go on reading. All the reasons to stop are
// combined here, so lifting one of them, such as the layer-wide throttle, doesn't restart a
// channel that another still holds back, such as a pending EOF.
void channel_set_input_wanted(Ssh2Channel *c)
{
    Ssh2ConnectionLayer *s = c->connlayer;
    if (!c->chan)
        return;
    bool wanted = !c->throttled_by_backlog && !s->all_channels_throttled && !c->pending_eof &&
                  !(c->closes & CLOSES_SENT_EOF);
    c->chan->vt->set_input_wanted(c->chan, wanted);
}

void check_termination_callback(void *vctx);

// Only queues the test. Callers such as channel_check_close are still running inside the layer,
// and closing the connection directly could pull it from under them. The conditions are looked at
// when the callback runs, so a channel opened in between keeps the connection up.
void check_termination(Ssh2ConnectionLayer *s)
{
    queue_toplevel_callback(check_termination_callback, &s->ppl);
}

void check_termination_callback(void *vctx)
{
    Ssh2ConnectionLayer *s = connlayer_of(static_cast<PacketProtocolLayer *>(vctx));
    // The connection stays while it was configured to run without a shell, while startup isn't
    // finished, or while a channel or a sharing downstream is left. The started test matters
    // because the channel tree is naturally empty before the main channel exists.
    if (s->persistent || !s->started || count234(s->channels) > 0 ||
        share_count_downstreams(ssh_connshare_state(s->ppl.ssh)) > 0)
        return;
    ssh_close_by_user(s->ppl.ssh, "All channels closed").done();
}

// Replaces the local end by a zombie, logging why it went.
void channel_give_up_local_end(Ssh2Channel *c, const char *reason)
{
    if (!c->chan)
        return;
    Ssh2ConnectionLayer *s = c->connlayer;
    // The message is asked for before the local end is freed, since it comes from that object; the
    // string is ours to free.
    char *msg = c->chan->vt->log_close_msg(c->chan);
    if (msg) {
        log_event_fmt(s->ppl.logctx, "%s%s%s", msg, reason ? " " : "", reason ? reason : "");
        mem_free(msg);
    }
    if (s->mainchan_chan == c->chan) {
        s->mainchan_chan = nullptr;
        s->mainchan_sc = nullptr;
    }
    c->chan->vt->free(c->chan);
    c->chan = zombiechan_new();
}

// True when the channel was destroyed.
bool channel_check_close(Ssh2Channel *c)
{
    Ssh2ConnectionLayer *s = c->connlayer;
    // Until the open is confirmed there is no remote id to address a CLOSE to. The confirmation
    // handler calls this function again, so a close asked for earlier is only delayed.
    if (c->halfopen)
        return false;
    // The local end decides, from which EOFs have passed, whether it is done. An outstanding
    // request holds the CLOSE back, because its reply is still due; the reply handler repeats this
    // check once the queue has shrunk.
    if (c->chan &&
        c->chan->vt->want_close(c->chan, c->closes & CLOSES_SENT_EOF, c->closes & CLOSES_RCVD_EOF) &&
        !c->chanreq_head && !(c->closes & CLOSES_SENT_CLOSE)) {
        PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_CHANNEL_CLOSE);
        put_uint32(pkt, c->remoteid);
        pq_push(s->ppl.out_pq, pkt);
        // CLOSE implies EOF. Setting both bits makes sc_write_eof return early and makes window
        // adjustments be ignored, so no data or EOF follows the CLOSE.
        c->closes |= CLOSES_SENT_EOF | CLOSES_SENT_CLOSE;
    }
    // Only when both sides have sent CLOSE is the id finished with. The record then leaves the
    // tree before it is freed, and the layer checks whether this was the last channel.
    if ((c->closes & CLOSES_SENT_CLOSE) && (c->closes & CLOSES_RCVD_CLOSE)) {
        VT_ASSERT(!c->chanreq_head);
        channel_give_up_local_end(c, nullptr);
        del234(s->channels, c);
        channel_free(c);
        check_termination(s);
        return true;
    }
    return false;
}

// True when the channel was destroyed.
bool channel_try_eof(Ssh2Channel *c)
{
    Ssh2ConnectionLayer *s = c->connlayer;
    VT_ASSERT(c->pending_eof);
    if (c->halfopen || bufchain_size(&c->outbuffer) > 0 || bufchain_size(&c->errbuffer) > 0)
        return false;
    // The flag is cleared and CLOSES_SENT_EOF set around a single send, so the EOF goes out once.
    // The EOF may be all the local end was waiting for, hence the close check.
    c->pending_eof = false;
    PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_CHANNEL_EOF);
    put_uint32(pkt, c->remoteid);
    pq_push(s->ppl.out_pq, pkt);
    c->closes |= CLOSES_SENT_EOF;
    return channel_check_close(c);
}

// Sends as much buffered data as the peer's window allows and returns what is left. The channel
// may be gone on return, because an emptied buffer can release a pending EOF and then the close,
// so callers must look it up again before using it.
size_t channel_try_send(Ssh2Channel *c)
{
    Ssh2ConnectionLayer *s = c->connlayer;
    // Stops at an empty window; SSH2_MSG_CHANNEL_WINDOW_ADJUST calls back in to resume. Stderr is
    // tested anew on each pass, so it goes ahead of any stdout still queued.
    while (!c->halfopen && c->remwindow > 0 &&
           (bufchain_size(&c->errbuffer) > 0 || bufchain_size(&c->outbuffer) > 0)) {
        bool is_stderr = bufchain_size(&c->errbuffer) > 0;
        bufchain *buf = is_stderr ? &c->errbuffer : &c->outbuffer;
        ptrlen data = bufchain_prefix(buf);
        // Three limits apply: the contiguous block at the front, the window and the peer's packet
        // size. With a 40000-byte block, a window of 50000 and a packet limit of 32768, the first
        // packet takes 32768 and leaves a window of 17232. The loop needs remmaxpkt to be above
        // zero, which both open paths enforce by refusing zero.
        size_t len = std::min<size_t>({data.len, c->remwindow, c->remmaxpkt});
        PktOut *pkt = ssh_bpp_new_pktout(
            s->ppl.bpp, is_stderr ? SSH2_MSG_CHANNEL_EXTENDED_DATA : SSH2_MSG_CHANNEL_DATA);
        put_uint32(pkt, c->remoteid);
        if (is_stderr)
            put_uint32(pkt, SSH2_EXTENDED_DATA_STDERR);
        put_string(pkt, data.ptr, len);
        pq_push(s->ppl.out_pq, pkt);
        bufchain_consume(buf, len);
        c->remwindow -= static_cast<uint32_t>(len);
    }
    size_t bufsize = bufchain_size(&c->outbuffer) + bufchain_size(&c->errbuffer);
    // Both the size and the Ssh pointer are fetched before channel_try_eof, since c may be freed
    // by it and is not read afterwards.
    Ssh *ssh = s->ppl.ssh;
    if (bufsize == 0 && c->pending_eof)
        channel_try_eof(c);
    ssh_report_backlog(ssh);
    return bufsize;
}

// Runs when the peer answers the window marker sent by channel_set_window. Success or failure
// makes no difference: an answer shows that the peer has read that far in our stream. The size
// travels inside the context pointer itself, so there is nothing to free, even when
// channel_got_close calls this with a null packet.
void channel_winadj_response(Ssh2Channel *c, PktIn *, void *vctx)
{
    uint32_t size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vctx));
    // remlocwin follows the window as the peer is known to have seen it, while locwindow counts
    // what we have granted. It is credited here, on the reply, and not when the grant is sent.
    c->remlocwin += size;
    if (c->throttle_state == UNTHROTTLING)
        c->throttle_state = UNTHROTTLED;
}

// Raises the window we grant to newwin, if the increase is worth a message. It never takes back
// window already granted.
void channel_set_window(Ssh2Channel *c, int64_t newwin)
{
    Ssh2ConnectionLayer *s = c->connlayer;
    // No more data is expected after the peer's EOF, and nothing may be sent after our CLOSE. The
    // first bit also covers a received CLOSE, as channel_got_close sets it too, which keeps the
    // assertion in ssh2_channel_request_message true.
    if (c->closes & (CLOSES_RCVD_EOF | CLOSES_SENT_CLOSE))
        return;
    // A fixed window belongs to the local end for as long as the field is set;
    // sc_window_override_removed resumes normal handling.
    if (c->chan && c->chan->initial_fixed_window_size)
        return;
    // With this flag the grant is held to one packet of our advertised size, so a peer that minds
    // only the window still can't exceed it.
    if (s->ppl.remote_bugs & SSH2_BUG_MAX_PACKET)
        newwin = std::min<int64_t>(newwin, OUR_V2_MAXPKT);
    // Small top-ups are skipped to avoid an adjustment for every packet. For a target of 16384, a
    // window of 10000 is above half (8192) and nothing is sent; at 8000 an adjustment of 8384 goes
    // out.
    if (newwin / 2 < c->locwindow)
        return;
    // A target equal to the maximum means the local end has no backlog, so it is worth measuring
    // whether the window limits throughput. The marker request is queued just ahead of the
    // adjustment, and its reply tells when the peer got there.
    if (newwin == c->locmaxwin && !(s->ppl.remote_bugs & SSH2_BUG_CHOKES_ON_WINADJ)) {
        uintptr_t size = static_cast<uintptr_t>(newwin - c->locwindow);
        PktOut *pkt = ssh2_channel_request_message(c, "winadj@vantu.invalid",
                                                   channel_winadj_response,
                                                   reinterpret_cast<void *>(size));
        pq_push(s->ppl.out_pq, pkt);
        if (c->throttle_state != UNTHROTTLED)
            c->throttle_state = UNTHROTTLING;
    } else {
        // No marker is sent here, because the window is reduced by backlog or the peer can't take
        // the request. remlocwin is simply set to the target, and THROTTLED stops channel_got_data
        // from growing the maximum on the strength of it.
        c->remlocwin = newwin;
        c->throttle_state = THROTTLED;
    }
    PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_CHANNEL_WINDOW_ADJUST);
    put_uint32(pkt, c->remoteid);
    put_uint32(pkt, static_cast<uint32_t>(newwin - c->locwindow));
    pq_push(s->ppl.out_pq, pkt);
    c->locwindow = newwin;
}

// Data for the local end; the window is charged whatever becomes of it.
void channel_got_data(Ssh2Channel *c, bool is_stderr, ptrlen data, bool deliver)
{
    Ssh2ConnectionLayer *s = c->connlayer;
    // A peer cannot have a negative window: an overrun only empties ours.
    int64_t len = static_cast<int64_t>(data.len);
    c->locwindow = std::max<int64_t>(0, c->locwindow - len);
    c->remlocwin = std::max<int64_t>(0, c->remlocwin - len);
    // Unwanted data is passed on with length zero: the local end receives nothing but still
    // reports its backlog, which is needed below to give the window back.
    size_t bufsize = c->chan->vt->send(c->chan, is_stderr, data.ptr, deliver ? data.len : 0);
    if (!c->chan)
        return;
    // The peer used up all it knew of while we weren't throttling, so the window itself was the
    // bottleneck and the maximum grows by one step. The limit is tested before the step, so the
    // result can pass it by less than one step.
    if (c->remlocwin <= 0 && c->throttle_state == UNTHROTTLED &&
        c->locmaxwin < OUR_V2_WINGROW_LIMIT)
        c->locmaxwin += OUR_V2_WINSIZE;
    int64_t backlog = static_cast<int64_t>(bufsize);
    // The grant leaves room for what the local end hasn't consumed: with a maximum of 16384 and a
    // backlog of 4096 the target is 12288.
    if (backlog < c->locmaxwin)
        channel_set_window(c, c->locmaxwin - backlog);
    // Too much backlog stops reading for the whole connection. In simple mode any backlog does,
    // since the large window wouldn't hold the peer back. The flag makes each channel add one hold
    // at most, which sc_unthrottle takes off again.
    if ((backlog > c->locmaxwin || (s->ssh_is_simple && backlog > 0)) && !c->throttling_conn) {
        c->throttling_conn = true;
        ssh_adjust_input_hold(s->ppl.ssh, +1);
    }
}

// Handles the peer's CLOSE. It also stands for an EOF, so a peer that skipped its EOF still gets
// the local end told about it.
void channel_got_close(Ssh2Channel *c)
{
    Ssh2ConnectionLayer *s = c->connlayer;
    if (!(c->closes & CLOSES_RCVD_EOF)) {
        c->closes |= CLOSES_RCVD_EOF;
        c->chan->vt->send_eof(c->chan);
    }
    // A closing peer normally answers no further requests. The waiting handlers are run with a
    // null packet, which they must accept, and the queue is emptied; otherwise it would block our
    // own CLOSE in channel_check_close. With the bug flag set the replies are still awaited.
    if (!(s->ppl.remote_bugs & SSH2_BUG_CHANNEL_REQUEST)) {
        while (OutstandingChannelRequest *ocr = c->chanreq_head) {
            c->chanreq_head = ocr->next;
            ocr->handler(c, nullptr, ocr->ctx);
            mem_free(ocr);
        }
        // The loop advances only the head. A stale tail would make the next queued request write
        // into freed memory.
        c->chanreq_tail = nullptr;
    }
    if (!(c->closes & CLOSES_SENT_EOF)) {
        // The peer won't take this data any more. Dropping it also lets write_eof send at once,
        // since channel_try_eof waits for empty buffers.
        bufchain_clear(&c->outbuffer);
        bufchain_clear(&c->errbuffer);
        c->sc.vt->write_eof(&c->sc);
        channel_set_input_wanted(c);
    }
    // This bit is set last on purpose. The calls above can reach channel_check_close themselves,
    // and as long as the bit is clear they can't destroy c while it is still in use here. A
    // repeated CLOSE finds it set and does nothing.
    if (!(c->closes & CLOSES_RCVD_CLOSE)) {
        c->closes |= CLOSES_RCVD_CLOSE;
        channel_check_close(c);
    }
}

// Returns either a constant string or the caller's buffer, so buf must live as long as the result
// is used. Code 9, for example, gives "unknown reason code 0x9".
const char *open_failure_reason(uint32_t code, char *buf, size_t size)
{
    switch (code) {
    case SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED:
        return "Administratively prohibited";
    case SSH2_OPEN_CONNECT_FAILED:
        return "Connect failed";
    case SSH2_OPEN_UNKNOWN_CHANNEL_TYPE:
        return "Unknown channel type";
    case SSH2_OPEN_RESOURCE_SHORTAGE:
        return "Resource shortage";
    default:
        std::snprintf(buf, size, "unknown reason code %#x", code);
        return buf;
    }
}

// An incoming channel request; true when it succeeded.
bool channel_request(Ssh2Channel *c, ptrlen type, ByteSource *src)
{
    Ssh2ConnectionLayer *s = c->connlayer;
    Channel *ch = c->chan;
    // A request is acted on only if every field was read and no bytes are left over. The branches
    // test this before calling the local end, so a malformed request has no effect.
    auto done = [src](bool ok) { return ok && !get_err(src) && get_avail(src) == 0; };
    // Strings in a packet carry a length and no terminator, so the local end gets heap copies,
    // which each branch frees after the call.
    auto cstr = [](ptrlen p) { return ptrlen_to_str(p); };
    if (ptrlen_equal_str(type, "exit-status")) {
        int status = static_cast<int>(get_uint32(src));
        return done(true) && ch->vt->rcvd_exit_status(ch, status);
    }
    if (ptrlen_equal_str(type, "exit-signal")) {
        // The position is kept because this request comes in two shapes, with the signal as a name
        // or as a number, and nothing in the packet says which.
        size_t start = src->pos;
        ptrlen signame = get_string(src);
        bool core = get_bool(src);
        ptrlen msg = get_string(src);
        get_string(src);
        if (done(true)) {
            char *name = cstr(signame), *m = cstr(msg);
            bool ok = ch->vt->rcvd_exit_signal(ch, name, core, m);
            mem_free(name);
            mem_free(m);
            return ok;
        }
        // The name form didn't fit, so the same bytes are read again as a number. Signal 15, a
        // core flag and two empty strings would be a name of length 15 with only 9 bytes behind
        // it; that read fails, and the second one gives 15.
        get_seek(src, start);
        int signum = static_cast<int>(get_uint32(src));
        core = get_bool(src);
        msg = get_string(src);
        get_string(src);
        if (!done(true))
            return false;
        char *m = cstr(msg);
        bool ok = ch->vt->rcvd_exit_signal_numeric(ch, signum, core, m);
        mem_free(m);
        return ok;
    }
    if (ptrlen_equal_str(type, "shell"))
        return done(true) && ch->vt->rcvd_shell(ch);
    if (ptrlen_equal_str(type, "exec") || ptrlen_equal_str(type, "subsystem")) {
        ptrlen arg = get_string(src);
        if (!done(true))
            return false;
        char *a = cstr(arg);
        bool ok = ptrlen_equal_str(type, "exec") ? ch->vt->rcvd_exec(ch, a)
                                                 : ch->vt->rcvd_subsystem(ch, a);
        mem_free(a);
        return ok;
    }
    if (ptrlen_equal_str(type, "x11-req")) {
        bool oneshot = get_bool(src);
        ptrlen proto = get_string(src), data = get_string(src);
        unsigned screen = get_uint32(src);
        if (!done(true))
            return false;
        char *p = cstr(proto), *d = cstr(data);
        bool ok = ch->vt->rcvd_x11_request(ch, oneshot, p, d, screen);
        mem_free(p);
        mem_free(d);
        return ok;
    }
    if (ptrlen_equal_str(type, "auth-agent-req@openssh.com"))
        return done(true) && ch->vt->rcvd_agent_request(ch);
    if (ptrlen_equal_str(type, "pty-req")) {
        ptrlen termtype = get_string(src);
        unsigned w = get_uint32(src), h = get_uint32(src);
        unsigned pw = get_uint32(src), ph = get_uint32(src);
        ptrlen modes_str = get_string(src);
        if (!done(true))
            return false;
        // The modes are an encoded list inside a string. The check above covers only the outer
        // packet, so the inner bytes get a source of their own and must also be used up exactly.
        ByteSource msrc = byte_source_of(modes_str);
        TerminalModeSet modes = ttymodes_read(&msrc, 2);
        if (get_err(&msrc) || get_avail(&msrc)) {
            log_event(s->ppl.logctx, "Unable to decode terminal mode string");
            return false;
        }
        char *t = cstr(termtype);
        bool ok = ch->vt->rcvd_pty_request(ch, t, w, h, pw, ph, &modes);
        mem_free(t);
        return ok;
    }
    if (ptrlen_equal_str(type, "env")) {
        ptrlen var = get_string(src), value = get_string(src);
        if (!done(true))
            return false;
        char *v = cstr(var), *val = cstr(value);
        bool ok = ch->vt->rcvd_env(ch, v, val);
        mem_free(v);
        mem_free(val);
        return ok;
    }
    if (ptrlen_equal_str(type, "break")) {
        unsigned len = get_uint32(src);
        return done(true) && ch->vt->rcvd_break(ch, len);
    }
    if (ptrlen_equal_str(type, "signal")) {
        ptrlen name = get_string(src);
        if (!done(true))
            return false;
        char *n = cstr(name);
        bool ok = ch->vt->rcvd_signal(ch, n);
        mem_free(n);
        return ok;
    }
    if (ptrlen_equal_str(type, "window-change")) {
        unsigned w = get_uint32(src), h = get_uint32(src);
        unsigned pw = get_uint32(src), ph = get_uint32(src);
        return done(true) && ch->vt->rcvd_window_change(ch, w, h, pw, ph);
    }
    // An unknown type counts as failed; the caller turns that into SSH2_MSG_CHANNEL_FAILURE if a
    // reply was wanted.
    return false;
}

// Fails the connection over a message that doesn't fit the channel's state. Callers complete the
// result with done() and return false at once, which makes connection_filter leave without popping
// the packet or touching the layer again.
SshGone channel_error(Ssh2ConnectionLayer *s, int type, const char *state, uint32_t localid)
{
    return ssh_fail_protocol(s->ppl.ssh, "Received %s for %s channel %u", message_name(type),
                             state, localid);
}

// Refuses or accepts a server's channel open.
void handle_channel_open(Ssh2ConnectionLayer *s, PktIn *pktin)
{
    ptrlen type = get_string(&pktin->src);
    uint32_t remid = get_uint32(&pktin->src);
    uint32_t winsize = get_uint32(&pktin->src);
    uint32_t pktsize = get_uint32(&pktin->src);
    // A channel that belongs to a sharing downstream is taken over there, and no local record may
    // be made for it.
    if (ssh2_channel_open_for_downstream(s, type, pktin))
        return;
    // The record exists before the decision because the new local end has to be given the address
    // of its sc. It isn't in the tree yet, so a refusal can simply free it.
    Ssh2Channel *c = mem_new_array<Ssh2Channel>(1);
    ssh2_channel_init(c);
    c->connlayer = s;
    ChanopenResult r;
    // With a limit of zero channel_try_send could never shorten its buffer and would loop for
    // ever. The message is a heap copy because the refusal path frees it, whatever its source.
    if (pktsize == 0) {
        r = {.outcome = ChanopenResult::FAILURE,
             .channel = nullptr,
             .reason_code = SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED,
             .wire_message = str_dup("maximum packet size of 0 not permitted")};
    } else {
        r = ssh2_client_channel_open(s, type, pktin, &c->sc);
    }
    if (r.outcome == ChanopenResult::FAILURE) {
        PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_CHANNEL_OPEN_FAILURE);
        put_uint32(pkt, remid);
        put_uint32(pkt, r.reason_code);
        put_string_cstr(pkt, r.wire_message);
        put_string_cstr(pkt, "en");
        pq_push(s->ppl.out_pq, pkt);
        log_event_fmt(s->ppl.logctx, "Rejected channel open: %s", r.wire_message);
        mem_free(r.wire_message);
        mem_free(c);
        return;
    }
    c->chan = r.channel;
    c->remoteid = remid;
    c->halfopen = false;
    c->remwindow = winsize;
    // The peer's limit is lowered to what our packet protocol can carry, so channel_try_send needs
    // to look at one number only.
    c->remmaxpkt = std::min<uint32_t>(pktsize, s->ppl.bpp->vt->max_channel_packet);
    if (c->chan->initial_fixed_window_size)
        c->locwindow = c->locmaxwin = c->remlocwin = c->chan->initial_fixed_window_size;
    else
        c->locwindow = c->locmaxwin = c->remlocwin =
            s->ssh_is_simple ? OUR_V2_BIGWIN : OUR_V2_WINSIZE;
    // The tree is sorted by localid, so the id has to be set before the insertion and must not
    // change after it.
    c->localid = alloc_channel_id(s->channels, offsetof(Ssh2Channel, localid));
    add234(s->channels, c);
    PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    put_uint32(pkt, c->remoteid);
    put_uint32(pkt, c->localid);
    put_uint32(pkt, static_cast<uint32_t>(c->locwindow));
    put_uint32(pkt, OUR_V2_MAXPKT);
    pq_push(s->ppl.out_pq, pkt);
}

// One channel message; false when the connection is ending.
bool handle_channel_message(Ssh2ConnectionLayer *s, PktIn *pktin)
{
    int type = pktin->type;
    // The peer addresses us by our own id, which starts every channel message. The field reads
    // below depend on it being consumed first.
    uint32_t localid = get_uint32(&pktin->src);
    Ssh2Channel *c = static_cast<Ssh2Channel *>(find234(s->channels, &localid, channel_find));
    if (!c)
        return channel_error(s, type, "nonexistent", localid).done(), false;
    // Downstream channels are diverted before the state checks and the switch, which both rely on
    // fields kept for local channels.
    if (ssh2_channel_relay_to_downstream(c, pktin))
        return true;
    // Open replies are legal only while the channel is half-open, and all other messages only
    // afterwards. A second confirmation, or data before the first, therefore ends the connection.
    bool confirm = type == SSH2_MSG_CHANNEL_OPEN_CONFIRMATION ||
                   type == SSH2_MSG_CHANNEL_OPEN_FAILURE;
    if (confirm && !c->halfopen)
        return channel_error(s, type, "open", localid).done(), false;
    if (!confirm && c->halfopen)
        return channel_error(s, type, "half-open", localid).done(), false;

    switch (type) {
    case SSH2_MSG_CHANNEL_OPEN_CONFIRMATION: {
        c->remoteid = get_uint32(&pktin->src);
        c->halfopen = false;
        c->remwindow = get_uint32(&pktin->src);
        c->remmaxpkt = get_uint32(&pktin->src);
        if (c->remmaxpkt > s->ppl.bpp->vt->max_channel_packet)
            c->remmaxpkt = s->ppl.bpp->vt->max_channel_packet;
        // A zero limit can't be negotiated away at this point, and channel_try_send needs progress
        // in each packet, so the connection fails.
        if (c->remmaxpkt == 0)
            return ssh_fail_protocol(s->ppl.ssh,
                                     "Received SSH2_MSG_CHANNEL_OPEN_CONFIRMATION for channel %u "
                                     "with zero maximum packet size",
                                     localid)
                       .done(),
                   false;
        // By now halfopen is clear and the remote fields are set, so the local end may write from
        // inside this call.
        c->chan->vt->open_confirmation(c->chan);
        // This catches a close requested while the open was under way. If it destroyed the
        // channel, c must not be read again.
        if (channel_check_close(c))
            break;
        // An EOF written before the confirmation couldn't be sent, as channel_try_eof refuses
        // half-open channels. This is its second chance.
        if (c->pending_eof)
            channel_try_eof(c);
        break;
    }
    case SSH2_MSG_CHANNEL_OPEN_FAILURE: {
        uint32_t code = get_uint32(&pktin->src);
        ptrlen desc = get_string(&pktin->src);
        char buf[64];
        char *text = str_printf("%s [%.*s]", open_failure_reason(code, buf, sizeof(buf)),
                                PTRLEN_ARGS(desc));
        c->chan->vt->open_failed(c->chan, text);
        mem_free(text);
        // No CLOSE exchange takes place for a channel that never opened, so the record is dropped
        // directly.
        del234(s->channels, c);
        channel_free(c);
        break;
    }
    case SSH2_MSG_CHANNEL_WINDOW_ADJUST: {
        uint32_t amount = get_uint32(&pktin->src);
        if (!(c->closes & CLOSES_SENT_EOF)) {
            // The sum is taken in 64 bits and capped. A window of 4294967000 plus 1000 would wrap
            // to 704 in 32 bits and stall the channel; here it becomes UINT32_MAX.
            uint64_t sum = static_cast<uint64_t>(c->remwindow) + amount;
            c->remwindow = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
            size_t left = channel_try_send(c);
            // The send may have closed and destroyed the channel.
            if (find234(s->channels, &localid, channel_find) == c && left == 0) {
                c->throttled_by_backlog = false;
                channel_set_input_wanted(c);
            }
        }
        break;
    }
    case SSH2_MSG_CHANNEL_DATA:
    case SSH2_MSG_CHANNEL_EXTENDED_DATA: {
        uint32_t ext_type = type == SSH2_MSG_CHANNEL_EXTENDED_DATA ? get_uint32(&pktin->src) : 0;
        ptrlen data = get_string(&pktin->src);
        // A truncated message is ignored as a whole, before the window is charged for it.
        if (get_err(&pktin->src))
            break;
        bool is_stderr = type == SSH2_MSG_CHANNEL_EXTENDED_DATA;
        // Extended data of a type other than stderr is counted against the window but not handed
        // over. Skipping the count would make our window differ from the peer's.
        bool deliver = !is_stderr || ext_type == SSH2_EXTENDED_DATA_STDERR;
        channel_got_data(c, is_stderr, data, deliver);
        break;
    }
    case SSH2_MSG_CHANNEL_EOF:
        // A repeated EOF is ignored, so the local end hears of it once.
        if (!(c->closes & CLOSES_RCVD_EOF)) {
            c->closes |= CLOSES_RCVD_EOF;
            c->chan->vt->send_eof(c->chan);
            channel_check_close(c);
        }
        break;
    case SSH2_MSG_CHANNEL_CLOSE:
        channel_got_close(c);
        break;
    case SSH2_MSG_CHANNEL_REQUEST: {
        ptrlen rtype = get_string(&pktin->src);
        bool want_reply = get_bool(&pktin->src);
        // The error test comes first, so a broken header never reaches the dispatch.
        bool ok = !get_err(&pktin->src) && channel_request(c, rtype, &pktin->src);
        // Handling the request may have sent our CLOSE, after which nothing more may go out on
        // this channel, not even a requested reply.
        if (want_reply && !(c->closes & CLOSES_SENT_CLOSE)) {
            PktOut *pkt = ssh_bpp_new_pktout(
                s->ppl.bpp, ok ? SSH2_MSG_CHANNEL_SUCCESS : SSH2_MSG_CHANNEL_FAILURE);
            put_uint32(pkt, c->remoteid);
            pq_push(s->ppl.out_pq, pkt);
        }
        break;
    }
    case SSH2_MSG_CHANNEL_SUCCESS:
    case SSH2_MSG_CHANNEL_FAILURE: {
        // Replies carry no request id and are matched by order alone: each belongs to the oldest
        // waiting request. One with none waiting means the two sides have lost step.
        OutstandingChannelRequest *ocr = c->chanreq_head;
        if (!ocr)
            return ssh_fail_protocol(s->ppl.ssh,
                                     "Received %s for channel %d with no outstanding channel "
                                     "request",
                                     message_name(type), static_cast<int>(c->localid))
                       .done(),
                   false;
        // The entry is unlinked, and the tail mended, before the handler runs, so that a handler
        // can queue further requests on a consistent list.
        c->chanreq_head = ocr->next;
        if (!c->chanreq_head)
            c->chanreq_tail = nullptr;
        ocr->handler(c, pktin, ocr->ctx);
        mem_free(ocr);
        // The handler may have closed the main channel's local end, not the record.
        channel_check_close(c);
        break;
    }
    default:
        break;
    }
    return true;
}

// The filter, run on every pass: true when the connection is closing.
bool connection_filter(Ssh2ConnectionLayer *s)
{
    PktIn *pktin;
    for (;;) {
        // True here means the connection is already closing, and nothing of the layer may be used
        // after it.
        if (ssh2_filter_common(&s->ppl))
            return true;
        // The packet is looked at and popped only once handled. A type unknown here stays at the
        // front, where connection_process_queue finds it, and the fatal paths leave it alone.
        pktin = pq_peek(s->ppl.in_pq);
        if (!pktin)
            return false;
        switch (pktin->type) {
        case SSH2_MSG_GLOBAL_REQUEST: {
            // The name is read only to get to the reply flag: the server's global requests are all
            // refused. A reply goes out only when asked for, as an extra one would be matched to
            // some other request of the server's.
            get_string(&pktin->src);
            bool want_reply = get_bool(&pktin->src);
            if (want_reply) {
                PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_REQUEST_FAILURE);
                pq_push(s->ppl.out_pq, pkt);
            }
            pq_pop(s->ppl.in_pq);
            break;
        }
        case SSH2_MSG_REQUEST_SUCCESS:
        case SSH2_MSG_REQUEST_FAILURE: {
            // As with channel requests, replies are matched to the oldest waiting entry, so
            // requests must be sent in the order their handlers were queued.
            OutstandingGlobalRequest *ogr = s->globreq_head;
            if (!ogr) {
                ssh_fail_protocol(s->ppl.ssh, "Received %s with no outstanding global request",
                                  message_name(pktin->type))
                    .done();
                return true;
            }
            s->globreq_head = ogr->next;
            if (!s->globreq_head)
                s->globreq_tail = nullptr;
            ogr->handler(s, pktin, ogr->ctx);
            mem_free(ogr);
            pq_pop(s->ppl.in_pq);
            break;
        }
        case SSH2_MSG_CHANNEL_OPEN:
            handle_channel_open(s, pktin);
            pq_pop(s->ppl.in_pq);
            break;
        case SSH2_MSG_CHANNEL_OPEN_CONFIRMATION:
        case SSH2_MSG_CHANNEL_OPEN_FAILURE:
        case SSH2_MSG_CHANNEL_WINDOW_ADJUST:
        case SSH2_MSG_CHANNEL_DATA:
        case SSH2_MSG_CHANNEL_EXTENDED_DATA:
        case SSH2_MSG_CHANNEL_EOF:
        case SSH2_MSG_CHANNEL_CLOSE:
        case SSH2_MSG_CHANNEL_REQUEST:
        case SSH2_MSG_CHANNEL_SUCCESS:
        case SSH2_MSG_CHANNEL_FAILURE:
            if (!handle_channel_message(s, pktin))
                return true;
            pq_pop(s->ppl.in_pq);
            break;
        default:
            return false;
        }
    }
}

// Runs on each pass. The filter empties the queue first, then the one-time startup is done,
// possibly over several passes while a prompt waits for its answer.
void connection_process_queue(PacketProtocolLayer *ppl)
{
    Ssh2ConnectionLayer *s = connlayer_of(ppl);
    // The layer may be on its way out, so nothing of it is read after a true result.
    if (connection_filter(s))
        return;
    if (!s->started) {
        // Startup is entered again while the prompt is pending; this flag keeps the prompt from
        // being built twice.
        if (!s->antispoof_asked) {
            s->antispoof_asked = true;
            seat_set_trust_status(ppl->seat, false);
            // Where terminal output and prompts share one stream and the seat can't mark which
            // text is trusted, a server could imitate a login prompt. Waiting for Return draws a
            // line between login and session.
            if (seat_has_mixed_input_stream(ppl->seat) && !seat_can_set_trust_status(ppl->seat) &&
                !ssh_is_bare_link(ppl->ssh)) {
                Prompts *p = ssh_ppl_new_prompts(ppl);
                p->for_server = false;
                p->texts_from_server = false;
                p->name = str_dup("Authentication successful");
                prompts_add(p, str_dup("Access granted. Press Return to begin session. "), false);
                s->antispoof_prompt = p;
            }
        }
        if (s->antispoof_prompt) {
            // Any answer, even an abort, goes on to the session.
            SeatPromptResult spr =
                seat_get_userpass_input(interactor_announce(ppl->interactor), s->antispoof_prompt);
            // The prompt is kept in the layer, and the next pass asks for the same one again.
            if (spr.kind == SPRK_PENDING)
                return;
            prompts_free(s->antispoof_prompt);
            s->antispoof_prompt = nullptr;
        }
        portfwd_manager_apply(s->portfwdmgr, s->conf);
        // From here on a reconfiguration applies its forwardings itself. An earlier one only
        // replaces s->conf, which the call above then picks up.
        s->portfwdmgr_configured = true;
        s->started = true;
        // Downstreams are relayed from now on, after the login.
        if (SharingState *share = ssh_connshare_state(ppl->ssh)) {
            share_set_connection_layer(share, &s->cl);
            share_announce_server_version(share, s->peer_verstring);
        }
        s->mainchan_chan = mainchan_new(ppl, &s->cl, s->conf, s->term_width, s->term_height,
                                        s->ssh_is_simple, &s->mainchan_sc);
    }
    // The filter gives up either on an empty queue or at a type it doesn't handle, so whatever is
    // found here can't belong to this protocol.
    if (PktIn *pktin = pq_pop(ppl->in_pq))
        return ssh_fail_protocol(ppl->ssh, "Received unexpected connection-layer packet, type %d (%s)",
                                 pktin->type, message_name(pktin->type))
            .done();
}

void connection_free(PacketProtocolLayer *ppl)
{
    Ssh2ConnectionLayer *s = connlayer_of(ppl);
    mem_free(s->peer_verstring);
    conf_destroy(s->conf);
    prompts_free(s->antispoof_prompt);
    // Each channel is taken out of the tree before it is freed. This has to happen while s is
    // still there, because channel_free clears the main-channel pointers in it.
    while (Ssh2Channel *c = static_cast<Ssh2Channel *>(delpos234(s->channels, 0)))
        channel_free(c);
    destroy234(s->channels);
    ssh2_rportfwds_free(s);
    x11_fake_auth_tree_free(s->x11auths);
    portfwd_manager_free(s->portfwdmgr);
    // Handlers of unanswered global requests aren't run, only their entries freed. The user_input
    // buffer isn't released either: it was borrowed from the creator of the layer.
    while (OutstandingGlobalRequest *ogr = s->globreq_head) {
        s->globreq_head = ogr->next;
        mem_free(ogr);
    }
    mem_free(s);
}

void add_ignore_special(Ssh2ConnectionLayer *s, SpecialAddFn add, void *ctx, bool *any)
{
    if (s->ppl.remote_bugs & SSH2_BUG_CHOKES_ON_IGNORE)
        return;
    // A separator is added only if something stands above it, so the list never starts with one.
    if (*any)
        add(ctx, nullptr, SS_SEP, 0);
    add(ctx, "IGNORE message", SS_NOP, 0);
    *any = true;
}

// Carries the caller's callback along with a note of whether it was ever called, since the result
// of connection_get_specials depends on that.
struct SpecialCounter {
    SpecialAddFn add;
    void *ctx;
    bool any;
};

void count_special(void *vctx, const char *text, int code, int arg)
{
    SpecialCounter *sc = static_cast<SpecialCounter *>(vctx);
    sc->any = true;
    sc->add(sc->ctx, text, code, arg);
}

bool connection_get_specials(PacketProtocolLayer *ppl, SpecialAddFn add, void *ctx)
{
    Ssh2ConnectionLayer *s = connlayer_of(ppl);
    SpecialCounter counter = {.add = add, .ctx = ctx, .any = false};
    if (s->mainchan_chan)
        mainchan_get_specials(s->mainchan_chan, count_special, &counter);
    add_ignore_special(s, add, ctx, &counter.any);
    return counter.any;
}

void connection_special_cmd(PacketProtocolLayer *ppl, int code, int arg)
{
    Ssh2ConnectionLayer *s = connlayer_of(ppl);
    // These two need no channel, so they work without a main channel. The peer must discard an
    // IGNORE message, which makes it fit to cause traffic with no effect. Other codes go to the
    // main channel and are dropped if there is none.
    if (code == SS_NOP || code == SS_PING) {
        if (!(ppl->remote_bugs & SSH2_BUG_CHOKES_ON_IGNORE)) {
            PktOut *pkt = ssh_bpp_new_pktout(ppl->bpp, SSH2_MSG_IGNORE);
            put_string_cstr(pkt, "");
            pq_push(ppl->out_pq, pkt);
        }
    } else if (s->mainchan_chan) {
        mainchan_special_cmd(s->mainchan_chan, code, arg);
    }
}

void connection_reconfigure(PacketProtocolLayer *ppl, Conf *conf)
{
    Ssh2ConnectionLayer *s = connlayer_of(ppl);
    // The old copy is destroyed before the new one is made, so the argument must not be the
    // layer's own conf.
    conf_destroy(s->conf);
    s->conf = conf_copy(conf);
    if (s->portfwdmgr_configured)
        portfwd_manager_apply(s->portfwdmgr, s->conf);
}

constexpr PplVtable ssh2_connection_vtable = {
    .free = connection_free,
    .process_queue = connection_process_queue,
    .get_specials = connection_get_specials,
    .special_cmd = connection_special_cmd,
    .reconfigure = connection_reconfigure,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = "ssh-connection",
};

// ---- the connection layer's services ----

SshChannel *open_for_forwarding(ConnectionLayer *cl, const char *hostname, int port,
                                const char *description, const SockAddr *peer, Channel *chan)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    Ssh2Channel *c = mem_new_array<Ssh2Channel>(1);
    ssh2_channel_init(c);
    c->connlayer = s;
    // Marks the open as unanswered: what the local end writes is buffered until a confirmation
    // arrives. From here the record owns chan and frees it in channel_free.
    c->halfopen = true;
    c->chan = chan;
    c->localid = alloc_channel_id(s->channels, offsetof(Ssh2Channel, localid));
    add234(s->channels, c);
    PktOut *pkt = ssh2_direct_tcpip_open(s, c, hostname, port, description, peer);
    pq_push(s->ppl.out_pq, pkt);
    return &c->sc;
}

X11FakeAuth *add_x11_display(ConnectionLayer *cl, int authtype, X11DisplayInfo *disp)
{
    X11FakeAuth *auth = x11_fake_auth_new(ssh2_connlayer_of(cl)->x11auths, authtype);
    auth->disp = disp;
    return auth;
}

bool agent_forwarding_permitted(ConnectionLayer *cl)
{
    return conf_get_bool(ssh2_connlayer_of(cl)->conf, CONF_AgentFwd) && agent_exists();
}

void terminal_size(ConnectionLayer *cl, int width, int height)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    // The size is stored even without a main channel, because mainchan_new takes its first size
    // from these fields.
    s->term_width = width;
    s->term_height = height;
    if (s->mainchan_chan)
        mainchan_terminal_size(s->mainchan_chan, width, height);
}

void stdout_unthrottle(ConnectionLayer *cl, size_t bufsize)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    if (s->mainchan_sc)
        s->mainchan_sc->vt->unthrottle(s->mainchan_sc, bufsize);
}

size_t stdin_backlog(ConnectionLayer *cl)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    if (!s->mainchan_sc)
        return 0;
    Ssh2Channel *c = ssh2_channel_of(s->mainchan_sc);
    return bufchain_size(&c->outbuffer) + bufchain_size(&c->errbuffer);
}

void throttle_all_channels(ConnectionLayer *cl, bool throttled)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    // The flag is set before the walk because channel_set_input_wanted reads it. It also applies
    // to channels that recompute their state later.
    s->all_channels_throttled = throttled;
    for (int i = 0; Ssh2Channel *c = static_cast<Ssh2Channel *>(index234(s->channels, i)); i++)
        channel_set_input_wanted(c);
}

bool ldisc_option(ConnectionLayer *cl, int option)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    // An option outside the table reads as false, and set_ldisc_option ignores it in the same way.
    return option >= 0 && option < LD_N_OPTIONS && s->ldisc_opts[option];
}

void set_ldisc_option(ConnectionLayer *cl, int option, bool value)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    if (option >= 0 && option < LD_N_OPTIONS)
        s->ldisc_opts[option] = value;
}

void enable_x_fwd(ConnectionLayer *cl)
{
    ssh2_connlayer_of(cl)->x11_fwd_enabled = true;
}

void set_wants_user_input(ConnectionLayer *cl, bool wanted)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    s->want_user_input = wanted;
    if (wanted)
        ssh_notify_sendok(s->ppl.ssh);
}

bool get_wants_user_input(ConnectionLayer *cl)
{
    return ssh2_connlayer_of(cl)->want_user_input;
}

void got_user_input(ConnectionLayer *cl)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    // The main channel is tested on every pass, since a write can end in its destruction, which
    // clears the pointer. With no main channel the input stays queued for a later call.
    while (s->mainchan_sc && bufchain_size(s->user_input) > 0) {
        ptrlen data = bufchain_prefix(s->user_input);
        // After our EOF the channel takes nothing more: what is typed then is dropped.
        if (!(ssh2_channel_of(s->mainchan_sc)->closes & CLOSES_SENT_EOF))
            s->mainchan_sc->vt->write(s->mainchan_sc, false, data.ptr, data.len);
        // Consumed only after the write, as data points into this very buffer until then.
        bufchain_consume(s->user_input, data.len);
    }
}

void check_termination_now(ConnectionLayer *cl)
{
    check_termination(ssh2_connlayer_of(cl));
}

constexpr ConnectionLayerVtable ssh2_connlayer_vtable = {
    .rportfwd_alloc = ssh2_rportfwd_alloc,
    .rportfwd_remove = ssh2_rportfwd_remove,
    .open_for_forwarding = open_for_forwarding,
    .session_open = ssh2_session_open,
    .serverside_x11_open = ssh2_serverside_x11_open,
    .serverside_agent_open = ssh2_serverside_agent_open,
    .add_x11_display = add_x11_display,
    .add_sharing_x11_display = ssh2_add_sharing_x11_display,
    .remove_sharing_x11_display = ssh2_remove_sharing_x11_display,
    .send_packet_from_downstream = ssh2_send_packet_from_downstream,
    .alloc_sharing_channel = ssh2_alloc_sharing_channel,
    .delete_sharing_channel = ssh2_delete_sharing_channel,
    .sharing_queue_global_request = ssh2_sharing_queue_global_request,
    .sharing_no_more_downstreams = check_termination_now,
    .agent_forwarding_permitted = agent_forwarding_permitted,
    .terminal_size = terminal_size,
    .stdout_unthrottle = stdout_unthrottle,
    .stdin_backlog = stdin_backlog,
    .throttle_all_channels = throttle_all_channels,
    .ldisc_option = ldisc_option,
    .set_ldisc_option = set_ldisc_option,
    .enable_x_fwd = enable_x_fwd,
    .set_wants_user_input = set_wants_user_input,
    .get_wants_user_input = get_wants_user_input,
    .got_user_input = got_user_input,
};

// ---- the protocol side of a channel ----

size_t sc_write(SshChannel *sc, bool is_stderr, const void *data, size_t len)
{
    Ssh2Channel *c = ssh2_channel_of(sc);
    // Data after an EOF breaks the protocol, so callers have to check first, as got_user_input
    // does. The result is the unsent backlog, by which the local end can pace itself.
    VT_ASSERT(!(c->closes & CLOSES_SENT_EOF));
    bufchain_add(is_stderr ? &c->errbuffer : &c->outbuffer, data, len);
    return channel_try_send(c);
}

void sc_write_eof(SshChannel *sc)
{
    Ssh2Channel *c = ssh2_channel_of(sc);
    if (c->closes & CLOSES_SENT_EOF)
        return;
    // The EOF waits behind data already buffered. Calling this again before it is sent changes
    // nothing. The channel may be destroyed by the attempt.
    c->pending_eof = true;
    channel_try_eof(c);
}

void sc_initiate_close(SshChannel *sc, const char *err)
{
    Ssh2Channel *c = ssh2_channel_of(sc);
    char *reason = err ? str_printf("due to local error: %s", err) : nullptr;
    // The local end is dropped at once, while the record stays until the peer has closed too. For
    // a half-open channel the CLOSE itself waits for the confirmation.
    channel_give_up_local_end(c, reason);
    mem_free(reason);
    // Otherwise a later send attempt or the confirmation could still put an EOF on the wire after
    // our CLOSE.
    c->pending_eof = false;
    channel_check_close(c);
}

void sc_unthrottle(SshChannel *sc, size_t bufsize)
{
    Ssh2Channel *c = ssh2_channel_of(sc);
    Ssh2ConnectionLayer *s = c->connlayer;
    // In simple mode the limit is zero: the window is left alone here and the hold ends only when
    // the backlog is gone. Otherwise, with a maximum of 16384, a backlog of 16384 lifts the hold,
    // and one of 6384 also asks for a window of 10000.
    int64_t limit = s->ssh_is_simple ? 0 : c->locmaxwin;
    int64_t backlog = static_cast<int64_t>(bufsize);
    if (backlog < limit)
        channel_set_window(c, limit - backlog);
    // The flag shows that this channel has a hold in place, so the count goes down only for a hold
    // it added itself.
    if (c->throttling_conn && backlog <= limit) {
        c->throttling_conn = false;
        ssh_adjust_input_hold(s->ppl.ssh, -1);
    }
}

Conf *sc_get_conf(SshChannel *sc)
{
    return ssh2_channel_of(sc)->connlayer->conf;
}

void sc_window_override_removed(SshChannel *sc)
{
    Ssh2Channel *c = ssh2_channel_of(sc);
    // The local end must clear its fixed size before calling, or channel_set_window would return
    // without doing anything.
    VT_ASSERT(!c->chan || !c->chan->initial_fixed_window_size);
    channel_set_window(c, c->connlayer->ssh_is_simple ? OUR_V2_BIGWIN : OUR_V2_WINSIZE);
}

void sc_hint_channel_is_simple(SshChannel *sc)
{
    Ssh2Channel *c = ssh2_channel_of(sc);
    // Without a handler the request asks for no reply and joins no queue, so a peer that doesn't
    // know it can pass over it.
    PktOut *pkt = ssh2_channel_request_message(c, "simple@vantu.invalid", nullptr, nullptr);
    pq_push(c->connlayer->ppl.out_pq, pkt);
}

}  // namespace

const SshChannelVtable ssh2channel_vtable = {
    .write = sc_write,
    .write_eof = sc_write_eof,
    .initiate_close = sc_initiate_close,
    .unthrottle = sc_unthrottle,
    .get_conf = sc_get_conf,
    .window_override_removed = sc_window_override_removed,
    .x11_sharing_handover = ssh2channel_x11_sharing_handover,
    .send_exit_status = ssh2channel_send_exit_status,
    .send_exit_signal = ssh2channel_send_exit_signal,
    .send_exit_signal_numeric = ssh2channel_send_exit_signal_numeric,
    .request_x11_forwarding = ssh2channel_request_x11_forwarding,
    .request_agent_forwarding = ssh2channel_request_agent_forwarding,
    .request_pty = ssh2channel_request_pty,
    .send_env_var = ssh2channel_send_env_var,
    .start_shell = ssh2channel_start_shell,
    .start_command = ssh2channel_start_command,
    .start_subsystem = ssh2channel_start_subsystem,
    .send_serial_break = ssh2channel_send_serial_break,
    .send_signal = ssh2channel_send_signal,
    .send_terminal_size_change = ssh2channel_send_terminal_size_change,
    .hint_channel_is_simple = sc_hint_channel_is_simple,
};

// Makes the comparison available outside the unnamed namespace. The first argument must point to a
// uint32_t id, not to a channel.
int ssh2_channel_find(void *av, void *bv)
{
    return channel_find(av, bv);
}

void ssh2_channel_free(Ssh2Channel *c)
{
    channel_free(c);
}

void ssh2_check_termination(Ssh2ConnectionLayer *s)
{
    check_termination(s);
}

Ssh2ConnectionLayer *ssh2_connlayer_of(ConnectionLayer *cl)
{
    return VT_CONTAINER_OF(cl, Ssh2ConnectionLayer, cl);
}

Ssh2Channel *ssh2_channel_of(SshChannel *sc)
{
    return VT_CONTAINER_OF(sc, Ssh2Channel, sc);
}

// Zeroing leaves the channel not half-open, with no local end, no closes and no window. The caller
// still has to set connlayer and localid before the channel is used or put in the tree.
void ssh2_channel_init(Ssh2Channel *c)
{
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
    bufchain_init_empty(&c->outbuffer);
    bufchain_init_empty(&c->errbuffer);
    c->sc.vt = &ssh2channel_vtable;
    c->throttle_state = UNTHROTTLED;
}

// Starts a CHANNEL_OPEN and returns it unsent, so that the caller can append the fields of its
// channel type before queueing it. The local id must have been allocated already.
PktOut *ssh2_channel_open_message(Ssh2Channel *c, const char *type)
{
    Ssh2ConnectionLayer *s = c->connlayer;
    c->sc.cl = &s->cl;
    // A window chosen beforehand is kept; only a zero one gets the default. All three counters
    // start equal, since the peer learns the size from this very message.
    if (!c->locwindow)
        c->locwindow = c->locmaxwin = c->remlocwin =
            s->ssh_is_simple ? OUR_V2_BIGWIN : OUR_V2_WINSIZE;
    PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, SSH2_MSG_CHANNEL_OPEN);
    put_string_cstr(pkt, type);
    put_uint32(pkt, c->localid);
    put_uint32(pkt, static_cast<uint32_t>(c->locwindow));
    put_uint32(pkt, OUR_V2_MAXPKT);
    return pkt;
}

// Builds a request up to its type-specific fields and leaves sending to the caller. Requests with
// handlers must be sent in the order they were built, as replies are matched by order.
PktOut *ssh2_channel_request_message(Ssh2Channel *c, const char *type, ChannelReplyHandler handler,
                                     void *ctx)
{
    VT_ASSERT(!(c->closes & (CLOSES_SENT_CLOSE | CLOSES_RCVD_CLOSE)));
    PktOut *pkt = ssh_bpp_new_pktout(c->connlayer->ppl.bpp, SSH2_MSG_CHANNEL_REQUEST);
    put_uint32(pkt, c->remoteid);
    put_string_cstr(pkt, type);
    // The reply flag and the queue entry go together. A reply with no entry would end the
    // connection, and an entry with no reply would keep the channel from closing.
    put_bool(pkt, handler != nullptr);
    if (handler) {
        OutstandingChannelRequest *ocr = mem_new_array<OutstandingChannelRequest>(1);
        *ocr = {.handler = handler, .ctx = ctx, .next = nullptr};
        if (c->chanreq_tail)
            c->chanreq_tail->next = ocr;
        else
            c->chanreq_head = ocr;
        c->chanreq_tail = ocr;
    }
    return pkt;
}

// Registers who gets the next unclaimed global reply. The caller sends the request itself, with
// its reply flag set, and in the same order as the registrations.
void ssh2_queue_global_request_handler(Ssh2ConnectionLayer *s, GlobalReplyHandler handler,
                                       void *ctx)
{
    OutstandingGlobalRequest *ogr = mem_new_array<OutstandingGlobalRequest>(1);
    *ogr = {.handler = handler, .ctx = ctx, .next = nullptr};
    if (s->globreq_tail)
        s->globreq_tail->next = ogr;
    else
        s->globreq_head = ogr;
    s->globreq_tail = ogr;
}

PacketProtocolLayer *ssh2_connection_new(Ssh *ssh, bool is_simple, Conf *conf,
                                         const char *peer_verstring, bufchain *user_input,
                                         ConnectionLayer **cl_out)
{
    Ssh2ConnectionLayer *s = mem_new_array<Ssh2ConnectionLayer>(1);
    // The lists, flags and pointers all start out empty, which the startup steps and
    // connection_free rely on.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    ssh_ppl_init(&s->ppl, &ssh2_connection_vtable);
    s->conf = conf_copy(conf);
    s->ssh_is_simple = is_simple;
    s->persistent = conf_get_bool(s->conf, CONF_SshNoShell);
    s->peer_verstring = str_dup(peer_verstring);
    s->channels = create234(channel_cmp);
    s->x11auths = x11_fake_auth_tree_new();
    // Kept as a borrowed pointer, so the buffer has to outlive the layer; conf and the version
    // string are copied instead.
    s->user_input = user_input;
    // The service table is set before the forwarding manager is created, because the manager is
    // handed a pointer to cl. The caller gets the same inner pointer, which dies with the layer.
    s->cl.vt = &ssh2_connlayer_vtable;
    s->cl.logctx = ssh_logctx_of(ssh);
    s->portfwdmgr = portfwd_manager_new(&s->cl);
    *cl_out = &s->cl;
    return &s->ppl;
}
