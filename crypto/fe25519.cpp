// Reduction, conversion and inversion modulo 2^255 - 19.
#include "crypto/fe25519.h"

namespace fe25519 {

namespace {

// Limbs below 2^51 and the value below p.
void canonical(uint64_t h[5], const E &a)
{
    // One pass can leave limb 1 at 2^51 or slightly above; the second pass brings every limb below
    // 2^51, though the value may still be p or more.
    E c;
    carry_narrow(c, a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]);
    carry_narrow(c, c.v[0], c.v[1], c.v[2], c.v[3], c.v[4]);
    // q = 1 exactly when the value is at least p.
    uint64_t q = (c.v[0] + 19) >> 51;
    for (int i = 1; i < 5; i++)
        q = (c.v[i] + q) >> 51;
    // Adding 19 and dropping bit 255 subtracts p. For the value p, limb 0 becomes 2^51, the carry
    // runs through every limb and the result is 0.
    c.v[0] += 19 * q;
    for (int i = 0; i < 4; i++) {
        c.v[i + 1] += c.v[i] >> 51;
        c.v[i] &= MASK51;
    }
    c.v[4] &= MASK51;
    for (int i = 0; i < 5; i++)
        h[i] = c.v[i];
}

// n must be at least 1, since the first squaring is unconditional.
void sqr_n(E &r, const E &a, int n)
{
    sqr(r, a);
    for (int i = 1; i < n; i++)
        sqr(r, r);
}

// a^(2^250 - 1), and a^11 on the side.
void pow_2_250_1(E &r, E &a11, const E &a)
{
    // Each bN holds a^(2^N - 1). Squaring it M times and multiplying by bM gives a^(2^(N+M) - 1),
    // so 5 and 5 make 10, then 20, 40, 50, 100, 200 and 250.
    E a2, a9, t, b5, b10, b20, b50, b100;
    sqr(a2, a);
    sqr_n(t, a2, 2);
    mul(a9, t, a);
    mul(a11, a9, a2);
    sqr(t, a11);
    mul(b5, t, a9);  // 2^5 - 1
    sqr_n(t, b5, 5);
    mul(b10, t, b5);
    sqr_n(t, b10, 10);
    mul(b20, t, b10);
    sqr_n(t, b20, 20);
    mul(t, t, b20);  // 2^40 - 1
    sqr_n(t, t, 10);
    mul(b50, t, b10);
    sqr_n(t, b50, 50);
    mul(b100, t, b50);
    sqr_n(t, b100, 100);
    mul(t, t, b100);  // 2^200 - 1
    sqr_n(t, t, 50);
    mul(r, t, b50);
}

}  // namespace

void to_words(uint64_t w[4], const E &a)
{
    uint64_t h[5];
    canonical(h, a);
    // The 51-bit limbs straddle the words: h[1] gives its low 13 bits to w[0] and its other 38 to
    // w[1].
    w[0] = h[0] | (h[1] << 51);
    w[1] = (h[1] >> 13) | (h[2] << 38);
    w[2] = (h[2] >> 26) | (h[3] << 25);
    w[3] = (h[3] >> 39) | (h[4] << 12);
}

void from_words(E &r, const uint64_t w[4])
{
    r.v[0] = w[0] & MASK51;
    r.v[1] = ((w[0] >> 51) | (w[1] << 13)) & MASK51;
    r.v[2] = ((w[1] >> 38) | (w[2] << 26)) & MASK51;
    r.v[3] = ((w[2] >> 25) | (w[3] << 39)) & MASK51;
    r.v[4] = (w[3] >> 12) & MASK51;
}

uint64_t zero_mask(const E &a)
{
    uint64_t h[5];
    canonical(h, a);
    uint64_t acc = h[0] | h[1] | h[2] | h[3] | h[4];
    return ((acc | (0 - acc)) >> 63) - 1;
}

void inv(E &r, const E &a)
{
    E t, a11;
    pow_2_250_1(t, a11, a);
    // (2^250 - 1) * 2^5 + 11 = 2^255 - 21, which is p - 2.
    sqr_n(t, t, 5);
    mul(r, t, a11);  // 2^255 - 21
}

void pow22523(E &r, const E &a)
{
    E t, a11;
    pow_2_250_1(t, a11, a);
    sqr_n(t, t, 2);
    mul(r, t, a);  // 2^252 - 3
}

}  // namespace fe25519
