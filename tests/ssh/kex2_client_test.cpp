// The client's half of each key-exchange method against a scripted server: the elliptic-curve
// and hybrid methods end to end, and the checks on what a server sends for the others.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "crypto/kex.h"
#include "crypto/mpint.h"
#include "crypto/rsa.h"
#include "crypto/ssh_key.h"
#include "ssh/ssh_msg.h"
#include "tests/ssh/fake_server.h"
#include "utils/strbuf.h"

namespace {

// Methods with a server half in the crypto code, among them the ML-KEM hybrids that no
// installed server offers.
TEST(SshKexClient, EllipticCurveAndHybridMethods)
{
    struct Row {
        const kex_alg *kex;
        const char *doing;
    } rows[] = {
        {&kex_mlkem768x25519_sha256, "Doing ML-KEM-768 / Curve25519 hybrid key exchange"},
        {&kex_mlkem768nistp256_sha256, "Doing ML-KEM-768 / NIST P256 hybrid key exchange"},
        {&kex_mlkem1024nistp384_sha384, "Doing ML-KEM-1024 / NIST P384 hybrid key exchange"},
        {&kex_sntrup761x25519_sha512, "Doing NTRU Prime / Curve25519 hybrid key exchange"},
        {&kex_curve448_sha512, "Doing ECDH key exchange with curve Curve448"},
        {&kex_ecdh_nistp256, "Doing ECDH key exchange with curve nistp256"},
        {&kex_ecdh_nistp521, "Doing ECDH key exchange with curve nistp521"},
    };
    for (const Row &row : rows) {
        KexRunner r([&](FakeServer &fs) {
            fs.kex = row.kex;
            fs.kex_names = std::string(row.kex->name) + ",kex-strict-s-v00@openssh.com";
        });
        EXPECT_TRUE(r.service_accepted()) << row.kex->name << ": " << r.fatal();
        EXPECT_TRUE(r.fs.h.lp.has_prefix(row.doing)) << row.kex->name;
    }
}

std::string mpint(const mp_int *x)
{
    strbuf *b = strbuf_new();
    mp_put_ssh2(&b->sink, x);
    std::string s(b->s, b->len);
    strbuf_free(b);
    return s;
}

std::string string_of(const std::string &s)
{
    strbuf *b = strbuf_new();
    put_string(b, s.data(), s.size());
    std::string out(b->s, b->len);
    strbuf_free(b);
    return out;
}

// An odd or even number of the given bits (top bit set, the rest a pattern).
mp_int *number(size_t bits, bool odd)
{
    mp_int *x = mp_power_of_2(bits - 1);
    for (size_t i = 1; i + 1 < bits; i += 3)
        mp_set_bit(x, i, 1);
    mp_set_bit(x, 0, odd);
    return x;
}

std::string rsa_blob(size_t bits, bool odd)
{
    mp_int *e = mp_from_word(65537), *n = number(bits, odd);
    std::string blob = string_of("ssh-rsa") + mpint(e) + mpint(n);
    mp_free(e);
    mp_free(n);
    return blob;
}

std::string host_blob(FakeServer &fs)
{
    strbuf *b = strbuf_new();
    ssh_key_public_blob(fs.hostkey, &b->sink);
    std::string s(b->s, b->len);
    strbuf_free(b);
    return s;
}

// Every modulus a server sends is checked before any arithmetic: each case ends cleanly.
TEST(SshKexClient, ServerModuliAreChecked)
{
    struct Row {
        const char *what;
        const char *kex_names;
        const char *hostkey_names;
        int wait_type;  // the client packet the server answers (20: its KEXINIT)
        std::string (*answer)(FakeServer &);
        const char *fatal;
    } rows[] = {
        {"even group modulus", "diffie-hellman-group-exchange-sha256", "ssh-ed25519",
         SSH2_MSG_KEX_DH_GEX_REQUEST,
         [](FakeServer &) {
             mp_int *p = number(2048, false), *g = mp_from_word(2);
             std::string s = mpint(p) + mpint(g);
             mp_free(p);
             mp_free(g);
             return s;
         },
         "Diffie-Hellman group from server failed validation: Diffie-Hellman group modulus is "
         "not prime"},
        {"group modulus 1", "diffie-hellman-group-exchange-sha256", "ssh-ed25519",
         SSH2_MSG_KEX_DH_GEX_REQUEST,
         [](FakeServer &) {
             mp_int *p = mp_from_word(1), *g = mp_from_word(2);
             std::string s = mpint(p) + mpint(g);
             mp_free(p);
             mp_free(g);
             return s;
         },
         "Diffie-Hellman group from server failed validation: Diffie-Hellman group modulus is "
         "outside the requested size range"},
        {"odd composite group modulus", "diffie-hellman-group-exchange-sha1", "ssh-ed25519",
         SSH2_MSG_KEX_DH_GEX_REQUEST,
         [](FakeServer &) {
             mp_int *p = number(2048, true), *g = mp_from_word(2);
             std::string s = mpint(p) + mpint(g);
             mp_free(p);
             mp_free(g);
             return s;
         },
         "Diffie-Hellman group from server failed validation: Diffie-Hellman group modulus is "
         "not prime"},
        {"even RSA key-exchange modulus", "rsa2048-sha256", "ssh-ed25519", SSH2_MSG_KEXINIT,
         [](FakeServer &fs) { return string_of(host_blob(fs)) + string_of(rsa_blob(2048, false)); },
         "Unable to parse RSA public key packet"},
        {"1023-bit RSA key-exchange key", "rsa1024-sha1", "ssh-ed25519", SSH2_MSG_KEXINIT,
         [](FakeServer &fs) { return string_of(host_blob(fs)) + string_of(rsa_blob(1023, true)); },
         "Server sent 1023-bit RSA key, less than the minimum size 1024 for rsa1024-sha1 key "
         "exchange"},
        {"short key for rsa2048-sha256", "rsa2048-sha256", "ssh-ed25519", SSH2_MSG_KEXINIT,
         [](FakeServer &fs) { return string_of(host_blob(fs)) + string_of(rsa_blob(2047, true)); },
         "Server sent 2047-bit RSA key, less than the minimum size 2048 for rsa2048-sha256 key "
         "exchange"},
    };
    for (const Row &row : rows) {
        KexRunner r([&](FakeServer &fs) {
            fs.kex_names = row.kex_names;
            fs.hostkey_names = row.hostkey_names;
            int reply = row.wait_type == SSH2_MSG_KEXINIT ? SSH2_MSG_KEXRSA_PUBKEY
                                                          : SSH2_MSG_KEX_DH_GEX_GROUP;
            fs.after_packet = [&row, reply](FakeServer &s, int type) {
                if (type == row.wait_type)
                    s.send(reply, row.answer(s));
            };
        });
        EXPECT_EQ(r.fatal(), row.fatal) << row.what;
    }
}

// The server's RSA host key with an even modulus is refused before its signature is checked.
TEST(SshKexClient, EvenHostKeyModulus)
{
    KexRunner r([](FakeServer &fs) {
        fs.hostkey_names = "rsa-sha2-256";
        fs.edit_reply = [](std::string &reply) {
            ByteSource src = byte_source_of(ptrlen_make(reply.data(), reply.size()));
            get_string(&src);
            std::string rest = reply.substr(reply.size() - get_avail(&src));
            reply = string_of(rsa_blob(2048, false)) + rest;
        };
    });
    EXPECT_EQ(r.fatal(), "Server's host key is invalid");
}

// The RSA key of tests/data/ssh/rsa2048_key.txt under the given table.
ssh_key *rsa_host_key(const key_alg *alg)
{
    std::ifstream f(VT_TEST_DATA_DIR "/ssh/rsa2048_key.txt");
    std::map<std::string, std::string> fields;
    std::string name, value;
    while (f >> name) {
        if (name[0] == '#') {
            std::getline(f, value);
            continue;
        }
        f >> value;
        fields[name] = value;
    }
    strbuf *rec = strbuf_new();
    for (const char *k : {"modulus", "publicExponent", "privateExponent", "coefficient", "prime1",
                          "prime2"}) {
        mp_int *x = mp_parse_hex(fields[k].c_str());
        mp_put_ssh2(&rec->sink, x);
        mp_free(x);
    }
    ByteSource src = byte_source_of(ptrlen_of(rec));
    ssh_key *key = ssh_key_new_priv_openssh(alg, &src);
    strbuf_free(rec);
    return key;
}

// The signature is checked under the negotiated rsa-sha2 variant: an SHA-1 "ssh-rsa" one in
// its place is refused.
TEST(SshKexClient, RsaSignatureVariantIsTheNegotiatedOne)
{
    struct Row {
        const char *hostkey_names;
        const key_alg *alg;
        unsigned flags;
        const char *fatal;
    } rows[] = {
        {"rsa-sha2-512", &ssh_rsa_sha512, SSH_AGENT_RSA_SHA2_512, ""},
        {"rsa-sha2-256", &ssh_rsa_sha256, SSH_AGENT_RSA_SHA2_256, ""},
        {"ssh-rsa", &ssh_rsa, 0, ""},
        {"rsa-sha2-512", &ssh_rsa, 0, "Signature from server's host key is invalid"},
        {"rsa-sha2-256", &ssh_rsa_sha512, SSH_AGENT_RSA_SHA2_512,
         "Signature from server's host key is invalid"},
    };
    for (const Row &row : rows) {
        KexRunner r([&](FakeServer &fs) {
            fs.hostkey_names = row.hostkey_names;
            ssh_key_free(fs.hostkey);
            fs.hostkey = rsa_host_key(row.alg);
            ASSERT_TRUE(fs.hostkey);
            fs.sign_flags = row.flags;
        });
        EXPECT_EQ(r.fatal(), row.fatal) << row.hostkey_names << " " << row.flags;
        if (!*row.fatal)
            EXPECT_TRUE(r.service_accepted()) << row.hostkey_names;
    }
}

}  // namespace
