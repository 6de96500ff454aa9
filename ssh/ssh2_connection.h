// The SSH-2 connection layer's records, shared by its general part and the client's part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/connection.h"
#include "ssh/ssh_packet.h"
#include "utils/bufchain.h"

struct Conf;
struct PktIn;
struct PktOut;
struct tree234;
struct mainchan;
struct Prompts;
struct PortForwardingManager;

enum : unsigned {
    CLOSES_SENT_EOF = 1,
    CLOSES_SENT_CLOSE = 2,
    CLOSES_RCVD_EOF = 4,
    CLOSES_RCVD_CLOSE = 8,
};

enum ChannelThrottle : int {
    THROTTLED = 0,
    UNTHROTTLING = 1,
    UNTHROTTLED = 2,
};

// Window sizes and the largest packet we accept.
constexpr uint32_t OUR_V2_WINSIZE = 16384;
constexpr uint32_t OUR_V2_BIGWIN = 0x7fffffff;
constexpr uint32_t OUR_V2_MAXPKT = 0x4000;
constexpr int64_t OUR_V2_WINGROW_LIMIT = 0x40000000;

struct Ssh2ConnectionLayer;
struct Ssh2Channel;

using GlobalReplyHandler = void (*)(Ssh2ConnectionLayer *s, PktIn *pkt, void *ctx);
using ChannelReplyHandler = void (*)(Ssh2Channel *c, PktIn *pkt, void *ctx);

struct OutstandingGlobalRequest {
    GlobalReplyHandler handler;
    void *ctx;
    OutstandingGlobalRequest *next;
};

struct OutstandingChannelRequest {
    ChannelReplyHandler handler;
    void *ctx;
    OutstandingChannelRequest *next;
};

struct Ssh2ConnectionLayer {
    PacketProtocolLayer ppl;
    ConnectionLayer cl;
    Conf *conf;
    char *peer_verstring;
    bool ssh_is_simple, persistent, started, portfwdmgr_configured;
    Channel *mainchan_chan;
    SshChannel *mainchan_sc;
    int term_width, term_height;
    tree234 *channels;  // Ssh2Channel by local number
    tree234 *rportfwds;  // created on first use
    tree234 *x11auths;   // X11FakeAuth
    PortForwardingManager *portfwdmgr;
    OutstandingGlobalRequest *globreq_head, *globreq_tail;
    bool ldisc_opts[LD_N_OPTIONS];
    bool want_user_input, all_channels_throttled, x11_fwd_enabled;
    bufchain *user_input;
    // The prompt that stands between the login and the session where the seat cannot show
    // which output is trusted.
    bool antispoof_asked;
    Prompts *antispoof_prompt;
};

struct Ssh2Channel {
    Ssh2ConnectionLayer *connlayer;
    uint32_t remoteid, localid;
    Channel *chan;
    SshChannel sc;
    bool halfopen;
    unsigned closes;
    bool pending_eof;
    bufchain outbuffer, errbuffer;
    uint32_t remwindow, remmaxpkt;
    // What the peer may still send, the largest window we grant, and what the peer has
    // acknowledged; 64-bit so that a peer's overrun cannot overflow them.
    int64_t locwindow, locmaxwin, remlocwin;
    ChannelThrottle throttle_state;
    bool throttling_conn, throttled_by_backlog;
    OutstandingChannelRequest *chanreq_head, *chanreq_tail;
    ssh_sharing_connstate *sharectx;  // a downstream's channel: relayed, no local end
};

// A server's channel open, as the client decides it.
struct ChanopenResult {
    enum Outcome : int { SUCCESS, FAILURE } outcome;
    Channel *channel;      // SUCCESS
    uint32_t reason_code;  // FAILURE
    char *wire_message;    // FAILURE, heap
};

// General part.
void ssh2_channel_init(Ssh2Channel *c);
PktOut *ssh2_channel_open_message(Ssh2Channel *c, const char *type);
PktOut *ssh2_channel_request_message(Ssh2Channel *c, const char *type, ChannelReplyHandler handler,
                                     void *ctx);
void ssh2_queue_global_request_handler(Ssh2ConnectionLayer *s, GlobalReplyHandler handler,
                                       void *ctx);
Ssh2ConnectionLayer *ssh2_connlayer_of(ConnectionLayer *cl);
Ssh2Channel *ssh2_channel_of(SshChannel *sc);
extern const SshChannelVtable ssh2channel_vtable;

int ssh2_channel_find(void *av, void *bv);
void ssh2_channel_free(Ssh2Channel *c);
void ssh2_check_termination(Ssh2ConnectionLayer *s);

// Sharing part: the slots, and the routing of the server's messages for downstreams.
void ssh2_send_packet_from_downstream(ConnectionLayer *cl, unsigned id, int type, const void *data,
                                      int datalen, const char *additional_log_text);
unsigned ssh2_alloc_sharing_channel(ConnectionLayer *cl, ssh_sharing_connstate *connstate);
void ssh2_delete_sharing_channel(ConnectionLayer *cl, unsigned localid);
void ssh2_sharing_queue_global_request(ConnectionLayer *cl, ssh_sharing_connstate *connstate);
X11FakeAuth *ssh2_add_sharing_x11_display(ConnectionLayer *cl, int authtype,
                                          ssh_sharing_connstate *share_cs,
                                          share_channel *share_chan);
void ssh2_remove_sharing_x11_display(ConnectionLayer *cl, X11FakeAuth *auth);
void ssh2channel_x11_sharing_handover(SshChannel *sc, ssh_sharing_connstate *share_cs,
                                      share_channel *share_chan, const char *peer_addr,
                                      int peer_port, int endian, int protomajor, int protominor,
                                      const void *initial_data, int initial_len);
// True when the message was a downstream's and went to it.
bool ssh2_channel_relay_to_downstream(Ssh2Channel *c, PktIn *pktin);
// A server's open of a downstream's remote forwarding; the source is at the type's fields.
bool ssh2_channel_open_for_downstream(Ssh2ConnectionLayer *s, ptrlen type, PktIn *pktin);

// Client part.
ChanopenResult ssh2_client_channel_open(Ssh2ConnectionLayer *s, ptrlen type, PktIn *pktin,
                                        SshChannel *sc);
PktOut *ssh2_direct_tcpip_open(Ssh2ConnectionLayer *s, Ssh2Channel *c, const char *hostname,
                               int port, const char *description, const SockAddr *peer);
void ssh2_channel_reply_to_local_end(Ssh2Channel *c, PktIn *pkt, void *ctx);
RemoteForward *ssh2_rportfwd_alloc(ConnectionLayer *cl, const char *shost, int sport,
                                   const char *dhost, int dport, int addressfamily,
                                   const char *log_description, PortFwdRecord *pfr,
                                   ssh_sharing_connstate *share_ctx);
void ssh2_rportfwd_remove(ConnectionLayer *cl, RemoteForward *rpf);
SshChannel *ssh2_session_open(ConnectionLayer *cl, Channel *chan);
SshChannel *ssh2_serverside_x11_open(ConnectionLayer *cl, Channel *chan, const SockAddr *peer);
SshChannel *ssh2_serverside_agent_open(ConnectionLayer *cl, Channel *chan);
void ssh2_rportfwds_free(Ssh2ConnectionLayer *s);

// The request builders: slots of the channel table.
void ssh2channel_send_exit_status(SshChannel *c, int status);
void ssh2channel_send_exit_signal(SshChannel *c, const char *signame, bool core_dumped,
                                  const char *msg);
void ssh2channel_send_exit_signal_numeric(SshChannel *c, int signum, bool core_dumped,
                                          const char *msg);
void ssh2channel_request_x11_forwarding(SshChannel *c, bool want_reply, const char *authproto,
                                        const char *authdata, int screen_number, bool oneshot);
void ssh2channel_request_agent_forwarding(SshChannel *c, bool want_reply);
void ssh2channel_request_pty(SshChannel *c, bool want_reply, Conf *conf, int w, int h);
bool ssh2channel_send_env_var(SshChannel *c, bool want_reply, const char *var,
                              const char *value);
void ssh2channel_start_shell(SshChannel *c, bool want_reply);
void ssh2channel_start_command(SshChannel *c, bool want_reply, const char *command);
bool ssh2channel_start_subsystem(SshChannel *c, bool want_reply, const char *subsystem);
bool ssh2channel_send_serial_break(SshChannel *c, bool want_reply, int length);
bool ssh2channel_send_signal(SshChannel *c, bool want_reply, const char *signame);
void ssh2channel_send_terminal_size_change(SshChannel *c, int w, int h);
