// The connection layer's services to the back end, and the local ends of channels.
#pragma once

#include <cstddef>

struct Conf;
struct LogContext;
struct Channel;

struct ConnectionLayer;

struct ConnectionLayerVtable {
    void (*got_user_input)(ConnectionLayer *cl);
    size_t (*stdin_backlog)(ConnectionLayer *cl);
    void (*terminal_size)(ConnectionLayer *cl, int width, int height);
    void (*throttle_all_channels)(ConnectionLayer *cl, bool throttled);
    bool (*get_wants_user_input)(ConnectionLayer *cl);
    bool (*ldisc_option)(ConnectionLayer *cl, int option);
    void (*stdout_unthrottle)(ConnectionLayer *cl, size_t bufsize);
    void (*sharing_no_more_downstreams)(ConnectionLayer *cl);
};

struct ConnectionLayer {
    const ConnectionLayerVtable *vt;
    LogContext *logctx;
};

struct TerminalModeSet;

struct ChannelVtable {
    void (*free)(Channel *chan);
    void (*open_confirmation)(Channel *chan);
    void (*open_failed)(Channel *chan, const char *error_text);
    size_t (*send)(Channel *chan, bool is_stderr, const void *data, size_t len);
    void (*send_eof)(Channel *chan);
    void (*set_input_wanted)(Channel *chan, bool wanted);
    char *(*log_close_msg)(Channel *chan);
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
    void (*request_response)(Channel *chan, bool success);
};

struct Channel {
    const ChannelVtable *vt;
    unsigned initial_fixed_window_size;
};

// Shared channel behaviours.
bool chan_default_want_close(Channel *chan, bool sent_local_eof, bool rcvd_remote_eof);
void chan_no_request_response(Channel *chan, bool success);
void chan_no_open_confirmation(Channel *chan);
void chan_no_open_failure(Channel *chan, const char *error_text);

// Stands in for a channel whose local end has gone, until the connection layer closes it.
Channel *zombiechan_new();
extern const ChannelVtable zombiechan_channelvt;

// A remote port-forwarding record of the connection layers.
struct RemoteForward {
    char *shost;
    int sport;
    char *dhost;
    int dport;
    char *share_ctx_text;
};
void remote_forward_free(RemoteForward *rpf);
