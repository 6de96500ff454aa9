// The main session channel: its set-up requests in order, the replies to them, the session's
// data, exit reports and special commands.
#include "ssh/mainchan.h"

#include <cstring>
#include <span>

#include "backends/pinger.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/x11.h"
#include "ssh/connection.h"
#include "ssh/ssh.h"
#include "ssh/x11fwd.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"

// Runs the client's main channel, from opening it to reporting how the session ended. mainchan_new
// opens the channel, and its confirmation sends the set-up requests one after another without
// waiting for replies. Replies carry no hint of what they answer, so mainchan_request_response
// matches them by order alone and must test the requests in the order they were sent. Once a shell
// or command has started, mainchan_ready lets user input flow. Server data goes to the seat, while
// special commands and size changes go out through the SshChannel.
enum MainChanType : int { MAINCHAN_SESSION, MAINCHAN_DIRECT_TCPIP };

// Allocated by mainchan_new and released through the vtable's free. The req_ fields describe
// requests still waiting for a reply.
struct mainchan {
    SshChannel *sc;
    // A private copy, so the environment list cannot change between sending the variables and
    // naming a refused one by its position.
    Conf *conf;
    PacketProtocolLayer *ppl;
    ConnectionLayer *cl;
    MainChanType type;
    bool is_simple;
    // The latest known size, used for the pty request and kept up to date by
    // mainchan_terminal_size.
    int term_width, term_height;
    // Set when the request goes out and cleared by its reply; a request that was never sent stays
    // false, so no reply is expected for it.
    bool req_x11, req_agent, req_pty;
    // Variables sent, replies received and refusals among them. Replies are outstanding while
    // n_env_replies is below n_req_env.
    int n_req_env, n_env_replies, n_env_fails;
    // At most one of these is set at a time, as the fallback is tried only after the primary has
    // failed.
    bool req_cmd_primary, req_cmd_fallback;
    // eof_pending remembers an EOF command given before the session was ready; eof_sent keeps a
    // second EOF from being written.
    bool eof_pending, eof_sent, got_pty, ready;
    // The part the connection layer sees. mainchan_of gets from its address back to the whole
    // structure, so it must stay embedded here and not become a pointer.
    Channel chan;
};

namespace {

// Declared ahead because mainchan_of compares against it, while the table itself needs the
// functions defined below.
extern const ChannelVtable mainchan_channelvt;
void mainchan_ready(mainchan *mc);
void mainchan_try_fallback_command(mainchan *mc);

mainchan *mainchan_of(Channel *chan)
{
    // The conversion below is valid only for a Channel embedded in a mainchan, which the vtable
    // pointer proves.
    VT_ASSERT(chan->vt == &mainchan_channelvt);
    return VT_CONTAINER_OF(chan, mainchan, chan);
}

void mainchan_free(Channel *chan)
{
    // Frees the settings copy and the structure. The layer pointers and sc are not released here.
    mainchan *mc = mainchan_of(chan);
    conf_destroy(mc->conf);
    mem_free(mc);
}

// Sends our own notices to the seat as stderr output, which keeps them apart from the session's
// standard output.
void print(mainchan *mc, const char *text)
{
    seat_output(mc->ppl->seat, true, text, std::strlen(text));
}

void mainchan_request_x11(mainchan *mc)
{
    char *err = nullptr;
    X11DisplayInfo *disp = x11_setup_display(conf_get_str(mc->conf, CONF_X11Display), mc->conf, &err);
    // Without a display no request is sent and req_x11 stays false, so the next reply is rightly
    // taken for the next request. The session goes on without X11.
    if (!disp) {
        log_event_fmt(mc->ppl->logctx, "X11 forwarding not enabled: unable to initialise X display: %s",
                      err);
        mem_free(err);
        return;
    }
    // The fake authorisation owns the display; type 0 (none) is made type 1.
    X11FakeAuth *auth = mc->cl->vt->add_x11_display(mc->cl, conf_get_int(mc->conf, CONF_X11AuthType),
                                                    disp);
    mc->sc->vt->request_x11_forwarding(mc->sc, true, auth->protoname, auth->datastring,
                                       disp->screen_number, false);
    mc->req_x11 = true;
}

// Sends X11, agent, pty, environment and command requests, in that order.
// mainchan_request_response tests for them in the same order, so a request that is added or moved
// here must be added or moved there too.
void mainchan_open_confirmation(Channel *chan)
{
    mainchan *mc = mainchan_of(chan);
    PacketProtocolLayer *ppl = mc->ppl;
    seat_update_specials_menu(ppl->seat);
    log_event(ppl->logctx, "Opened main channel");
    seat_notify_session_started(ppl->seat);
    if (mc->is_simple)
        mc->sc->vt->hint_channel_is_simple(mc->sc);

    // A direct TCP connection has no pty, shell or set-up requests. Echo and line editing are done
    // locally, and the session is ready at once because no reply will come.
    if (mc->type == MAINCHAN_DIRECT_TCPIP) {
        mc->cl->vt->set_ldisc_option(mc->cl, LD_ECHO, true);
        mc->cl->vt->set_ldisc_option(mc->cl, LD_EDIT, true);
        mainchan_ready(mc);
        return;
    }

    if (conf_get_bool(mc->conf, CONF_X11Forward))
        mainchan_request_x11(mc);
    if (mc->cl->vt->agent_forwarding_permitted(mc->cl)) {
        mc->sc->vt->request_agent_forwarding(mc->sc, true);
        mc->req_agent = true;
    }
    if (!conf_get_bool(mc->conf, CONF_NoPTY)) {
        mc->sc->vt->request_pty(mc->sc, true, mc->conf, mc->term_width, mc->term_height);
        mc->req_pty = true;
    }
    const char *key = nullptr;
    // Starts with a null key and passes the last key back in to get the next one. This order is
    // also the one in which the replies are matched to names.
    for (const char *val = conf_get_str_next_subkey(mc->conf, CONF_Environment, nullptr, &key);
         val; val = conf_get_str_next_subkey(mc->conf, CONF_Environment, key, &key)) {
        mc->sc->vt->send_env_var(mc->sc, true, key, val);
        mc->n_req_env++;
    }
    if (mc->n_req_env)
        log_event_fmt(ppl->logctx, "Sent %d environment variables", mc->n_req_env);

    const char *cmd = conf_get_str_ambi(mc->conf, CONF_RemoteCommand, nullptr);
    // Only start_subsystem reports whether it could send its request. If it could not, no reply
    // will come, so the fallback is started right away instead of from the reply handler.
    bool sent = true;
    if (conf_get_bool(mc->conf, CONF_RemoteCommandIsSubsystem))
        sent = mc->sc->vt->start_subsystem(mc->sc, true, cmd);
    else if (*cmd)
        mc->sc->vt->start_command(mc->sc, true, cmd);
    else
        mc->sc->vt->start_shell(mc->sc, true);
    if (sent) {
        mc->req_cmd_primary = true;
    } else {
        mainchan_try_fallback_command(mc);
    }
}

// Ends our side on the user's request, without asking the seat. Input is switched off because
// nothing may follow the EOF on the channel.
void mainchan_send_eof_now(mainchan *mc)
{
    mc->eof_sent = true;
    mc->sc->vt->write_eof(mc->sc);
    mc->cl->vt->set_wants_user_input(mc->cl, false);
}

void mainchan_open_failure(Channel *chan, const char *errtext)
{
    mainchan *mc = mainchan_of(chan);
    // Nothing can run without the main channel, so the whole connection is ended and not just this
    // channel.
    ssh_fail_local_later(mc->ppl->ssh, "Server refused to open main channel: %s", errtext);
}

size_t mainchan_send(Channel *chan, bool is_stderr, const void *data, size_t len)
{
    mainchan *mc = mainchan_of(chan);
    return seat_output(mc->ppl->seat, is_stderr, data, len);
}

void mainchan_send_eof(Channel *chan)
{
    mainchan *mc = mainchan_of(chan);
    // The server's EOF is answered with ours if the seat agrees or if there is a pty, where both
    // directions end together. The seat is asked before the pty is looked at, so it hears of the
    // EOF in both cases, but not once ours has already been sent.
    if (!mc->eof_sent && (seat_eof(mc->ppl->seat) || mc->got_pty)) {
        mc->sc->vt->write_eof(mc->sc);
        log_event(mc->ppl->logctx, "Sent EOF message");
        mc->eof_sent = true;
        mc->cl->vt->set_wants_user_input(mc->cl, false);
    }
}

void mainchan_set_input_wanted(Channel *chan, bool wanted)
{
    mainchan *mc = mainchan_of(chan);
    mc->cl->vt->set_wants_user_input(mc->cl, wanted);
}

char *mainchan_log_close_msg(Channel *)
{
    return str_dup("Main session channel closed");
}

bool mainchan_rcvd_exit_status(Channel *chan, int status)
{
    mainchan *mc = mainchan_of(chan);
    ssh_set_exit_code(mc->ppl->ssh, status);
    log_event_fmt(mc->ppl->logctx, "Session sent command exit status %d", status);
    return true;
}

// Puts the optional parts in brackets: "signal 9" with a core dump and the message "oops" gives
// "Session exited on signal 9 (core dumped) (oops)". An empty message leaves out its brackets; msg
// must not be null.
void log_exit_signal(mainchan *mc, const char *sigdesc, bool core_dumped, const char *msg)
{
    bool has_msg = *msg != '\0';
    log_event_fmt(mc->ppl->logctx, "Session exited on %s%s%s%.*s%s", sigdesc,
                  core_dumped ? " (core dumped)" : "", has_msg ? " (" : "",
                  static_cast<int>(std::strlen(msg)), msg, has_msg ? ")" : "");
}

bool mainchan_rcvd_exit_signal(Channel *chan, const char *signame, bool core_dumped,
                               const char *msg)
{
    mainchan *mc = mainchan_of(chan);
    // The name is not turned into a number here, so the exit code is the bare 128.
    ssh_set_exit_code(mc->ppl->ssh, 128);
    char *desc = str_printf("unrecognised signal \"%.*s\"", static_cast<int>(std::strlen(signame)),
                            signame);
    log_exit_signal(mc, desc, core_dumped, msg);
    mem_free(desc);
    return true;
}

bool mainchan_rcvd_exit_signal_numeric(Channel *chan, int signum, bool core_dumped,
                                       const char *msg)
{
    mainchan *mc = mainchan_of(chan);
    // Follows the shell convention of 128 plus the signal number, so signal 9 gives 137.
    ssh_set_exit_code(mc->ppl->ssh, 128 + signum);
    char *desc = str_printf("signal %d", signum);
    log_exit_signal(mc, desc, core_dumped, msg);
    mem_free(desc);
    return true;
}

// Handles exactly one reply per call, for the oldest request still outstanding. With a pty, two
// variables and a shell requested, the first reply goes to the pty, the next two to the variables
// and the fourth to the shell. Each branch must return, or one reply would be used up by two
// requests. With nothing outstanding the reply has no effect.
void mainchan_request_response(Channel *chan, bool success)
{
    mainchan *mc = mainchan_of(chan);
    PacketProtocolLayer *ppl = mc->ppl;
    LogContext *logctx = ppl->logctx;

    if (mc->req_x11) {
        mc->req_x11 = false;
        if (success) {
            log_event(logctx, "X11 forwarding enabled");
            mc->cl->vt->enable_x_fwd(mc->cl);
        } else {
            log_event(logctx, "X11 forwarding refused");
        }
        return;
    }
    if (mc->req_agent) {
        mc->req_agent = false;
        log_event(logctx, success ? "Agent forwarding enabled" : "Agent forwarding refused");
        return;
    }
    if (mc->req_pty) {
        mc->req_pty = false;
        if (success) {
            log_event(logctx, "Allocated pty");
            mc->got_pty = true;
        } else {
            log_event(logctx, "Server refused to allocate pty");
            print(mc, "Server refused to allocate pty\r\n");
            // With no remote terminal to echo and edit the input, this is done locally.
            mc->cl->vt->set_ldisc_option(mc->cl, LD_ECHO, true);
            mc->cl->vt->set_ldisc_option(mc->cl, LD_EDIT, true);
        }
        return;
    }
    if (mc->n_env_replies < mc->n_req_env) {
        // The count of earlier replies is also the position of this variable, since they were sent
        // in configuration order.
        int j = mc->n_env_replies++;
        if (!success) {
            log_event_fmt(logctx, "Server refused to set environment variable %s",
                          conf_get_str_nth_subkey(mc->conf, CONF_Environment, j));
            mc->n_env_fails++;
        }
        // The summary waits for the last reply. With three variables and one refused, the refusal
        // is logged by name and the user sees that not all were set.
        if (mc->n_env_replies == mc->n_req_env) {
            if (mc->n_env_fails == 0) {
                log_event(logctx, "All environment variables successfully set");
            } else if (mc->n_env_fails == mc->n_req_env) {
                log_event(logctx, "All environment variables refused");
                print(mc, "Server refused to set environment variables\r\n");
            } else {
                print(mc, "Server refused to set all environment variables\r\n");
            }
        }
        return;
    }
    if (mc->req_cmd_primary) {
        mc->req_cmd_primary = false;
        if (success) {
            log_event(logctx, "Started a shell/command");
            // This is where user input is first let through for an ordinary session.
            mainchan_ready(mc);
        } else if (*conf_get_str_ambi(mc->conf, CONF_FallbackRemoteCommand, nullptr)) {
            log_event(logctx, "Primary command failed; attempting fallback");
            mainchan_try_fallback_command(mc);
        } else {
            // With no fallback configured, a refused command leaves nothing to run, so the
            // connection is ended.
            ssh_fail_local_later(ppl->ssh, "Server refused to start a shell/command");
        }
        return;
    }
    if (mc->req_cmd_fallback) {
        mc->req_cmd_fallback = false;
        if (success) {
            log_event(logctx, "Started a shell/command");
            // Lets the rest of the connection know that the fallback and not the primary command
            // is running.
            ssh_got_fallback_cmd(ppl->ssh);
            mainchan_ready(mc);
        } else {
            ssh_fail_local_later(ppl->ssh, "Server refused to start a shell/command");
        }
    }
}

// One template serves all the slots it fills, as its parameters are deduced from each slot's
// function type.
template <class... A>
bool refuse(Channel *, A...)
{
    return false;
}

// The slots set to refuse are requests a client makes of a server, such as starting a shell or
// setting a variable. On this channel we are the client, so the answer is false.
const ChannelVtable mainchan_channelvt = {
    .free = mainchan_free,
    .open_confirmation = mainchan_open_confirmation,
    .open_failed = mainchan_open_failure,
    .send = mainchan_send,
    .send_eof = mainchan_send_eof,
    .set_input_wanted = mainchan_set_input_wanted,
    .log_close_msg = mainchan_log_close_msg,
    .want_close = chan_default_want_close,
    .rcvd_exit_status = mainchan_rcvd_exit_status,
    .rcvd_exit_signal = mainchan_rcvd_exit_signal,
    .rcvd_exit_signal_numeric = mainchan_rcvd_exit_signal_numeric,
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
    .request_response = mainchan_request_response,
};

// One row serves both the menu and the command: mainchan_get_specials offers the code with the
// menu text, and mainchan_special_cmd looks the code up again to find the name to send.
struct SignalSpecial {
    int code;
    // As sent to the server, without the SIG prefix that the log message adds.
    const char *name;
    const char *menu;
};

// Row order decides the menu position, so moving a row across the fifth place moves it between the
// menu and the submenu.
constexpr SignalSpecial signal_specials[] = {
    {SS_SIGINT, "INT", "SIGINT (Interrupt)"},   {SS_SIGTERM, "TERM", "SIGTERM (Terminate)"},
    {SS_SIGKILL, "KILL", "SIGKILL (Kill)"},     {SS_SIGQUIT, "QUIT", "SIGQUIT (Quit)"},
    {SS_SIGHUP, "HUP", "SIGHUP (Hangup)"},      {SS_SIGABRT, "ABRT", "SIGABRT"},
    {SS_SIGALRM, "ALRM", "SIGALRM"},            {SS_SIGFPE, "FPE", "SIGFPE"},
    {SS_SIGILL, "ILL", "SIGILL"},               {SS_SIGPIPE, "PIPE", "SIGPIPE"},
    {SS_SIGSEGV, "SEGV", "SIGSEGV"},            {SS_SIGUSR1, "USR1", "SIGUSR1"},
    {SS_SIGUSR2, "USR2", "SIGUSR2"},
};

// The first five signals stand in the menu itself, the rest in a submenu.
constexpr int main_menu_signals = 5;

void connection_process_soon(void *vctx)
{
    PacketProtocolLayer *ppl = static_cast<PacketProtocolLayer *>(vctx);
    // Queued instead of run directly, so the layer does its work after the current call has
    // returned; repeated requests before then count as one.
    queue_idempotent_callback(&ppl->ic_process_queue);
}

// Reached when the shell, command or fallback has started, or at once for a direct TCP connection.
// Input is enabled and the layer told of it before a delayed EOF is sent, so that what was typed
// earlier goes ahead of the EOF.
void mainchan_ready(mainchan *mc)
{
    mc->ready = true;
    mc->cl->vt->set_wants_user_input(mc->cl, true);
    mc->cl->vt->got_user_input(mc->cl);
    if (mc->eof_pending && !mc->eof_sent) {
        mc->eof_pending = false;
        mainchan_send_eof_now(mc);
    }
    ssh_notify_echoedit(mc->ppl->ssh);
    connection_process_soon(mc->ppl);
}

// Called after the primary request was refused or could not be sent. req_cmd_primary must be false
// by then, or the reply to the fallback would be taken for the primary's.
void mainchan_try_fallback_command(mainchan *mc)
{
    const char *cmd = conf_get_str_ambi(mc->conf, CONF_FallbackRemoteCommand, nullptr);
    if (conf_get_bool(mc->conf, CONF_FallbackCommandIsSubsystem))
        mc->sc->vt->start_subsystem(mc->sc, true, cmd);
    else
        mc->sc->vt->start_command(mc->sc, true, cmd);
    mc->req_cmd_fallback = true;
}

}  // namespace

// Returns the embedded Channel, or null when no shell is wanted; in that case sc_out is not
// written, so callers must test the result first. The channel is only being opened here, and the
// set-up waits for the confirmation.
Channel *mainchan_new(PacketProtocolLayer *ppl, ConnectionLayer *cl, Conf *conf, int term_width,
                      int term_height, bool is_simple, SshChannel **sc_out)
{
    if (conf_get_bool(conf, CONF_SshNoShell))
        return nullptr;
    mainchan *mc = mem_new_array<mainchan>(1);
    // Starts the flags and counters at zero, so no reply is expected until a request has been
    // sent.
    std::memset(static_cast<void *>(mc), 0, sizeof(*mc));
    mc->ppl = ppl;
    mc->cl = cl;
    mc->conf = conf_copy(conf);
    mc->term_width = term_width;
    mc->term_height = term_height;
    mc->is_simple = is_simple;
    // Must be set before the open calls below, which hand this channel to the connection layer.
    mc->chan.vt = &mainchan_channelvt;
    mc->chan.initial_fixed_window_size = 0;
    const char *host = conf_get_str(mc->conf, CONF_DirectTcpipHost);
    // A configured host turns the main channel into a direct TCP connection instead of a session.
    if (*host) {
        mc->sc = cl->vt->open_for_forwarding(cl, host, conf_get_int(mc->conf, CONF_DirectTcpipPort),
                                             "main channel", nullptr, &mc->chan);
        mc->type = MAINCHAN_DIRECT_TCPIP;
    } else {
        mc->sc = cl->vt->session_open(cl, &mc->chan);
        mc->type = MAINCHAN_SESSION;
    }
    if (sc_out)
        *sc_out = mc->sc;
    return &mc->chan;
}

void mainchan_get_specials(Channel *chan, SpecialAddFn add, void *ctx)
{
    // Called just for its check that the channel is of this kind; the menu is the same in all
    // states.
    mainchan_of(chan);
    add(ctx, "Break", SS_BRK, 0);
    for (int i = 0; i < main_menu_signals; i++)
        add(ctx, signal_specials[i].menu, signal_specials[i].code, 0);
    // The other eight signals follow as a submenu, which the SS_EXITMENU entry closes.
    add(ctx, "More signals", SS_SUBMENU, 0);
    for (const SignalSpecial &sig : std::span(signal_specials).subspan(main_menu_signals))
        add(ctx, sig.menu, sig.code, 0);
    add(ctx, nullptr, SS_EXITMENU, 0);
}

// The numeric argument is not used, and codes that match nothing here are ignored.
void mainchan_special_cmd(Channel *chan, int code, int)
{
    mainchan *mc = mainchan_of(chan);
    if (code == SS_BRK) {
        // Sent without asking for a reply, as are the signals below. A reply would upset the order
        // matching if set-up requests were still waiting.
        mc->sc->vt->send_serial_break(mc->sc, false, 0);
        return;
    }
    if (code == SS_EOF) {
        // Before the session is ready the EOF is only noted, and mainchan_ready sends it. Later it
        // goes out at once, unless one has already been sent.
        if (!mc->ready)
            mc->eof_pending = true;
        else if (!mc->eof_sent)
            mainchan_send_eof_now(mc);
        return;
    }
    for (const SignalSpecial &sig : signal_specials) {
        if (sig.code == code) {
            mc->sc->vt->send_signal(mc->sc, false, sig.name);
            log_event_fmt(mc->ppl->logctx, "Sent signal SIG%s", sig.name);
            return;
        }
    }
}

void mainchan_terminal_size(Channel *chan, int width, int height)
{
    mainchan *mc = mainchan_of(chan);
    // Stored even when nothing is sent, so a size that changes before the channel is confirmed
    // ends up in the pty request.
    mc->term_width = width;
    mc->term_height = height;
    // A pty that has been requested but not yet confirmed counts too, because its request already
    // went out with the older size. After a refusal both flags are false and nothing is sent.
    if (mc->req_pty || mc->got_pty)
        mc->sc->vt->send_terminal_size_change(mc->sc, width, height);
}
