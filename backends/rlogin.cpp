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

namespace {

struct Rlogin {
    NetConn conn;
    bool firstbyte;
    bool cansize;
    int term_width, term_height;
    Prompts *prompt;
    Plug plug;
    Backend backend;
};

Rlogin *rl_of(Backend *be) { return VT_CONTAINER_OF(be, Rlogin, backend); }

void rlogin_size(Backend *be, int width, int height);

void rlogin_startup(Rlogin *rl, SeatPromptResult spr, const char *user)
{
    if (spr.kind == SPRK_USER_ABORT) {
        if (rl->conn.s) {
            sk_close(rl->conn.s);
            rl->conn.s = nullptr;
        }
        seat_notify_remote_exit(rl->conn.seat);
    } else if (spr.kind == SPRK_SW_ABORT) {
        if (rl->conn.s) {
            sk_close(rl->conn.s);
            rl->conn.s = nullptr;
        }
        char *err = prompt_result_error_text(spr);
        seat_connection_fatalf(rl->conn.seat, "%s", err);
        mem_free(err);
    } else if (rl->conn.s) {
        StrbufPtr msg(strbuf_new());
        put_byte(msg.get(), 0);
        put_cstring(msg.get(), conf_get_str(rl->conn.conf, CONF_LocalUserName));
        put_cstring(msg.get(), user);
        put_data(msg.get(), conf_get_str(rl->conn.conf, CONF_TerminalType),
                 std::strlen(conf_get_str(rl->conn.conf, CONF_TerminalType)));
        put_byte(msg.get(), '/');
        const char *speed = conf_get_str(rl->conn.conf, CONF_TerminalSpeed);
        put_data(msg.get(), speed, std::strspn(speed, "0123456789"));
        put_byte(msg.get(), 0);
        rl->conn.bufsize = sk_write(rl->conn.s, msg->s, msg->len);
    }
    if (rl->prompt)
        prompts_free(rl->prompt);
    rl->prompt = nullptr;
    if (rl->conn.ldisc)
        ldisc_check_sendok(rl->conn.ldisc);
}

void rlogin_try_username(void *ctx)
{
    Rlogin *rl = static_cast<Rlogin *>(ctx);
    if (!rl->prompt)
        return;
    Seat *seat = interactor_announce(&rl->conn.interactor);
    SeatPromptResult spr = seat_get_userpass_input(seat, rl->prompt);
    if (spr.kind == SPRK_PENDING)
        return;
    seat_set_trust_status(rl->conn.seat, false);
    char *user = prompt_result_copy(rl->prompt->prompts[0]);
    rlogin_startup(rl, spr, user);
    str_wipe_free(user);
}

void rl_log(Plug *p, Socket *s, int type, SockAddr *addr, int port, const char *text, int code)
{
    Rlogin *rl = VT_CONTAINER_OF(p, Rlogin, plug);
    if (!netconn_log(&rl->conn, s, type, addr, port, text, code))
        return;
    if (char *user = get_remote_username(rl->conn.conf)) {
        seat_set_trust_status(rl->conn.seat, false);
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
    pr->owner_link = &rl->prompt;
    rl->prompt = pr;
    rlogin_try_username(rl);
}

void rl_closing(Plug *p, int type, const char *text)
{
    Rlogin *rl = VT_CONTAINER_OF(p, Rlogin, plug);
    netconn_closing(&rl->conn, type, text);
}

void rl_receive(Plug *p, int urgent, const char *data, size_t len)
{
    Rlogin *rl = VT_CONTAINER_OF(p, Rlogin, plug);
    if (urgent == 2) {
        for (size_t i = 0; i < len; i++) {
            if (static_cast<unsigned char>(data[i]) == 0x80) {
                rl->cansize = true;
                rlogin_size(&rl->backend, rl->term_width, rl->term_height);
            }
        }
        return;
    }
    if (rl->firstbyte && len) {
        rl->firstbyte = false;
        if (data[0] == '\0') {
            data++;
            len--;
        }
    }
    if (!len)
        return;
    size_t backlog = seat_output(rl->conn.seat, false, data, len);
    backend_throttle(rl->conn.s, backlog);
}

void rl_sent(Plug *p, size_t bufsize)
{
    Rlogin *rl = VT_CONTAINER_OF(p, Rlogin, plug);
    netconn_sent(&rl->conn, bufsize);
}

const PlugVtable rlogin_plugvt = {
    .log = rl_log,
    .closing = rl_closing,
    .receive = rl_receive,
    .sent = rl_sent,
};

void rlogin_free(Backend *be)
{
    Rlogin *rl = rl_of(be);
    if (rl->prompt)
        prompts_free(rl->prompt);
    delete_callbacks_for_context(rl);
    netconn_release(&rl->conn);
    mem_free(rl);
}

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
        netconn_init(&rl->conn, vt, seat, logctx, conf, host, port);
    rl->term_width = conf_get_int(conf, CONF_TermWidth);
    rl->term_height = conf_get_int(conf, CONF_TermHeight);
    rl->firstbyte = true;
    *out = &rl->backend;

    if (char *err = backend_open_connection(host, port, rl->conn.conf, logctx, "rlogin connection",
                                            true, false, nodelay, keepalive, &rl->plug,
                                            &rl->conn.interactor, &rl->conn.s)) {
        rlogin_free(&rl->backend);
        *out = nullptr;
        return err;
    }
    *canonical_host = backend_reported_host(rl->conn.conf, host);
    return nullptr;
}

void rlogin_reconfig(Backend *, Conf *) {}

void rlogin_send(Backend *be, const char *data, size_t len)
{
    Rlogin *rl = rl_of(be);
    if (rl->conn.s)
        rl->conn.bufsize = sk_write(rl->conn.s, data, len);
}

size_t rlogin_sendbuffer(Backend *be) { return rl_of(be)->conn.bufsize; }

void rlogin_size(Backend *be, int width, int height)
{
    Rlogin *rl = rl_of(be);
    rl->term_width = width;
    rl->term_height = height;
    if (!rl->conn.s || !rl->cansize)
        return;
    unsigned char b[12] = {0xFF, 0xFF, 's', 's'};
    b[4] = static_cast<unsigned char>(height >> 8);
    b[5] = static_cast<unsigned char>(height);
    b[6] = static_cast<unsigned char>(width >> 8);
    b[7] = static_cast<unsigned char>(width);
    rl->conn.bufsize = sk_write(rl->conn.s, b, sizeof b);
}

void rlogin_special(Backend *, int, int) {}
const SessionSpecial *rlogin_get_specials(Backend *) { return nullptr; }
bool rlogin_connected(Backend *be) { return rl_of(be)->conn.s != nullptr; }

int rlogin_exitcode(Backend *be)
{
    Rlogin *rl = rl_of(be);
    if (rl->conn.s)
        return -1;
    return rl->conn.closed_on_error ? INT_MAX : 0;
}

bool rlogin_sendok(Backend *be)
{
    Rlogin *rl = rl_of(be);
    return rl->conn.session_started && !rl->prompt;
}

bool rlogin_ldisc_option_state(Backend *, int) { return false; }
void rlogin_provide_ldisc(Backend *be, Ldisc *ldisc) { rl_of(be)->conn.ldisc = ldisc; }
void rlogin_unthrottle(Backend *be, size_t backlog) { backend_throttle(rl_of(be)->conn.s, backlog); }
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
