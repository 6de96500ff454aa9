// The forwarding manager: PortForwardings turned into listeners and remote forwardings, kept in
// step with each new Conf by comparing ordered records.
#include <cstdlib>
#include <cstring>

#include "proxy/network.h"
#include "ssh/portfwd.h"
#include "ssh/portfwd_internal.h"
#include "ssh/ssh.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/conf_values.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/tree234.h"

// Keeps the running port forwardings in line with the configured ones. portfwd_manager_apply
// parses each PortForwardings entry into a record and adds it to an ordered tree, where pfr_cmp
// decides whether the same forwarding is already there. Records from before start the round as
// PFR_DESTROY, rise to PFR_KEEP when an entry matches, and new ones arrive as PFR_CREATE; two
// later passes cancel, then start. The tree owns its records, and a record's listener is freed
// with it. portfwd_manager_connect works beside this, using the last applied settings.
enum PfrStatus : int {
    PFR_DESTROY = 0,
    PFR_KEEP = 1,
    PFR_CREATE = 2,
};

// saddr is null when the entry gave no source address, and daddr is null for 'D'. sserv and dserv
// only go into descriptions and take no part in pfr_cmp.
struct PortFwdRecord {
    PfrStatus status;
    int type;  // 'L', 'R' or 'D'
    int sport, dport;
    char *saddr, *daddr;
    char *sserv, *dserv;  // the names the ports were given by, or null
    // Set by create for 'R'. pfr_free leaves it alone; cancel is what hands it to rportfwd_remove.
    RemoteForward *remote;
    ForwardingListener *local;
    int addressfamily;
};

struct PortForwardingManager {
    ConnectionLayer *cl;
    // The manager's own copy of the settings, null until the first portfwd_manager_apply and
    // replaced by each later one.
    Conf *conf;
    // Sorted by pfr_cmp. The fields compared there must not change while a record is in the tree,
    // or searches would miss it.
    tree234 *forwardings;
};

namespace {

// Null sorts before any string and equals another null, so an entry without a source address has
// its own fixed place in the order.
int text_cmp(const char *a, const char *b)
{
    if (!a || !b)
        return a ? 1 : b ? -1 : 0;
    int i = std::strcmp(a, b);
    return i < 0 ? -1 : i > 0 ? 1 : 0;
}

int int_cmp(int a, int b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// Defines when two entries are the same forwarding. Changing a destination from a:80 to b:80 gives
// a different record, so the old one is cancelled and a new one started. A port written as a
// service name equals the same port written as a number.
int pfr_cmp(void *av, void *bv)
{
    const PortFwdRecord *a = static_cast<const PortFwdRecord *>(av);
    const PortFwdRecord *b = static_cast<const PortFwdRecord *>(bv);
    int i;
    if ((i = int_cmp(a->type, b->type)) || (i = int_cmp(a->addressfamily, b->addressfamily)) ||
        (i = text_cmp(a->saddr, b->saddr)) || (i = int_cmp(a->sport, b->sport)))
        return i;
    // A dynamic forwarding has no fixed destination, so its source alone identifies it.
    if (a->type == 'D')
        return 0;
    if ((i = text_cmp(a->daddr, b->daddr)))
        return i;
    return int_cmp(a->dport, b->dport);
}

void pfr_free(PortFwdRecord *pfr)
{
    if (!pfr)
        return;
    mem_free(pfr->saddr);
    mem_free(pfr->daddr);
    mem_free(pfr->sserv);
    mem_free(pfr->dserv);
    portfwd_listener_free(pfr->local);
    mem_free(pfr);
}

// A port given by number, else by service name (kept in *name); 0 when neither works.
int parse_port(const char *text, char **name)
{
    // atoi gives 0 for text that does not start with a number, so "http" goes on to the service
    // lookup while "8080" does not.
    int port = std::atoi(text);
    if (port == 0) {
        port = net_service_lookup(text);
        if (port)
            *name = str_dup(text);
    }
    return port;
}

// One entry of PortForwardings as a record, or null when it names no usable port.
PortFwdRecord *parse_entry(LogContext *logctx, const char *key, const char *value)
{
    PortFwdRecord *pfr = mem_new_array<PortFwdRecord>(1);
    *pfr = {.status = PFR_CREATE,
            .type = 'L',
            .sport = 0,
            .dport = 0,
            .saddr = nullptr,
            .daddr = nullptr,
            .sserv = nullptr,
            .dserv = nullptr,
            .remote = nullptr,
            .local = nullptr,
            .addressfamily = ADDRFAMILY_UNSPEC};
    // Key "4Llocalhost:8080" with value "web:80" becomes IPv4, type 'L', source localhost port
    // 8080, destination web port 80. The family letter comes before the type letter, and both may
    // be absent.
    const char *k = key;
    if (*k == 'A' || *k == '4' || *k == '6') {
        pfr->addressfamily = *k == '4' ? ADDRFAMILY_IPV4 : *k == '6' ? ADDRFAMILY_IPV6 : ADDRFAMILY_UNSPEC;
        k++;
    }
    if (*k == 'L' || *k == 'R')
        pfr->type = *k++;
    const char *sport = k;
    // Without a colon the whole rest is the port and saddr stays null.
    if (const char *colon = hostname_find_char(k, ':')) {
        char *addr = str_printf("%.*s", static_cast<int>(colon - k), k);
        pfr->saddr = hostname_strip_brackets(addr);
        mem_free(addr);
        sport = colon + 1;
    }
    pfr->sport = parse_port(sport, &pfr->sserv);
    if (!pfr->sport)
        log_event_fmt(logctx, "Service lookup failed for source port \"%s\"", sport);
    if (pfr->type == 'L' && !std::strcmp(value, "D")) {
        pfr->type = 'D';
        // There is no destination port, but the value must not be 0, which the check below takes
        // as a failed lookup.
        pfr->dport = -1;
    } else {
        size_t n = hostname_span_until(value, ":");
        pfr->daddr = str_printf("%.*s", static_cast<int>(n), value);
        // value[n] is either the colon or the terminator; stepping over it unconditionally could
        // leave the string.
        const char *dport = value[n] ? value + n + 1 : value + n;
        pfr->dport = parse_port(dport, &pfr->dserv);
        if (!pfr->dport)
            log_event_fmt(logctx, "Service lookup failed for destination port \"%s\"", dport);
    }
    // Tested only after both ports were parsed, so an entry with two bad ports logs both.
    if (!pfr->sport || !pfr->dport) {
        pfr_free(pfr);
        return nullptr;
    }
    return pfr;
}

const char *type_name(int type)
{
    return type == 'L' ? "local" : type == 'R' ? "remote" : "dynamic";
}

const char *family_text(int family)
{
    return family == ADDRFAMILY_IPV4 ? "IPv4 " : family == ADDRFAMILY_IPV6 ? "IPv6 " : "";
}

// Logs the end of a forwarding and withdraws a remote one. A local listener is not touched here:
// it goes in the pfr_free that follows.
void cancel(PortForwardingManager *mgr, PortFwdRecord *pfr)
{
    char *text = str_printf("%s port forwarding from %s%s%d", type_name(pfr->type),
                            pfr->saddr ? pfr->saddr : "", pfr->saddr ? ":" : "", pfr->sport);
    if (pfr->type != 'D') {
        char *full = str_printf("%s to %s:%d", text, pfr->daddr, pfr->dport);
        mem_free(text);
        text = full;
    }
    log_event_fmt(mgr->cl->logctx, "Cancelling %s", text);
    mem_free(text);
    if (pfr->type == 'R' && pfr->remote)
        mgr->cl->vt->rportfwd_remove(mgr->cl, pfr->remote);
}

// Starts a new record; false when it is to be dropped.
bool create(PortForwardingManager *mgr, PortFwdRecord *pfr)
{
    LogContext *logctx = mgr->cl->logctx;
    // Source localhost with port name http reads "localhost:http(80)"; with a plain number it is
    // "localhost:80".
    char *sdesc = str_printf("%s%s%s%s%d%s", pfr->saddr ? pfr->saddr : "", pfr->saddr ? ":" : "",
                             pfr->sserv ? pfr->sserv : "", pfr->sserv ? "(" : "", pfr->sport,
                             pfr->sserv ? ")" : "");
    char *ddesc = pfr->type == 'D'
                      ? nullptr
                      : str_printf("%s:%s%s%d%s", pfr->daddr, pfr->dserv ? pfr->dserv : "",
                                   pfr->dserv ? "(" : "", pfr->dport, pfr->dserv ? ")" : "");
    bool keep = true;
    if (pfr->type == 'R') {
        // An explicit source address wins; CONF_RemotePortAcceptAll counts only when there is
        // none.
        const char *shost = pfr->saddr                                         ? pfr->saddr
                            : conf_get_bool(mgr->conf, CONF_RemotePortAcceptAll) ? ""
                                                                                 : "localhost";
        pfr->remote = mgr->cl->vt->rportfwd_alloc(mgr->cl, shost, pfr->sport, pfr->daddr,
                                                  pfr->dport, pfr->addressfamily, sdesc, pfr,
                                                  nullptr);
        if (!pfr->remote) {
            log_event_fmt(logctx, "Duplicate remote port forwarding to %s:%d", pfr->daddr,
                          pfr->dport);
            keep = false;
        } else {
            log_event_fmt(logctx, "Requesting remote port %s forward to %s", sdesc, ddesc);
        }
    } else {
        // A failure is logged but keep stays true, so the record remains in the tree without a
        // listener.
        char *err = portfwd_listen(&pfr->local, pfr->type == 'D' ? nullptr : pfr->daddr,
                                   pfr->dport, pfr->saddr, pfr->sport, mgr->cl, mgr->conf,
                                   pfr->addressfamily);
        if (pfr->type == 'D')
            log_event_fmt(logctx, "Local %sport %s SOCKS dynamic forwarding%s%s",
                          family_text(pfr->addressfamily), sdesc, err ? " failed: " : "",
                          err ? err : "");
        else
            log_event_fmt(logctx, "Local %sport %s forwarding to %s%s%s",
                          family_text(pfr->addressfamily), sdesc, ddesc, err ? " failed: " : "",
                          err ? err : "");
        mem_free(err);
    }
    mem_free(sdesc);
    mem_free(ddesc);
    return keep;
}

}  // namespace

PortForwardingManager *portfwd_manager_new(ConnectionLayer *cl)
{
    PortForwardingManager *mgr = mem_new_array<PortForwardingManager>(1);
    *mgr = {.cl = cl, .conf = nullptr, .forwardings = create234(pfr_cmp)};
    return mgr;
}

void portfwd_manager_free(PortForwardingManager *mgr)
{
    if (!mgr)
        return;
    // The tree frees only its own nodes, so the records have to be taken out and freed first.
    while (PortFwdRecord *pfr = static_cast<PortFwdRecord *>(delpos234(mgr->forwardings, 0)))
        pfr_free(pfr);
    destroy234(mgr->forwardings);
    if (mgr->conf)
        conf_destroy(mgr->conf);
    mem_free(mgr);
}

// Marks, merges, cancels, then starts. Unchanged forwardings are not interrupted, because their
// old record stays and the newly parsed twin is freed.
void portfwd_manager_apply(PortForwardingManager *mgr, Conf *conf)
{
    if (mgr->conf)
        conf_destroy(mgr->conf);
    mgr->conf = conf_copy(conf);
    for (int i = 0; PortFwdRecord *pfr = static_cast<PortFwdRecord *>(index234(mgr->forwardings, i)); i++)
        pfr->status = PFR_DESTROY;

    const char *key = nullptr;
    while (const char *value = conf_get_str_next_subkey(conf, CONF_PortForwardings, key, &key)) {
        PortFwdRecord *pfr = parse_entry(mgr->cl->logctx, key, value);
        if (!pfr)
            continue;
        PortFwdRecord *found = static_cast<PortFwdRecord *>(add234(mgr->forwardings, pfr));
        // add234 returns the equal record already present, if there is one. A PFR_CREATE status
        // there comes from an earlier entry of this same round and must stay, or the last pass
        // would not start it.
        if (found != pfr) {
            // Still configured, or listed twice.
            if (found->status == PFR_DESTROY)
                found->status = PFR_KEEP;
            pfr_free(pfr);
        }
    }

    // Cancelling comes before creating so that a new record can use a source port an old one still
    // holds, as when only the destination changed. After a deletion the next record moves to
    // position i, so i does not advance.
    for (int i = 0; PortFwdRecord *pfr = static_cast<PortFwdRecord *>(index234(mgr->forwardings, i));) {
        if (pfr->status != PFR_DESTROY) {
            i++;
            continue;
        }
        cancel(mgr, pfr);
        delpos234(mgr->forwardings, i);
        pfr_free(pfr);
    }
    for (int i = 0; PortFwdRecord *pfr = static_cast<PortFwdRecord *>(index234(mgr->forwardings, i));) {
        if (pfr->status != PFR_CREATE) {
            i++;
            continue;
        }
        pfr->status = PFR_KEEP;
        if (create(mgr, pfr)) {
            i++;
        } else {
            delpos234(mgr->forwardings, i);
            pfr_free(pfr);
        }
    }
}

char *portfwd_manager_connect(PortForwardingManager *mgr, Channel **chan, const char *host,
                              int port, SshChannel *sc, int addressfamily)
{
    char *canonical = nullptr;
    SockAddr *addr = name_lookup(host, port, &canonical, mgr->conf, addressfamily, nullptr, nullptr);
    if (const char *err = sk_addr_error(addr)) {
        // Copied before the address is freed, since the error text may belong to it.
        char *text = str_dup(err);
        sk_addr_free(addr);
        mem_free(canonical);
        *chan = nullptr;
        return text;
    }
    // Takes over addr, so only canonical is left to free here.
    char *err = portfwd_connect_new(chan, mgr->cl, addr, canonical ? canonical : host, port, sc,
                                    mgr->conf);
    mem_free(canonical);
    return err;
}

// find234 matches by value, so the pointer comparison makes sure that this very record is removed
// and not an equal one. Nothing is logged and rportfwd_remove is not called.
void portfwd_manager_close(PortForwardingManager *mgr, PortFwdRecord *pfr)
{
    if (pfr && find234(mgr->forwardings, pfr, nullptr) == pfr) {
        del234(mgr->forwardings, pfr);
        pfr_free(pfr);
    }
}
