// SSH jump hosts: a Socket whose bytes are the main channel of an inner SSH session. One record
// is the caller's Socket, the inner session's Seat and its log context's LogPolicy; questions
// of the inner session go to the outer seat, borrowed while the inner session is set up.
#include <cstring>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/interactor.h"
#include "proxy/network.h"
#include "proxy/pending.h"
#include "settings/settings_conf.h"
#include "ssh/ssh.h"
#include "ssh/ssh_layers.h"
#include "utils/backend_info.h"
#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/conf_values.h"
#include "utils/dialogtext.h"
#include "utils/fatal.h"
#include "utils/logpolicy.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tempseat.h"

namespace {

// A saved session may name another jump host, itself included: nesting stops here.
constexpr int SSHPROXY_MAX_DEPTH = 8;

// Zero-filled at creation, so a null pointer means that set-up did not get that far;
// sshproxy_close relies on this. The record is one allocation, and sshproxy_close ends it together
// with the Socket, Seat and LogPolicy embedded in it.
struct SshJumpHost {
    char *errmsg;  // first error wins; null while all is well

    Conf *conf;
    LogContext *logctx;
    Backend *backend;

    // Set together with clientlp and clientseat once the inner back end has started, and left null
    // when the caller gave no interactor. Unlike clientseat, clientlp is kept after the session
    // starts, so log file questions can still be passed on.
    Interactor *clientitr;
    LogPolicy *clientlp;
    Seat *clientseat;  // borrowed from set-up until the inner session starts

    char *proxy_password;  // null when none was given, and once used
    ProxyStderrBuf psb;

    Plug *plug;
    bool frozen;
    // Bytes from the inner session that the plug has not taken yet. Its size is the backlog
    // reported to the inner back end, which can slow the far side down.
    bufchain ssh_to_socket;
    // Two flags, because an end of file that has arrived must wait until the buffered bytes ahead
    // of it are delivered.
    bool rcvd_eof_ssh_to_socket, sent_eof_ssh_to_socket;
    bool conn_established;
    // A fatal error and a disconnect can both queue a close report; this lets the first one
    // through and stops the others.
    bool close_reported;

    // Owned by this record from creation on, and freed in sshproxy_close.
    SockAddr *addr;
    int port;
    int depth;  // 1 for a jump host of a direct connection

    Socket sock;
    LogPolicy logpolicy;
    Seat seat;
};

extern const SeatVtable sshproxy_seat_vt;

// Valid just for a seat embedded in an SshJumpHost; sshproxy_depth_of therefore compares the table
// before it converts a seat it was handed.
SshJumpHost *of_seat(Seat *seat) { return VT_CONTAINER_OF(seat, SshJumpHost, seat); }
SshJumpHost *of_sock(Socket *s) { return VT_CONTAINER_OF(s, SshJumpHost, sock); }
SshJumpHost *of_lp(LogPolicy *lp) { return VT_CONTAINER_OF(lp, SshJumpHost, logpolicy); }

// ---- diagnostics ----

void sshproxy_log(SshJumpHost *sp, const char *text)
{
    log_proxy_stderr(sp->plug, &sp->sock, &sp->psb, text, std::strlen(text));
    log_proxy_stderr(sp->plug, &sp->sock, &sp->psb, "\n", 1);
}

// The first error is kept for sshproxy_socket_error and the close report, since later ones are
// often mere consequences of it. Each text is logged, kept or not.
void sshproxy_record_error(SshJumpHost *sp, const char *text)
{
    if (!sp->errmsg)
        sp->errmsg = str_dup(text);
    sshproxy_log(sp, text);
}

void sshproxy_return_seat(SshJumpHost *sp)
{
    // Clearing the pointer makes a second call harmless, which matters because both the session
    // start and the close report come through here.
    if (sp->clientseat) {
        interactor_return_seat(sp->clientitr);
        sp->clientseat = nullptr;
    }
}

// ---- passing output and the close on ----

// True once the plug has heard of the end of file: the caller may have closed the socket.
bool sshproxy_try_send(SshJumpHost *sp)
{
    // frozen is tested anew on each round because the plug may freeze the socket from within
    // plug_receive. What is left then stays buffered until sshproxy_unfreeze_cb runs.
    while (!sp->frozen && bufchain_size(&sp->ssh_to_socket) > 0) {
        ptrlen pl = bufchain_prefix(&sp->ssh_to_socket);
        size_t n = pl.len;
        plug_receive(sp->plug, 0, static_cast<const char *>(pl.ptr), n);
        // Consumed after the plug has seen the bytes, because pl points into the chain's own
        // memory.
        bufchain_consume(&sp->ssh_to_socket, n);
    }
    // The end of file must not overtake data: with 5 bytes buffered and the socket frozen, nothing
    // is sent; after the thaw the 5 bytes go first and then the close.
    if (!sp->frozen && bufchain_size(&sp->ssh_to_socket) == 0 && sp->rcvd_eof_ssh_to_socket &&
        !sp->sent_eof_ssh_to_socket) {
        // Set before the call, because the plug may close the socket in plug_closing and sp is
        // then freed. Nothing may touch sp after that call.
        sp->sent_eof_ssh_to_socket = true;
        plug_closing(sp->plug, PLUG_CLOSE_NORMAL, nullptr);
        return true;
    }
    return false;
}

void sshproxy_try_send_cb(void *ctx)
{
    sshproxy_try_send(static_cast<SshJumpHost *>(ctx));
}

void sshproxy_unfreeze_cb(void *ctx)
{
    SshJumpHost *sp = static_cast<SshJumpHost *>(ctx);
    // True means that sp may already be gone, so the back end must not be reached through it.
    // Otherwise the back end learns the remaining backlog: 0 when all was delivered, more when the
    // plug froze the socket again midway.
    if (sshproxy_try_send(sp))
        return;
    if (sp->backend)
        backend_unthrottle(sp->backend, bufchain_size(&sp->ssh_to_socket));
}

void sshproxy_report_close(void *ctx)
{
    SshJumpHost *sp = static_cast<SshJumpHost *>(ctx);
    if (sp->close_reported)
        return;
    sp->close_reported = true;
    // Given back before the plug hears of the close, so that the outer connection has its own seat
    // again when it reacts.
    sshproxy_return_seat(sp);
    if (!sp->conn_established)
        plug_log(sp->plug, &sp->sock, PLUG_LOG_FAILED, sp->addr, sp->port,
                 sp->errmsg ? sp->errmsg : "", 0);
    // A recorded error takes precedence. Without one, an inner session that ended before it
    // started with exit code 0 counts as the user's abort, and everything else is a normal close.
    // The plug call comes last because it may free sp.
    if (sp->errmsg)
        plug_closing(sp->plug, PLUG_CLOSE_ERROR, sp->errmsg);
    else if (!sp->conn_established && sp->backend && backend_exitcode(sp->backend) == 0)
        plug_closing(sp->plug, PLUG_CLOSE_USER_ABORT, "User aborted connection setup");
    else
        plug_closing(sp->plug, PLUG_CLOSE_NORMAL, nullptr);
}

void sshproxy_check_close(void *ctx)
{
    SshJumpHost *sp = static_cast<SshJumpHost *>(ctx);
    // A back end that still counts as connected makes the disconnect notice void. The question is
    // asked here, from the callback queue, and not at the time of the notice, so that it sees the
    // state after the back end has finished its own work.
    if (sp->backend && backend_connected(sp->backend))
        return;
    sshproxy_report_close(sp);
}

// ---- the Socket ----

Plug *sshproxy_plug(Socket *s, Plug *p)
{
    SshJumpHost *sp = of_sock(s);
    Plug *old = sp->plug;
    // A null p leaves the plug as it is, so the call then serves as a plain query.
    if (p)
        sp->plug = p;
    return old;
}

void sshproxy_close(Socket *s)
{
    SshJumpHost *sp = of_sock(s);
    sk_addr_free(sp->addr);
    mem_free(sp->errmsg);
    if (sp->conf)
        conf_destroy(sp->conf);
    // The back end was given the log context at its start, so it goes first and the log context
    // after it. Either may be null when set-up stopped early.
    if (sp->backend)
        backend_free(sp->backend);
    if (sp->logctx)
        log_free(sp->logctx);
    if (sp->proxy_password)
        str_wipe_free(sp->proxy_password);
    bufchain_clear(&sp->ssh_to_socket);
    // Comes after the back end is freed, so that callbacks queued during that step are removed
    // too. One left behind would run on freed memory.
    delete_callbacks_for_context(sp);
    mem_free(sp);
}

// Returns the back end's send backlog, so the caller can hold back; sshproxy_sent later reports
// how it shrinks. Without a back end the data is dropped and 0 returned. The table also uses this
// for write_oob, so urgent data travels as ordinary bytes in order.
size_t sshproxy_write(Socket *s, const void *data, size_t len)
{
    SshJumpHost *sp = of_sock(s);
    if (!sp->backend)
        return 0;
    backend_send(sp->backend, static_cast<const char *>(data), len);
    return backend_sendbuffer(sp->backend);
}

void sshproxy_write_eof(Socket *s)
{
    SshJumpHost *sp = of_sock(s);
    if (sp->backend)
        backend_special(sp->backend, SS_EOF, 0);
}

void sshproxy_set_frozen(Socket *s, bool frozen)
{
    SshJumpHost *sp = of_sock(s);
    sp->frozen = frozen;
    // Freezing works at once, but delivery after a thaw goes through the callback queue, so that
    // the plug is not called back from inside its own call to the socket.
    if (!frozen)
        queue_toplevel_callback(sshproxy_unfreeze_cb, sp);
}

// new_sshproxy returns a socket even when set-up failed, so the caller must ask here to learn of
// it. Null means no error so far; the text belongs to the record and goes with it.
const char *sshproxy_socket_error(Socket *s)
{
    return of_sock(s)->errmsg;
}

SocketEndpointInfo *sshproxy_endpoint_info(Socket *, bool)
{
    return nullptr;
}

const SocketVtable sshproxy_sock_vt = {
    .plug = sshproxy_plug,
    .close = sshproxy_close,
    .write = sshproxy_write,
    .write_oob = sshproxy_write,
    .write_eof = sshproxy_write_eof,
    .set_frozen = sshproxy_set_frozen,
    .socket_error = sshproxy_socket_error,
    .endpoint_info = sshproxy_endpoint_info,
};

// ---- the LogPolicy of the inner session ----

void sshproxy_eventlog(LogPolicy *lp, const char *event)
{
    sshproxy_log(of_lp(lp), event);
}

int sshproxy_askappend(LogPolicy *lp, Filename *filename, LogPolicyAnswerFn callback, void *ctx)
{
    SshJumpHost *sp = of_lp(lp);
    // With an outer policy, the question and its callback are passed on as they are. Without one
    // there is nobody to ask, so the refusal is logged and 0 returned at once, with the callback
    // left uncalled.
    if (sp->clientlp)
        return lp_askappend(sp->clientlp, filename, callback, ctx);
    char *msg = str_printf("Log file \"%s\" already exists; logging cancelled",
                           filename->utf8path);
    sshproxy_log(sp, msg);
    mem_free(msg);
    return 0;
}

void sshproxy_logging_error(LogPolicy *lp, const char *event)
{
    SshJumpHost *sp = of_lp(lp);
    if (sp->clientlp) {
        lp_logging_error(sp->clientlp, event);
        return;
    }
    char *msg = str_printf("Logging error: %s", event);
    sshproxy_log(sp, msg);
    mem_free(msg);
}

bool sshproxy_lp_verbose(LogPolicy *)
{
    return false;
}

const LogPolicyVtable sshproxy_lp_vt = {
    .eventlog = sshproxy_eventlog,
    .askappend = sshproxy_askappend,
    .logging_error = sshproxy_logging_error,
    .verbose = sshproxy_lp_verbose,
};

// ---- the Seat of the inner session ----

size_t sshproxy_output(Seat *seat, bool is_stderr, const void *data, size_t len)
{
    SshJumpHost *sp = of_seat(seat);
    // The inner session's stderr text goes to the log and stays out of the buffer, because mixed
    // into the channel's bytes it would corrupt the protocol that the outer connection speaks over
    // them.
    if (is_stderr) {
        log_proxy_stderr(sp->plug, &sp->sock, &sp->psb, data, len);
    } else {
        // New data goes through the buffer even when the plug could take it directly, which keeps
        // it behind bytes that are still waiting.
        bufchain_add(&sp->ssh_to_socket, data, len);
        sshproxy_try_send(sp);
    }
    return bufchain_size(&sp->ssh_to_socket);
}

bool sshproxy_eof(Seat *seat)
{
    SshJumpHost *sp = of_seat(seat);
    sp->rcvd_eof_ssh_to_socket = true;
    // Passed on from the callback queue: the plug may close the socket when it hears of it.
    queue_toplevel_callback(sshproxy_try_send_cb, sp);
    return false;
}

void sshproxy_sent(Seat *seat, size_t new_sendbuffer)
{
    // Hands on the inner session's send backlog as if it were the socket's own, matching the size
    // that sshproxy_write returns.
    plug_sent(of_seat(seat)->plug, new_sendbuffer);
}

size_t sshproxy_banner(Seat *seat, const void *data, size_t len)
{
    SshJumpHost *sp = of_seat(seat);
    // Once the seat is returned, a banner is dropped and reported as no backlog.
    return sp->clientseat ? seat_banner(sp->clientseat, data, len) : 0;
}

SeatPromptResult sshproxy_get_userpass_input(Seat *seat, Prompts *p)
{
    SshJumpHost *sp = of_seat(seat);
    // The stored password answers just a lone prompt without echo, the shape of a password
    // question. A request with two prompts, or one with echo such as a user name, goes to the user
    // even while a password is stored.
    if (sp->proxy_password && p->n_prompts == 1 && !p->prompts[0]->echo) {
        prompt_set_result_text(p->prompts[0], sp->proxy_password);
        // Used once and wiped: if the server rejects it, the next prompt reaches the user instead
        // of the same password being sent again.
        str_wipe_free(sp->proxy_password);
        sp->proxy_password = nullptr;
        return seat_prompt_result(SPRK_ANSWERED);
    }
    if (sp->clientseat) {
        // A password given for the outer connection's own login must not answer these.
        p->main_login = false;
        return seat_get_userpass_input(sp->clientseat, p);
    }
    // Recorded as well as returned, so that the outer connection gives this as the reason for the
    // failure.
    sshproxy_record_error(sp, "Unable to provide interactive authentication requested by "
                              "proxy SSH connection");
    return prompt_result_abort_static(
        "Noninteractive SSH proxy cannot perform interactive authentication");
}

void sshproxy_notify_session_started(Seat *seat)
{
    SshJumpHost *sp = of_seat(seat);
    // The outer seat goes back before the plug hears of the connection, since the outer session
    // may then start its own prompts. From here on, questions of the inner session are met by the
    // fallback for a missing seat.
    sshproxy_return_seat(sp);
    sp->conn_established = true;
    plug_log(sp->plug, &sp->sock, PLUG_LOG_CONNECTED, sp->addr, sp->port, nullptr, 0);
}

void sshproxy_notify_remote_disconnect(Seat *seat)
{
    // Queued because the notice comes from inside the back end: reporting the close now could make
    // the plug close the socket and free that back end while it is still running.
    queue_toplevel_callback(sshproxy_check_close, of_seat(seat));
}

void sshproxy_connection_fatal(Seat *seat, const char *message)
{
    SshJumpHost *sp = of_seat(seat);
    // An error recorded earlier is closer to the cause and stays. Otherwise this one is stored
    // with a prefix that tells the user it was the jump host that failed, and the close is
    // reported from the callback queue, again to let the back end return first.
    if (sp->errmsg)
        return;
    char *msg = str_printf("fatal error in proxy SSH connection: %s", message);
    sshproxy_record_error(sp, msg);
    mem_free(msg);
    queue_toplevel_callback(sshproxy_report_close, sp);
}

void sshproxy_nonfatal(Seat *seat, const char *message)
{
    SshJumpHost *sp = of_seat(seat);
    // Shown to the user while the outer seat is borrowed; without it the message is dropped.
    if (sp->clientseat)
        seat_nonfatalf(sp->clientseat, "error in proxy SSH connection: %s", message);
}

char *sshproxy_get_ttymode(Seat *, const char *)
{
    return nullptr;
}

void sshproxy_set_busy_status(Seat *, int) {}

// The question's paragraphs, display lines and headings as lines, up to the batch-use text.
char *sshproxy_format_dialog_text(DialogText *text)
{
    strbuf *sb = strbuf_new();
    for (size_t i = 0; i < text->nitems; i++) {
        const DialogTextItem &item = text->items[i];
        // Items of other kinds add nothing. The DT_ABANDONED item is itself included, and the loop
        // ends after it, so what follows it for interactive use is left out.
        if (item.kind == DT_PARAGRAPH || item.kind == DT_EMPHASIS ||
            item.kind == DT_WARNING_HEADING || item.kind == DT_ABANDONED) {
            put_data(sb, item.text, std::strlen(item.text));
            put_byte(sb, '\n');
        }
        if (item.kind == DT_ABANDONED)
            break;
    }
    // Drops the line ends at the tail, since sshproxy_log adds its own: "A\nB\n" becomes "A\nB".
    // An empty result is left as it is.
    while (sb->len > 0 && sb->s[sb->len - 1] == '\n')
        sb->s[--sb->len] = '\0';
    return strbuf_release_text(sb);
}

// Where nobody can answer, the question's own wording becomes the recorded error, so the log and
// the failure message show what would have been asked.
SeatPromptResult sshproxy_refuse_question(SshJumpHost *sp, DialogText *text, const char *abort)
{
    char *lines = sshproxy_format_dialog_text(text);
    sshproxy_record_error(sp, lines);
    mem_free(lines);
    return prompt_result_abort_static(abort);
}

SeatPromptResult sshproxy_confirm_ssh_host_key(Seat *seat, const char *host, int port,
                                               const char *keytype, char *keystr,
                                               DialogText *text, int helpctx,
                                               SeatAnswerFn callback, void *ctx)
{
    SshJumpHost *sp = of_seat(seat);
    // The inner session's callback and ctx are passed on unchanged, so a later answer goes
    // straight to the inner session without passing through this record.
    if (sp->clientseat)
        return seat_confirm_ssh_host_key(sp->clientseat, host, port, keytype, keystr, text,
                                         helpctx, callback, ctx);
    return prompt_result_abort_static("Noninteractive SSH proxy cannot confirm host key");
}

SeatPromptResult sshproxy_confirm_weak_crypto_primitive(Seat *seat, DialogText *text,
                                                        SeatAnswerFn callback, void *ctx)
{
    SshJumpHost *sp = of_seat(seat);
    if (sp->clientseat)
        return seat_confirm_weak_crypto_primitive(sp->clientseat, text, callback, ctx);
    return sshproxy_refuse_question(
        sp, text, "Noninteractive SSH proxy cannot confirm weak crypto primitive");
}

SeatPromptResult sshproxy_confirm_weak_cached_hostkey(Seat *seat, DialogText *text,
                                                      SeatAnswerFn callback, void *ctx)
{
    SshJumpHost *sp = of_seat(seat);
    if (sp->clientseat)
        return seat_confirm_weak_cached_hostkey(sp->clientseat, text, callback, ctx);
    return sshproxy_refuse_question(
        sp, text, "Noninteractive SSH proxy cannot confirm weak cached host key");
}

const PromptDescriptions *sshproxy_prompt_descriptions(Seat *seat)
{
    SshJumpHost *sp = of_seat(seat);
    if (sp->clientseat)
        return seat_prompt_descriptions(sp->clientseat);
    return seat_default_prompt_descriptions(seat);
}

bool sshproxy_get_window_pixel_size(Seat *, int *, int *)
{
    return false;
}

bool sshproxy_get_cursor_position(Seat *, int *, int *)
{
    return false;
}

ByteSink *sshproxy_stripctrl_new(Seat *seat, ByteSink *next, int interaction_context)
{
    // Null without a borrowed seat, so the inner session has to cope with getting no filter.
    SshJumpHost *sp = of_seat(seat);
    return sp->clientseat ? seat_stripctrl_new(sp->clientseat, next, interaction_context)
                          : nullptr;
}

void sshproxy_set_trust_status(Seat *seat, bool trusted)
{
    SshJumpHost *sp = of_seat(seat);
    if (sp->clientseat)
        seat_set_trust_status(sp->clientseat, trusted);
}

bool sshproxy_can_set_trust_status(Seat *seat)
{
    SshJumpHost *sp = of_seat(seat);
    return sp->clientseat && seat_can_set_trust_status(sp->clientseat);
}

// Like the other questions about the user's terminal, this follows the borrowed seat, so the
// answer can change from true to false when the session starts and the seat goes back.
bool sshproxy_verbose(Seat *seat)
{
    SshJumpHost *sp = of_seat(seat);
    return sp->clientseat && seat_verbose(sp->clientseat);
}

bool sshproxy_interactive(Seat *seat)
{
    SshJumpHost *sp = of_seat(seat);
    return sp->clientseat && seat_interactive(sp->clientseat);
}

// The address of this table is also how sshproxy_depth_of recognises the seat of a jump host.
const SeatVtable sshproxy_seat_vt = {
    .output = sshproxy_output,
    .eof = sshproxy_eof,
    .sent = sshproxy_sent,
    .banner = sshproxy_banner,
    .get_userpass_input = sshproxy_get_userpass_input,
    .notify_session_started = sshproxy_notify_session_started,
    .notify_remote_exit = seat_default_nothing,
    .notify_remote_disconnect = sshproxy_notify_remote_disconnect,
    .connection_fatal = sshproxy_connection_fatal,
    .nonfatal = sshproxy_nonfatal,
    .update_specials_menu = seat_default_nothing,
    .get_ttymode = sshproxy_get_ttymode,
    .set_busy_status = sshproxy_set_busy_status,
    .confirm_ssh_host_key = sshproxy_confirm_ssh_host_key,
    .confirm_weak_crypto_primitive = sshproxy_confirm_weak_crypto_primitive,
    .confirm_weak_cached_hostkey = sshproxy_confirm_weak_cached_hostkey,
    .prompt_descriptions = sshproxy_prompt_descriptions,
    .is_utf8 = seat_default_false,
    .echoedit_update = seat_default_echoedit_update,
    .get_x_display = seat_default_get_x_display,
    .get_windowid = seat_default_get_windowid,
    .get_window_pixel_size = sshproxy_get_window_pixel_size,
    .stripctrl_new = sshproxy_stripctrl_new,
    .set_trust_status = sshproxy_set_trust_status,
    .can_set_trust_status = sshproxy_can_set_trust_status,
    .has_mixed_input_stream = seat_default_false,
    .verbose = sshproxy_verbose,
    .interactive = sshproxy_interactive,
    .get_cursor_position = sshproxy_get_cursor_position,
};

// ---- set-up ----

// How many jump hosts the connection asking through itr already runs through.
int sshproxy_depth_of(Interactor *itr)
{
    Seat *seat = itr ? interactor_get_seat(itr) : nullptr;
    if (seat && is_tempseat(seat))
        seat = tempseat_get_real(seat);
    // An ordinary window's seat, or none, gives 0, so the first jump host gets depth 1. A seat of
    // depth 8 leads to 9 in new_sshproxy, which is over the limit and refused.
    return seat && seat->vt == &sshproxy_seat_vt ? of_seat(seat)->depth : 0;
}

// The back ends that can carry a jump host.
const BackendVtable *sshproxy_backend_for(int protocol)
{
    const BackendInfo *info = backend_vt_from_proto(protocol);
    if (!info || !(info->flags & BACKEND_PROVIDES_NC_HOST))
        return nullptr;
    for (const BackendVtable *vt : {&ssh_backend, &sshconn_backend})
        if (vt->protocol == protocol) {
            // The session start notice is what returns the borrowed seat and marks the connection
            // as established. A back end without it would hold the outer seat until the close and
            // have each close treated as a failed set-up.
            VT_ASSERT(vt->flags & BACKEND_NOTIFIES_SESSION_START);
            return vt;
        }
    return nullptr;
}

// The inner configuration: a saved session named by ProxyHost, or the defaults with the
// proxy's host and port. Null with the error recorded when it cannot carry a jump host.
const BackendVtable *sshproxy_inner_conf(SshJumpHost *sp, Conf *clientconf)
{
    const char *proxyhost = conf_get_str(clientconf, CONF_ProxyHost);
    // ProxyHost is tried as the name of a saved session first, so a session with the same name as
    // a host takes precedence. Its own host, port and protocol then apply, and ProxyPort is not
    // used.
    if (SettingsReader *saved = open_settings_r(proxyhost)) {
        load_open_settings(saved, sp->conf);
        close_settings_r(saved);
        if (!conf_has_destination(sp->conf)) {
            char *msg = str_printf("saved session '%s' is not launchable", proxyhost);
            sshproxy_record_error(sp, msg);
            mem_free(msg);
            return nullptr;
        }
    } else {
        SettingsReader *defaults = open_settings_r(nullptr);
        load_open_settings(defaults, sp->conf);
        close_settings_r(defaults);
        // Set outright, because the default settings may name some other protocol, which would be
        // refused below.
        conf_set_int(sp->conf, CONF_Protocol, PROT_SSH);
        conf_set_str(sp->conf, CONF_HostName, proxyhost);
        conf_set_int(sp->conf, CONF_PortNumber, conf_get_int(clientconf, CONF_ProxyPort));
    }

    const char *user = conf_get_str(clientconf, CONF_ProxyUsername);
    // A proxy user name replaces the one from the saved session; an empty one leaves that in
    // place.
    if (*user)
        conf_set_str(sp->conf, CONF_UserName, user);
    const char *pass = conf_get_str(clientconf, CONF_ProxyPassword);
    // Kept beside the inner configuration, for sshproxy_get_userpass_input to offer at the first
    // fitting prompt.
    if (*pass)
        sp->proxy_password = str_dup(pass);

    const BackendVtable *vt = sshproxy_backend_for(conf_get_int(sp->conf, CONF_Protocol));
    if (!vt) {
        char *msg = str_printf("saved session '%s' is not an SSH session", proxyhost);
        sshproxy_record_error(sp, msg);
        mem_free(msg);
    }
    return vt;
}

// Only the main channel: no sharing, no forwarding of any kind.
void sshproxy_adjust_conf(SshJumpHost *sp, Conf *clientconf, const char *hostname, int port)
{
    Conf *conf = sp->conf;
    conf_set_bool(conf, CONF_ConnectionSharingUpstream, false);
    conf_set_bool(conf, CONF_X11Forward, false);
    conf_set_bool(conf, CONF_AgentFwd, false);
    // Index 0 is asked for on each round because a deletion moves the next key to the front: three
    // forwardings take three rounds, and the null on the fourth ends the loop.
    while (const char *key = conf_get_str_nth_subkey(conf, CONF_PortForwardings, 0))
        conf_del_str_str(conf, CONF_PortForwardings, key);
    conf_set_bool(conf, CONF_SshSimpleSession, true);

    int method = conf_get_int(clientconf, CONF_ProxyMethod);
    switch (method) {
    case PROXY_SSH_TCPIP:
        // The host name is passed on rather than sp->addr, so it is the jump host that resolves
        // it. A name known just on the far network therefore works.
        conf_set_str(conf, CONF_DirectTcpipHost, hostname);
        conf_set_int(conf, CONF_DirectTcpipPort, port);
        break;
    case PROXY_SSH_EXEC:
    case PROXY_SSH_SUBSYSTEM: {
        // The command names the destination only: no proxy credentials in it.
        Conf *censored = conf_copy(clientconf);
        // Blanked in a copy, because clientconf belongs to the caller and still needs its
        // credentials.
        conf_set_str(censored, CONF_ProxyUsername, "");
        conf_set_str(censored, CONF_ProxyPassword, "");
        unsigned flags = 0;
        char *cmd = format_telnet_command(sp->addr, port, censored, &flags);
        conf_destroy(censored);
        conf_set_str(conf, CONF_RemoteCommand, cmd);
        str_wipe_free(cmd);
        // A terminal on the far side could echo and translate characters, which would damage the
        // byte stream.
        conf_set_bool(conf, CONF_NoPTY, true);
        conf_set_bool(conf, CONF_RemoteCommandIsSubsystem, method == PROXY_SSH_SUBSYSTEM);
        break;
    }
    default:
        consistency_stop("ProxyMethod is not an SSH method");
    }
}

}  // namespace

// Hands back a Socket in every case and takes over addr. A set-up failure is recorded in the
// socket, for the caller to find through socket_error and then close as usual. Without clientitr
// the inner session runs with nobody to ask.
Socket *new_sshproxy(SockAddr *addr, const char *hostname, int port, bool, bool, bool nodelay,
                     bool, Plug *plug, Conf *clientconf, Interactor *clientitr)
{
    int depth = sshproxy_depth_of(clientitr) + 1;
    if (depth > SSHPROXY_MAX_DEPTH) {
        // No record exists yet that could own addr, so it is freed here.
        sk_addr_free(addr);
        return new_error_socket_fmt(plug, "too many nested SSH jump hosts (at most %d)",
                                    SSHPROXY_MAX_DEPTH);
    }

    SshJumpHost *sp = mem_new_array<SshJumpHost>(1);
    std::memset(static_cast<void *>(sp), 0, sizeof(*sp));
    sp->sock.vt = &sshproxy_sock_vt;
    sp->logpolicy.vt = &sshproxy_lp_vt;
    sp->seat.vt = &sshproxy_seat_vt;
    sp->plug = plug;
    sp->addr = addr;
    sp->port = port;
    sp->depth = depth;
    psb_init(&sp->psb);
    bufchain_init_empty(&sp->ssh_to_socket);

    sp->conf = conf_new();
    const BackendVtable *vt = sshproxy_inner_conf(sp, clientconf);
    // The record is complete enough for sshproxy_close: the back end and log context are still
    // null and are skipped there.
    if (!vt)
        return &sp->sock;
    sshproxy_adjust_conf(sp, clientconf, hostname, port);

    conf_canonicalise_host(sp->conf);
    sp->logctx = log_new(&sp->logpolicy, sp->conf);
    char *realhost = nullptr;
    char *err = backend_init(vt, &sp->seat, &sp->backend, sp->logctx, sp->conf,
                             conf_get_str(sp->conf, CONF_HostName),
                             conf_get_int(sp->conf, CONF_PortNumber), &realhost, nodelay,
                             conf_get_bool(sp->conf, CONF_TCPKeepalives));
    mem_free(realhost);
    if (err) {
        char *msg = str_printf("unable to open SSH proxy connection: %s", err);
        sshproxy_record_error(sp, msg);
        mem_free(msg);
        mem_free(err);
        return &sp->sock;
    }

    // Done after the back end has started, so the failure returns above have no seat to give back.
    // Taking the Ssh out of the back end relies on sshproxy_backend_for having chosen one of the
    // two SSH tables.
    if (clientitr) {
        ssh_interactor_of(ssh_from_backend(sp->backend))->parent = clientitr;
        sp->clientitr = clientitr;
        sp->clientlp = interactor_logpolicy(clientitr);
        sp->clientseat = interactor_borrow_seat(clientitr);
    }
    return &sp->sock;
}
