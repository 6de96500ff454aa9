// Stand-ins for the layers that come later (transport, authentication, connection, SSH-1,
// sharing): enough for the stack to be built and torn down, doing no protocol work. Each is
// replaced by its own code.
#include <cstring>

#include "crypto/random.h"
#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/compression.h"
#include "ssh/connection.h"
#include "ssh/kexinit.h"
#include "ssh/ssh.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

struct StandInLayer {
    PacketProtocolLayer ppl;
    PacketProtocolLayer *higher;  // owned
    ConnectionLayer cl;
};

StandInLayer *stand_in_of(PacketProtocolLayer *ppl)
{
    return VT_CONTAINER_OF(ppl, StandInLayer, ppl);
}

void stand_in_free(PacketProtocolLayer *ppl)
{
    StandInLayer *s = stand_in_of(ppl);
    if (s->higher)
        ssh_ppl_free(s->higher);
    mem_free(s);
}

// Incoming packets are dropped: there is nothing above to take them yet.
void stand_in_process_queue(PacketProtocolLayer *ppl)
{
    while (pq_pop(ppl->in_pq)) {
    }
}

bool stand_in_get_specials(PacketProtocolLayer *, SpecialAddFn, void *)
{
    return false;
}

const PplVtable stand_in_vtable = {
    .free = stand_in_free,
    .process_queue = stand_in_process_queue,
    .get_specials = stand_in_get_specials,
    .special_cmd = nullfunc,
    .reconfigure = nullfunc,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = nullptr,
};

void cl_got_user_input(ConnectionLayer *)
{
}
size_t cl_stdin_backlog(ConnectionLayer *)
{
    return 0;
}
bool cl_false(ConnectionLayer *)
{
    return false;
}
bool cl_ldisc_option(ConnectionLayer *, int)
{
    return false;
}

const ConnectionLayerVtable stand_in_cl_vtable = {
    .got_user_input = cl_got_user_input,
    .stdin_backlog = cl_stdin_backlog,
    .terminal_size = nullfunc,
    .throttle_all_channels = nullfunc,
    .get_wants_user_input = cl_false,
    .ldisc_option = cl_ldisc_option,
    .stdout_unthrottle = nullfunc,
    .sharing_no_more_downstreams = nullfunc,
};

StandInLayer *stand_in_new(PacketProtocolLayer *higher)
{
    StandInLayer *s = mem_new_array<StandInLayer>(1);
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    ssh_ppl_init(&s->ppl, &stand_in_vtable);
    s->higher = higher;
    s->cl.vt = &stand_in_cl_vtable;
    return s;
}

// The transport: sends our KEXINIT and scans the server's; the key exchange itself is not
// done, and later packets are dropped.
struct StandInTransport {
    PacketProtocolLayer ppl;
    PacketProtocolLayer *higher;  // owned
    Conf *conf;
    char *host;
    int port;
    KexinitLists lists;
    tree234 *host_cas;
    strbuf *ours, *theirs;
    bool sent, scanned, packet_before_kexinit;
    KexChoice choice;
};

StandInTransport *transport_of(PacketProtocolLayer *ppl)
{
    return VT_CONTAINER_OF(ppl, StandInTransport, ppl);
}

void transport_free(PacketProtocolLayer *ppl)
{
    StandInTransport *t = transport_of(ppl);
    if (t->higher)
        ssh_ppl_free(t->higher);
    kexinit_lists_clear(&t->lists);
    kexinit_host_ca_tree_free(t->host_cas);
    strbuf_free(t->ours);
    strbuf_free(t->theirs);
    conf_destroy(t->conf);
    mem_free(t->host);
    mem_free(t);
}

void transport_build_kexinit(StandInTransport *t)
{
    unsigned char cookie[KEXINIT_COOKIE_LEN];
    random_read(cookie, sizeof(cookie));
    put_byte(t->ours, SSH2_MSG_KEXINIT);
    put_data(t->ours, cookie, sizeof(cookie));
    KexinitParams params = {
        .conf = t->conf,
        .remote_bugs = t->ppl.remote_bugs,
        .host = t->host,
        .port = t->port,
        .previous_hostkey = nullptr,
        .thc = nullptr,
        .host_cas = t->host_cas,
        .first_time = true,
        .can_gssapi_keyex = false,
        .transient_hostkey_mode = false,
    };
    kexinit_write_lists(&t->ours->sink, &t->lists, &params);
    put_bool(t->ours, false);
    put_uint32(t->ours, 0);
}

void transport_send_kexinit(StandInTransport *t)
{
    PktOut *pkt = ssh_bpp_new_pktout(t->ppl.bpp, SSH2_MSG_KEXINIT);
    put_data(pkt, t->ours->u + 1, t->ours->len - 1);
    pq_push(t->ppl.out_pq, pkt);
    t->sent = true;
}

void transport_process_queue(PacketProtocolLayer *ppl)
{
    StandInTransport *t = transport_of(ppl);
    bool filter_kexinit = ppl->remote_bugs & SSH2_BUG_FILTER_KEXINIT;
    if (!t->ours) {
        t->ours = strbuf_new();
        transport_build_kexinit(t);
        if (!filter_kexinit)
            transport_send_kexinit(t);
    }
    if (t->scanned) {
        while (pq_pop(ppl->in_pq)) {
        }
        return;
    }
    PktIn *head = pq_peek(ppl->in_pq);
    if (head && head->type != SSH2_MSG_KEXINIT)
        t->packet_before_kexinit = true;
    if (ssh2_filter_common(ppl))
        return;
    PktIn *pkt = pq_pop(ppl->in_pq);
    if (!pkt)
        return;
    if (pkt->type != SSH2_MSG_KEXINIT)
        return ssh_fail_protocol(ppl->ssh,
                                 "Received unexpected packet when expecting KEXINIT, type %d (%s)",
                                 pkt->type,
                                 ssh2_message_name(SSH2_PKTCTX_NOKEX, SSH2_PKTCTX_NOAUTH, pkt->type))
            .done();
    // Kept: a failure's text points into it.
    t->theirs = strbuf_new();
    put_byte(t->theirs, SSH2_MSG_KEXINIT);
    put_data_ptrlen(t->theirs, get_rest(&pkt->src));
    if (filter_kexinit) {
        kexinit_filter_to_server(t->ours, ptrlen_of(t->theirs));
        transport_send_kexinit(t);
    }
    KexinitScanResult r = kexinit_scan(ptrlen_of(t->ours), ptrlen_of(t->theirs), false, true,
                                       &t->lists, &t->choice, nullptr, nullptr);
    if (!r.success)
        return kexinit_report_failure(ppl->ssh, r).done();
    t->scanned = true;
    if (t->choice.strict_kex) {
        log_event(ppl->logctx, "Enabling strict key exchange semantics");
        if (t->packet_before_kexinit)
            return ssh_fail_protocol(ppl->ssh, "Received a packet before KEXINIT in strict-kex mode")
                .done();
    }
    while (pq_pop(ppl->in_pq)) {
    }
}

const PplVtable stand_in_transport_vtable = {
    .free = transport_free,
    .process_queue = transport_process_queue,
    .get_specials = stand_in_get_specials,
    .special_cmd = nullfunc,
    .reconfigure = nullfunc,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = nullptr,
};

}  // namespace

PacketProtocolLayer *ssh2_transport_new(Conf *conf, const char *host, int port, const char *,
                                        const char *, const char *, TransferStats *,
                                        PacketProtocolLayer *higher_layer)
{
    StandInTransport *t = mem_new_array<StandInTransport>(1);
    std::memset(static_cast<void *>(t), 0, sizeof(*t));
    ssh_ppl_init(&t->ppl, &stand_in_transport_vtable);
    t->higher = higher_layer;
    t->conf = conf_copy(conf);
    t->host = str_dup(host);
    t->port = port;
    t->host_cas = kexinit_host_ca_tree_new();
    return &t->ppl;
}

// The key exchange's cache of host keys learnt through GSSAPI: none yet.
bool ssh_transient_hostkey_cache_has(ssh_transient_hostkey_cache *, const key_alg *)
{
    return false;
}

PacketProtocolLayer *ssh2_userauth_new(PacketProtocolLayer *successor_layer, Conf *)
{
    return &stand_in_new(successor_layer)->ppl;
}

void ssh2_userauth_set_transport_layer(PacketProtocolLayer *, PacketProtocolLayer *)
{
}

PacketProtocolLayer *ssh2_connection_new(Ssh *, bool, Conf *, const char *, bufchain *,
                                         ConnectionLayer **cl_out)
{
    StandInLayer *s = stand_in_new(nullptr);
    *cl_out = &s->cl;
    return &s->ppl;
}

PacketProtocolLayer *ssh1_login_new(Conf *, const char *, int, PacketProtocolLayer *successor)
{
    return &stand_in_new(successor)->ppl;
}

PacketProtocolLayer *ssh1_connection_new(Ssh *, Conf *, bufchain *, ConnectionLayer **cl_out)
{
    StandInLayer *s = stand_in_new(nullptr);
    *cl_out = &s->cl;
    return &s->ppl;
}

Socket *ssh_connection_sharing_init(const char *, int, Conf *, LogContext *, Plug *,
                                    bool *offering_share)
{
    *offering_share = false;
    return nullptr;
}

bool share_test_for_upstream(const char *, int, Conf *)
{
    return false;
}

int share_ndownstreams(Ssh *)
{
    return 0;
}
