#include "tests/ssh/fake_server.h"

#include <cstring>

#include "crypto/cipher.h"
#include "crypto/dh.h"
#include "crypto/ec_keys.h"
#include "crypto/mpint.h"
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

// MODP group 14 of RFC 3526: the group the server offers in GSSAPI group exchange.
const char fake_server_group14_p[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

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
    const unsigned char *k = ed25519_keys[which];
    strbuf *rec = strbuf_new();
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
    bpp->in_raw = &in;
    bpp->out_raw = &out;
    bpp->pls = &pls;
}

FakeServer::~FakeServer()
{
    ssh_bpp_free(bpp);
    bufchain_clear(&in);
    bufchain_clear(&out);
    if (hostkey)
        ssh_key_free(hostkey);
}

void FakeServer::start()
{
    h.start();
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
    put_padding(&b->sink, 16, 0x5a);
    put_namelist(b, kex_names);
    put_namelist(b, hostkey_names);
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
    server_kexinit.assign(b->s, b->len);
    strbuf_free(b);
    send(SSH2_MSG_KEXINIT, server_kexinit.substr(1));
}

void FakeServer::send(int type, const std::string &payload)
{
    PktOut *p = ssh_bpp_new_pktout(bpp, type);
    put_data(p, payload.data(), payload.size());
    pq_push(&bpp->out_pq, p);
    ssh_bpp_handle_output(bpp);
}

void FakeServer::install(bool outbound)
{
    const hash_alg *hash = kex->hash;
    ptrlen k = ptrlen_make(k_wire.data(), k_wire.size());
    ptrlen hh = ptrlen_make(exhash.data(), exhash.size());
    ptrlen sid = ptrlen_make(session_id, session_id_len);
    strbuf *iv = strbuf_new(), *key = strbuf_new(), *mk = strbuf_new();
    // The server sends with the client's inbound letters.
    ssh2_derive_key(iv, hash, k, hh, outbound ? 'B' : 'A', sid, cipher->blksize, false);
    ssh2_derive_key(key, hash, k, hh, outbound ? 'D' : 'C', sid, cipher->padded_keybytes, false);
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
    received.push_back(pkt->type);
    if (on_packet && on_packet(*this, pkt))
        return;
    if (gss && handle_gss(pkt))
        return;
    ptrlen rest = get_rest(&pkt->src);
    switch (pkt->type) {
    case SSH2_MSG_KEXINIT:
        if (exchanges == 0 && kex_names.find("kex-strict-s") != std::string::npos &&
            str_of(rest).find("kex-strict-c-v00@openssh.com") != std::string::npos)
            strict = true;
        client_kexinit = std::string(1, SSH2_MSG_KEXINIT) + str_of(rest);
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
        send(SSH2_MSG_NEWKEYS, "");
        install(true);
        break;
    }
    case SSH2_MSG_NEWKEYS:
        install(false);
        exchanges++;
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

bool FakeServer::handle_gss(PktIn *pkt)
{
    switch (pkt->type) {
    case SSH2_MSG_KEXGSS_GROUPREQ: {
        gss_request.clear();
        for (int i = 0; i < 3; i++)
            gss_request.push_back(get_uint32(&pkt->src));
        mp_int *p = mp_parse_hex(fake_server_group14_p), *g = mp_from_word(2);
        strbuf *b = strbuf_new();
        mp_put_ssh2(&b->sink, p);
        mp_put_ssh2(&b->sink, g);
        mp_free(p);
        mp_free(g);
        send(SSH2_MSG_KEXGSS_GROUP, std::string(b->s, b->len));
        strbuf_free(b);
        return true;
    }
    case SSH2_MSG_KEXGSS_INIT: {
        ptrlen tok = get_string(&pkt->src);
        gss_tokens.push_back(str_of(tok));
        gss_init(tok, &pkt->src);
        return true;
    }
    case SSH2_MSG_KEXGSS_CONTINUE:
        gss_tokens.push_back(str_of(get_string(&pkt->src)));
        gss_step();
        return true;
    default:
        return false;
    }
}

void FakeServer::gss_init(ptrlen, ByteSource *src)
{
    strbuf *kb = strbuf_new(), *blob = strbuf_new(), *fields = strbuf_new();
    if (gss_hostkey)
        ssh_key_public_blob(hostkey, &blob->sink);
    put_string_ptrlen(fields, ptrlen_of(blob));
    if (kex->main_type == KEXTYPE_GSS_ECDH) {
        ptrlen qc = get_string(src);
        ecdh_key *e = ecdh_key_new(kex, true);
        strbuf *qs = strbuf_new();
        ecdh_key_getkey(e, qc, &kb->sink);
        ecdh_key_getpublic(e, &qs->sink);
        ecdh_key_free(e);
        put_string_ptrlen(fields, qc);
        put_string_ptrlen(fields, ptrlen_of(qs));
        strbuf *qw = strbuf_new();
        if (gss_bad_value)
            put_string(qw, "x", 1);
        else
            put_string_ptrlen(qw, ptrlen_of(qs));
        gss_value = str_of(ptrlen_of(qw));
        strbuf_free(qw);
        strbuf_free(qs);
    } else {
        mp_int *e = mp_get_ssh2(src);
        DhContext *ctx;
        mp_int *p = nullptr, *g = nullptr;
        if (dh_kex_is_gex(kex)) {
            p = mp_parse_hex(fake_server_group14_p);
            g = mp_from_word(2);
            ctx = dh_ctx_new_gex(p, g);
            for (uint32_t v : gss_request)
                put_uint32(fields, v);
            mp_put_ssh2(&fields->sink, p);
            mp_put_ssh2(&fields->sink, g);
        } else {
            ctx = dh_ctx_new_group(kex);
        }
        const mp_int *f = dh_make_public(ctx);
        mp_int *k = dh_shared_secret(ctx, e);
        mp_put_ssh2(&kb->sink, k);
        mp_put_ssh2(&fields->sink, e);
        mp_put_ssh2(&fields->sink, f);
        strbuf *fw = strbuf_new();
        mp_int *one = mp_from_word(1);
        mp_put_ssh2(&fw->sink, gss_bad_value ? one : f);
        gss_value = str_of(ptrlen_of(fw));
        mp_free(one);
        strbuf_free(fw);
        mp_free(k);
        mp_free(e);
        mp_free(p);
        mp_free(g);
        dh_ctx_free(ctx);
    }
    k_wire.assign(kb->s, kb->len);
    ssh_hash *hs = hash_start(kex->hash);
    put_string(hs->sink, client_version.data(), client_version.size());
    put_string(hs->sink, server_version.data(), server_version.size());
    put_string(hs->sink, client_kexinit.data(), client_kexinit.size());
    put_string(hs->sink, server_kexinit.data(), server_kexinit.size());
    put_data_ptrlen(hs->sink, ptrlen_of(fields));
    put_data_ptrlen(hs->sink, ptrlen_of(kb));
    exhash.assign(kex->hash->hlen, '\0');
    hash_finish(hs, reinterpret_cast<unsigned char *>(exhash.data()));
    if (!session_id_len) {
        std::memcpy(session_id, exhash.data(), exhash.size());
        session_id_len = exhash.size();
    }
    gss_mic = gss_bad_mic ? "bad" : "mic:" + exhash;
    if (gss_hostkey) {
        strbuf *b = strbuf_new();
        put_string_ptrlen(b, ptrlen_of(blob));
        send(SSH2_MSG_KEXGSS_HOSTKEY, std::string(b->s, b->len));
        strbuf_free(b);
    }
    if (gss_error) {
        strbuf *b = strbuf_new();
        put_uint32(b, 1);
        put_uint32(b, 2);
        put_string(b, "scripted complaint", 18);
        put_string(b, "", 0);
        send(SSH2_MSG_KEXGSS_ERROR, std::string(b->s, b->len));
        strbuf_free(b);
    }
    strbuf_free(kb);
    strbuf_free(blob);
    strbuf_free(fields);
    gss_sent = 0;
    gss_step();
}

void FakeServer::gss_step()
{
    strbuf *b = strbuf_new();
    if (gss_sent < gss_rounds) {
        std::string tok = "s" + std::to_string(gss_sent++);
        put_string(b, tok.data(), tok.size());
        send(SSH2_MSG_KEXGSS_CONTINUE, std::string(b->s, b->len));
        strbuf_free(b);
        return;
    }
    put_data(b, gss_value.data(), gss_value.size());
    put_string(b, gss_mic.data(), gss_mic.size());
    put_bool(b, gss_final_token);
    if (gss_final_token) {
        std::string tok = "s" + std::to_string(gss_sent);
        put_string(b, tok.data(), tok.size());
    }
    std::string r(b->s, b->len);
    strbuf_free(b);
    if (edit_reply)
        edit_reply(r);
    send(SSH2_MSG_KEXGSS_COMPLETE, r);
    send(SSH2_MSG_NEWKEYS, "");
    install(true);
}

void FakeServer::run()
{
    for (int round = 0; round < 1000; round++) {
        h.pump();
        std::string fresh = h.server.received.substr(taken);
        taken = h.server.received.size();
        if (client_version.empty()) {
            size_t nl = fresh.find("\r\n");
            if (nl == std::string::npos) {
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
            ssh_bpp_handle_input(bpp);
        }
        run_all_callbacks();
        if (size_t n = bufchain_size(&out)) {
            std::string bytes(n, '\0');
            bufchain_fetch_consume(&out, bytes.data(), n);
            h.send(bytes);
            moved = true;
        }
        if (!moved)
            return;
    }
}
