/*
 * Decides whether a destination goes through the configured proxy and opens the matching kind of
 * connection. name_lookup may leave a name unresolved for the proxy; new_connection then makes the
 * proxy decision again with the address at hand. Both rely on proxy_for_destination, which exempts
 * local hosts unless ProxyLocalhost is set and then applies the exclusion list.
 */
#include "logging/logging.h"
#include "proxy/pending.h"
#include "proxy/proxy_negotiator.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/str.h"

bool proxy_for_destination(SockAddr *addr, const char *hostname, int port, Conf *conf)
{
    (void)port;
    if (!conf_get_bool(conf, CONF_ProxyLocalhost)) {
        if (sk_hostname_is_local(hostname))
            return false;
        if (addr && sk_address_is_local(addr))
            return false;
    }
    // Filled only when there is an address; without one the matcher gets null, not these unset
    // bytes.
    char hostip[64];
    if (addr)
        sk_getaddr(addr, hostip, sizeof hostip);
    const char *list = conf_get_str(conf, CONF_ProxyExcludeList);
    if (!*list)
        return true;
    return !proxy_exclusion_matches(list, addr ? hostip : nullptr, hostname);
}

SockAddr *name_lookup(const char *host, int port, char **canonical, Conf *conf,
                      int address_family, LogContext *logctx, const char *reason)
{
    int method = conf_get_int(conf, CONF_ProxyMethod);
    int dns = conf_get_int(conf, CONF_ProxyDNS);
    // ProxyDNS 0 leaves the lookup to the proxy, and 2 does so except for method 1, SOCKS 4, whose
    // basic request carries an IPv4 address and no name. With 2, method 3 therefore skips the
    // local lookup and method 1 performs it. No address exists yet, so only the host name is
    // tested.
    if (method != 0 && (dns == 0 || (dns == 2 && method != 1)) &&
        proxy_for_destination(nullptr, host, port, conf)) {
        if (logctx) {
            char *msg = str_printf("Leaving host lookup to proxy of \"%s\" (for %s)", host, reason);
            log_event(logctx, msg);
            mem_free(msg);
        }
        *canonical = str_dup(host);
        return sk_nonamelookup(host);
    }
    if (logctx) {
        const char *suffix = address_family == 1 ? " (IPv4)" : address_family == 2 ? " (IPv6)" : "";
        char *msg = str_printf("Looking up host \"%s\"%s for %s", host, suffix, reason);
        log_event(logctx, msg);
        mem_free(msg);
    }
    return sk_namelookup(host, canonical, address_family);
}

Socket *new_connection(SockAddr *addr, const char *hostname, int port, bool privileged_port,
                       bool oobinline, bool nodelay, bool keepalive, Plug *plug, Conf *conf,
                       Interactor *itr)
{
    int method = conf_get_int(conf, CONF_ProxyMethod);
    if (method == 0 || !proxy_for_destination(addr, hostname, port, conf))
        return sk_new(addr, port, privileged_port, oobinline, nodelay, keepalive, plug);
    if (method >= 6 && method <= 8)
        return new_sshproxy(addr, hostname, port, privileged_port, oobinline, nodelay, keepalive,
                            plug, conf, itr);
    // The platform gets the first chance at the remaining methods; null means it declined, and a
    // negotiator is chosen below.
    if (Socket *s = platform_new_connection(addr, hostname, port, privileged_port, oobinline,
                                            nodelay, keepalive, plug, conf, itr))
        return s;

    const ProxyNegotiatorVtable *vt = nullptr;
    switch (method) {
    case 1: vt = &socks4_proxy_negotiator_vt; break;
    case 2: vt = &socks5_proxy_negotiator_vt; break;
    case 3: vt = &http_proxy_negotiator_vt; break;
    case 4: vt = &telnet_proxy_negotiator_vt; break;
    default: break;
    }
    return new_proxy_socket(vt, addr, hostname, port, privileged_port, oobinline, nodelay,
                            keepalive, plug, conf, itr);
}
