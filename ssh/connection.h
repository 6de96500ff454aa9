// The connection layer's services to the back end, and the local ends of channels.
#pragma once

#include <cstddef>

// Joins the SSH connection protocol to the code that uses its channels, through three tables of
// function pointers, each reached by the vt pointer of a small struct. A caller passes its Channel
// to one of the open functions of ConnectionLayerVtable and gets an SshChannel back. From then on
// the local end acts through SshChannelVtable, while what arrives from the other side is passed to
// it through ChannelVtable. Ready-made functions near the end fill slots a local end has no use
// for, and RemoteForward records one remote port forwarding.
struct Conf;
struct LogContext;
struct Channel;

struct ConnectionLayer;

struct SshChannel;
struct SockAddr;
struct X11DisplayInfo;
struct X11FakeAuth;
struct PortFwdRecord;
struct RemoteForward;
struct ssh_sharing_connstate;
struct share_channel;

struct ConnectionLayerVtable {
    // The arguments correspond one for one, in the same order, to the first eight fields of
    // RemoteForward.
    RemoteForward *(*rportfwd_alloc)(ConnectionLayer *cl, const char *shost, int sport,
                                     const char *dhost, int dport, int addressfamily,
                                     const char *log_description, PortFwdRecord *pfr,
                                     ssh_sharing_connstate *share_ctx);
    // The record may be freed during this call or later by the awaited reply, so the caller should
    // not use rpf afterwards.
    void (*rportfwd_remove)(ConnectionLayer *cl, RemoteForward *rpf);
    SshChannel *(*open_for_forwarding)(ConnectionLayer *cl, const char *hostname, int port,
                                       const char *description, const SockAddr *peer,
                                       Channel *chan);
    SshChannel *(*session_open)(ConnectionLayer *cl, Channel *chan);
    SshChannel *(*serverside_x11_open)(ConnectionLayer *cl, Channel *chan, const SockAddr *peer);
    SshChannel *(*serverside_agent_open)(ConnectionLayer *cl, Channel *chan);
    X11FakeAuth *(*add_x11_display)(ConnectionLayer *cl, int authtype, X11DisplayInfo *disp);
    X11FakeAuth *(*add_sharing_x11_display)(ConnectionLayer *cl, int authtype,
                                            ssh_sharing_connstate *share_cs,
                                            share_channel *share_chan);
    void (*remove_sharing_x11_display)(ConnectionLayer *cl, X11FakeAuth *auth);
    void (*send_packet_from_downstream)(ConnectionLayer *cl, unsigned id, int type,
                                        const void *pkt, int pktlen, const char *additional_log_text);
    unsigned (*alloc_sharing_channel)(ConnectionLayer *cl, ssh_sharing_connstate *connstate);
    void (*delete_sharing_channel)(ConnectionLayer *cl, unsigned localid);
    void (*sharing_queue_global_request)(ConnectionLayer *cl, ssh_sharing_connstate *share_ctx);
    void (*sharing_no_more_downstreams)(ConnectionLayer *cl);
    bool (*agent_forwarding_permitted)(ConnectionLayer *cl);
    void (*terminal_size)(ConnectionLayer *cl, int width, int height);
    void (*stdout_unthrottle)(ConnectionLayer *cl, size_t bufsize);
    size_t (*stdin_backlog)(ConnectionLayer *cl);
    void (*throttle_all_channels)(ConnectionLayer *cl, bool throttled);
    // The option is a plain int that takes one of the LD_ values below; the type does not stop
    // other numbers from being passed.
    bool (*ldisc_option)(ConnectionLayer *cl, int option);
    void (*set_ldisc_option)(ConnectionLayer *cl, int option, bool value);
    void (*enable_x_fwd)(ConnectionLayer *cl);
    void (*set_wants_user_input)(ConnectionLayer *cl, bool wanted);
    bool (*get_wants_user_input)(ConnectionLayer *cl);
    void (*got_user_input)(ConnectionLayer *cl);
};

// The common part of a connection layer. Calls go through vt with the same object as first
// argument, so an implementation can find its own state from it.
struct ConnectionLayer {
    const ConnectionLayerVtable *vt;
    LogContext *logctx;
};

// The line discipline's options as the connection layers keep them.
enum : int {
    LD_EDIT = 0,
    LD_ECHO = 1,
    // Doubles as the size of an array indexed by option. The values are written out by hand, so
    // adding an option means raising this one as well.
    LD_N_OPTIONS = 2,
};

// The protocol side of one channel, as its local end sees it.
struct SshChannelVtable {
    size_t (*write)(SshChannel *c, bool is_stderr, const void *data, size_t len);
    void (*write_eof)(SshChannel *c);
    void (*initiate_close)(SshChannel *c, const char *err);
    void (*unthrottle)(SshChannel *c, size_t bufsize);
    Conf *(*get_conf)(SshChannel *c);
    void (*window_override_removed)(SshChannel *c);
    void (*x11_sharing_handover)(SshChannel *c, ssh_sharing_connstate *share_cs,
                                 share_channel *share_chan, const char *peer_addr,
                                 int peer_port, int endian, int protomajor, int protominor,
                                 const void *initial_data, int initial_len);
    void (*send_exit_status)(SshChannel *c, int status);
    void (*send_exit_signal)(SshChannel *c, const char *signame, bool core_dumped,
                             const char *msg);
    void (*send_exit_signal_numeric)(SshChannel *c, int signum, bool core_dumped,
                                     const char *msg);
    // In this and the other requests, want_reply asks the peer for an answer. The answer reaches
    // the local end through request_response in ChannelVtable.
    void (*request_x11_forwarding)(SshChannel *c, bool want_reply, const char *authproto,
                                   const char *authdata, int screen_number, bool oneshot);
    void (*request_agent_forwarding)(SshChannel *c, bool want_reply);
    void (*request_pty)(SshChannel *c, bool want_reply, Conf *conf, int w, int h);
    bool (*send_env_var)(SshChannel *c, bool want_reply, const char *var, const char *value);
    void (*start_shell)(SshChannel *c, bool want_reply);
    void (*start_command)(SshChannel *c, bool want_reply, const char *command);
    bool (*start_subsystem)(SshChannel *c, bool want_reply, const char *subsystem);
    bool (*send_serial_break)(SshChannel *c, bool want_reply, int length);
    bool (*send_signal)(SshChannel *c, bool want_reply, const char *signame);
    void (*send_terminal_size_change)(SshChannel *c, int w, int h);
    void (*hint_channel_is_simple)(SshChannel *c);
};

// Holds the layer as well as the table, so a local end that keeps only this pointer can still
// reach services such as remote forwardings.
struct SshChannel {
    const SshChannelVtable *vt;
    ConnectionLayer *cl;
};

struct TerminalModeSet;

// Calls from the protocol side into the local end. The functions named rcvd_ hand over a request
// from the peer, and their bool is the verdict on it; false turns it down.
struct ChannelVtable {
    void (*free)(Channel *chan);
    void (*open_confirmation)(Channel *chan);
    void (*open_failed)(Channel *chan, const char *error_text);
    // Ordinary output and stderr share this one entry, told apart by the flag, as in write on the
    // other side.
    size_t (*send)(Channel *chan, bool is_stderr, const void *data, size_t len);
    void (*send_eof)(Channel *chan);
    void (*set_input_wanted)(Channel *chan, bool wanted);
    char *(*log_close_msg)(Channel *chan);
    // Receives which of the two directions have already ended, so the decision to close can depend
    // on both.
    bool (*want_close)(Channel *chan, bool sent_local_eof, bool rcvd_remote_eof);
    bool (*rcvd_exit_status)(Channel *chan, int status);
    bool (*rcvd_exit_signal)(Channel *chan, const char *signame, bool core_dumped, const char *msg);
    bool (*rcvd_exit_signal_numeric)(Channel *chan, int signum, bool core_dumped, const char *msg);
    bool (*rcvd_shell)(Channel *chan);
    bool (*rcvd_exec)(Channel *chan, const char *command);
    bool (*rcvd_subsystem)(Channel *chan, const char *subsys);
    bool (*rcvd_x11_request)(Channel *chan, bool oneshot, const char *authproto,
                             const char *authdata, unsigned screen_number);
    bool (*rcvd_agent_request)(Channel *chan);
    bool (*rcvd_pty_request)(Channel *chan, const char *termtype, unsigned width,
                             unsigned height, unsigned pixwidth, unsigned pixheight,
                             const TerminalModeSet *modes);
    bool (*rcvd_env)(Channel *chan, const char *var, const char *value);
    bool (*rcvd_break)(Channel *chan, unsigned length);
    bool (*rcvd_signal)(Channel *chan, const char *signame);
    bool (*rcvd_window_change)(Channel *chan, unsigned width, unsigned height,
                               unsigned pixwidth, unsigned pixheight);
    // Carries no hint of which request is answered. A local end with several outstanding must
    // remember the order in which it sent them.
    void (*request_response)(Channel *chan, bool success);
};

struct Channel {
    const ChannelVtable *vt;
    unsigned initial_fixed_window_size;
};

// Shared channel behaviours.
bool chan_default_want_close(Channel *chan, bool sent_local_eof, bool rcvd_remote_eof);
// This and the two functions below have exactly the signatures of their ChannelVtable slots, so
// they can be placed in a table directly.
void chan_no_request_response(Channel *chan, bool success);
void chan_no_open_confirmation(Channel *chan);
void chan_no_open_failure(Channel *chan, const char *error_text);
// The answer of a client's local end to the requests only a server's channel takes.
template <class... A>
bool chan_no_request(Channel *, A...)
{
    // The argument types are deduced from the slot being filled: put into rcvd_exec, A becomes
    // const char *. One template thus fits every slot that returns bool and takes a Channel first,
    // and refuses whatever it is asked.
    return false;
}

// Stands in for a channel whose local end has gone, until the connection layer closes it.
Channel *zombiechan_new();
// Visible here so that a channel's vt can be compared with its address to tell a zombie from a
// live local end.
extern const ChannelVtable zombiechan_channelvt;

// A remote port-forwarding record of the connection layers.
struct RemoteForward {
    char *shost;
    int sport;
    char *dhost;
    int dport;
    int addressfamily;
    char *log_description;
    PortFwdRecord *pfr;
    ssh_sharing_connstate *share_ctx;
    // Removed while the server's reply to its request is awaited: freed by the reply.
    bool awaiting_reply, removed;
};
// Must not run while awaiting_reply is set, because the reply still refers to the record; a
// removal in that time sets removed and leaves the freeing to the reply.
void remote_forward_free(RemoteForward *rpf);
