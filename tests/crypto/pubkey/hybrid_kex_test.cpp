// Hybrid key exchange: client and server computations against each other for all five methods,
// with the real KEMs and a stand-in for the elliptic-curve half (tests/crypto/pubkey/fake_ecdh.h: the
// curve code is not in this tree yet); the formula K = string(HASH(k_pq || k_cl)) with a fixed
// KEM and classical secret; the reformatting; the failure paths; the descriptions.
#include <algorithm>
#include <gtest/gtest.h>

#include <string>

#include "crypto/hybrid_kex.h"
#include "crypto/random.h"
#include "utils/memory.h"
#include "utils/strbuf.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/crypto/pubkey/fake_ecdh.h"

namespace {

// Copies the bytes out, so a test can compare them by value or alter them while the strbuf stays
// as it was.
Bytes bytes_of(const strbuf *b)
{
    return Bytes(b->u, b->u + b->len);
}

// A hybrid method as in the catalogue, but with the stand-in classical half.
struct WithFake {
    // kex.extra points at this member, so the object must stay in place while its kex is in use. A
    // copied WithFake would still point into the one it was copied from.
    HybridKexExtra extra;
    kex_alg kex;
    explicit WithFake(const kex_alg *real)
    {
        // The table is copied before it is changed, because the catalogue's own copy is shared by
        // the other tests. The hash, the KEM and the reformat function stay the real ones.
        extra = *static_cast<const HybridKexExtra *>(real->extra);
        extra.classical = fake_classical_for(extra.classical);
        kex = *real;
        // Has to follow the assignment above, which copies the catalogue's extra pointer and would
        // undo this one.
        kex.extra = &extra;
    }
};

// Holds a reference to the random pool for the length of a test, since making keys draws random
// numbers from it.
class HybridTest : public ::testing::Test {
  protected:
    void SetUp() override { random_ref(); }
    void TearDown() override { random_unref(); }
};

// Runs whole exchanges with the real KEMs. The order is fixed: the server's reply contains a
// ciphertext made for the client's key, so the server must take in the client's string before its
// own public string can be read.
TEST_F(HybridTest, ClientAndServerAgreeForEveryMethod)
{
    struct Row {
        const kex_alg *kex;
        // The client sends a KEM public key and a classical value, the server a ciphertext and a
        // classical value. For mlkem768nistp256 that is 1184 + 65 = 1249 bytes one way and 1088 +
        // 65 = 1153 the other. k_len is the length of the method's hash.
        size_t client_len, server_len, k_len;
    } rows[] = {
        {&kex_sntrup761x25519_sha512, 1158 + 32, 1039 + 32, 64},
        {&kex_sntrup761x25519_sha512_openssh, 1158 + 32, 1039 + 32, 64},
        {&kex_mlkem768x25519_sha256, 1184 + 32, 1088 + 32, 32},
        {&kex_mlkem768nistp256_sha256, 1184 + 65, 1088 + 65, 32},
        {&kex_mlkem1024nistp384_sha384, 1568 + 97, 1568 + 97, 48},
    };
    for (const Row &r : rows) {
        WithFake m(r.kex);
        ecdh_key *client = ecdh_key_new(&m.kex, false);
        ecdh_key *server = ecdh_key_new(&m.kex, true);
        // One method table serves both roles, but the two sides compute differently, so the key
        // must come back with a vtable chosen by is_server.
        EXPECT_NE(client->vt, server->vt);
        EXPECT_EQ(client->vt->packet_name_context, 4);
        EXPECT_EQ(server->vt->packet_name_context, 4);
        StrbufPtr cpub(strbuf_new()), spub(strbuf_new()), ks(strbuf_new()), kc(strbuf_new());
        ecdh_key_getpublic(client, &cpub->sink);
        EXPECT_EQ(cpub->len, r.client_len) << r.kex->name;
        ASSERT_TRUE(ecdh_key_getkey(server, ptrlen_of(cpub.get()), &ks->sink)) << r.kex->name;
        ecdh_key_getpublic(server, &spub->sink);
        EXPECT_EQ(spub->len, r.server_len) << r.kex->name;
        ASSERT_TRUE(ecdh_key_getkey(client, ptrlen_of(spub.get()), &kc->sink)) << r.kex->name;
        EXPECT_EQ(bytes_of(kc.get()), bytes_of(ks.get())) << r.kex->name;
        // An SSH-2 string of exactly the hash's length, never an mpint.
        ASSERT_EQ(kc->len, 4 + r.k_len) << r.kex->name;
        // The length prefix is four bytes, big-endian: 00000040 for the 64 bytes of SHA-512,
        // 00000020 for the 32 of SHA-256.
        EXPECT_EQ(tohex(kc->u, 4), tohex(Bytes{0, 0, 0, uint8_t(r.k_len)}));
        ecdh_key_free(client);
        ecdh_key_free(server);
    }
}

TEST_F(HybridTest, RealCurvesAgreeForEveryMethod)
{
    // The catalogue's own methods, with the real elliptic-curve halves.
    for (const kex_alg *kex : {&kex_sntrup761x25519_sha512, &kex_mlkem768x25519_sha256,
                               &kex_mlkem768nistp256_sha256, &kex_mlkem1024nistp384_sha384}) {
        ecdh_key *client = ecdh_key_new(kex, false);
        ecdh_key *server = ecdh_key_new(kex, true);
        StrbufPtr cpub(strbuf_new()), spub(strbuf_new()), ks(strbuf_new()), kc(strbuf_new());
        ecdh_key_getpublic(client, &cpub->sink);
        ASSERT_TRUE(ecdh_key_getkey(server, ptrlen_of(cpub.get()), &ks->sink)) << kex->name;
        ecdh_key_getpublic(server, &spub->sink);
        ASSERT_TRUE(ecdh_key_getkey(client, ptrlen_of(spub.get()), &kc->sink)) << kex->name;
        EXPECT_EQ(bytes_of(kc.get()), bytes_of(ks.get())) << kex->name;
        // A server answer whose curve half is the neutral element must fail.
        Bytes bad = bytes_of(spub.get());
        // The classical value comes last in the reply, so zeroing 65, 97 or 32 bytes at the end
        // leaves the KEM ciphertext whole, and the refusal has to come from the curve half.
        std::fill(bad.end() - (kex == &kex_mlkem768nistp256_sha256 ? 65 : kex == &kex_mlkem1024nistp384_sha384 ? 97 : 32),
                  bad.end(), 0);
        // The ciphertext was made for the first client's key, not this one. That alone does not
        // cause a failure: these KEMs reject implicitly, giving a different secret instead of an
        // error.
        ecdh_key *client2 = ecdh_key_new(kex, false);
        StrbufPtr p2(strbuf_new()), k2(strbuf_new());
        ecdh_key_getpublic(client2, &p2->sink);
        EXPECT_FALSE(ecdh_key_getkey(client2, ptrlen_make(bad.data(), bad.size()), &k2->sink)) << kex->name;
        ecdh_key_free(client2);
        ecdh_key_free(client);
        ecdh_key_free(server);
    }
}

// A refused input must return false and also leave the output empty, so that no part of a secret
// reaches the caller.
TEST_F(HybridTest, ShortRepliesAndBadClassicalValuesFail)
{
    WithFake m(&kex_mlkem768x25519_sha256);
    ecdh_key *client = ecdh_key_new(&m.kex, false);
    ecdh_key *server = ecdh_key_new(&m.kex, true);
    StrbufPtr cpub(strbuf_new()), spub(strbuf_new()), ks(strbuf_new());
    ecdh_key_getpublic(client, &cpub->sink);
    ASSERT_TRUE(ecdh_key_getkey(server, ptrlen_of(cpub.get()), &ks->sink));
    ecdh_key_getpublic(server, &spub->sink);
    Bytes reply = bytes_of(spub.get());
    // A full reply here is 1088 bytes of ciphertext and 32 of classical value, 1120 in all. The
    // cuts leave 1087, 1088, 1119 and 0 bytes, which covers both sides of the boundary between the
    // halves.
    struct Case {
        const char *what;
        Bytes remote;
    } cases[] = {
        {"one byte shorter than the ciphertext", Bytes(reply.begin(), reply.begin() + 1087)},
        {"an empty classical part", Bytes(reply.begin(), reply.begin() + 1088)},
        {"a classical part one byte short", Bytes(reply.begin(), reply.end() - 1)},
        {"nothing", Bytes()},
    };
    for (const Case &c : cases) {
        StrbufPtr k(strbuf_new());
        EXPECT_FALSE(ecdh_key_getkey(client, pl(c.remote), &k->sink)) << c.what;
        EXPECT_EQ(k->len, 0u) << c.what;
    }
    // The server refuses a client string shorter than ek, or one whose ek is unacceptable.
    ecdh_key *server2 = ecdh_key_new(&m.kex, true);
    Bytes cp = bytes_of(cpub.get());
    StrbufPtr k(strbuf_new());
    // The encapsulation key is 1184 bytes, so this is the longest client string that is still too
    // short for it.
    EXPECT_FALSE(ecdh_key_getkey(server2, ptrlen_make(cp.data(), 1183), &k->sink));
    Bytes bad_ek = cp;
    // Coefficients are packed in 12 bits, little-endian: byte 0 gives the low eight bits and the
    // low half of byte 1 the top four. 0xff and 0x0f make 4095, which is not below the ML-KEM
    // modulus 3329, so the key must be refused although its length is right.
    bad_ek[0] = 0xff;
    bad_ek[1] |= 0x0f;  // first coefficient 4095
    EXPECT_FALSE(ecdh_key_getkey(server2, pl(bad_ek), &k->sink));
    // Both refused calls were given the same buffer, so this one check covers the two of them.
    EXPECT_EQ(k->len, 0u);
    ecdh_key_free(server2);
    ecdh_key_free(client);
    ecdh_key_free(server);
}

// A KEM with fixed keys and secret, and a classical half with a fixed secret, so that K can be
// computed by hand.
const unsigned char fixed_secret[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
kem_dk fixed_dk;
// Hands out the one static key, which is why fixed_free has nothing to release. Two keys from this
// KEM would be the same object.
kem_dk *fixed_keygen(const kem_alg *alg, ByteSink *ek)
{
    put_data(ek, "EK", 2);
    fixed_dk.vt = alg;
    return &fixed_dk;
}
bool fixed_encaps(const kem_alg *, ByteSink *c, ByteSink *k, ptrlen ek)
{
    if (!ptrlen_equal_str(ek, "EK"))
        return false;
    put_data(c, "CT", 2);
    put_data(k, fixed_secret, 32);
    return true;
}
// Accepts exactly "CT", so a hybrid getkey that cut the remote string in the wrong place would
// fail here instead of giving a wrong K.
bool fixed_decaps(kem_dk *, ByteSink *k, ptrlen c)
{
    if (!ptrlen_equal_str(c, "CT"))
        return false;
    put_data(k, fixed_secret, 32);
    return true;
}
void fixed_free(kem_dk *) {}
// The two sizes at the end are the lengths of "EK" and "CT" and must change together with those
// strings.
const kem_alg fixed_kem = {fixed_keygen, fixed_encaps, fixed_decaps, fixed_free, nullptr, "fixed", 2, 2};

uint64_t classical_value;  // the classical secret the fixed half writes
ecdh_key fixed_classical_key;
// Returns the shared key without setting its vt; the test has to do that before it creates a
// hybrid key.
ecdh_key *fixed_classical_new(const kex_alg *, bool)
{
    return &fixed_classical_key;
}
void fixed_classical_free(ecdh_key *) {}
void fixed_classical_getpublic(ecdh_key *, ByteSink *bs)
{
    put_data(bs, "pub", 3);
}
// Writes the secret as an mpint, like a real classical method: 0x1234 becomes 00000002 1234. The
// leading zeros are gone at this point, and the reformat function has to put them back.
bool fixed_classical_getkey(ecdh_key *, ptrlen remote, ByteSink *bs)
{
    if (!ptrlen_equal_str(remote, "pub"))
        return false;
    mp_int *v = mp_from_word(classical_value);
    mp_put_ssh2(bs, v);
    mp_free(v);
    return true;
}
const ecdh_alg fixed_classical_alg = {fixed_classical_new, fixed_classical_free,
                                      fixed_classical_getpublic, fixed_classical_getkey, nullptr, 3};
const kex_alg fixed_classical_kex = {"curve25519-sha256", nullptr, KEXTYPE_ECDH, &ssh_sha256,
                                     &fixed_classical_alg, nullptr};

TEST_F(HybridTest, KIsTheHashOfBothSecretsAsAString)
{
    // Must come before the first ecdh_key_new, since later calls on the classical half go through
    // this pointer.
    fixed_classical_key.vt = &fixed_classical_alg;
    struct Row {
        const hash_alg *hash;
        void (*reformat)(ptrlen, ByteSink *);
        // The fixed length to which the classical secret is padded before hashing; it must match
        // the reformat function in the same row.
        size_t width;
    } rows[] = {{&ssh_sha512, hybrid_reformat_32, 32}, {&ssh_sha384, hybrid_reformat_48, 48}};
    for (const Row &r : rows) {
        const hash_alg *hash = r.hash;
        size_t width = r.width;
        auto reformat = r.reformat;
        HybridKexExtra extra = {hash, &fixed_kem, &fixed_classical_kex, reformat};
        kex_alg kex = {"test", nullptr, KEXTYPE_ECDH, hash, &ssh_hybrid_selector, &extra};
        // Several classical values, so that some digests start at 0x80 or above.
        bool high_first_byte = false;
        // Twelve values, 0x1234 to 0x123f. The loop variable is the global that
        // fixed_classical_getkey reads, so each pass changes the secret itself.
        for (classical_value = 0x1234; classical_value < 0x1234 + 12; classical_value++) {
            ecdh_key *client = ecdh_key_new(&kex, false);
            StrbufPtr cpub(strbuf_new()), k(strbuf_new());
            ecdh_key_getpublic(client, &cpub->sink);
            EXPECT_EQ(std::string(cpub->s), "EKpub");
            ASSERT_TRUE(ecdh_key_getkey(client, ptrlen_of("CTpub"), &k->sink));
            // k_pq, then the classical secret as width bytes with its leading zeros.
            Bytes input(fixed_secret, fixed_secret + 32);
            // Goes from the most significant byte down. Beyond the eighth byte the value has no
            // bits, and a shift by 64 or more would be undefined, so zero is written there. With
            // width 32, 0x1234 gives 30 zero bytes, then 12 34.
            for (size_t i = width; i-- > 0;)
                input.push_back(i < 8 ? uint8_t(classical_value >> (8 * i)) : 0);
            Bytes digest = hash_bytes(hash, input);
            Bytes want{0, 0, 0, uint8_t(digest.size())};
            want.insert(want.end(), digest.begin(), digest.end());
            EXPECT_EQ(bytes_of(k.get()), want);
            // An mpint would put a 00 byte before such a digest and lengthen it by one; a string
            // must not. The check after the loop makes sure this case really occurred.
            high_first_byte |= digest[0] >= 0x80;
            ecdh_key_free(client);
        }
        EXPECT_TRUE(high_first_byte);
    }
}

// The top bit of 0xabcdef is set, so its mpint is 00000004 00abcdef. Reformatting must drop both
// the length and the sign byte and pad on the left: 29 zero bytes before ab cd ef at width 32, 45
// at width 48.
TEST(Hybrid, ReformatKeepsLeadingZeros)
{
    struct Row {
        void (*reformat)(ptrlen, ByteSink *);
        size_t width;
    } rows[] = {{hybrid_reformat_32, 32}, {hybrid_reformat_48, 48}};
    for (const Row &r : rows) {
        auto reformat = r.reformat;
        size_t width = r.width;
        mp_int *v = mp_from_word(0xabcdef);  // far below 2^248
        StrbufPtr mpint(strbuf_new()), out(strbuf_new());
        mp_put_ssh2(&mpint->sink, v);
        mp_free(v);
        reformat(ptrlen_of(mpint.get()), &out->sink);
        Bytes want(width, 0);
        want[width - 3] = 0xab;
        want[width - 2] = 0xcd;
        want[width - 1] = 0xef;
        EXPECT_EQ(bytes_of(out.get()), want);
    }
}

#ifndef _WIN32
// The input must be one whole mpint and nothing else. The value 7 is encoded as 00000001 07; the
// extra byte leaves one byte unread, and a cut to three bytes does not even hold the length field.
TEST(HybridDeath, ReformatWantsExactlyOneMpint)
{
    StrbufPtr in(strbuf_new()), out(strbuf_new());
    mp_int *v = mp_from_word(7);
    mp_put_ssh2(&in->sink, v);
    mp_free(v);
    put_byte(in.get(), 0);
    EXPECT_DEATH(hybrid_reformat_32(ptrlen_of(in.get()), &out->sink), "get_avail\\(src\\) == 0");
    EXPECT_DEATH(hybrid_reformat_32(ptrlen_make(in->u, 3), &out->sink), "get_err\\(src\\)");
}

TEST(HybridDeath, UnnamedClassicalMethod)
{
    HybridKexExtra extra = *static_cast<const HybridKexExtra *>(kex_mlkem768x25519_sha256.extra);
    // Curve448 is a real method but not one of the classical halves that the description code can
    // name. The change is made in a local copy, so the catalogue keeps its entry.
    extra.classical = &kex_curve448_sha512;
    kex_alg kex = kex_mlkem768x25519_sha256;
    kex.extra = &extra;
    EXPECT_DEATH(hybrid_kex_description(&kex), "don't have a name for this classical alg");
}
#endif

TEST(Hybrid, Descriptions)
{
    struct Row {
        const kex_alg *kex;
        const char *want;
    } rows[] = {
        {&kex_sntrup761x25519_sha512, "NTRU Prime / Curve25519 hybrid key exchange"},
        {&kex_sntrup761x25519_sha512_openssh, "NTRU Prime / Curve25519 hybrid key exchange"},
        {&kex_mlkem768x25519_sha256, "ML-KEM-768 / Curve25519 hybrid key exchange"},
        {&kex_mlkem768nistp256_sha256, "ML-KEM-768 / NIST P256 hybrid key exchange"},
        {&kex_mlkem1024nistp384_sha384, "ML-KEM-1024 / NIST P384 hybrid key exchange"},
    };
    for (const Row &r : rows) {
        // Takes the method and not a key, so a description can be had before any key exists. The
        // string is allocated for the caller, who frees it with mem_free.
        char *d = r.kex->ecdh_vt->description(r.kex);
        EXPECT_STREQ(d, r.want);
        mem_free(d);
        EXPECT_EQ(r.kex->ecdh_vt, &ssh_hybrid_selector);
        EXPECT_EQ(r.kex->ecdh_vt->packet_name_context, 4);
    }
}

}  // namespace
