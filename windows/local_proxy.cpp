/*
 * Opens a connection by running the configured proxy command in place of a network connection.
 * platform_new_connection builds the opener and a deferred socket and queues opener_steps, which
 * formats the command, asks for a missing user name or password when there is a seat to ask
 * through, logs a censored form and starts the process on the socket. opener_steps is also the
 * prompts' callback, so it can be entered several times, with step telling it where to resume. The
 * borrowed seat goes back before the launch and before an abort is reported.
 */
#include <cstring>

#include "proxy/interactor.h"
#include "proxy/network.h"
#include "utils/c_string_literal.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/conf_values.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/prompts.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "windows/handle_io.h"

namespace {

enum : int { STEP_START = 0, STEP_ASK = 1 };

struct LocalProxyOpener {
    int step;
    Socket *socket;
    char *cmd;
    Plug *plug;
    SockAddr *addr;
    int port;
    Conf *conf;
    Interactor *client_interactor;
    LogPolicy *client_logpolicy;
    Seat *client_seat;
    Prompts *prompts;
    int username_index, password_index;
    Interactor interactor;
    DeferredSocketOpener opener;
};

// Clearing both pointers makes a second call do nothing, so the steps and opener_free can both
// call it.
void return_seat(LocalProxyOpener *lp)
{
    if (lp->client_seat) {
        interactor_return_seat(lp->client_interactor);
        lp->client_interactor = nullptr;
        lp->client_seat = nullptr;
    }
}

void opener_free(DeferredSocketOpener *opener)
{
    LocalProxyOpener *lp = VT_CONTAINER_OF(opener, LocalProxyOpener, opener);
    if (lp->cmd)
        str_wipe_free(lp->cmd);
    if (lp->prompts)
        prompts_free(lp->prompts);
    return_seat(lp);
    // A queued opener_steps would otherwise run with freed memory as its context.
    delete_callbacks_for_context(lp);
    sk_addr_free(lp->addr);
    conf_destroy(lp->conf);
    mem_free(lp);
}

const DeferredSocketOpenerVtable LocalProxyOpener_openervt = {opener_free};

void opener_steps(void *ctx)
{
    LocalProxyOpener *lp = static_cast<LocalProxyOpener *>(ctx);

    if (lp->step == STEP_START) {
        unsigned flags = 0;
        lp->cmd = format_telnet_command(lp->addr, lp->port, lp->conf, &flags);
        // The template used a user name or password that is empty. With no seat to ask through,
        // the command is launched with the empty value.
        if (lp->client_seat && (flags & (TEMPLATE_EMPTY_USER | TEMPLATE_EMPTY_PASS))) {
            str_wipe_free(lp->cmd);
            lp->cmd = nullptr;
            Prompts *p = prompts_new();
            p->for_server = true;
            p->texts_from_server = false;
            p->name = str_dup("Local proxy authentication");
            p->callback = opener_steps;
            p->callback_ctx = lp;
            // -1 marks a prompt that is not asked. With both missing the indexes are 0 and 1; with
            // just the password missing it gets 0 and the user name stays at -1.
            lp->username_index = lp->password_index = -1;
            if (flags & TEMPLATE_EMPTY_USER) {
                lp->username_index = static_cast<int>(p->n_prompts);
                prompts_add(p, str_dup("Proxy username: "), true);
            }
            if (flags & TEMPLATE_EMPTY_PASS) {
                lp->password_index = static_cast<int>(p->n_prompts);
                prompts_add(p, str_dup("Proxy password: "), false);
            }
            lp->prompts = p;
            lp->step = STEP_ASK;
        }
    }

    if (lp->step == STEP_ASK) {
        Seat *seat = interactor_announce(&lp->interactor);
        // On re-entry through the callback the answer may already be settled; only a pending
        // result asks the seat again.
        SeatPromptResult spr = lp->prompts->final_result.kind != SPRK_PENDING
                                   ? lp->prompts->final_result
                                   : seat_get_userpass_input(seat, lp->prompts);
        if (spr.kind == SPRK_PENDING)
            return;
        if (spr.kind == SPRK_USER_ABORT) {
            return_seat(lp);
            plug_closing(lp->plug, PLUG_CLOSE_USER_ABORT, "User aborted connection setup");
            return;
        }
        if (spr.kind == SPRK_SW_ABORT) {
            return_seat(lp);
            char *text = prompt_result_error_text(spr);
            plug_closing(lp->plug, PLUG_CLOSE_ERROR, text);
            mem_free(text);
            return;
        }
        // The answers go into the opener's own conf copy, so the caller's settings keep their
        // empty values while the formatting below picks the answers up.
        if (lp->username_index >= 0)
            conf_set_str(lp->conf, CONF_ProxyUsername,
                         prompt_result_text(lp->prompts->prompts[lp->username_index]));
        if (lp->password_index >= 0)
            conf_set_str(lp->conf, CONF_ProxyPassword,
                         prompt_result_text(lp->prompts->prompts[lp->password_index]));
        prompts_free(lp->prompts);
        lp->prompts = nullptr;
        lp->step = STEP_START;
    }

    // Launch: the real command, and a censored copy for the log.
    if (lp->cmd)
        str_wipe_free(lp->cmd);
    lp->cmd = format_telnet_command(lp->addr, lp->port, lp->conf, nullptr);
    Conf *censored = conf_copy(lp->conf);
    // Formatting from a second copy puts the placeholder wherever the template uses the password,
    // without searching the finished command for it.
    conf_set_str(censored, CONF_ProxyPassword, "*password*");
    char *logcmd = format_telnet_command(lp->addr, lp->port, censored, nullptr);
    conf_destroy(censored);
    strbuf *msg = strbuf_new();
    put_fmt(msg, "Starting local proxy command: ");
    write_c_string_literal(&msg->sink, ptrlen_of(logcmd));
    str_wipe_free(logcmd);
    plug_log(lp->plug, lp->socket, PLUG_LOG_PROXY_MESSAGE, nullptr, 0, msg->s, 0);
    strbuf_free(msg);

    return_seat(lp);
    // Starting the socket frees this opener: keep what is needed after it.
    char *cmd = lp->cmd;
    // Taken out of the opener so that opener_free does not wipe and free it while it is still in
    // use here.
    lp->cmd = nullptr;
    Plug *plug = lp->plug;
    char *err = start_piped_process(lp->socket, cmd, nullptr);
    str_wipe_free(cmd);
    if (err) {
        plug_closing(plug, PLUG_CLOSE_ERROR, err);
        mem_free(err);
    }
}

char *itr_description(Interactor *)
{
    return str_dup("connection via local command");
}
LogPolicy *itr_logpolicy(Interactor *itr)
{
    return VT_CONTAINER_OF(itr, LocalProxyOpener, interactor)->client_logpolicy;
}
Seat *itr_get_seat(Interactor *itr)
{
    return VT_CONTAINER_OF(itr, LocalProxyOpener, interactor)->client_seat;
}
void itr_set_seat(Interactor *itr, Seat *seat)
{
    VT_CONTAINER_OF(itr, LocalProxyOpener, interactor)->client_seat = seat;
}
const InteractorVtable LocalProxyOpener_interactorvt = {itr_description, itr_logpolicy,
                                                        itr_get_seat, itr_set_seat};

}  // namespace

Socket *platform_new_connection(SockAddr *addr, const char *, int port, bool, bool, bool, bool,
                                Plug *plug, Conf *conf, Interactor *itr)
{
    // Other proxy methods are declined with null, before anything is allocated.
    if (conf_get_int(conf, CONF_ProxyMethod) != PROXY_LOCAL_COMMAND)
        return nullptr;

    LocalProxyOpener *lp = mem_new_array<LocalProxyOpener>(1);
    std::memset(lp, 0, sizeof *lp);
    lp->opener.vt = &LocalProxyOpener_openervt;
    lp->interactor.vt = &LocalProxyOpener_interactorvt;
    lp->conf = conf_copy(conf);
    lp->addr = sk_addr_dup(addr);
    lp->port = port;
    lp->plug = plug;
    lp->username_index = lp->password_index = -1;
    if (itr) {
        lp->client_interactor = itr;
        lp->interactor.parent = itr;
        lp->client_logpolicy = interactor_logpolicy(itr);
        lp->client_seat = interactor_borrow_seat(itr);
    }

    Socket *socket = make_deferred_handle_socket(&lp->opener, addr, port, plug);
    VT_ASSERT(lp->opener.vt == &LocalProxyOpener_openervt);
    lp->socket = socket;
    // Running from the top-level loop means the caller has its socket back before the plug hears
    // of a log line or a failure.
    queue_toplevel_callback(opener_steps, lp);
    return socket;
}
