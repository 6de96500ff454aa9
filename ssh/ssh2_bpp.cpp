// The SSH-2 binary packet protocol: framing, padding, encryption, MACs and compression, the
// rules around NEWKEYS and EXT_INFO, and delayed compression.
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "crypto/random.h"
#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/compression.h"
#include "ssh/ssh.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/memory.h"

namespace {

// Turns raw bytes into SSH-2 packets and back, using the cipher, MAC and compression installed for
// each direction. Input is a state machine with three ways to read a packet, chosen from the
// cipher and MAC; they meet in s2_deliver, which strips padding, decompresses, queues the packet
// and applies the ordering rules. Output compresses, pads, then encrypts and authenticates in the
// order the mode needs. The directions share the delayed-compression state: output can be held
// after a user-authentication request until input sees a reply. After NEWKEYS, input waits for new
// incoming keys.
enum Ssh2BppState : int {
    S2_START = 0,
    S2_CBC_FIRST,    // length-hiding mode: reading the first MAC-length bytes
    S2_CBC_BLOCKS,   // length-hiding mode: a block at a time until the MAC verifies
    S2_ETM_LENGTH,
    S2_ETM_REST,
    S2_PLAIN_FIRST,  // the first block, which holds the length
    S2_PLAIN_REST,
    S2_NEWKEYS_WAIT,
    S2_EOF_WAIT,
    S2_STOPPED,
};

struct Ssh2BppDirection {
    // Number of the next packet in this direction. It goes into the MAC and the separate length
    // cipher, so it may move on only after the packet has been processed with it.
    uint32_t sequence;
    ssh_cipher *cipher;
    ssh_mac *mac;
    bool etm_mode;
    // Set while compression is agreed but waits for user authentication to succeed; null when
    // nothing is waiting.
    const compression_alg *pending_compression;
};

constexpr size_t S2_HEADER_MAX = 64;  // first cipher block (at most 32 bytes) with room to spare

struct Ssh2Bpp {
    int state;
    // The value of the length field: padding-length byte, payload and padding, without the field's
    // own four bytes.
    uint32_t len;
    // packetlen is len + 4 and leaves out the MAC. got counts the bytes read of the current
    // packet, and runs on from the header buffer into the packet buffer.
    size_t pad, payload, packetlen, maclen, got;
    unsigned char hdr[S2_HEADER_MAX];
    // The packet being read. It is owned here until s2_deliver passes it on, so after an error
    // ssh2_bpp_free still finds and wipes it.
    PktIn *pktin;
    TransferStats *stats;
    bool cbc_ignore_workaround;
    Ssh2BppDirection in, out;
    ssh_decompressor *in_decomp;
    ssh_compressor *out_comp;
    // pending_newkeys stops input until the new keys are in; pending_compression holds back output
    // until a user-authentication reply arrives.
    bool is_server, pending_newkeys, pending_compression, seen_userauth_success;
    bool enforce_next_packet_is_userauth_success;
    unsigned nnewkeys;
    int prev_type;
    size_t cipher_in_blksize;
    size_t eof_queue_size;  // the incoming queue's size when input ended
    BinaryPacketProtocol bpp;
};

Ssh2Bpp *s2_of(BinaryPacketProtocol *bpp)
{
    return VT_CONTAINER_OF(bpp, Ssh2Bpp, bpp);
}

uint32_t get32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

PktIn *pktin_alloc(size_t buflen)
{
    PktIn *pkt = static_cast<PktIn *>(mem_alloc(1, sizeof(PktIn), buflen));
    std::memset(static_cast<void *>(pkt), 0, sizeof(*pkt));
    pkt->buflen = buflen;
    return pkt;
}

// Wipes before freeing, since the buffer may hold decrypted data. Null is accepted because there
// is often no packet in progress.
void pktin_discard(PktIn *pkt)
{
    if (!pkt)
        return;
    mem_wipe(pktin_data(pkt), pkt->buflen);
    mem_free(pkt);
}

// Leaves both pointers null, so the direction counts as unencrypted and unauthenticated until
// something new is installed.
void s2_free_direction(Ssh2BppDirection *d)
{
    if (d->cipher)
        ssh_cipher_free(d->cipher);
    if (d->mac)
        ssh2_mac_free(d->mac);
    d->cipher = nullptr;
    d->mac = nullptr;
}

void ssh2_bpp_free(BinaryPacketProtocol *bpp)
{
    Ssh2Bpp *s = s2_of(bpp);
    s2_free_direction(&s->in);
    s2_free_direction(&s->out);
    if (s->in_decomp)
        s->in_decomp->vt->decompress_free(s->in_decomp);
    if (s->out_comp)
        s->out_comp->vt->compress_free(s->out_comp);
    pktin_discard(s->pktin);
    pq_in_clear(&bpp->in_pq);
    pq_out_clear(&bpp->out_pq);
    mem_free(s);
}

// Moves raw input into dst until `need` bytes are there; true when they are.
bool s2_read(Ssh2Bpp *s, unsigned char *dst, size_t need)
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

void s2_count(TransferDirection *d, size_t bytes)
{
    if (!d->running)
        return;
    // Reaching the limit exactly counts as expired: with 100 remaining, 99 bytes leave 1, while
    // 100 bytes or more set the flag. The strict comparison also keeps the subtraction from
    // wrapping.
    if (d->remaining > bytes) {
        d->remaining -= static_cast<uint32_t>(bytes);
    } else {
        d->running = false;
        d->expired = true;
    }
}

void s2_log_incoming(Ssh2Bpp *s, PktIn *pkt)
{
    if (!s->bpp.logctx)
        return;
    LogBlank blanks[4];
    ptrlen payload = get_rest(&pkt->src);
    int nblanks = ssh2_packet_log_blanks(blanks, s->bpp.pls, pkt->type, false, payload);
    unsigned long seq = pkt->sequence;
    log_packet(s->bpp.logctx, PKT_INCOMING, pkt->type,
               ssh2_message_name(s->bpp.pls->kexctx, s->bpp.pls->authctx, pkt->type),
               payload.ptr, payload.len, nblanks, blanks, &seq, 0, nullptr);
}

// Each direction is switched on once, as its pending pointer is cleared afterwards. Later key
// exchanges see seen_userauth_success and start compression at once.
void ssh2_bpp_enable_delayed_compression(Ssh2Bpp *s)
{
    if (s->in.pending_compression) {
        s->in_decomp = s->in.pending_compression->decompress_new();
        log_event_fmt(s->bpp.logctx, "Initialised delayed %s decompression",
                      s->in.pending_compression->text_name);
        s->in.pending_compression = nullptr;
    }
    if (s->out.pending_compression) {
        s->out_comp = s->out.pending_compression->compress_new();
        log_event_fmt(s->bpp.logctx, "Initialised delayed %s compression",
                      s->out.pending_compression->text_name);
        s->out.pending_compression = nullptr;
    }
}

// The packet is complete and checked: decompress, type it and pass it up.
void s2_deliver(Ssh2Bpp *s)
{
    BinaryPacketProtocol *bpp = &s->bpp;
    PktIn *pkt = s->pktin;
    unsigned char *data = pktin_data(pkt);

    s->pad = data[4];
    // The protocol asks for at least 4 bytes of padding, and the padding plus its length byte must
    // fit in len. With len 12 and padding 10, the payload is 12 - 10 - 1 = 1 byte; padding of 12
    // would make the subtraction wrap.
    if (s->pad < 4 || s->pad >= s->len) {
        s->state = S2_STOPPED;
        return ssh_report(bpp->ssh, SSH_ERR_BAD_PADDING).done();
    }
    s->payload = s->len - s->pad - 1;

    s2_count(&s->stats->in, s->packetlen);
    // The MAC check has already used this number, so it can now move on. The packet keeps its own
    // copy for the log and for replies that quote it.
    pkt->sequence = s->in.sequence++;
    if (s->in.cipher)
        ssh_cipher_next_message(s->in.cipher);
    if (s->in.mac)
        ssh2_mac_next_message(s->in.mac);

    // The decompressed data goes into a new packet with the same 5-byte header in front, so the
    // code below finds the type at data[5] whether or not there was compression.
    if (s->in_decomp) {
        unsigned char *out = nullptr;
        size_t outlen = 0;
        if (!s->in_decomp->vt->decompress(s->in_decomp, data + 5, s->payload, &out, &outlen)) {
            s->state = S2_STOPPED;
            return ssh_report(bpp->ssh, SSH_ERR_ZLIB).done();
        }
        PktIn *bigger = pktin_alloc(5 + outlen);
        std::memcpy(pktin_data(bigger), data, 5);
        std::memcpy(pktin_data(bigger) + 5, out, outlen);
        bigger->sequence = pkt->sequence;
        mem_wipe_free(out, outlen);
        pktin_discard(pkt);
        s->pktin = pkt = bigger;
        data = pktin_data(pkt);
        s->payload = outlen;
    }

    // An empty payload has no type byte. Without this case, data[5] would be read as a type from
    // the padding, and payload - 1 would wrap.
    if (s->payload == 0) {
        pkt->type = SSH_MSG_NO_TYPE_CODE;
        byte_source_init(&pkt->src, ptrlen_make(data + 5, 0));
    } else {
        pkt->type = data[5];
        byte_source_init(&pkt->src, ptrlen_make(data + 6, s->payload - 1));
    }
    // From here the packet belongs to this function and then to the queue. Clearing the pointer
    // keeps ssh2_bpp_free from freeing it again.
    s->pktin = nullptr;
    s->state = S2_START;

    s2_log_incoming(s, pkt);

    if (ssh2_reply_unimplemented(bpp, pkt)) {
        pktin_discard(pkt);
        return;
    }
    pq_push(&bpp->in_pq, pkt);
    int type = pkt->type;
    int prev_type = s->prev_type;
    // The old value is saved first, since the EXT_INFO rule below needs to know what came directly
    // before this packet.
    s->prev_type = type;

    // Set by an earlier EXT_INFO that was acceptable only right before USERAUTH_SUCCESS. The
    // demand covers a single packet, so it is dropped before the test.
    if (s->enforce_next_packet_is_userauth_success) {
        s->enforce_next_packet_is_userauth_success = false;
        if (type != SSH2_MSG_USERAUTH_SUCCESS) {
            s->state = S2_STOPPED;
            return ssh_report(bpp->ssh, SSH_ERR_EXT_INFO_NOT_FOLLOWED).done();
        }
    } else if (type == SSH2_MSG_NEWKEYS) {
        // It only matters whether this was the first NEWKEYS, so the count stops at 2 and cannot
        // wrap round to 1 again.
        if (s->nnewkeys < 2)
            s->nnewkeys++;
        // Nothing after NEWKEYS is decoded until the new inbound keys are in.
        s->pending_newkeys = true;
        s->state = S2_NEWKEYS_WAIT;
        return;
    } else if (type == SSH2_MSG_EXT_INFO &&
               !(prev_type == SSH2_MSG_NEWKEYS && s->nnewkeys == 1)) {
        if (s->seen_userauth_success) {
            s->state = S2_STOPPED;
            return ssh_report(bpp->ssh, SSH_ERR_EXT_INFO_AFTER_AUTH).done();
        }
        s->enforce_next_packet_is_userauth_success = true;
    }

    if (type == SSH2_MSG_USERAUTH_SUCCESS) {
        // Compression has to start before the hold is lifted below, so that the packets waiting in
        // the output queue go out compressed. The success message itself has already been read
        // without it.
        ssh2_bpp_enable_delayed_compression(s);
        s->seen_userauth_success = true;
    }
    // Any user-authentication message from the peer answers the request that caused the hold, a
    // refusal included. The callback gets the output queue looked at again, since nothing else may
    // prompt it.
    if (s->pending_compression && type >= SSH2_MSG_USERAUTH_FIRST &&
        type <= SSH2_MSG_USERAUTH_LAST) {
        s->pending_compression = false;
        queue_idempotent_callback(&bpp->ic_out);
    }
}

void ssh2_bpp_handle_input(BinaryPacketProtocol *bpp)
{
    Ssh2Bpp *s = s2_of(bpp);
    for (;;) {
        switch (s->state) {
        case S2_START: {
            if (!bufchain_size(bpp->in_raw)) {
                // Input that ends between packets is a clean boundary, so the report can wait for
                // the queue to drain. An end in the middle of a packet goes to need_more and is
                // reported at once.
                if (!bpp->input_eof)
                    return;
                s->state = S2_EOF_WAIT;
                s->eof_queue_size = SIZE_MAX;
                break;
            }
            // Sizes are taken afresh for each packet, because a key exchange may have replaced the
            // cipher and MAC since the last one. Without a cipher, framing still works in units of
            // 8.
            s->cipher_in_blksize = s->in.cipher ? ssh_cipher_alg(s->in.cipher)->blksize : 8;
            if (s->cipher_in_blksize < 8)
                s->cipher_in_blksize = 8;
            s->maclen = s->in.mac ? s->in.mac->vt->len : 0;
            s->got = 0;
            if (s->in.cipher && (ssh_cipher_alg(s->in.cipher)->flags & CIPHER_FLAG_CBC) &&
                s->in.mac && !s->in.etm_mode) {
                // The length is not trusted until the MAC matches, so the buffer is made for the
                // largest packet from the start.
                s->pktin = pktin_alloc(SSH2_MAX_PACKET_LEN + s->maclen);
                s->state = S2_CBC_FIRST;
            } else if (s->in.mac && s->in.etm_mode) {
                s->state = S2_ETM_LENGTH;
            } else {
                s->state = S2_PLAIN_FIRST;
            }
            break;
        }
        case S2_CBC_FIRST: {
            // Only a MAC's worth is read at first. These bytes stay undecrypted for now, since the
            // tail of what has been read might be the MAC and not ciphertext.
            if (!s2_read(s, pktin_data(s->pktin), s->maclen))
                goto need_more;
            ssh2_mac_start(s->in.mac);
            // The MAC covers the sequence number ahead of the packet bytes, so it is fed in before
            // the first block.
            put_uint32(s->in.mac->sink, s->in.sequence);
            s->state = S2_CBC_BLOCKS;
            break;
        }
        case S2_CBC_BLOCKS: {
            unsigned char *data = pktin_data(s->pktin);
            // Each block read lets us decrypt the one a MAC length behind it.
            if (!s2_read(s, data, s->got + s->cipher_in_blksize - (s->got - s->maclen) % s->cipher_in_blksize))
                goto need_more;
            size_t decrypted = s->got - s->maclen;
            unsigned char *blk = data + decrypted - s->cipher_in_blksize;
            ssh_cipher_decrypt(s->in.cipher, blk, static_cast<int>(s->cipher_in_blksize));
            put_data(s->in.mac->sink, blk, s->cipher_in_blksize);
            // The 32 bytes after the decrypted part are tried as the MAC in that example. With 16
            // bytes decrypted, the length field must say 12 before the MAC is compared. A mismatch
            // is not an error, as the packet may just be longer, so reading goes on with the next
            // block.
            if (get32(data) == decrypted - 4 && ssh2_mac_check_result(s->in.mac, data + decrypted)) {
                s->len = static_cast<uint32_t>(decrypted - 4);
                s->packetlen = decrypted;
                s2_deliver(s);
                if (s->state == S2_STOPPED)
                    return;
                break;
            }
            // No length up to the maximum has verified, and the buffer has no room for a further
            // block.
            if (decrypted >= SSH2_MAX_PACKET_LEN) {
                s->state = S2_STOPPED;
                return ssh_report(bpp->ssh, SSH_ERR_NO_VALID_PACKET).done();
            }
            break;
        }
        case S2_ETM_LENGTH: {
            if (!s2_read(s, s->hdr, 4))
                goto need_more;
            unsigned char lenbuf[4];
            // The length is decrypted in a copy. The MAC covers these four bytes as they were
            // received, so hdr must keep them unchanged for the check.
            std::memcpy(lenbuf, s->hdr, 4);
            if (s->in.cipher && (ssh_cipher_alg(s->in.cipher)->flags & CIPHER_FLAG_SEPARATE_LENGTH))
                ssh_cipher_decrypt_length(s->in.cipher, lenbuf, 4, s->in.sequence);
            s->len = get32(lenbuf);
            // In this mode the length field lies outside the encrypted blocks, so len itself must
            // be a multiple of the block size, not len + 4.
            if (s->len > SSH2_MAX_PACKET_LEN || s->len % s->cipher_in_blksize != 0) {
                s->state = S2_STOPPED;
                return ssh_report(bpp->ssh, SSH_ERR_GARBLED_LENGTH).done();
            }
            s->packetlen = s->len + 4;
            s->pktin = pktin_alloc(s->packetlen + s->maclen);
            std::memcpy(pktin_data(s->pktin), s->hdr, 4);
            s->state = S2_ETM_REST;
            break;
        }
        case S2_ETM_REST: {
            unsigned char *data = pktin_data(s->pktin);
            if (!s2_read(s, data, s->packetlen + s->maclen))
                goto need_more;
            // The MAC is checked over the ciphertext before the body is decrypted, so a packet
            // that fails never reaches the cipher.
            if (!ssh2_mac_check(s->in.mac, data, s->packetlen, s->in.sequence)) {
                s->state = S2_STOPPED;
                return ssh_report(bpp->ssh, SSH_ERR_BAD_MAC).done();
            }
            if (s->in.cipher) {
                if (ssh_cipher_alg(s->in.cipher)->flags & CIPHER_FLAG_SEPARATE_LENGTH)
                    ssh_cipher_decrypt_length(s->in.cipher, data, 4, s->in.sequence);
                ssh_cipher_decrypt(s->in.cipher, data + 4, static_cast<int>(s->packetlen - 4));
            }
            // Leaves the plain length in the buffer, whatever the cipher did with those four
            // bytes.
            put32(data, s->len);
            s2_deliver(s);
            if (s->state == S2_STOPPED)
                return;
            break;
        }
        case S2_PLAIN_FIRST: {
            if (!s2_read(s, s->hdr, s->cipher_in_blksize))
                goto need_more;
            if (s->in.cipher)
                ssh_cipher_decrypt(s->in.cipher, s->hdr, static_cast<int>(s->cipher_in_blksize));
            s->len = get32(s->hdr);
            // The size test comes first, so len + 4 cannot wrap. With 8-byte blocks, 12 is
            // accepted because 12 + 4 = 16, while 8 is refused.
            if (s->len > SSH2_MAX_PACKET_LEN || (s->len + 4) % s->cipher_in_blksize != 0) {
                s->state = S2_STOPPED;
                return ssh_report(bpp->ssh, SSH_ERR_GARBLED_DECRYPT).done();
            }
            s->packetlen = s->len + 4;
            s->pktin = pktin_alloc(s->packetlen + s->maclen);
            std::memcpy(pktin_data(s->pktin), s->hdr, s->cipher_in_blksize);
            s->state = S2_PLAIN_REST;
            break;
        }
        case S2_PLAIN_REST: {
            unsigned char *data = pktin_data(s->pktin);
            // got already equals the first block, which was copied in decrypted, so reading
            // continues right behind it. The decryption below skips that block for the same
            // reason: running it through the cipher twice would garble it and upset the cipher's
            // state.
            if (!s2_read(s, data, s->packetlen + s->maclen))
                goto need_more;
            if (s->in.cipher)
                ssh_cipher_decrypt(s->in.cipher, data + s->cipher_in_blksize,
                                   static_cast<int>(s->packetlen - s->cipher_in_blksize));
            // Here the MAC covers the plaintext, so it can be checked only after decryption.
            if (s->in.mac && !ssh2_mac_check(s->in.mac, data, s->packetlen, s->in.sequence)) {
                s->state = S2_STOPPED;
                return ssh_report(bpp->ssh, SSH_ERR_BAD_MAC).done();
            }
            s2_deliver(s);
            if (s->state == S2_STOPPED)
                return;
            break;
        }
        case S2_NEWKEYS_WAIT:
            // The bytes that follow stay in the raw buffer, as they need the new keys.
            // ssh2_bpp_new_incoming_crypto clears the flag and schedules another run.
            if (s->pending_newkeys)
                return;
            s->state = S2_START;
            break;
        case S2_EOF_WAIT: {
            // The layers see everything before the end first, a DISCONNECT especially; a
            // layer that stops taking packets does not hold the report back.
            size_t queued = bpp->in_pq.pqb.total_size;
            // Waits as long as the queue keeps shrinking. The first visit compares with SIZE_MAX,
            // so 300 queued bytes wait; 120 at the next visit wait again; 120 once more means
            // nobody is taking packets, and the end is reported.
            if (!pq_empty(&bpp->in_pq.pqb) && queued < s->eof_queue_size) {
                s->eof_queue_size = queued;
                queue_idempotent_callback(&bpp->ic_in);
                return;
            }
            s->state = S2_STOPPED;
            return ssh_report_input_end(bpp->ssh, bpp->expect_close).done();
        }
        case S2_STOPPED:
        default:
            return;
        }
        continue;
    need_more:
        if (bpp->input_eof) {
            s->state = S2_STOPPED;
            return ssh_report_input_end(bpp->ssh, bpp->expect_close).done();
        }
        return;
    }
}

PktOut *ssh2_bpp_new_pktout(int type)
{
    PktOut *pkt = pktout_new();
    put_padding(pkt, 5, 0);  // length field and padding length, filled when sent
    put_byte(pkt, static_cast<unsigned char>(type));
    pkt->type = type;
    // Equals 6, the header and type, so logging can start at the message's own fields.
    pkt->prefix = pkt->length;
    pkt->minlen = 0;
    return pkt;
}

void s2_log_outgoing(Ssh2Bpp *s, PktOut *pkt)
{
    if (!s->bpp.logctx)
        return;
    LogBlank blanks[4];
    ptrlen payload = ptrlen_make(pkt->data + pkt->prefix, pkt->length - pkt->prefix);
    int nblanks = ssh2_packet_log_blanks(blanks, s->bpp.pls, pkt->type, true, payload);
    unsigned long seq = s->out.sequence;
    log_packet(s->bpp.logctx, PKT_OUTGOING, pkt->type,
               ssh2_message_name(s->bpp.pls->kexctx, s->bpp.pls->authctx, pkt->type),
               payload.ptr, payload.len, nblanks, blanks, &seq, pkt->downstream_id,
               pkt->additional_log_text);
}

void ssh2_bpp_format_packet(Ssh2Bpp *s, PktOut *pkt)
{
    // Logged first, while the payload is still plain and uncompressed and the sequence number is
    // still this packet's.
    s2_log_outgoing(s, pkt);

    size_t block = s->out.cipher ? ssh_cipher_alg(s->out.cipher)->blksize : 8;
    if (block < 8)
        block = 8;
    size_t maclen = s->out.mac ? s->out.mac->vt->len : 0;

    if (s->out_comp) {
        size_t minlen = pkt->minlen;
        // The minimum is for the whole packet on the wire, so the MAC and 8 more bytes are taken
        // off to get a target for the compressed data. A minimum of 256 with a 32-byte MAC gives
        // 216; the comparisons stop small values at 0 instead of wrapping.
        if (minlen) {
            minlen -= maclen < minlen ? maclen : minlen;
            minlen -= 8 < minlen ? 8 : minlen;
        }
        unsigned char *out = nullptr;
        size_t outlen = 0;
        s->out_comp->vt->compress(s->out_comp, pkt->data + 5, pkt->length - 5, &out, &outlen,
                                  minlen);
        // Cuts the packet back to its header, so the compressed data replaces the type byte and
        // everything after it.
        pkt->length = 5;
        put_data(pkt, out, outlen);
        mem_wipe_free(out, outlen);
    }

    // Without ETM the length field is part of the encrypted blocks; with ETM it is not. For 6
    // bytes and 8-byte blocks the normal mode gives padding 8 - 10 % 8 + 4 = 10, a total of 16. In
    // ETM it gives 8 - 6 + 4 = 6, a total of 12, of which 8 are encrypted.
    size_t c = s->out.etm_mode ? 0 : 4;
    size_t padding = (block - (pkt->length + c) % block) % block + 4;
    VT_ASSERT(padding <= 255);
    size_t origlen = pkt->length;
    put_padding(pkt, padding, 0);
    random_read(pkt->data + origlen, padding);
    pkt->data[4] = static_cast<unsigned char>(padding);
    put32(pkt->data, static_cast<uint32_t>(origlen + padding - 4));
    size_t total = origlen + padding;

    // The length is encrypted before the MAC is computed, because the receiver checks the MAC over
    // the encrypted length.
    if (s->out.cipher && (ssh_cipher_alg(s->out.cipher)->flags & CIPHER_FLAG_SEPARATE_LENGTH))
        ssh_cipher_encrypt_length(s->out.cipher, pkt->data, 4, s->out.sequence);

    // Makes room for the MAC, which is written at offset total.
    put_padding(pkt, maclen, 0);
    if (!s->out.mac) {
        if (s->out.cipher)
            ssh_cipher_encrypt(s->out.cipher, pkt->data, static_cast<int>(total));
    } else if (s->out.etm_mode) {
        if (s->out.cipher)
            ssh_cipher_encrypt(s->out.cipher, pkt->data + 4, static_cast<int>(total - 4));
        ssh2_mac_append(s->out.mac, pkt->data, total, s->out.sequence);
    } else {
        ssh2_mac_append(s->out.mac, pkt->data, total, s->out.sequence);
        if (s->out.cipher)
            ssh_cipher_encrypt(s->out.cipher, pkt->data, static_cast<int>(total));
    }

    s->out.sequence++;
    if (s->out.cipher)
        ssh_cipher_next_message(s->out.cipher);
    if (s->out.mac)
        ssh2_mac_next_message(s->out.mac);

    s2_count(&s->stats->out, pkt->length);
}

void ssh2_bpp_send_packet(Ssh2Bpp *s, PktOut *pkt)
{
    // With compression on, the compressor is given the minimum instead, so no extra packet is
    // needed.
    if (pkt->minlen > 0 && !s->out_comp) {
        size_t block = s->out.cipher ? ssh_cipher_alg(s->out.cipher)->blksize : 8;
        if (block < 8)
            block = 8;
        size_t maclen = s->out.mac ? s->out.mac->vt->len : 0;
        size_t length = pkt->length;
        // Predicts the size on the wire: the length plus at least 4 bytes of padding, rounded up
        // to a block, plus the MAC. For 30 bytes, 16-byte blocks and a 32-byte MAC this is 48 + 32
        // = 80.
        size_t estimate = (length + 3 + block) / block * block + maclen;
        if (estimate < pkt->minlen) {
            // Signed, because the result can fall below zero. With a minimum of 256 and the
            // estimate of 80, n is 256 - 80 - 32 = 144, and the IGNORE message carries 131 random
            // bytes. It goes out ahead of the real packet.
            long n = static_cast<long>(pkt->minlen) - static_cast<long>(estimate) -
                     static_cast<long>(maclen);
            PktOut *ignore = ssh2_bpp_new_pktout(SSH2_MSG_IGNORE);
            size_t count = n > 13 ? static_cast<size_t>(n - 13) : 0;
            put_uint32(ignore, static_cast<uint32_t>(count));
            size_t at = ignore->length;
            put_padding(ignore, count, 0);
            random_read(ignore->data + at, count);
            ssh2_bpp_format_packet(s, ignore);
            bufchain_add(s->bpp.out_raw, ignore->data, ignore->length);
            pktout_free(ignore);
        }
    }
    ssh2_bpp_format_packet(s, pkt);
    bufchain_add(s->bpp.out_raw, pkt->data, pkt->length);
}

// The next packet's first block must not be predictable.
void ssh2_bpp_cbc_ignore_workaround(Ssh2Bpp *s)
{
    if (!s->cbc_ignore_workaround)
        return;
    size_t maclen = s->out.mac ? s->out.mac->vt->len : 0;
    size_t block = ssh_cipher_alg(s->out.cipher)->blksize;
    // CBC chains a packet's first block to the last cipher block before it. If fewer than a block
    // and a MAC are still waiting in the buffer, that block may already have been sent and be
    // known, so an IGNORE packet goes in between to supply a fresh one.
    if (bufchain_size(s->bpp.out_raw) < block + maclen) {
        PktOut *ignore = ssh2_bpp_new_pktout(SSH2_MSG_IGNORE);
        put_string(ignore, "", 0);
        // The IGNORE packet has no minimum length, so sending it cannot produce a further one.
        ssh2_bpp_send_packet(s, ignore);
        pktout_free(ignore);
    }
}

bool is_userauth_type(int type)
{
    return type >= SSH2_MSG_USERAUTH_FIRST && type <= SSH2_MSG_USERAUTH_LAST;
}

void ssh2_bpp_handle_output(BinaryPacketProtocol *bpp)
{
    Ssh2Bpp *s = s2_of(bpp);
    int n_userauth = 0;
    // Counted before anything is sent, because the loop below has to recognise the last
    // user-authentication packet in the queue.
    for (PktOut *p = pq_peek(&bpp->out_pq); p;
         p = bpp->out_pq.after(&bpp->out_pq.pqb, &p->qnode, false))
        n_userauth += is_userauth_type(p->type);

    if (s->pending_compression && !n_userauth) {
        // Held until the answer to the last request; a key exchange still goes out.
        PacketQueueNode *prev = &bpp->out_pq.pqb.end;
        while (PktOut *p = bpp->out_pq.after(&bpp->out_pq.pqb, prev, false)) {
            // Holds connection messages as well as authentication ones, as their numbers are
            // higher. Transport messages lie below and are sent past them; prev stays on the last
            // held packet, so the held ones keep their order.
            if (p->type >= SSH2_MSG_USERAUTH_FIRST) {
                prev = &p->qnode;
                continue;
            }
            bpp->out_pq.after(&bpp->out_pq.pqb, prev, true);
            ssh2_bpp_cbc_ignore_workaround(s);
            ssh2_bpp_send_packet(s, p);
            pktout_free(p);
        }
        return;
    }

    ssh2_bpp_cbc_ignore_workaround(s);

    while (PktOut *pkt = pq_pop(&bpp->out_pq)) {
        int type = pkt->type;
        ssh2_bpp_send_packet(s, pkt);
        pktout_free(pkt);
        if (is_userauth_type(type))
            n_userauth--;
        // With two authentication packets queued, the count reaches 0 after the second and the
        // hold starts there. Packets behind it stay queued, because the peer may switch
        // compression on with its reply.
        if (n_userauth == 0 && s->out.pending_compression && !s->seen_userauth_success) {
            // Nothing more goes out until the answer to this request says whether to compress.
            s->pending_compression = true;
            return;
        }
    }
    if (bpp->ssh)
        ssh_report_backlog(bpp->ssh);
}

const BppVtable ssh2_bpp_vtable = {
    .free = ssh2_bpp_free,
    .handle_input = ssh2_bpp_handle_input,
    .handle_output = ssh2_bpp_handle_output,
    .new_pktout = ssh2_bpp_new_pktout,
    .queue_disconnect = ssh2_queue_disconnect,
    .max_channel_packet = 4294967295u,
};

void s2_install(Ssh2Bpp *s, Ssh2BppDirection *d, const char *dirname, bool outbound,
                const cipher_alg *cipher, const void *ckey, const void *iv, const mac_alg *mac,
                bool etm_mode, const void *mac_key)
{
    // The old cipher and MAC go first; from here the direction has no keys until the new ones
    // below are in place.
    s2_free_direction(d);
    if (cipher) {
        d->cipher = ssh_cipher_new(cipher);
        ssh_cipher_setkey(d->cipher, ckey);
        ssh_cipher_setiv(d->cipher, iv);
        log_event_fmt(s->bpp.logctx, "Initialised %s %s encryption", cipher->text_name, dirname);
        if (outbound)
            s->cbc_ignore_workaround = (cipher->flags & CIPHER_FLAG_CBC) &&
                                       !(s->bpp.remote_bugs & SSH2_BUG_CHOKES_ON_IGNORE);
    } else if (outbound) {
        s->cbc_ignore_workaround = false;
    }
    d->etm_mode = etm_mode;
    if (mac) {
        // Created after the cipher, since the MAC is given the new cipher object.
        d->mac = ssh2_mac_new(mac, d->cipher);
        ssh2_mac_setkey(d->mac, ptrlen_make(mac_key, mac->keylen));
        log_event_fmt(s->bpp.logctx, "Initialised %s %s MAC algorithm%s%s",
                      ssh2_mac_text_name(d->mac), dirname, etm_mode ? " (in ETM mode)" : "",
                      cipher && cipher->required_mac ? " (required by cipher)" : "");
    }
}

}  // namespace

BinaryPacketProtocol *ssh2_bpp_new(LogContext *logctx, TransferStats *stats, bool is_server)
{
    Ssh2Bpp *s = mem_new_array<Ssh2Bpp>(1);
    // Zeroing selects S2_START, leaves both directions without cipher or MAC, and starts both
    // sequence numbers at 0.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    s->bpp.vt = &ssh2_bpp_vtable;
    s->bpp.logctx = logctx;
    s->stats = stats;
    s->is_server = is_server;
    bpp_common_init(&s->bpp);
    return &s->bpp;
}

bool ssh2_bpp_is_ours(BinaryPacketProtocol *bpp)
{
    return bpp->vt == &ssh2_bpp_vtable;
}

void ssh2_bpp_new_outgoing_crypto(BinaryPacketProtocol *bpp, const cipher_alg *cipher,
                                  const void *ckey, const void *iv, const mac_alg *mac,
                                  bool etm_mode, const void *mac_key,
                                  const compression_alg *compression, bool delayed_compression,
                                  bool reset_sequence_number)
{
    // s2_of only does pointer arithmetic, so a link of another kind, such as the bare one, would
    // be read as the wrong structure.
    VT_ASSERT(bpp->vt == &ssh2_bpp_vtable);
    Ssh2Bpp *s = s2_of(bpp);
    s2_install(s, &s->out, "outbound", true, cipher, ckey, iv, mac, etm_mode, mac_key);
    if (reset_sequence_number)
        s->out.sequence = 0;
    // Compression state does not survive a key exchange: the old compressor is dropped even if the
    // same method is chosen again.
    if (s->out_comp) {
        s->out_comp->vt->compress_free(s->out_comp);
        s->out_comp = nullptr;
    }
    // Delay applies only until authentication has succeeded. In a later key exchange the same
    // method starts at once, as no further USERAUTH_SUCCESS would come to switch it on.
    if (delayed_compression && !s->seen_userauth_success) {
        s->out.pending_compression = compression;
        log_event_fmt(bpp->logctx, "Will enable %s compression after user authentication",
                      compression->text_name);
    } else {
        s->out.pending_compression = nullptr;
        s->out_comp = compression->compress_new();
        // A method may give no compressor, in which case out_comp stays null and packets go out as
        // they are.
        if (s->out_comp)
            log_event_fmt(bpp->logctx, "Initialised %s compression", compression->text_name);
    }
}

// To be called after the peer's NEWKEYS has been delivered. If it came earlier, that NEWKEYS would
// set pending_newkeys afterwards and input would wait for another call.
void ssh2_bpp_new_incoming_crypto(BinaryPacketProtocol *bpp, const cipher_alg *cipher,
                                  const void *ckey, const void *iv, const mac_alg *mac,
                                  bool etm_mode, const void *mac_key,
                                  const compression_alg *compression, bool delayed_compression,
                                  bool reset_sequence_number)
{
    VT_ASSERT(bpp->vt == &ssh2_bpp_vtable);
    Ssh2Bpp *s = s2_of(bpp);
    s2_install(s, &s->in, "inbound", false, cipher, ckey, iv, mac, etm_mode, mac_key);
    if (s->in_decomp) {
        s->in_decomp->vt->decompress_free(s->in_decomp);
        s->in_decomp = nullptr;
    }
    if (delayed_compression && !s->seen_userauth_success) {
        s->in.pending_compression = compression;
        log_event_fmt(bpp->logctx, "Will enable %s decompression after user authentication",
                      compression->text_name);
    } else {
        s->in.pending_compression = nullptr;
        s->in_decomp = compression->decompress_new();
        if (s->in_decomp)
            log_event_fmt(bpp->logctx, "Initialised %s decompression", compression->text_name);
    }
    // Cleared once the cipher, MAC and decompressor are in place. The sequence reset comes before
    // the callback runs, so the first packet under the new keys is checked with the right number.
    s->pending_newkeys = false;
    if (reset_sequence_number)
        s->in.sequence = 0;
    queue_idempotent_callback(&bpp->ic_in);
}

// True from the last authentication packet sent until a reply to it arrives. The type test comes
// first, so links of another kind give false without their memory being read as an Ssh2Bpp.
bool ssh2_bpp_output_held(BinaryPacketProtocol *bpp)
{
    return bpp->vt == &ssh2_bpp_vtable && s2_of(bpp)->pending_compression;
}
