// SOCKS 4 and 4A negotiator.
#include <cstring>

#include "proxy/proxy_negotiator.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// state is 0 until the request is queued and 1 while the reply is awaited.
struct Socks4Negotiator {
    int state;
    ProxyNegotiator pn;
};

ProxyNegotiator *socks4_new(const ProxyNegotiatorVtable *vt)
{
    Socks4Negotiator *s = mem_new_array<Socks4Negotiator>(1);
    std::memset(s, 0, sizeof *s);
    s->pn.vt = vt;
    return &s->pn;
}

void socks4_free(ProxyNegotiator *pn)
{
    mem_free(VT_CONTAINER_OF(pn, Socks4Negotiator, pn));
}

// Queues the request on the first call, then waits for the reply. Later calls find state 1 and go
// straight to the reply, so the request is not repeated.
void socks4_process_queue(ProxyNegotiator *pn)
{
    Socks4Negotiator *s = VT_CONTAINER_OF(pn, Socks4Negotiator, pn);
    ProxySocket *ps = pn->ps;
    if (s->state == 0) {
        int type = sk_addrtype(ps->destination_addr);
        if (type == ADDRESS_IPV6) {
            pn->error = str_dup("SOCKS version 4 does not support IPv6");
            return;
        }
        ByteSink *out = &pn->output.sink;
        // Version 4 and command 1, followed by port, address and user name; the order is fixed by
        // the protocol.
        put_byte(out, 4);
        put_byte(out, 1);
        put_uint16(out, unsigned(ps->destination_port));
        char name[512] = "";
        if (type == ADDRESS_IPV4) {
            unsigned char addr[16];
            sk_addrcopy(ps->destination_addr, addr);
            put_data(out, addr, 4);
        } else {
            static const unsigned char marker[4] = {0, 0, 0, 1};
            put_data(out, marker, 4);
            sk_getaddr(ps->destination_addr, name, sizeof name);
        }
        put_cstring(out, conf_get_str(ps->conf, CONF_ProxyUsername));
        if (type != ADDRESS_IPV4)
            put_cstring(out, name);
        s->state = 1;
    }
    unsigned char reply[8];
    // Takes all eight bytes or none, so a partial reply stays in the input until more arrives.
    // Only the first two are examined.
    if (!bufchain_try_fetch_consume(pn->input, reply, 8))
        return;
    if (reply[0] != 0) {
        pn->error = str_printf("SOCKS proxy response contained reply version number %d "
                               "(expected %d)",
                               reply[0], 0);
        return;
    }
    // 90 alone opens the tunnel; any other code becomes an error that proxy_negotiate reports.
    switch (reply[1]) {
    case 90:
        pn->done = true;
        break;
    case 91:
        pn->error = str_dup("SOCKS server reported failure to connect");
        break;
    case 92:
        pn->error = str_dup("SOCKS server wanted IDENTD on client");
        break;
    case 93:
        pn->error = str_dup("Username and IDENTD on client don't agree");
        break;
    default:
        pn->error = str_printf("SOCKS server sent unrecognised error code %d", reply[1]);
        break;
    }
}

}  // namespace

const ProxyNegotiatorVtable socks4_proxy_negotiator_vt = {
    .new_negotiator = socks4_new,
    .process_queue = socks4_process_queue,
    .free = socks4_free,
    .type = "SOCKS 4",
};
