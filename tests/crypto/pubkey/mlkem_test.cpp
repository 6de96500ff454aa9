// ML-KEM: fixed cases made by Python's cryptography package (ML-KEM-768 and -1024, see
// mlkem_oracle.py), the input checks, implicit rejection and the kem_alg tables. The Wycheproof
// files (ML-KEM-512 and -768) run in crypto_tests.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "crypto/hash.h"
#include "crypto/kem.h"
#include "crypto/random.h"
#include "utils/strbuf.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

// The algorithm table keeps its parameters behind an untyped pointer, so the cast is valid only
// for the ML-KEM entries, which are what these tests pass.
const MlkemParams *params_of(const kem_alg *kem)
{
    return static_cast<const MlkemParams *>(kem->params);
}

// A key pair fixed by one fill byte: the same kem and fill give the same keys on each run, with no
// need for the random generator. Both buffers exist before the constructor body runs, because the
// member initialisers create them.
struct SeededKey {
    StrbufPtr ek{strbuf_new()}, dk{strbuf_new_secret()};
    SeededKey(const kem_alg *kem, unsigned char fill)
    {
        Bytes seed(64);
        // The sum wraps at 256: with fill 9, byte 0 is 9 and byte 36 is 9 + 252 = 261, stored as
        // 5.
        for (size_t i = 0; i < seed.size(); i++)
            seed[i] = uint8_t(fill + 7 * i);
        // The 64 bytes are passed as two separate 32-byte seeds, the second starting at offset 32.
        mlkem_keygen_seeded(&ek->sink, &dk->sink, params_of(kem), seed.data(), seed.data() + 32);
    }
    Bytes ek_bytes() const { return Bytes(ek->u, ek->u + ek->len); }
};

Bytes bytes_of(const strbuf *b)
{
    return Bytes(b->u, b->u + b->len);
}

// Holds a reference to the random generator for the length of a test. Tests that call kem_keygen
// and kem_encaps need it; those working from fixed seeds use plain TEST.
class MlkemTest : public ::testing::Test {
  protected:
    void SetUp() override { random_ref(); }
    void TearDown() override { random_unref(); }
};

TEST(Mlkem, OracleCasesFromThePythonPackage)
{
    std::ifstream in(std::string(VT_TEST_DATA_DIR) + "/pubkey/mlkem_oracle.txt");
    ASSERT_TRUE(in) << "mlkem_oracle.txt";
    int cases = 0;
    // A line holds seven fields split by spaces: parameter set, seed, hash of the public key,
    // ciphertext, shared secret, index of the ciphertext byte to alter, and the secret expected
    // after that change.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string set, seedhex, ekhash, chex, khex, kbarhex;
        size_t flip;
        fields >> set >> seedhex >> ekhash >> chex >> khex >> flip >> kbarhex;
        // Anything other than "768" is taken as ML-KEM-1024, so a further set in the data file
        // needs a case here.
        const kem_alg *kem = set == "768" ? &ssh_mlkem768 : &ssh_mlkem1024;
        Bytes seed = unhex(seedhex), c = unhex(chex);
        StrbufPtr ek(strbuf_new()), dk(strbuf_new_secret()), k(strbuf_new()), kbar(strbuf_new());
        mlkem_keygen_seeded(&ek->sink, &dk->sink, params_of(kem), seed.data(), seed.data() + 32);
        ASSERT_EQ(ek->len, kem->ek_len);
        // The file stores a SHA3-256 digest in place of the public key itself. A failure prints
        // the first 80 characters of the line, enough to find the case.
        EXPECT_EQ(tohex(hash_bytes(&ssh_sha3_256, bytes_of(ek.get()))), ekhash) << line.substr(0, 80);
        ASSERT_TRUE(mlkem_decaps_internal(&k->sink, params_of(kem), ptrlen_of(dk.get()), pl(c)));
        EXPECT_EQ(tohex(bytes_of(k.get())), khex);
        // Changing one bit must not make decapsulation fail: it still returns true, but yields the
        // other secret, kbar.
        c[flip] ^= 1;
        ASSERT_TRUE(mlkem_decaps_internal(&kbar->sink, params_of(kem), ptrlen_of(dk.get()), pl(c)));
        EXPECT_EQ(tohex(bytes_of(kbar.get())), kbarhex);
        cases++;
    }
    // Without a lower bound, an empty or cut-off data file would pass, as the loop would check
    // little or nothing.
    EXPECT_GE(cases, 12);
}

TEST(Mlkem, TablesAndSizes)
{
    struct Row {
        const kem_alg *kem;
        const char *description;
        uint32_t k, eta1, eta2, du, dv;
        uint64_t eklen, clen;
        size_t dklen;
    };
    // The sizes follow from k, du and dv. For ML-KEM-768, ek is 384*3 + 32 = 1184 bytes, the
    // ciphertext 32*(10*3 + 4) = 1088, and dk 768*3 + 96 = 2400.
    const Row rows[] = {
        {&ssh_mlkem512, "ML-KEM-512", 2, 3, 2, 10, 4, 800, 768, 1632},
        {&ssh_mlkem768, "ML-KEM-768", 3, 2, 2, 10, 4, 1184, 1088, 2400},
        {&ssh_mlkem1024, "ML-KEM-1024", 4, 2, 2, 11, 5, 1568, 1568, 3168},
    };
    for (const Row &r : rows) {
        const MlkemParams *p = params_of(r.kem);
        EXPECT_STREQ(r.kem->description, r.description);
        EXPECT_EQ(p->k, r.k);
        EXPECT_EQ(p->eta_1, r.eta1);
        EXPECT_EQ(p->eta_2, r.eta2);
        EXPECT_EQ(p->d_u, r.du);
        EXPECT_EQ(p->d_v, r.dv);
        EXPECT_EQ(r.kem->ek_len, r.eklen);
        EXPECT_EQ(r.kem->c_len, r.clen);
        SeededKey key(r.kem, 1);
        EXPECT_EQ(key.ek->len, r.eklen);
        EXPECT_EQ(key.dk->len, r.dklen);
    }
}

TEST(Mlkem, EncapsRefusesBadKeysAndWritesNothing)
{
    SeededKey key(&ssh_mlkem768, 3);
    Bytes good = key.ek_bytes();
    Bytes high = good;
    // Two 12-bit values share three bytes, low bits first. Byte 0 gives 0x01 and the low half of
    // byte 1 gives 0xd, making 0xd01, the modulus itself and so the smallest value out of range.
    // The high half of byte 1 belongs to the next value and is kept.
    high[0] = 0x01;  // first 12-bit value 0xd01 = 3329
    high[1] = (high[1] & 0xf0) | 0x0d;
    Bytes top = good;  // last coefficient 4095
    // The 768 coefficients fill 1152 bytes, with a 32-byte seed after them. The last coefficient
    // is the high half of byte 1150 plus the whole of byte 1151, so these edits make it 0xfff.
    top[1150] |= 0xf0;
    top[1151] = 0xff;
    Bytes m(32, 0x42);
    struct Case {
        const char *what;
        Bytes ek;
    } cases[] = {
        {"1183 bytes", Bytes(good.begin(), good.end() - 1)},
        {"1185 bytes", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"first value 3329", high},
        {"last value 4095", top},
        {"empty", Bytes()},
    };
    for (const Case &c : cases) {
        // New buffers for each case, so a length of 0 proves that this call wrote nothing before
        // it refused.
        StrbufPtr ct(strbuf_new()), k(strbuf_new());
        EXPECT_FALSE(mlkem_encaps_internal(&ct->sink, &k->sink, params_of(&ssh_mlkem768), pl(c.ek), m.data()))
            << c.what;
        EXPECT_EQ(ct->len, 0u) << c.what;
        EXPECT_EQ(k->len, 0u) << c.what;
    }
    // The unaltered key with the same m is accepted, so the refusals above come from the edits and
    // not from the other arguments.
    StrbufPtr ct(strbuf_new()), k(strbuf_new());
    EXPECT_TRUE(mlkem_encaps_internal(&ct->sink, &k->sink, params_of(&ssh_mlkem768), pl(good), m.data()));
    EXPECT_EQ(ct->len, 1088u);
    EXPECT_EQ(k->len, 32u);
}

TEST(Mlkem, ImplicitRejectionAndMalformedInputs)
{
    for (const kem_alg *kem : {&ssh_mlkem512, &ssh_mlkem768, &ssh_mlkem1024}) {
        const MlkemParams *p = params_of(kem);
        SeededKey key(kem, 9);
        Bytes m(32, 0x17);
        StrbufPtr ct(strbuf_new()), k(strbuf_new());
        ASSERT_TRUE(mlkem_encaps_internal(&ct->sink, &k->sink, p, ptrlen_of(key.ek.get()), m.data()));
        Bytes c = bytes_of(ct.get()), kgood = bytes_of(k.get());

        StrbufPtr k2(strbuf_new());
        ASSERT_TRUE(mlkem_decaps_internal(&k2->sink, p, ptrlen_of(key.dk.get()), pl(c)));
        EXPECT_EQ(bytes_of(k2.get()), kgood) << kem->description;

        // One bit flipped: K = SHAKE256(z || c), 32 bytes.
        Bytes bad = c;
        bad[c.size() / 2] ^= 0x20;
        Bytes zc(32 + bad.size());
        // The last 32 bytes of dk are z, the secret value kept for rejection. Hashing it with the
        // altered ciphertext gives the expected secret without going through the decapsulation
        // code.
        std::memcpy(zc.data(), key.dk->u + key.dk->len - 32, 32);
        std::memcpy(zc.data() + 32, bad.data(), bad.size());
        StrbufPtr k3(strbuf_new());
        // The call reports success, so the return value does not reveal that the ciphertext was
        // altered; only the secret differs.
        ASSERT_TRUE(mlkem_decaps_internal(&k3->sink, p, ptrlen_of(key.dk.get()), pl(bad)));
        EXPECT_EQ(bytes_of(k3.get()), hash_bytes(&ssh_shake256_32bytes, zc)) << kem->description;
        EXPECT_NE(bytes_of(k3.get()), kgood);

        // A ciphertext one byte short, or one long, is refused.
        StrbufPtr k4(strbuf_new());
        // A wrong length is an open refusal, unlike a flipped bit. k4 serves the three refused
        // calls in turn and must stay empty throughout.
        EXPECT_FALSE(mlkem_decaps_internal(&k4->sink, p, ptrlen_of(key.dk.get()),
                                           ptrlen_make(c.data(), c.size() - 1)));
        c.push_back(0);
        EXPECT_FALSE(mlkem_decaps_internal(&k4->sink, p, ptrlen_of(key.dk.get()), pl(c)));
        EXPECT_EQ(k4->len, 0u);

        // A dk whose stored H(ek) was altered is refused.
        c.pop_back();
        Bytes dk = bytes_of(key.dk.get());
        // dk ends with the 32-byte hash of ek and then the 32 bytes of z, so size - 64 is the
        // first byte of the hash: index 2336 of 2400 for ML-KEM-768. The ciphertext is back at its
        // valid length, which leaves the hash as the one thing wrong.
        dk[dk.size() - 64] ^= 1;
        EXPECT_FALSE(mlkem_decaps_internal(&k4->sink, p, pl(dk), pl(c)));
        EXPECT_EQ(k4->len, 0u);
    }
}

TEST_F(MlkemTest, RandomisedInterfaceRoundTrips)
{
    for (const kem_alg *kem : {&ssh_mlkem512, &ssh_mlkem768, &ssh_mlkem1024}) {
        StrbufPtr ek1(strbuf_new()), ek2(strbuf_new());
        // The returned object holds the private key and carries its algorithm in vt, which is why
        // kem_decaps needs no kem argument. It is released with kem_free_dk.
        kem_dk *dk1 = kem_keygen(kem, &ek1->sink);
        kem_dk *dk2 = kem_keygen(kem, &ek2->sink);
        EXPECT_EQ(dk1->vt, kem);
        EXPECT_NE(bytes_of(ek1.get()), bytes_of(ek2.get())) << "fresh randomness each keygen";
        StrbufPtr c(strbuf_new()), k(strbuf_new()), k2(strbuf_new());
        ASSERT_TRUE(kem_encaps(kem, &c->sink, &k->sink, ptrlen_of(ek1.get())));
        EXPECT_EQ(c->len, kem->c_len);
        ASSERT_TRUE(kem_decaps(dk1, &k2->sink, ptrlen_of(c.get())));
        EXPECT_EQ(bytes_of(k.get()), bytes_of(k2.get()));
        // The other key decapsulates to its implicit rejection secret.
        StrbufPtr k3(strbuf_new());
        // The wrong key gives no error, just a different secret, so a caller learns of the
        // mismatch only when the secrets are compared or used.
        ASSERT_TRUE(kem_decaps(dk2, &k3->sink, ptrlen_of(c.get())));
        EXPECT_NE(bytes_of(k.get()), bytes_of(k3.get()));
        kem_free_dk(dk1);
        kem_free_dk(dk2);
    }
}

}  // namespace
