// Connection sharing: the first instance to reach a server (the upstream) relays the channels
// and global requests of later instances (downstreams) that reach it over a named pipe.
#pragma once

#include <cstddef>
#include <cstdint>

struct Conf;
struct ConnectionLayer;
struct LogContext;
struct Plug;
struct Socket;
struct SshChannel;
struct X11FakeAuth;
struct SharingState;
struct ssh_sharing_connstate;
struct share_channel;

// The pipe's receive buffer: the longest version line, and the largest frame with its length.
constexpr size_t SHARE_RECVBUF_MAX = 16400;
// How long a rendezvous waits for another instance's hold on the mutex.
constexpr unsigned SHARE_MUTEX_WAIT_MS = 5000;

enum ShareOutcome : int {
    SHARE_NONE = 0,
    SHARE_DOWNSTREAM = 1,
    SHARE_UPSTREAM = 2,
};

// "user@host:port", with the user and the port left out as the settings say.
char *share_base_name(const char *host, int port, Conf *conf);
// SHA-256 over the text padded with zeros to a multiple of 16 (at least one zero), after the
// protect step (none when null), as 64 lower-case hex digits.
using ShareProtectFn = void (*)(unsigned char *buf, size_t len);
char *share_hash_text(const char *text, ShareProtectFn protect);
// The mutex and pipe names for a base string.
char *share_mutex_name(const char *basename);
char *share_pipe_name(const char *basename);

// The platform's part: the local user's name (null when unknown), the protected hash of a
// text, and a per-user mutex waited for at most timeout_ms (null with a new error text).
char *share_local_user();
char *share_protected_hash(const char *text);
void *share_mutex_lock(const char *name, unsigned timeout_ms, char **error);
void share_mutex_unlock(void *mutex);

// Joins an existing upstream (its socket, using plug) or becomes the upstream (*state) when
// the settings allow; null and no state otherwise.
Socket *share_setup(const char *host, int port, Conf *conf, LogContext *logctx, Plug *plug,
                    SharingState **state);
// True when an upstream for host and port exists.
bool share_test_for_upstream(const char *host, int port, Conf *conf);
void share_set_connection_layer(SharingState *state, ConnectionLayer *cl);
void share_announce_server_version(SharingState *state, const char *server_line);
int share_count_downstreams(SharingState *state);
void share_state_free(SharingState *state);

// From the connection layer: a reply to a downstream's global request, or a message about one
// of its channels.
void share_relay_from_server(ssh_sharing_connstate *cs, int type, const void *pkt, int pktlen);
void share_hand_over_x11(ssh_sharing_connstate *cs, share_channel *chan, unsigned upstream_id,
                         unsigned server_id, unsigned server_currwin, unsigned server_maxpkt,
                         unsigned client_adjusted_window, const char *peer_addr, int peer_port,
                         int endian, int protomajor, int protominor, const void *initial_data,
                         int initial_len);

// The upstream side without a pipe, for tests: a state whose downstreams arrive through
// share_accept, and the id the next downstream is looked for from.
SharingState *share_state_new(const char *pipename, LogContext *logctx);
Plug *share_listener_plug(SharingState *state);
void share_set_listener(SharingState *state, Socket *listener);
void share_set_next_id(SharingState *state, unsigned id);
ssh_sharing_connstate *share_find_downstream(SharingState *state, unsigned id);
