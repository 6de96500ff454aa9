// The SSH-1 binary packet protocol: framing, random padding, the CRC-32 check, encryption
// with the attack detector in front of it, and compression from the answer to our request.
#include <cstdint>
#include <cstring>

#include "crypto/block_hash.h"
#include "crypto/cipher.h"
#include "crypto/crc32.h"
#include "crypto/random.h"
#include "logging/logging.h"
#include "ssh/compression.h"
#include "ssh/ssh.h"
#include "ssh/ssh1_crcda.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Turns the raw byte stream into SSH-1 packets and back. Input runs as a state machine: the length
// field is read, then the body, and s1_deliver decrypts, checks and decompresses it before
// queueing it on in_pq. Output takes packets from out_pq, compresses, pads, checksums and encrypts
// them, and appends them to out_raw. Both directions share pending_compression_request, which
// holds output back from the moment compression is asked for until s1_deliver sees the answer.
// Ciphers and compression start absent and are each switched on once, for both directions
// together.
constexpr uint32_t SSH1_MIN_PACKET_LEN = 5;
// The length counts the type byte, the payload and the four check bytes, hence the minimum of 5.
// The maximum bounds what a corrupt length field can make the reader allocate.
constexpr uint32_t SSH1_MAX_PACKET_LEN = 262144;
constexpr size_t SSH1_HEADER_ROOM = 12;  // length field and the most padding

// S1_LENGTH is zero so that the zeroed structure of ssh1_bpp_new starts by reading a length.
enum Ssh1BppState : int {
    S1_LENGTH = 0,
    S1_BODY,
    S1_EOF_WAIT,
    S1_STOPPED,
};

// len is the value of the length field, pad the 1 to 8 padding bytes before the type, and biglen
// their sum. got counts the bytes already read of the current field, which lets a read resume
// where the last one ran short. Callers hold a pointer to the embedded bpp, and s1_of finds the
// structure around it.
struct Ssh1Bpp {
    int state;
    unsigned char lenbuf[4];
    uint32_t len;
    size_t pad, biglen, got;
    PktIn *pktin;
    ssh_cipher *cipher_in, *cipher_out;
    CrcdaContext *crcda;
    unsigned char iv[SSH_BLOCKSIZE];  // the last cipher block received
    ssh_compressor *comp;
    ssh_decompressor *decomp;
    bool pending_compression_request;
    size_t eof_queue_size;  // the incoming queue's size when input ended
    BinaryPacketProtocol bpp;
};

Ssh1Bpp *s1_of(BinaryPacketProtocol *bpp)
{
    return VT_CONTAINER_OF(bpp, Ssh1Bpp, bpp);
}

void ssh1_bpp_free(BinaryPacketProtocol *bpp)
{
    Ssh1Bpp *s = s1_of(bpp);
    if (s->cipher_in)
        ssh_cipher_free(s->cipher_in);
    if (s->cipher_out)
        ssh_cipher_free(s->cipher_out);
    crcda_free_context(s->crcda);
    if (s->comp)
        s->comp->vt->compress_free(s->comp);
    if (s->decomp)
        s->decomp->vt->decompress_free(s->decomp);
    // A packet whose body was still being read belongs to this layer; finished ones are in the
    // queues cleared below.
    bpp_pktin_discard(s->pktin);
    pq_in_clear(&bpp->in_pq);
    pq_out_clear(&bpp->out_pq);
    mem_wipe(s, sizeof(*s));
    mem_free(s);
}

void s1_log(Ssh1Bpp *s, int direction, int type, ptrlen payload, const char *additional)
{
    if (!s->bpp.logctx || !s->bpp.pls)
        return;
    LogBlank blanks[4];
    int nblanks = ssh1_packet_log_blanks(blanks, s->bpp.pls, type, direction == PKT_OUTGOING,
                                         payload);
    log_packet(s->bpp.logctx, direction, type, ssh1_message_name(type), payload.ptr, payload.len,
               nblanks, blanks, nullptr, 0, additional);
}

SshGone s1_stop(Ssh1Bpp *s, SshError err)
{
    // Set before reporting, because ssh_report may free this layer. Callers must return without
    // touching s.
    s->state = S1_STOPPED;
    return ssh_report(s->bpp.ssh, err);
}

// The whole packet is in: check it, restore it and pass it up. False when the layer stopped.
bool s1_deliver(Ssh1Bpp *s)
{
    BinaryPacketProtocol *bpp = &s->bpp;
    PktIn *pkt = s->pktin;
    unsigned char *data = pktin_data(pkt);

    if (s->cipher_in) {
        // The detector works on the ciphertext and on the block that preceded it, so it has to run
        // before the decryption, which overwrites data in place.
        if (crcda_detect_attack(s->crcda, data, s->biglen, s->iv)) {
            s1_stop(s, SSH_ERR_SSH1_CRC_ATTACK).done();
            return false;
        }
        // Kept for the next packet's check; after the decryption the ciphertext is gone.
        std::memcpy(s->iv, data + s->biglen - SSH_BLOCKSIZE, SSH_BLOCKSIZE);
        ssh_cipher_decrypt(s->cipher_in, data, static_cast<int>(s->biglen));
    }

    // The check covers padding, type and payload. For len 5, pad is 3 and biglen 8: the sum over
    // the first four bytes must equal the last four.
    uint32_t crc = crc32_span(ptrlen_make(data, s->biglen - 4));
    if (crc != load_be32(data + s->biglen - 4)) {
        s1_stop(s, SSH_ERR_SSH1_CRC).done();
        return false;
    }

    size_t body = s->len - 4;  // type and payload
    if (s->decomp) {
        unsigned char *out = nullptr;
        size_t outlen = 0;
        if (!s->decomp->vt->decompress(s->decomp, data + s->pad, body, &out, &outlen)) {
            s1_stop(s, SSH_ERR_ZLIB).done();
            return false;
        }
        // The padding is copied along so that the type still sits at offset pad, as in an
        // uncompressed packet.
        PktIn *bigger = bpp_pktin_new(s->pad + outlen);
        std::memcpy(pktin_data(bigger), data, s->pad);
        std::memcpy(pktin_data(bigger) + s->pad, out, outlen);
        mem_wipe_free(out, outlen);
        bpp_pktin_discard(pkt);
        s->pktin = pkt = bigger;
        data = pktin_data(pkt);
        body = outlen;
    }

    // Only decompression can lead here, since an uncompressed packet has a length of at least 5
    // and so a body of at least one byte.
    if (body == 0) {
        pkt->type = SSH_MSG_NO_TYPE_CODE;
        byte_source_init(&pkt->src, ptrlen_make(data + s->pad, 0));
    } else {
        pkt->type = data[s->pad];
        byte_source_init(&pkt->src, ptrlen_make(data + s->pad + 1, body - 1));
    }
    // The packet now passes to in_pq; a pointer left here would have ssh1_bpp_free discard it a
    // second time.
    s->pktin = nullptr;
    s->state = S1_LENGTH;

    s1_log(s, PKT_INCOMING, pkt->type, get_rest(&pkt->src), nullptr);
    // Copied first, because after the push the packet belongs to the queue.
    int type = pkt->type;
    pq_push(&bpp->in_pq, pkt);

    // Done here, before the loop reads another packet, because what follows a SUCCESS is already
    // compressed. The callback resumes the output that was held back, after a FAILURE too.
    if ((type == SSH1_SMSG_SUCCESS || type == SSH1_SMSG_FAILURE) &&
        s->pending_compression_request) {
        if (type == SSH1_SMSG_SUCCESS)
            ssh1_bpp_enable_compression(bpp);
        s->pending_compression_request = false;
        queue_idempotent_callback(&bpp->ic_out);
    }
    return true;
}

void ssh1_bpp_handle_input(BinaryPacketProtocol *bpp)
{
    Ssh1Bpp *s = s1_of(bpp);
    for (;;) {
        switch (s->state) {
        case S1_LENGTH:
            if (!bufchain_size(bpp->in_raw) && bpp->input_eof) {
                s->state = S1_EOF_WAIT;
                // The largest value, so that the first comparison in S1_EOF_WAIT succeeds for a
                // queue that holds anything.
                s->eof_queue_size = SIZE_MAX;
                break;
            }
            if (!bpp_read_raw(bpp, s->lenbuf, &s->got, 4))
                goto need_more;
            s->len = load_be32(s->lenbuf);
            if (s->len < SSH1_MIN_PACKET_LEN || s->len > SSH1_MAX_PACKET_LEN)
                return s1_stop(s, SSH_ERR_SSH1_LENGTH).done();
            // A multiple of 8 still gets a full 8 bytes: len 5 gives pad 3, and len 8 gives pad 8,
            // so biglen is 16.
            s->pad = 8 - s->len % 8;
            s->biglen = s->len + s->pad;
            s->pktin = bpp_pktin_new(s->biglen);
            s->got = 0;
            s->state = S1_BODY;
            break;
        case S1_BODY:
            if (!bpp_read_raw(bpp, pktin_data(s->pktin), &s->got, s->biglen))
                goto need_more;
            if (!s1_deliver(s))
                return;
            s->got = 0;
            break;
        case S1_EOF_WAIT: {
            // The layers see what came before the end first, a DISCONNECT especially.
            size_t queued = bpp->in_pq.pqb.total_size;
            // Waits as long as the queue keeps shrinking between passes. With sizes 300, 120 and
            // 120, the third pass finds no progress and reports the end; an empty queue reports it
            // at once.
            if (!pq_empty(&bpp->in_pq.pqb) && queued < s->eof_queue_size) {
                s->eof_queue_size = queued;
                queue_idempotent_callback(&bpp->ic_in);
                return;
            }
            s->state = S1_STOPPED;
            return ssh_report_input_end(bpp->ssh, bpp->expect_close).done();
        }
        case S1_STOPPED:
        default:
            return;
        }
        continue;
    need_more:
        // Input ended inside a field, so the rest of the packet cannot arrive any more.
        if (bpp->input_eof) {
            s->state = S1_STOPPED;
            return ssh_report_input_end(bpp->ssh, bpp->expect_close).done();
        }
        return;
    }
}

// Twelve bytes stay free in front so that the length and padding can be filled in later without
// moving the body. The type lands at offset 12, and prefix is 13, where the payload starts.
PktOut *ssh1_bpp_new_pktout(int type)
{
    PktOut *pkt = pktout_new();
    put_padding(pkt, SSH1_HEADER_ROOM, 0);
    put_byte(pkt, static_cast<unsigned char>(type));
    pkt->type = type;
    pkt->prefix = pkt->length;
    return pkt;
}

void ssh1_bpp_format_packet(Ssh1Bpp *s, PktOut *pkt)
{
    s1_log(s, PKT_OUTGOING, pkt->type,
           ptrlen_make(pkt->data + pkt->prefix, pkt->length - pkt->prefix),
           pkt->additional_log_text);

    if (s->comp) {
        unsigned char *out = nullptr;
        size_t outlen = 0;
        // Compression covers the type and payload only; the check is added afterwards, over the
        // compressed bytes.
        s->comp->vt->compress(s->comp, pkt->data + SSH1_HEADER_ROOM,
                              pkt->length - SSH1_HEADER_ROOM, &out, &outlen, 0);
        pkt->length = SSH1_HEADER_ROOM;
        put_data(pkt, out, outlen);
        mem_wipe_free(out, outlen);
    }

    put_uint32(pkt, 0);  // the check, filled below
    size_t len = pkt->length - SSH1_HEADER_ROOM;
    size_t pad = 8 - len % 8;
    // The padding ends where the type begins. For a bare type byte, len is 5, pad 3 and start 9;
    // the length field takes offsets 5 to 8, and 12 bytes go out from offset 5.
    size_t start = SSH1_HEADER_ROOM - pad;
    random_read(pkt->data + start, pad);
    size_t biglen = len + pad;
    // The sum includes the padding, so the random bytes must already be in place, and it must be
    // stored before the encryption.
    uint32_t crc = crc32_span(ptrlen_make(pkt->data + start, biglen - 4));
    store_be32(pkt->data + pkt->length - 4, crc);
    store_be32(pkt->data + start - 4, static_cast<uint32_t>(len));
    // The length field stays outside the encrypted span, since the receiver needs it to know how
    // much to read.
    if (s->cipher_out)
        ssh_cipher_encrypt(s->cipher_out, pkt->data + start, static_cast<int>(biglen));
    bufchain_add(s->bpp.out_raw, pkt->data + start - 4, biglen + 4);
}

void ssh1_bpp_handle_output(BinaryPacketProtocol *bpp)
{
    Ssh1Bpp *s = s1_of(bpp);
    // Packets stay in out_pq meanwhile; s1_deliver clears the flag and queues ic_out to take them
    // up again.
    if (s->pending_compression_request)
        return;
    while (PktOut *pkt = pq_pop(&bpp->out_pq)) {
        int type = pkt->type;
        ssh1_bpp_format_packet(s, pkt);
        pktout_free(pkt);
        if (type == SSH1_CMSG_REQUEST_COMPRESSION) {
            // Nothing more goes out until the answer says whether to compress.
            s->pending_compression_request = true;
            break;
        }
    }
    if (bpp->ssh)
        ssh_report_backlog(bpp->ssh);
}

void ssh1_bpp_queue_disconnect(BinaryPacketProtocol *bpp, const char *msg, int)
{
    PktOut *pkt = ssh_bpp_new_pktout(bpp, SSH1_MSG_DISCONNECT);
    put_string_cstr(pkt, msg);
    pq_push(&bpp->out_pq, pkt);
}

const BppVtable ssh1_bpp_vtable = {
    .free = ssh1_bpp_free,
    .handle_input = ssh1_bpp_handle_input,
    .handle_output = ssh1_bpp_handle_output,
    .new_pktout = ssh1_bpp_new_pktout,
    .queue_disconnect = ssh1_bpp_queue_disconnect,
    .max_channel_packet = 4294967295u,
};

}  // namespace

BinaryPacketProtocol *ssh1_bpp_new(LogContext *logctx)
{
    Ssh1Bpp *s = mem_new_array<Ssh1Bpp>(1);
    // Zero means no ciphers, no compression and S1_LENGTH as the state, so packets travel in the
    // clear until ssh1_bpp_start_cipher.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    s->bpp.vt = &ssh1_bpp_vtable;
    s->bpp.logctx = logctx;
    bpp_common_init(&s->bpp);
    return &s->bpp;
}

void ssh1_bpp_start_cipher(BinaryPacketProtocol *bpp, const cipher_alg *cipher,
                           const unsigned char *session_key)
{
    VT_ASSERT(bpp->vt == &ssh1_bpp_vtable);
    Ssh1Bpp *s = s1_of(bpp);
    VT_ASSERT(!s->cipher_in && !s->cipher_out);
    VT_ASSERT(cipher->blksize <= SSH_BLOCKSIZE);
    const unsigned char zero_iv[SSH_BLOCKSIZE] = {};
    // Two objects with the same key, as each direction carries its own chaining state from packet
    // to packet.
    s->cipher_in = ssh_cipher_new(cipher);
    s->cipher_out = ssh_cipher_new(cipher);
    for (ssh_cipher *c : {s->cipher_in, s->cipher_out}) {
        ssh_cipher_setkey(c, session_key);
        ssh_cipher_setiv(c, zero_iv);
    }
    // Matches the zero IV given to the ciphers: for the first packet, this is the block that came
    // before.
    std::memset(s->iv, 0, sizeof(s->iv));
    s->crcda = crcda_make_context();
    log_event_fmt(bpp->logctx, "Initialised %s encryption", cipher->text_name);
}

// May run only once, as the assertion demands. ssh1_bpp_handle_input reaches it through s1_deliver
// when the server accepts the request.
void ssh1_bpp_enable_compression(BinaryPacketProtocol *bpp)
{
    VT_ASSERT(bpp->vt == &ssh1_bpp_vtable);
    Ssh1Bpp *s = s1_of(bpp);
    VT_ASSERT(!s->comp && !s->decomp);
    s->comp = ssh_zlib.compress_new();
    s->decomp = ssh_zlib.decompress_new();
    log_event(bpp->logctx, "Started zlib (RFC1950) compression");
}
