// The forwarding manager and its local ends over a connection layer that records what it is
// asked, with sockets and listeners in memory.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/portfwd.h"
#include "tests/ssh/posix_net.h"
#include "tests/ssh/ssh_harness.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"

// One end of an in-memory connection, or a listener. Closing only sets a flag: the object stays
// owned by the harness, so a test can still read what was written after the code under test has
// let go of it.
struct FwdSocket {
    Socket sock;
    Plug *plug = nullptr;
    std::string out;
    std::string held;  // sent by the client while reading was frozen
    // A socket starts frozen, so send holds the client's bytes until the local end asks for them.
    bool eof = false, frozen = true, closed = false;
    // Listeners: where they listen.
    std::string srcaddr;
    int port = 0;
    bool local_only = false;
    size_t backlog = 0;  // what write reports as still buffered
};

// An opened channel seen from the server. The code under test holds sc and the harness holds chan,
// through which a test plays the server by calling the local end's vtable.
struct FwdChannel {
    SshChannel sc;
    Channel *chan = nullptr;
    std::string host;
    int port = 0;
    std::string data;
    bool eof = false, closed = false;
    // Amounts in the order they were reported, so a test checks both how often and with what
    // value.
    std::vector<size_t> unthrottles;
};

// A remote forwarding that was asked for. Its address also serves as the opaque RemoteForward
// handle.
struct FwdRemote {
    std::string shost, dhost, log;
    int sport = 0, dport = 0;
    bool removed = false;
};

// The members are initialised in the order they stand, and that order matters: the log needs the
// policy and the configuration, the layer needs the log, and the manager needs the layer.
struct FwdHarness {
    RecLogPolicy lp;
    Conf *conf = ssh_test_conf();
    LogContext *logctx = log_new(&lp.lp, conf);
    ConnectionLayer cl{&fwd_layer_vt, logctx};
    // The code under test keeps pointers to the sock and sc inside these objects. Holding them by
    // unique_ptr keeps their addresses fixed while the vectors grow.
    std::vector<std::unique_ptr<FwdSocket>> sockets, listeners;
    std::vector<std::unique_ptr<FwdChannel>> channels;
    std::vector<std::unique_ptr<FwdRemote>> remotes;
    bool refuse_remote = false;  // rportfwd_alloc answers null
    PortForwardingManager *mgr = portfwd_manager_new(&cl);

    static const SocketVtable fwd_socket_vt;
    static const SshChannelVtable fwd_channel_vt;
    static const ConnectionLayerVtable fwd_layer_vt;

    // The listener hook is one global for the process, so the harness built last receives the
    // listening calls.
    FwdHarness() { posix_net_set_listener(listen_fn, this); }
    // A closed channel is skipped because initiate_close, or the test itself, has already freed
    // its local end, and a second free would corrupt memory.
    ~FwdHarness()
    {
        // The connection layer frees the local ends of its channels.
        for (auto &c : channels)
            if (!c->closed && c->chan)
                c->chan->vt->free(c->chan);
        // The manager goes before the log and the configuration, since the layer it was built on
        // points to the log. The vectors are destroyed after this body, so sockets closed in here
        // are still valid objects.
        portfwd_manager_free(mgr);
        posix_net_set_listener(nullptr, nullptr);
        log_free(logctx);
        conf_destroy(conf);
    }
    static FwdHarness *of(ConnectionLayer *cl) { return VT_CONTAINER_OF(cl, FwdHarness, cl); }

    // A null source address is stored as an empty string, because a std::string cannot be made
    // from null.
    static Socket *listen_fn(void *ctx, const char *srcaddr, int port, Plug *plug, bool local,
                             int)
    {
        FwdHarness *h = static_cast<FwdHarness *>(ctx);
        auto s = std::make_unique<FwdSocket>();
        s->sock.vt = &fwd_socket_vt;
        s->plug = plug;
        s->srcaddr = srcaddr ? srcaddr : "";
        s->port = port;
        s->local_only = local;
        h->listeners.push_back(std::move(s));
        return &h->listeners.back()->sock;
    }
    // Runs inside plug_accepting with the plug made for the new connection, and leaves the socket
    // last in the list for connect to pick up.
    static Socket *accept_fn(void *ctx, Plug *plug)
    {
        FwdHarness *h = static_cast<FwdHarness *>(ctx);
        auto s = std::make_unique<FwdSocket>();
        s->sock.vt = &fwd_socket_vt;
        s->plug = plug;
        h->sockets.push_back(std::move(s));
        return &h->sockets.back()->sock;
    }

    // Replaces the whole setting, not just the entries given, so an empty list cancels everything.
    void apply(const std::vector<std::pair<std::string, std::string>> &fwds)
    {
        // Entry 0 is asked for again after each deletion until none is left. The key is copied
        // first so that the deletion does not depend on a pointer into the entry it removes.
        while (const char *k = conf_get_str_nth_subkey(conf, CONF_PortForwardings, 0)) {
            std::string key = k;
            conf_del_str_str(conf, CONF_PortForwardings, key.c_str());
        }
        for (auto &[k, v] : fwds)
            conf_set_str_str(conf, CONF_PortForwardings, k.c_str(), v.c_str());
        portfwd_manager_apply(mgr, conf);
    }
    // The live listener on the port, or null.
    FwdSocket *listener(int port)
    {
        // Closed listeners stay in the list, so a port that was opened again must skip the old
        // one.
        for (auto &l : listeners)
            if (!l->closed && l->port == port)
                return l.get();
        return nullptr;
    }
    // A client connects to the listener.
    FwdSocket *connect(FwdSocket *l)
    {
        // A nonzero answer means the connection was refused. Otherwise accept_fn has run within
        // this call and the new socket is the last one.
        if (plug_accepting(l->plug, accept_fn, this))
            return nullptr;
        return sockets.back().get();
    }
    // The client's bytes, in pieces at the given offsets; a frozen socket holds them.
    static void send(FwdSocket *s, const std::string &bytes, const std::vector<size_t> &cuts = {})
    {
        size_t from = 0;
        // There is one piece more than there are cuts: five bytes cut at 2 go as 0 to 2 and 2 to
        // 5. The loop ends once the socket is closed, as its plug may be gone by then.
        for (size_t i = 0; i <= cuts.size() && !s->closed; i++) {
            size_t to = i < cuts.size() ? cuts[i] : bytes.size();
            // Checked again for each piece, because handling one piece may freeze the socket for
            // the next.
            if (s->frozen)
                s->held.append(bytes, from, to - from);
            else
                plug_receive(s->plug, 0, bytes.data() + from, to - from);
            from = to;
        }
    }
    // What was held, once reading is no longer frozen.
    static void release(FwdSocket *s)
    {
        if (s->frozen || s->held.empty())
            return;
        // The bytes are taken out before they are delivered, so whatever the receiver does to the
        // socket, they are not delivered twice.
        std::string held = std::move(s->held);
        s->held.clear();
        plug_receive(s->plug, 0, held.data(), held.size());
    }
};

inline const SocketVtable FwdHarness::fwd_socket_vt = {
    .plug = [](Socket *s, Plug *p) {
        FwdSocket *fs = VT_CONTAINER_OF(s, FwdSocket, sock);
        Plug *old = fs->plug;
        // A null plug only asks for the current one.
        if (p)
            fs->plug = p;
        return old;
    },
    .close = [](Socket *s) { VT_CONTAINER_OF(s, FwdSocket, sock)->closed = true; },
    .write = [](Socket *s, const void *data, size_t len) {
        FwdSocket *fs = VT_CONTAINER_OF(s, FwdSocket, sock);
        fs->out.append(static_cast<const char *>(data), len);
        return fs->backlog;
    },
    .write_oob = [](Socket *, const void *, size_t) { return size_t(0); },
    .write_eof = [](Socket *s) { VT_CONTAINER_OF(s, FwdSocket, sock)->eof = true; },
    .set_frozen = [](Socket *s, bool f) { VT_CONTAINER_OF(s, FwdSocket, sock)->frozen = f; },
    .socket_error = [](Socket *) -> const char * { return nullptr; },
    .endpoint_info = [](Socket *, bool) -> SocketEndpointInfo * { return nullptr; },
};

inline const SshChannelVtable FwdHarness::fwd_channel_vt = {
    .write = [](SshChannel *sc, bool, const void *data, size_t len) {
        VT_CONTAINER_OF(sc, FwdChannel, sc)->data.append(static_cast<const char *>(data), len);
        return size_t(0);
    },
    .write_eof = [](SshChannel *sc) { VT_CONTAINER_OF(sc, FwdChannel, sc)->eof = true; },
    .initiate_close = [](SshChannel *sc, const char *) {
        FwdChannel *c = VT_CONTAINER_OF(sc, FwdChannel, sc);
        // Set before the local end is freed, and read by the destructor so that it does not free
        // it again.
        c->closed = true;
        c->chan->vt->free(c->chan);
    },
    .unthrottle = [](SshChannel *sc, size_t n) {
        VT_CONTAINER_OF(sc, FwdChannel, sc)->unthrottles.push_back(n);
    },
};

inline const ConnectionLayerVtable FwdHarness::fwd_layer_vt = {
    .rportfwd_alloc = [](ConnectionLayer *cl, const char *shost, int sport, const char *dhost,
                         int dport, int, const char *log, PortFwdRecord *,
                         ssh_sharing_connstate *) -> RemoteForward * {
        FwdHarness *h = of(cl);
        if (h->refuse_remote)
            return nullptr;
        h->remotes.push_back(std::make_unique<FwdRemote>(
            FwdRemote{.shost = shost, .dhost = dhost, .log = log, .sport = sport, .dport = dport}));
        // The handle is only the record's address under another type; rportfwd_remove casts it
        // back. Removal marks the record and keeps it for the test to check.
        return reinterpret_cast<RemoteForward *>(h->remotes.back().get());
    },
    .rportfwd_remove = [](ConnectionLayer *, RemoteForward *rpf) {
        reinterpret_cast<FwdRemote *>(rpf)->removed = true;
    },
    .open_for_forwarding = [](ConnectionLayer *cl, const char *host, int port, const char *,
                              const SockAddr *, Channel *chan) {
        FwdHarness *h = of(cl);
        auto c = std::make_unique<FwdChannel>();
        c->sc.vt = &fwd_channel_vt;
        c->sc.cl = cl;
        // The channel is neither confirmed nor refused here. The test decides when to call
        // open_confirmation or open_failed, and can look at the state in between.
        c->chan = chan;
        c->host = host;
        c->port = port;
        h->channels.push_back(std::move(c));
        return &h->channels.back()->sc;
    },
};
