// The filter every SSH-2 protocol layer runs first over its incoming queue.
#include <iterator>

#include "logging/logging.h"
#include "ssh/kexinit.h"
#include "ssh/ssh.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"

namespace {

// Reason codes start at 1, so the text for code n is at index n - 1, and the order must follow the
// SSH2_DISCONNECT_ values. The assertion below catches a missing or extra entry, but not two that
// are swapped.
const char *const disconnect_reasons[] = {
    "host not allowed to connect",
    "protocol error",
    "key exchange failed",
    "host authentication failed",
    "MAC error",
    "compression error",
    "service not available",
    "protocol version not supported",
    "host key not verifiable",
    "connection lost",
    "by application",
    "too many connections",
    "auth cancelled by user",
    "no more auth methods available",
    "illegal user name",
};
static_assert(std::size(disconnect_reasons) == SSH2_DISCONNECT_ILLEGAL_USER_NAME);

void read_ext_info(BinaryPacketProtocol *bpp, PktIn *pkt)
{
    uint32_t count = get_uint32(&pkt->src);
    // The count comes from the server, so a read error also ends the loop; a huge count cannot run
    // on past the end of the packet. The flags are only ever set here, never cleared.
    for (uint32_t i = 0; i < count && !get_err(&pkt->src); i++) {
        ptrlen name = get_string(&pkt->src);
        ptrlen value = get_string(&pkt->src);
        if (get_err(&pkt->src) || !ptrlen_equal_str(name, "server-sig-algs"))
            continue;
        ptrlen word;
        while (commasep_next_word(&value, &word)) {
            if (ptrlen_equal_str(word, "rsa-sha2-256"))
                bpp->ext_info_rsa_sha256_ok = true;
            else if (ptrlen_equal_str(word, "rsa-sha2-512"))
                bpp->ext_info_rsa_sha512_ok = true;
        }
    }
}

}  // namespace

const char *ssh2_disconnect_reason_text(uint32_t code)
{
    // Code 2 gives index 1, "protocol error"; 0 and 16 fall outside the fifteen entries and give
    // "unknown".
    if (code < 1 || code > std::size(disconnect_reasons))
        return "unknown";
    return disconnect_reasons[code - 1];
}

// True means the connection has been ended and the caller must stop at once without touching ppl.
// False means the queue is empty or its head is a packet for the layer itself, which was only
// peeked at and is still there.
bool ssh2_filter_common(PacketProtocolLayer *ppl)
{
    while (PktIn *pkt = pq_peek(ppl->in_pq)) {
        switch (pkt->type) {
        case SSH2_MSG_DISCONNECT: {
            uint32_t reason = get_uint32(&pkt->src);
            ptrlen msg = get_string(&pkt->src);
            ssh_fail_remote(ppl->ssh, "Remote side sent disconnect message\ntype %d (%s):\n\"%.*s\"",
                            static_cast<int>(reason), ssh2_disconnect_reason_text(reason),
                            to_int_clamped(msg.len), ptrlen_chars(msg))
                .done();
            return true;
        }
        case SSH2_MSG_IGNORE:
            break;
        case SSH2_MSG_DEBUG: {
            // The flag is read just to reach the message behind it.
            get_bool(&pkt->src);
            ptrlen msg = get_string(&pkt->src);
            log_event_fmt(ppl->logctx, "Remote debug message: %.*s", to_int_clamped(msg.len),
                          ptrlen_chars(msg));
            break;
        }
        case SSH2_MSG_EXT_INFO:
            read_ext_info(ppl->bpp, pkt);
            break;
        default:
            return false;
        }
        pq_pop(ppl->in_pq);
    }
    return false;
}
