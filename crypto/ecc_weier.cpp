// Short Weierstrass curves in Jacobian coordinates, and the curve records shared with the
// twisted Edwards curves.
#include <initializer_list>
#include "crypto/ecc.h"
#include "crypto/ecc_fast.h"
#include "crypto/ecc_field.h"
#include "utils/fatal.h"
#include "utils/memory.h"

using namespace ecf;

namespace {

// Does point arithmetic on short Weierstrass curves, with points kept as (X, Y, Z) for x = X/Z^2
// and y = Y/Z^3, residues in Montgomery form and Z = 0 marking the identity. Addition and doubling
// build a slope as a fraction and share one tail that turns it into a point, so inversion waits
// until a point is normalised. The complete addition copes with equal and identity inputs; the
// cheaper distinct one leaves those to its caller. Edwards curve records come from the same
// constructor. Points borrow their curve, while a curve owns its numbers and contexts.
WeierCurve *curve_new_common(const mp_int *p, const mp_int *c1, const mp_int *c2,
                             const mp_int *nonsquare)
{
    WeierCurve *wc = mem_new_array<WeierCurve>(1);
    wc->p = mp_copy(p);
    wc->mc = mont_ctx_new(p);
    wc->a = import(wc->mc, c1);
    wc->b = import(wc->mc, c2);
    wc->sc = nonsquare ? modsqrt_ctx_new(p, nonsquare) : nullptr;
    wc->fast = nullptr;
    return wc;
}

WeierPoint *point_alloc(WeierCurve *wc)
{
    WeierPoint *P = mem_new_array<WeierPoint>(1);
    P->X = fresh(wc->mc);
    P->Y = fresh(wc->mc);
    P->Z = fresh(wc->mc);
    P->wc = wc;
    return P;
}

// The common tail of addition and doubling (see the header comment of weier_add_any).
WeierPoint *add_tail(WeierCurve *wc, const mp_int *lambda_n, const mp_int *lambda_d,
                     const mp_int *U1, const mp_int *U2, const mp_int *S1, const mp_int *Zp)
{
    // The slope is lambda_n / (Zp lambda_d), and multiplying through by the denominators avoids
    // dividing. A zero lambda_d makes Z3 zero, the identity, which is the right answer for P +
    // (-P).
    mont_ctx *mc = wc->mc;
    WeierPoint *R = point_alloc(wc);
    mp_int *ld2 = fresh(mc), *ld3 = fresh(mc), *t = fresh(mc), *u = fresh(mc);
    sqr(mc, ld2, lambda_d);
    mul(mc, ld3, ld2, lambda_d);
    // X3 = ln^2 - ld^2 (U1 + U2)
    add(mc, t, U1, U2);
    mul(mc, t, t, ld2);
    sqr(mc, R->X, lambda_n);
    sub(mc, R->X, R->X, t);
    // Y3 = ln (ld^2 U1 - X3) - ld^3 S1
    mul(mc, t, ld2, U1);
    sub(mc, t, t, R->X);
    mul(mc, t, t, lambda_n);
    mul(mc, u, ld3, S1);
    sub(mc, R->Y, t, u);
    // Z3 = Zp ld
    mul(mc, R->Z, Zp, lambda_d);
    mp_free(ld2);
    mp_free(ld3);
    mp_free(t);
    mp_free(u);
    return R;
}

// Two points brought over the common denominator Zp = Z1 Z2: U1 and U2 are the x numerators, S1
// and S2 the y numerators, ln and ld the differences that form the chord's slope. add_prep
// allocates all the numbers and add_prep_free releases them.
struct AddPrep {
    mp_int *U1, *U2, *S1, *S2, *Zp, *ln, *ld;
};

void add_prep(const WeierPoint *P, const WeierPoint *Q, AddPrep *a)
{
    mont_ctx *mc = P->wc->mc;
    mp_int *Z1s = fresh(mc), *Z2s = fresh(mc);
    a->U1 = fresh(mc);
    a->U2 = fresh(mc);
    a->S1 = fresh(mc);
    a->S2 = fresh(mc);
    a->Zp = fresh(mc);
    a->ln = fresh(mc);
    a->ld = fresh(mc);
    sqr(mc, Z1s, P->Z);
    sqr(mc, Z2s, Q->Z);
    // x1 = X1/Z1^2 = X1 Z2^2 / Zp^2, so U1 and U2 can be compared directly, and likewise S1 and S2
    // over Zp^3.
    mul(mc, a->U1, P->X, Z2s);
    mul(mc, a->U2, Q->X, Z1s);
    mul(mc, a->S1, P->Y, Z2s);
    mul(mc, a->S1, a->S1, Q->Z);
    mul(mc, a->S2, Q->Y, Z1s);
    mul(mc, a->S2, a->S2, P->Z);
    mul(mc, a->Zp, P->Z, Q->Z);
    sub(mc, a->ld, a->U2, a->U1);
    sub(mc, a->ln, a->S2, a->S1);
    mp_free(Z1s);
    mp_free(Z2s);
}

void add_prep_free(AddPrep *a)
{
    for (mp_int *x : {a->U1, a->U2, a->S1, a->S2, a->Zp, a->ln, a->ld})
        mp_free(x);
}

void select_point(WeierPoint *R, const WeierPoint *P, unsigned cond)  // cond ? P : R
{
    mp_select_into(R->X, R->X, P->X, cond);
    mp_select_into(R->Y, R->Y, P->Y, cond);
    mp_select_into(R->Z, R->Z, P->Z, cond);
}

// Gives the identity a single form, (0, 0, 0), as weier_point_identity has it; the addition
// formulas can leave nonzero X and Y beside Z = 0. Other points pass unchanged.
void canonicalise_infinity(WeierPoint *R)
{
    unsigned inf = mp_eq_integer(R->Z, 0);
    mp_cond_clear(R->X, inf);
    mp_cond_clear(R->Y, inf);
}

void cond_swap(WeierPoint *P, WeierPoint *Q, unsigned cond)
{
    mp_cond_swap(P->X, Q->X, cond);
    mp_cond_swap(P->Y, Q->Y, cond);
    mp_cond_swap(P->Z, Q->Z, cond);
}

}  // namespace

WeierCurve *weier_curve_new(const mp_int *p, const mp_int *a, const mp_int *b,
                            const mp_int *nonsquare)
{
    return curve_new_common(p, a, b, nonsquare);
}

void weier_curve_free(WeierCurve *wc)
{
    if (!wc)
        return;
    mp_free(wc->p);
    mp_free(wc->a);
    mp_free(wc->b);
    mont_ctx_free(wc->mc);
    modsqrt_ctx_free(wc->sc);
    mem_wipe_free(wc, sizeof(*wc));
}

EdCurve *ed_curve_new(const mp_int *p, const mp_int *d, const mp_int *a, const mp_int *nonsquare)
{
    static_assert(sizeof(EdCurve) == sizeof(WeierCurve));
    // The two coefficient slots carry d and then a here, so wc->a holds d and wc->b holds a when
    // they move into the Edwards record.
    WeierCurve *wc = curve_new_common(p, d, a, nonsquare);
    EdCurve *ec = mem_new_array<EdCurve>(1);
    *ec = EdCurve{wc->p, wc->mc, wc->sc, wc->a, wc->b, nullptr};
    // Only the shell is released: its numbers and contexts now belong to ec, and weier_curve_free
    // would free them under it.
    mem_wipe_free(wc, sizeof(*wc));
    return ec;
}

void ed_curve_free(EdCurve *ec)
{
    if (!ec)
        return;
    mp_free(ec->p);
    mp_free(ec->d);
    mp_free(ec->a);
    mont_ctx_free(ec->mc);
    modsqrt_ctx_free(ec->sc);
    mem_wipe_free(ec, sizeof(*ec));
}

WeierPoint *weier_point_new(WeierCurve *wc, const mp_int *x, const mp_int *y)
{
    WeierPoint *P = mem_new_array<WeierPoint>(1);
    P->wc = wc;
    P->X = import(wc->mc, x);
    P->Y = import(wc->mc, y);
    P->Z = fresh(wc->mc);
    mp_copy_into(P->Z, mont_identity(wc->mc));
    return P;
}

WeierPoint *weier_point_from_x(WeierCurve *wc, const mp_int *xin, unsigned desired_y_parity)
{
    // The square-root context exists only for a curve that was made with a nonsquare.
    VT_ASSERT(wc->sc);
    mont_ctx *mc = wc->mc;
    mp_int *x = import(mc, xin);
    mp_int *rhs = fresh(mc);
    // x^3 + a x + b = (x^2 + a) x + b
    sqr(mc, rhs, x);
    add(mc, rhs, rhs, wc->a);
    mul(mc, rhs, rhs, x);
    add(mc, rhs, rhs, wc->b);
    unsigned ok;
    mp_int *root = mp_modsqrt(wc->sc, rhs, &ok);
    mp_free(rhs);
    if (!ok) {
        mp_free(x);
        mp_free(root);
        return nullptr;
    }
    // Parity is a property of the plain residue, not of its Montgomery form, so the root is
    // converted before its low bit is read.
    mp_int *y = mont_export(mc, root);
    mp_int *negy = mp_alloc(wc->p->nw);
    mp_sub_into(negy, wc->p, y);
    mp_cond_clear(negy, mp_eq_integer(y, 0));  // p - 0 is 0, not p
    // p is odd, so a nonzero y and p - y differ in parity and one of them fits. With p = 23, y = 7
    // and a wanted parity of 0, flip is 1 and y becomes 16.
    unsigned flip = (mp_get_bit(y, 0) ^ desired_y_parity) & 1;
    mp_select_into(y, y, negy, flip);
    WeierPoint *P = mem_new_array<WeierPoint>(1);
    P->wc = wc;
    // x passes to the point here, so only the failure path frees it.
    P->X = x;
    P->Y = import(mc, y);
    P->Z = fresh(mc);
    mp_copy_into(P->Z, mont_identity(mc));
    mp_free(y);
    mp_free(negy);
    mp_free(root);
    return P;
}

WeierPoint *weier_point_identity(WeierCurve *wc)
{
    // Relies on fresh numbers being zero, since Z = 0 is what makes this the identity.
    return point_alloc(wc);
}

WeierPoint *weier_point_copy(const WeierPoint *P)
{
    WeierPoint *R = mem_new_array<WeierPoint>(1);
    R->wc = P->wc;
    R->X = mp_copy(P->X);
    R->Y = mp_copy(P->Y);
    R->Z = mp_copy(P->Z);
    return R;
}

void weier_point_free(WeierPoint *P)
{
    if (!P)
        return;
    mp_free(P->X);
    mp_free(P->Y);
    mp_free(P->Z);
    mem_wipe_free(P, sizeof(*P));
}

// Callers must rule out equal and identity inputs. Equal points make ln and ld both 0, which
// yields Z = 0 instead of the double, and an identity input makes Zp, and with it the result's Z,
// 0. Opposite points correctly give the identity.
WeierPoint *weier_add_distinct(const WeierPoint *P, const WeierPoint *Q)
{
    WeierCurve *wc = P->wc;
    VT_ASSERT(Q->wc == wc);
    AddPrep a;
    add_prep(P, Q, &a);
    WeierPoint *R = add_tail(wc, a.ln, a.ld, a.U1, a.U2, a.S1, a.Zp);
    add_prep_free(&a);
    return R;
}

WeierPoint *weier_double(const WeierPoint *P)
{
    WeierCurve *wc = P->wc;
    mont_ctx *mc = wc->mc;
    mp_int *ln = fresh(mc), *ld = fresh(mc), *t = fresh(mc);
    // ln = 3 X^2 + a Z^4, ld = 2 Y
    sqr(mc, t, P->X);
    add(mc, ln, t, t);
    add(mc, ln, ln, t);
    sqr(mc, t, P->Z);
    sqr(mc, t, t);
    mul(mc, t, t, wc->a);
    add(mc, ln, ln, t);
    add(mc, ld, P->Y, P->Y);
    // Passing X as both U1 and U2, and Y as S1, gives the tangent case: X3 = ln^2 - 2 X ld^2 and
    // Z3 = 2 Y Z.
    WeierPoint *R = add_tail(wc, ln, ld, P->X, P->X, P->Y, P->Z);
    mp_free(ln);
    mp_free(ld);
    mp_free(t);
    return R;
}

// Computes the chord and the tangent each time and picks between them by mask, so the generic path
// does not branch on the points' values.
WeierPoint *weier_add_any(const WeierPoint *P, const WeierPoint *Q)
{
    WeierCurve *wc = P->wc;
    VT_ASSERT(Q->wc == wc);
    if (wc->fast)
        return wc->fast->add(P, Q);
    mont_ctx *mc = wc->mc;
    AddPrep a;
    add_prep(P, Q, &a);
    // The tangent in the same scaled coordinates, for P = Q: 3 U1^2 + a Zp^4 over 2 S1.
    mp_int *tn = fresh(mc), *td = fresh(mc), *t = fresh(mc);
    sqr(mc, t, a.U1);
    add(mc, tn, t, t);
    add(mc, tn, tn, t);
    sqr(mc, t, a.Zp);
    sqr(mc, t, t);
    mul(mc, t, t, wc->a);
    add(mc, tn, tn, t);
    add(mc, td, a.S1, a.S1);
    // Both differences at zero mean P = Q. If only ld is zero the points are opposite, and the
    // chord already leads to Z = 0.
    unsigned same = mp_eq_integer(a.ld, 0) & mp_eq_integer(a.ln, 0);
    mp_select_into(a.ln, a.ln, tn, same);
    mp_select_into(a.ld, a.ld, td, same);
    WeierPoint *R = add_tail(wc, a.ln, a.ld, a.U1, a.U2, a.S1, a.Zp);
    // An identity operand has zeroed Zp and spoilt the sum, so the other operand replaces it. If
    // both are the identity, R ends as a copy of P, still the identity.
    select_point(R, Q, weier_is_identity(P));
    select_point(R, P, weier_is_identity(Q));
    canonicalise_infinity(R);
    mp_free(tn);
    mp_free(td);
    mp_free(t);
    add_prep_free(&a);
    return R;
}

WeierPoint *weier_multiply(const WeierPoint *P, const mp_int *n)
{
    if (P->wc->fast)
        return P->wc->fast->multiply(P, n);
    WeierPoint *R0 = weier_point_copy(P), *R1 = weier_double(P);
    WeierPoint *P2 = weier_point_copy(R1);
    unsigned leading = 1;
    for (size_t i = n->nw * BIGNUM_INT_BITS; i-- > 0;) {
        unsigned b = mp_get_bit(n, i);
        // R1 - R0 = P throughout, so for a P other than the identity the two inputs differ, as
        // weier_add_distinct requires. For n = 6 (binary 110) the pair runs (P, 2P), (3P, 4P),
        // (6P, 7P).
        WeierPoint *S = weier_add_distinct(R0, R1);
        cond_swap(R0, R1, b);
        WeierPoint *D = weier_double(R0);
        cond_swap(D, S, b);
        // While leading is set the computed pair is discarded for (P, 2P). The flag drops only
        // after the top 1 bit has been through this selection, so that bit itself yields (P, 2P).
        select_point(D, P, leading);
        select_point(S, P2, leading);
        weier_point_free(R0);
        weier_point_free(R1);
        R0 = D;
        R1 = S;
        leading &= 1 ^ b;
    }
    // A zero scalar gives the point at infinity, not P.
    mp_cond_clear(R0->Z, leading);
    canonicalise_infinity(R0);
    weier_point_free(R1);
    weier_point_free(P2);
    return R0;
}

unsigned weier_is_identity(const WeierPoint *P)
{
    return mp_eq_integer(P->Z, 0);
}

// Rewrites P in place to Z = 1. The numbers stored through x and y are new ones that the caller
// frees, and either pointer may be null.
void weier_normalise(WeierPoint *P, mp_int **x, mp_int **y)
{
    if (P->wc->fast) {
        P->wc->fast->normalise(P, x, y);
        return;
    }
    mont_ctx *mc = P->wc->mc;
    mp_int *zi = mont_invert(mc, P->Z);
    mp_int *zi2 = fresh(mc), *zi3 = fresh(mc);
    sqr(mc, zi2, zi);
    mul(mc, zi3, zi2, zi);
    mul(mc, P->X, P->X, zi2);
    mul(mc, P->Y, P->Y, zi3);
    // Multiplying, rather than storing one, keeps a Z of 0 at 0, so weier_is_identity still works
    // after normalising; ecdsa_verify depends on that.
    mul(mc, P->Z, P->Z, zi);
    if (x)
        *x = mont_export(mc, P->X);
    if (y)
        *y = mont_export(mc, P->Y);
    mp_free(zi);
    mp_free(zi2);
    mp_free(zi3);
}

// Tests the curve equation multiplied through by Z^6, which needs no inversion. The identity (0,
// 0, 0) passes as 0 = 0, so a caller that must refuse it has to ask weier_is_identity as well.
unsigned weier_on_curve(const WeierPoint *P)
{
    WeierCurve *wc = P->wc;
    mont_ctx *mc = wc->mc;
    mp_int *lhs = fresh(mc), *rhs = fresh(mc), *z2 = fresh(mc), *z4 = fresh(mc), *t = fresh(mc);
    sqr(mc, lhs, P->Y);
    sqr(mc, z2, P->Z);
    sqr(mc, z4, z2);
    // X^3 + a X Z^4 + b Z^6
    sqr(mc, rhs, P->X);
    mul(mc, rhs, rhs, P->X);
    mul(mc, t, P->X, z4);
    mul(mc, t, t, wc->a);
    add(mc, rhs, rhs, t);
    mul(mc, t, z4, z2);
    mul(mc, t, t, wc->b);
    add(mc, rhs, rhs, t);
    unsigned ok = mp_cmp_eq(lhs, rhs);
    for (mp_int *v : {lhs, rhs, z2, z4, t})
        mp_free(v);
    return ok;
}
