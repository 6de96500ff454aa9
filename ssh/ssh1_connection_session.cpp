// The SSH-1 main session: the implicit session's requests and input, answered through the
// layer's reply queue.
#include <cstring>

#include "ssh/connection.h"
#include "ssh/ssh1_connection_internal.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"

namespace {

// Reads mainchan_chan when the answer arrives, not when the request went out, so a main channel
// that has gone by then is skipped.
void reply_to_mainchan(Ssh1ConnectionLayer *s, bool success, void *)
{
    if (s->mainchan_chan)
        s->mainchan_chan->vt->request_response(s->mainchan_chan, success);
}
// Holds a place in the reply queue for a request whose caller wants no answer. Without it the
// server's next success or failure would be matched to the wrong request.
void reply_ignored(Ssh1ConnectionLayer *, bool, void *)
{
}
// Call this straight after sending the request, once for each: answers are paired with requests
// purely by order.
void main_expect(Ssh1ConnectionLayer *s, bool want_reply, bool trivial)
{
    ssh1_expect_reply(s, trivial, want_reply ? reply_to_mainchan : reply_ignored, nullptr);
}

// Works back from the embedded mainchan_sc to the layer around it, so sc must be that very member;
// the sc of an Ssh1Channel would give a bad pointer.
Ssh1ConnectionLayer *main_of(SshChannel *sc)
{
    return VT_CONTAINER_OF(sc, Ssh1ConnectionLayer, mainchan_sc);
}

// Puts all of data in one packet, so splitting long input is up to the caller. Returns 0 because
// no backlog is counted here.
size_t main_write_in(SshChannel *sc, bool, const void *data, size_t len)
{
    Ssh1ConnectionLayer *s = main_of(sc);
    PktOut *pkt = ssh1c_new_pkt(s, SSH1_CMSG_STDIN_DATA);
    put_string(pkt, data, len);
    ssh1c_send(s, pkt);
    return 0;
}

void main_write_eof(SshChannel *sc)
{
    Ssh1ConnectionLayer *s = main_of(sc);
    ssh1c_send(s, ssh1c_new_pkt(s, SSH1_CMSG_EOF));
}

void main_request_x11(SshChannel *sc, bool want_reply, const char *authproto,
                      const char *authdata, int screen_number, bool)
{
    Ssh1ConnectionLayer *s = main_of(sc);
    PktOut *pkt = ssh1c_new_pkt(s, SSH1_CMSG_X11_REQUEST_FORWARDING);
    put_string_cstr(pkt, authproto);
    put_string_cstr(pkt, authdata);
    // The screen number goes in only if bit 0 of the local flags is set, so
    // ssh1_connection_set_flags has to run before this request.
    if (s->local_protoflags & 1)
        put_uint32(pkt, static_cast<uint32_t>(screen_number));
    ssh1c_send(s, pkt);
    main_expect(s, want_reply, false);
}

void main_request_agent(SshChannel *sc, bool want_reply)
{
    Ssh1ConnectionLayer *s = main_of(sc);
    ssh1c_send(s, ssh1c_new_pkt(s, SSH1_CMSG_AGENT_REQUEST_FORWARDING));
    main_expect(s, want_reply, false);
}

void main_request_pty(SshChannel *sc, bool want_reply, Conf *conf, int w, int h)
{
    Ssh1ConnectionLayer *s = main_of(sc);
    PktOut *pkt = ssh1c_new_pkt(s, SSH1_CMSG_REQUEST_PTY);
    put_string_cstr(pkt, conf_get_str(conf, CONF_TerminalType));
    // Height goes before width, the reverse of the parameters: an 80 by 24 terminal is sent as 24,
    // 80, 0, 0. The terminal modes must come last.
    put_uint32(pkt, static_cast<uint32_t>(h));
    put_uint32(pkt, static_cast<uint32_t>(w));
    put_uint32(pkt, 0);
    put_uint32(pkt, 0);
    ttymodes_write(&pkt->sink, 1, ttymodes_from_conf(s->ppl.seat, conf));
    ssh1c_send(s, pkt);
    main_expect(s, want_reply, false);
}

// Sends nothing and files no reply, so even with want_reply set the false result is the only
// answer the caller gets.
bool main_send_env_var(SshChannel *, bool, const char *, const char *)
{
    return false;
}

// The server doesn't answer this request, hence the trivial entry. If a pty request is still
// waiting ahead of it, success for the shell is reported only after the pty's answer has been
// handled.
void main_start_shell(SshChannel *sc, bool want_reply)
{
    Ssh1ConnectionLayer *s = main_of(sc);
    ssh1c_send(s, ssh1c_new_pkt(s, SSH1_CMSG_EXEC_SHELL));
    main_expect(s, want_reply, true);
}

void main_start_command(SshChannel *sc, bool want_reply, const char *command)
{
    Ssh1ConnectionLayer *s = main_of(sc);
    PktOut *pkt = ssh1c_new_pkt(s, SSH1_CMSG_EXEC_CMD);
    put_string_cstr(pkt, command);
    ssh1c_send(s, pkt);
    main_expect(s, want_reply, true);
}

bool main_start_subsystem(SshChannel *, bool, const char *)
{
    return false;
}
bool main_send_serial_break(SshChannel *, bool, int)
{
    return false;
}
bool main_send_signal(SshChannel *, bool, const char *)
{
    return false;
}

// Files no reply handler, since the server doesn't answer a size change; an extra entry would
// swallow the answer meant for a later request.
void main_send_terminal_size_change(SshChannel *sc, int w, int h)
{
    Ssh1ConnectionLayer *s = main_of(sc);
    PktOut *pkt = ssh1c_new_pkt(s, SSH1_CMSG_WINDOW_SIZE);
    put_uint32(pkt, static_cast<uint32_t>(h));
    put_uint32(pkt, static_cast<uint32_t>(w));
    put_uint32(pkt, 0);
    put_uint32(pkt, 0);
    ssh1c_send(s, pkt);
}

}  // namespace

const SshChannelVtable ssh1_mainchan_vtable = {
    .write = main_write_in,
    .write_eof = main_write_eof,
    .initiate_close = nullptr,
    .unthrottle = nullptr,
    .get_conf = nullptr,
    .window_override_removed = nullptr,
    .x11_sharing_handover = nullptr,
    .send_exit_status = nullptr,
    .send_exit_signal = nullptr,
    .send_exit_signal_numeric = nullptr,
    .request_x11_forwarding = main_request_x11,
    .request_agent_forwarding = main_request_agent,
    .request_pty = main_request_pty,
    .send_env_var = main_send_env_var,
    .start_shell = main_start_shell,
    .start_command = main_start_command,
    .start_subsystem = main_start_subsystem,
    .send_serial_break = main_send_serial_break,
    .send_signal = main_send_signal,
    .send_terminal_size_change = main_send_terminal_size_change,
    .hint_channel_is_simple = nullfunc,
};

// Gives the layer's other files a way to the file-local write function.
size_t ssh1_main_write(SshChannel *sc, bool is_stderr, const void *data, size_t len)
{
    return main_write_in(sc, is_stderr, data, len);
}
