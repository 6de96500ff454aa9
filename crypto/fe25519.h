// Constant-time arithmetic modulo 2^255 - 19 in radix 2^51 (five limbs). Results of every
// operation have limbs below 2^52; inputs may be any such values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fe25519 {

using u128 = unsigned __int128;
constexpr uint64_t MASK51 = (uint64_t{1} << 51) - 1;

struct E {
    uint64_t v[5];
};

inline void carry(E &r, const u128 t[5])
{
    uint64_t c;
    uint64_t r0 = static_cast<uint64_t>(t[0]) & MASK51;
    u128 t1 = t[1] + static_cast<uint64_t>(t[0] >> 51);
    uint64_t r1 = static_cast<uint64_t>(t1) & MASK51;
    u128 t2 = t[2] + static_cast<uint64_t>(t1 >> 51);
    uint64_t r2 = static_cast<uint64_t>(t2) & MASK51;
    u128 t3 = t[3] + static_cast<uint64_t>(t2 >> 51);
    uint64_t r3 = static_cast<uint64_t>(t3) & MASK51;
    u128 t4 = t[4] + static_cast<uint64_t>(t3 >> 51);
    uint64_t r4 = static_cast<uint64_t>(t4) & MASK51;
    c = static_cast<uint64_t>(t4 >> 51);
    r0 += c * 19;
    r1 += r0 >> 51;
    r0 &= MASK51;
    r.v[0] = r0;
    r.v[1] = r1;
    r.v[2] = r2;
    r.v[3] = r3;
    r.v[4] = r4;
}

inline void mul(E &r, const E &a, const E &b)
{
    const uint64_t *x = a.v, *y = b.v;
    uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
    u128 t[5];
    t[0] = static_cast<u128>(x[0]) * y[0] + static_cast<u128>(x[1]) * y4 +
           static_cast<u128>(x[2]) * y3 + static_cast<u128>(x[3]) * y2 +
           static_cast<u128>(x[4]) * y1;
    t[1] = static_cast<u128>(x[0]) * y[1] + static_cast<u128>(x[1]) * y[0] +
           static_cast<u128>(x[2]) * y4 + static_cast<u128>(x[3]) * y3 +
           static_cast<u128>(x[4]) * y2;
    t[2] = static_cast<u128>(x[0]) * y[2] + static_cast<u128>(x[1]) * y[1] +
           static_cast<u128>(x[2]) * y[0] + static_cast<u128>(x[3]) * y4 +
           static_cast<u128>(x[4]) * y3;
    t[3] = static_cast<u128>(x[0]) * y[3] + static_cast<u128>(x[1]) * y[2] +
           static_cast<u128>(x[2]) * y[1] + static_cast<u128>(x[3]) * y[0] +
           static_cast<u128>(x[4]) * y4;
    t[4] = static_cast<u128>(x[0]) * y[4] + static_cast<u128>(x[1]) * y[3] +
           static_cast<u128>(x[2]) * y[2] + static_cast<u128>(x[3]) * y[1] +
           static_cast<u128>(x[4]) * y[0];
    carry(r, t);
}

inline void sqr(E &r, const E &a)
{
    const uint64_t *x = a.v;
    uint64_t d0 = 2 * x[0], d1 = 2 * x[1], d2 = 2 * x[2];
    uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
    u128 t[5];
    t[0] = static_cast<u128>(x[0]) * x[0] + static_cast<u128>(d1) * x4_19 +
           static_cast<u128>(d2) * x3_19;
    t[1] = static_cast<u128>(d0) * x[1] + static_cast<u128>(d2) * x4_19 +
           static_cast<u128>(x[3]) * x3_19;
    t[2] = static_cast<u128>(d0) * x[2] + static_cast<u128>(x[1]) * x[1] +
           static_cast<u128>(2 * x[3]) * x4_19;
    t[3] = static_cast<u128>(d0) * x[3] + static_cast<u128>(d1) * x[2] +
           static_cast<u128>(x[4]) * x4_19;
    t[4] = static_cast<u128>(d0) * x[4] + static_cast<u128>(d1) * x[3] +
           static_cast<u128>(x[2]) * x[2];
    carry(r, t);
}

inline void add(E &r, const E &a, const E &b)
{
    u128 t[5];
    for (int i = 0; i < 5; i++)
        t[i] = static_cast<u128>(a.v[i]) + b.v[i];
    carry(r, t);
}

// a + 4p - b, then carried: limbs of b below 2^53 keep every limb positive.
inline void sub(E &r, const E &a, const E &b)
{
    constexpr uint64_t P4_0 = 4 * (MASK51 - 18), P4_i = 4 * MASK51;
    u128 t[5];
    t[0] = static_cast<u128>(a.v[0]) + P4_0 - b.v[0];
    for (int i = 1; i < 5; i++)
        t[i] = static_cast<u128>(a.v[i]) + P4_i - b.v[i];
    carry(r, t);
}

inline void mul_small(E &r, const E &a, uint32_t k)
{
    u128 t[5];
    for (int i = 0; i < 5; i++)
        t[i] = static_cast<u128>(a.v[i]) * k;
    carry(r, t);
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
    sub(r, zero(), a);
}

inline void cmov(E &r, const E &a, uint64_t mask)
{
    for (int i = 0; i < 5; i++)
        r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
}

inline void cswap(E &a, E &b, uint64_t mask)
{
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
    sub(d, a, b);
    return zero_mask(d);
}

void inv(E &r, const E &a);        // a^(p-2); 0 for 0
void pow22523(E &r, const E &a);   // a^((p-5)/8)

}  // namespace fe25519
