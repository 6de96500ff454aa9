// Montgomery curves, x-only.
#include <initializer_list>
#include "crypto/ecc.h"
#include "crypto/ecc_fast.h"
#include "crypto/ecc_field.h"
#include "utils/fatal.h"
#include "utils/memory.h"

using namespace ecf;

namespace {

// Computes with points on a Montgomery curve known by x alone, held as a ratio X/Z of residues in
// Montgomery form. A caller makes a curve, makes a point from x, multiplies it by a scalar and
// normalises the product to read x back. Multiplication is a ladder that pairs one doubling with
// one differential addition per bit. Points borrow their curve, so it has to outlive them. When
// the curve's fast table is set, multiplication and normalising go there instead.
MontPoint *point_alloc(MontCurve *mc)
{
    MontPoint *P = mem_new_array<MontPoint>(1);
    P->X = fresh(mc->mc);
    P->Z = fresh(mc->mc);
    P->mc = mc;
    P->zIsOne = false;
    return P;
}

void select_point(MontPoint *R, const MontPoint *P, unsigned cond)  // cond ? P : R
{
    mp_select_into(R->X, R->X, P->X, cond);
    mp_select_into(R->Z, R->Z, P->Z, cond);
}

void cond_swap(MontPoint *P, MontPoint *Q, unsigned cond)
{
    mp_cond_swap(P->X, Q->X, cond);
    mp_cond_swap(P->Z, Q->Z, cond);
}

}  // namespace

MontCurve *montcurve_new(const mp_int *p, const mp_int *a, const mp_int *b)
{
    MontCurve *mc = mem_new_array<MontCurve>(1);
    mc->p = mp_copy(p);
    mc->mc = mont_ctx_new(p);
    mc->a = import(mc->mc, a);
    mc->b = import(mc->mc, b);
    mp_int *four = mp_from_word(4);
    mp_int *inv4 = mp_invert(four, p);
    mp_int *two = mp_from_word(2);
    mp_int *a2 = mp_modadd(a, two, p);
    // a24 is (a + 2) / 4 mod p, used by montpoint_double: a = 486662 gives 486664 / 4 = 121666.
    // The division goes through the inverse of 4, so p must be odd.
    mp_int *a24 = mp_modmul(a2, inv4, p);
    mc->a24 = import(mc->mc, a24);
    mc->fast = nullptr;
    for (mp_int *v : {four, inv4, two, a2, a24})
        mp_free(v);
    return mc;
}

void montcurve_free(MontCurve *mc)
{
    if (!mc)
        return;
    mp_free(mc->p);
    mp_free(mc->a);
    mp_free(mc->b);
    mp_free(mc->a24);
    mont_ctx_free(mc->mc);
    mem_wipe_free(mc, sizeof(*mc));
}

MontPoint *montpoint_new(MontCurve *mc, const mp_int *x)
{
    MontPoint *P = mem_new_array<MontPoint>(1);
    P->mc = mc;
    P->X = import(mc->mc, x);
    P->Z = fresh(mc->mc);
    mp_copy_into(P->Z, mont_identity(mc->mc));
    P->zIsOne = true;
    return P;
}

MontPoint *montpoint_copy(const MontPoint *P)
{
    MontPoint *R = mem_new_array<MontPoint>(1);
    R->mc = P->mc;
    R->X = mp_copy(P->X);
    R->Z = mp_copy(P->Z);
    R->zIsOne = P->zIsOne;
    return R;
}

void montpoint_free(MontPoint *P)
{
    if (!P)
        return;
    mp_free(P->X);
    mp_free(P->Z);
    mem_wipe_free(P, sizeof(*P));
}

// Without y, P + Q and P - Q cannot be told apart, so the caller has to supply the difference, and
// a wrong one gives a wrong sum.
MontPoint *montpoint_diff_add(const MontPoint *P, const MontPoint *Q, const MontPoint *PminusQ)
{
    MontCurve *mc = P->mc;
    VT_ASSERT(Q->mc == mc);
    VT_ASSERT(PminusQ->mc == mc);
    mont_ctx *m = mc->mc;
    MontPoint *R = point_alloc(mc);
    mp_int *s = fresh(m), *t = fresh(m), *c = fresh(m), *e = fresh(m);
    // c = (X1 - Z1)(X2 + Z2), e = (X1 + Z1)(X2 - Z2)
    sub(m, s, P->X, P->Z);
    add(m, t, Q->X, Q->Z);
    mul(m, c, s, t);
    add(m, s, P->X, P->Z);
    sub(m, t, Q->X, Q->Z);
    mul(m, e, s, t);
    add(m, s, c, e);
    sqr(m, s, s);
    mul(m, R->X, s, PminusQ->Z);
    sub(m, t, c, e);
    sqr(m, t, t);
    mul(m, R->Z, t, PminusQ->X);
    for (mp_int *v : {s, t, c, e})
        mp_free(v);
    return R;
}

MontPoint *montpoint_double(const MontPoint *P)
{
    MontCurve *mc = P->mc;
    mont_ctx *m = mc->mc;
    MontPoint *R = point_alloc(mc);
    mp_int *s = fresh(m), *t = fresh(m), *u = fresh(m);
    sub(m, s, P->X, P->Z);
    sqr(m, s, s);
    add(m, t, P->X, P->Z);
    sqr(m, t, t);
    mul(m, u, P->X, P->Z);
    // Two doublings turn XZ into u = 4XZ. With s = (X - Z)^2, s + a24 u is then X^2 + aXZ + Z^2.
    add(m, u, u, u);
    add(m, u, u, u);
    mul(m, R->X, s, t);
    // Z2 = u (s + a24 u)
    mul(m, t, mc->a24, u);
    add(m, t, t, s);
    mul(m, R->Z, u, t);
    for (mp_int *v : {s, t, u})
        mp_free(v);
    return R;
}

MontPoint *montpoint_multiply(const MontPoint *P, const mp_int *n)
{
    if (P->mc->fast)
        return P->mc->fast->multiply(P, n);
    MontPoint *R0 = montpoint_copy(P), *R1 = montpoint_double(P);
    MontPoint *P2 = montpoint_copy(R1);
    unsigned leading = 1;
    for (size_t i = n->nw * BIGNUM_INT_BITS; i-- > 0;) {
        unsigned b = mp_get_bit(n, i);
        // R1 - R0 = P holds at each step, so P serves as the known difference. For n = 5 (binary
        // 101) the pair runs (P, 2P), (2P, 3P), (5P, 6P).
        MontPoint *S = montpoint_diff_add(R1, R0, P);
        cond_swap(R0, R1, b);
        MontPoint *D = montpoint_double(R0);
        // The two swaps let one doubling serve both bit values: 0 gives (2 R0, R0 + R1), 1 gives
        // (R0 + R1, 2 R1).
        cond_swap(D, S, b);
        // Up to and including the top 1 bit the pair is reset to (P, 2P), so leading zeros have no
        // effect.
        select_point(D, P, leading);
        select_point(S, P2, leading);
        montpoint_free(R0);
        montpoint_free(R1);
        R0 = D;
        R1 = S;
        leading &= 1 ^ b;
    }
    // A zero scalar gives the point at infinity.
    mp_cond_clear(R0->Z, leading);
    montpoint_free(R1);
    montpoint_free(P2);
    return R0;
}

void montpoint_normalise(MontPoint *P, mp_int **x)
{
    if (P->mc->fast) {
        P->mc->fast->normalise(P, x);
        return;
    }
    mont_ctx *m = P->mc->mc;
    // Taken before Z is overwritten, because the identity is recognised by Z = 0.
    unsigned inf = montpoint_is_identity(P);
    mp_int *zi = mont_invert(m, P->Z);
    mul(m, P->X, P->X, zi);
    mp_cond_clear(P->X, inf);  // the point at infinity normalises to x = 0
    // Z becomes one but stays 0 for the identity, so montpoint_is_identity still answers correctly
    // afterwards.
    mp_select_into(P->Z, mont_identity(m), P->Z, inf);
    if (x)
        *x = mont_export(m, P->X);
    mp_free(zi);
}

unsigned montpoint_is_identity(const MontPoint *P)
{
    return mp_eq_integer(P->Z, 0);
}
