// A recording connection layer and downstream sockets for the sharing relay's tests and its
// fuzz target.
#pragma once

#include <set>
#include <utility>
#include <string>
#include <vector>

#include "proxy/network.h"
#include "ssh/connection.h"
#include "ssh/sharing.h"
#include "utils/memory.h"

namespace {

// ---- the connection layer as the relay sees it ----

struct Sent {
    unsigned id;
    int type;
    std::string body;
    std::string logtext;
};

// Stands in for the upstream's connection layer: the relay gets a pointer to cl, and each function
// of fake_cl_vt finds the record around it through fake_of(). The owner must set cl.vt before
// handing it over, as nothing here does.
struct FakeCl {
    ConnectionLayer cl;
    std::vector<Sent> sent;
    // Counts up from 256 and does not go back after a delete, so the first two channels of a test
    // are 256 and 257.
    unsigned next_channel = 256;
    std::vector<unsigned> deleted;
    std::vector<std::pair<unsigned, ssh_sharing_connstate *>> live;  // channels not yet deleted
    std::set<std::string> rportfwds;  // host:port held, as the real layer refuses duplicates
    std::vector<std::string> removed;
    std::vector<ssh_sharing_connstate *> globreqs;
    bool no_more = false;
};

FakeCl *fake_of(ConnectionLayer *cl)
{
    return VT_CONTAINER_OF(cl, FakeCl, cl);
}

// rpf has to stay the first member: rportfwd_remove casts the RemoteForward pointer straight back
// to this struct.
struct FakeRemoteForward {
    RemoteForward rpf;
    std::string key;
};

const ConnectionLayerVtable fake_cl_vt = {
    .rportfwd_alloc = [](ConnectionLayer *cl, const char *shost, int sport, const char *, int,
                         int, const char *, PortFwdRecord *,
                         ssh_sharing_connstate *) -> RemoteForward * {
        std::string key = std::string(shost) + ":" + std::to_string(sport);
        if (!fake_of(cl)->rportfwds.insert(key).second)
            return nullptr;
        auto *f = new FakeRemoteForward{};
        f->key = key;
        return &f->rpf;
    },
    .rportfwd_remove =
        [](ConnectionLayer *cl, RemoteForward *rpf) {
            auto *f = reinterpret_cast<FakeRemoteForward *>(rpf);
            // With the key gone from the set, the same host:port can be allocated again; the
            // caller's rpf is dead after the delete.
            fake_of(cl)->rportfwds.erase(f->key);
            fake_of(cl)->removed.push_back(f->key);
            delete f;
        },
    .send_packet_from_downstream =
        [](ConnectionLayer *cl, unsigned id, int type, const void *pkt, int len,
           const char *logtext) {
            // The packet is copied, so a test can compare it long after the call, and a null
            // logtext is kept as an empty string.
            fake_of(cl)->sent.push_back(
                {id, type, std::string(static_cast<const char *>(pkt), static_cast<size_t>(len)),
                 logtext ? logtext : ""});
        },
    .alloc_sharing_channel =
        [](ConnectionLayer *cl, ssh_sharing_connstate *cs) {
            fake_of(cl)->live.push_back({fake_of(cl)->next_channel, cs});
            return fake_of(cl)->next_channel++;
        },
    .delete_sharing_channel =
        [](ConnectionLayer *cl, unsigned id) {
            FakeCl *f = fake_of(cl);
            f->deleted.push_back(id);
            // Ids are not reused, so at most one entry matches and the shift caused by the erase
            // hides no second match.
            for (size_t i = 0; i < f->live.size(); i++)
                if (f->live[i].first == id)
                    f->live.erase(f->live.begin() + static_cast<long>(i));
        },
    .sharing_queue_global_request =
        [](ConnectionLayer *cl, ssh_sharing_connstate *cs) { fake_of(cl)->globreqs.push_back(cs); },
    .sharing_no_more_downstreams = [](ConnectionLayer *cl) { fake_of(cl)->no_more = true; },
    .agent_forwarding_permitted = [](ConnectionLayer *) { return false; },
};

// ---- a downstream's socket: what the upstream wrote to it, and whether it was closed ----

struct Downstream {
    Socket sock;
    Plug *plug = nullptr;
    std::string written;
    size_t backlog = 0;  // reported by every write, as of a writer that has not caught up
    // Closing just sets this flag. The object stays readable afterwards and its owner frees it.
    bool closed = false;
    unsigned id = 0;
};

const SocketVtable downstream_vt = {
    .plug = [](Socket *s, Plug *p) {
        Downstream *d = VT_CONTAINER_OF(s, Downstream, sock);
        // A null p leaves the plug as it is, so the call then serves to ask for the current one.
        Plug *old = d->plug;
        if (p)
            d->plug = p;
        return old;
    },
    .close = [](Socket *s) { VT_CONTAINER_OF(s, Downstream, sock)->closed = true; },
    .write = [](Socket *s, const void *data, size_t len) -> size_t {
        Downstream *d = VT_CONTAINER_OF(s, Downstream, sock);
        d->written.append(static_cast<const char *>(data), len);
        return d->backlog;
    },
    .write_oob = [](Socket *, const void *, size_t) -> size_t { return 0; },
    .write_eof = [](Socket *) {},
    .set_frozen = [](Socket *, bool) {},
    .socket_error = [](Socket *) -> const char * { return nullptr; },
    .endpoint_info = [](Socket *, bool) -> SocketEndpointInfo * { return nullptr; },
};

// Passed to plug_accepting with the Downstream as ctx. It keeps the relay's plug, through which a
// test later feeds bytes as if they had arrived from the network.
Socket *downstream_ctor(void *ctx, Plug *plug)
{
    Downstream *d = static_cast<Downstream *>(ctx);
    d->sock.vt = &downstream_vt;
    d->plug = plug;
    return &d->sock;
}

}  // namespace
