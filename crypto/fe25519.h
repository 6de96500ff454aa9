// Constant-time arithmetic modulo 2^255 - 19 in radix 2^51 (five limbs). Results of every
// operation have limbs below 2^52; inputs may be any such values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fe25519 {

using u128 = unsigned __int128;
// Five limbs of 51 bits make 255 bits, so a carry out of the top limb has weight 2^255 and comes
// back into limb 0 multiplied by 19.
constexpr uint64_t MASK51 = (uint64_t{1} << 51) - 1;

// The value is the sum of v[i] * 2^(51i). It is not unique: zero can be stored as five zero limbs
// or as p, so compare with eq_mask or zero_mask, never limb by limb.
struct E {
    uint64_t v[5];
};

#define FE25519_INLINE inline __attribute__((always_inline))

// Carries products of limbs below 2^54 (times 19 at most five times) back to limbs below 2^52.
FE25519_INLINE void carry_wide(E &r, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4)
{
    // Each carry must fit the 64-bit cast. The largest sum is about 77 * 2^108, below 2^115, so
    // shifting by 51 leaves less than 2^64.
    t1 += static_cast<uint64_t>(t0 >> 51);
    t2 += static_cast<uint64_t>(t1 >> 51);
    t3 += static_cast<uint64_t>(t2 >> 51);
    t4 += static_cast<uint64_t>(t3 >> 51);
    // The top carry folds back as 19 times itself. The top sum has no factor of 19, at about 5 *
    // 2^108, so this product still fits in 64 bits.
    uint64_t r0 = (static_cast<uint64_t>(t0) & MASK51) + 19 * static_cast<uint64_t>(t4 >> 51);
    uint64_t r1 = static_cast<uint64_t>(t1) & MASK51;
    r.v[0] = r0 & MASK51;
    // The last carry stops here instead of running on, which is why limb 1 may slightly exceed
    // 2^51 while the others stay below it.
    r.v[1] = r1 + (r0 >> 51);
    r.v[2] = static_cast<uint64_t>(t2) & MASK51;
    r.v[3] = static_cast<uint64_t>(t3) & MASK51;
    r.v[4] = static_cast<uint64_t>(t4) & MASK51;
}

// The same for limbs below 2^62.
FE25519_INLINE void carry_narrow(E &r, uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3,
                                 uint64_t t4)
{
    t1 += t0 >> 51;
    t2 += t1 >> 51;
    t3 += t2 >> 51;
    t4 += t3 >> 51;
    // The same fold as in carry_wide; with these smaller inputs the top carry is around 2^11, so
    // nothing can overflow.
    uint64_t r0 = (t0 & MASK51) + 19 * (t4 >> 51);
    r.v[0] = r0 & MASK51;
    r.v[1] = (t1 & MASK51) + (r0 >> 51);
    r.v[2] = t2 & MASK51;
    r.v[3] = t3 & MASK51;
    r.v[4] = t4 & MASK51;
}

FE25519_INLINE void mul(E &r, const E &a, const E &b)
{
    // Both inputs are copied to locals before r is written, so r may be the same object as a or b.
    const uint64_t x0 = a.v[0], x1 = a.v[1], x2 = a.v[2], x3 = a.v[3], x4 = a.v[4];
    const uint64_t y0 = b.v[0], y1 = b.v[1], y2 = b.v[2], y3 = b.v[3], y4 = b.v[4];
    // A product x_i * y_j with i + j >= 5 has weight 2^255 or more, so it moves down five limbs
    // with a factor of 19: x1 * y4 lands in t0 as 19 * x1 * y4.
    const uint64_t y1_19 = 19 * y1, y2_19 = 19 * y2, y3_19 = 19 * y3, y4_19 = 19 * y4;
    u128 t0 = static_cast<u128>(x0) * y0 + static_cast<u128>(x1) * y4_19 +
              static_cast<u128>(x2) * y3_19 + static_cast<u128>(x3) * y2_19 +
              static_cast<u128>(x4) * y1_19;
    u128 t1 = static_cast<u128>(x0) * y1 + static_cast<u128>(x1) * y0 +
              static_cast<u128>(x2) * y4_19 + static_cast<u128>(x3) * y3_19 +
              static_cast<u128>(x4) * y2_19;
    u128 t2 = static_cast<u128>(x0) * y2 + static_cast<u128>(x1) * y1 +
              static_cast<u128>(x2) * y0 + static_cast<u128>(x3) * y4_19 +
              static_cast<u128>(x4) * y3_19;
    u128 t3 = static_cast<u128>(x0) * y3 + static_cast<u128>(x1) * y2 +
              static_cast<u128>(x2) * y1 + static_cast<u128>(x3) * y0 +
              static_cast<u128>(x4) * y4_19;
    u128 t4 = static_cast<u128>(x0) * y4 + static_cast<u128>(x1) * y3 +
              static_cast<u128>(x2) * y2 + static_cast<u128>(x3) * y1 +
              static_cast<u128>(x4) * y0;
    carry_wide(r, t0, t1, t2, t3, t4);
}

FE25519_INLINE void sqr(E &r, const E &a)
{
    const uint64_t x0 = a.v[0], x1 = a.v[1], x2 = a.v[2], x3 = a.v[3], x4 = a.v[4];
    // Equal cross products are merged by doubling one factor, taking 15 multiplications where mul
    // takes 25. As in mul, r may be a.
    const uint64_t d0 = 2 * x0, d1 = 2 * x1, d2 = 2 * x2, d3 = 2 * x3;
    const uint64_t x3_19 = 19 * x3, x4_19 = 19 * x4;
    u128 t0 = static_cast<u128>(x0) * x0 + static_cast<u128>(d1) * x4_19 +
              static_cast<u128>(d2) * x3_19;
    u128 t1 = static_cast<u128>(d0) * x1 + static_cast<u128>(d2) * x4_19 +
              static_cast<u128>(x3) * x3_19;
    u128 t2 = static_cast<u128>(d0) * x2 + static_cast<u128>(x1) * x1 +
              static_cast<u128>(d3) * x4_19;
    u128 t3 = static_cast<u128>(d0) * x3 + static_cast<u128>(d1) * x2 +
              static_cast<u128>(x4) * x4_19;
    u128 t4 = static_cast<u128>(d0) * x4 + static_cast<u128>(d1) * x3 +
              static_cast<u128>(x2) * x2;
    carry_wide(r, t0, t1, t2, t3, t4);
}

FE25519_INLINE void add(E &r, const E &a, const E &b)
{
    carry_narrow(r, a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3],
                 a.v[4] + b.v[4]);
}

// a + 4p - b, then carried: limbs of b below 2^53 keep every limb positive.
FE25519_INLINE void sub(E &r, const E &a, const E &b)
{
    // These are the limbs of 4p. With 2p, limb 0 would be 2^52 - 38 and could wrap below zero
    // against an input limb of 2^52 - 1.
    constexpr uint64_t P4_0 = 4 * (MASK51 - 18), P4_i = 4 * MASK51;
    carry_narrow(r, a.v[0] + P4_0 - b.v[0], a.v[1] + P4_i - b.v[1], a.v[2] + P4_i - b.v[2],
                 a.v[3] + P4_i - b.v[3], a.v[4] + P4_i - b.v[4]);
}

FE25519_INLINE void mul_small(E &r, const E &a, uint32_t k)
{
    // The products stay below 2^84, far inside what carry_wide accepts, so k can be any 32-bit
    // value.
    carry_wide(r, static_cast<u128>(a.v[0]) * k, static_cast<u128>(a.v[1]) * k,
               static_cast<u128>(a.v[2]) * k, static_cast<u128>(a.v[3]) * k,
               static_cast<u128>(a.v[4]) * k);
}

inline E zero()
{
    return E{};
}
inline E one()
{
    E r{};
    r.v[0] = 1;
    return r;
}

inline void neg(E &r, const E &a)
{
    // Negating zero yields the limbs of p and not zero limbs, which is still 0 modulo p.
    sub(r, zero(), a);
}

// The mask must be all ones, to take a, or zero, to keep r; any other value mixes bits of the two.
inline void cmov(E &r, const E &a, uint64_t mask)
{
    for (int i = 0; i < 5; i++)
        r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
}

inline void cswap(E &a, E &b, uint64_t mask)
{
    // There is no branch on the mask, so the same memory is touched whether or not the swap
    // happens.
    for (int i = 0; i < 5; i++) {
        uint64_t d = (a.v[i] ^ b.v[i]) & mask;
        a.v[i] ^= d;
        b.v[i] ^= d;
    }
}

// The canonical value as four little-endian words.
void to_words(uint64_t w[4], const E &a);
// From four words (bit 255 ignored; values up to 2^255 - 1 are reduced by the arithmetic).
void from_words(E &r, const uint64_t w[4]);

uint64_t zero_mask(const E &a);  // all ones when a = 0 mod p
inline uint64_t eq_mask(const E &a, const E &b)
{
    E d;
    // Equal inputs leave the limbs of p in d, so the test depends on zero_mask reducing fully
    // first.
    sub(d, a, b);
    return zero_mask(d);
}

void inv(E &r, const E &a);        // a^(p-2); 0 for 0
void pow22523(E &r, const E &a);   // a^((p-5)/8)

}  // namespace fe25519
