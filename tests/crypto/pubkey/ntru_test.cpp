// sntrup761: ring arithmetic against a plain reference product, the encodings, random short
// polynomials, and the KEM's round trip, input checks and implicit rejection.
#include <gtest/gtest.h>

#include <random>

#include "crypto/hash.h"
#include "crypto/kem.h"
#include "crypto/ntru.h"
#include "crypto/random.h"
#include "utils/strbuf.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

using Poly = std::vector<uint16_t>;

// Coefficients lie in 0..m-1 with the constant term first. The generator is passed in with a fixed
// seed, so a failure can be repeated.
Poly random_poly(std::mt19937 &rng, unsigned m)
{
    Poly a(NTRU_P);
    for (auto &c : a)
        c = uint16_t(rng() % m);
    return a;
}

// The product by the definition: full product, then x^p = x + 1 from the top down.
Poly reference_mul(const Poly &a, const Poly &b, unsigned m)
{
    // The product of two polynomials of degree p - 1 has 2p - 1 coefficients. Each sum is reduced
    // at once, so the 64-bit values cannot overflow.
    std::vector<uint64_t> full(2 * NTRU_P - 1, 0);
    for (unsigned i = 0; i < NTRU_P; i++)
        for (unsigned j = 0; j < NTRU_P; j++)
            full[i + j] = (full[i + j] + uint64_t(a[i]) * b[j]) % m;
    // Coefficient k moves to k - p and k - p + 1. The highest k is 2p - 2, which lands on p - 1 at
    // most, so no folded term needs folding again.
    for (size_t k = full.size() - 1; k >= NTRU_P; k--) {
        full[k - NTRU_P] = (full[k - NTRU_P] + full[k]) % m;
        full[k - NTRU_P + 1] = (full[k - NTRU_P + 1] + full[k]) % m;
    }
    return Poly(full.begin(), full.begin() + NTRU_P);
}

Poly mul(const Poly &a, const Poly &b, unsigned m)
{
    Poly out(NTRU_P);
    ntru_mul(out.data(), a.data(), b.data(), NTRU_P, m);
    return out;
}

// The neutral element of the ring product, which an element times its inverse must equal.
Poly one()
{
    Poly a(NTRU_P, 0);
    a[0] = 1;
    return a;
}

// Exactly NTRU_W coefficients are nonzero. A position already taken is drawn again, so duplicates
// do not lower the weight. 1 stands for +1 and 2 for -1, as in the modulo 3 arithmetic.
Poly short_poly(std::mt19937 &rng)
{
    Poly a(NTRU_P, 0);
    unsigned placed = 0;
    while (placed < NTRU_W) {
        unsigned i = rng() % NTRU_P;
        if (!a[i]) {
            a[i] = uint16_t(1 + rng() % 2);
            placed++;
        }
    }
    return a;
}

// SHA-512 over one prefix byte and the data, cut to its first 32 bytes. The prefix keeps the uses
// apart: the same input under prefixes 2 and 3 gives unrelated hashes.
Bytes sha512_32(unsigned char prefix, const Bytes &x)
{
    Bytes in{prefix};
    in.insert(in.end(), x.begin(), x.end());
    Bytes d = hash_bytes(&ssh_sha512, in);
    d.resize(32);
    return d;
}

Bytes small_encoding(const Poly &r)
{
    Bytes out(NTRU_SMALL_LEN);
    ntru_small_encode(out.data(), r.data());
    return out;
}

// The session key of ciphertext c made from r with prefix b.
Bytes session_key(unsigned char b, const Poly &r, const Bytes &c)
{
    // The inner hash covers only the encoded polynomial. The ciphertext is appended and the whole
    // hashed again under b, which is 1 for an accepted ciphertext and 0 for a rejected one, where
    // rho takes the place of r.
    Bytes x = sha512_32(3, small_encoding(r));
    x.insert(x.end(), c.begin(), c.end());
    return sha512_32(b, x);
}

// A copy, so the result stays valid after the buffer has been freed.
Bytes bytes_of(const strbuf *b)
{
    return Bytes(b->u, b->u + b->len);
}

TEST(Ntru, ProductMatchesTheDefinition)
{
    std::mt19937 rng(761);
    for (unsigned m : {3u, NTRU_Q}) {
        for (int round = 0; round < 3; round++) {
            Poly a = random_poly(rng, m), b = random_poly(rng, m);
            EXPECT_EQ(mul(a, b, m), reference_mul(a, b, m)) << "m " << m;
        }
        // Largest coefficients everywhere: the accumulators' worst case.
        Poly top(NTRU_P, uint16_t(m - 1));
        // With every coefficient at m - 1 each sum is as large as it can get, so an accumulator
        // that is too narrow or reduced too late would overflow here.
        EXPECT_EQ(mul(top, top, m), reference_mul(top, top, m));
    }
    // x^760 * x = x^761 = x + 1.
    Poly a(NTRU_P, 0), b(NTRU_P, 0), want(NTRU_P, 0);
    a[760] = 1;
    b[1] = 1;
    want[0] = want[1] = 1;
    EXPECT_EQ(mul(a, b, NTRU_Q), want);
}

TEST(Ntru, InversesModuloThreeAndQ)
{
    std::mt19937 rng(4591);
    int inverted = 0;
    for (int round = 0; round < 6; round++) {
        Poly g = random_poly(rng, 3), ginv(NTRU_P);
        // Modulo 3 a random polynomial may have no inverse, so a false return is allowed here. The
        // count below makes sure that some round did test the product.
        if (ntru_invert(ginv.data(), g.data(), NTRU_P, 3)) {
            EXPECT_EQ(mul(g, ginv, 3), one());
            inverted++;
        }
        Poly f = random_poly(rng, NTRU_Q), finv(NTRU_P);
        ASSERT_TRUE(ntru_invert(finv.data(), f.data(), NTRU_P, NTRU_Q)) << "x^p - x - 1 is irreducible mod q";
        EXPECT_EQ(mul(f, finv, NTRU_Q), one());
    }
    EXPECT_GT(inverted, 0);
    Poly zero(NTRU_P, 0), out(NTRU_P);
    // Zero has no inverse under either modulus, and the function must say so instead of returning
    // a made-up result.
    EXPECT_FALSE(ntru_invert(out.data(), zero.data(), NTRU_P, 3));
    EXPECT_FALSE(ntru_invert(out.data(), zero.data(), NTRU_P, NTRU_Q));
    EXPECT_EQ(ntru_pow_inverse(2, 3), 2u);
    // 3 * 3061 = 9183 = 2 * 4591 + 1.
    EXPECT_EQ(ntru_pow_inverse(3, NTRU_Q), 3061u);
}

TEST(Ntru, EncodingLengthsAndRoundTrips)
{
    EXPECT_EQ(ntru_encoded_length(NTRU_P, NTRU_Q), NTRU_EK_LEN);
    // Rounded coefficients are multiples of 3 and are stored divided by it. That leaves 4590 / 3 +
    // 1 = 1531 values.
    EXPECT_EQ(ntru_encoded_length(NTRU_P, 1531), NTRU_ROUNDED_LEN);
    std::mt19937 rng(1531);
    for (unsigned m : {NTRU_Q, 1531u}) {
        for (Poly v : {random_poly(rng, m), Poly(NTRU_P, uint16_t(m - 1)), Poly(NTRU_P, 0)}) {
            StrbufPtr enc(strbuf_new());
            ntru_encode(&enc->sink, v.data(), v.size(), m);
            ASSERT_EQ(enc->len, ntru_encoded_length(NTRU_P, m));
            Poly back(NTRU_P);
            ASSERT_TRUE(ntru_decode(back.data(), NTRU_P, m, ptrlen_of(enc.get())));
            EXPECT_EQ(back, v);
            // The length must match exactly: one byte less is refused here, and one more just
            // below.
            EXPECT_FALSE(ntru_decode(back.data(), NTRU_P, m, ptrlen_make(enc->u, enc->len - 1)));
            put_byte(enc.get(), 0);
            EXPECT_FALSE(ntru_decode(back.data(), NTRU_P, m, ptrlen_of(enc.get())));
        }
    }
    // Two values: r0 + m r1 while the modulus is 16384 or more, then the rest.
    uint16_t two[2] = {4590, 4590};
    StrbufPtr enc(strbuf_new());
    ntru_encode(&enc->sink, two, 2, NTRU_Q);
    // Modulus 4591^2 = 21077281: two bytes out (82334, then 322), then the last value's two.
    uint32_t v = 4590 + 4591u * 4590;
    // v is 21077280, one less than the combined modulus. Its low bytes are 20 and 9d; what is left
    // is 321, which gives 41 and 01, so the output is simply v in little-endian order.
    EXPECT_EQ(bytes_of(enc.get()), (Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}));
}

TEST(Ntru, SmallEncodingPacksFourAByteAndTheLastAlone)
{
    Poly plus(NTRU_P, 1), minus(NTRU_P, 2), zero(NTRU_P, 0);
    Bytes p = small_encoding(plus), m = small_encoding(minus), z = small_encoding(zero);
    // Each coefficient takes two bits holding its value plus one: -1 is 0, 0 is 1 and +1 is 2. 761
    // = 4 * 190 + 1, so 190 bytes are full and the last holds a single coefficient: four times 10
    // is aa, and one alone is 02.
    EXPECT_EQ(p, [] { Bytes b(190, 0xaa); b.push_back(0x02); return b; }());
    EXPECT_EQ(m, Bytes(191, 0x00));
    EXPECT_EQ(z, [] { Bytes b(190, 0x55); b.push_back(0x01); return b; }());
    Poly mixed(NTRU_P, 0);
    mixed[0] = 1;  // +1 -> 2 in the low bits
    mixed[1] = 2;  // -1 -> 0
    mixed[760] = 2;
    Bytes x = small_encoding(mixed);
    EXPECT_EQ(x[0], 0x52);  // 01 01 00 10
    EXPECT_EQ(x[190], 0x00);
}

// Holds a reference on the random generator for the length of each test. The tests that draw from
// it use this fixture; the others bring their own seeded numbers.
class NtruKem : public ::testing::Test {
  protected:
    void SetUp() override { random_ref(); }
    void TearDown() override { random_unref(); }
};

TEST_F(NtruKem, RandomShortHasWeightW)
{
    Poly a(NTRU_P), b(NTRU_P);
    ntru_random_short(a.data(), NTRU_P, NTRU_W);
    ntru_random_short(b.data(), NTRU_P, NTRU_W);
    for (const Poly &r : {a, b}) {
        unsigned weight = 0, plus = 0;
        for (uint16_t c : r) {
            ASSERT_LE(c, 2);
            weight += c != 0;
            plus += c == 1;
        }
        EXPECT_EQ(weight, NTRU_W);
        // About half of the 286 nonzero coefficients should be +1, so 143. The limits are some
        // five standard deviations away, so a fair generator practically never fails, while one
        // that favours a sign does.
        EXPECT_GT(plus, 100u);
        EXPECT_LT(plus, 186u);
    }
    EXPECT_NE(a, b);
}

TEST_F(NtruKem, RoundTripThroughTheTable)
{
    EXPECT_STREQ(ssh_ntru.description, "NTRU Prime");
    EXPECT_EQ(ssh_ntru.ek_len, 1158u);
    EXPECT_EQ(ssh_ntru.c_len, 1039u);
    EXPECT_EQ(ssh_ntru.params, nullptr);
    StrbufPtr ek(strbuf_new()), c(strbuf_new()), k1(strbuf_new()), k2(strbuf_new());
    // The public key goes to the sink and the private key comes back as an object, which
    // kem_free_dk releases at the end.
    kem_dk *dk = kem_keygen(&ssh_ntru, &ek->sink);
    ASSERT_EQ(ek->len, 1158u);
    ASSERT_TRUE(kem_encaps(&ssh_ntru, &c->sink, &k1->sink, ptrlen_of(ek.get())));
    ASSERT_EQ(c->len, 1039u);
    ASSERT_EQ(k1->len, 32u);
    ASSERT_TRUE(kem_decaps(dk, &k2->sink, ptrlen_of(c.get())));
    EXPECT_EQ(bytes_of(k1.get()), bytes_of(k2.get()));

    // Lengths other than 1158 and 1039 are refused, and nothing is written.
    for (size_t len : {1157u, 1159u}) {
        // Starts from the real key and cuts it or adds a zero byte, so the length is the only
        // thing wrong.
        Bytes bad(ek->u, ek->u + ek->len);
        bad.resize(len);
        StrbufPtr c2(strbuf_new()), k3(strbuf_new());
        EXPECT_FALSE(kem_encaps(&ssh_ntru, &c2->sink, &k3->sink, pl(bad)));
        EXPECT_EQ(c2->len + k3->len, 0u);
    }
    for (size_t len : {1038u, 1040u, 0u}) {
        Bytes bad(c->u, c->u + c->len);
        bad.resize(len);
        StrbufPtr k3(strbuf_new());
        // A wrong length is an open failure with no key. Altered content of the right length
        // succeeds with a different key instead, as the last test shows.
        EXPECT_FALSE(kem_decaps(dk, &k3->sink, pl(bad)));
        EXPECT_EQ(k3->len, 0u);
    }
    kem_free_dk(dk);
}

// A key pair with known f, g and rho, and a ciphertext of a known r.
struct KnownExchange {
    std::mt19937 rng{286};
    Poly f, g, rho, r;
    NtruKeyPair *kp = nullptr;
    Bytes ek, c, k;
    KnownExchange()
    {
        f = short_poly(rng);
        rho = short_poly(rng);
        r = short_poly(rng);
        // A null return means that this g cannot be used, so another is drawn while f and rho stay
        // the same.
        while (!kp) {
            g = random_poly(rng, 3);
            kp = ntru_keypair_from(f.data(), g.data(), rho.data());
        }
        StrbufPtr e(strbuf_new()), cb(strbuf_new()), kb(strbuf_new());
        ntru_encode_public(&e->sink, kp);
        ek = bytes_of(e.get());
        // EXPECT and not ASSERT, since a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(ntru_encaps_with(&cb->sink, &kb->sink, pl(ek), r.data()));
        c = bytes_of(cb.get());
        k = bytes_of(kb.get());
    }
    ~KnownExchange() { ntru_keypair_free(kp); }
    // Expects success for altered ciphertexts too: a rejection shows only in the key that comes
    // back.
    Bytes decaps(const Bytes &ct)
    {
        StrbufPtr kb(strbuf_new());
        EXPECT_TRUE(ntru_decaps_keypair(kp, &kb->sink, pl(ct)));
        return bytes_of(kb.get());
    }
};

TEST(NtruKnown, KeysConfirmationAndSessionKeyFollowTheHashes)
{
    KnownExchange x;
    // h g^-1 3f = 1 up to the factor g: check h * 3f = g modulo q.
    Poly h(x.kp->h, x.kp->h + NTRU_P), f3(x.kp->f3, x.kp->f3 + NTRU_P), gq(NTRU_P);
    // g is stored modulo 3, where 2 means -1. Modulo q the same coefficient is q - 1, so it has to
    // be translated before the comparison.
    for (unsigned i = 0; i < NTRU_P; i++)
        gq[i] = x.g[i] == 2 ? NTRU_Q - 1 : x.g[i];
    EXPECT_EQ(mul(h, f3, NTRU_Q), gq);
    // confirmation = Hash_2(Hash_3(r) || Hash_4(ek)); K = Hash_1(Hash_3(r) || c).
    Bytes conf_in = sha512_32(3, small_encoding(x.r)), h4 = sha512_32(4, x.ek);
    conf_in.insert(conf_in.end(), h4.begin(), h4.end());
    // The confirmation is the last 32 bytes of the ciphertext, after the rounded coefficients.
    EXPECT_EQ(Bytes(x.c.end() - 32, x.c.end()), sha512_32(2, conf_in));
    EXPECT_EQ(x.k, session_key(1, x.r, x.c));
    EXPECT_EQ(x.decaps(x.c), x.k);
}

TEST(NtruKnown, AlteredCiphertextsGetTheRejectionKey)
{
    KnownExchange x;
    // An altered confirmation.
    Bytes bad = x.c;
    // The last of the 1039 bytes, so the rounded part is untouched and still decrypts to r. The
    // expected key is built from rho and the altered ciphertext, with prefix 0.
    bad[1038] ^= 0x80;
    EXPECT_EQ(x.decaps(bad), session_key(0, x.rho, bad));

    // One rounded coefficient moved by 3: it still decrypts to r, and only the comparison with
    // the re-encryption rejects it.
    Poly rounded(NTRU_P);
    ASSERT_TRUE(ntru_decode(rounded.data(), NTRU_P, 1531, ptrlen_make(x.c.data(), NTRU_ROUNDED_LEN)));
    // One step in the encoded value is 3 in the coefficient. The step goes down at the top value
    // 1530, so the result stays in the range that can be encoded.
    rounded[5] = rounded[5] < 1530 ? rounded[5] + 1 : rounded[5] - 1;
    StrbufPtr moved(strbuf_new());
    ntru_encode(&moved->sink, rounded.data(), NTRU_P, 1531);
    // The original confirmation is put back unchanged, and it still matches r and the public key.
    put_data(moved.get(), x.c.data() + NTRU_ROUNDED_LEN, NTRU_CONFIRM_LEN);
    Bytes m = bytes_of(moved.get());
    ASSERT_NE(m, x.c);
    EXPECT_EQ(x.decaps(m), session_key(0, x.rho, m));
    // This is the key that accepting r would have given, so it must not come out.
    EXPECT_NE(x.decaps(m), session_key(1, x.r, m));
}

}  // namespace
