/*
 * Presents a connection made through a proxy to the client as an ordinary socket. new_proxy_socket
 * connects to the proxy server and starts a negotiator; bytes from the proxy go through pp_receive
 * into held_input, and proxy_negotiate then either reports a failure or calls proxy_activate.
 * While pn is set, the client's writes, end-of-file and freeze requests are only recorded;
 * afterwards writes go straight to proxy_connection. A failed negotiation sets failed, which
 * silences the proxy side until the client calls ps_close.
 */
#include <cstring>

#include "proxy/proxy_negotiator.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"

namespace {

const char *family_suffix(int family)
{
    return family == 1 ? " (IPv4)" : family == 2 ? " (IPv6)" : "";
}

void client_log(ProxySocket *ps, const char *text)
{
    plug_log(ps->plug, &ps->sock, PLUG_LOG_PROXY_MESSAGE, nullptr, 0, text, 0);
}

// Each half clears what it releases, so a second call, such as the one in ps_close after a
// failure, does nothing. Clearing pn is also what switches ps_write and its siblings from holding
// data to passing it on.
void negotiator_cleanup(ProxySocket *ps)
{
    if (ps->pn) {
        ps->pn->vt->free(ps->pn);
        ps->pn = nullptr;
    }
    if (ps->client_seat) {
        interactor_return_seat(ps->client_interactor);
        ps->client_interactor = nullptr;
        ps->client_seat = nullptr;
    }
}

void ps_set_frozen(Socket *s, bool frozen);

// Switches from negotiation to forwarding. The cleanup must come first: with pn null, the
// ps_set_frozen call at the end drains held_input instead of merely noting the wish.
void proxy_activate(ProxySocket *ps)
{
    negotiator_cleanup(ps);
    plug_log(ps->plug, &ps->sock, PLUG_LOG_CONNECTED, nullptr, 0, nullptr, 0);

    // Fresh proxy data must not overtake the bytes still in held_input, so the connection stays
    // frozen until ps_set_frozen has emptied that buffer.
    sk_set_frozen(ps->proxy_connection, true);
    size_t before = bufchain_size(&ps->held_urgent_output) + bufchain_size(&ps->held_output);
    size_t urgent_backlog = 0, backlog = 0;
    // Urgent data goes first: ps_write_oob emptied held_output when it queued this, so whatever is
    // there now was written later.
    while (bufchain_size(&ps->held_urgent_output)) {
        ptrlen data = bufchain_prefix(&ps->held_urgent_output);
        urgent_backlog = sk_write_oob(ps->proxy_connection, data.ptr, data.len);
        bufchain_consume(&ps->held_urgent_output, data.len);
    }
    while (bufchain_size(&ps->held_output)) {
        ptrlen data = bufchain_prefix(&ps->held_output);
        backlog = sk_write(ps->proxy_connection, data.ptr, data.len);
        bufchain_consume(&ps->held_output, data.len);
    }
    // Only the last return value of each loop counts. With 1000 bytes held before and a sum of
    // 300, the client is told 300; if the sum is still 1000, nothing has drained and no notice is
    // sent.
    size_t sum = urgent_backlog + backlog;
    if (sum < before)
        plug_sent(ps->plug, sum);
    // End-of-file has to follow the held output, as nothing can be sent after it.
    if (ps->eof_requested)
        sk_write_eof(ps->proxy_connection);
    if (!ps->freeze)
        ps_set_frozen(&ps->sock, false);
}

void negotiate_callback(void *ctx)
{
    proxy_negotiate(static_cast<ProxySocket *>(ctx));
}

// The client's view.
Plug *ps_plug(Socket *s, Plug *p)
{
    ProxySocket *ps = VT_CONTAINER_OF(s, ProxySocket, sock);
    Plug *old = ps->plug;
    // A null p changes nothing, so the call can also be used just to read the current plug.
    if (p)
        ps->plug = p;
    return old;
}

// Also closes the half-built sockets that new_proxy_socket returns with an error, hence the null
// checks: an unknown method, for instance, leaves neither a proxy connection nor a server address.
void ps_close(Socket *s)
{
    ProxySocket *ps = VT_CONTAINER_OF(s, ProxySocket, sock);
    if (ps->proxy_connection)
        sk_close(ps->proxy_connection);
    if (ps->proxy_server_addr)
        sk_addr_free(ps->proxy_server_addr);
    if (ps->destination_addr)
        sk_addr_free(ps->destination_addr);
    negotiator_cleanup(ps);
    bufchain_clear(&ps->negotiator_output);
    bufchain_clear(&ps->held_output);
    bufchain_clear(&ps->held_urgent_output);
    bufchain_clear(&ps->held_input);
    // A prompt answered meanwhile may have queued the negotiation step.
    delete_callbacks_for_context(ps);
    conf_destroy(ps->conf);
    mem_free(ps);
}

size_t ps_write(Socket *s, const void *data, size_t len)
{
    ProxySocket *ps = VT_CONTAINER_OF(s, ProxySocket, sock);
    // The result is the backlog, which lets the client throttle itself during negotiation: 100
    // bytes held plus 50 new ones return 150.
    if (ps->pn) {
        bufchain_add(&ps->held_output, data, len);
        return bufchain_size(&ps->held_output);
    }
    return sk_write(ps->proxy_connection, data, len);
}

size_t ps_write_oob(Socket *s, const void *data, size_t len)
{
    ProxySocket *ps = VT_CONTAINER_OF(s, ProxySocket, sock);
    if (ps->pn) {
        // Urgent data supersedes what is held: ordinary bytes written earlier and any earlier
        // urgent piece are dropped.
        bufchain_clear(&ps->held_output);
        bufchain_clear(&ps->held_urgent_output);
        bufchain_add(&ps->held_urgent_output, data, len);
        return len;
    }
    return sk_write_oob(ps->proxy_connection, data, len);
}

void ps_write_eof(Socket *s)
{
    ProxySocket *ps = VT_CONTAINER_OF(s, ProxySocket, sock);
    if (ps->pn)
        ps->eof_requested = true;
    else
        sk_write_eof(ps->proxy_connection);
}

// Has three phases. During negotiation the wish is stored for proxy_activate; with input still
// held, a thaw delivers that input before thawing the connection; otherwise the request goes
// straight through.
void ps_set_frozen(Socket *s, bool frozen)
{
    ProxySocket *ps = VT_CONTAINER_OF(s, ProxySocket, sock);
    if (ps->pn) {
        ps->freeze = frozen;
        return;
    }
    if (bufchain_size(&ps->held_input)) {
        ps->freeze = frozen;
        // The connection has been frozen since proxy_activate, so recording the wish is enough.
        if (frozen)
            return;
        // While bytes remain, a freeze requested from inside plug_receive lands in ps->freeze and
        // stops the loop. 1300 held bytes go out as 512, 512 and 276; a freeze during the first
        // piece leaves 788 for the next thaw.
        while (bufchain_size(&ps->held_input) && !ps->freeze) {
            char piece[512];
            size_t n = bufchain_size(&ps->held_input);
            if (n > sizeof piece)
                n = sizeof piece;
            // Consumed before delivery, so a nested call from plug_receive cannot hand out the
            // same bytes again.
            bufchain_fetch_consume(&ps->held_input, piece, n);
            plug_receive(ps->plug, 0, piece, n);
        }
        if (!ps->freeze)
            sk_set_frozen(ps->proxy_connection, false);
        return;
    }
    sk_set_frozen(ps->proxy_connection, frozen);
}

const char *ps_socket_error(Socket *s)
{
    ProxySocket *ps = VT_CONTAINER_OF(s, ProxySocket, sock);
    // Set only where new_proxy_socket gave up before connecting, when there is no connection to
    // ask.
    if (ps->error)
        return ps->error;
    if (ps->proxy_connection)
        return sk_socket_error(ps->proxy_connection);
    return nullptr;
}

SocketEndpointInfo *ps_endpoint_info(Socket *s, bool peer)
{
    ProxySocket *ps = VT_CONTAINER_OF(s, ProxySocket, sock);
    // The peer of proxy_connection is the proxy, not the destination the client asked for, so only
    // the local end is reported.
    if (peer || !ps->proxy_connection)
        return nullptr;
    return sk_endpoint_info(ps->proxy_connection, false);
}

const SocketVtable ProxySocket_sockvt = {
    ps_plug, ps_close, ps_write, ps_write_oob, ps_write_eof, ps_set_frozen, ps_socket_error,
    ps_endpoint_info,
};

// Towards the proxy.
void pp_log(Plug *p, Socket *, int type, SockAddr *addr, int port, const char *text, int code)
{
    ProxySocket *ps = VT_CONTAINER_OF(p, ProxySocket, proxy_plug);
    plug_log(ps->plug, &ps->sock, type, addr, port, text, code);
}

void pp_closing(Plug *p, int type, const char *text)
{
    ProxySocket *ps = VT_CONTAINER_OF(p, ProxySocket, proxy_plug);
    if (ps->failed)
        return;
    // Must be read before the cleanup, which clears pn.
    bool negotiating = ps->pn != nullptr;
    negotiator_cleanup(ps);
    // An orderly close before the tunnel opened is a failure, not a clean end of session.
    if (negotiating)
        ps->failed = true;
    if (negotiating && type == PLUG_CLOSE_NORMAL) {
        plug_closing(ps->plug, PLUG_CLOSE_ERROR,
                     "Proxy error: the proxy server closed the connection during negotiation");
        return;
    }
    plug_closing(ps->plug, type, text);
}

void pp_receive(Plug *p, int urgent, const char *data, size_t len)
{
    ProxySocket *ps = VT_CONTAINER_OF(p, ProxySocket, proxy_plug);
    if (ps->failed)
        return;
    if (ps->pn) {
        // Input the negotiator has left untaken (for instance while a prompt waits) is capped.
        if (bufchain_size(&ps->held_input) > PROXY_HELD_INPUT_MAX) {
            negotiator_cleanup(ps);
            ps->failed = true;
            plug_closing(ps->plug, PLUG_CLOSE_ERROR,
                         "Proxy error: the proxy server sent too much data during negotiation");
            return;
        }
        // The limit was tested before this append, so held_input may end above it by up to one
        // piece.
        bufchain_add(&ps->held_input, data, len);
        proxy_negotiate(ps);
    } else {
        plug_receive(ps->plug, urgent, data, len);
    }
}

// During negotiation the bytes being sent are the negotiator's, not the client's, so the client is
// not told.
void pp_sent(Plug *p, size_t bufsize)
{
    ProxySocket *ps = VT_CONTAINER_OF(p, ProxySocket, proxy_plug);
    if (!ps->pn)
        plug_sent(ps->plug, bufsize);
}

int pp_accepting(Plug *, AcceptConstructor, void *)
{
    VT_ASSERT(false && "ProxySockets never create listening Sockets");
    return 1;
}

const PlugVtable ProxySocket_plugvt = {pp_log, pp_closing, pp_receive, pp_sent, pp_accepting};

// This stage of the client's interactor chain.
char *pi_description(Interactor *itr)
{
    ProxySocket *ps = VT_CONTAINER_OF(itr, ProxySocket, interactor);
    // The description takes its type name from the negotiator, so it can be asked for only while
    // negotiation runs.
    VT_ASSERT(ps->pn);
    return str_printf("%s connection to %s port %d", ps->pn->vt->type,
                      conf_get_str(ps->conf, CONF_ProxyHost), conf_get_int(ps->conf, CONF_ProxyPort));
}
LogPolicy *pi_logpolicy(Interactor *itr)
{
    return VT_CONTAINER_OF(itr, ProxySocket, interactor)->client_logpolicy;
}
Seat *pi_get_seat(Interactor *itr)
{
    return VT_CONTAINER_OF(itr, ProxySocket, interactor)->client_seat;
}
void pi_set_seat(Interactor *itr, Seat *seat)
{
    VT_CONTAINER_OF(itr, ProxySocket, interactor)->client_seat = seat;
}

const InteractorVtable ProxySocket_interactorvt = {pi_description, pi_logpolicy, pi_get_seat,
                                                   pi_set_seat};

}  // namespace

// Runs one negotiator step and then acts on the flags it left, in a fixed order: error, abort,
// reconnect, output, done. An error or abort ends the negotiation with any queued output unsent.
// Entered from new_proxy_socket, from pp_receive on new input and from negotiate_callback after a
// prompt.
void proxy_negotiate(ProxySocket *ps)
{
    VT_ASSERT(ps->pn);
    ps->pn->vt->process_queue(ps->pn);

    if (ps->pn->error) {
        // Built before the cleanup, which frees pn and with it the only pointer to the error.
        char *text = str_printf("Proxy error: %s", ps->pn->error);
        mem_free(ps->pn->error);
        ps->pn->error = nullptr;
        negotiator_cleanup(ps);
        ps->failed = true;
        plug_closing(ps->plug, PLUG_CLOSE_ERROR, text);
        mem_free(text);
        return;
    }
    if (ps->pn->aborted) {
        negotiator_cleanup(ps);
        ps->failed = true;
        plug_closing(ps->plug, PLUG_CLOSE_USER_ABORT, "User aborted connection setup");
        return;
    }
    // Input left from the old connection must not be read as an answer on the new one, so it is
    // dropped. The queued output is kept, being meant for the new connection.
    if (ps->pn->reconnect) {
        sk_close(ps->proxy_connection);
        ps->proxy_connection = sk_new(sk_addr_dup(ps->proxy_server_addr), ps->proxy_server_port,
                                      ps->privileged_port, ps->oobinline, ps->nodelay,
                                      ps->keepalive, &ps->proxy_plug);
        ps->pn->reconnect = false;
        bufchain_clear(&ps->held_input);
    }
    while (bufchain_size(&ps->negotiator_output)) {
        ptrlen data = bufchain_prefix(&ps->negotiator_output);
        sk_write(ps->proxy_connection, data.ptr, data.len);
        bufchain_consume(&ps->negotiator_output, data.len);
    }
    // Tested after the flush, so the negotiator's last bytes go ahead of the client's held output.
    if (ps->pn->done)
        proxy_activate(ps);
}

Prompts *proxy_new_prompts(ProxySocket *ps)
{
    Prompts *p = prompts_new();
    // The proxy's own questions: a password meant for the remote side must not answer them.
    p->for_server = false;
    p->texts_from_server = false;
    // A later answer re-enters proxy_negotiate through this callback; ps_close cancels a queued
    // call by the same context pointer.
    p->callback = negotiate_callback;
    p->callback_ctx = ps;
    return p;
}

SeatPromptResult proxy_get_userpass_input(ProxyNegotiator *pn, Prompts *p)
{
    // A settled result is returned as it stands, so the step that runs again after the callback
    // does not ask twice.
    if (p->final_result.kind != SPRK_PENDING)
        return p->final_result;
    return seat_get_userpass_input(interactor_announce(pn->itr), p);
}

// Translates a failed prompt into the fields proxy_negotiate reads: a software abort becomes an
// error text, a user abort sets aborted. Other kinds, including a pending one, must be handled by
// the caller first.
void proxy_spr_abort(ProxyNegotiator *pn, SeatPromptResult spr)
{
    if (spr.kind == SPRK_SW_ABORT) {
        pn->error = prompt_result_error_text(spr);
    } else {
        VT_ASSERT(spr.kind == SPRK_USER_ABORT);
        pn->aborted = true;
    }
}

// Returns a socket even on failure; the caller finds out through ps_socket_error and releases the
// object with ps_close.
Socket *new_proxy_socket(const ProxyNegotiatorVtable *vt, SockAddr *addr, const char *hostname,
                         int port, bool privileged_port, bool oobinline, bool nodelay,
                         bool keepalive, Plug *plug, Conf *conf, Interactor *itr)
{
    ProxySocket *ps = mem_new_array<ProxySocket>(1);
    std::memset(ps, 0, sizeof *ps);
    ps->sock.vt = &ProxySocket_sockvt;
    ps->proxy_plug.vt = &ProxySocket_plugvt;
    ps->interactor.vt = &ProxySocket_interactorvt;
    ps->conf = conf_copy(conf);
    ps->plug = plug;
    ps->destination_addr = addr;
    ps->destination_port = port;
    bufchain_init_empty(&ps->held_output);
    bufchain_init_empty(&ps->held_urgent_output);
    bufchain_init_empty(&ps->held_input);
    bufchain_init_empty(&ps->negotiator_output);
    if (itr) {
        ps->client_interactor = itr;
        ps->interactor.parent = itr;
        ps->client_logpolicy = interactor_logpolicy(itr);
        ps->client_seat = interactor_borrow_seat(itr);
    }

    if (!vt) {
        ps->error = "Proxy error: Unknown proxy method";
        return &ps->sock;
    }
    ProxyNegotiator *pn = vt->new_negotiator(vt);
    pn->ps = ps;
    pn->done = pn->aborted = pn->reconnect = false;
    pn->error = nullptr;
    pn->input = &ps->held_input;
    bufchain_sink_init(&pn->output, &ps->negotiator_output);
    // Without a borrowed seat there is nobody to ask, and the negotiator has to manage with the
    // configured credentials.
    pn->itr = ps->client_seat ? &ps->interactor : nullptr;
    // Set before sk_new, so that events from the new connection find the negotiation in progress.
    ps->pn = pn;

    const char *proxy_host = conf_get_str(conf, CONF_ProxyHost);
    int proxy_port = conf_get_int(conf, CONF_ProxyPort);
    int family = conf_get_int(conf, CONF_AddressFamily);
    char *msg = str_printf("Will use %s proxy at %s:%d to connect to %s:%d", vt->type, proxy_host,
                           proxy_port, hostname, port);
    client_log(ps, msg);
    mem_free(msg);
    msg = str_printf("Looking up host \"%s\"%s for %s", proxy_host, family_suffix(family), "proxy");
    client_log(ps, msg);
    mem_free(msg);

    char *canonical = nullptr;
    SockAddr *proxy_addr = sk_namelookup(proxy_host, &canonical, family);
    mem_free(canonical);
    if (sk_addr_error(proxy_addr)) {
        ps->error = "Proxy error: Unable to resolve proxy host name";
        sk_addr_free(proxy_addr);
        return &ps->sock;
    }

    char addrbuf[256];
    sk_getaddr(proxy_addr, addrbuf, sizeof addrbuf);
    msg = str_printf("Connecting to %s proxy at %s port %d", vt->type, addrbuf, proxy_port);
    client_log(ps, msg);
    mem_free(msg);

    // sk_new is handed proxy_addr itself, so a duplicate is kept for a later reconnect.
    ps->proxy_server_addr = sk_addr_dup(proxy_addr);
    ps->proxy_server_port = proxy_port;
    ps->privileged_port = privileged_port;
    ps->oobinline = oobinline;
    ps->nodelay = nodelay;
    ps->keepalive = keepalive;
    ps->proxy_connection = sk_new(proxy_addr, proxy_port, privileged_port, oobinline, nodelay,
                                  keepalive, &ps->proxy_plug);
    if (sk_socket_error(ps->proxy_connection))
        return &ps->sock;
    sk_set_frozen(ps->proxy_connection, false);
    // The first step runs without input, which lets a negotiator that speaks first send its
    // opening message.
    proxy_negotiate(ps);
    return &ps->sock;
}
