// Stand-ins for the HTTP, SOCKS and Telnet-style negotiators until they are built: each fails
// its negotiation at once.
#include "proxy/proxy_negotiator.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// One constructor serves all four tables: the vt stored here is where pending_process_queue later
// finds the protocol name.
ProxyNegotiator *pending_new(const ProxyNegotiatorVtable *vt)
{
    ProxyNegotiator *pn = mem_new_array<ProxyNegotiator>(1);
    pn->vt = vt;
    return pn;
}

// Setting error is what reports the failure. The text is newly allocated and built from the
// table's type, for example "SOCKS 5 proxies are not available yet".
void pending_process_queue(ProxyNegotiator *pn)
{
    pn->error = str_printf("%s proxies are not available yet", pn->vt->type);
}

void pending_free(ProxyNegotiator *pn)
{
    mem_free(pn);
}

}  // namespace

// The tables differ only in the type string; new_connection picks one by proxy method.
const ProxyNegotiatorVtable http_proxy_negotiator_vt = {pending_new, pending_process_queue,
                                                        pending_free, "HTTP"};
const ProxyNegotiatorVtable socks4_proxy_negotiator_vt = {pending_new, pending_process_queue,
                                                          pending_free, "SOCKS 4"};
const ProxyNegotiatorVtable socks5_proxy_negotiator_vt = {pending_new, pending_process_queue,
                                                          pending_free, "SOCKS 5"};
const ProxyNegotiatorVtable telnet_proxy_negotiator_vt = {pending_new, pending_process_queue,
                                                          pending_free, "Telnet"};
