// The Rlogin back end: start-up string from a privileged port, the user-name prompt, and the
// window-size messages the server asks for.
#include <climits>
#include <cstring>

#include "backends/backend_common.h"
#include "ldisc/ldisc.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/interactor.h"
#include "proxy/network.h"
#include "settings/settings_conf.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/prompts.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tempseat.h"

namespace {

// State of one Rlogin connection. It passes from the connected event through an optional user-name
// prompt to the start-up message, after which data flows both ways. plug, backend and interactor
// are embedded so that the callbacks can find this struct from them.
struct Rlogin {
    Socket *s;
    bool closed_on_error;
    size_t bufsize;
    bool session_started;
    // True until the first ordinary data arrives; rl_receive uses it to drop the server's leading
    // zero byte.
    bool firstbyte;
    // Set once the server has asked for the window size. Until then rlogin_size just remembers the
    // values.
    bool cansize;
    int term_width, term_height;
    Seat *seat;
    LogContext *logctx;
    Ldisc *ldisc;
    char *description;
    Conf *conf;
    // Non-null while the user name is being asked for, and rlogin_sendok refuses input during that
    // time.
    Prompts *prompt;
    Plug plug;
    Backend backend;
    Interactor interactor;
};

Rlogin *rl_of(Backend *be) { return VT_CONTAINER_OF(be, Rlogin, backend); }

void rlogin_size(Backend *be, int width, int height);

// Ends the user-name stage. Either kind of abort closes the socket; an answer sends the start-up
// message, unless the connection closed while the prompt was waiting. In each case the prompt is
// freed and the line discipline looks at sendok again.
void rlogin_startup(Rlogin *rl, SeatPromptResult spr, const char *user)
{
    if (spr.kind == SPRK_USER_ABORT) {
        if (rl->s) {
            sk_close(rl->s);
            rl->s = nullptr;
        }
        seat_notify_remote_exit(rl->seat);
    } else if (spr.kind == SPRK_SW_ABORT) {
        if (rl->s) {
            sk_close(rl->s);
            rl->s = nullptr;
        }
        char *err = prompt_result_error_text(spr);
        seat_connection_fatalf(rl->seat, "%s", err);
        mem_free(err);
    } else if (rl->s) {
        StrbufPtr msg(strbuf_new());
        // The Rlogin start-up message is a zero byte followed by three zero-terminated strings:
        // the local user name, the remote user name, and the terminal type with its speed.
        put_byte(msg.get(), 0);
        put_cstring(msg.get(), conf_get_str(rl->conf, CONF_LocalUserName));
        put_cstring(msg.get(), user);
        put_data(msg.get(), conf_get_str(rl->conf, CONF_TerminalType),
                 std::strlen(conf_get_str(rl->conf, CONF_TerminalType)));
        put_byte(msg.get(), '/');
        const char *speed = conf_get_str(rl->conf, CONF_TerminalSpeed);
        // Takes just the leading digits of the speed setting: with type "xterm" and speed
        // "38400,38400" the last string is "xterm/38400".
        put_data(msg.get(), speed, std::strspn(speed, "0123456789"));
        put_byte(msg.get(), 0);
        rl->bufsize = sk_write(rl->s, msg->s, msg->len);
    }
    if (rl->prompt)
        prompts_free(rl->prompt);
    rl->prompt = nullptr;
    // Must come after prompt is cleared, because rlogin_sendok is false as long as a prompt
    // exists.
    if (rl->ldisc)
        ldisc_check_sendok(rl->ldisc);
}

// Called directly by rl_log and registered as the prompt's callback. A pending result leaves the
// prompt in place, and the callback starts again from the top. If the prompt has gone in the
// meantime there is nothing to do.
void rlogin_try_username(void *ctx)
{
    Rlogin *rl = static_cast<Rlogin *>(ctx);
    if (!rl->prompt)
        return;
    Seat *seat = interactor_announce(&rl->interactor);
    SeatPromptResult spr = seat_get_userpass_input(seat, rl->prompt);
    if (spr.kind == SPRK_PENDING)
        return;
    seat_set_trust_status(rl->seat, false);
    // A copy of its own, because rlogin_startup frees the prompt before the name is wiped here.
    char *user = prompt_result_copy(rl->prompt->prompts[0]);
    rlogin_startup(rl, spr, user);
    str_wipe_free(user);
}

// Passes the event on for logging, and on the connected event starts the login. A user name found
// in the settings goes straight to rlogin_startup with a ready-made answered result; otherwise a
// prompt is built and tried at once.
void rl_log(Plug *p, Socket *s, int type, SockAddr *addr, int port, const char *text, int code)
{
    Rlogin *rl = VT_CONTAINER_OF(p, Rlogin, plug);
    backend_socket_log(rl->seat, rl->logctx, s, type, addr, port, text, code, rl->conf,
                       rl->session_started);
    if (type != PLUG_LOG_CONNECTED)
        return;
    rl->session_started = true;
    if (char *user = get_remote_username(rl->conf)) {
        seat_set_trust_status(rl->seat, false);
        rlogin_startup(rl, seat_prompt_result(SPRK_ANSWERED), user);
        mem_free(user);
        return;
    }
    Prompts *pr = prompts_new();
    pr->for_server = true;
    pr->name = str_dup("Rlogin login name");
    pr->show_name = false;
    prompts_add(pr, str_dup("rlogin username: "), true);
    pr->callback = rlogin_try_username;
    pr->callback_ctx = rl;
    // Gives the prompt the address of our pointer to it, so this field must stay where it is while
    // the prompt exists.
    pr->owner_link = &rl->prompt;
    rl->prompt = pr;
    rlogin_try_username(rl);
}

// Closes both directions at once, with no half-open state as in the raw back end. The socket is
// cleared before the report so that the seat finds the connection closed.
void rl_closing(Plug *p, int type, const char *text)
{
    Rlogin *rl = VT_CONTAINER_OF(p, Rlogin, plug);
    bool was_open = rl->s != nullptr;
    if (was_open) {
        sk_close(rl->s);
        rl->s = nullptr;
        // A close without a text leaves the flag alone, and rlogin_exitcode then gives 0.
        if (text)
            rl->closed_on_error = true;
    }
    backend_closing_report(rl->seat, rl->logctx, was_open, type, text);
}

void rl_receive(Plug *p, int urgent, const char *data, size_t len)
{
    Rlogin *rl = VT_CONTAINER_OF(p, Rlogin, plug);
    // rlogin_init opens the socket with oobinline false. Data marked with urgent 2 is treated as
    // control bytes and is not shown.
    if (urgent == 2) {
        for (size_t i = 0; i < len; i++) {
            // In the Rlogin protocol 0x80 asks for the window size. The stored size is sent right
            // away, and later changes follow through rlogin_size; other control bytes are skipped.
            if (static_cast<unsigned char>(data[i]) == 0x80) {
                rl->cansize = true;
                rlogin_size(&rl->backend, rl->term_width, rl->term_height);
            }
        }
        return;
    }
    // The server answers the start-up message with a zero byte, which is not terminal output. A
    // first block of "\0Hi" shows "Hi", while a first block without the zero is shown whole.
    if (rl->firstbyte && len) {
        rl->firstbyte = false;
        if (data[0] == '\0') {
            data++;
            len--;
        }
    }
    // Empty input, or a block that held just the zero byte, has nothing left to show.
    if (!len)
        return;
    size_t backlog = seat_output(rl->seat, false, data, len);
    backend_throttle(rl->s, backlog);
}

void rl_sent(Plug *p, size_t bufsize)
{
    Rlogin *rl = VT_CONTAINER_OF(p, Rlogin, plug);
    rl->bufsize = bufsize;
    seat_sent(rl->seat, bufsize);
}

const PlugVtable rlogin_plugvt = {
    .log = rl_log,
    .closing = rl_closing,
    .receive = rl_receive,
    .sent = rl_sent,
};

char *rl_description(Interactor *itr)
{
    return str_dup(VT_CONTAINER_OF(itr, Rlogin, interactor)->description);
}
LogPolicy *rl_logpolicy(Interactor *itr)
{
    return log_get_policy(VT_CONTAINER_OF(itr, Rlogin, interactor)->logctx);
}
Seat *rl_get_seat(Interactor *itr) { return VT_CONTAINER_OF(itr, Rlogin, interactor)->seat; }
// The seat can be exchanged through this call, which is why rlogin_free checks for a temporary
// one.
void rl_set_seat(Interactor *itr, Seat *seat) { VT_CONTAINER_OF(itr, Rlogin, interactor)->seat = seat; }

const InteractorVtable rlogin_interactorvt = {
    .description = rl_description,
    .logpolicy = rl_logpolicy,
    .get_seat = rl_get_seat,
    .set_seat = rl_set_seat,
};

// Also used by rlogin_init when opening fails; the socket and the prompt may then still be null.
void rlogin_free(Backend *be)
{
    Rlogin *rl = rl_of(be);
    if (is_tempseat(rl->seat))
        tempseat_free(rl->seat);
    if (rl->prompt)
        prompts_free(rl->prompt);
    if (rl->s)
        sk_close(rl->s);
    // Callbacks still queued for rl would run on freed memory, so they are removed first.
    delete_callbacks_for_context(rl);
    conf_destroy(rl->conf);
    mem_free(rl->description);
    mem_free(rl);
}

// Opens from a privileged local port, as Rlogin servers expect, with 513 as the default remote
// port. The terminal size is only stored here, since it may not be sent before the server asks.
char *rlogin_init(const BackendVtable *vt, Seat *seat, Backend **out, LogContext *logctx,
                  Conf *conf, const char *host, int port, char **canonical_host, bool nodelay,
                  bool keepalive)
{
    if (port < 0)
        port = 513;
    Rlogin *rl = mem_new_array<Rlogin>(1);
    *rl = Rlogin{};
    rl->plug.vt = &rlogin_plugvt;
    rl->backend.vt = vt;
    rl->interactor.vt = &rlogin_interactorvt;
    rl->seat = seat;
    rl->logctx = logctx;
    rl->conf = conf_copy(conf);
    rl->term_width = conf_get_int(conf, CONF_TermWidth);
    rl->term_height = conf_get_int(conf, CONF_TermHeight);
    rl->firstbyte = true;
    rl->description = connection_description(vt, host, port);
    *out = &rl->backend;

    if (char *err = backend_open_connection(host, port, rl->conf, logctx, "rlogin connection",
                                            true, false, nodelay, keepalive, &rl->plug,
                                            &rl->interactor, &rl->s)) {
        rlogin_free(&rl->backend);
        *out = nullptr;
        return err;
    }
    *canonical_host = backend_reported_host(rl->conf, host);
    return nullptr;
}

void rlogin_reconfig(Backend *, Conf *) {}

void rlogin_send(Backend *be, const char *data, size_t len)
{
    Rlogin *rl = rl_of(be);
    if (rl->s)
        rl->bufsize = sk_write(rl->s, data, len);
}

size_t rlogin_sendbuffer(Backend *be) { return rl_of(be)->bufsize; }

// Stores the size first, so that a request arriving later is answered with the latest values.
void rlogin_size(Backend *be, int width, int height)
{
    Rlogin *rl = rl_of(be);
    rl->term_width = width;
    rl->term_height = height;
    if (!rl->s || !rl->cansize)
        return;
    // The message is twelve bytes: two 0xFF, "ss", then rows, columns and two pixel sizes as
    // 16-bit numbers, high byte first. For 80 by 24 the rows are 00 18 and the columns 00 50 in
    // hex; the pixel sizes stay zero.
    unsigned char b[12] = {0xFF, 0xFF, 's', 's'};
    b[4] = static_cast<unsigned char>(height >> 8);
    b[5] = static_cast<unsigned char>(height);
    b[6] = static_cast<unsigned char>(width >> 8);
    b[7] = static_cast<unsigned char>(width);
    rl->bufsize = sk_write(rl->s, b, sizeof b);
}

void rlogin_special(Backend *, int, int) {}
const SessionSpecial *rlogin_get_specials(Backend *) { return nullptr; }
bool rlogin_connected(Backend *be) { return rl_of(be)->s != nullptr; }

int rlogin_exitcode(Backend *be)
{
    Rlogin *rl = rl_of(be);
    if (rl->s)
        return -1;
    return rl->closed_on_error ? INT_MAX : 0;
}

// The start-up message has to precede typed data, so input waits for both the connection and the
// end of the prompt.
bool rlogin_sendok(Backend *be)
{
    Rlogin *rl = rl_of(be);
    return rl->session_started && !rl->prompt;
}

bool rlogin_ldisc_option_state(Backend *, int) { return false; }
void rlogin_provide_ldisc(Backend *be, Ldisc *ldisc) { rl_of(be)->ldisc = ldisc; }
void rlogin_unthrottle(Backend *be, size_t backlog) { backend_throttle(rl_of(be)->s, backlog); }
int rlogin_cfg_info(Backend *) { return 0; }

}  // namespace

const BackendVtable rlogin_backend = {
    .init = rlogin_init,
    .free = rlogin_free,
    .reconfig = rlogin_reconfig,
    .send = rlogin_send,
    .sendbuffer = rlogin_sendbuffer,
    .size = rlogin_size,
    .special = rlogin_special,
    .get_specials = rlogin_get_specials,
    .connected = rlogin_connected,
    .exitcode = rlogin_exitcode,
    .sendok = rlogin_sendok,
    .ldisc_option_state = rlogin_ldisc_option_state,
    .provide_ldisc = rlogin_provide_ldisc,
    .unthrottle = rlogin_unthrottle,
    .cfg_info = rlogin_cfg_info,
    BACKEND_INFO_DATA(backend_info_rlogin),
};
