// The back end's services to its layers: reporters, flow control, logging helpers.
#pragma once

#include <cstddef>

#include "ssh/ssh_errors.h"
#include "utils/fatal.h"
#include "utils/prompts.h"

struct Backend;
struct BinaryPacketProtocol;
struct Interactor;
struct LogContext;
struct PacketProtocolLayer;
struct Seat;
struct Ssh;

// What the version exchange calls when both lines are known.
struct ssh_version_receiver {
    void (*got_ssh_version)(ssh_version_receiver *rcv, int major_version);
};

void ssh_attach_bpp(Ssh *ssh, BinaryPacketProtocol *bpp);
LogContext *ssh_logctx_of(Ssh *ssh);
bool ssh_is_bare_link(Ssh *ssh);
void ssh_set_exit_code(Ssh *ssh, int status);
// The main channel runs the fallback command.
void ssh_got_fallback_cmd(Ssh *ssh);
void ssh_notify_sendok(Ssh *ssh);
void ssh_notify_echoedit(Ssh *ssh);
void ssh_report_backlog(Ssh *ssh);
void ssh_adjust_input_hold(Ssh *ssh, int delta);
void ssh_update_socket_freeze(Ssh *ssh);
Seat *ssh_seat_of(Ssh *ssh);
Backend *ssh_backend_of(Ssh *ssh);
// The stage through which the connection's set-up talks to the user.
Interactor *ssh_interactor_of(Ssh *ssh);

// The reporters. Each may free the calling layer before it returns: the caller returns at once
// and touches nothing of itself (`return ssh_fail_local(...).done();`).
SshGone ssh_fail_protocol(Ssh *ssh, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
SshGone ssh_peer_closed(Ssh *ssh, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
SshGone ssh_fail_remote(Ssh *ssh, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
SshGone ssh_fail_local(Ssh *ssh, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
SshGone ssh_close_by_user(Ssh *ssh, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
// Reports on the next pass of the event loop; a second request while one waits is dropped.
void ssh_fail_local_later(Ssh *ssh, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
// The error list's own report: its reporter with its text.
SshGone ssh_report(Ssh *ssh, SshError err);

SshGone ssh_close_by_prompt_result(Ssh *ssh, SeatPromptResult spr, const char *context);
Prompts *ssh_ppl_new_prompts(PacketProtocolLayer *ppl);

// Event-log shortcuts.
void log_event_fmt(LogContext *ctx, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
void log_event_and_free(LogContext *ctx, char *text);

// The packet layers' end of input: the close is reported as expected or not, or as the socket
// error that arrived after the bytes now consumed.
SshGone ssh_report_input_end(Ssh *ssh, bool expect_close);
// LogHost or the given host and port, as host keys and sharing see them.
struct Conf;
void ssh_target_host_port(Conf *conf, const char *host, int port, char **host_out, int *port_out);
