// The SSH-2 connection layer's part in connection sharing: channels and global requests that
// belong to a downstream, relayed by the upstream's sharing state.
#include <cstring>

#include "ssh/sharing.h"
#include "ssh/ssh2_connection.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_msg.h"
#include "ssh/x11fwd.h"
#include "utils/callback.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/tree234.h"

namespace {

// Registered by ssh2_sharing_queue_global_request. The reply passes through unread: type and body
// go to the sharing state that was given as ctx when the request was queued.
void share_globreq_reply(Ssh2ConnectionLayer *, PktIn *pktin, void *ctx)
{
    ptrlen body = get_rest(&pktin->src);
    share_relay_from_server(static_cast<ssh_sharing_connstate *>(ctx), pktin->type, body.ptr,
                            static_cast<int>(body.len));
}

void free_local_end(void *ctx)
{
    Channel *chan = static_cast<Channel *>(ctx);
    chan->vt->free(chan);
}

}  // namespace

void ssh2_send_packet_from_downstream(ConnectionLayer *cl, unsigned id, int type, const void *data,
                                      int datalen, const char *additional_log_text)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    PktOut *pkt = ssh_bpp_new_pktout(s->ppl.bpp, type);
    pkt->downstream_id = id;
    pkt->additional_log_text = additional_log_text;
    put_data(pkt, data, static_cast<size_t>(datalen));
    pq_push(s->ppl.out_pq, pkt);
}

// Reserves a channel number for a downstream. localid must be set before add234, because the tree
// is ordered by it and alloc_channel_id picks a number not yet in the tree. A non-null sharectx is
// what later marks the channel as belonging to a downstream.
unsigned ssh2_alloc_sharing_channel(ConnectionLayer *cl, ssh_sharing_connstate *connstate)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    Ssh2Channel *c = mem_new_array<Ssh2Channel>(1);
    ssh2_channel_init(c);
    c->connlayer = s;
    c->sharectx = connstate;
    c->localid = alloc_channel_id(s->channels, offsetof(Ssh2Channel, localid));
    add234(s->channels, c);
    return c->localid;
}

void ssh2_delete_sharing_channel(ConnectionLayer *cl, unsigned localid)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    Ssh2Channel *c = static_cast<Ssh2Channel *>(find234(s->channels, &localid, ssh2_channel_find));
    // An unknown number is ignored, so a second delete of the same channel does nothing.
    if (!c)
        return;
    del234(s->channels, c);
    ssh2_channel_free(c);
    ssh2_check_termination(s);
}

// Replies to SSH global requests carry no identifier and are matched by order alone. Call this
// once for each downstream request that wants a reply, in the order the requests are sent, or
// replies reach the wrong requester.
void ssh2_sharing_queue_global_request(ConnectionLayer *cl, ssh_sharing_connstate *connstate)
{
    ssh2_queue_global_request_handler(ssh2_connlayer_of(cl), share_globreq_reply, connstate);
}

// Returns false for a channel of our own, which the caller must then handle itself. The seek is
// done on a copy of the source, so pktin->src keeps its position.
bool ssh2_channel_relay_to_downstream(Ssh2Channel *c, PktIn *pktin)
{
    if (!c->sharectx)
        return false;
    // The whole payload, recipient included: the relay rewrites it.
    ByteSource whole = pktin->src;
    get_seek(&whole, 0);
    ptrlen body = get_rest(&whole);
    share_relay_from_server(c->sharectx, pktin->type, body.ptr, static_cast<int>(body.len));
    return true;
}

bool ssh2_channel_open_for_downstream(Ssh2ConnectionLayer *s, ptrlen type, PktIn *pktin)
{
    if (!s->rportfwds || !ptrlen_equal_str(type, "forwarded-tcpip"))
        return false;
    // Reading from a copy leaves pktin->src untouched, so that after a false return the caller can
    // still parse the open request.
    ByteSource src = pktin->src;  // at the type-specific fields
    ptrlen addr = get_string(&src);
    uint32_t port = get_uint32(&src);
    if (get_err(&src))
        return false;
    RemoteForward key = {};
    key.shost = ptrlen_to_str(addr);
    key.sport = static_cast<int>(port);
    RemoteForward *rpf = static_cast<RemoteForward *>(find234(s->rportfwds, &key, nullptr));
    mem_free(key.shost);
    // Only a live forwarding that a downstream asked for is relayed. One of our own has no
    // share_ctx, and one marked removed counts as absent.
    if (!rpf || rpf->removed || !rpf->share_ctx)
        return false;
    ByteSource whole = pktin->src;
    get_seek(&whole, 0);
    ptrlen body = get_rest(&whole);
    share_relay_from_server(rpf->share_ctx, SSH2_MSG_CHANNEL_OPEN, body.ptr,
                            static_cast<int>(body.len));
    return true;
}

X11FakeAuth *ssh2_add_sharing_x11_display(ConnectionLayer *cl, int authtype,
                                          ssh_sharing_connstate *share_cs,
                                          share_channel *share_chan)
{
    Ssh2ConnectionLayer *s = ssh2_connlayer_of(cl);
    X11FakeAuth *auth = x11_fake_auth_new(s->x11auths, authtype);
    auth->share_cs = share_cs;
    auth->share_chan = share_chan;
    // The server's X11 opens are taken from now on, to be handed to the downstream.
    s->x11_fwd_enabled = true;
    return auth;
}

void ssh2_remove_sharing_x11_display(ConnectionLayer *cl, X11FakeAuth *auth)
{
    // The entry has to leave the tree before it is freed, or a later search would compare against
    // freed memory.
    del234(ssh2_connlayer_of(cl)->x11auths, auth);
    x11_fake_auth_free(auth);
}

void ssh2channel_x11_sharing_handover(SshChannel *sc, ssh_sharing_connstate *share_cs,
                                      share_channel *share_chan, const char *peer_addr,
                                      int peer_port, int endian, int protomajor, int protominor,
                                      const void *initial_data, int initial_len)
{
    Ssh2Channel *c = ssh2_channel_of(sc);
    // The local end is still running when it hands over: it goes once it has returned.
    queue_toplevel_callback(free_local_end, c->chan);
    // From here the channel has no local end. sharectx takes its place, and
    // ssh2_channel_relay_to_downstream sends on what arrives.
    c->chan = nullptr;
    c->sharectx = share_cs;
    // What the server may still send, with the data the downstream gets beyond the set-up.
    unsigned granted = static_cast<unsigned>(c->locwindow) + static_cast<unsigned>(initial_len);
    // With a local window of 16000 and 48 bytes already read, granted is 16048: those 48 bytes are
    // passed on again as initial_data and so count a second time.
    share_hand_over_x11(share_cs, share_chan, c->localid, c->remoteid, c->remwindow, c->remmaxpkt,
                        granted, peer_addr, peer_port, endian, protomajor, protominor,
                        initial_data, initial_len);
}
