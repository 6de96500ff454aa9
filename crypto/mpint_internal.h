// Helpers shared by the mp_int sources: constant-time word masks, views, scratch.
#pragma once

#include "crypto/mpint.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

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

// a + b + carry: returns the sum word and leaves the carry out (0 or 1) in carry. On x86-64
// the add-with-carry instruction itself; elsewhere separate word additions.
inline BignumInt add_word(BignumInt a, BignumInt b, BignumInt &carry)
{
#if defined(__x86_64__)
    unsigned long long t;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &t);
    return t;
#else
    BignumInt s = a + b;
    BignumInt c = s < a;
    BignumInt t = s + carry;
    carry = c | (t < s);
    return t;
#endif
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

// A 192-bit column accumulator for products summed column by column: every step is an
// add-with-carry chain, with no branch.
struct Acc {
    DWord lo;
    BignumInt hi;
};
inline void acc_mul(Acc &s, BignumInt a, BignumInt b)
{
    DWord p = static_cast<DWord>(a) * b;
    s.lo += p;
    s.hi += s.lo < p;
}
inline void acc_word(Acc &s, BignumInt w)
{
    s.lo += w;
    s.hi += s.lo < w;
}
// s += x[0]*y[0] + x[1]*y[-1] + ... over len terms.
__attribute__((always_inline)) inline void acc_dot(Acc &s, const BignumInt *x, const BignumInt *y,
                                                   size_t len)
{
    for (size_t j = 0; j < len; j++)
        acc_mul(s, x[j], *(y - j));
}
// Returns the low word and shifts the accumulator down by a word.
inline BignumInt acc_take(Acc &s)
{
    BignumInt r = static_cast<BignumInt>(s.lo);
    s.lo = (s.lo >> 64) | (static_cast<DWord>(s.hi) << 64);
    s.hi = 0;
    return r;
}

// Column k of a square: the products below the diagonal once, doubled, then the diagonal square.
__attribute__((always_inline)) inline void square_column(Acc &s, const BignumInt *a, size_t n, size_t k)
{
    size_t lo = k >= n ? k - n + 1 : 0;
    size_t mid = (k + 1) / 2;  // j < mid exactly when j < k - j
    Acc d{0, 0};
    if (lo < mid)
        acc_dot(d, a + lo, a + (k - lo), mid - lo);
    d.hi = (d.hi << 1) | static_cast<BignumInt>(d.lo >> 127);
    d.lo <<= 1;
    s.lo += d.lo;
    s.hi += d.hi + (s.lo < d.lo);
    if (!(k & 1))
        acc_mul(s, a[k / 2], a[k / 2]);
}

// r (2N words) = a*a for N words fixed at compile time, the loops unrolled.
template <size_t N>
void schoolbook_square_fixed(BignumInt *r, const BignumInt *a)
{
    Acc s{0, 0};
#pragma GCC unroll 128
    for (size_t k = 0; k < 2 * N - 1; k++) {
        size_t lo = k >= N ? k - N + 1 : 0;
        size_t mid = (k + 1) / 2;
        Acc d{0, 0};
#pragma GCC unroll 64
        for (size_t j = lo; j < mid; j++)
            acc_mul(d, a[j], a[k - j]);
        d.hi = (d.hi << 1) | static_cast<BignumInt>(d.lo >> 127);
        d.lo <<= 1;
        s.lo += d.lo;
        s.hi += d.hi + (s.lo < d.lo);
        if (!(k & 1))
            acc_mul(s, a[k / 2], a[k / 2]);
        r[k] = acc_take(s);
    }
    r[2 * N - 1] = acc_take(s);
}

// The multiplication core: r = a*b truncated to r, with scratch of at least
// mp_mul_scratchspace_unary(max(a.nw, b.nw)) words. r must not overlap a, b or scratch. When a
// and b are the same words and r holds the whole product, it squares.
void mul_core(mp_int *r, const mp_int *a, const mp_int *b, mp_int scratch);

// Adds x into r starting at word offset off, carrying to the end of r; returns the carry out.
BignumInt add_at(mp_int *r, size_t off, const mp_int *x);

}  // namespace mpi
