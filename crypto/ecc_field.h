// Field helpers of the curve code: in-place arithmetic on Montgomery-form values of one
// mont_ctx, with every result already reduced below p. Targets may alias operands.
#pragma once

#include <initializer_list>

#include "crypto/mpint.h"

namespace ecf {

inline void add(mont_ctx *mc, mp_int *r, const mp_int *a, const mp_int *b)
{
    const mp_int *p = mont_modulus(mc);
    unsigned carry = mp_add_into(r, a, b);
    mp_cond_sub_into(r, r, p, carry | mp_cmp_hs(r, p));
}

inline void sub(mont_ctx *mc, mp_int *r, const mp_int *a, const mp_int *b)
{
    unsigned borrow = 1 ^ mp_cmp_hs(a, b);
    mp_sub_into(r, a, b);
    mp_cond_add_into(r, r, mont_modulus(mc), borrow);
}

inline void mul(mont_ctx *mc, mp_int *r, const mp_int *a, const mp_int *b)
{
    mont_mul_into(mc, r, a, b);
}

inline void sqr(mont_ctx *mc, mp_int *r, const mp_int *a)
{
    mont_mul_into(mc, r, a, a);
}

// A field element of the context's size.
inline mp_int *fresh(mont_ctx *mc)
{
    return mp_alloc(mont_modulus(mc)->nw);
}

// x imported from a plain integer (reduced modulo p first).
inline mp_int *import(mont_ctx *mc, const mp_int *x)
{
    mp_int *r = mp_mod(x, mont_modulus(mc));
    mp_int *m = mont_import(mc, r);
    mp_free(r);
    mp_int *out = fresh(mc);
    mp_copy_into(out, m);
    mp_free(m);
    return out;
}

// A small constant in Montgomery form.
inline mp_int *small(mont_ctx *mc, uint64_t n)
{
    mp_int *v = mp_from_word(n);
    mp_int *r = import(mc, v);
    mp_free(v);
    return r;
}

inline mp_int *export_plain(mont_ctx *mc, const mp_int *x)
{
    return mont_export(mc, x);
}

}  // namespace ecf
