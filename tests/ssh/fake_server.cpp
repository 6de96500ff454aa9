/*
 * Plays the server's half of an SSH-2 connection inside the test process. run() takes what the
 * client has sent, cuts off its version line, feeds the rest to the packet layer and gives each
 * decoded packet to handle(), whose replies gather in out until run() passes them on. The version
 * lines, both KEXINITs and the shared secret are kept as they go by, since handle() hashes them
 * and install() derives keys from the result. Keys change separately for each direction: outbound
 * just after our NEWKEYS is sent, inbound when the client's arrives.
 */
#include "tests/ssh/fake_server.h"

#include <cstring>

#include "crypto/cipher.h"
#include "crypto/ec_keys.h"
#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/mac.h"
#include "crypto/ssh_key.h"
#include "ssh/compression.h"
#include "ssh/ssh_msg.h"
#include "ssh/transport2.h"
#include "utils/strbuf.h"

namespace {

// RFC 8032, section 7.1, tests 1 and 2: secret and public keys.
const unsigned char ed25519_keys[2][64] = {
    {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c,
     0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae,
     0x7f, 0x60, 0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9,
     0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68,
     0xf7, 0x07, 0x51, 0x1a},
    {0x4c, 0xcd, 0x08, 0x9b, 0x28, 0xff, 0x96, 0xda, 0x9d, 0xb6, 0xc3, 0x46, 0xec, 0x11, 0x4e,
     0x0f, 0x5b, 0x8a, 0x31, 0x9f, 0x35, 0xab, 0xa6, 0x24, 0xda, 0x8c, 0xf6, 0xed, 0x4f, 0xb8,
     0xa6, 0xfb, 0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a, 0x92, 0xb7, 0x0a, 0xa7, 0x4d,
     0x1b, 0x7e, 0xbc, 0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4, 0x96, 0x8c, 0xc0, 0xcd, 0x55, 0xf1,
     0x2a, 0xf4, 0x66, 0x0c},
};

std::string str_of(ptrlen p)
{
    return std::string(ptrlen_chars(p), p.len);
}

void put_namelist(strbuf *b, const std::string &s)
{
    put_string(b, s.data(), s.size());
}

}  // namespace

ssh_key *fake_server_ed25519_key(int which)
{
    // The index must be 0 or 1. Each row holds 32 secret bytes and then 32 public ones, so the
    // public half starts at k + 32.
    const unsigned char *k = ed25519_keys[which];
    strbuf *rec = strbuf_new();
    // An OpenSSH private Ed25519 record is the public key as one string, then secret and public
    // together as a 64-byte string, which is a whole table row as it stands.
    put_string(rec, k + 32, 32);
    strbuf *both = strbuf_new();
    put_data(both, k, 64);
    put_string(rec, both->u, both->len);
    ByteSource src = byte_source_of(ptrlen_of(rec));
    ssh_key *key = ssh_key_new_priv_openssh(&ssh_ed25519, &src);
    strbuf_free(both);
    strbuf_free(rec);
    return key;
}

FakeServer::FakeServer()
    : kex(&kex_curve25519_sha256), cipher(&ssh_aes128_sdctr), mac(&ssh_hmac_sha256),
      hostkey(fake_server_ed25519_key()), comp(&ssh_comp_none)
{
    bufchain_init_empty(&in);
    bufchain_init_empty(&out);
    bpp = ssh2_bpp_new(nullptr, &stats, true);
    // The packet layer touches only these two chains; run() moves the bytes between them and the
    // harness.
    bpp->in_raw = &in;
    bpp->out_raw = &out;
    bpp->pls = &pls;
}

FakeServer::~FakeServer()
{
    // The packet layer still points at both chains, so it is freed before they are emptied.
    ssh_bpp_free(bpp);
    bufchain_clear(&in);
    bufchain_clear(&out);
    if (hostkey)
        ssh_key_free(hostkey);
}

void FakeServer::start()
{
    h.start();
    // The version line goes out raw, ahead of any packet. The CRLF is added here because the
    // exchange hash takes server_version without it.
    h.send(server_version + "\r\n");
    if (before)
        before(*this, 0);
    send_kexinit();
    run();
}

void FakeServer::send_kexinit()
{
    strbuf *b = strbuf_new();
    put_byte(b, SSH2_MSG_KEXINIT);
    // The cookie is a fixed byte repeated 16 times, so the same settings give the same KEXINIT in
    // every run.
    put_padding(&b->sink, 16, 0x5a);
    put_namelist(b, kex_names);
    put_namelist(b, hostkey_names);
    // Ciphers, MACs and compression are listed once for each direction, so a test sets both
    // directions with one string.
    for (int i = 0; i < 2; i++)
        put_namelist(b, cipher_names);
    for (int i = 0; i < 2; i++)
        put_namelist(b, mac_names);
    for (int i = 0; i < 2; i++)
        put_namelist(b, comp_names);
    for (int i = 0; i < 2; i++)
        put_namelist(b, "");
    put_bool(b, false);
    put_uint32(b, 0);
    // The hash needs the message with its type byte, while send() adds that byte itself, hence the
    // substr(1) below.
    server_kexinit.assign(b->s, b->len);
    strbuf_free(b);
    send(SSH2_MSG_KEXINIT, server_kexinit.substr(1));
}

void FakeServer::send(int type, const std::string &payload)
{
    PktOut *p = ssh_bpp_new_pktout(bpp, type);
    put_data(p, payload.data(), payload.size());
    pq_push(&bpp->out_pq, p);
    // The packet is formatted at once, under the keys in force now. handle() depends on this when
    // it sends NEWKEYS and then installs the new outbound keys.
    ssh_bpp_handle_output(bpp);
}

void FakeServer::install(bool outbound)
{
    const hash_alg *hash = kex->hash;
    // k_wire already holds the secret in its encoded form, so it is passed on without another
    // length prefix.
    ptrlen k = ptrlen_make(k_wire.data(), k_wire.size());
    ptrlen hh = ptrlen_make(exhash.data(), exhash.size());
    ptrlen sid = ptrlen_make(session_id, session_id_len);
    strbuf *iv = strbuf_new(), *key = strbuf_new(), *mk = strbuf_new();
    // The server sends with the client's inbound letters.
    ssh2_derive_key(iv, hash, k, hh, outbound ? 'B' : 'A', sid, cipher->blksize, false);
    ssh2_derive_key(key, hash, k, hh, outbound ? 'D' : 'C', sid, cipher->padded_keybytes, false);
    // A cipher that brings its own MAC overrides the configured one, and then that MAC, not
    // mac_names, decides the etm flag.
    const mac_alg *m = cipher->required_mac ? cipher->required_mac : mac;
    ssh2_derive_key(mk, hash, k, hh, outbound ? 'F' : 'E', sid, m->keylen, false);
    auto fn = outbound ? ssh2_bpp_new_outgoing_crypto : ssh2_bpp_new_incoming_crypto;
    bool etm = cipher->required_mac ? m->etm_name != nullptr
                                    : mac_names.find("-etm@") != std::string::npos;
    fn(bpp, cipher, key->u, iv->u, m, etm, mk->u, comp, comp_delayed, strict);
    strbuf_free(iv);
    strbuf_free(key);
    strbuf_free(mk);
}

void FakeServer::handle(PktIn *pkt)
{
    // Recorded before on_packet runs, so packets that a test intercepts are listed too.
    received.push_back(pkt->type);
    // A hook that returns true replaces the whole script for this packet, including the key
    // changes and the exchange count.
    if (on_packet && on_packet(*this, pkt))
        return;
    ptrlen rest = get_rest(&pkt->src);
    switch (pkt->type) {
    case SSH2_MSG_KEXINIT:
        // Strict mode is decided in the first exchange only, when both sides list their marker,
        // and then stays on for later exchanges.
        if (exchanges == 0 && kex_names.find("kex-strict-s") != std::string::npos &&
            str_of(rest).find("kex-strict-c-v00@openssh.com") != std::string::npos)
            strict = true;
        client_kexinit = std::string(1, SSH2_MSG_KEXINIT) + str_of(rest);
        // Empty means that the client opened this exchange, so our KEXINIT is still owed. If the
        // server opened it, the message is already out and must not be sent twice.
        if (server_kexinit.empty())
            send_kexinit();
        break;
    case SSH2_MSG_KEX_ECDH_INIT: {
        ByteSource src = byte_source_of(rest);
        ptrlen qc = get_string(&src);
        ecdh_key *e = ecdh_key_new(kex, true);
        strbuf *qs = strbuf_new(), *kb = strbuf_new(), *blob = strbuf_new();
        // A KEM's server value is the ciphertext made from the client's.
        ecdh_key_getkey(e, qc, &kb->sink);
        ecdh_key_getpublic(e, &qs->sink);
        ecdh_key_free(e);
        k_wire.assign(kb->s, kb->len);
        ssh_key_public_blob(hostkey, &blob->sink);
        ssh_hash *hs = hash_start(kex->hash);
        // The client must hash the same fields in the same order: versions, KEXINITs, host key,
        // both public values, then the secret, which is added without a prefix because kb holds it
        // already encoded.
        put_string(hs->sink, client_version.data(), client_version.size());
        put_string(hs->sink, server_version.data(), server_version.size());
        put_string(hs->sink, client_kexinit.data(), client_kexinit.size());
        put_string(hs->sink, server_kexinit.data(), server_kexinit.size());
        put_string_ptrlen(hs->sink, ptrlen_of(blob));
        put_string_ptrlen(hs->sink, qc);
        put_string_ptrlen(hs->sink, ptrlen_of(qs));
        put_data_ptrlen(hs->sink, ptrlen_of(kb));
        exhash.assign(kex->hash->hlen, '\0');
        hash_finish(hs, reinterpret_cast<unsigned char *>(exhash.data()));
        // The first exchange's hash remains the session identifier; later exchanges get a new
        // exhash but derive their keys with this same identifier.
        if (!session_id_len) {
            std::memcpy(session_id, exhash.data(), exhash.size());
            session_id_len = exhash.size();
        }
        strbuf *sig = strbuf_new();
        ssh_key_sign(hostkey, ptrlen_make(exhash.data(), exhash.size()), sign_flags, &sig->sink);
        strbuf *reply = strbuf_new();
        put_string_ptrlen(reply, ptrlen_of(blob));
        put_string_ptrlen(reply, ptrlen_of(qs));
        put_string_ptrlen(reply, ptrlen_of(sig));
        // Hash and signature are finished by now, so edit_reply changes only what the client sees
        // and not the keys the server derives.
        std::string r(reply->s, reply->len);
        if (edit_reply)
            edit_reply(r);
        strbuf_free(qs);
        strbuf_free(kb);
        strbuf_free(blob);
        strbuf_free(sig);
        strbuf_free(reply);
        if (before)
            before(*this, SSH2_MSG_KEX_ECDH_REPLY);
        send(SSH2_MSG_KEX_ECDH_REPLY, r);
        if (before)
            before(*this, SSH2_MSG_NEWKEYS);
        // NEWKEYS itself still travels under the old keys; only what follows it uses the new ones.
        send(SSH2_MSG_NEWKEYS, "");
        install(true);
        break;
    }
    case SSH2_MSG_NEWKEYS:
        install(false);
        exchanges++;
        // Clearing this lets the next client KEXINIT be recognised as the start of a new exchange.
        server_kexinit.clear();
        break;
    case SSH2_MSG_SERVICE_REQUEST:
        if (answer_service) {
            strbuf *b = strbuf_new();
            put_string_ptrlen(b, get_string(&pkt->src));
            send(SSH2_MSG_SERVICE_ACCEPT, std::string(b->s, b->len));
            strbuf_free(b);
        }
        break;
    default:
        break;
    }
}

void FakeServer::run()
{
    // The limit ends a test in which the two sides would answer each other for ever.
    for (int round = 0; round < 1000; round++) {
        h.pump();
        // The harness keeps everything it has received, and taken marks how much of that was
        // consumed earlier.
        std::string fresh = h.server.received.substr(taken);
        taken = h.server.received.size();
        if (client_version.empty()) {
            size_t nl = fresh.find("\r\n");
            if (nl == std::string::npos) {
                // With half a version line, the bytes are given back: 10 bytes without a CRLF move
                // taken from 0 to 10 and back to 0, so the next call sees the line from its start.
                taken -= fresh.size();
                return;
            }
            client_version = fresh.substr(0, nl);
            fresh = fresh.substr(nl + 2);
        }
        bufchain_add(&in, fresh.data(), fresh.size());
        ssh_bpp_handle_input(bpp);
        bool moved = !fresh.empty();
        while (PktIn *p = pq_pop(&bpp->in_pq)) {
            int type = p->type;
            handle(p);
            if (after_packet)
                after_packet(*this, type);
            moved = true;
            // Decoding resumes only after the packet was handled, because a NEWKEYS changes the
            // inbound keys for the bytes behind it.
            ssh_bpp_handle_input(bpp);
        }
        run_all_callbacks();
        if (size_t n = bufchain_size(&out)) {
            std::string bytes(n, '\0');
            bufchain_fetch_consume(&out, bytes.data(), n);
            h.send(bytes);
            moved = true;
        }
        // A round with no new bytes, no packets and no output means that both sides are waiting.
        if (!moved)
            return;
    }
}
