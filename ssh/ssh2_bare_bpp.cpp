// The bare link: the SSH-2 connection protocol framed by a length alone, without transport.
#include <cstring>

#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/ssh.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/memory.h"

namespace {

// Frames SSH-2 messages with a four-byte length in front and no padding, cipher or MAC. Input is a
// small state machine that reads a length, allocates a packet of that size, fills it and queues it
// for the layer above. Output pops finished packets, writes their length and appends them to the
// raw buffer. The progress of a half-received piece is kept in the link's state, so input can stop
// at any byte and resume on the next call. Once the stopped state is reached, no more input is
// read.
enum BareState : int {
    BARE_LENGTH = 0,
    BARE_BODY,
    BARE_STOPPED,
};

struct Ssh2BareBpp {
    int state;
    // Counts the type byte and the body, but not the four length bytes themselves.
    uint32_t packetlen;
    unsigned char lenbuf[4];
    // Bytes read so far of the current piece, be it length or body. It goes back to 0 between the
    // two, or the body would be written from offset 4.
    size_t got;
    uint32_t incoming_sequence, outgoing_sequence;
    // Owned here only while its body is being filled; null at other times, so bare_free has
    // nothing to release.
    PktIn *pktin;
    BinaryPacketProtocol bpp;
};

Ssh2BareBpp *bare_of(BinaryPacketProtocol *bpp)
{
    return VT_CONTAINER_OF(bpp, Ssh2BareBpp, bpp);
}

void bare_free(BinaryPacketProtocol *bpp)
{
    Ssh2BareBpp *s = bare_of(bpp);
    if (s->pktin) {
        mem_wipe(pktin_data(s->pktin), s->pktin->buflen);
        mem_free(s->pktin);
    }
    pq_in_clear(&bpp->in_pq);
    pq_out_clear(&bpp->out_pq);
    mem_free(s);
}

// Resumable read: if 3 of the 4 length bytes have arrived, it returns false with got at 3, and the
// next call takes just the missing byte. It never takes more than `need`, so bytes of the next
// packet stay in the raw buffer.
bool bare_read(Ssh2BareBpp *s, unsigned char *dst, size_t need)
{
    while (s->got < need && bufchain_size(s->bpp.in_raw)) {
        ptrlen data = bufchain_prefix(s->bpp.in_raw);
        size_t n = need - s->got < data.len ? need - s->got : data.len;
        std::memcpy(dst + s->got, data.ptr, n);
        bufchain_consume(s->bpp.in_raw, n);
        s->got += n;
    }
    if (s->bpp.ssh)
        ssh_update_socket_freeze(s->bpp.ssh);
    return s->got >= need;
}

void bare_handle_input(BinaryPacketProtocol *bpp)
{
    Ssh2BareBpp *s = bare_of(bpp);
    for (;;) {
        switch (s->state) {
        case BARE_LENGTH: {
            if (!bare_read(s, s->lenbuf, 4))
                goto need_more;
            s->packetlen = (uint32_t{s->lenbuf[0]} << 24) | (uint32_t{s->lenbuf[1]} << 16) |
                           (uint32_t{s->lenbuf[2]} << 8) | s->lenbuf[3];
            // A packet needs at least its type byte: with length 0, data[0] would not exist and
            // packetlen - 1 below would wrap. The upper limit is tested before the allocation, so
            // the peer's number cannot ask for an arbitrary amount of memory.
            if (s->packetlen < 1 || s->packetlen > SSH2_BARE_MAX_PACKET_LEN) {
                s->state = BARE_STOPPED;
                return ssh_report(bpp->ssh, SSH_ERR_BARE_LENGTH).done();
            }
            PktIn *pkt = static_cast<PktIn *>(mem_alloc(1, sizeof(PktIn), s->packetlen));
            std::memset(static_cast<void *>(pkt), 0, sizeof(*pkt));
            pkt->buflen = s->packetlen;
            s->pktin = pkt;
            s->got = 0;
            s->state = BARE_BODY;
            break;
        }
        case BARE_BODY: {
            PktIn *pkt = s->pktin;
            unsigned char *data = pktin_data(pkt);
            if (!bare_read(s, data, s->packetlen))
                goto need_more;
            // Ownership leaves the state here. The packet is freed below or handed to the queue,
            // and bare_free must not find it a second time.
            s->pktin = nullptr;
            s->got = 0;
            s->state = BARE_LENGTH;
            pkt->type = data[0];
            byte_source_init(&pkt->src, ptrlen_make(data + 1, s->packetlen - 1));
            pkt->sequence = s->incoming_sequence++;
            if (pkt->type == SSH2_MSG_EXT_INFO) {
                // The packet is not queued yet, so this path has to free it itself.
                mem_free(pkt);
                s->state = BARE_STOPPED;
                return ssh_report(bpp->ssh, SSH_ERR_BARE_EXT_INFO).done();
            }
            if (bpp->logctx) {
                LogBlank blanks[4];
                ptrlen payload = get_rest(&pkt->src);
                int nblanks = ssh2_packet_log_blanks(blanks, bpp->pls, pkt->type, false, payload);
                unsigned long seq = pkt->sequence;
                log_packet(bpp->logctx, PKT_INCOMING, pkt->type,
                           ssh2_message_name(bpp->pls->kexctx, bpp->pls->authctx, pkt->type),
                           payload.ptr, payload.len, nblanks, blanks, &seq, 0, nullptr);
            }
            // A true result means the message has been dealt with, so it is freed here and the
            // layers above never see it.
            if (ssh2_reply_unimplemented(bpp, pkt)) {
                mem_free(pkt);
                break;
            }
            pq_push(&bpp->in_pq, pkt);
            break;
        }
        case BARE_STOPPED:
        default:
            return;
        }
        continue;
    need_more:
        // Input that ends exactly between packets also arrives here, because the length read comes
        // back short with got at 0.
        if (bpp->input_eof) {
            s->state = BARE_STOPPED;
            return ssh_report_input_end(bpp->ssh, bpp->expect_close).done();
        }
        return;
    }
}

PktOut *bare_new_pktout(int type)
{
    PktOut *pkt = pktout_new();
    put_uint32(pkt, 0);  // the length, filled when sent
    put_byte(pkt, static_cast<unsigned char>(type));
    pkt->type = type;
    pkt->prefix = 0;
    return pkt;
}

void bare_handle_output(BinaryPacketProtocol *bpp)
{
    Ssh2BareBpp *s = bare_of(bpp);
    while (PktOut *pkt = pq_pop(&bpp->out_pq)) {
        if (bpp->logctx) {
            LogBlank blanks[4];
            // Skips the four length bytes and the type, so the log gets the same part of the
            // message as for incoming packets.
            ptrlen payload = ptrlen_make(pkt->data + 5, pkt->length - 5);
            int nblanks = ssh2_packet_log_blanks(blanks, bpp->pls, pkt->type, true, payload);
            unsigned long seq = s->outgoing_sequence;
            log_packet(bpp->logctx, PKT_OUTGOING, pkt->type,
                       ssh2_message_name(bpp->pls->kexctx, bpp->pls->authctx, pkt->type),
                       payload.ptr, payload.len, nblanks, blanks, &seq, pkt->downstream_id,
                       pkt->additional_log_text);
        }
        // The length field does not count itself: a 9-byte buffer gives 5, sent as 00 00 00 05.
        uint32_t len = static_cast<uint32_t>(pkt->length - 4);
        pkt->data[0] = static_cast<unsigned char>(len >> 24);
        pkt->data[1] = static_cast<unsigned char>(len >> 16);
        pkt->data[2] = static_cast<unsigned char>(len >> 8);
        pkt->data[3] = static_cast<unsigned char>(len);
        s->outgoing_sequence++;
        bufchain_add(bpp->out_raw, pkt->data, pkt->length);
        pktout_free(pkt);
    }
    if (bpp->ssh)
        ssh_report_backlog(bpp->ssh);
}

const BppVtable ssh2_bare_bpp_vtable = {
    .free = bare_free,
    .handle_input = bare_handle_input,
    .handle_output = bare_handle_output,
    .new_pktout = bare_new_pktout,
    .queue_disconnect = ssh2_queue_disconnect,
    .max_channel_packet = 16384,
};

}  // namespace

BinaryPacketProtocol *ssh2_bare_bpp_new(LogContext *logctx)
{
    Ssh2BareBpp *s = mem_new_array<Ssh2BareBpp>(1);
    // Zeroing also sets the starting state, since BARE_LENGTH is 0, and starts both sequence
    // numbers at 0.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    s->bpp.vt = &ssh2_bare_bpp_vtable;
    s->bpp.logctx = logctx;
    bpp_common_init(&s->bpp);
    return &s->bpp;
}
