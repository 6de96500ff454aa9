// Every SFTP reply decoder on one packet of the input; the first byte picks the decoder, and
// the packet's id is made to match an outstanding request.
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/fuzz_sftp_common.h"
#include "utils/memory.h"

// Registers one request, writes its id into the packet built from the input, and takes that packet
// through receiving and matching before handing it to one decoder. Decoder 7 is the exception and
// drives the opening handshake instead. The request table outlives a single call, so each path
// that may have used it clears it before returning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzTransport f;
    fuzz_transport_init(&f);
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    int decoder = data[0] % 8;
    if (decoder == 7) {
        f.input = fuzz_u32(static_cast<uint32_t>(body.size())) + body;
        sftp_init();
        sftp_requests_clear();
        return 0;
    }
    SftpRequest *req = sftp_req_stat("/");
    sftp_request_register(req);
    // The id sits in bytes 1 to 4, after the type byte, hence the minimum of 5. A first byte of
    // 0x03 picks decoder 3 with a matching id; 0x83 picks the same decoder but keeps the input's
    // own id, which reaches the no-match path.
    if (body.size() >= 5 && (data[0] & 0x80) == 0)
        body.replace(1, 4, fuzz_u32(req->id));
    f.input = fuzz_u32(static_cast<uint32_t>(body.size())) + body;
    SftpPacket *pkt = sftp_recv_packet();
    SftpRequest *match = sftp_match_reply(pkt);
    if (!match) {
        sftp_packet_free(pkt);
        sftp_requests_clear();
        return 0;
    }
    REQUIRE(match == req);
    SftpAttrs attrs;
    switch (decoder) {
      case 0:
        // This decoder is given only the packet, so packet and request are both released here; the
        // other cases hand over both and free just the result.
        REQUIRE(sftp_reply_status(pkt) >= -1);
        sftp_packet_free(pkt);
        mem_free(req);
        break;
      case 1:
        sftp_reply_ok(pkt, req);
        break;
      case 2:
        sftp_handle_free(sftp_reply_handle(pkt, req));
        break;
      case 3: {
        SftpNameList *names = sftp_reply_names(pkt, req);
        if (names)
            for (size_t i = 0; i < names->count; i++)
                sftp_name_free(sftp_name_dup(&names->names[i]));
        sftp_names_free(names);
        break;
      }
      case 4:
        mem_free(sftp_reply_realpath(pkt, req));
        break;
      case 5:
        sftp_reply_attrs(pkt, req, &attrs);
        break;
      default:
        sftp_reply_close(pkt, req);
    }
    REQUIRE(sftp_last_error() == nullptr || sftp_last_error()[0] != 0);
    sftp_requests_clear();
    return 0;
}
