// Group-law identities of the curve arithmetic on every named curve.
#include <gtest/gtest.h>

#include "tests/crypto/pubkey/ec_test_util.h"

namespace {

// Coordinates as hex text. Two projective forms of one point differ in their raw X, Y and Z but
// are equal here.
struct Affine {
    std::string x, y;
    bool operator==(const Affine &o) const { return x == o.x && y == o.y; }
};

// Works on a copy, because normalising rewrites the point it is given. Pass finite points only:
// infinity has no affine form, and the tests check it with weier_is_identity and all_zero.
Affine affine(const WeierPoint *P)
{
    WeierPoint *N = weier_point_copy(P);
    mp_int *x, *y;
    weier_normalise(N, &x, &y);
    Affine a{mp_hex(x), mp_hex(y)};
    mp_free(x);
    mp_free(y);
    weier_point_free(N);
    return a;
}

// Asks for the exact form of infinity, with X, Y and Z all zero, where a Z of zero alone would
// leave X and Y open. The tests use it next to weier_is_identity to pin that form down.
bool all_zero(const WeierPoint *P)
{
    return mp_eq_integer(P->X, 0) && mp_eq_integer(P->Y, 0) && mp_eq_integer(P->Z, 0);
}

// Returns a new point (x, p - y) on the same curve, for the caller to free. P must be finite. A y
// of zero would give p, which is not reduced, but the NIST curves have prime order and so no such
// point.
WeierPoint *negate(const WeierPoint *P)
{
    WeierPoint *N = weier_point_copy(P);
    mp_int *x, *y;
    weier_normalise(N, &x, &y);
    mp_int *ny = mp_sub(P->wc->p, y);
    WeierPoint *R = weier_point_new(P->wc, x, ny);
    mp_free(x);
    mp_free(y);
    mp_free(ny);
    weier_point_free(N);
    return R;
}

class WeierCurves : public ::testing::TestWithParam<const EccCurve *(*)()> {};

TEST_P(WeierCurves, AdditionIdentities)
{
    const EccCurve *c = GetParam()();
    const WeierPoint *G = c->w.G;
    // Starting from 2G gives a point that differs from G, which the distinct-point addition
    // further down needs.
    WeierPoint *P = weier_double(G);
    // Adding a point to itself makes the ordinary chord formula degenerate, so weier_add_any has
    // to notice equal inputs and match the doubling.
    WeierPoint *PP = weier_add_any(P, P), *D = weier_double(P);
    EXPECT_EQ(affine(PP), affine(D));
    WeierPoint *N = negate(P);
    EXPECT_TRUE(weier_on_curve(N));
    WeierPoint *Z = weier_add_any(P, N);
    EXPECT_TRUE(weier_is_identity(Z));
    EXPECT_TRUE(all_zero(Z));
    // The curve check must accept infinity as well as finite points.
    EXPECT_TRUE(weier_on_curve(Z));
    WeierPoint *O = weier_point_identity(c->w.wc);
    // Infinity is tried on each side, because an addition may handle its two operands separately.
    WeierPoint *A = weier_add_any(P, O), *B = weier_add_any(O, P);
    EXPECT_EQ(affine(A), affine(P));
    EXPECT_EQ(affine(B), affine(P));
    // 3G by addition and by the distinct-point formula agree with the ladder.
    WeierPoint *G3 = weier_add_distinct(G, P);
    mp_int *three = mp_from_word(3);
    WeierPoint *M3 = weier_multiply(G, three);
    EXPECT_EQ(affine(G3), affine(M3));
    for (WeierPoint *x : {P, PP, D, N, Z, O, A, B, G3, M3})
        weier_point_free(x);
    mp_free(three);
}

TEST_P(WeierCurves, ScalarMultiplication)
{
    const EccCurve *c = GetParam()();
    const WeierPoint *G = c->w.G;
    // The group order gives the point at infinity; so does zero (not G).
    WeierPoint *O = weier_multiply(G, c->w.order);
    EXPECT_TRUE(weier_is_identity(O));
    EXPECT_TRUE(all_zero(O));
    // Two words wide and all zero, so the scalar has a different length from the order as well as
    // no bits set.
    mp_int *zero = mp_alloc(2);
    WeierPoint *Z = weier_multiply(G, zero);
    EXPECT_TRUE(weier_is_identity(Z));
    EXPECT_TRUE(all_zero(Z));
    // (n - 1) G = -G.
    mp_int *nm1 = mp_copy(c->w.order);
    mp_sub_integer_into(nm1, nm1, 1);
    WeierPoint *M = weier_multiply(G, nm1), *NG = negate(G);
    EXPECT_EQ(affine(M), affine(NG));
    // Leading zero words change nothing.
    mp_int *small = mp_from_word(0x123456789abcdefULL), *wide = mp_alloc(9);
    // The value fits in one word, so the other eight words of wide are zero. Nine words are also
    // more than the P-256 order needs, which tests that a long but small scalar gives the same
    // point.
    mp_copy_into(wide, small);
    WeierPoint *S1 = weier_multiply(G, small), *S2 = weier_multiply(G, wide);
    EXPECT_EQ(affine(S1), affine(S2));
    EXPECT_TRUE(weier_on_curve(S1));
    for (WeierPoint *x : {O, Z, M, NG, S1, S2})
        weier_point_free(x);
    for (mp_int *x : {zero, nm1, small, wide})
        mp_free(x);
}

TEST_P(WeierCurves, PointFromX)
{
    const EccCurve *c = GetParam()();
    WeierPoint *G = weier_point_copy(c->w.G);
    mp_int *x, *y;
    weier_normalise(G, &x, &y);
    // The two roots are y and p - y. As p is odd, one is even and the other odd, so each parity
    // must pick exactly one point.
    for (unsigned parity : {0u, 1u}) {
        WeierPoint *P = weier_point_from_x(c->w.wc, x, parity);
        ASSERT_NE(P, nullptr);
        mp_int *px, *py;
        weier_normalise(P, &px, &py);
        EXPECT_EQ(mp_get_bit(py, 0), parity);
        EXPECT_EQ(mp_hex(px), mp_hex(x));
        mp_free(px);
        mp_free(py);
        weier_point_free(P);
    }
    // Some small x has no point.
    bool found = false;
    // About half of all x values have no point, so 39 candidates are ample, and the loop stops at
    // the first failure.
    for (uint64_t v = 1; v < 40 && !found; v++) {
        mp_int *t = mp_from_word(v);
        WeierPoint *P = weier_point_from_x(c->w.wc, t, 0);
        found = P == nullptr;
        // On the pass that finds a gap P is null, so the free function has to accept null.
        weier_point_free(P);
        mp_free(t);
    }
    EXPECT_TRUE(found);
    mp_free(x);
    mp_free(y);
    weier_point_free(G);
}

INSTANTIATE_TEST_SUITE_P(Nist, WeierCurves,
                         ::testing::Values(curve_nistp256, curve_nistp384, curve_nistp521));

class EdCurves : public ::testing::TestWithParam<const EccCurve *(*)()> {};

TEST_P(EdCurves, GroupLaw)
{
    const EccCurve *c = GetParam()();
    EdPoint *N = ed_point_identity(c->e.ec);
    EdPoint *L = ed_multiply(c->e.G, c->e.order);
    // Compared with ed_eq and not by coordinates, since the same point can come back with a
    // different projective scale.
    EXPECT_TRUE(ed_eq(L, N));
    mp_int *zero = mp_alloc(1);
    EdPoint *Z = ed_multiply(c->e.G, zero);
    EXPECT_TRUE(ed_eq(Z, N));
    // Guards the other checks: an ed_eq that accepted everything would pass them all but fail
    // here.
    EXPECT_FALSE(ed_eq(c->e.G, N));
    mp_int *three = mp_from_word(3);
    EdPoint *G2 = ed_add(c->e.G, c->e.G), *G3 = ed_add(G2, c->e.G);
    EdPoint *M3 = ed_multiply(c->e.G, three);
    EXPECT_TRUE(ed_eq(G3, M3));
    EdPoint *GN = ed_add(c->e.G, N);
    EXPECT_TRUE(ed_eq(GN, c->e.G));
    for (EdPoint *x : {N, L, Z, G2, G3, M3, GN})
        ed_point_free(x);
    mp_free(zero);
    mp_free(three);
}

TEST_P(EdCurves, PointFromY)
{
    const EccCurve *c = GetParam()();
    mp_int *one = mp_from_word(1);
    // With y = 1 the curve equation a x^2 + y^2 = 1 + d x^2 y^2 becomes (a - d) x^2 = 0, so x = 0
    // is the only solution and the point is the identity.
    EdPoint *P = ed_point_from_y(c->e.ec, one, 0);
    ASSERT_NE(P, nullptr);
    mp_int *x, *y;
    ed_normalise(P, &x, &y);
    EXPECT_TRUE(mp_eq_integer(x, 0));
    EXPECT_TRUE(mp_eq_integer(y, 1));
    // x = 0 has no root with the low bit set: RFC 8032 decoding fails there.
    EXPECT_EQ(ed_point_from_y(c->e.ec, one, 1), nullptr);
    // The base point comes back from its y and the low bit of its x.
    EdPoint *G = ed_point_copy(c->e.G);
    mp_int *gx, *gy;
    ed_normalise(G, &gx, &gy);
    EdPoint *R = ed_point_from_y(c->e.ec, gy, mp_get_bit(gx, 0));
    ASSERT_NE(R, nullptr);
    EXPECT_TRUE(ed_eq(R, c->e.G));
    bool found = false;
    // Starts at 2 because y = 1 was just shown to decode. One y without a point is enough.
    for (uint64_t v = 2; v < 40 && !found; v++) {
        mp_int *t = mp_from_word(v);
        EdPoint *Q = ed_point_from_y(c->e.ec, t, 0);
        found = Q == nullptr;
        ed_point_free(Q);
        mp_free(t);
    }
    EXPECT_TRUE(found);
    for (mp_int *v : {one, x, y, gx, gy})
        mp_free(v);
    for (EdPoint *v : {P, G, R})
        ed_point_free(v);
}

INSTANTIATE_TEST_SUITE_P(Named, EdCurves, ::testing::Values(curve_ed25519, curve_ed448));

TEST(MontCurves, ZeroScalarAndDoubling)
{
    for (const EccCurve *c : {curve_x25519(), curve_x448()}) {
        // Scalars of different widths: four zero words against a single word holding 2.
        mp_int *zero = mp_alloc(4), *two = mp_from_word(2);
        MontPoint *Z = montpoint_multiply(c->m.G, zero);
        EXPECT_TRUE(montpoint_is_identity(Z));
        mp_int *x;
        montpoint_normalise(Z, &x);
        // Normalising the identity has to give x = 0, although its Z is zero and has no inverse.
        EXPECT_TRUE(mp_eq_integer(x, 0));
        MontPoint *D = montpoint_double(c->m.G), *M = montpoint_multiply(c->m.G, two);
        mp_int *dx, *mx;
        montpoint_normalise(D, &dx);
        montpoint_normalise(M, &mx);
        // Comparing x alone is enough here, as these points carry no y coordinate.
        EXPECT_EQ(mp_hex(dx), mp_hex(mx));
        for (mp_int *v : {zero, two, x, dx, mx})
            mp_free(v);
        for (MontPoint *v : {Z, D, M})
            montpoint_free(v);
    }
}

TEST(Curves, Records)
{
    // Sizes are the field bits rounded up to bytes: 521 bits take 66. Ed448 is the exception. Its
    // 448 bits fill 56 bytes exactly, so the encoded point needs a 57th for the sign of x, while
    // Ed25519 has a spare bit in its 32.
    struct Row {
        const EccCurve *c;
        int type;
        const char *text;
        unsigned bits, bytes;
    } rows[] = {
        {curve_nistp256(), EC_WEIERSTRASS, "nistp256", 256, 32},
        {curve_nistp384(), EC_WEIERSTRASS, "nistp384", 384, 48},
        {curve_nistp521(), EC_WEIERSTRASS, "nistp521", 521, 66},
        {curve_x25519(), EC_MONTGOMERY, "Curve25519", 255, 32},
        {curve_x448(), EC_MONTGOMERY, "Curve448", 448, 56},
        {curve_ed25519(), EC_EDWARDS, "Ed25519", 255, 32},
        {curve_ed448(), EC_EDWARDS, "Ed448", 448, 57},
    };
    for (auto &r : rows) {
        EXPECT_EQ(r.c->type, r.type);
        EXPECT_STREQ(r.c->textName, r.text);
        EXPECT_EQ(r.c->fieldBits, r.bits);
        EXPECT_EQ(r.c->fieldBytes, r.bytes);
    }
    // Repeated calls must return the same record, so curves can be compared by pointer.
    EXPECT_EQ(curve_nistp256(), curve_nistp256());
    // A null name is expected here, so code that prints a label for this curve must use textName.
    EXPECT_EQ(curve_x25519()->name, nullptr);
    EXPECT_TRUE(weier_on_curve(curve_nistp521()->w.G));
}

}  // namespace
