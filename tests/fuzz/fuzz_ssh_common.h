// The SSH targets' shared pieces: the back end over the in-memory socket pair of the SSH tests,
// with quiet logging, and a protocol layer that drops what it is given.
#pragma once

#include <cstdint>
#include <string>

#include "tests/ssh/agent_socket.cpp"
#include "tests/ssh/gss_native.cpp"
#include "tests/ssh/mem_socket.cpp"
#include "tests/ssh/posix_net.cpp"
#include "tests/ssh/ssh_harness.h"

namespace fuzz_ssh {

void drop_free(PacketProtocolLayer *ppl) { mem_free(ppl); }
void drop_process(PacketProtocolLayer *ppl)
{
    while (pq_pop(ppl->in_pq)) {
    }
}
bool drop_specials(PacketProtocolLayer *, SpecialAddFn, void *) { return false; }
const PplVtable drop_vt = {
    .free = drop_free,
    .process_queue = drop_process,
    .get_specials = drop_specials,
    .special_cmd = nullfunc,
    .reconfigure = nullfunc,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = nullptr,
};

PacketProtocolLayer *drop_layer_new()
{
    PacketProtocolLayer *ppl = mem_new_array<PacketProtocolLayer>(1);
    *ppl = {};
    ssh_ppl_init(ppl, &drop_vt);
    return ppl;
}

// A server packet in the clear, padded to a multiple of 8.
inline std::string clear_packet(int type, const std::string &body)
{
    std::string payload = std::string(1, static_cast<char>(type)) + body;
    size_t pad = 8 - (5 + payload.size()) % 8;
    if (pad < 4)
        pad += 8;
    uint32_t len = static_cast<uint32_t>(1 + payload.size() + pad);
    std::string pkt;
    for (int i = 0; i < 4; i++)
        pkt += static_cast<char>(len >> (24 - 8 * i));
    pkt += static_cast<char>(pad);
    return pkt + payload + std::string(pad, '\0');
}

// Sends the bytes to the client in pieces of `chunk` bytes, running everything between them.
inline void feed(SshHarness &h, const uint8_t *data, size_t size, size_t chunk)
{
    for (size_t off = 0; off < size && h.pair.a; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        h.send(std::string(reinterpret_cast<const char *>(data + off), n));
        h.pump();
    }
}

}  // namespace fuzz_ssh
