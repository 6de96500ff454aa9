// The fixed-size fast paths of the named curves against the generic group law: scalar
// multiples of the base point (table path) and of other points (window path) must equal the
// same multiples built by repeated generic addition, for edge scalars and long ones.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/ecc_fast.h"
#include "tests/crypto/pubkey/ec_test_util.h"

namespace {

// Scalars around the interesting values: small, the order and its neighbours, all-ones words,
// and values of more words than the field (reduced or walked in full).
std::vector<mp_int *> edge_scalars(const mp_int *order)
{
    // Each scalar is a fresh allocation that the caller must free; the tests do so at the end of
    // each loop pass.
    std::vector<mp_int *> v;
    for (uint64_t k : {0, 1, 2, 3, 15, 16, 17, 255})
        v.push_back(mp_from_word(k));
    // For a point P of this order, the three scalars should give -P, infinity and P.
    for (int delta : {-1, 0, 1}) {
        mp_int *k = mp_copy(order);
        if (delta < 0)
            mp_sub_integer_into(k, k, 1);
        if (delta > 0)
            mp_add_integer_into(k, k, 1);
        v.push_back(k);
    }
    // Has the order's word count but every bit set, so it is larger than the order and has no zero
    // digit at any window position.
    mp_int *ones = mp_alloc(order->nw);
    for (size_t i = 0; i < ones->nw; i++)
        ones->w[i] = ~uint64_t{0};
    v.push_back(ones);
    // A fixed pseudo-random value of twice the order's words.
    mp_int *longk = mp_alloc(2 * order->nw);
    // The xorshift state must start nonzero, because zero maps to itself and every word would then
    // be zero.
    uint64_t s = 0x9e3779b97f4a7c15;
    for (size_t i = 0; i < longk->nw; i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        longk->w[i] = s;
    }
    v.push_back(longk);
    // Drops the low half of longk and three more bits, so the value no longer starts on a word
    // boundary. With a four-word order, 512 - 259 leaves at most 253 bits.
    mp_int *mid = mp_rshift_fixed(longk, 64 * order->nw + 3);
    v.push_back(mid);
    return v;
}

// The generic reference: left-to-right double and add with the complete generic formulas, on
// a copy of the curve that has no fast path.
struct GenericWeier {
    // Owned by this object. Points returned by copy() and multiply() belong to this curve, so free
    // them before the reference goes away.
    WeierCurve *wc;
    explicit GenericWeier(const EccCurve *c)
    {
        // The curve keeps a and b in Montgomery form, so they are exported to plain integers
        // before the new curve is built from them.
        mp_int *a = mont_export(c->w.wc->mc, c->w.wc->a), *b = mont_export(c->w.wc->mc, c->w.wc->b);
        wc = weier_curve_new(c->p, a, b, nullptr);
        mp_free(a);
        mp_free(b);
    }
    ~GenericWeier() { weier_curve_free(wc); }
    // Rebuilds a point on the reference curve. A point carries its curve with it, so adding the
    // original would use the fast curve's record. Infinity has no affine coordinates and is
    // handled first; the rest is normalised on a copy because P is const.
    WeierPoint *copy(const WeierPoint *P) const
    {
        if (weier_is_identity(P))
            return weier_point_identity(wc);
        WeierPoint *N = weier_point_copy(P);
        mp_int *x, *y;
        weier_normalise(N, &x, &y);
        WeierPoint *R = weier_point_new(wc, x, y);
        mp_free(x);
        mp_free(y);
        weier_point_free(N);
        return R;
    }
    WeierPoint *multiply(const WeierPoint *Pfast, const mp_int *n) const
    {
        WeierPoint *P = copy(Pfast);
        WeierPoint *R = weier_point_identity(wc);
        // Visits every bit from nw * 64 - 1 down to 0; leading zeros just double infinity. For n =
        // 5, the bits 101 take R through P, 2P, 4P and then 5P. The addition must accept equal
        // inputs and infinity, since both occur here.
        for (size_t i = n->nw * 64; i-- > 0;) {
            WeierPoint *D = weier_add_any(R, R);
            weier_point_free(R);
            R = D;
            if (mp_get_bit(n, i)) {
                WeierPoint *S = weier_add_any(R, P);
                weier_point_free(R);
                R = S;
            }
        }
        weier_point_free(P);
        return R;
    }
};

// Does for Edwards curves what GenericWeier does for Weierstrass ones: d and a are exported from
// Montgomery form and the curve is rebuilt from them, with its own points and lifetime.
struct GenericEd {
    EdCurve *ec;
    explicit GenericEd(const EccCurve *c)
    {
        mp_int *d = mont_export(c->e.ec->mc, c->e.ec->d), *a = mont_export(c->e.ec->mc, c->e.ec->a);
        ec = ed_curve_new(c->p, d, a, nullptr);
        mp_free(d);
        mp_free(a);
    }
    ~GenericEd() { ed_curve_free(ec); }
    // Needs no special case for the identity, which on an Edwards curve is the ordinary affine
    // point (0, 1).
    EdPoint *copy(const EdPoint *P) const
    {
        EdPoint *N = ed_point_copy(P);
        mp_int *x, *y;
        ed_normalise(N, &x, &y);
        EdPoint *R = ed_point_new(ec, x, y);
        mp_free(x);
        mp_free(y);
        ed_point_free(N);
        return R;
    }
    EdPoint *multiply(const EdPoint *Pfast, const mp_int *n) const
    {
        EdPoint *P = copy(Pfast);
        EdPoint *R = ed_point_identity(ec);
        for (size_t i = n->nw * 64; i-- > 0;) {
            // The same addition serves for doubling, so the reference needs no separate doubling
            // formula.
            EdPoint *D = ed_add(R, R);
            ed_point_free(R);
            R = D;
            if (mp_get_bit(n, i)) {
                EdPoint *S = ed_add(R, P);
                ed_point_free(R);
                R = S;
            }
        }
        ed_point_free(P);
        return R;
    }
};

// Affine text makes points comparable across the two curve objects and whatever their projective
// scaling. Infinity gets a word of its own because it cannot be normalised to affine coordinates.
std::string weier_text(const WeierPoint *P)
{
    if (weier_is_identity(P))
        return "infinity";
    WeierPoint *N = weier_point_copy(P);
    mp_int *x, *y;
    weier_normalise(N, &x, &y);
    std::string s = mp_hex(x) + "," + mp_hex(y);
    mp_free(x);
    mp_free(y);
    weier_point_free(N);
    return s;
}

// The parameter is the getter, not the curve, so the record is fetched when a test body runs and
// not while the suite is being registered.
class FastWeier : public ::testing::TestWithParam<const EccCurve *(*)()> {};

TEST_P(FastWeier, MultiplesMatchTheGenericGroupLaw)
{
    const EccCurve *c = GetParam()();
    // This and the matching check on ref make sure two different implementations are compared. If
    // both curves had a fast path, or neither had, the test could pass without proving anything.
    ASSERT_NE(c->w.wc->fast, nullptr);
    GenericWeier ref(c);
    ASSERT_EQ(ref.wc->fast, nullptr);
    mp_int *five = mp_from_word(5);
    WeierPoint *other = weier_multiply(c->w.G, five);  // not the base point: the window path
    WeierPoint *inf = weier_point_identity(c->w.wc);
    for (const WeierPoint *P : {static_cast<const WeierPoint *>(c->w.G),
                                static_cast<const WeierPoint *>(other),
                                static_cast<const WeierPoint *>(inf)}) {
        for (mp_int *k : edge_scalars(c->w.order)) {
            WeierPoint *got = weier_multiply(P, k), *want = ref.multiply(P, k);
            EXPECT_EQ(weier_text(got), weier_text(want)) << c->name << " k=" << mp_hex(k);
            EXPECT_TRUE(weier_on_curve(got));
            // The point at infinity keeps its one representation.
            if (weier_is_identity(got)) {
                EXPECT_TRUE(mp_eq_integer(got->X, 0) && mp_eq_integer(got->Y, 0));
            }
            weier_point_free(got);
            weier_point_free(want);
            mp_free(k);
        }
    }
    weier_point_free(other);
    weier_point_free(inf);
    mp_free(five);
}

TEST_P(FastWeier, OrderInverse)
{
    const EccCurve *c = GetParam()();
    const mp_int *n = c->w.order;
    for (mp_int *k : edge_scalars(n)) {
        mp_int *kr = mp_mod(k, n);
        // The scalars 0 and n reduce to zero, which has no inverse. All others are invertible
        // because n is prime.
        if (!mp_eq_integer(kr, 0)) {
            // Gets the unreduced k, which may be twice as long as the order, while the product
            // below uses the reduced kr.
            mp_int *inv = c->w.wc->fast->invert_order(k);
            mp_int *prod = mp_modmul(inv, kr, n);
            EXPECT_TRUE(mp_eq_integer(prod, 1)) << c->name << " k=" << mp_hex(k);
            // The product test alone would also accept inv + n, so the range is checked
            // separately.
            EXPECT_FALSE(mp_cmp_hs(inv, n));
            mp_free(prod);
            mp_free(inv);
        }
        mp_free(kr);
        mp_free(k);
    }
}

// A signature whose point u1 G + u2 Q has x beyond the order: r is x - n. Made backwards:
// R with x = n + t on the curve, s = 1, and the public key Q = r^-1 (R - e G).
TEST(FastWeierVerify, XBeyondTheOrder)
{
    const EccCurve *c = curve_nistp256();
    const mp_int *n = c->w.order;
    WeierPoint *R = nullptr;
    mp_int *x = mp_copy(n);
    // Widened beyond 256 bits to leave room for the increments. The loop stops at the first x that
    // has a point, and about half of all values do. The gap between n and p is huge, so a few
    // steps stay below p.
    x = mp_resize_bits(x, 320);
    while (!(R = weier_point_from_x(c->w.wc, x, 0)))
        mp_add_integer_into(x, x, 1);
    mp_int *r = mp_sub(x, n);
    Bytes msg = bytes_of("x beyond the order");
    unsigned char h[32];
    hash_oneshot(&ssh_sha256, pl(msg), h);
    mp_int *e = mp_from_bytes_be(ptrlen_make(h, 32));
    mp_int *er = mp_mod(e, n);
    WeierPoint *eG = weier_multiply(c->w.G, er);
    mp_int *ex, *ey;
    weier_normalise(eG, &ex, &ey);
    // Subtracting eG means adding its negative, which has the same x and p - y.
    mp_int *negy = mp_sub(c->p, ey);
    WeierPoint *neg = weier_point_new(c->w.wc, ex, negy);
    WeierPoint *diff = weier_add_any(R, neg);
    mp_int *rinv = mp_invert(r, n);
    // With s = 1 the verifier uses u1 = e and u2 = r, so it computes e G + r Q = e G + (R - e G) =
    // R, whose x is n + t.
    WeierPoint *Q = weier_multiply(diff, rinv);
    StrbufOwner pt;
    ecc_weierstrass_encode_point(c, Q, &pt.sb->sink);
    ssh_key *key = ssh_key_new_pub(&ssh_ecdsa_nistp256, pl(ec_public_blob(&ssh_ecdsa_nistp256, pt.bytes())));
    ASSERT_NE(key, nullptr);
    mp_int *one = mp_from_word(1), *rplus1 = mp_copy(r);
    mp_add_integer_into(rplus1, rplus1, 1);
    // The value x = n + t leaves the same remainder as r but lies outside 1 to n - 1, so it must
    // be refused and not reduced. The last case is in range but simply wrong.
    struct Case {
        const mp_int *r;
        bool valid;
    } cases[] = {{r, true}, {x, false}, {rplus1, false}};
    for (const Case &k : cases) {
        StrbufOwner body;
        mp_put_ssh2(body.sb, k.r);
        mp_put_ssh2(body.sb, one);
        Bytes sig = sig_blob("ecdsa-sha2-nistp256", body.bytes());
        EXPECT_EQ(ssh_key_verify(key, pl(sig), pl(msg)), k.valid) << mp_hex(k.r);
    }
    ssh_key_free(key);
    for (mp_int *v : {x, r, e, er, ex, ey, negy, rinv, one, rplus1})
        mp_free(v);
    for (WeierPoint *p : {R, eG, neg, diff, Q})
        weier_point_free(p);
}

INSTANTIATE_TEST_SUITE_P(Nist, FastWeier,
                         ::testing::Values(curve_nistp256, curve_nistp384, curve_nistp521));

class FastEd : public ::testing::TestWithParam<const EccCurve *(*)()> {};

TEST_P(FastEd, MultiplesMatchTheGenericGroupLaw)
{
    const EccCurve *c = GetParam()();
    ASSERT_NE(c->e.ec->fast, nullptr);
    GenericEd ref(c);
    ASSERT_EQ(ref.ec->fast, nullptr);
    mp_int *three = mp_from_word(3);
    EdPoint *other = ed_multiply(c->e.G, three);
    // (0, -1) has order 2: its multiples are outside the base point's subgroup.
    mp_int *zero = mp_from_word(0), *m1 = mp_copy(c->p);
    mp_sub_integer_into(m1, m1, 1);
    EdPoint *two_torsion = ed_point_new(c->e.ec, zero, m1);
    // Shows up any scalar reduction that is wrong for this point. With k = n, the part in the
    // subgroup vanishes, but n is odd, so (0, -1) remains. Reducing k to 0 first would give the
    // identity instead.
    EdPoint *mixed = ed_add(other, two_torsion);
    for (const EdPoint *P : {static_cast<const EdPoint *>(c->e.G),
                             static_cast<const EdPoint *>(other),
                             static_cast<const EdPoint *>(two_torsion),
                             static_cast<const EdPoint *>(mixed)}) {
        for (mp_int *k : edge_scalars(c->e.order)) {
            EdPoint *got = ed_multiply(P, k), *want = ref.multiply(P, k);
            // Moves the fast result onto the reference curve, so that ed_eq compares two points of
            // the same curve object.
            EdPoint *gotg = ref.copy(got);
            EXPECT_TRUE(ed_eq(gotg, want)) << c->textName << " k=" << mp_hex(k);
            ed_point_free(gotg);
            ed_point_free(got);
            ed_point_free(want);
            mp_free(k);
        }
    }
    for (EdPoint *p : {other, two_torsion, mixed})
        ed_point_free(p);
    for (mp_int *v : {three, zero, m1})
        mp_free(v);
}

INSTANTIATE_TEST_SUITE_P(Named, FastEd, ::testing::Values(curve_ed25519, curve_ed448));

}  // namespace
