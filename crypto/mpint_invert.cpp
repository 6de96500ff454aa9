// Modular inverses: a binary extended Euclid for odd moduli, and Newton's iteration modulo a
// power of two.
#include "crypto/mpint_internal.h"
#include "utils/fatal.h"

using namespace mpi;

// Runs a fixed 128 steps per word (u*v halves at least once a step, so u reaches 0 and v holds
// the gcd), records each step's two decisions, then replays them backwards keeping (P, Q) with
// gcd = P*u_i + Q*v_i (mod m); at step 0, P*x = gcd (mod m).
mp_int *mp_invert(const mp_int *x, const mp_int *m)
{
    size_t w = x->nw > m->nw ? x->nw : m->nw;
    size_t steps = 128 * w;
    mp_int *u = mp_alloc(w), *v = mp_alloc(w);
    mp_copy_into(u, x);
    mp_copy_into(v, m);
    mp_int *record = mp_alloc((2 * steps + BIGNUM_INT_BITS - 1) / BIGNUM_INT_BITS);

    for (size_t i = 0; i < steps; i++) {
        unsigned s = static_cast<unsigned>(u->w[0] & v->w[0] & 1);
        unsigned t = s & mp_cmp_hs(v, u);
        mp_cond_swap(u, v, t);
        mp_cond_sub_into(u, u, v, s);
        mp_rshift_fixed_into(u, u, 1);
        mp_set_bit(record, 2 * i, s);
        mp_set_bit(record, 2 * i + 1, t);
    }

    size_t cw = m->nw + 1;
    mp_int *p = mp_alloc(cw), *q = mp_alloc(cw);
    q->w[0] = 1;
    for (size_t i = steps; i-- > 0;) {
        unsigned s = mp_get_bit(record, 2 * i);
        unsigned t = mp_get_bit(record, 2 * i + 1);
        // p = p / 2 mod m (m is odd, so p + m is even when p is odd)
        mp_cond_add_into(p, p, m, static_cast<unsigned>(p->w[0] & 1));
        mp_rshift_fixed_into(p, p, 1);
        // q = q - s*p mod m
        unsigned borrow = s & (1 ^ mp_cmp_hs(q, p));
        mp_cond_sub_into(q, q, p, s);
        mp_cond_add_into(q, q, m, borrow);
        mp_cond_swap(p, q, t);
    }

    mp_int *r = mp_alloc(m->nw);
    mp_copy_into(r, p);
    mp_free(u);
    mp_free(v);
    mp_free(record);
    mp_free(p);
    mp_free(q);
    return r;
}

mp_int *mp_invert_mod_2to(const mp_int *x, size_t p)
{
    VT_ASSERT(x->nw > 0);
    MP_CHECK(x->w[0] & 1);
    VT_ASSERT(p > 0);
    size_t rw = (p + BIGNUM_INT_BITS - 1) / BIGNUM_INT_BITS;
    mp_int *r = mp_alloc(rw);
    r->w[0] = 1;  // right modulo 2
    mp_int *t = mp_alloc(rw);
    mp_int *two = mp_from_word(2);
    // r <- r*(2 - x*r): right modulo 2^f becomes right modulo 2^(2f). Only the low words that
    // the new precision needs take part.
    for (size_t f = 1; f < p; f *= 2) {
        size_t bits = 2 * f < p ? 2 * f : p;
        size_t words = (bits + BIGNUM_INT_BITS - 1) / BIGNUM_INT_BITS;
        mp_int rv = view(r, 0, words);
        mp_int tv = view(t, 0, words);
        mp_int xv = view(x, 0, x->nw < words ? x->nw : words);
        mp_mul_into(&tv, &xv, &rv);
        mp_sub_into(&tv, two, &tv);
        mp_mul_into(&rv, &rv, &tv);
    }
    mp_reduce_mod_2to(r, p);
    mp_free(t);
    mp_free(two);
    return r;
}
