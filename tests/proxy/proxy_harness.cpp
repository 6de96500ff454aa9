/*
 * Builds a ProxySocket by hand around one negotiator, so that a test can push bytes into its input
 * queue, run process_queue and collect what it queued for output. Log lines and prompts come back
 * through static vtables, whose callbacks find the harness from the address of its embedded plug,
 * seat or interactor. Outside Windows it also supplies the sk_ address and connection functions,
 * which record into a global instead of opening sockets.
 */
#include "tests/proxy/proxy_harness.h"

#include <cstring>

#include "utils/bufchain.h"
#include "utils/memory.h"
#include "utils/prompts.h"
#include "utils/str.h"
#include "utils/strbuf.h"

#ifndef _WIN32
#include <arpa/inet.h>

// The host build has no socket layer: plain address records stand in.
struct SockAddr {
    // Starts at 1, goes up in sk_addr_dup and down in sk_addr_free, which releases the record at
    // zero.
    int refs;
    int type;
    char text[512];
    unsigned char bin[16];
};

SockAddr *sk_namelookup(const char *host, char **canonical, int)
{
    SockAddr *a = mem_new_array<SockAddr>(1);
    std::memset(a, 0, sizeof *a);
    a->refs = 1;
    std::snprintf(a->text, sizeof a->text, "%s", host);
    // IPv4 is tried before IPv6, and text that is neither, such as example.org, is kept as a name,
    // so a lookup here does not fail.
    if (inet_pton(AF_INET, host, a->bin) == 1)
        a->type = ADDRESS_IPV4;
    else if (inet_pton(AF_INET6, host, a->bin) == 1)
        a->type = ADDRESS_IPV6;
    else
        a->type = ADDRESS_NAME;
    // The copy belongs to the caller; test_addr releases it with mem_free.
    if (canonical)
        *canonical = str_dup(host);
    return a;
}
SockAddr *sk_nonamelookup(const char *host)
{
    SockAddr *a = sk_namelookup(host, nullptr, 0);
    a->type = ADDRESS_NAME;
    return a;
}
SockAddr *sk_addr_dup(SockAddr *a)
{
    a->refs++;
    return a;
}
void sk_addr_free(SockAddr *a)
{
    if (--a->refs == 0)
        mem_free(a);
}
const char *sk_addr_error(SockAddr *)
{
    return nullptr;
}
void sk_getaddr(SockAddr *a, char *buf, int buflen)
{
    std::snprintf(buf, size_t(buflen), "%s", a->text);
}
int sk_addrtype(SockAddr *a)
{
    return a->type;
}
void sk_addrcopy(SockAddr *a, unsigned char *buf)
{
    // Copies 16 bytes for IPv6 and 4 for the other types, so buf must fit the type that
    // sk_addrtype reports.
    std::memcpy(buf, a->bin, a->type == ADDRESS_IPV6 ? 16 : 4);
}
// Nothing here resets the text or the count, so both add up over connections until a test clears
// them.
FakeProxyConnections fake_proxy_connections;

namespace {
struct FakeConn {
    Socket sock;
    Plug *plug;
};
Plug *fc_plug(Socket *s, Plug *p)
{
    FakeConn *c = VT_CONTAINER_OF(s, FakeConn, sock);
    Plug *old = c->plug;
    // A null plug leaves the current one in place, which makes the call a plain query.
    if (p)
        c->plug = p;
    return old;
}
void fc_close(Socket *s)
{
    FakeConn *c = VT_CONTAINER_OF(s, FakeConn, sock);
    // Only the latest connection is recorded, so closing an older one must not clear the entry of
    // a newer one.
    if (fake_proxy_connections.current == s)
        fake_proxy_connections.current = nullptr;
    delete c;
}
size_t fc_write(Socket *, const void *data, size_t len)
{
    fake_proxy_connections.written.append(static_cast<const char *>(data), len);
    return 0;
}
void fc_write_eof(Socket *)
{
    // A visible marker keeps the position of the end of file relative to the data written before
    // it.
    fake_proxy_connections.written += "<EOF>";
}
void fc_set_frozen(Socket *, bool) {}
const char *fc_error(Socket *)
{
    return nullptr;
}
SocketEndpointInfo *fc_info(Socket *, bool)
{
    return nullptr;
}
const SocketVtable fake_conn_vt = {
    .plug = fc_plug,
    .close = fc_close,
    .write = fc_write,
    .write_oob = fc_write,
    .write_eof = fc_write_eof,
    .set_frozen = fc_set_frozen,
    .socket_error = fc_error,
    .endpoint_info = fc_info,
};
}  // namespace

Socket *sk_new(SockAddr *addr, int, bool, bool, bool, bool, Plug *plug)
{
    // Takes over the caller's reference to the address, so a caller that needs it later must
    // duplicate it first.
    sk_addr_free(addr);
    FakeConn *c = new FakeConn{{&fake_conn_vt}, plug};
    fake_proxy_connections.opened++;
    fake_proxy_connections.current = &c->sock;
    fake_proxy_connections.plug = plug;
    return &c->sock;
}
#else
#include "windows/net_lib.h"
#endif

SockAddr *test_addr(const char *text, bool name_only)
{
#ifdef _WIN32
    if (!sk_initialised())
        sk_init();
#endif
    if (name_only)
        return sk_nonamelookup(text);
    char *canonical = nullptr;
    SockAddr *a = sk_namelookup(text, &canonical, 0);
    mem_free(canonical);
    return a;
}

namespace {

ProxyHarness *of_plug(Plug *p)
{
    return VT_CONTAINER_OF(p, ProxyHarness, plug);
}
void h_log(Plug *p, Socket *, int type, SockAddr *, int, const char *text, int)
{
    if (type == PLUG_LOG_PROXY_MESSAGE && text)
        of_plug(p)->logs.emplace_back(text);
}
void h_closing(Plug *, int, const char *) {}
void h_receive(Plug *, int, const char *, size_t) {}
void h_sent(Plug *, size_t) {}
int h_accepting(Plug *, AcceptConstructor, void *)
{
    return 1;
}
const PlugVtable harness_plugvt = {
    .log = h_log,
    .closing = h_closing,
    .receive = h_receive,
    .sent = h_sent,
    .accepting = h_accepting,
};

SeatPromptResult h_userpass(Seat *seat, Prompts *p)
{
    ProxyHarness *h = VT_CONTAINER_OF(seat, ProxyHarness, seat);
    // Everything about the request is recorded before the exits below, so a test can inspect
    // prompts that were left pending or aborted.
    h->prompt_calls++;
    h->last_prompts = p;
    h->prompt_name = p->name ? p->name : "";
    h->prompt_for_server = p->for_server;
    h->prompt_texts.clear();
    for (size_t i = 0; i < p->n_prompts; i++)
        h->prompt_texts.emplace_back(p->prompts[i]->prompt);
    // The test later fills in last_prompts, sets its final_result and calls step.
    if (h->answer_pending)
        return seat_prompt_result(SPRK_PENDING);
    if (h->answer_kind == SPRK_SW_ABORT)
        return prompt_result_abort_static("no terminal to ask on");
    if (h->answer_kind != SPRK_ANSWERED)
        return seat_prompt_result(h->answer_kind);
    // Stops at the shorter list: with two prompts and one answer, the second prompt is left
    // untouched.
    for (size_t i = 0; i < p->n_prompts && i < h->answers.size(); i++)
        prompt_set_result_text(p->prompts[i], h->answers[i].c_str());
    return seat_prompt_result(SPRK_ANSWERED);
}

SeatVtable make_seat_vt()
{
    SeatVtable vt{};
    vt.get_userpass_input = h_userpass;
    return vt;
}
const SeatVtable harness_seatvt = make_seat_vt();

char *i_description(Interactor *)
{
    return str_dup("test");
}
LogPolicy *i_logpolicy(Interactor *)
{
    return nullptr;
}
Seat *i_get_seat(Interactor *itr)
{
    return &VT_CONTAINER_OF(itr, ProxyHarness, itr)->seat;
}
void i_set_seat(Interactor *, Seat *) {}
const InteractorVtable harness_itrvt = {
    .description = i_description,
    .logpolicy = i_logpolicy,
    .get_seat = i_get_seat,
    .set_seat = i_set_seat,
};

std::string drain(bufchain *ch)
{
    std::string out;
    // The prefix may cover just the first block of the queue, hence the loop until it is empty.
    while (bufchain_size(ch)) {
        ptrlen p = bufchain_prefix(ch);
        out.append(static_cast<const char *>(p.ptr), p.len);
        bufchain_consume(ch, p.len);
    }
    return out;
}

}  // namespace

ProxyHarness::ProxyHarness(const ProxyNegotiatorVtable *vt, const char *dest, bool name_only,
                           int port, Conf *conf, bool interactive)
{
    plug.vt = &harness_plugvt;
    seat.vt = &harness_seatvt;
    itr.vt = &harness_itrvt;
    itr.parent = nullptr;
    itr.last_announced = nullptr;
    ps = mem_new_array<ProxySocket>(1);
    // The memory is raw, so it is zeroed before the queues and fields are set up.
    std::memset(ps, 0, sizeof *ps);
    // The negotiator gets its own copy, so the caller may change or destroy its Conf straight
    // after construction.
    ps->conf = conf_copy(conf);
    ps->plug = &plug;
    ps->destination_addr = test_addr(dest, name_only);
    ps->destination_port = port;
    bufchain_init_empty(&ps->held_output);
    bufchain_init_empty(&ps->held_urgent_output);
    bufchain_init_empty(&ps->held_input);
    bufchain_init_empty(&ps->negotiator_output);
    pn = vt->new_negotiator(vt);
    pn->ps = ps;
    pn->done = pn->aborted = pn->reconnect = false;
    pn->error = nullptr;
    pn->input = &ps->held_input;
    bufchain_sink_init(&pn->output, &ps->negotiator_output);
    // A null interactor tells the negotiator that there is nobody to ask.
    pn->itr = interactive ? &itr : nullptr;
    ps->pn = pn;
}

ProxyHarness::~ProxyHarness()
{
    // Queued callbacks hold ps as their context, so they must go before it is freed.
    delete_callbacks_for_context(ps);
    mem_free(pn->error);
    // Cleared so that the negotiator's own free cannot meet a dangling pointer.
    pn->error = nullptr;
    pn->vt->free(pn);
    bufchain_clear(&ps->held_input);
    bufchain_clear(&ps->negotiator_output);
    sk_addr_free(ps->destination_addr);
    conf_destroy(ps->conf);
    mem_free(ps);
}

std::string ProxyHarness::feed(const std::string &data)
{
    bufchain_add(&ps->held_input, data.data(), data.size());
    return step();
}

std::string ProxyHarness::step()
{
    // After success, error or abort the negotiator is not run again, and bytes fed later simply
    // stay in held_input.
    if (!pn->done && !pn->error && !pn->aborted)
        pn->vt->process_queue(pn);
    return drain(&ps->negotiator_output);
}

std::string ProxyHarness::leftover() const
{
    std::string out;
    size_t n = bufchain_size(&ps->held_input);
    out.resize(n);
    // Fetching copies without consuming, so the input is still there for a later step.
    if (n)
        bufchain_fetch(&ps->held_input, out.data(), n);
    return out;
}
