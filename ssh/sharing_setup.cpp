// Connection sharing's rendezvous: the names of the mutex and pipe, and the choice between
// joining an upstream, becoming one, or neither.
#include <cstdio>
#include <cstring>

#include "crypto/hash.h"
#include "logging/logging.h"
#include "proxy/network.h"
#include "settings/settings_conf.h"
#include "ssh/sharing.h"
#include "ssh/ssh_layers.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Fills fmt's two %s slots in order: the local user, then the protected hash of the base string.
// An unknown user becomes an empty string, so the name is still well formed. The caller frees the
// result.
char *user_suffixed(const char *fmt, const char *basename)
{
    char *user = share_local_user();
    char *hash = share_protected_hash(basename);
    char *name = str_printf(fmt, user ? user : "", hash);
    mem_free(user);
    mem_free(hash);
    return name;
}

// fmt must hold exactly one %s, which text fills.
void share_log_event(LogContext *logctx, const char *fmt, const char *text)
{
    char *line = str_printf(fmt, text);
    log_event(logctx, line);
    mem_free(line);
}

// On success logtext takes over the pipe name. With SHARE_NONE it is set only when the mutex could
// not be had, and ds_error and us_error then say which attempts failed. The caller frees all three
// strings and owns sock.
struct RendezvousResult {
    ShareOutcome outcome;
    Socket *sock;  // the downstream's pipe, or the upstream's listener
    char *logtext;  // the pipe name, or the reasons for neither
    char *ds_error, *us_error;
};

// Tries to join first and to listen second, both under one hold of the mutex. Without it, two
// instances starting together could each find no pipe and both go on to create one.
RendezvousResult share_rendezvous(const char *basename, Plug *downplug, Plug *listenplug,
                                  bool can_upstream, bool can_downstream)
{
    RendezvousResult r = {SHARE_NONE, nullptr, nullptr, nullptr, nullptr};
    char *mutexname = share_mutex_name(basename);
    char *error = nullptr;
    void *mutex = share_mutex_lock(mutexname, SHARE_MUTEX_WAIT_MS, &error);
    mem_free(mutexname);
    if (!mutex) {
        r.logtext = error;
        return r;
    }
    char *pipename = share_pipe_name(basename);
    if (can_downstream) {
        Socket *s = new_named_pipe_client(pipename, downplug);
        // A failed connection still yields a socket object, which must be closed. This is the
        // normal path for the first instance, so the error is only kept, and control falls through
        // to the listening attempt.
        if (const char *err = sk_socket_error(s)) {
            r.ds_error = str_printf("%s: %s", pipename, err);
            sk_close(s);
        } else {
            share_mutex_unlock(mutex);
            r.outcome = SHARE_DOWNSTREAM;
            r.sock = s;
            r.logtext = pipename;
            return r;
        }
    }
    if (can_upstream) {
        Socket *s = new_named_pipe_listener(pipename, listenplug);
        if (const char *err = sk_socket_error(s)) {
            r.us_error = str_printf("%s: %s", pipename, err);
            sk_close(s);
        } else {
            share_mutex_unlock(mutex);
            r.outcome = SHARE_UPSTREAM;
            r.sock = s;
            r.logtext = pipename;
            return r;
        }
    }
    share_mutex_unlock(mutex);
    mem_free(pipename);
    return r;
}

void plug_nothing_log(Plug *, Socket *, int, SockAddr *, int, const char *, int)
{
}
void plug_nothing_closing(Plug *, int, const char *)
{
}
void plug_nothing_receive(Plug *, int, const char *, size_t)
{
}
void plug_nothing_sent(Plug *, size_t)
{
}
int plug_nothing_accepting(Plug *, AcceptConstructor, void *)
{
    return 1;
}

// Callbacks for a connection that is opened only to see whether it succeeds.
constexpr PlugVtable nothing_plugvt = {
    .log = plug_nothing_log,
    .closing = plug_nothing_closing,
    .receive = plug_nothing_receive,
    .sent = plug_nothing_sent,
    .accepting = plug_nothing_accepting,
};

}  // namespace

// Instances share a connection only if they build the same string here, since both the mutex and
// pipe names derive from it. User "ann" on host "srv" gives "ann@srv" at port 22 and
// "ann@srv:2222" at port 2222.
char *share_base_name(const char *host, int port, Conf *conf)
{
    char *user = conf_get_int(conf, CONF_Protocol) == PROT_SSHCONN ? nullptr
                                                                    : get_remote_username(conf);
    // An empty user name counts as none, so the result never starts with a bare "@".
    if (user && !*user) {
        mem_free(user);
        user = nullptr;
    }
    char *name;
    if (port == 22)
        name = user ? str_printf("%s@%s", user, host) : str_dup(host);
    else
        name = user ? str_printf("%s@%s:%d", user, host, port) : str_printf("%s:%d", host, port);
    mem_free(user);
    return name;
}

char *share_hash_text(const char *text, ShareProtectFn protect)
{
    // At least one zero byte follows the text, and the length is a multiple of the cipher block.
    size_t len = std::strlen(text);
    // Adding 16 before rounding down guarantees the zero byte: 15 characters give 16 bytes, but 16
    // give 32.
    size_t buflen = (len + 16) & ~static_cast<size_t>(15);
    unsigned char *buf = mem_new_array<unsigned char>(buflen);
    std::memset(buf, 0, buflen);
    std::memcpy(buf, text, len);
    // The step works in place, so the digest covers its output rather than the plain text.
    if (protect)
        protect(buf, buflen);
    ssh_hash *h = hash_start(&ssh_sha256);
    put_string(h->sink, buf, buflen);
    unsigned char digest[32];
    hash_finish(h, digest);
    mem_wipe_free(buf, buflen);
    // Each snprintf writes two digits and a terminator that the next pair overwrites; the last one
    // lands at index 64.
    char *hex = mem_new_array<char>(65);
    for (int i = 0; i < 32; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

char *share_mutex_name(const char *basename)
{
    return user_suffixed("Local\\vantu-connshare-mutex.%s.%s", basename);
}

char *share_pipe_name(const char *basename)
{
    return user_suffixed("\\\\.\\pipe\\vantu-connshare.%s.%s", basename);
}

// A null return has two meanings: with *state set this instance is the upstream, otherwise there
// is no sharing and the caller connects normally.
Socket *share_setup(const char *host, int port, Conf *conf, LogContext *logctx, Plug *plug,
                    SharingState **state)
{
    *state = nullptr;
    bool can_upstream = conf_get_bool(conf, CONF_ConnectionSharingUpstream);
    bool can_downstream = conf_get_bool(conf, CONF_ConnectionSharingDownstream);
    if (!conf_get_bool(conf, CONF_ConnectionSharing) || (!can_upstream && !can_downstream))
        return nullptr;

    char *basename = share_base_name(host, port, conf);
    // The state has to exist before the rendezvous because it supplies the listener's plug. It is
    // freed again unless this instance becomes the upstream.
    SharingState *sharestate = share_state_new("", logctx);
    RendezvousResult r = share_rendezvous(basename, plug, share_listener_plug(sharestate),
                                          can_upstream, can_downstream);
    mem_free(basename);
    Socket *sock = nullptr;
    switch (r.outcome) {
    case SHARE_DOWNSTREAM:
        share_log_event(logctx, "Using existing shared connection at %s", r.logtext);
        share_state_free(sharestate);
        sock = r.sock;
        break;
    case SHARE_UPSTREAM:
        share_log_event(logctx, "Sharing this connection at %s", r.logtext);
        share_set_listener(sharestate, r.sock);
        *state = sharestate;
        break;
    case SHARE_NONE:
        // Join and listen errors are reported only here, when both roles failed or were not
        // allowed. A failed join followed by successful listening is not logged.
        if (r.logtext) {
            share_log_event(logctx, "Could not set up connection sharing: %s", r.logtext);
        } else {
            if (r.ds_error)
                share_log_event(logctx, "Could not set up connection sharing as downstream: %s",
                                r.ds_error);
            if (r.us_error)
                share_log_event(logctx, "Could not set up connection sharing as upstream: %s",
                                r.us_error);
        }
        share_state_free(sharestate);
        break;
    }
    mem_free(r.logtext);
    mem_free(r.ds_error);
    mem_free(r.us_error);
    return sock;
}

// Probes by really connecting as a downstream and hanging up at once. The sharing settings are not
// consulted, and a mutex timeout also gives false.
bool share_test_for_upstream(const char *host, int port, Conf *conf)
{
    char *basename = share_base_name(host, port, conf);
    // This plug lives on the stack, so the probe's socket must be closed before returning. The
    // null listener plug is never used, as listening is disallowed in this call.
    Plug nothing = {&nothing_plugvt};
    RendezvousResult r = share_rendezvous(basename, &nothing, nullptr, false, true);
    mem_free(basename);
    mem_free(r.logtext);
    mem_free(r.ds_error);
    mem_free(r.us_error);
    if (r.outcome != SHARE_DOWNSTREAM)
        return false;
    sk_close(r.sock);
    return true;
}
