// Differential check of the named curves' fast paths: points decoded from arbitrary bytes and
// multiplied by arbitrary scalars must give the same results as on a copy of the curve that
// uses only the generic arithmetic. Input: a curve selector byte, a coordinate, a scalar.
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "crypto/ec_keys.h"

// The first call builds a generic twin of each curve in the table and keeps them for the life of
// the process. Each input then selects one curve, decodes the same coordinate on the named curve
// and on its twin, and multiplies both points by the same scalar. The three case functions, one
// for each curve form, reduce the results to affine coordinates before comparing, because equal
// points can have different projective representations.
#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

bool same(const mp_int *a, const mp_int *b)
{
    return mp_cmp_eq(a, b) != 0;
}

// Curves rebuilt from the named ones' constants, without their fast tables.
struct Generic {
    // Only the pointer that matches the curve's type is set; the other two stay null.
    WeierCurve *w = nullptr;
    EdCurve *e = nullptr;
    MontCurve *m = nullptr;
};

// The named curve holds its constants in Montgomery form, so they are exported to plain integers
// first. They are freed right after the constructor call, which must not keep the pointers.
Generic generic_copy(const EccCurve *c, unsigned nonsquare)
{
    Generic g;
    mp_int *nr = mp_from_word(nonsquare);
    if (c->type == EC_WEIERSTRASS) {
        mp_int *a = mont_export(c->w.wc->mc, c->w.wc->a), *b = mont_export(c->w.wc->mc, c->w.wc->b);
        g.w = weier_curve_new(c->p, a, b, nr);
        mp_free(a);
        mp_free(b);
    } else if (c->type == EC_EDWARDS) {
        mp_int *d = mont_export(c->e.ec->mc, c->e.ec->d), *a = mont_export(c->e.ec->mc, c->e.ec->a);
        g.e = ed_curve_new(c->p, d, a, nr);
        mp_free(d);
        mp_free(a);
    } else {
        mp_int *a = mont_export(c->m.mc->mc, c->m.mc->a), *b = mont_export(c->m.mc->mc, c->m.mc->b);
        g.m = montcurve_new(c->p, a, b);
        mp_free(a);
        mp_free(b);
    }
    mp_free(nr);
    return g;
}

struct Named {
    const EccCurve *(*curve)();
    // A number with no square root modulo the curve's prime, needed to recover the missing
    // coordinate by a modular square root.
    unsigned nonsquare;
};
const Named curves[] = {{curve_nistp256, 3}, {curve_nistp384, 19}, {curve_nistp521, 3},
                        {curve_ed25519, 2},  {curve_ed448, 7},     {curve_x25519, 2},
                        {curve_x448, 7}};
constexpr size_t NCURVES = sizeof(curves) / sizeof(curves[0]);

void weier_case(const EccCurve *c, WeierCurve *gw, const mp_int *x, unsigned parity,
                const mp_int *k)
{
    WeierPoint *P = weier_point_from_x(c->w.wc, x, parity);
    WeierPoint *Q = weier_point_from_x(gw, x, parity);
    // Both curves must agree on whether the coordinate belongs to a point at all; a null on one
    // side only is a failure.
    REQUIRE(!P == !Q);
    if (P) {
        WeierPoint *A = weier_multiply(P, k), *B = weier_multiply(Q, k);
        // Adding the point once more reaches the special cases of addition: k = 0 gives identity
        // plus P, and k = 1 gives P plus P.
        WeierPoint *S = weier_add_any(A, P), *T = weier_add_any(B, Q);
        REQUIRE(weier_is_identity(A) == weier_is_identity(B));
        REQUIRE(weier_is_identity(S) == weier_is_identity(T));
        for (auto pair : {std::pair{A, B}, std::pair{S, T}}) {
            // The identity has no affine coordinates here. Testing the first of the pair is
            // enough, since the flags were just found equal.
            if (weier_is_identity(pair.first))
                continue;
            mp_int *x1, *y1, *x2, *y2;
            weier_normalise(pair.first, &x1, &y1);
            weier_normalise(pair.second, &x2, &y2);
            REQUIRE(same(x1, x2) && same(y1, y2));
            for (mp_int *v : {x1, y1, x2, y2})
                mp_free(v);
        }
        for (WeierPoint *p : {A, B, S, T})
            weier_point_free(p);
    }
    weier_point_free(P);
    weier_point_free(Q);
}

void ed_case(const EccCurve *c, EdCurve *ge, const mp_int *y, unsigned parity, const mp_int *k)
{
    EdPoint *P = ed_point_from_y(c->e.ec, y, parity);
    EdPoint *Q = ed_point_from_y(ge, y, parity);
    REQUIRE(!P == !Q);
    if (P) {
        EdPoint *A = ed_multiply(P, k), *B = ed_multiply(Q, k);
        mp_int *xp, *yp, *xq, *yq, *x1, *y1, *x2, *y2;
        ed_normalise(P, &xp, &yp);
        ed_normalise(Q, &xq, &yq);
        // The decoded points are compared before the products, so a wrong root or parity shows up
        // by itself. No identity test is needed: on an Edwards curve the identity is the ordinary
        // point (0, 1).
        REQUIRE(same(xp, xq) && same(yp, yq));
        ed_normalise(A, &x1, &y1);
        ed_normalise(B, &x2, &y2);
        REQUIRE(same(x1, x2) && same(y1, y2));
        for (mp_int *v : {xp, yp, xq, yq, x1, y1, x2, y2})
            mp_free(v);
        ed_point_free(A);
        ed_point_free(B);
    }
    ed_point_free(P);
    ed_point_free(Q);
}

void mont_case(const EccCurve *c, MontCurve *gm, const mp_int *u, const mp_int *k)
{
    // The point is built from u alone, so there is no parity to choose and no failed decoding to
    // compare.
    MontPoint *P = montpoint_new(c->m.mc, u), *Q = montpoint_new(gm, u);
    MontPoint *A = montpoint_multiply(P, k), *B = montpoint_multiply(Q, k);
    mp_int *x1, *x2;
    montpoint_normalise(A, &x1);
    montpoint_normalise(B, &x2);
    REQUIRE(same(x1, x2));
    REQUIRE(montpoint_is_identity(A) == montpoint_is_identity(B));
    mp_free(x1);
    mp_free(x2);
    for (MontPoint *p : {P, Q, A, B})
        montpoint_free(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Generic copies[NCURVES];
    static bool built = false;
    if (!built) {
        for (size_t i = 0; i < NCURVES; i++)
            copies[i] = generic_copy(curves[i].curve(), curves[i].nonsquare);
        built = true;
    }
    if (size < 2)
        return 0;
    size_t which = data[0] % NCURVES;
    const EccCurve *c = curves[which].curve();
    // The top bit also counts in the selector: 0x02 and 0x87 both give index 2, with parity 0 and
    // 1.
    unsigned parity = data[0] >> 7;
    size_t fb = c->fieldBytes;
    // With fieldBytes 32 and size 100, the coordinate takes 32 bytes, 67 remain, and the scalar is
    // cut to 64. A short input leaves an empty scalar, which is zero.
    size_t clen = size - 1 < fb ? size - 1 : fb;
    mp_int *coord = mp_from_bytes_le(ptrlen_make(data + 1, clen));
    // At most twice the field's bytes of scalar, so long scalars are covered too.
    size_t klen = size - 1 - clen;
    if (klen > 2 * fb)
        klen = 2 * fb;
    mp_int *k = mp_from_bytes_le(ptrlen_make(data + 1 + clen, klen));
    // Coordinates not below the prime are skipped, so the point functions get reduced values only.
    if (!mp_cmp_hs(coord, c->p)) {
        if (c->type == EC_WEIERSTRASS)
            weier_case(c, copies[which].w, coord, parity, k);
        else if (c->type == EC_EDWARDS)
            ed_case(c, copies[which].e, coord, parity, k);
        else
            mont_case(c, copies[which].m, coord, k);
    }
    mp_free(coord);
    mp_free(k);
    return 0;
}
