// What of an SSH-1 packet the packet log hides: session data, passwords and the X11 cookie.
#include "logging/logging.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "utils/marshal.h"

// Lists the byte ranges of one SSH-1 packet that the packet log must not show, and returns how
// many entries it wrote to blanks. Session data is marked PKTLOG_OMIT in both directions, while
// passwords, challenge responses and the X11 cookie are marked PKTLOG_BLANK on outgoing packets
// only. Offsets count from the start of payload, and a field that fails to parse yields no entry.
// Password and response packets are blanked whole from offset 0 without parsing, so their length
// field is hidden too.
int ssh1_packet_log_blanks(LogBlank *blanks, const PacketLogSettings *pls, int type,
                           bool outgoing, ptrlen payload)
{
    int n = 0;
    ByteSource src = byte_source_of(payload);
    const unsigned char *base = ptrlen_bytes(payload);
    auto offset_of = [&](ptrlen pl) { return static_cast<int>(ptrlen_bytes(pl) - base); };

    if (pls->omit_data &&
        (type == SSH1_CMSG_STDIN_DATA || type == SSH1_SMSG_STDOUT_DATA ||
         type == SSH1_SMSG_STDERR_DATA || type == SSH1_MSG_CHANNEL_DATA)) {
        if (type == SSH1_MSG_CHANNEL_DATA)
            get_uint32(&src);
        ptrlen data = get_string(&src);
        if (!get_err(&src))
            blanks[n++] = LogBlank{offset_of(data), static_cast<int>(data.len), PKTLOG_OMIT};
    }

    if (outgoing && pls->omit_passwords) {
        if (type == SSH1_CMSG_AUTH_PASSWORD || type == SSH1_CMSG_AUTH_TIS_RESPONSE ||
            type == SSH1_CMSG_AUTH_CCARD_RESPONSE) {
            blanks[n++] = LogBlank{0, static_cast<int>(payload.len), PKTLOG_BLANK};
        } else if (type == SSH1_CMSG_X11_REQUEST_FORWARDING) {
            get_string(&src);  // protocol name
            ptrlen cookie = get_string(&src);
            if (!get_err(&src))
                blanks[n++] = LogBlank{offset_of(cookie), static_cast<int>(cookie.len), PKTLOG_BLANK};
        }
    }
    return n;
}
