// The SSH-1 connection layer's record, shared by its files: the layer with its channels
// (ssh1_connection.cpp) and the main session's requests (ssh1_connection_session.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/connection.h"
#include "ssh/ssh_packet.h"

struct PortForwardingManager;
struct Prompts;
struct tree234;

// Beyond this backlog the connection's input is held (SSH-1 has no windows).
constexpr size_t SSH1_BUFFER_LIMIT = 32768;
// User input goes out in STDIN_DATA packets of at most this many bytes.
constexpr size_t SSH1_STDIN_CHUNK = 512;

enum : unsigned {
    CLOSES_SENT_CLOSE = 1,
    CLOSES_SENT_CLOSECONF = 2,
    CLOSES_RCVD_CLOSE = 4,
    CLOSES_RCVD_CLOSECONF = 8,
};

struct Ssh1ConnectionLayer;

struct Ssh1Channel {
    Ssh1ConnectionLayer *connlayer;
    uint32_t remoteid, localid;
    bool halfopen, pending_eof, throttling_conn;
    unsigned closes;
    Channel *chan;
    SshChannel sc;
};

// A success/failure handler, in the order the requests went out.
using Ssh1ReplyHandler = void (*)(Ssh1ConnectionLayer *s, bool success, void *ctx);
struct Ssh1ReplyEntry {
    Ssh1ReplyEntry *next;
    Ssh1ReplyHandler handler;
    void *ctx;
    bool trivial;  // the server never answers it: taken as success when it reaches the head
};

struct Ssh1ConnectionLayer {
    PacketProtocolLayer ppl;
    ConnectionLayer cl;
    Conf *conf;
    bufchain *user_input;
    uint32_t local_protoflags, remote_protoflags;

    tree234 *channels;
    PortForwardingManager *portfwdmgr;
    bool portfwdmgr_configured;
    tree234 *rportfwds;
    tree234 *x11auths;  // the fake authorisations handed to the server
    bool x11_enabled;
    Ssh1ReplyEntry *replies_head, *replies_tail;

    Channel *mainchan_chan;
    SshChannel mainchan_sc;
    bool started, antispoof_asked, session_open_pending;
    Prompts *antispoof_prompt;
    bool stdout_throttling, session_terminated, want_user_input;
    int term_width, term_height;
    bool ldisc_opts[LD_N_OPTIONS];
};

inline void ssh1c_send(Ssh1ConnectionLayer *s, PktOut *pkt)
{
    pq_push(s->ppl.out_pq, pkt);
}
inline PktOut *ssh1c_new_pkt(Ssh1ConnectionLayer *s, int type)
{
    return ssh_bpp_new_pktout(s->ppl.bpp, type);
}

// Files a handler for the answer to a request just sent; trivial ones are answered as success
// once they reach the head of the queue.
void ssh1_expect_reply(Ssh1ConnectionLayer *s, bool trivial, Ssh1ReplyHandler handler, void *ctx);

// The main session's side as its local end sees it.
extern const SshChannelVtable ssh1_mainchan_vtable;
size_t ssh1_main_write(SshChannel *sc, bool is_stderr, const void *data, size_t len);
