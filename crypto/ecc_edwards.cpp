// Twisted Edwards curves in extended coordinates.
#include <initializer_list>
#include "crypto/ecc.h"
#include "crypto/ecc_fast.h"
#include "crypto/ecc_field.h"
#include "utils/fatal.h"
#include "utils/memory.h"

using namespace ecf;

namespace {

// Does point arithmetic on twisted Edwards curves, keeping X, Y, Z and T in the Montgomery form of
// the curve's context. Plain integers are converted on the way in by ed_point_new and
// ed_point_from_y, and on the way out by ed_normalise. Multiplication, normalisation and decoding
// first look for a fast table on the curve and otherwise use the generic code here. Each point
// owns its four integers but only borrows the curve, which must outlive it.
EdPoint *point_alloc(EdCurve *ec)
{
    EdPoint *P = mem_new_array<EdPoint>(1);
    P->X = fresh(ec->mc);
    P->Y = fresh(ec->mc);
    P->Z = fresh(ec->mc);
    P->T = fresh(ec->mc);
    P->ec = ec;
    return P;
}

void select_point(EdPoint *R, const EdPoint *P, unsigned cond)  // cond ? P : R
{
    mp_select_into(R->X, R->X, P->X, cond);
    mp_select_into(R->Y, R->Y, P->Y, cond);
    mp_select_into(R->Z, R->Z, P->Z, cond);
    mp_select_into(R->T, R->T, P->T, cond);
}

// Swaps coordinates only, so both points must belong to the same curve.
void cond_swap(EdPoint *P, EdPoint *Q, unsigned cond)
{
    mp_cond_swap(P->X, Q->X, cond);
    mp_cond_swap(P->Y, Q->Y, cond);
    mp_cond_swap(P->Z, Q->Z, cond);
    mp_cond_swap(P->T, Q->T, cond);
}

// Point (x, y) from Montgomery-form coordinates, with Z = 1 and T = xy.
EdPoint *point_from_mont(EdCurve *ec, mp_int *x, mp_int *y)
{
    // Takes ownership of x and y: they become the point's own X and Y, and the caller must not
    // free them.
    EdPoint *P = mem_new_array<EdPoint>(1);
    P->ec = ec;
    P->X = x;
    P->Y = y;
    P->Z = fresh(ec->mc);
    mp_copy_into(P->Z, mont_identity(ec->mc));
    P->T = fresh(ec->mc);
    mul(ec->mc, P->T, x, y);
    return P;
}

}  // namespace

EdPoint *ed_point_new(EdCurve *ec, const mp_int *x, const mp_int *y)
{
    return point_from_mont(ec, import(ec->mc, x), import(ec->mc, y));
}

EdPoint *ed_point_from_y(EdCurve *ec, const mp_int *yin, unsigned desired_x_parity)
{
    VT_ASSERT(ec->sc);
    // A fast table may leave from_y null, and decoding then continues with the generic square root
    // below.
    if (ec->fast && ec->fast->from_y)
        return ec->fast->from_y(ec, yin, desired_x_parity);
    mont_ctx *mc = ec->mc;
    mp_int *y = import(mc, yin);
    mp_int *y2 = fresh(mc), *num = fresh(mc), *den = fresh(mc);
    // x^2 = (y^2 - 1) / (d y^2 - a)
    sqr(mc, y2, y);
    sub(mc, num, y2, mont_identity(mc));
    mul(mc, den, y2, ec->d);
    sub(mc, den, den, ec->a);
    mp_int *deni = mont_invert(mc, den);
    mul(mc, num, num, deni);
    unsigned ok;
    mp_int *root = mp_modsqrt(ec->sc, num, &ok);
    mp_free(y2);
    mp_free(den);
    mp_free(deni);
    mp_free(num);
    mp_int *x = mont_export(mc, root);
    mp_free(root);
    // x = 0 has no root of the other parity: decoding it with the low bit set fails.
    unsigned zero = mp_eq_integer(x, 0);
    ok &= 1 ^ (zero & desired_x_parity & 1);
    if (!ok) {
        mp_free(x);
        mp_free(y);
        return nullptr;
    }
    // The other root is p - x. For x = 0 that would be p itself, which is not reduced, so it is
    // cleared to 0.
    mp_int *negx = mp_alloc(ec->p->nw);
    mp_sub_into(negx, ec->p, x);
    mp_cond_clear(negx, zero);
    // As p is odd, x and p - x differ in their low bit. With p = 13, x = 4 and parity 1 wanted,
    // the bits differ and 9 is taken.
    mp_select_into(x, x, negx, (mp_get_bit(x, 0) ^ desired_x_parity) & 1);
    mp_int *xm = import(mc, x);
    mp_free(x);
    mp_free(negx);
    // y passes to the new point here, which is why only the failing path frees it.
    return point_from_mont(ec, xm, y);
}

EdPoint *ed_point_identity(EdCurve *ec)
{
    // Only Y and Z are set: X and T must be zero, and rely on fresh for that.
    EdPoint *P = point_alloc(ec);
    mp_copy_into(P->Y, mont_identity(ec->mc));
    mp_copy_into(P->Z, mont_identity(ec->mc));
    return P;
}

EdPoint *ed_point_copy(const EdPoint *P)
{
    EdPoint *R = mem_new_array<EdPoint>(1);
    R->ec = P->ec;
    R->X = mp_copy(P->X);
    R->Y = mp_copy(P->Y);
    R->Z = mp_copy(P->Z);
    R->T = mp_copy(P->T);
    return R;
}

void ed_point_free(EdPoint *P)
{
    if (!P)
        return;
    mp_free(P->X);
    mp_free(P->Y);
    mp_free(P->Z);
    mp_free(P->T);
    mem_wipe_free(P, sizeof(*P));
}

// add-2008-hwcd: the unified formula, valid for doubling too.
EdPoint *ed_add(const EdPoint *P, const EdPoint *Q)
{
    EdCurve *ec = P->ec;
    VT_ASSERT(Q->ec == ec);
    mont_ctx *mc = ec->mc;
    EdPoint *R = point_alloc(ec);
    mp_int *t1 = fresh(mc), *t2 = fresh(mc), *t3 = fresh(mc), *t4 = fresh(mc), *t5 = fresh(mc),
           *u = fresh(mc);
    mul(mc, t1, P->X, Q->X);
    mul(mc, t2, P->Y, Q->Y);
    mul(mc, t3, P->T, Q->T);
    mul(mc, t3, t3, ec->d);
    mul(mc, t4, P->Z, Q->Z);
    // (X1 + Y1)(X2 + Y2) less both products leaves X1 Y2 + Y1 X2, at the price of one
    // multiplication instead of two.
    add(mc, t5, P->X, P->Y);
    add(mc, u, Q->X, Q->Y);
    mul(mc, t5, t5, u);
    sub(mc, t5, t5, t1);
    sub(mc, t5, t5, t2);
    // t6 = t4 - t3 (into u), t7 = t4 + t3 (into t4), t8 = t2 - a t1 (into t2)
    sub(mc, u, t4, t3);
    // t4 is overwritten only after u has taken t4 - t3; exchanging these two steps would spoil u.
    add(mc, t4, t4, t3);
    mul(mc, t1, t1, ec->a);
    sub(mc, t2, t2, t1);
    mul(mc, R->X, t5, u);
    mul(mc, R->Y, t4, t2);
    mul(mc, R->T, t5, t2);
    mul(mc, R->Z, u, t4);
    for (mp_int *v : {t1, t2, t3, t4, t5, u})
        mp_free(v);
    return R;
}

EdPoint *ed_multiply(const EdPoint *P, const mp_int *n)
{
    if (P->ec->fast)
        return P->ec->fast->multiply(P, n);
    // A ladder that keeps R1 = R0 + P. Every bit costs one addition and one doubling, whatever its
    // value. For n = 5, binary 101, the pair goes (P, 2P), (2P, 3P), (5P, 6P), and R0 is the
    // result.
    EdPoint *R0 = ed_point_copy(P), *R1 = ed_add(P, P);
    EdPoint *P2 = ed_point_copy(R1);
    unsigned leading = 1;
    for (size_t i = n->nw * BIGNUM_INT_BITS; i-- > 0;) {
        unsigned b = mp_get_bit(n, i);
        EdPoint *S = ed_add(R0, R1);
        cond_swap(R0, R1, b);
        EdPoint *D = ed_add(R0, R0);
        cond_swap(D, S, b);
        // Until the first 1 bit has been handled, the pair is put back to (P, 2P). The flag drops
        // only after that bit's step, so the top 1 bit itself yields P.
        select_point(D, P, leading);
        select_point(S, P2, leading);
        ed_point_free(R0);
        ed_point_free(R1);
        R0 = D;
        R1 = S;
        leading &= 1 ^ b;
    }
    // A zero scalar gives the neutral element.
    EdPoint *N = ed_point_identity(P->ec);
    select_point(R0, N, leading);
    ed_point_free(N);
    ed_point_free(R1);
    ed_point_free(P2);
    return R0;
}

unsigned ed_eq(const EdPoint *P, const EdPoint *Q)
{
    EdCurve *ec = P->ec;
    VT_ASSERT(Q->ec == ec);
    mont_ctx *mc = ec->mc;
    mp_int *a = fresh(mc), *b = fresh(mc);
    // Cross-multiplying compares X1/Z1 with X2/Z2 without inversions, so two points with different
    // Z can still be equal.
    mul(mc, a, P->X, Q->Z);
    mul(mc, b, Q->X, P->Z);
    unsigned eq = mp_cmp_eq(a, b);
    mul(mc, a, P->Y, Q->Z);
    mul(mc, b, Q->Y, P->Z);
    eq &= mp_cmp_eq(a, b);
    mp_free(a);
    mp_free(b);
    return eq;
}

// Rewrites P in place with Z = 1 and the same affine value. Either output pointer may be null;
// otherwise it receives a new plain integer for the caller to free.
void ed_normalise(EdPoint *P, mp_int **x, mp_int **y)
{
    if (P->ec->fast) {
        P->ec->fast->normalise(P, x, y);
        return;
    }
    mont_ctx *mc = P->ec->mc;
    mp_int *zi = mont_invert(mc, P->Z);
    mul(mc, P->X, P->X, zi);
    mul(mc, P->Y, P->Y, zi);
    mp_copy_into(P->Z, mont_identity(mc));
    mul(mc, P->T, P->X, P->Y);
    if (x)
        *x = mont_export(mc, P->X);
    if (y)
        *y = mont_export(mc, P->Y);
    mp_free(zi);
}
