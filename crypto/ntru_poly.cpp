// Arithmetic in (Z/m)[x]/(x^p - x - 1) for sntrup761: Barrett reduction, schoolbook product and
// the constant-time inverse. No branch or index depends on coefficient values.
#include "crypto/ntru.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Works on whole coefficient arrays modulo 3 or 4591 without branching on their values, since they
// can be private key material. Products and divisions accumulate in 64-bit integers and return to
// 0..m-1 through the two Barrett reducers, which reduce_m picks by the public modulus. ntru_invert
// also relies on ntru_pow_inverse to normalise its result. Inputs must already lie in 0..m-1,
// because the masks and range bounds assume it.
constexpr uint64_t BARRETT_Q = 61310167002ULL;       // floor(2^48 / 4591)
constexpr uint64_t BARRETT_3 = 93824992236885ULL;    // floor(2^48 / 3)

// x - m when x >= m, for x below 2m.
inline uint16_t csub(uint32_t x, uint32_t m)
{
    // For x >= m the subtraction wraps and sets the top bit, giving an all-ones mask; with m = 3,
    // x = 3 becomes 0 and x = 2 stays.
    uint32_t mask = 0u - ((m - 1 - x) >> 31);
    return uint16_t(x - (mask & m));
}

inline uint16_t reduce_m(uint64_t x, unsigned m)
{
    return m == 3 ? ntru_reduce_3(x) : ntru_reduce_q(x);
}

// All-ones when x is non-zero, for x below 2^31.
inline uint32_t nonzero_mask(uint32_t x)
{
    return 0u - ((0u - x) >> 31);
}

}  // namespace

uint16_t ntru_reduce_q(uint64_t x)
{
    // The rounded-down constant can make the quotient one too small, never too large: x = 4591
    // gives quotient 0 and remainder 4591, which csub turns into 0.
    uint64_t quot = (x * BARRETT_Q) >> 48;
    return csub(uint32_t(x - quot * NTRU_Q), NTRU_Q);
}

uint16_t ntru_reduce_3(uint64_t x)
{
    uint64_t quot = (x * BARRETT_3) >> 48;
    return csub(uint32_t(x - quot * 3), 3);
}

unsigned ntru_pow_inverse(unsigned x, unsigned m)
{
    // Square and multiply by Fermat's little theorem; x = 0 yields 0.
    unsigned e = m - 2, result = 1, base = x;
    for (unsigned bit = 1; bit <= e; bit <<= 1) {
        // The exponent is public; the multiplications run the same way for every x.
        unsigned mul = reduce_m(uint64_t(result) * base, m);
        uint32_t take = 0u - ((e / bit) & 1);
        result = (mul & take) | (result & ~take);
        base = reduce_m(uint64_t(base) * base, m);
    }
    return result;
}

void ntru_mul(uint16_t *out, const uint16_t *a, const uint16_t *b, unsigned p, unsigned m)
{
    size_t n = 2 * size_t(p) - 1;
    uint64_t *acc = mem_new_array<uint64_t>(n);
    for (size_t k = 0; k < n; k++)
        acc[k] = 0;
    // Rows between reductions, so that an accumulator stays below 2^28.
    unsigned rows = m == 3 ? p : 14;
    for (unsigned i = 0; i < p; i++) {
        uint64_t ai = a[i];
        uint64_t *row = acc + i;
        for (unsigned j = 0; j < p; j++)
            row[j] += ai * b[j];
        if ((i + 1) % rows == 0)
            for (size_t k = 0; k < n; k++)
                acc[k] = reduce_m(acc[k], m);
    }
    for (size_t k = 0; k < n; k++)
        acc[k] = reduce_m(acc[k], m);
    // x^p = x + 1, from the top degree down.
    for (size_t k = n - 1; k >= p; k--) {
        // Both targets lie below p, so no folded term needs folding again: for p = 761, x^1520
        // goes to x^760 and x^759.
        acc[k - p] += acc[k];
        acc[k - p + 1] += acc[k];
    }
    for (unsigned k = 0; k < p; k++)
        out[k] = reduce_m(acc[k], m);
    mem_wipe_free(acc, n * sizeof(uint64_t));
}

bool ntru_invert(uint16_t *out, const uint16_t *in, unsigned p, unsigned m)
{
    size_t len = size_t(p) + 1;
    uint16_t *mem = mem_new_array<uint16_t>(4 * len);
    uint16_t *f = mem, *g = mem + len, *v = mem + 2 * len, *r = mem + 3 * len;
    for (size_t i = 0; i < len; i++)
        f[i] = g[i] = v[i] = r[i] = 0;
    r[0] = 1;
    // f is x^p - x - 1 with its coefficients reversed, and g is the input reversed.
    f[0] = 1;
    f[p - 1] = f[p] = uint16_t(m - 1);
    for (unsigned i = 0; i < p; i++)
        g[p - 1 - i] = in[i];
    int32_t delta = 1;
    for (unsigned loop = 0; loop < 2 * p - 1; loop++) {
        for (unsigned i = p; i > 0; i--)
            v[i] = v[i - 1];
        v[0] = 0;
        // Swap only when delta is positive and g has a constant term, which keeps f[0] non-zero.
        uint32_t swap = uint32_t((-delta) >> 31) & nonzero_mask(g[0]);
        delta ^= int32_t(swap & uint32_t(delta ^ -delta));
        delta += 1;
        for (size_t i = 0; i < len; i++) {
            uint16_t t = uint16_t(swap & (f[i] ^ g[i]));
            f[i] ^= t;
            g[i] ^= t;
            t = uint16_t(swap & (v[i] ^ r[i]));
            v[i] ^= t;
            r[i] ^= t;
        }
        // This combination cancels the constant term of g, so the shift below divides exactly by
        // x.
        uint64_t f0 = f[0], mg0 = m - g[0];
        for (size_t i = 0; i < len; i++)
            g[i] = reduce_m(f0 * g[i] + mg0 * f[i], m);
        for (size_t i = 0; i < len; i++)
            r[i] = reduce_m(f0 * r[i] + mg0 * v[i], m);
        for (unsigned i = 0; i < p; i++)
            g[i] = g[i + 1];
        g[p] = 0;
    }
    // v is the reversed inverse times the constant left in f[0].
    uint64_t scale = ntru_pow_inverse(f[0], m);
    for (unsigned i = 0; i < p; i++)
        out[i] = reduce_m(scale * v[p - 1 - i], m);
    bool ok = delta == 0;
    mem_wipe_free(mem, 4 * len * sizeof(uint16_t));
    return ok;
}
