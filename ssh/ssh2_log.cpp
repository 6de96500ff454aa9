// What the packet log hides of an SSH-2 packet: channel data when asked, and secrets.
#include <cstring>

#include "logging/logging.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"

// Fills blanks with offsets into payload, which starts after the type byte, and returns how many
// were written. Each branch needs a different packet type, so a packet gives one range at most. A
// packet too short to parse gives none for the missing field.
int ssh2_packet_log_blanks(LogBlank *blanks, const PacketLogSettings *pls, int type,
                           bool outgoing, ptrlen payload)
{
    int n = 0;
    ByteSource src = byte_source_of(payload);
    const unsigned char *base = ptrlen_bytes(payload);
    auto offset_of = [&](ptrlen pl) { return static_cast<int>(ptrlen_bytes(pl) - base); };

    // Channel data starts at offset 8, after the channel number and the string length, or at 12
    // when the extended type comes between. Five bytes of plain data give the range 8, 5.
    if (pls->omit_data &&
        (type == SSH2_MSG_CHANNEL_DATA || type == SSH2_MSG_CHANNEL_EXTENDED_DATA)) {
        get_uint32(&src);
        if (type == SSH2_MSG_CHANNEL_EXTENDED_DATA)
            get_uint32(&src);
        ptrlen data = get_string(&src);
        if (!get_err(&src)) {
            blanks[n++] = LogBlank{offset_of(data), static_cast<int>(data.len), PKTLOG_OMIT};
        }
    }

    if (outgoing && pls->omit_passwords) {
        if (type == SSH2_MSG_USERAUTH_REQUEST) {
            get_string(&src);  // user name
            get_string(&src);  // service
            ptrlen method = get_string(&src);
            if (!get_err(&src) && ptrlen_equal_str(method, "password")) {
                get_bool(&src);
                ptrlen pw = get_string(&src);
                if (!get_err(&src)) {
                    int start = offset_of(pw);
                    int end = start + static_cast<int>(pw.len);
                    // A password change carries a second string. The range then runs across both:
                    // "abc" followed by "wxyz" blanks 3 + 4 + 4 = 11 bytes, including the length
                    // field between them.
                    ptrlen newpw = get_string(&src);
                    if (!get_err(&src))
                        end = offset_of(newpw) + static_cast<int>(newpw.len);
                    blanks[n++] = LogBlank{start, end - start, PKTLOG_BLANK};
                }
            }
        } else if (type == SSH2_MSG_USERAUTH_INFO_RESPONSE &&
                   pls->authctx == SSH2_PKTCTX_KBDINTER) {
            // The context test above is needed because authentication methods share message
            // numbers. The range begins after the answer count and takes in each answer's length
            // field, so the lengths are hidden too.
            get_uint32(&src);
            int start = static_cast<int>(src.pos), end = start;
            while (get_avail(&src)) {
                ptrlen resp = get_string(&src);
                if (get_err(&src))
                    break;
                end = offset_of(resp) + static_cast<int>(resp.len);
            }
            if (end > start)
                blanks[n++] = LogBlank{start, end - start, PKTLOG_BLANK};
        } else if (type == SSH2_MSG_CHANNEL_REQUEST) {
            get_uint32(&src);
            ptrlen name = get_string(&src);
            if (!get_err(&src) && ptrlen_equal_str(name, "x11-req")) {
                get_bool(&src);  // want reply
                get_bool(&src);  // single connection
                get_string(&src);  // authentication protocol
                ptrlen cookie = get_string(&src);
                if (!get_err(&src))
                    blanks[n++] = LogBlank{offset_of(cookie), static_cast<int>(cookie.len),
                                           PKTLOG_BLANK};
            }
        }
    }
    return n;
}
