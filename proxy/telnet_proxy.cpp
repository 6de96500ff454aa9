// Telnet-style negotiator: sends the expanded command template and steps aside.
#include <cstring>

#include "proxy/proxy_negotiator.h"
#include "utils/c_string_literal.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// state runs from 0 (not started) through 1 (waiting for answers) and 2 (ready to send) to 3
// (sent), skipping 1 when nothing has to be asked. conf is a private copy, so typed credentials do
// not end up in the settings held by ps. cmd can contain a password and is released only through
// wipe_cmd.
struct TelnetProxyNegotiator {
    int state;
    Conf *conf;
    char *cmd;
    Prompts *prompts;
    int username_index, password_index;
    ProxyNegotiator pn;
};

TelnetProxyNegotiator *of(ProxyNegotiator *pn)
{
    return VT_CONTAINER_OF(pn, TelnetProxyNegotiator, pn);
}

ProxyNegotiator *telnet_proxy_new(const ProxyNegotiatorVtable *vt)
{
    TelnetProxyNegotiator *s = mem_new_array<TelnetProxyNegotiator>(1);
    std::memset(s, 0, sizeof *s);
    s->pn.vt = vt;
    // Zero is a valid prompt index, so the zeroed fields need -1 to say that a question was not
    // asked.
    s->username_index = s->password_index = -1;
    return &s->pn;
}

void wipe_cmd(TelnetProxyNegotiator *s)
{
    if (s->cmd) {
        str_wipe_free(s->cmd);
        s->cmd = nullptr;
    }
}

void telnet_proxy_free(ProxyNegotiator *pn)
{
    TelnetProxyNegotiator *s = of(pn);
    // A step queued in state 0 may still be waiting; without this call it would run on freed
    // memory.
    delete_callbacks_for_context(s);
    if (s->conf)
        conf_destroy(s->conf);
    if (s->prompts)
        prompts_free(s->prompts);
    wipe_cmd(s);
    mem_free(s);
}

void telnet_proxy_deferred_step(void *ctx)
{
    TelnetProxyNegotiator *s = static_cast<TelnetProxyNegotiator *>(ctx);
    proxy_negotiate(s->pn.ps);
}

char *expand(TelnetProxyNegotiator *s, unsigned *flags)
{
    return format_telnet_command(s->pn.ps->destination_addr, s->pn.ps->destination_port, s->conf,
                                 flags);
}

void telnet_proxy_process_queue(ProxyNegotiator *pn)
{
    TelnetProxyNegotiator *s = of(pn);
    if (s->state == 0) {
        s->conf = conf_copy(pn->ps->conf);
        unsigned flags = 0;
        s->cmd = expand(s, &flags);
        // Missing credentials are asked for only when there is an interactor; without one the
        // command goes out with the empty values. The first expansion then served only to fill
        // flags, so its text is wiped.
        if (pn->itr && (flags & (TEMPLATE_EMPTY_USER | TEMPLATE_EMPTY_PASS))) {
            wipe_cmd(s);
            s->prompts = proxy_new_prompts(pn->ps);
            s->prompts->name = str_dup("Telnet proxy authentication");
            size_t n = 0;
            if (flags & TEMPLATE_EMPTY_USER) {
                prompts_add(s->prompts, str_dup("Proxy username: "), true);
                s->username_index = int(n++);
            }
            if (flags & TEMPLATE_EMPTY_PASS) {
                prompts_add(s->prompts, str_dup("Proxy password: "), false);
                s->password_index = int(n++);
            }
            s->state = 1;
            // The step comes back through proxy_negotiate with state already 1, so the settings
            // are not copied a second time.
            queue_toplevel_callback(telnet_proxy_deferred_step, s);
            return;
        }
        s->state = 2;
    } else if (s->state == 1) {
        SeatPromptResult spr = proxy_get_userpass_input(pn, s->prompts);
        // state stays 1, so the next call passes the same prompts again.
        if (spr.kind == SPRK_PENDING)
            return;
        if (spr.kind != SPRK_ANSWERED) {
            proxy_spr_abort(pn, spr);
            return;
        }
        if (s->username_index >= 0)
            conf_set_str(s->conf, CONF_ProxyUsername,
                         prompt_result_text(s->prompts->prompts[s->username_index]));
        if (s->password_index >= 0)
            conf_set_str(s->conf, CONF_ProxyPassword,
                         prompt_result_text(s->prompts->prompts[s->password_index]));
        prompts_free(s->prompts);
        s->prompts = nullptr;
        s->state = 2;
    }
    // A call in state 3 ends here, so the command cannot be sent twice.
    if (s->state != 2)
        return;

    unsigned flags = 0;
    wipe_cmd(s);
    // Expanded afresh because answers may have changed conf since state 0.
    s->cmd = expand(s, &flags);

    // The log line gets its own expansion from a copy with a masked password; s->conf keeps the
    // real one for the text that is sent.
    Conf *censored = conf_copy(s->conf);
    conf_set_str(censored, CONF_ProxyPassword, "*password*");
    char *shown = format_telnet_command(pn->ps->destination_addr, pn->ps->destination_port,
                                        censored, &flags);
    conf_destroy(censored);
    strbuf *log = strbuf_new_secret();
    put_data(&log->sink, "Sending Telnet proxy command: ", 30);
    write_c_string_literal(&log->sink, ptrlen_make(shown, std::strlen(shown)));
    plug_log(pn->ps->plug, &pn->ps->sock, PLUG_LOG_PROXY_MESSAGE, nullptr, 0, log->s, 0);
    strbuf_free(log);
    str_wipe_free(shown);

    put_data(&pn->output.sink, s->cmd, std::strlen(s->cmd));
    wipe_cmd(s);
    pn->done = true;
    s->state = 3;
}

}  // namespace

const ProxyNegotiatorVtable telnet_proxy_negotiator_vt = {
    .new_negotiator = telnet_proxy_new,
    .process_queue = telnet_proxy_process_queue,
    .free = telnet_proxy_free,
    .type = "Telnet",
};
