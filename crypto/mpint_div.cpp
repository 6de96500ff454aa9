// Division with remainder by a Newton-Raphson reciprocal, and the modular operations on it.
//
// With g = 64*max(0, n.nw + d.nw - 2) and K = g + 191, X approximates 2^K / d from below; the
// quotient estimate floor(n*X / 2^K) is then at most one short, and two masked corrections fix
// it. Every loop, product size and the number of Newton rounds depend on n.nw and d.nw only.
#include "crypto/mpint_internal.h"
#include "utils/fatal.h"
#include "utils/memory.h"

using namespace mpi;

namespace {

// About 2^94 / t for t in [2^31, 2^32), from below, accurate to far more than 20 bits: a
// linear first guess of 1/F (F = t / 2^32, error at most 1/17) and four Newton steps in fixed
// point with 60 fractional bits.
BignumInt reciprocal_head(BignumInt t)
{
    const BignumInt c1 = static_cast<BignumInt>((static_cast<DWord>(48) << 60) / 17);
    const BignumInt c2 = static_cast<BignumInt>((static_cast<DWord>(32) << 60) / 17);
    BignumInt y = c1 - static_cast<BignumInt>((static_cast<DWord>(c2) * t) >> 32);
    for (int i = 0; i < 4; i++) {
        BignumInt fy = static_cast<BignumInt>((static_cast<DWord>(t) * y) >> 32);
        BignumInt e = (static_cast<BignumInt>(1) << 61) - fy;
        y = static_cast<BignumInt>((static_cast<DWord>(y) * e) >> 60);
    }
    return y << 2;
}

}  // namespace

void mp_divmod_into(const mp_int *n, const mp_int *d, mp_int *q, mp_int *r)
{
    MP_CHECK(!mp_eq_integer(d, 0));
    const size_t nn = n->nw, dn = d->nw;

    // The top non-zero word of d, the word below it and the index of the former.
    BignumInt hi = 0, lo = 0, b = 0;
    for (size_t i = 0; i < dn; i++) {
        BignumInt m = mask(nonzero(d->w[i]));
        hi = sel(m, hi, d->w[i]);
        lo = sel(m, lo, i ? d->w[i - 1] : 0);
        b = sel(m, b, i);
    }
    // Normalise the head so its top bit is set, counting the shift s.
    BignumInt s = 0;
    for (unsigned k = 32; k > 0; k >>= 1) {
        BignumInt m = mask(is_zero(hi >> (BIGNUM_INT_BITS - k)));
        hi = sel(m, hi, (hi << k) | (lo >> (BIGNUM_INT_BITS - k)));
        lo = sel(m, lo, lo << k);
        s += k & m;
    }
    // d ~ t * 2^(64b + 32 - s), so 2^K / d ~ v * 2^(64(g/64 + 1 - b) + s + 1).
    BignumInt v = reciprocal_head(hi >> 32);
    BignumInt xlo = v << 1, xhi = v >> 63;
    for (unsigned k = 0; k < 6; k++) {
        unsigned sh = 1u << k;
        BignumInt m = mask((s >> k) & 1);
        BignumInt nhi = (xhi << sh) | (xlo >> (BIGNUM_INT_BITS - sh));
        xhi = sel(m, xhi, nhi);
        xlo = sel(m, xlo, xlo << sh);
    }
    const size_t gw = nn + dn - 2;  // g / 64; nn, dn >= 1
    const size_t xw = gw + 4;
    mp_int *x = mp_alloc(xw);
    BignumInt pos = gw + 1 - b;
    for (size_t i = 0; i < xw; i++)
        x->w[i] = (xlo & mask(eq(i, pos))) | (xhi & mask(eq(i, pos + 1)));

    // Newton-Raphson: X <- X * (2^(K+1) - d*X) / 2^K; each round about doubles the correct bits.
    mp_int *two_k1 = mp_power_of_2(BIGNUM_INT_BITS * gw + 192);  // xw words
    mp_int *dx = mp_alloc(xw);
    mp_int *prod = mp_alloc(2 * xw);
    // One scratch area for every product below (the largest takes 6 words per input word).
    size_t widest = xw > nn ? xw : nn;
    if (dn > widest)
        widest = dn;
    mp_int *scratch = mp_alloc(mp_mul_scratchspace_unary(widest));
    for (size_t bits = 20; bits < BIGNUM_INT_BITS * nn + 4; bits = 2 * bits - 1) {
        mul_core(dx, d, x, *scratch);
        mp_sub_into(dx, two_k1, dx);
        mul_core(prod, x, dx, *scratch);
        mp_int top = view(prod, gw + 2, 2 * xw - (gw + 2));
        mp_rshift_fixed_into(x, &top, 63);
    }

    // Quotient estimate: the error of n*X / 2^K is below 1/16, so the estimate is one short only
    // when d divides n, and the remainder estimate (modulo 2^(64 d.nw)) is then d itself.
    mp_int *nx = mp_alloc(nn + xw);
    mul_core(nx, n, x, *scratch);
    mp_int *quotient = mp_alloc(nn);
    mp_int top = view(nx, gw + 2, nn + xw - (gw + 2));
    mp_rshift_fixed_into(quotient, &top, 63);
    mp_int *remainder = mp_alloc(dn);
    mul_core(remainder, quotient, d, *scratch);
    mp_sub_into(remainder, n, remainder);

    BignumInt count = 0;
    for (int round = 0; round < 2; round++) {
        unsigned c = mp_cmp_hs(remainder, d);
        mp_cond_sub_into(remainder, remainder, d, c);
        count += c;
    }
    mp_add_integer_into(quotient, quotient, count);
    MP_CHECK(!mp_cmp_hs(remainder, d));

    if (q)
        mp_copy_into(q, quotient);
    if (r)
        mp_copy_into(r, remainder);
    mp_free(scratch);
    mp_free(x);
    mp_free(two_k1);
    mp_free(dx);
    mp_free(prod);
    mp_free(nx);
    mp_free(quotient);
    mp_free(remainder);
}

mp_int *mp_mod(const mp_int *x, const mp_int *m)
{
    mp_int *r = mp_alloc(m->nw);
    mp_divmod_into(x, m, nullptr, r);
    return r;
}

mp_int *mp_modadd(const mp_int *a, const mp_int *b, const mp_int *m)
{
    mp_int *sum = mp_add(a, b);
    mp_int *r = mp_mod(sum, m);
    mp_free(sum);
    return r;
}

mp_int *mp_modmul(const mp_int *a, const mp_int *b, const mp_int *m)
{
    mp_int *prod = mp_mul(a, b);
    mp_int *r = mp_mod(prod, m);
    mp_free(prod);
    return r;
}
