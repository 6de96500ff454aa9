// The connection layer against arbitrary server packets, after a login the server grants at once.
// The first byte picks the settings; the rest is a list of records (type byte, 16-bit big-endian
// length, body). A record of type 0 is a step of the local ends, the first body byte saying
// which: typed input, the seat's backlog, an unthrottle, a special, a resize, a reconfiguration.
// Any other type is a server packet sent in the clear.
#include <string>

#include "ssh/connection.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "tests/fuzz/fuzz_ssh_common.h"
#include "utils/conf.h"

namespace {

void apply_setup(Conf *conf, uint8_t setup)
{
    conf_set_bool(conf, CONF_NoPTY, setup & 1);
    conf_set_bool(conf, CONF_SshSimpleSession, setup & 2);
    conf_set_bool(conf, CONF_SshNoShell, (setup & 0x0c) == 0x0c);
    if (setup & 4)
        conf_set_str(conf, CONF_RemoteCommand, "cmd");
    if (setup & 8) {
        conf_set_bool(conf, CONF_RemoteCommandIsSubsystem, true);
        conf_set_str(conf, CONF_FallbackRemoteCommand, "fallback");
    }
    if (setup & 16) {
        conf_set_str_str(conf, CONF_Environment, "A", "1");
        conf_set_str_str(conf, CONF_Environment, "B", "2");
    }
    conf_set_bool(conf, CONF_X11Forward, setup & 32);
    conf_set_bool(conf, CONF_AgentFwd, setup & 64);
}

uint32_t be32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; i++)
        v = v << 8 | (i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return v;
}

// One step of the local ends.
void local_step(SshHarness &h, bufchain &user_input, ConnectionLayer *cl, const std::string &body)
{
    if (body.empty() || !h.be)
        return;
    std::string arg = body.substr(1);
    switch (static_cast<uint8_t>(body[0]) % 6) {
    case 0:
        // The layers, and the connection layer with them, go when the connection ends.
        if (*ssh_base_layer_slot(h.ssh())) {
            bufchain_add(&user_input, arg.data(), arg.size());
            cl->vt->got_user_input(cl);
        }
        break;
    case 1:
        h.seat.backlog = be32(arg, 0) & 0x3ffff;
        break;
    case 2:
        backend_unthrottle(h.be, be32(arg, 0) & 0x3ffff);
        break;
    case 3:
        backend_special(h.be, arg.empty() ? 0 : static_cast<uint8_t>(arg[0]) % 30, 0);
        break;
    case 4:
        backend_size(h.be, static_cast<int>(be32(arg, 0) & 0xffff),
                     static_cast<int>(be32(arg, 4) & 0xffff));
        break;
    case 5: {
        Conf *next = conf_copy(h.conf);
        apply_setup(next, arg.empty() ? 0 : static_cast<uint8_t>(arg[0]));
        backend_reconfig(h.be, next);
        conf_destroy(next);
        break;
    }
    }
    h.pump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    SshHarness h;
    apply_setup(h.conf, data[0]);
    h.seat.eof_answer = data[0] & 128;
    h.start();
    h.send("SSH-2.0-Peer_1.0\r\n");
    h.pump();
    Ssh *ssh = h.ssh();
    PacketProtocolLayer *old_base = *ssh_base_layer_slot(ssh);
    if (!old_base)
        return 0;
    bufchain user_input;
    bufchain_init_empty(&user_input);
    ConnectionLayer *cl = nullptr;
    PacketProtocolLayer *conn = ssh2_connection_new(ssh, false, h.conf, "SSH-2.0-Peer_1.0",
                                                    &user_input, &cl);
    Filename *none = filename_from_str("");
    PacketProtocolLayer *ua = ssh2_userauth_new(conn, "fuzzhost", 22, "fuzzhost", none, "", none,
                                                false, false, false, "fuzzer", false, false,
                                                false, false, false, nullptr, "");
    filename_free(none);
    for (PacketProtocolLayer *ppl : {ua, conn}) {
        ppl->seat = old_base->seat;
        ppl->interactor = old_base->interactor;
        ppl->logctx = old_base->logctx;
    }
    ssh_install_base_layer(ssh, ua, cl);
    h.pump();
    std::string granted = fuzz_ssh::clear_packet(SSH2_MSG_USERAUTH_SUCCESS, "");
    fuzz_ssh::feed(h, reinterpret_cast<const uint8_t *>(granted.data()), granted.size(),
                   granted.size());

    size_t pos = 1;
    while (pos + 3 <= size && h.pair.a && h.be) {
        int type = data[pos];
        size_t len = static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos)
            len = size - pos;
        std::string body(reinterpret_cast<const char *>(data + pos), len);
        pos += len;
        if (type == 0) {
            local_step(h, user_input, cl, body);
        } else {
            std::string pkt = fuzz_ssh::clear_packet(type, body);
            fuzz_ssh::feed(h, reinterpret_cast<const uint8_t *>(pkt.data()), pkt.size(),
                           pkt.size());
        }
    }
    if (h.be)
        backend_free(h.be);
    h.be = nullptr;
    run_all_callbacks();
    bufchain_clear(&user_input);
    return 0;
}
