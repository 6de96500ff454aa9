// Multiplication: schoolbook below the Karatsuba threshold, Karatsuba from it, both able to
// produce a truncated product.
#include <cstring>

#include "crypto/mpint_internal.h"
#include "utils/fatal.h"
#include "utils/memory.h"

using namespace mpi;

namespace {

constexpr size_t KARATSUBA_THRESHOLD = 24;

inline size_t min_size(size_t a, size_t b)
{
    return a < b ? a : b;
}

// The products are summed a column of r at a time (every word pair whose indices add up to the
// column's index), which keeps the carries in registers. Every loop bound depends on sizes only.

// r = a*b truncated to r; words of r beyond the product are zero.
void schoolbook(mp_int *r, const mp_int *a, const mp_int *b)
{
    const size_t an = a->nw, bn = b->nw;
    Acc s{0, 0};
    for (size_t k = 0; k < r->nw; k++) {
        size_t lo = k >= bn ? k - bn + 1 : 0;
        size_t hi = k < an ? k + 1 : an;
        if (lo < hi)
            acc_dot(s, a->w + lo, b->w + (k - lo), hi - lo);
        r->w[k] = acc_take(s);
    }
}

// The same for n-word inputs and a 2n-word target, with the loops unrolled for a size fixed
// at compile time.
template <size_t N>
void schoolbook_fixed(BignumInt *r, const BignumInt *a, const BignumInt *b)
{
    Acc s{0, 0};
#pragma GCC unroll 128
    for (size_t k = 0; k < 2 * N - 1; k++) {
        size_t lo = k >= N ? k - N + 1 : 0;
        size_t hi = k < N ? k + 1 : N;
#pragma GCC unroll 64
        for (size_t j = lo; j < hi; j++)
            acc_mul(s, a[j], b[k - j]);
        r[k] = acc_take(s);
    }
    r[2 * N - 1] = acc_take(s);
}

// r (at least 2*a.nw words) = a*a; words beyond the square are zero.
void schoolbook_square(mp_int *r, const mp_int *a)
{
    const size_t n = a->nw;
    Acc s{0, 0};
    for (size_t k = 0; k + 1 < 2 * n; k++) {
        square_column(s, a->w, n, k);
        r->w[k] = acc_take(s);
    }
    r->w[2 * n - 1] = acc_take(s);
    for (size_t k = 2 * n; k < r->nw; k++)
        r->w[k] = 0;
}

// The Karatsuba pieces of the common key sizes (16 words, from 1024 to 4096 bits) have their
// own unrolled code, and so have the 12- to 14-word pieces that division's products at those
// sizes split into; the choice depends on sizes only.
void base_product(mp_int *r, const mp_int *a, const mp_int *b, bool square)
{
    if (a->nw == 16 && b->nw == 16 && r->nw >= 32) {
        if (square)
            schoolbook_square_fixed<16>(r->w, a->w);
        else
            schoolbook_fixed<16>(r->w, a->w, b->w);
        return;
    }
    if (!square && a->nw == b->nw && r->nw >= 2 * a->nw) {
        switch (a->nw) {
        case 12:
            return schoolbook_fixed<12>(r->w, a->w, b->w);
        case 13:
            return schoolbook_fixed<13>(r->w, a->w, b->w);
        case 14:
            return schoolbook_fixed<14>(r->w, a->w, b->w);
        default:
            break;
        }
    }
    if (square)
        schoolbook_square(r, a);
    else
        schoolbook(r, a, b);
}

}  // namespace

size_t mp_mul_scratchspace_unary(size_t inlen)
{
    return 6 * inlen;
}

void mpi::mul_core(mp_int *r, const mp_int *a, const mp_int *b, mp_int scratch)
{
    size_t inlen = min_size(r->nw, a->nw > b->nw ? a->nw : b->nw);
    VT_ASSERT(scratch.nw >= mp_mul_scratchspace_unary(inlen));
    std::memset(r->w, 0, r->nw * sizeof(BignumInt));
    const size_t n = inlen;
    mp_int av = view(a, 0, min_size(a->nw, n));
    mp_int bv = view(b, 0, min_size(b->nw, n));
    // Squaring is chosen by the operands' addresses and sizes, never by their values.
    const bool square = av.w == bv.w && av.nw == bv.nw && r->nw >= 2 * av.nw;
    if (n < KARATSUBA_THRESHOLD || av.nw == 0 || bv.nw == 0) {
        if (av.nw == 0 || bv.nw == 0)
            return;
        base_product(r, &av, &bv, square);
        return;
    }

    size_t h = n / 2, l = n - h;
    mp_int a_lo = view(&av, 0, min_size(av.nw, l));
    mp_int a_hi = view(&av, a_lo.nw, av.nw - a_lo.nw);
    mp_int b_lo = view(&bv, 0, min_size(bv.nw, l));
    mp_int b_hi = view(&bv, b_lo.nw, bv.nw - b_lo.nw);

    mp_int r_lo = view(r, 0, min_size(2 * l, r->nw));
    mul_core(&r_lo, &a_lo, &b_lo, scratch);
    mp_int r_hi = view(r, r_lo.nw, 0);
    if (r->nw > 2 * l) {
        r_hi = view(r, 2 * l, min_size(2 * h, r->nw - 2 * l));
        mul_core(&r_hi, &a_hi, &b_hi, scratch);
    }

    if (r->nw >= 2 * n) {
        // Middle term (a_lo + a_hi)(b_lo + b_hi) - a_lo b_lo - a_hi b_hi.
        mp_int sa = view(&scratch, 0, l + 1);
        mp_int sb = view(&scratch, l + 1, l + 1);
        mp_int p = view(&scratch, 2 * l + 2, 2 * l + 2);
        mp_int rest = view(&scratch, 4 * l + 4, scratch.nw - (4 * l + 4));
        mp_add_into(&sa, &a_lo, &a_hi);
        if (square) {
            mul_core(&p, &sa, &sa, rest);
        } else {
            mp_add_into(&sb, &b_lo, &b_hi);
            mul_core(&p, &sa, &sb, rest);
        }
        mp_sub_into(&p, &p, &r_lo);
        mp_sub_into(&p, &p, &r_hi);
        add_at(r, l, &p);
    } else {
        // Truncated product: the cross terms, each only as far as r reaches.
        size_t rem = r->nw - l;
        mp_int t = view(&scratch, 0, rem);
        mp_int rest = view(&scratch, rem, scratch.nw - rem);
        mul_core(&t, &a_lo, &b_hi, rest);
        add_at(r, l, &t);
        mul_core(&t, &a_hi, &b_lo, rest);
        add_at(r, l, &t);
    }
}

void mp_mul_into(mp_int *r, const mp_int *a, const mp_int *b)
{
    size_t inlen = a->nw > b->nw ? a->nw : b->nw;
    size_t scratch_words = mp_mul_scratchspace_unary(inlen) + r->nw;
    mp_int *scratch = mp_alloc(scratch_words);
    // The product goes into scratch first, so r may be a or b.
    mp_int out = view(scratch, 0, r->nw);
    mul_core(&out, a, b, view(scratch, r->nw, scratch_words - r->nw));
    std::memcpy(r->w, out.w, r->nw * sizeof(BignumInt));
    mp_free(scratch);
}

mp_int *mp_mul(const mp_int *a, const mp_int *b)
{
    mp_int *r = mp_alloc(a->nw + b->nw);
    mp_mul_into(r, a, b);
    return r;
}

void mp_mul_integer_into(mp_int *r, const mp_int *a, uint16_t n)
{
    BignumInt carry = 0;
    for (size_t i = 0; i < r->nw; i++) {
        DWord t = static_cast<DWord>(word(a, i)) * n + carry;
        r->w[i] = static_cast<BignumInt>(t);
        carry = static_cast<BignumInt>(t >> 64);
    }
    MP_CHECK(!carry);
}
