// The SSH-2 packet layer, both ends ours: a client back end over the in-memory pair, and a
// standalone packet layer as the server end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "logging/logging.h"
#include "ssh/compression.h"
#include "ssh/ssh_msg.h"
#include "tests/ssh/ssh_harness.h"
#include "utils/strbuf.h"

namespace {

// A protocol layer that records every packet it is given.
struct ScriptLayer {
    // Must stay the first member: script_free and script_process cast the PacketProtocolLayer
    // pointer they are given straight back to ScriptLayer.
    PacketProtocolLayer ppl;
    // Packet type, and the payload bytes that follow the type byte. Packets appear in arrival
    // order.
    std::vector<std::pair<int, std::string>> got;
    bool keep_ignore = false;  // IGNORE packets are CBC padding unless a test wants them
};
void script_free(PacketProtocolLayer *ppl) { delete reinterpret_cast<ScriptLayer *>(ppl); }
void script_process(PacketProtocolLayer *ppl)
{
    ScriptLayer *s = reinterpret_cast<ScriptLayer *>(ppl);
    // Empties the queue on every call, until pq_pop returns null. Payloads are copied into
    // strings, so the tests can compare them long after the packet itself was handled.
    while (PktIn *p = pq_pop(ppl->in_pq)) {
        ptrlen rest = get_rest(&p->src);
        if (p->type != SSH2_MSG_IGNORE || s->keep_ignore)
            s->got.emplace_back(p->type, std::string(ptrlen_chars(rest), rest.len));
    }
}
bool script_specials(PacketProtocolLayer *, SpecialAddFn, void *) { return false; }
const PplVtable script_vt = {
    .free = script_free,
    .process_queue = script_process,
    .get_specials = script_specials,
    .special_cmd = nullfunc,
    .reconfigure = nullfunc,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = nullptr,
};

// Fixed key material, the same in every instance, so two ends keyed from separate Keys objects
// still agree. Values wrap at 256: ckey[37] is 37 * 7 + 1 = 260, stored as 4.
struct Keys {
    unsigned char ckey[64], iv[32], mkey[64];
    Keys()
    {
        for (int i = 0; i < 64; i++)
            ckey[i] = static_cast<unsigned char>(i * 7 + 1), mkey[i] = static_cast<unsigned char>(i * 13 + 5);
        for (int i = 0; i < 32; i++)
            iv[i] = static_cast<unsigned char>(i * 3 + 2);
    }
};

// Client back end after the version exchange, with a recording layer; and the server's end.
struct BppPair {
    SshHarness h;
    // Not deleted by ~BppPair: once installed as the base layer it is released through script_free
    // in its vtable.
    ScriptLayer *layer = nullptr;
    BinaryPacketProtocol *server = nullptr;
    bufchain s_in, s_out;
    PacketLogSettings pls{};
    TransferStats stats{};
    size_t taken = 0;  // bytes of h.server.received already fed to the server end

    explicit BppPair(const BackendVtable *vt = &ssh_backend)
    {
        bufchain_init_empty(&s_in);
        bufchain_init_empty(&s_out);
        h.start(vt);
        // The peer's greeting has to suit the back end: the bare connection protocol expects its
        // own form of version line. The pump that follows completes the version exchange, which
        // must happen before a base layer is installed.
        h.send(vt == &ssh_backend ? "SSH-2.0-Peer_1.0\r\n" : "SSHCONNECTION@vantu.invalid-2.0-Peer\r\n");
        h.pump();
        layer = new ScriptLayer;
        ssh_ppl_init(&layer->ppl, &script_vt);
        ssh_install_base_layer(h.ssh(), &layer->ppl);
        h.pump();
        server = vt == &ssh_backend ? ssh2_bpp_new(nullptr, &stats, true) : ssh2_bare_bpp_new(nullptr);
        server->in_raw = &s_in;
        server->out_raw = &s_out;
        server->pls = &pls;
        // The server end reads from after our greeting line, and takes in the stand-in
        // transport's KEXINIT so that both sequence numbers agree.
        taken = h.server.received.find('\n') + 1;
        server_receive();
    }
    ~BppPair()
    {
        // The server end holds pointers to s_in and s_out, so it is freed before they are cleared.
        ssh_bpp_free(server);
        bufchain_clear(&s_in);
        bufchain_clear(&s_out);
    }
    // Looked up on each call instead of being stored, so it follows whatever packet layer the back
    // end currently uses.
    BinaryPacketProtocol *client() { return ssh_current_bpp(h.ssh()); }

    // Server to client: the server's packets, as bytes, through an optional change.
    void server_send(int type, const std::string &payload, long flip_at = -1, int flip_bit = 0)
    {
        PktOut *p = ssh_bpp_new_pktout(server, type);
        put_data(p, payload.data(), payload.size());
        pq_push(&server->out_pq, p);
        // Pushing only queues the packet. The callbacks turn it into wire bytes, so s_out is read
        // after they have run.
        run_all_callbacks();
        std::string bytes(bufchain_size(&s_out), '\0');
        bufchain_fetch_consume(&s_out, bytes.data(), bytes.size());
        // A negative flip_at leaves the bytes alone. Otherwise one bit is inverted, bit 0 being
        // the lowest: flip_at 0 with flip_bit 7 xors the first byte with 0x80, which is the top
        // bit of the length field.
        if (flip_at >= 0)
            bytes[flip_at] ^= static_cast<char>(1 << flip_bit);
        h.send(bytes);
        h.pump();
    }
    // Client to server.
    void client_send(int type, const std::string &payload)
    {
        PktOut *p = ssh_bpp_new_pktout(client(), type);
        put_data(p, payload.data(), payload.size());
        pq_push(&client()->out_pq, p);
        h.pump();
    }
    std::vector<std::pair<int, std::string>> server_receive(bool keep_ignore = false)
    {
        // Only bytes not yet seen are fed in. When nothing new has arrived, taken equals the size
        // and substr gives an empty string.
        std::string fresh = h.server.received.substr(taken);
        taken = h.server.received.size();
        bufchain_add(&s_in, fresh.data(), fresh.size());
        ssh_bpp_handle_input(server);
        std::vector<std::pair<int, std::string>> out;
        // Returns all packets completed by these bytes. IGNORE is dropped by default because the
        // CBC modes send one ahead of the real packet, which would upset the tests' packet counts.
        while (PktIn *p = pq_pop(&server->in_pq)) {
            ptrlen rest = get_rest(&p->src);
            if (p->type != SSH2_MSG_IGNORE || keep_ignore)
                out.emplace_back(p->type, std::string(ptrlen_chars(rest), rest.len));
        }
        run_all_callbacks();
        return out;
    }
    void keys(const cipher_alg *c, const mac_alg *m, bool etm, const compression_alg *comp = &ssh_comp_none)
    {
        // One key set serves both directions of both ends, so whatever one end sends the other can
        // read. All four directions change here at once, so no packet may be in flight when this
        // is called. A null cipher or MAC means none.
        Keys k;
        ssh2_bpp_new_outgoing_crypto(server, c, k.ckey, k.iv, m, etm, k.mkey, comp, false, false);
        ssh2_bpp_new_incoming_crypto(server, c, k.ckey, k.iv, m, etm, k.mkey, comp, false, false);
        ssh2_bpp_new_outgoing_crypto(client(), c, k.ckey, k.iv, m, etm, k.mkey, comp, false, false);
        ssh2_bpp_new_incoming_crypto(client(), c, k.ckey, k.iv, m, etm, k.mkey, comp, false, false);
        run_all_callbacks();
    }
};

std::string pattern(size_t n, int seed)
{
    // The shifted term stops the sequence from repeating every 256 bytes, so data moved by a whole
    // block would be noticed. With seed 1, byte 0 is 17, while byte 256 is 17 ^ 2 = 19.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 31 + seed * 17) ^ (i >> 7));
    return s;
}

// A null cipher or mac stands for "none"; etm selects encrypt-then-MAC.
struct Mode {
    const cipher_alg *cipher;
    const mac_alg *mac;
    bool etm;
};

std::vector<Mode> every_mode()
{
    const cipher_alg *ciphers[] = {
        nullptr, &ssh_aes128_sdctr, &ssh_aes192_sdctr, &ssh_aes256_sdctr, &ssh_aes128_cbc,
        &ssh_aes192_cbc, &ssh_aes256_cbc, &ssh_rijndael_lysator, &ssh_3des_ssh2_ctr,
        &ssh_3des_ssh2, &ssh_des, &ssh_blowfish_ssh2_ctr, &ssh_blowfish_ssh2,
        &ssh_arcfour256_ssh2, &ssh_arcfour128_ssh2,
    };
    const mac_alg *macs[] = {nullptr, &ssh_hmac_sha256, &ssh_hmac_sha512, &ssh_hmac_sha1,
                             &ssh_hmac_sha1_96, &ssh_hmac_md5, &ssh_hmac_sha1_buggy};
    std::vector<Mode> modes;
    // Takes every cipher with every MAC, in both orders of MAC and encryption, less the pairs that
    // cannot exist: encrypt-then-MAC without a MAC, or with a MAC that has no etm_name. The first
    // half of the condition also keeps the second from reading through a null m.
    for (const cipher_alg *c : ciphers)
        for (const mac_alg *m : macs)
            for (bool etm : {false, true})
                if ((m || !etm) && (!etm || m->etm_name))
                    modes.push_back({c, m, etm});
    // Ciphers that bring their own MAC.
    for (const cipher_alg *c : {&ssh_aes128_gcm, &ssh_aes256_gcm, &ssh2_chacha20_poly1305})
        modes.push_back({c, c->required_mac, true});
    return modes;
}

std::string mode_name(const Mode &m)
{
    return std::string(m.cipher ? m.cipher->text_name : "none") + " / " +
           (m.mac ? m.mac->name : "none") + (m.etm ? " etm" : "");
}

TEST(SshBpp, RoundTripEveryMode)
{
    // Size 0 sends just the type byte; 15, 16 and 17 lie around a 16-byte cipher block; 36000 is
    // close to the largest packet accepted.
    const size_t sizes[] = {0, 1, 15, 16, 17, 255, 1000, 5000, 32768, 36000};
    for (const compression_alg *comp : {&ssh_comp_none, &ssh_zlib}) {
        for (const Mode &m : every_mode()) {
            std::string name = mode_name(m) + " / " + comp->name;
            // A new pair for each mode, but one pair for all ten sizes, so cipher, MAC, sequence
            // number and compression state must carry over correctly from packet to packet.
            BppPair t;
            t.keys(m.cipher, m.mac, m.etm, comp);
            for (size_t i = 0; i < std::size(sizes); i++) {
                std::string payload = pattern(sizes[i], static_cast<int>(i));
                t.server_send(SSH2_MSG_CHANNEL_DATA, payload);
                t.client_send(SSH2_MSG_CHANNEL_DATA, payload);
                auto up = t.server_receive();
                ASSERT_EQ(up.size(), 1u) << name << " size " << sizes[i];
                EXPECT_EQ(up[0].second, payload) << name;
            }
            // The streamed text is evaluated only when the assertion fails, so fatal[0] is not
            // touched while the list is empty.
            ASSERT_TRUE(t.h.seat.fatal.empty()) << name << ": " << t.h.seat.fatal[0];
            ASSERT_EQ(t.layer->got.size(), std::size(sizes)) << name;
            for (size_t i = 0; i < std::size(sizes); i++)
                EXPECT_EQ(t.layer->got[i].second, pattern(sizes[i], static_cast<int>(i))) << name;
        }
    }
}

// A compressed packet that does not decode ends the connection.
TEST(SshBpp, BadCompressedDataIsFatal)
{
    BppPair t;
    t.keys(nullptr, nullptr, false, &ssh_zlib);
    // Unencrypted and without a MAC: the stream header is changed in place.
    PktOut *p = ssh_bpp_new_pktout(t.server, SSH2_MSG_CHANNEL_DATA);
    put_data(p, "hello", 5);
    pq_push(&t.server->out_pq, p);
    run_all_callbacks();
    std::string bytes(bufchain_size(&t.s_out), '\0');
    bufchain_fetch_consume(&t.s_out, bytes.data(), bytes.size());
    // The compressed payload starts at offset 5, after the 4-byte length and the padding length
    // byte. As the first packet of the stream it opens with the zlib header.
    ASSERT_EQ(bytes.substr(5, 2), "\x78\x9c");
    // 0x789c is 31 * 996; 0x789d leaves a remainder of 1.
    bytes[6] = '\x9d';  // the check value is no longer a multiple of 31
    t.h.send(bytes);
    t.h.pump();
    ASSERT_EQ(t.h.seat.fatal.size(), 1u);
    EXPECT_EQ(t.h.seat.fatal[0], "Zlib decompression encountered invalid data");
    EXPECT_EQ(backend_exitcode(t.h.be), 128);
}

TEST(SshBpp, LargePacketInSmallReadsDoesNotHang)
{
    BppPair t;
    t.keys(&ssh_aes128_cbc, &ssh_hmac_sha256, false);  // the length-hiding mode reads a block at a time
    // The packet is much larger than 4096 bytes, so it has to be assembled from several
    // deliveries, with the layer resuming its search for the packet's end each time.
    t.h.pair.b->chunk = 4096;
    std::string payload = pattern(36000, 3);
    t.server_send(SSH2_MSG_CHANNEL_DATA, payload);
    ASSERT_EQ(t.layer->got.size(), 1u);
    EXPECT_EQ(t.layer->got[0].second, payload);
}

TEST(SshBpp, EmptyPayloadGetsTypeNoType)
{
    BppPair t;
    // length 12, padding 11: a payload of no bytes
    std::string raw("\x00\x00\x00\x0c\x0b", 5);
    raw += std::string(11, 'p');
    t.h.send(raw);
    t.h.pump();
    ASSERT_EQ(t.layer->got.size(), 1u);
    // There is no type byte to read, so the packet is passed up under this substitute code instead
    // of being refused.
    EXPECT_EQ(t.layer->got[0].first, SSH_MSG_NO_TYPE_CODE);
}

struct FlipCase {
    Mode mode;
    long offset;  // from the start of the packet's bytes
    int bit;
    const char *fatal;
};

TEST(SshBpp, FlippedBitsGiveTheirTexts)
{
    // Offset 20 lies in the packet body, so only the MAC notices. Offset 0 hits the top of the
    // length field, making it huge. With encrypt-then-MAC and with ChaCha20 the length is checked
    // by itself, hence the "length field" text; otherwise it is judged with the first decrypted
    // block. In counter mode a flipped ciphertext bit flips the same plaintext bit, so the damage
    // is predictable.
    const FlipCase cases[] = {
        {{&ssh_aes128_sdctr, &ssh_hmac_sha256, true}, 20, 0, "Incorrect MAC received on packet"},
        {{&ssh_aes128_sdctr, &ssh_hmac_sha256, true}, 0, 7, "Incoming packet length field was garbled"},
        {{&ssh_aes128_sdctr, &ssh_hmac_sha256, false}, 20, 0, "Incorrect MAC received on packet"},
        {{&ssh_aes128_sdctr, &ssh_hmac_sha256, false}, 0, 7, "Incoming packet was garbled on decryption"},
        {{&ssh_aes256_gcm, &ssh2_aesgcm_mac, true}, 20, 0, "Incorrect MAC received on packet"},
        {{&ssh2_chacha20_poly1305, &ssh2_poly1305, true}, 20, 0, "Incorrect MAC received on packet"},
        {{&ssh2_chacha20_poly1305, &ssh2_poly1305, true}, 0, 7, "Incoming packet length field was garbled"},
        {{nullptr, &ssh_hmac_sha1, false}, 30, 3, "Incorrect MAC received on packet"},
        {{nullptr, nullptr, false}, 0, 6, "Incoming packet was garbled on decryption"},
    };
    for (const FlipCase &c : cases) {
        BppPair t;
        t.keys(c.mode.cipher, c.mode.mac, c.mode.etm);
        t.server_send(SSH2_MSG_CHANNEL_DATA, pattern(100, 1), c.offset, c.bit);
        ASSERT_EQ(t.h.seat.fatal.size(), 1u) << mode_name(c.mode);
        EXPECT_EQ(t.h.seat.fatal[0], c.fatal) << mode_name(c.mode);
        EXPECT_EQ(backend_exitcode(t.h.be), 128);
    }
}

TEST(SshBpp, CbcLengthHidingGivesUpAfterTheLimit)
{
    BppPair t;
    t.keys(&ssh_aes128_cbc, &ssh_hmac_sha256, false);
    t.server_send(SSH2_MSG_CHANNEL_DATA, pattern(100, 1), 20, 0);
    EXPECT_TRUE(t.h.seat.fatal.empty());  // it keeps looking for a packet that verifies
    // This many further bytes exceed any length the damaged packet could have had, so the search
    // for a matching MAC must stop.
    t.h.send(pattern(SSH2_MAX_PACKET_LEN, 9));
    t.h.pump();
    ASSERT_EQ(t.h.seat.fatal.size(), 1u);
    EXPECT_EQ(t.h.seat.fatal[0], "No valid incoming packet found");
}

TEST(SshBpp, BadPaddingLength)
{
    // Length 12 covers the padding length byte, the payload and the padding, so padding can be at
    // most 11. Here 3 is below the minimum of 4, and 12 and 13 would leave a negative payload
    // size.
    for (unsigned char pad : {3, 12, 13}) {
        BppPair t;
        std::string raw("\x00\x00\x00\x0c", 4);
        raw += static_cast<char>(pad);
        raw += std::string(11, 'p');
        t.h.send(raw);
        t.h.pump();
        ASSERT_EQ(t.h.seat.fatal.size(), 1u) << int(pad);
        EXPECT_EQ(t.h.seat.fatal[0], "Invalid padding length on received packet");
    }
}

TEST(SshBpp, EtmLengthLimit)
{
    {
        BppPair t;
        t.keys(nullptr, &ssh_hmac_sha256, true);
        std::string payload = pattern(36858, 2);  // with the type byte: a length field of 36864
        // 36858 data bytes, 1 type byte, 1 padding length byte and the minimum of 4 padding bytes
        // make 36864, already a multiple of 8.
        t.server_send(SSH2_MSG_CHANNEL_DATA, payload);
        ASSERT_TRUE(t.h.seat.fatal.empty());
        ASSERT_EQ(t.layer->got.size(), 1u);
        EXPECT_EQ(t.layer->got[0].second, payload);
    }
    // 36865 is the first length above the limit. 36872 is the next multiple of 8, so it can be
    // refused only for its size and not for its alignment.
    for (uint32_t len : {36865u, 36872u}) {
        BppPair t;
        t.keys(nullptr, &ssh_hmac_sha256, true);
        std::string raw = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                           static_cast<char>(len >> 8), static_cast<char>(len)};
        // Only the length field is sent: the refusal must come before any of the body arrives.
        t.h.send(raw);
        t.h.pump();
        ASSERT_EQ(t.h.seat.fatal.size(), 1u);
        EXPECT_EQ(t.h.seat.fatal[0], "Incoming packet length field was garbled");
    }
}

TEST(SshBpp, NothingAfterNewkeysIsDecodedBeforeTheKeys)
{
    BppPair t;
    // The packet sent under the new keys is itself an IGNORE, which the layer would otherwise
    // drop.
    t.layer->keep_ignore = true;
    Keys k;
    t.server_send(SSH2_MSG_NEWKEYS, "");
    // Only the server's sending side changes here. The client now holds NEWKEYS but no keys for
    // what follows.
    ssh2_bpp_new_outgoing_crypto(t.server, &ssh_aes128_sdctr, k.ckey, k.iv, &ssh_hmac_sha256,
                                 false, k.mkey, &ssh_comp_none, false, true);
    t.server_send(SSH2_MSG_IGNORE, "under the new keys");
    // The encrypted bytes have reached the client but stay undecoded. Read as plain text, they
    // would have ended the connection with a garbled packet.
    ASSERT_EQ(t.layer->got.size(), 1u);
    EXPECT_EQ(t.layer->got[0].first, SSH2_MSG_NEWKEYS);
    EXPECT_TRUE(t.h.seat.fatal.empty());
    ssh2_bpp_new_incoming_crypto(t.client(), &ssh_aes128_sdctr, k.ckey, k.iv, &ssh_hmac_sha256,
                                 false, k.mkey, &ssh_comp_none, false, true);
    // Installing the keys lets the held bytes be decoded; nothing is sent again.
    t.h.pump();
    ASSERT_EQ(t.layer->got.size(), 2u);
    EXPECT_EQ(t.layer->got[1].second, "under the new keys");
    EXPECT_TRUE(t.h.lp.has("Initialised AES-128 SDCTR inbound encryption") ||
                t.h.lp.has_prefix("Initialised AES-128 SDCTR"));
}

TEST(SshBpp, ExtInfoPlacement)
{
    struct Step {
        int type;
    };
    // A null fatal means the sequence is accepted. Directly after NEWKEYS, EXT_INFO needs nothing
    // more. An IGNORE in between removes that permission, so the packet after EXT_INFO decides:
    // USERAUTH_SUCCESS makes it valid, another IGNORE makes it fatal.
    const struct {
        std::vector<int> types;
        const char *fatal;
    } cases[] = {
        {{SSH2_MSG_NEWKEYS, SSH2_MSG_EXT_INFO, SSH2_MSG_SERVICE_ACCEPT}, nullptr},
        {{SSH2_MSG_NEWKEYS, SSH2_MSG_IGNORE, SSH2_MSG_EXT_INFO, SSH2_MSG_USERAUTH_SUCCESS}, nullptr},
        {{SSH2_MSG_NEWKEYS, SSH2_MSG_IGNORE, SSH2_MSG_EXT_INFO, SSH2_MSG_IGNORE},
         "Remote side sent SSH2_MSG_EXT_INFO not either preceded by NEWKEYS or followed by USERAUTH_SUCCESS"},
        {{SSH2_MSG_USERAUTH_SUCCESS, SSH2_MSG_EXT_INFO},
         "Remote side sent SSH2_MSG_EXT_INFO after USERAUTH_SUCCESS"},
    };
    for (auto &c : cases) {
        BppPair t;
        for (int type : c.types) {
            t.server_send(type, "");
            if (type == SSH2_MSG_NEWKEYS) {
                // After NEWKEYS the client decodes nothing until its incoming side is set up
                // again. Installing "no cipher, no MAC" lifts that hold and keeps the rest of the
                // sequence in plain text.
                ssh2_bpp_new_incoming_crypto(t.client(), nullptr, nullptr, nullptr, nullptr,
                                             false, nullptr, &ssh_comp_none, false, false);
                t.h.pump();
            }
        }
        if (c.fatal) {
            ASSERT_EQ(t.h.seat.fatal.size(), 1u);
            EXPECT_EQ(t.h.seat.fatal[0], c.fatal);
            EXPECT_EQ(backend_exitcode(t.h.be), 128);
        } else {
            EXPECT_TRUE(t.h.seat.fatal.empty()) << t.h.seat.fatal[0];
        }
    }
}

TEST(SshBpp, CbcSendsIgnoreFirst)
{
    BppPair t;
    t.keys(&ssh_aes128_cbc, &ssh_hmac_sha1, false);
    t.client_send(SSH2_MSG_CHANNEL_DATA, "x");
    // IGNORE packets are kept here because the leading one is what the test looks for.
    auto up = t.server_receive(true);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].first, SSH2_MSG_IGNORE);
    EXPECT_EQ(up[1].first, SSH2_MSG_CHANNEL_DATA);
}

TEST(SshBareLink, RoundTripAndLengthLimits)
{
    {
        BppPair t(&sshconn_backend);
        t.server_send(SSH2_MSG_CHANNEL_DATA, "hello");
        t.client_send(SSH2_MSG_CHANNEL_EOF, "up");
        ASSERT_EQ(t.layer->got.size(), 1u);
        EXPECT_EQ(t.layer->got[0].second, "hello");
        auto up = t.server_receive();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].second, "up");
        EXPECT_EQ(t.client()->vt->max_channel_packet, 16384u);
    }
    // Zero leaves no room for a type byte. 36864 is refused here, although the encrypted layer
    // accepts it as a length field.
    for (uint32_t len : {0u, 36864u}) {
        BppPair t(&sshconn_backend);
        std::string raw = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                           static_cast<char>(len >> 8), static_cast<char>(len)};
        t.h.send(raw);
        t.h.pump();
        ASSERT_EQ(t.h.seat.fatal.size(), 1u);
        EXPECT_EQ(t.h.seat.fatal[0], "Invalid packet length received");
    }
    {
        BppPair t(&sshconn_backend);
        t.server_send(SSH2_MSG_EXT_INFO, "");
        ASSERT_EQ(t.h.seat.fatal.size(), 1u);
        EXPECT_EQ(t.h.seat.fatal[0], "Remote side sent SSH2_MSG_EXT_INFO in bare connection protocol");
    }
}

TEST(SshBppLog, PasswordIsBlanked)
{
    PacketLogSettings pls{true, false, 0, SSH2_PKTCTX_PASSWORD};
    // The payload of a password change request without its type byte, which is passed separately.
    // The true flag announces that an old and a new password follow.
    strbuf *sb = strbuf_new();
    put_string_cstr(sb, "alice");
    put_string_cstr(sb, "ssh-connection");
    put_string_cstr(sb, "password");
    put_bool(sb, true);
    put_string_cstr(sb, "old-secret");
    put_string_cstr(sb, "new-secret");
    LogBlank blanks[4];
    int n = ssh2_packet_log_blanks(blanks, &pls, SSH2_MSG_USERAUTH_REQUEST, true, ptrlen_of(sb));
    ASSERT_EQ(n, 1);
    EXPECT_EQ(blanks[0].type, PKTLOG_BLANK);
    std::string all(sb->s, sb->len);
    // One blank covers both passwords and the length prefix between them. The strings before take
    // 9, 18 and 12 bytes, the flag 1 and the old password's length 4, so it starts at 44. It ends
    // at 68, where the new password ends, making 24 bytes.
    EXPECT_EQ(blanks[0].offset, static_cast<int>(all.find("old-secret")));
    EXPECT_EQ(blanks[0].offset + blanks[0].len, static_cast<int>(all.find("new-secret") + 10));
    EXPECT_LT(static_cast<int>(all.find("alice")), blanks[0].offset);
    pls.omit_passwords = false;
    EXPECT_EQ(ssh2_packet_log_blanks(blanks, &pls, SSH2_MSG_USERAUTH_REQUEST, true, ptrlen_of(sb)), 0);
    strbuf_free(sb);
}

}  // namespace
