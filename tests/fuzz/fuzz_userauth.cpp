// User authentication against arbitrary server packets: the first byte picks the settings and
// how the seat answers, the rest is a list of server packets (type byte, 16-bit big-endian
// length, body) sent in the clear after the layer has started.
#include <string>

#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "tests/fuzz/fuzz_ssh_common.h"
#include "utils/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t setup = data[0];
    SshHarness h;
    bool abort_prompts = setup & 64, blank_first = setup & 128;
    // Every prompt of a list gets the same answer, so a new password always matches its
    // confirmation (a seat that never did would be asked for ever).
    h.seat.answer = [abort_prompts, blank_first](Prompts *p) {
        if (abort_prompts)
            return seat_prompt_result(SPRK_USER_ABORT);
        for (size_t i = 0; i < p->n_prompts; i++)
            prompt_set_result_text(p->prompts[i], blank_first && i == 0 ? "" : "answer");
        return seat_prompt_result(SPRK_ANSWERED);
    };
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
    PacketProtocolLayer *ua = ssh2_userauth_new(
        conn, "fuzzhost", 22, "fuzzhost", none, "", none, setup & 1, false, setup & 2,
        (setup & 4) ? "fuzzer" : nullptr, setup & 8, setup & 16, false, false, false, nullptr, "");
    filename_free(none);
    ua->seat = old_base->seat;
    ua->interactor = old_base->interactor;
    ua->logctx = old_base->logctx;
    ua->remote_bugs = (setup & 32) ? SSH2_BUG_RSA_PADDING | SSH2_BUG_PK_SESSION_ID : 0;
    ssh_install_base_layer(ssh, ua);
    h.pump();

    std::string wire;
    size_t pos = 1;
    while (pos + 3 <= size) {
        int type = data[pos];
        size_t len = static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos)
            len = size - pos;
        wire += fuzz_ssh::clear_packet(
            type, std::string(reinterpret_cast<const char *>(data + pos), len));
        pos += len;
    }
    fuzz_ssh::feed(h, reinterpret_cast<const uint8_t *>(wire.data()), wire.size(), 4096);
    if (h.be)
        backend_free(h.be);
    h.be = nullptr;
    run_all_callbacks();
    bufchain_clear(&user_input);
    return 0;
}
