// Montgomery exponentiation in 52-bit limbs with the vector integer multiply-add.
//
// A value is L limbs of 52 bits in 64-bit lanes, four lanes a vector. The products are
// "almost" Montgomery products with R' = 2^(52 L) > 4m: for inputs below 2m the result
// (a*b + y*m) / R' is below 2m again, so no subtraction is needed between products; only the
// final value is reduced below m. Every loop depends on the limb count only.
#include "crypto/mpint_ifma.h"

#include <cstdint>
#include <cstring>

#include "crypto/mpint_internal.h"
#include "utils/memory.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VT_MPINT_IFMA 1
#endif

namespace mpi {

ProbeCache ifma_probe_cache;

#ifdef VT_MPINT_IFMA

namespace {

constexpr uint64_t M52 = (static_cast<uint64_t>(1) << 52) - 1;

bool processor_has_ifma()
{
    uint32_t regs[4];
    cpu_cpuid(0, 0, regs);
    if (regs[0] < 7)
        return false;
    cpu_cpuid(1, 0, regs);
    if (!((regs[2] >> 27) & 1))  // the system saves the extended state
        return false;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    if ((lo & 0xe6) != 0xe6)  // vector, upper-half and mask registers all saved
        return false;
    cpu_cpuid(7, 0, regs);
    const bool f = (regs[1] >> 16) & 1, ifma = (regs[1] >> 21) & 1, vl = (regs[1] >> 31) & 1;
    return f && ifma && vl;
}

const ImplProbe ifma_probe{processor_has_ifma, &ifma_probe_cache};

// x (rw words) into L limbs; limbs beyond x are zero.
void to_limbs(uint64_t *out, size_t L, const BignumInt *x, size_t rw)
{
    for (size_t j = 0; j < L; j++) {
        const size_t bit = 52 * j, w = bit / 64, s = bit % 64;
        uint64_t v = w < rw ? x[w] >> s : 0;
        if (s > 12 && w + 1 < rw)
            v |= x[w + 1] << (64 - s);
        out[j] = v & M52;
    }
}

// L limbs into nw words (limbs are below 2^52; bits beyond nw words are dropped).
void from_limbs(BignumInt *out, size_t nw, const uint64_t *limbs, size_t L)
{
    std::memset(out, 0, nw * sizeof(BignumInt));
    for (size_t j = 0; j < L; j++) {
        const size_t bit = 52 * j, w = bit / 64, s = bit % 64;
        if (w < nw)
            out[w] |= limbs[j] << s;
        if (s > 12 && w + 1 < nw)
            out[w + 1] |= limbs[j] >> (64 - s);
    }
}

__attribute__((target("avx512f,avx512vl"))) inline __m256i load4(const uint64_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
__attribute__((target("avx512f,avx512vl"))) inline void store4(uint64_t *p, __m256i x)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), x);
}

// Lane l of x. The index need not be a constant; in the unrolled loops it is one, and the
// read is a single lane extract.
__attribute__((target("avx512f,avx512vl"))) inline uint64_t lane(__m256i x, size_t l)
{
    return static_cast<uint64_t>(x[l]);
}

// r = a*b / R' mod m, below 2m for a, b below 2m; r may be a or b. The accumulator moves down a
// limb each round, summed in lanes that hold up to 64 bits; only the result is carried into
// 52-bit limbs. For the larger sizes, where the unrolled form below would not fit the registers.
template <size_t NR>
__attribute__((target("avx512f,avx512vl,avx512ifma"))) void
amm_shift(uint64_t *r, const uint64_t *a, const uint64_t *b, const uint64_t *m, uint64_t k,
          uint64_t *scratch)
{
    constexpr size_t L = 4 * NR;
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc[NR];
#pragma GCC unroll 32
    for (size_t j = 0; j < NR; j++)
        acc[j] = zero;
    for (size_t i = 0; i < L; i++) {
        const __m256i bi = _mm256_set1_epi64x(static_cast<long long>(b[i]));
#pragma GCC unroll 32
        for (size_t j = 0; j < NR; j++)
            acc[j] = _mm256_madd52lo_epu64(acc[j], load4(a + 4 * j), bi);
        const uint64_t t0 = static_cast<uint64_t>(_mm256_extract_epi64(acc[0], 0));
        const uint64_t y = (t0 * k) & M52;
        const __m256i yv = _mm256_set1_epi64x(static_cast<long long>(y));
#pragma GCC unroll 32
        for (size_t j = 0; j < NR; j++)
            acc[j] = _mm256_madd52lo_epu64(acc[j], load4(m + 4 * j), yv);
        // The lowest lane is now a multiple of 2^52: its carry joins the next limb.
        const uint64_t carry = (t0 + M52) >> 52;  // t0 + m0*y is a multiple of 2^52
#pragma GCC unroll 32
        for (size_t j = 0; j + 1 < NR; j++)
            acc[j] = _mm256_alignr_epi64(acc[j + 1], acc[j], 1);
        acc[NR - 1] = _mm256_alignr_epi64(zero, acc[NR - 1], 1);
        acc[0] = _mm256_add_epi64(acc[0], _mm256_set_epi64x(0, 0, 0, static_cast<long long>(carry)));
#pragma GCC unroll 32
        for (size_t j = 0; j < NR; j++) {
            acc[j] = _mm256_madd52hi_epu64(acc[j], load4(a + 4 * j), bi);
            acc[j] = _mm256_madd52hi_epu64(acc[j], load4(m + 4 * j), yv);
        }
    }
    uint64_t *t = scratch;
    for (size_t j = 0; j < NR; j++)
        store4(t + 4 * j, acc[j]);
    uint64_t carry = 0;
    for (size_t j = 0; j < L; j++) {
        const uint64_t v = t[j] + carry;
        r[j] = v & M52;
        carry = v >> 52;
    }
}

// The same product with every loop unrolled: first the whole product a*b, then the reduction,
// whose next factor y is found from the lowest limb. The sums are kept at fixed limb
// positions (row i lands i limbs up, read through the zero limbs around a and m), and the
// lowest limb of the reduction is followed in a scalar register so that the next y does not
// wait for the vector sums. SQUARE (b = a) sums each cross product once, doubles them and adds
// the squares. All the sums must fit the vector registers, which the smallest size does.
template <size_t NR, bool SQUARE>
__attribute__((target("avx512f,avx512vl,avx512ifma"))) void
amm_split(uint64_t *r, const uint64_t *a, const uint64_t *b, const uint64_t *m, uint64_t k,
          uint64_t *scratch)
{
    constexpr size_t L = 4 * NR, V = 2 * NR;
    const __m256i zero = _mm256_setzero_si256();
    uint64_t *apad = scratch, *t = apad + L + 8, *u = t + 2 * L;
    for (size_t j = 0; j < 4; j++)
        apad[j] = apad[L + 4 + j] = 0;
    for (size_t j = 0; j < L; j++)
        apad[4 + j] = a[j];
    const uint64_t *ap = apad + 4;
    // lo and hi: the low and high halves of the 104-bit products, at the limb of their low half
    // (the high half is read one limb lower, so it lands a limb up).
    __m256i lo[V], hi[V];
#pragma GCC unroll 64
    for (size_t v = 0; v < V; v++)
        lo[v] = hi[v] = zero;
#pragma GCC unroll 128
    for (size_t i = 0; i < L; i++) {
        const size_t q = i / 4, s = i % 4;
        const __m256i bi = _mm256_set1_epi64x(static_cast<long long>(SQUARE ? a[i] : b[i]));
#pragma GCC unroll 64
        for (size_t v = 0; v <= NR; v++) {
            if constexpr (SQUARE) {
                // Only the products a_i a_j with j > i; lane l of vector v holds j = 4v + l - s
                // (one less for the high halves).
                unsigned lo_lanes = 0, hi_lanes = 0;
                for (unsigned l = 0; l < 4; l++) {
                    lo_lanes |= (4 * v + l > 4 * q + 2 * s) << l;
                    hi_lanes |= (4 * v + l > 4 * q + 2 * s + 1) << l;
                }
                if (lo_lanes)
                    lo[q + v] = _mm256_mask_madd52lo_epu64(lo[q + v], static_cast<__mmask8>(lo_lanes),
                                                           load4(ap + 4 * v - s), bi);
                if (hi_lanes)
                    hi[q + v] = _mm256_mask_madd52hi_epu64(hi[q + v], static_cast<__mmask8>(hi_lanes),
                                                           load4(ap + 4 * v - s - 1), bi);
            } else {
                lo[q + v] = _mm256_madd52lo_epu64(lo[q + v], load4(ap + 4 * v - s), bi);
                hi[q + v] = _mm256_madd52hi_epu64(hi[q + v], load4(ap + 4 * v - s - 1), bi);
            }
        }
    }
#pragma GCC unroll 64
    for (size_t v = 0; v < V; v++) {
        __m256i sum = _mm256_add_epi64(lo[v], hi[v]);
        if constexpr (SQUARE) {
            // Twice the cross products, plus a_j^2 at limbs 2j (low half) and 2j + 1 (high).
            const __m256i x = load4(ap + 4 * (v / 2));
            const __m256i dl = _mm256_madd52lo_epu64(zero, x, x), dh = _mm256_madd52hi_epu64(zero, x, x);
            const __m256i even = _mm256_unpacklo_epi64(dl, dh), odd = _mm256_unpackhi_epi64(dl, dh);
            const __m256i diag = v % 2 ? _mm256_permute2x128_si256(even, odd, 0x31)
                                       : _mm256_permute2x128_si256(even, odd, 0x20);
            sum = _mm256_add_epi64(_mm256_slli_epi64(sum, 1), diag);
        }
        store4(t + 4 * v, sum);
        lo[v] = hi[v] = zero;
    }

    // Round i: limb i (ti, with the carry c from below) fixes y; limb i + 1 is the product
    // limb, what earlier rounds added to it and this round's two terms m1*y (low) and m0*y
    // (high), taken before the vector sums get this round's terms.
    const uint64_t m0 = m[0], m1 = m[1];
    uint64_t ti = t[0], c = 0;
#pragma GCC unroll 128
    for (size_t i = 0; i < L; i++) {
        const size_t q = i / 4, s = i % 4;
        const uint64_t y = (ti * k) & M52;
        const DWord p0 = static_cast<DWord>(m0) * y;
        // ti + m0*y is a multiple of 2^52, so its low half adds 2^52 - (ti mod 2^52) unless
        // that is zero: the carry is ti / 2^52 rounded up, known before the product.
        c = (ti + M52) >> 52;
        if (i + 1 < L) {
            const size_t q1 = (i + 1) / 4, s1 = (i + 1) % 4;
            const uint64_t e = t[i + 1] + lane(lo[q1], s1) + lane(hi[q1], s1);
            ti = e + ((m1 * y) & M52) + static_cast<uint64_t>(p0 >> 52) + c;
        }
        const __m256i yv = _mm256_set1_epi64x(static_cast<long long>(y));
#pragma GCC unroll 64
        for (size_t v = 0; v <= NR; v++) {
            lo[q + v] = _mm256_madd52lo_epu64(lo[q + v], load4(m + 4 * v - s), yv);
            hi[q + v] = _mm256_madd52hi_epu64(hi[q + v], load4(m + 4 * v - s - 1), yv);
        }
    }
    // The limbs below L came to c * 2^(52 L); the result is the limbs from L up plus c.
#pragma GCC unroll 64
    for (size_t v = NR; v < V; v++)
        store4(u + 4 * (v - NR), _mm256_add_epi64(lo[v], hi[v]));
    uint64_t carry = c;
    for (size_t j = 0; j < L; j++) {
        const uint64_t x = t[L + j] + u[j] + carry;
        r[j] = x & M52;
        carry = x >> 52;
    }
}

// The products take scratch of 4 L + 8 limbs, which the caller wipes.
using AmmFn = void (*)(uint64_t *, const uint64_t *, const uint64_t *, const uint64_t *, uint64_t,
                       uint64_t *);
struct Kernels {
    AmmFn mul, square;
};

// The products for each modulus size with vector code, chosen by that size only.
Kernels kernels_for(size_t rw)
{
    switch (rw) {
    case 16:
        return {amm_split<5, false>, amm_split<5, true>};
    case 32:
        return {amm_shift<10>, amm_shift<10>};
    case 48:
        return {amm_shift<15>, amm_shift<15>};
    case 64:
        return {amm_shift<20>, amm_shift<20>};
    case 128:
        return {amm_shift<40>, amm_shift<40>};
    default:
        return {nullptr, nullptr};
    }
}

// dest = the entry of table (32 entries of L limbs) at index v, reading every entry.
__attribute__((target("avx512f,avx512vl"))) void select_entry(uint64_t *dest, const uint64_t *table,
                                                              size_t L, BignumInt v)
{
    __m256i masks[32];
    const __m256i want = _mm256_set1_epi64x(static_cast<long long>(v));
    for (size_t e = 0; e < 32; e++)
        masks[e] = _mm256_cmpeq_epi64(_mm256_set1_epi64x(static_cast<long long>(e)), want);
    for (size_t i = 0; i < L; i += 4) {
        __m256i x = _mm256_setzero_si256();
        for (size_t e = 0; e < 32; e++)
            x = _mm256_or_si256(x, _mm256_and_si256(load4(table + e * L + i), masks[e]));
        store4(dest + i, x);
    }
    mem_wipe(masks, sizeof masks);
}

}  // namespace

size_t ifma_limbs(size_t rw)
{
    if (!kernels_for(rw).mul || !probe_cache_check(&ifma_probe))
        return 0;
    return 5 * rw / 4;  // 52 L >= 64 rw + 2, so R' > 4m
}

void ifma_mont_pow(BignumInt *out, const BignumInt *m, size_t rw, BignumInt k, const BignumInt *c,
                   const BignumInt *one, const BignumInt *base, const mp_int *exponent)
{
    constexpr size_t WINDOW = 5, TABLE = 1 << WINDOW;
    const size_t L = ifma_limbs(rw);
    const Kernels kern = kernels_for(rw);
    const AmmFn mul = kern.mul;
    const uint64_t k52 = k & M52;

    // One allocation: m, c, the table, the accumulator, the chosen entry, a spare and the
    // products' scratch.
    const size_t words = L * (TABLE + 5) + 8 + (4 * L + 8);
    uint64_t *store = static_cast<uint64_t *>(mem_alloc(words, sizeof(uint64_t)));
    std::memset(store, 0, words * sizeof(uint64_t));  // the zero limbs around m are read
    uint64_t *ml = store + 4, *cl = ml + L + 4, *table = cl + L, *acc = table + TABLE * L;
    uint64_t *chosen = acc + L, *tmp = chosen + L, *scratch = tmp + L;
    to_limbs(ml, L, m, rw);
    to_limbs(cl, L, c, rw);

    // Entry 0 is one and entry i the one before times the base, all times R' instead of R.
    to_limbs(tmp, L, one, rw);
    mul(table, tmp, cl, ml, k52, scratch);
    to_limbs(tmp, L, base, rw);
    mul(tmp, tmp, cl, ml, k52, scratch);
    for (size_t i = 1; i < TABLE; i++)
        mul(table + i * L, table + (i - 1) * L, tmp, ml, k52, scratch);

    size_t j = WINDOW * ((exponent->nw * BIGNUM_INT_BITS - 1) / WINDOW);
    for (bool first = true;; first = false) {
        BignumInt v = 0;
        for (size_t b = 0; b < WINDOW; b++)
            v |= static_cast<BignumInt>(mp_get_bit(exponent, j + b)) << b;
        select_entry(first ? acc : chosen, table, L, v);
        if (!first) {
            for (size_t s = 0; s < WINDOW; s++)
                kern.square(acc, acc, acc, ml, k52, scratch);
            mul(acc, acc, chosen, ml, k52, scratch);
        }
        if (j == 0)
            break;
        j -= WINDOW;
    }

    // Back to R: acc * (R mod m) / R', below 2m.
    to_limbs(tmp, L, one, rw);
    mul(acc, acc, tmp, ml, k52, scratch);
    from_limbs(out, rw + 1, acc, L);
    mem_wipe_free(store, words * sizeof(uint64_t));
}

#else

size_t ifma_limbs(size_t)
{
    return 0;
}

void ifma_mont_pow(BignumInt *, const BignumInt *, size_t, BignumInt, const BignumInt *,
                   const BignumInt *, const BignumInt *, const mp_int *)
{
}

#endif

}  // namespace mpi
