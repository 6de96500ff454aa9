// The SSH back end: the socket, the byte buffers, the layer stack, flow control and the
// reporters every ending of a connection goes through.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "backends/pinger.h"
#include "crypto/random.h"
#include "ldisc/ldisc.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "utils/backend_info.h"
#include "proxy/interactor.h"
#include "proxy/network.h"
#include "settings/settings_conf.h"
#include "ssh/connection.h"
#include "ssh/gss_state.h"
#include "ssh/transport2.h"
#include "ssh/gssapi.h"
#include "ssh/ssh.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/logpolicy.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tempseat.h"
#include "utils/timing.h"

// Ties one SSH connection together: socket bytes enter in_raw, the packet layer decodes them for a
// stack of protocol layers, and output returns through out_raw to the socket. A version-exchange
// packet layer runs first; when it reports the version, it is replaced by the real one and the
// layer stack is built. Work is mostly passed on by queued callbacks, so that a layer is not freed
// while its own code runs. Each ending goes through one of the reporter functions, which either
// tear everything down at once or drop the layers and let output drain before the socket closes.
// Many functions therefore test the socket, packet layer, base layer and connection layer for
// null.
struct Ssh {
    Socket *s;
    Seat *seat;
    Conf *conf;
    ssh_version_receiver version_receiver;
    int remote_bugs;
    Plug plug;
    Backend backend;
    Interactor interactor;
    Ldisc *ldisc;
    LogContext *logctx;
    SessionSpecial *specials;
    bool bare_connection;
    bool connshare;  // this connection is offered to other instances
    bool attempting_connshare;
    SshGssState gss_state;  // shared by key exchange and authentication
    char *savedhost;  // target host and port: host keys and sharing go by these
    int savedport;
    char *fullhostname;  // where the connection really goes; null downstream
    char *description;
    // Stays -1 until the remote side reports a status or one of the reporters sets a code.
    int exitcode;
    int version;
    // The number of holds placed on input; frozen is true exactly while this is above zero.
    int conn_throttle_count;
    // The socket's backlog as last noted when throttling changed; ssh_sendbuffer adds it only
    // while throttled_all is set.
    size_t overall_bufsize;
    // The first concerns output: channels are held because the socket is behind. The other two
    // concern input: frozen is the layers' wish, socket_frozen is what the socket was last told.
    bool throttled_all, frozen, socket_frozen;
    int term_width, term_height;
    bufchain in_raw, out_raw, user_input;
    // Asks ssh_flush_out_raw to close the socket when it has run.
    bool pending_close;
    IdempotentCallback ic_out_raw;
    PacketLogSettings pls;
    TransferStats stats;
    BinaryPacketProtocol *bpp;
    PacketProtocolLayer *base_layer;
    // Points into the layer stack, or at cl_dummy while sharing is offered and no stack exists;
    // null once the layers are gone.
    ConnectionLayer *cl;
    ConnectionLayer cl_dummy;
    // Set when the version is known. Together with a null base_layer it means that the connection
    // has ended.
    bool session_started;
    bool fallback_cmd;
    Pinger *pinger;
    // Non-null while a deferred failure is queued.
    char *deferred_abort_message;
    bool need_random_unref;
    // The first report of the peer's close is the one acted on.
    bool peer_close_seen;
    // A socket error that waits until the input before it has been consumed.
    char *pending_socket_error;
};

namespace {

void ssh_flush_out_raw(void *vctx);

// Leaves the socket and the packet layer in place, so that queued output can still be sent after
// the layers are gone.
void ssh_teardown_layers(Ssh *ssh)
{
    expire_timer_context(ssh);
    if (ssh->pinger) {
        pinger_free(ssh->pinger);
        ssh->pinger = nullptr;
    }
    if (ssh->base_layer) {
        ssh_ppl_free(ssh->base_layer);
        ssh->base_layer = nullptr;
    }
    // The connection layer went with the stack, so the pointer must not outlive it.
    ssh->cl = nullptr;
    ssh->connshare = false;
}

// The abrupt ending: unsent output is discarded. Each pointer is tested and cleared, so a second
// call, as from ssh_free after a reporter, finds nothing left to release.
void ssh_teardown(Ssh *ssh)
{
    ssh_teardown_layers(ssh);
    if (ssh->bpp) {
        ssh_bpp_free(ssh->bpp);
        ssh->bpp = nullptr;
    }
    if (ssh->s) {
        sk_close(ssh->s);
        ssh->s = nullptr;
        // Inside the test for an open socket, so the seat hears of each disconnect once.
        seat_notify_remote_disconnect(ssh->seat);
    }
    bufchain_clear(&ssh->in_raw);
    bufchain_clear(&ssh->out_raw);
    bufchain_clear(&ssh->user_input);
}

// The orderly ending: the layers go now, while the socket lives on until the flush callback has
// run.
void ssh_initiate_connection_close(Ssh *ssh)
{
    ssh_teardown_layers(ssh);
    if (ssh->bpp) {
        // Turns packets still queued, such as a disconnect message, into bytes in out_raw.
        ssh_bpp_handle_output(ssh->bpp);
        ssh->bpp->expect_close = true;
    }
    ssh->pending_close = true;
    // Queued explicitly, because with nothing left to send no new output would trigger the
    // callback that does the closing.
    queue_idempotent_callback(&ssh->ic_out_raw);
}

// Whether a reporter may act: not once the connection has already ended.
bool ssh_ended(Ssh *ssh)
{
    // A null base_layer alone is not enough: it is also null during the version exchange, when
    // failures still have to be reported.
    return !ssh->base_layer && ssh->session_started;
}

char *ssh_format(const char *fmt, va_list ap)
{
    return str_vprintf(fmt, ap);
}

// Lets the layers show what they still hold, so the reporters call it before they free the stack.
void ssh_final_output(Ssh *ssh)
{
    if (ssh->base_layer)
        ssh_ppl_final_output(ssh->base_layer);
}

void ssh_bpp_output_raw_data_callback(IdempotentCallback *ic)
{
    queue_idempotent_callback(ic);
}

}  // namespace

// For violations by the peer: it is sent a disconnect message before the orderly close. The text
// is formatted first, since the arguments may point into layers that are about to be freed.
SshGone ssh_fail_protocol(Ssh *ssh, const char *fmt, ...)
{
    if (ssh_ended(ssh))
        return {};
    va_list ap;
    va_start(ap, fmt);
    char *msg = ssh_format(fmt, ap);
    va_end(ap);
    ssh_final_output(ssh);
    ssh->exitcode = 128;
    // Has to be queued before the close starts, because that is where queued packets are turned
    // into bytes for the last time.
    if (ssh->bpp)
        ssh_bpp_queue_disconnect(ssh->bpp, msg, SSH2_DISCONNECT_PROTOCOL_ERROR);
    ssh_initiate_connection_close(ssh);
    log_event(ssh->logctx, msg);
    seat_connection_fatalf(ssh->seat, "%s", msg);
    mem_free(msg);
    return {};
}

// For a close by the peer that counts as normal, hence exit code 0. It is also the one reporter
// that acts after the end: when the layers are already gone, the peer's close completes the
// teardown.
SshGone ssh_peer_closed(Ssh *ssh, const char *fmt, ...)
{
    if (ssh_ended(ssh)) {
        ssh_teardown(ssh);
        return {};
    }
    va_list ap;
    va_start(ap, fmt);
    char *msg = ssh_format(fmt, ap);
    va_end(ap);
    ssh_final_output(ssh);
    ssh->exitcode = 0;
    ssh_teardown(ssh);
    log_event(ssh->logctx, msg);
    seat_notify_remote_exit(ssh->seat);
    mem_free(msg);
    return {};
}

// For a link that is already broken: nothing more can be sent, so everything is torn down at once
// without a disconnect message.
SshGone ssh_fail_remote(Ssh *ssh, const char *fmt, ...)
{
    if (ssh_ended(ssh))
        return {};
    va_list ap;
    va_start(ap, fmt);
    char *msg = ssh_format(fmt, ap);
    va_end(ap);
    ssh_final_output(ssh);
    ssh->exitcode = 128;
    ssh_teardown(ssh);
    log_event(ssh->logctx, msg);
    seat_connection_fatalf(ssh->seat, "%s", msg);
    mem_free(msg);
    return {};
}

// For failures on this side: an orderly close without a protocol disconnect. The seat is given
// both the fatal error and the remote exit.
SshGone ssh_fail_local(Ssh *ssh, const char *fmt, ...)
{
    if (ssh_ended(ssh))
        return {};
    va_list ap;
    va_start(ap, fmt);
    char *msg = ssh_format(fmt, ap);
    va_end(ap);
    ssh_final_output(ssh);
    ssh->exitcode = 128;
    ssh_initiate_connection_close(ssh);
    log_event(ssh->logctx, msg);
    seat_connection_fatalf(ssh->seat, "%s", msg);
    seat_notify_remote_exit(ssh->seat);
    mem_free(msg);
    return {};
}

SshGone ssh_close_by_user(Ssh *ssh, const char *fmt, ...)
{
    if (ssh_ended(ssh))
        return {};
    va_list ap;
    va_start(ap, fmt);
    char *msg = ssh_format(fmt, ap);
    va_end(ap);
    ssh_final_output(ssh);
    // An exit status already received is kept: 3 stays 3, while the initial -1 becomes 0.
    if (ssh->exitcode < 0)
        ssh->exitcode = 0;
    ssh_initiate_connection_close(ssh);
    log_event(ssh->logctx, msg);
    seat_notify_remote_exit(ssh->seat);
    mem_free(msg);
    return {};
}

namespace {

// The field is emptied before the failure is reported, so the message has one owner and a later
// request could be queued again.
void ssh_deferred_abort_callback(void *vctx)
{
    Ssh *ssh = static_cast<Ssh *>(vctx);
    char *msg = ssh->deferred_abort_message;
    ssh->deferred_abort_message = nullptr;
    // Passed through "%s", because the text is already formatted and a percent sign in it must not
    // be read as a directive.
    ssh_fail_local(ssh, "%s", msg).done();
    mem_free(msg);
}

}  // namespace

// For callers that are still running inside a layer: the failure frees the stack, so it is put off
// to the top level. Further calls before then are dropped, and the first message is the one shown.
void ssh_fail_local_later(Ssh *ssh, const char *fmt, ...)
{
    if (ssh->deferred_abort_message)
        return;
    va_list ap;
    va_start(ap, fmt);
    ssh->deferred_abort_message = ssh_format(fmt, ap);
    va_end(ap);
    queue_toplevel_callback(ssh_deferred_abort_callback, ssh);
}

// Called when the input is used up. A socket error stored by ssh_plug_closing explains the end
// better than the generic message and replaces it, unless the close was expected anyway.
SshGone ssh_report_input_end(Ssh *ssh, bool expect_close)
{
    if (ssh->pending_socket_error && !expect_close) {
        // Detached from the record first. ssh_fail_remote formats its own copy, so this one can be
        // freed afterwards.
        char *err = ssh->pending_socket_error;
        ssh->pending_socket_error = nullptr;
        SshGone gone = ssh_fail_remote(ssh, "%s", err);
        mem_free(err);
        return gone;
    }
    return ssh_report(ssh, expect_close ? SSH_ERR_CLOSED : SSH_ERR_CLOSED_UNEXPECTEDLY);
}

// ---- services to the layers ----

void ssh_attach_bpp(Ssh *ssh, BinaryPacketProtocol *bpp)
{
    bpp->ssh = ssh;
    // The buffers belong to the connection, not to the packet layer, so bytes that arrive right
    // behind the version line are still there when the packet layer is exchanged.
    bpp->in_raw = &ssh->in_raw;
    bpp->out_raw = &ssh->out_raw;
    // Any output the packet layer adds thereby schedules ssh_flush_out_raw.
    bufchain_set_callback(bpp->out_raw, &ssh->ic_out_raw, ssh_bpp_output_raw_data_callback);
    bpp->pls = &ssh->pls;
    bpp->logctx = ssh->logctx;
    bpp->remote_bugs = ssh->remote_bugs;
}

LogContext *ssh_logctx_of(Ssh *ssh)
{
    return ssh->logctx;
}

// Goes by the backend chosen, not by bare_connection, which is also set when an ordinary SSH
// session joins a shared connection.
bool ssh_is_bare_link(Ssh *ssh)
{
    return ssh->backend.vt->protocol == PROT_SSHCONN;
}

Seat *ssh_seat_of(Ssh *ssh)
{
    return ssh->seat;
}

Backend *ssh_backend_of(Ssh *ssh)
{
    return &ssh->backend;
}

Interactor *ssh_interactor_of(Ssh *ssh)
{
    return &ssh->interactor;
}

// Read back by ssh_return_exitcode. ssh_close_by_user preserves it; the other reporters overwrite
// it.
void ssh_set_exit_code(Ssh *ssh, int status)
{
    ssh->exitcode = status;
}

void ssh_got_fallback_cmd(Ssh *ssh)
{
    ssh->fallback_cmd = true;
}

void ssh_notify_sendok(Ssh *ssh)
{
    if (ssh->ldisc)
        ldisc_check_sendok(ssh->ldisc);
}

void ssh_notify_echoedit(Ssh *ssh)
{
    if (ssh->ldisc)
        ldisc_update_echo_edit(ssh->ldisc);
}

namespace {

size_t ssh_sendbuffer(Backend *be);

}  // namespace

// Tells the seat how much output is still waiting, so that it can resume a source it had paused.
void ssh_report_backlog(Ssh *ssh)
{
    if (!ssh)
        return;
    seat_sent(ssh->seat, ssh_sendbuffer(&ssh->backend));
}

void ssh_update_socket_freeze(Ssh *ssh)
{
    if (!ssh->s)
        return;
    bool was_frozen = ssh->socket_frozen;
    // Two independent reasons to stop reading: a layer asked for it, or more than
    // SSH_FREEZE_THRESHOLD bytes wait undecoded.
    ssh->socket_frozen = ssh->frozen || bufchain_size(&ssh->in_raw) > SSH_FREEZE_THRESHOLD;
    sk_set_frozen(ssh->s, ssh->socket_frozen);
    // Bytes already in in_raw cause no new receive event, so after a thaw the packet layer has to
    // be woken by hand.
    if (was_frozen && !ssh->socket_frozen && ssh->bpp)
        queue_idempotent_callback(&ssh->bpp->ic_in);
}

// Holds are counted, so that several layers can ask independently. Going 0, 1, 2, 1, 0 freezes at
// the first step and thaws at the last; the steps between change nothing.
void ssh_adjust_input_hold(Ssh *ssh, int delta)
{
    int old = ssh->conn_throttle_count;
    ssh->conn_throttle_count += delta;
    VT_ASSERT(ssh->conn_throttle_count >= 0);
    if ((old == 0) == (ssh->conn_throttle_count == 0))
        return;
    ssh->frozen = ssh->conn_throttle_count != 0;
    ssh_update_socket_freeze(ssh);
}

PacketProtocolLayer **ssh_base_layer_slot(Ssh *ssh)
{
    return &ssh->base_layer;
}

BinaryPacketProtocol *ssh_current_bpp(Ssh *ssh)
{
    return ssh->bpp;
}

void ssh_install_base_layer(Ssh *ssh, PacketProtocolLayer *layer, ConnectionLayer *cl)
{
    // The stack it replaces held the connection layer.
    ssh->cl = cl;
    ssh_ppl_replace(ssh->base_layer, layer);
}

Ssh *ssh_from_backend(Backend *be)
{
    return VT_CONTAINER_OF(be, Ssh, backend);
}

// ---- building the stack ----

namespace {

// The providers are found once per back end; the chosen one is the first in GSSLibs order.
void ssh_choose_gss_library(Ssh *ssh)
{
    SshGssState *gss = &ssh->gss_state;
    if (!gss->libs)
        gss->libs = gss_libraries_load(ssh->conf);
    // Stays null when no provider was found, which the cleanup in ssh_free tests for.
    gss->lib = nullptr;
    if (gss->libs->nlibraries == 0)
        return;
    int order[GSS_LIB_COUNT];
    for (int i = 0; i < GSS_LIB_COUNT; i++)
        order[i] = conf_get_int_int(ssh->conf, CONF_GSSLibs, i);
    gss->lib = gss_library_choose(gss->libs, order);
    if (!gss->lib)
        consistency_stop("no GSSAPI library of the preferred kinds");
}

// Called by the version-exchange packet layer when it is finished. It puts the real packet layer
// in place, builds the stack from the top down because each layer takes its successor, and starts
// it. The old packet layer must live to the end, as the version strings are read from it.
void ssh_got_ssh_version(ssh_version_receiver *rcv, int major_version)
{
    Ssh *ssh = VT_CONTAINER_OF(rcv, Ssh, version_receiver);
    BinaryPacketProtocol *old_bpp = ssh->bpp;
    PacketProtocolLayer *connection_layer;

    ssh->session_started = true;
    VT_ASSERT(major_version == ssh->version);
    // Must be known before ssh_attach_bpp and the layer setup below, which copy it.
    ssh->remote_bugs = ssh_verstring_get_bugs(old_bpp);
    const char *server_line = ssh_verstring_get_remote(old_bpp);

    // A bare link needs neither key exchange nor login, so the connection layer is itself the base
    // of the stack.
    if (ssh->bare_connection) {
        ssh->bpp = ssh2_bare_bpp_new(ssh->logctx);
        ssh_attach_bpp(ssh, ssh->bpp);
        connection_layer = ssh2_connection_new(ssh, false, ssh->conf, server_line,
                                               &ssh->user_input, &ssh->cl);
        ssh->base_layer = connection_layer;
    } else if (major_version == 2) {
        // Simple mode suits a connection that carries one session, so it is ruled out when other
        // instances may join.
        bool is_simple = conf_get_bool(ssh->conf, CONF_SshSimpleSession) && !ssh->connshare;
        ssh->bpp = ssh2_bpp_new(ssh->logctx, &ssh->stats, false);
        ssh_attach_bpp(ssh, ssh->bpp);
        // Comes before the layers, as authentication and key exchange are both given a pointer to
        // this state.
        ssh_choose_gss_library(ssh);
        connection_layer = ssh2_connection_new(ssh, is_simple, ssh->conf, server_line,
                                               &ssh->user_input, &ssh->cl);
        // Stays null with SshNoAuth; the transport layer then hands over directly to the
        // connection layer.
        PacketProtocolLayer *userauth_layer = nullptr;
        if (!conf_get_bool(ssh->conf, CONF_SshNoAuth)) {
            Conf *c = ssh->conf;
            char *username = get_remote_username(c);
            userauth_layer = ssh2_userauth_new(
                connection_layer, ssh->savedhost, ssh->savedport, ssh->fullhostname,
                conf_get_filename(c, CONF_PublicKeyFile),
                conf_get_bool(c, CONF_EmbedPrivateKey) ? conf_get_str(c, CONF_PrivateKey) : "",
                conf_get_filename(c, CONF_DetachedCertificate), conf_get_bool(c, CONF_SshBanner),
                conf_get_bool(c, CONF_TryAgent), conf_get_bool(c, CONF_SshNoTrivialAuth),
                username, conf_get_bool(c, CONF_ChangeUsername), conf_get_bool(c, CONF_AuthKI),
                conf_get_bool(c, CONF_AuthGSSAPI), conf_get_bool(c, CONF_AuthGSSAPIKEX),
                conf_get_bool(c, CONF_GssapiFwd), &ssh->gss_state,
                conf_get_str(c, CONF_AuthPlugin));
            mem_free(username);
        }
        PacketProtocolLayer *higher = userauth_layer ? userauth_layer : connection_layer;
        ssh->base_layer = ssh2_transport_new(ssh->conf, ssh->savedhost, ssh->savedport,
                                             ssh->fullhostname, ssh_verstring_get_local(old_bpp),
                                             server_line, &ssh->stats, higher);
        ssh2_transport_set_gss_state(ssh->base_layer, &ssh->gss_state);
        // The two layers refer to each other. Authentication is made first, so its pointer to the
        // transport layer can only be filled in now.
        if (userauth_layer)
            ssh2_userauth_set_transport_layer(userauth_layer, ssh->base_layer);
        // Every layer made here shares the packet layer and the seat; the owner of each joins
        // its successor.
        for (PacketProtocolLayer *ppl : {connection_layer, userauth_layer}) {
            if (!ppl)
                continue;
            ppl->bpp = ssh->bpp;
            ppl->seat = ssh->seat;
            ppl->interactor = &ssh->interactor;
            ppl->ssh = ssh;
            ppl->logctx = ssh->logctx;
            ppl->remote_bugs = ssh->remote_bugs;
        }
    } else {
        ssh->bpp = ssh1_bpp_new(ssh->logctx);
        ssh_attach_bpp(ssh, ssh->bpp);
        connection_layer = ssh1_connection_new(ssh, ssh->conf, &ssh->user_input, &ssh->cl);
        connection_layer->bpp = ssh->bpp;
        connection_layer->seat = ssh->seat;
        connection_layer->interactor = &ssh->interactor;
        connection_layer->ssh = ssh;
        connection_layer->logctx = ssh->logctx;
        connection_layer->remote_bugs = ssh->remote_bugs;
        ssh->base_layer = ssh1_login_new(ssh->conf, ssh->savedhost, ssh->savedport,
                                         connection_layer);
    }

    PacketProtocolLayer *base = ssh->base_layer;
    base->bpp = ssh->bpp;
    base->seat = ssh->seat;
    base->interactor = &ssh->interactor;
    base->ssh = ssh;
    base->logctx = ssh->logctx;
    base->remote_bugs = ssh->remote_bugs;
    // Lets the base layer be replaced in its slot when it hands over to its successor.
    base->selfptr = &ssh->base_layer;
    ssh_ppl_setup_queues(base, &ssh->bpp->in_pq, &ssh->bpp->out_pq);

    seat_update_specials_menu(ssh->seat);
    ssh->pinger = pinger_new(ssh->conf, &ssh->backend);
    // Bytes that followed the version line may already be in in_raw and will cause no further
    // event, so the new packet layer is started by hand.
    queue_idempotent_callback(&ssh->bpp->ic_in);
    // Run once without input, since a layer may have to send before it receives anything.
    ssh_ppl_process_queue(ssh->base_layer);
    // Sizes reported before the connection layer existed were only stored, so the current one is
    // passed on now.
    if (ssh->cl)
        ssh->cl->vt->terminal_size(ssh->cl, ssh->term_width, ssh->term_height);

    ssh_bpp_free(old_bpp);
}

// ---- the plug ----

void ssh_plug_log(Plug *plug, Socket *s, int type, SockAddr *addr, int port, const char *text,
                  int code)
{
    Ssh *ssh = VT_CONTAINER_OF(plug, Ssh, plug);
    // While looking for a shared connection, failed attempts are normal and would only confuse the
    // log.
    if (!ssh->attempting_connshare)
        backend_socket_log(ssh->seat, ssh->logctx, s, type, addr, port, text, code, ssh->conf,
                           ssh->session_started);
}

// Sorts the ways a socket can end: an abort by the user, an error with nothing left to read, and
// an end that has to wait for unread input.
void ssh_plug_closing(Plug *plug, int type, const char *text)
{
    Ssh *ssh = VT_CONTAINER_OF(plug, Ssh, plug);
    if (ssh->peer_close_seen)
        return;
    ssh->peer_close_seen = true;
    if (type == PLUG_CLOSE_USER_ABORT) {
        ssh_close_by_user(ssh, "%s", text).done();
        return;
    }
    // Unread input may hold the peer's own explanation. If a disconnect message sits in in_raw
    // when a reset arrives, reporting the reset at once would lose it.
    if (type != PLUG_CLOSE_NORMAL && !(ssh->bpp && bufchain_size(&ssh->in_raw))) {
        ssh_fail_remote(ssh, "%s", text).done();
        return;
    }
    // The packet layer first consumes what came before; an error then waits its turn.
    if (type != PLUG_CLOSE_NORMAL)
        ssh->pending_socket_error = str_dup(text);
    if (ssh->bpp) {
        // The packet layer reports the end itself once it has consumed in_raw.
        ssh->bpp->input_eof = true;
        queue_idempotent_callback(&ssh->bpp->ic_in);
    }
}

void ssh_plug_receive(Plug *plug, int, const char *data, size_t len)
{
    Ssh *ssh = VT_CONTAINER_OF(plug, Ssh, plug);
    if (ssh->logctx)
        log_packet(ssh->logctx, PKT_INCOMING, -1, nullptr, data, len, 0, nullptr, nullptr, 0,
                   nullptr);
    bufchain_add(&ssh->in_raw, data, len);
    // While frozen the bytes only accumulate; ssh_update_socket_freeze wakes the packet layer
    // after the thaw.
    if (!ssh->frozen && ssh->bpp)
        queue_idempotent_callback(&ssh->bpp->ic_in);
    // Comes after the bytes were added, so that they count towards the threshold.
    ssh_update_socket_freeze(ssh);
}

// The counterpart of the throttling in ssh_flush_out_raw: once the backlog falls below the
// threshold, channels are released and the seat learns the new backlog.
void ssh_plug_sent(Plug *plug, size_t bufsize)
{
    Ssh *ssh = VT_CONTAINER_OF(plug, Ssh, plug);
    if (bufsize < SSH_FREEZE_THRESHOLD) {
        if (ssh->throttled_all) {
            ssh->overall_bufsize = bufsize;
            ssh->throttled_all = false;
            if (ssh->cl)
                ssh->cl->vt->throttle_all_channels(ssh->cl, false);
        }
        // The flush may have stopped with data left in out_raw, and this resumes it.
        queue_idempotent_callback(&ssh->ic_out_raw);
        ssh_report_backlog(ssh);
    }
}

const PlugVtable ssh_plugvt = {
    .log = ssh_plug_log,
    .closing = ssh_plug_closing,
    .receive = ssh_plug_receive,
    .sent = ssh_plug_sent,
    .accepting = nullptr,
};

// Moves out_raw to the socket piece by piece until it is empty or the socket falls too far behind.
// It also carries out a pending close.
void ssh_flush_out_raw(void *vctx)
{
    Ssh *ssh = static_cast<Ssh *>(vctx);
    // The callback may have been queued before the socket was closed.
    if (!ssh->s)
        return;
    while (bufchain_size(&ssh->out_raw) > 0) {
        ptrlen data = bufchain_prefix(&ssh->out_raw);
        if (ssh->logctx)
            log_packet(ssh->logctx, PKT_OUTGOING, -1, nullptr, data.ptr, data.len, 0, nullptr,
                       nullptr, 0, nullptr);
        size_t backlog = sk_write(ssh->s, data.ptr, data.len);
        // Consumed only after logging and writing, since data points into the buffer.
        bufchain_consume(&ssh->out_raw, data.len);
        if (backlog > SSH_FREEZE_THRESHOLD) {
            if (!ssh->throttled_all) {
                ssh->throttled_all = true;
                ssh->overall_bufsize = backlog;
                if (ssh->cl)
                    ssh->cl->vt->throttle_all_channels(ssh->cl, true);
            }
            // The rest stays in out_raw until ssh_plug_sent reports that the socket has caught up.
            break;
        }
    }
    ssh_update_socket_freeze(ssh);
    if (ssh->pending_close && ssh->s) {
        sk_close(ssh->s);
        // With the pointer cleared, a later ssh_teardown does not close the socket or notify the
        // seat a second time.
        ssh->s = nullptr;
        seat_notify_remote_disconnect(ssh->seat);
    }
}

// ---- the interactor ----

char *ssh_description(Interactor *itr)
{
    Ssh *ssh = VT_CONTAINER_OF(itr, Ssh, interactor);
    // A copy, so the caller's string does not depend on the life of this record.
    return str_dup(ssh->description);
}

LogPolicy *ssh_logpolicy(Interactor *itr)
{
    Ssh *ssh = VT_CONTAINER_OF(itr, Ssh, interactor);
    return log_get_policy(ssh->logctx);
}

Seat *ssh_get_seat(Interactor *itr)
{
    Ssh *ssh = VT_CONTAINER_OF(itr, Ssh, interactor);
    return ssh->seat;
}

void ssh_set_seat(Interactor *itr, Seat *seat)
{
    Ssh *ssh = VT_CONTAINER_OF(itr, Ssh, interactor);
    // Affects only this record: layers are given the seat when the stack is built, so an exchange
    // after that does not reach them.
    ssh->seat = seat;
}

const InteractorVtable ssh_interactorvt = {
    .description = ssh_description,
    .logpolicy = ssh_logpolicy,
    .get_seat = ssh_get_seat,
    .set_seat = ssh_set_seat,
};

// ---- connecting ----

const ConnectionLayerVtable dummy_connlayer_vtable = {
    .sharing_no_more_downstreams = nullfunc,
};

}  // namespace

// The host and port under which host keys are checked and sharing is arranged.
void ssh_target_host_port(Conf *conf, const char *host, int port, char **host_out, int *port_out)
{
    // A configured LogHost replaces both values, and the real port is then ignored: "alias:2222"
    // gives alias and 2222, "alias" gives alias and 22. Without it the real host is used, with 22
    // for a negative port.
    const char *loghost = conf_get_str(conf, CONF_LogHost);
    if (*loghost) {
        char *copy = str_dup(loghost);
        int p = 22;
        // First and last colon being the same one proves that there is just one. In "fe80::1" they
        // differ, so the whole text is the host.
        char *colon = hostname_find_last_char(copy, ':');
        // Only a single colon outside brackets separates a port; several mean an address.
        if (colon && colon == hostname_find_char(copy, ':')) {
            *colon = '\0';
            if (colon[1])
                p = std::atoi(colon + 1);
        }
        *host_out = hostname_strip_brackets(copy);
        *port_out = p;
        mem_free(copy);
    } else {
        *host_out = hostname_strip_brackets(host);
        *port_out = port < 0 ? 22 : port;
    }
}

namespace {

// Joins a shared connection if one exists, otherwise opens a new socket, then starts the version
// exchange. Returns null on success, or an allocated error message.
char *ssh_connect_to_host(Ssh *ssh, const char *host, int port, char *loghost,
                          char **realhost, bool nodelay, bool keepalive)
{
    ssh->plug.vt = &ssh_plugvt;

    ssh->attempting_connshare = true;
    ssh->connshare = false;
    bool offering = false;
    Socket *shared = ssh_connection_sharing_init(ssh->savedhost, ssh->savedport, ssh->conf,
                                                 ssh->logctx, &ssh->plug, &offering);
    ssh->connshare = offering;
    // Stands in until the real connection layer exists, so that sharing code has something to
    // call.
    if (ssh->connshare)
        ssh->cl = &ssh->cl_dummy;
    ssh->attempting_connshare = false;

    if (shared) {
        ssh->s = shared;
        // The instance at the other end has already done key exchange and login, so only the bare
        // connection protocol runs over this socket.
        ssh->bare_connection = true;
        ssh->fullhostname = nullptr;
        *realhost = str_dup(host);
        if (seat_verbose(ssh->seat) || seat_interactive(ssh->seat)) {
            static const char msg[] = "Reusing a shared connection to this server.\r\n";
            // One less than the array size, to leave out the terminating zero.
            seat_output(ssh->seat, true, msg, sizeof(msg) - 1);
        }
    } else {
        SockAddr *addr = name_lookup(host, port, realhost, ssh->conf,
                                     conf_get_int(ssh->conf, CONF_AddressFamily), ssh->logctx,
                                     "SSH connection");
        if (const char *err = sk_addr_error(addr)) {
            // The message belongs to the address, so it is copied before the address is freed.
            char *copy = str_dup(err);
            sk_addr_free(addr);
            return copy;
        }
        ssh->fullhostname = str_dup(*realhost);
        ssh->s = new_main_connection(addr, *realhost, port, false, true, nodelay, keepalive,
                                     &ssh->plug, ssh->conf, &ssh->interactor, ssh->logctx);
        if (const char *err = sk_socket_error(ssh->s)) {
            char *copy = str_dup(err);
            sk_close(ssh->s);
            // Without a socket, ssh_connected is false and ssh_teardown has nothing to close.
            ssh->s = nullptr;
            seat_notify_remote_exit(ssh->seat);
            seat_notify_remote_disconnect(ssh->seat);
            return copy;
        }
    }

    int prot = conf_get_int(ssh->conf, CONF_SshProt);
    // Only two settings are supported: 0 selects version 1 and 3 selects version 2; mixed
    // preferences stop the program.
    if (prot == 0)
        ssh->version = 1;
    else if (prot == 3)
        ssh->version = 2;
    else
        consistency_stop("SshProt is neither 0 nor 3");
    // The bare protocol is announced as 2.0 whatever the setting says.
    if (ssh->bare_connection)
        ssh->version = 2;

    ssh->bpp = ssh_verstring_new(ssh->conf, ssh->logctx, ssh->bare_connection,
                                 ssh->version == 1 ? "1.5" : "2.0", &ssh->version_receiver,
                                 false, "Vantu");
    ssh_attach_bpp(ssh, ssh->bpp);
    // Starts the version exchange without waiting for input from the server.
    queue_idempotent_callback(&ssh->bpp->ic_in);

    // The caller is given the logical name in place of the one that was resolved.
    if (*loghost) {
        mem_free(*realhost);
        *realhost = str_dup(loghost);
    }
    return nullptr;
}

Ssh *ssh_of(Backend *be)
{
    return VT_CONTAINER_OF(be, Ssh, backend);
}

// Creates the record and starts connecting. The handle is set before the attempt, so the caller
// receives it even when an error message is returned.
char *ssh_init(const BackendVtable *vt, Seat *seat, Backend **backend_handle, LogContext *logctx,
               Conf *conf, const char *host, int port, char **realhost, bool nodelay,
               bool keepalive)
{
    Ssh *ssh = mem_new_array<Ssh>(1);
    // Null pointers, zero counts and false flags are the right start for most fields; the
    // exceptions are set below.
    std::memset(static_cast<void *>(ssh), 0, sizeof(*ssh));

    ssh->conf = conf_copy(conf);
    ssh->pls.omit_passwords = conf_get_bool(ssh->conf, CONF_SSHLogOmitPasswords);
    ssh->pls.omit_data = conf_get_bool(ssh->conf, CONF_SSHLogOmitData);
    // Zero would read as a successful exit.
    ssh->exitcode = -1;
    bufchain_init_empty(&ssh->in_raw);
    bufchain_init_empty(&ssh->out_raw);
    bufchain_init_empty(&ssh->user_input);
    ssh->ic_out_raw = IdempotentCallback{ssh_flush_out_raw, ssh, false};
    ssh->term_width = conf_get_int(ssh->conf, CONF_TermWidth);
    ssh->term_height = conf_get_int(ssh->conf, CONF_TermHeight);
    ssh->version_receiver.got_ssh_version = ssh_got_ssh_version;

    ssh->backend.vt = vt;
    ssh->interactor.vt = &ssh_interactorvt;
    ssh->interactor.parent = nullptr;
    ssh->interactor.last_announced = nullptr;
    *backend_handle = &ssh->backend;

    ssh->bare_connection = vt->protocol == PROT_SSHCONN;
    ssh->seat = seat;
    ssh->cl_dummy.vt = &dummy_connlayer_vtable;
    ssh->cl_dummy.logctx = ssh->logctx = logctx;

    // Needed before connecting, because a shared connection is looked up by this host and port.
    ssh_target_host_port(ssh->conf, host, port, &ssh->savedhost, &ssh->savedport);
    ssh->description = connection_description(vt, ssh->savedhost, ssh->savedport);

    random_ref();
    ssh->need_random_unref = true;

    char *loghost = str_dup(conf_get_str(ssh->conf, CONF_LogHost));
    char *err = ssh_connect_to_host(ssh, host, port, loghost, realhost, nodelay, keepalive);
    mem_free(loghost);
    if (err) {
        // The reference is given back here, so the flag is cleared to stop ssh_free from giving it
        // back again.
        ssh->need_random_unref = false;
        random_unref();
        return err;
    }
    return nullptr;
}

void ssh_free(Backend *be)
{
    Ssh *ssh = ssh_of(be);
    // Saved because the record is freed before the reference is released.
    bool need_random_unref = ssh->need_random_unref;

    // The layers go first, as they may still use the configuration and the GSSAPI state freed
    // below.
    ssh_teardown(ssh);
    // A temporary seat may still be in place if the connection ends early, and is released here.
    if (is_tempseat(ssh->seat))
        tempseat_free(ssh->seat);
    conf_destroy(ssh->conf);
    mem_free(ssh->savedhost);
    mem_free(ssh->fullhostname);
    mem_free(ssh->specials);
    // The name and the credentials are released through the library, so this has to happen before
    // the libraries are freed.
    if (GssLibrary *lib = ssh->gss_state.lib) {
        if (ssh->gss_state.srv_name)
            lib->vt->free_name(lib, &ssh->gss_state.srv_name);
        if (ssh->gss_state.ctx)
            lib->vt->release_credentials(lib, &ssh->gss_state.ctx);
    }
    if (ssh->gss_state.libs)
        gss_libraries_free(ssh->gss_state.libs);
    mem_free(ssh->deferred_abort_message);
    mem_free(ssh->pending_socket_error);
    mem_free(ssh->description);
    // A flush or a deferred failure may still be queued with this record as its context.
    delete_callbacks_for_context(ssh);
    mem_free(ssh);
    if (need_random_unref)
        random_unref();
}

// The pinger is given both old and new settings, so the old copy must stay until it has been
// called.
void ssh_reconfig(Backend *be, Conf *conf)
{
    Ssh *ssh = ssh_of(be);
    if (ssh->pinger)
        pinger_reconfig(ssh->pinger, ssh->conf, conf);
    if (ssh->base_layer)
        ssh_ppl_reconfigure(ssh->base_layer, conf);
    conf_destroy(ssh->conf);
    ssh->conf = conf_copy(conf);
    // The packet layer holds a pointer to pls, so the new values apply to it without another call.
    ssh->pls.omit_passwords = conf_get_bool(ssh->conf, CONF_SSHLogOmitPasswords);
    ssh->pls.omit_data = conf_get_bool(ssh->conf, CONF_SSHLogOmitData);
}

void ssh_send(Backend *be, const char *buf, size_t len)
{
    Ssh *ssh = ssh_of(be);
    if (!ssh->s)
        return;
    // Input goes through this buffer, which the connection layer was given when it was made; the
    // call below only announces that there is more.
    bufchain_add(&ssh->user_input, buf, len);
    if (ssh->cl)
        ssh->cl->vt->got_user_input(ssh->cl);
}

// Adds up what waits at each stage: 1000 bytes in the connection layer, 500 queued in the stack
// and a noted socket backlog of 40000 give 41500 while throttled.
size_t ssh_sendbuffer(Backend *be)
{
    Ssh *ssh = ssh_of(be);
    if (!ssh->s || !ssh->cl)
        return 0;
    size_t backlog = ssh->cl->vt->stdin_backlog(ssh->cl);
    if (ssh->base_layer)
        backlog += ssh_ppl_queued_data_size(ssh->base_layer);
    if (ssh->throttled_all)
        backlog += ssh->overall_bufsize;
    return backlog;
}

void ssh_size(Backend *be, int width, int height)
{
    Ssh *ssh = ssh_of(be);
    // Remembered even without a connection layer, since ssh_got_ssh_version passes it on later.
    ssh->term_width = width;
    ssh->term_height = height;
    if (ssh->cl)
        ssh->cl->vt->terminal_size(ssh->cl, width, height);
}

// A growing array filled by the layers through ssh_add_special.
struct SpecialList {
    SessionSpecial *specials;
    size_t n, size;
};

void ssh_add_special(void *vctx, const char *text, int code, int arg)
{
    SpecialList *list = static_cast<SpecialList *>(vctx);
    mem_grow(list->specials, list->size, list->n, 1);
    list->specials[list->n++] = SessionSpecial{text, code, arg};
}

// Builds the menu anew on each call and frees the previous one, so a returned pointer is valid
// only until the next call. The result is null when the layers offer nothing.
const SessionSpecial *ssh_get_specials(Backend *be)
{
    Ssh *ssh = ssh_of(be);
    SpecialList list = {nullptr, 0, 0};
    if (ssh->base_layer)
        ssh_ppl_get_specials(ssh->base_layer, ssh_add_special, &list);
    // The end marker is added only to a list with entries.
    if (list.n)
        ssh_add_special(&list, nullptr, SS_EXITMENU, 0);
    mem_free(ssh->specials);
    ssh->specials = list.specials;
    return ssh->specials;
}

void ssh_special(Backend *be, int code, int arg)
{
    Ssh *ssh = ssh_of(be);
    if (ssh->base_layer)
        ssh_ppl_special_cmd(ssh->base_layer, code, arg);
}

bool ssh_connected(Backend *be)
{
    return ssh_of(be)->s != nullptr;
}

// Returns -1 while the connection runs, which includes the version exchange, when there is no base
// layer yet. After a failure it gives the code at once, for example 128, even if the socket is
// still draining.
int ssh_return_exitcode(Backend *be)
{
    Ssh *ssh = ssh_of(be);
    if (ssh->s && (!ssh->session_started || ssh->base_layer))
        return -1;
    // An ending that set no code is reported as the largest int, so that it cannot be taken for
    // -1, still running.
    return ssh->exitcode >= 0 ? ssh->exitcode : 2147483647;
}

// False while there is no connection layer, which makes callers hold back their input.
bool ssh_sendok(Backend *be)
{
    Ssh *ssh = ssh_of(be);
    return ssh->cl && ssh->cl->vt->get_wants_user_input(ssh->cl);
}

bool ssh_ldisc(Backend *be, int option)
{
    Ssh *ssh = ssh_of(be);
    return ssh->cl && ssh->cl->vt->ldisc_option(ssh->cl, option);
}

void ssh_provide_ldisc(Backend *be, Ldisc *ldisc)
{
    ssh_of(be)->ldisc = ldisc;
}

void ssh_unthrottle(Backend *be, size_t bufsize)
{
    Ssh *ssh = ssh_of(be);
    if (ssh->cl)
        ssh->cl->vt->stdout_unthrottle(ssh->cl, bufsize);
}

// Gives 0 before a version is chosen, -1 for a bare connection, and otherwise the protocol
// version, 1 or 2.
int ssh_cfg_info(Backend *be)
{
    Ssh *ssh = ssh_of(be);
    if (ssh->version == 0)
        return 0;
    return ssh->bare_connection ? -1 : ssh->version;
}

// Applies the same host and port mapping as ssh_init, so that it asks about the very connection a
// new session would join.
bool ssh_test_for_upstream(const char *host, int port, Conf *conf)
{
    random_ref();
    char *savedhost;
    int savedport;
    ssh_target_host_port(conf, host, port, &savedhost, &savedport);
    bool ret = share_test_for_upstream(savedhost, savedport, conf);
    mem_free(savedhost);
    random_unref();
    return ret;
}

// Returns an allocated text, or null when closing affects nobody else. One downstream gives "1
// downstream connection.", three give "3 downstream connections."
char *ssh_close_warn_text(Backend *be)
{
    Ssh *ssh = ssh_of(be);
    if (!ssh->connshare)
        return nullptr;
    int n = share_ndownstreams(ssh);
    if (n <= 0)
        return nullptr;
    return str_printf("This will also close %d downstream connection%s.", n, n == 1 ? "" : "s");
}

}  // namespace

// Both backends run the same functions; what differs is their description data, from which
// ssh_init and ssh_is_bare_link read the protocol.
#define VT_SSH_BACKEND_OPS                          \
    .init = ssh_init, .free = ssh_free, .reconfig = ssh_reconfig, .send = ssh_send,        \
    .sendbuffer = ssh_sendbuffer, .size = ssh_size, .special = ssh_special,                 \
    .get_specials = ssh_get_specials, .connected = ssh_connected,                           \
    .exitcode = ssh_return_exitcode, .sendok = ssh_sendok, .ldisc_option_state = ssh_ldisc, \
    .provide_ldisc = ssh_provide_ldisc, .unthrottle = ssh_unthrottle,                       \
    .cfg_info = ssh_cfg_info, .test_for_upstream = ssh_test_for_upstream,                   \
    .close_warn_text = ssh_close_warn_text

const BackendVtable ssh_backend = {
    VT_SSH_BACKEND_OPS,
    BACKEND_INFO_DATA(backend_info_ssh),
};

const BackendVtable sshconn_backend = {
    VT_SSH_BACKEND_OPS,
    BACKEND_INFO_DATA(backend_info_sshconn),
};
