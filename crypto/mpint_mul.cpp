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

// r (zeroed) = a*b truncated to r, a row per word of a; every loop bound depends on sizes only.
void schoolbook(mp_int *r, const mp_int *a, const mp_int *b)
{
    BignumInt *__restrict rw = r->w;
    const BignumInt *__restrict aw = a->w;
    const BignumInt *__restrict bw = b->w;
    const size_t rn = r->nw, bn = b->nw;
    for (size_t i = 0; i < a->nw && i < rn; i++) {
        BignumInt ai = aw[i];
        BignumInt carry = 0;
        size_t jmax = bn < rn - i ? bn : rn - i;
        BignumInt *__restrict row = rw + i;
        for (size_t j = 0; j < jmax; j++) {
            DWord t = static_cast<DWord>(ai) * bw[j] + row[j] + carry;
            row[j] = static_cast<BignumInt>(t);
            carry = static_cast<BignumInt>(t >> 64);
        }
        // Row i's words above i + b.nw are still zero.
        if (i + bn < rn)
            rw[i + bn] = carry;
    }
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
    if (n < KARATSUBA_THRESHOLD || av.nw == 0 || bv.nw == 0) {
        schoolbook(r, &av, &bv);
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
        mp_add_into(&sb, &b_lo, &b_hi);
        mul_core(&p, &sa, &sb, rest);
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
