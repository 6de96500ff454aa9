// The SSH tests' shared pieces: a default configuration, a recording log policy, and the back
// end connected through an in-memory socket pair to a server end the test drives.
#pragma once

#include <string>
#include <vector>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "settings/settings_conf.h"
#include "ssh/ssh_layers.h"
#include "tests/backends/rec_seat.h"
#include "tests/ssh/mem_socket.h"
#include "tests/ssh/posix_net.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/logpolicy.h"
#include "utils/memory.h"

// Runs an SSH back end in-process against a scripted server. SshHarness::start hands the back end
// a recording seat and log policy, and a connector that answers its connection request with one
// end of an in-memory socket pair. The test then plays the server: send writes bytes from the far
// end, pump moves the traffic and runs queued callbacks, and the results are read from
// server.received, lp.events and the seat.
inline Conf *ssh_test_conf()
{
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_str(conf, CONF_HostName, "testhost");
    conf_set_int(conf, CONF_LogType, LGTYP_NONE);
    return conf;
}

struct RecLogPolicy {
    // Must stay the first member: the vtable's functions get a LogPolicy pointer and cast it
    // straight back to RecLogPolicy.
    LogPolicy lp;
    std::vector<std::string> events;
    RecLogPolicy();
    bool has(const std::string &e) const
    {
        for (auto &x : events)
            if (x == e)
                return true;
        return false;
    }
    bool has_prefix(const std::string &p) const
    {
        // An event shorter than the prefix simply fails to match, while an empty prefix matches
        // the first event recorded.
        for (auto &x : events)
            if (x.compare(0, p.size(), p) == 0)
                return true;
        return false;
    }
};

inline const LogPolicyVtable rec_log_vt = {
    .eventlog = [](LogPolicy *lp, const char *e) {
        reinterpret_cast<RecLogPolicy *>(lp)->events.push_back(e);
    },
    .askappend = [](LogPolicy *, Filename *, LogPolicyAnswerFn, void *) { return 2; },
    .logging_error = [](LogPolicy *, const char *) {},
    .verbose = log_policy_default_verbose,
};
inline RecLogPolicy::RecLogPolicy() : lp{&rec_log_vt} {}

// The server's end: what arrived from the client, and how it closed.
struct ServerEnd {
    // First member for the same reason as RecLogPolicy::lp: the plug pointer is cast to ServerEnd.
    Plug plug;
    std::string received;
    std::vector<int> closings;
};

inline const PlugVtable server_end_vt = {
    .log = [](Plug *, Socket *, int, SockAddr *, int, const char *, int) {},
    .closing = [](Plug *p, int type, const char *) {
        reinterpret_cast<ServerEnd *>(p)->closings.push_back(type);
    },
    .receive = [](Plug *p, int, const char *data, size_t len) {
        reinterpret_cast<ServerEnd *>(p)->received.append(data, len);
    },
    .sent = [](Plug *, size_t) {},
    .accepting = nullptr,
};

// Drains every queued callback, including the retired packets.
inline void run_all_callbacks()
{
    // The bound ends the loop even if a callback keeps queueing itself again.
    for (int i = 0; i < 1000000 && run_toplevel_callback(); i++) {
    }
}

// Must not be copied or moved once started, since the log context and the sockets are given
// pointers to its members.
struct SshHarness {
    RecSeat seat;
    RecLogPolicy lp;
    ServerEnd server{{&server_end_vt}, {}, {}};
    Conf *conf = ssh_test_conf();
    LogContext *logctx = nullptr;
    Backend *be = nullptr;
    // Both ends stay null until connect runs, so pair.a tells whether there is a connection to
    // pump or free.
    MemSocketPair pair{nullptr, nullptr};
    char *realhost = nullptr;
    std::string init_error;

    static Socket *connect(void *ctx, const char *, int, Plug *plug)
    {
        SshHarness *h = static_cast<SshHarness *>(ctx);
        h->pair = mem_socket_pair(plug, &h->server.plug);
        return &h->pair.a->sock;
    }

    // Call once per harness: a second call would overwrite logctx and be without freeing them.
    void start(const BackendVtable *vt = &ssh_backend)
    {
        logctx = log_new(&lp.lp, conf);
        // The connector is set only while backend_init runs, so later connections don't replace
        // this pair.
        posix_net_set_connector(connect, this);
        char *err = backend_init(vt, &seat.seat, &be, logctx, conf, "testhost", 22, &realhost,
                                 true, false);
        posix_net_set_connector(nullptr, nullptr);
        if (err) {
            init_error = err;
            mem_free(err);
        }
    }
    // Needs a start that connected, as pair.b is dereferenced unchecked.
    void send(const std::string &bytes)
    {
        sk_write(&pair.b->sock, bytes.data(), bytes.size());
    }
    void pump()
    {
        if (pair.a)
            mem_pump(pair);
        run_all_callbacks();
    }
    Ssh *ssh() const { return ssh_from_backend(be); }
    ~SshHarness()
    {
        // The back end goes first, then the callbacks still queued run while the sockets, log
        // context and conf exist.
        if (be)
            backend_free(be);
        run_all_callbacks();
        if (pair.a)
            mem_socket_pair_free(pair);
        log_free(logctx);
        conf_destroy(conf);
        mem_free(realhost);
    }
};
