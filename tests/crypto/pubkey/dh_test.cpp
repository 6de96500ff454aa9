// Diffie-Hellman: the fixed groups against RFC 3526 (the vector file of python-cryptography),
// the peer-value and private-exponent ranges, agreement, and the checks of a group-exchange
// group (a server's tiny, even, composite or degenerate group is refused).
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "crypto/dh_internal.h"
#include "crypto/random.h"
#include "utils/memory.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

using MpPtr = std::unique_ptr<mp_int, MpFree>;

// Checks the Diffie-Hellman code against published primes, hand-sized groups and deliberately bad
// input. Most big numbers are held in MpPtr and contexts in Ctx, so they are freed even when an
// assertion ends a test early. The range checks return nullptr for good input and a fixed message
// otherwise, and the tables here rely on that. Tests that draw random numbers, for exponents or
// primality bases, run in the DhTest fixture, which holds a reference to the generator for their
// duration.
MpPtr hex(const char *text)
{
    return MpPtr(mp_parse_hex(text));
}

// Gives upper-case digits, because the results are compared as text with those of the vector file.
std::string hex_of(const mp_int *x)
{
    char *s = mp_format_hex(x);
    std::string out(s);
    mem_free(s);
    for (auto &c : out)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// RFC 3526's moduli by bit count.
std::map<size_t, std::string> rfc3526()
{
    std::map<size_t, std::string> out;
    for (const RspRecord &r : read_rsp(std::string(VT_TEST_DATA_DIR) + "/pubkey/dh/rfc3526.txt")) {
        // Records without a modulus are passed over, so only actual groups enter the map.
        if (!r.has("P"))
            continue;
        MpPtr p = hex(r.get("P").c_str());
        EXPECT_EQ(r.get("G"), "2");
        out[mp_bit_count(p.get())] = r.get("P");
    }
    return out;
}

// Frees the context at the end of the scope. Do not copy it, since both copies would free the same
// context.
struct Ctx {
    DhContext *ctx;
    explicit Ctx(DhContext *c) : ctx(c) {}
    ~Ctx() { dh_ctx_free(ctx); }
};

// Every random_ref is matched by a random_unref, even if the test body fails. A new test that
// makes an exponent or runs the primality test belongs in this fixture.
class DhTest : public ::testing::Test {
  protected:
    void SetUp() override { random_ref(); }
    void TearDown() override { random_unref(); }
};

TEST(Dh, FixedGroupsAreThePublishedPrimes)
{
    auto rfc = rfc3526();
    struct Row {
        const kex_alg *kex;
        size_t bits;
    } rows[] = {
        {&kex_dh_group14_sha256, 2048}, {&kex_dh_group14_sha1, 2048}, {&kex_dh_group15_sha512, 3072},
        {&kex_dh_group16_sha512, 4096}, {&kex_dh_group17_sha512, 6144}, {&kex_dh_group18_sha512, 8192},
        {&kex_gss_group14_sha256, 2048}, {&kex_gss_group18_sha512, 8192},
    };
    for (const Row &r : rows) {
        EXPECT_FALSE(dh_kex_is_gex(r.kex));
        Ctx c(dh_ctx_new_group(r.kex));
        EXPECT_EQ(dh_modulus_bits(c.ctx), r.bits) << r.kex->name;
        EXPECT_EQ(hex_of(c.ctx->p), rfc.at(r.bits)) << r.kex->name;
        EXPECT_TRUE(mp_eq_integer(c.ctx->g, 2));
        // For an odd p the shift gives (p - 1) / 2, the order that the exponent range is based on.
        MpPtr q(mp_rshift_fixed(c.ctx->p, 1));
        EXPECT_TRUE(mp_cmp_eq(c.ctx->q, q.get()));
        // A new context has no key pair yet; x and e exist only after dh_make_public.
        EXPECT_EQ(c.ctx->x, nullptr);
        EXPECT_EQ(c.ctx->e, nullptr);
    }
}

TEST_F(DhTest, GroupOneIsTheOakleySafePrime)
{
    // Oakley Group 2 is 2^1024 - 2^960 - 1 + 2^64 ([2^894 pi] + 129093): its leading digits are
    // the same pi digits as group 14's, its low 64 bits are all ones, and it is a safe prime.
    Ctx c(dh_ctx_new_group(&kex_dh_group1_sha1));
    std::string p = hex_of(c.ctx->p);
    ASSERT_EQ(p.size(), 256u);
    // Digits 232 to 239 are left out of both comparisons, because the added 129093 changes the low
    // end of the pi digits there, just above the sixteen final F digits.
    EXPECT_EQ(p.substr(0, 232), rfc3526().at(2048).substr(0, 232));
    EXPECT_EQ(p.substr(240), std::string(16, 'F'));
    EXPECT_TRUE(dh_probably_prime(c.ctx->p, 20, random_read));
    EXPECT_TRUE(dh_probably_prime(c.ctx->q, 20, random_read));
    EXPECT_STREQ(kex_dh_group1_sha1.group_name, "group1");
}

// Values from 2 to p - 2 are accepted. 0, 1 and p - 1 would make the shared secret trivial, and
// both sides of each limit have a row.
TEST(Dh, PeerValueRange)
{
    Ctx c(dh_ctx_new_group(&kex_dh_group14_sha256));
    MpPtr pm1(mp_copy(c.ctx->p)), pm2(mp_copy(c.ctx->p)), pp1(mp_add(c.ctx->p, MpPtr(mp_from_word(1)).get()));
    mp_sub_integer_into(pm1.get(), pm1.get(), 1);
    mp_sub_integer_into(pm2.get(), pm2.get(), 2);
    MpPtr big(mp_power_of_2(4000));
    const char *small = "f value received is too small", *large = "f value received is too large";
    struct Row {
        const char *what;
        // Each row owns its number, which the loop frees after use; a row added here needs a value
        // of its own.
        const mp_int *f;
        const char *want;
    } rows[] = {
        {"0", MpPtr(mp_from_word(0)).release(), small},
        {"1", MpPtr(mp_from_word(1)).release(), small},
        {"2", MpPtr(mp_from_word(2)).release(), nullptr},
        {"p - 2", mp_copy(pm2.get()), nullptr},
        {"p - 1", mp_copy(pm1.get()), large},
        {"p", mp_copy(c.ctx->p), large},
        {"p + 1", mp_copy(pp1.get()), large},
        {"2^4000", mp_copy(big.get()), large},
    };
    for (const Row &r : rows) {
        const char *got = dh_check_peer_value(c.ctx, r.f);
        // nullptr means accepted, so it needs its own comparison and cannot go through the string
        // one.
        if (r.want)
            EXPECT_STREQ(got, r.want) << r.what;
        else
            EXPECT_EQ(got, nullptr) << r.what;
        mp_free(const_cast<mp_int *>(r.f));
    }
}

TEST_F(DhTest, PrivateExponentStaysInsideTwoToQMinusTwo)
{
    // p = 23, q = 11: x in 2..9, never 0, 1, 10 or more; e = 2^x mod 23.
    MpPtr p(mp_from_word(23)), g(mp_from_word(2));
    std::map<uint64_t, int> seen;
    for (int i = 0; i < 300; i++) {
        // A new context for each round makes a new exponent be drawn.
        Ctx c(dh_ctx_new_gex(p.get(), g.get()));
        const mp_int *e = dh_make_public(c.ctx);
        uint64_t x = mp_get_low_word(c.ctx->x);
        ASSERT_GE(x, 2u);
        ASSERT_LE(x, 9u);
        // Computes 2^x mod 23 by repeated doubling: for x = 5 the values are 2, 4, 8, 16, and then
        // 32 mod 23 = 9.
        uint64_t want = 1;
        for (uint64_t k = 0; k < x; k++)
            want = want * 2 % 23;
        ASSERT_TRUE(mp_eq_integer(e, want));
        seen[x]++;
    }
    // With 300 even draws from eight values, the chance of missing a given one is (7/8)^300, about
    // 4 in 10^18, so a failure points to the range and not to luck.
    EXPECT_EQ(seen.size(), 8u) << "every value of 2..9 is drawn";
}

TEST_F(DhTest, BothSidesAgree)
{
    // The two methods differ only in their hash and use the same group, so the contexts can agree
    // with each other.
    Ctx a(dh_ctx_new_group(&kex_dh_group14_sha256)), b(dh_ctx_new_group(&kex_dh_group14_sha1));
    const mp_int *ea = dh_make_public(a.ctx), *eb = dh_make_public(b.ctx);
    EXPECT_EQ(dh_check_peer_value(a.ctx, eb), nullptr);
    EXPECT_EQ(dh_check_peer_value(b.ctx, ea), nullptr);
    MpPtr ka(dh_shared_secret(a.ctx, eb)), kb(dh_shared_secret(b.ctx, ea));
    EXPECT_TRUE(mp_cmp_eq(ka.get(), kb.get()));
    // Agreement alone would also hold for a degenerate secret such as 1, so the size is checked as
    // well.
    EXPECT_GT(mp_bit_count(ka.get()), 1900u);
}

TEST(Dh, GroupExchangeContextCopiesTheGroup)
{
    auto rfc = rfc3526();
    MpPtr p = hex(rfc.at(2048).c_str()), g(mp_from_word(5));
    Ctx c(dh_ctx_new_gex(p.get(), g.get()));
    EXPECT_EQ(dh_modulus_bits(c.ctx), 2048u);
    // A different pointer with an equal value proves that the context has its own copy and does
    // not depend on the caller's number.
    EXPECT_NE(c.ctx->p, p.get());
    EXPECT_TRUE(mp_cmp_eq(c.ctx->p, p.get()));
    EXPECT_TRUE(mp_eq_integer(c.ctx->g, 5));
    // q is floor(p / 2), also for an even p.
    MpPtr even(mp_from_word(100));
    Ctx e(dh_ctx_new_gex(even.get(), g.get()));
    EXPECT_TRUE(mp_eq_integer(e.ctx->q, 50));
    EXPECT_TRUE(dh_kex_is_gex(&kex_dh_gex_sha256));
    EXPECT_TRUE(dh_kex_is_gex(&kex_gss_gex_sha1));
}

// The Carmichael number is there because it passes the Fermat test for every base that shares no
// factor with it, so a plain Fermat test would call it prime.
TEST_F(DhTest, PrimalityTable)
{
    struct Row {
        const char *hex;
        bool prime;
        const char *what;
    } rows[] = {
        {"1FFFFFFFFFFFFFFF", true, "2^61 - 1"},
        {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true, "2^127 - 1"},
        {"3E5", true, "997, a trial divisor itself"},
        {"2A4495BA9", false, "Carmichael number 1237 * 2473 * 3709"},
        {"F4243", true, "1000003"},
        {"E8D6CA6163", false, "1000003 * 1000033"},
        {"FFFFFFFEFFFFFFFF00000001", false, "(2^64 - 1) (2^32 - 1), small factors"},
        {"5", true, "5"},
    };
    for (const Row &r : rows) {
        MpPtr n = hex(r.hex);
        EXPECT_EQ(dh_probably_prime(n.get(), 40, random_read), r.prime) << r.what;
    }
    // A 2048-bit odd composite without small factors: the square of a 1024-bit prime.
    Ctx g1(dh_ctx_new_group(&kex_dh_group1_sha1));
    // The prime lies just below 2^1024, so its square still needs the full 2048 bits.
    MpPtr square(mp_mul(g1.ctx->p, g1.ctx->p));
    EXPECT_EQ(mp_bit_count(square.get()), 2048u);
    EXPECT_FALSE(dh_probably_prime(square.get(), 40, random_read));
}

// The rows also fix the order of the checks: 5 is prime, but below the minimum size it gets the
// size message. Both size limits are inclusive, as the 1024-bit prime with a minimum of 1024
// shows.
TEST_F(DhTest, GroupExchangeGroupChecks)
{
    auto rfc = rfc3526();
    MpPtr p2048 = hex(rfc.at(2048).c_str());
    Ctx g1(dh_ctx_new_group(&kex_dh_group1_sha1));
    MpPtr p1024(mp_copy(g1.ctx->p));
    // Multiplying by the 20-bit prime 1000003 keeps the number odd and within the size limits, so
    // only the primality test can refuse it.
    MpPtr composite(mp_mul(p1024.get(), MpPtr(hex("F4243")).get()));  // 1044 bits, odd
    MpPtr even(mp_copy(p2048.get()));
    mp_sub_integer_into(even.get(), even.get(), 1);
    MpPtr pm1(mp_copy(p2048.get())), pm2(mp_copy(p2048.get()));
    mp_sub_integer_into(pm1.get(), pm1.get(), 1);
    mp_sub_integer_into(pm2.get(), pm2.get(), 2);
    MpPtr big(mp_power_of_2(8192));
    mp_add_integer_into(big.get(), big.get(), 1);  // 8193 bits
    MpPtr p5(mp_from_word(5)), p3(mp_from_word(3)), zero(mp_from_word(0)), one(mp_from_word(1)),
        two(mp_from_word(2));

    const char *size = "Diffie-Hellman group modulus is outside the requested size range";
    const char *notprime = "Diffie-Hellman group modulus is not prime";
    const char *gen = "Diffie-Hellman group generator is out of range";
    struct Row {
        const char *what;
        // These pointers are borrowed from the owners above, and several rows share one, so the
        // loop must not free them.
        const mp_int *p, *g;
        size_t min, max;
        const char *want;
    } rows[] = {
        {"group 14, g = 2", p2048.get(), two.get(), 1024, 8192, nullptr},
        {"group 14, g = p - 2", p2048.get(), pm2.get(), 1024, 8192, nullptr},
        {"1024-bit prime with the minimum at 1024", p1024.get(), two.get(), 1024, 8192, nullptr},
        {"p = 5", p5.get(), two.get(), 1024, 8192, size},
        {"p = 5 with no size floor", p5.get(), two.get(), 2, 8192, nullptr},
        {"p = 3, no size floor", p3.get(), two.get(), 2, 8192, notprime},
        {"1024 bits below a 2048 minimum", p1024.get(), two.get(), 2048, 8192, size},
        {"8193 bits", big.get(), two.get(), 1024, 8192, size},
        {"2048 bits above a 1536 maximum", p2048.get(), two.get(), 1024, 1536, size},
        {"even p", even.get(), two.get(), 1024, 8192, notprime},
        {"odd composite p", composite.get(), two.get(), 1024, 8192, notprime},
        {"g = 0", p2048.get(), zero.get(), 1024, 8192, gen},
        {"g = 1", p2048.get(), one.get(), 1024, 8192, gen},
        {"g = p - 1", p2048.get(), pm1.get(), 1024, 8192, gen},
        {"g = p", p2048.get(), p2048.get(), 1024, 8192, gen},
    };
    for (const Row &r : rows) {
        const char *got = dh_check_gex_group(r.p, r.g, r.min, r.max);
        if (r.want)
            EXPECT_STREQ(got, r.want) << r.what;
        else
            EXPECT_EQ(got, nullptr) << r.what;
    }
}

// The size is 512 * 2^(n - 1), where n is the strength divided by 64 and rounded up: 129 bits give
// n = 3 and so 2048. The strength is first capped at the hash length in bits, and with clamp set
// the result is held between 1024 and 8192.
TEST(Dh, GroupExchangeRequestSizes)
{
    struct Row {
        size_t strength, hash_len;
        bool clamp;
        size_t want;
    } rows[] = {
        {128, 32, true, 1024},   // 512 * 2^1
        {192, 32, true, 2048},   // 512 * 2^2
        {256, 32, true, 4096},   // 512 * 2^3
        {256, 20, true, 2048},   // capped at 160 bits by SHA-1
        {64, 32, true, 1024},    // 512, raised to the minimum
        {64, 32, false, 512},    // the GSSAPI request takes it as it is
        {512, 64, true, 8192},   // 65536, lowered to the maximum
        {512, 64, false, 65536},
        {129, 32, true, 2048},
    };
    for (const Row &r : rows)
        EXPECT_EQ(dh_gex_preferred_bits(r.strength, r.hash_len, r.clamp), r.want)
            << r.strength << " bits, hash " << r.hash_len;
}

}  // namespace
