// Reply sequences into a download pipeline: data leaves strictly in offset order, never more
// than was asked for, and the pipeline never holds more than its limit.
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/fuzz_sftp_common.h"
#include "utils/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzTransport f;
    fuzz_transport_init(&f);
    SftpHandle handle{const_cast<char *>("h"), 1};
    SftpTransfer *t = sftp_download_start(&handle, 0);
    uint64_t next = 0;
    size_t pos = 0;
    // Each record: which READ it answers, the reply type, a length byte, then that much body.
    while (pos + 3 <= size && !sftp_transfer_done(t)) {
        uint8_t pick = data[pos], type = data[pos + 1], n = data[pos + 2];
        pos += 3;
        if (pos + n > size)
            n = static_cast<uint8_t>(size - pos);
        std::string body(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
        uint32_t id = pick == 0xFF ? 7 : f.sent_ids[pick % f.sent_ids.size()];
        std::string pkt = std::string(1, static_cast<char>(type % 8 == 0 ? SSH_FXP_DATA
                                                           : type % 8 == 1 ? SSH_FXP_STATUS : type)) +
                          fuzz_u32(id);
        if (type & 0x80) {
            // A DATA reply of a length that the body fills with repeats.
            uint32_t len = (uint32_t(type & 0x3F) << 10) | n;
            pkt += fuzz_u32(len) + std::string(len, 'd');
        } else {
            pkt += body;
        }
        f.input = fuzz_u32(static_cast<uint32_t>(pkt.size())) + pkt;
        SftpPacket *p = sftp_recv_packet();
        if (!p)
            continue;
        int r = sftp_download_reply(t, p);
        if (r == SFTP_NO_MATCH)
            sftp_packet_free(p);
        REQUIRE(r == 1 || r == -1 || r == SFTP_NO_MATCH);
        unsigned char *buf;
        int len;
        while (sftp_download_take(t, &buf, &len)) {
            REQUIRE(len >= 0 && len <= SFTP_BLOCK);
            next += static_cast<uint64_t>(len);
            mem_free(buf);
        }
        REQUIRE(t->req_totalsize >= 0 && t->req_totalsize <= SFTP_INFLIGHT_LIMIT);
        REQUIRE(next <= t->offset);
        sftp_download_queue(t);
    }
    sftp_transfer_free(t);
    sftp_requests_clear();
    return 0;
}
