// Helpers shared by the mp_int sources: constant-time word masks, views, scratch.
#pragma once

#include "crypto/mpint.h"

namespace mpi {

using DWord = unsigned __int128;

// 1 when x is non-zero, without a branch.
inline BignumInt nonzero(BignumInt x)
{
    return (x | (0 - x)) >> (BIGNUM_INT_BITS - 1);
}
inline BignumInt is_zero(BignumInt x)
{
    return 1 ^ nonzero(x);
}
inline BignumInt eq(BignumInt a, BignumInt b)
{
    return is_zero(a ^ b);
}
// 1 when a < b (both below 2^63 in the size_t uses; general for words via the borrow).
inline BignumInt lt(BignumInt a, BignumInt b)
{
    DWord d = static_cast<DWord>(a) - b;
    return static_cast<BignumInt>(d >> 64) & 1;
}
// 0 or 1 to all zeros or all ones.
inline BignumInt mask(BignumInt bit)
{
    return 0 - bit;
}
inline BignumInt sel(BignumInt m, BignumInt a, BignumInt b)  // m ? b : a
{
    return a ^ ((a ^ b) & m);
}

inline BignumInt word(const mp_int *x, size_t i)
{
    return i < x->nw ? x->w[i] : 0;
}

// A window onto words of another integer; never freed.
inline mp_int view(const mp_int *x, size_t start, size_t len)
{
    return mp_int{len, x->w + start};
}
inline mp_int view_words(BignumInt *w, size_t len)
{
    return mp_int{len, w};
}

// A constant-time consistency check: the condition is computed without a branch and only the
// stop itself is a branch (taken never, when the code is right).
void check(BignumInt ok, const char *text);
#define MP_CHECK(cond) ::mpi::check(static_cast<BignumInt>(cond), #cond)

// The multiplication core: r = a*b truncated to r, with scratch of at least
// mp_mul_scratchspace_unary(max(a.nw, b.nw)) words. r must not overlap a, b or scratch.
void mul_core(mp_int *r, const mp_int *a, const mp_int *b, mp_int scratch);

// Adds x into r starting at word offset off, carrying to the end of r; returns the carry out.
BignumInt add_at(mp_int *r, size_t off, const mp_int *x);

}  // namespace mpi
