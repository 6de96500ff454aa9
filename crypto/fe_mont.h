// Constant-time arithmetic modulo a fixed odd prime of N 64-bit words, in Montgomery form
// (R = 2^(64N)). The constants are worked out at compile time from the prime. Every function
// runs the same instructions whatever the values; results are fully reduced below p.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace fem {

#define FEM_INLINE inline __attribute__((always_inline))

using u128 = unsigned __int128;

// *r = a + b + c, returning the carry out; and *r = a - b - c, returning the borrow out.
#if defined(__x86_64__)
inline unsigned char addc(unsigned char c, uint64_t a, uint64_t b, uint64_t *r)
{
    // The intrinsic writes an unsigned long long, which can be a different type from uint64_t even
    // at the same width, hence the local.
    unsigned long long o;
    c = _addcarry_u64(c, a, b, &o);
    *r = o;
    return c;
}
inline unsigned char subb(unsigned char c, uint64_t a, uint64_t b, uint64_t *r)
{
    unsigned long long o;
    c = _subborrow_u64(c, a, b, &o);
    *r = o;
    return c;
}
#else
inline unsigned char addc(unsigned char c, uint64_t a, uint64_t b, uint64_t *r)
{
    u128 x = static_cast<u128>(a) + b + c;
    *r = static_cast<uint64_t>(x);
    return static_cast<unsigned char>(x >> 64);
}
inline unsigned char subb(unsigned char c, uint64_t a, uint64_t b, uint64_t *r)
{
    u128 x = static_cast<u128>(a) - b - c;
    *r = static_cast<uint64_t>(x);
    // A negative result wraps modulo 2^128 and sets the whole upper half, so bit 64 alone is the
    // borrow.
    return static_cast<unsigned char>((x >> 64) & 1);
}
#endif

// Words run from least to most significant. Field relies on these values agreeing with each other,
// so build them with make_consts.
template <size_t N>
struct Consts {
    uint64_t p[N];
    uint64_t n0;      // -p^-1 mod 2^64
    uint64_t one[N];  // R mod p
    uint64_t r2[N];   // R^2 mod p
};

// The exit at the first differing word makes the time depend on the values; that is harmless on
// compile-time constants.
template <size_t N>
constexpr bool geq(const uint64_t (&a)[N], const uint64_t (&b)[N])
{
    for (size_t i = N; i-- > 0;)
        if (a[i] != b[i])
            return a[i] > b[i];
    return true;
}

// x = 2x mod p, for x < p (compile time only).
template <size_t N>
constexpr void double_mod(uint64_t (&x)[N], const uint64_t (&p)[N])
{
    // Doubling can push a bit out of the top word. The true value then exceeds p, and since 2x is
    // below 2p the wrapped subtraction still gives the right words.
    uint64_t top = x[N - 1] >> 63;
    for (size_t i = N; i-- > 1;)
        x[i] = (x[i] << 1) | (x[i - 1] >> 63);
    x[0] <<= 1;
    if (top || geq(x, p)) {
        uint64_t borrow = 0;
        for (size_t i = 0; i < N; i++) {
            u128 d = static_cast<u128>(x[i]) - p[i] - borrow;
            x[i] = static_cast<uint64_t>(d);
            borrow = static_cast<uint64_t>(d >> 64) & 1;
        }
    }
}

// p must be odd, or it has no inverse modulo 2^64.
template <size_t N>
constexpr Consts<N> make_consts(const uint64_t (&p)[N])
{
    Consts<N> c{};
    for (size_t i = 0; i < N; i++)
        c.p[i] = p[i];
    // Newton's iteration: 1 is an inverse modulo 2, and each round doubles the number of correct
    // bits, so six rounds reach 64 and the seventh changes nothing. For p[0] = 7 the first round
    // gives -5, and 7 * -5 = -35 is 1 modulo 4.
    uint64_t inv = 1;
    for (int i = 0; i < 7; i++)
        inv *= 2 - p[0] * inv;
    c.n0 = ~inv + 1;
    uint64_t x[N] = {1};
    // Doubling 1 a total of 64N times gives 2^(64N) mod p, which is R; as many again, further
    // down, give R^2.
    for (size_t i = 0; i < 64 * N; i++)
        double_mod(x, p);
    for (size_t i = 0; i < N; i++)
        c.one[i] = x[i];
    for (size_t i = 0; i < 64 * N; i++)
        double_mod(x, p);
    for (size_t i = 0; i < N; i++)
        c.r2[i] = x[i];
    return c;
}

template <size_t N_, const Consts<N_> &C>
struct Field {
    static constexpr size_t N = N_;
    // Holds xR mod p for the value x, always below p. Each value therefore has one representation,
    // which lets zero_mask test the words directly.
    struct E {
        uint64_t v[N];
    };

    // r = t - p when t (with its extra top word) is at least p, else t.
    FEM_INLINE static void reduce_once(uint64_t *r, const uint64_t *t, uint64_t top)
    {
        // t must be below 2p. With one 4-bit word and p = 13: 15 gives s = 2 and no borrow, so s
        // is taken; 9 borrows with top = 0, so 9 is kept; 20 arrives as t = 4, top = 1, and
        // although 4 - 13 borrows, the wrapped 7 is right.
        uint64_t s[N];
        unsigned char borrow = 0;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            borrow = subb(borrow, t[i], C.p[i], &s[i]);
        // Keep t when the subtraction borrowed beyond the top word.
        uint64_t keep = 0 - (borrow & (1 ^ top));
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            r[i] = (t[i] & keep) | (s[i] & ~keep);
    }

    // Multiplies and reduces in alternation: each round adds a * b.v[i], then a multiple of p that
    // clears the lowest word, then shifts down one word. The N shifts divide by R, so aR * bR
    // comes out as abR.
    static void mul(E &r, const E &a, const E &b)
    {
        uint64_t t[N + 2] = {};
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++) {
            uint64_t c = 0;
            _Pragma("GCC unroll 16")
            for (size_t j = 0; j < N; j++) {
                // This cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
                u128 x = static_cast<u128>(a.v[j]) * b.v[i] + t[j] + c;
                t[j] = static_cast<uint64_t>(x);
                c = static_cast<uint64_t>(x >> 64);
            }
            u128 x = static_cast<u128>(t[N]) + c;
            t[N] = static_cast<uint64_t>(x);
            t[N + 1] = static_cast<uint64_t>(x >> 64);
            // n0 is -1/p modulo 2^64, so t[0] + m * p[0] is 0 in its low word. Just its carry is
            // kept, and the next loop stores each word one place lower.
            uint64_t m = t[0] * C.n0;
            x = static_cast<u128>(m) * C.p[0] + t[0];
            c = static_cast<uint64_t>(x >> 64);
            _Pragma("GCC unroll 16")
            for (size_t j = 1; j < N; j++) {
                x = static_cast<u128>(m) * C.p[j] + t[j] + c;
                t[j - 1] = static_cast<uint64_t>(x);
                c = static_cast<uint64_t>(x >> 64);
            }
            x = static_cast<u128>(t[N]) + c;
            t[N - 1] = static_cast<uint64_t>(x);
            t[N] = t[N + 1] + static_cast<uint64_t>(x >> 64);
        }
        // Inputs below p leave t below 2p, so one subtraction is enough. r is first written here
        // and may therefore be a or b.
        reduce_once(r.v, t, t[N]);
    }

    // The double-width product t (2N words) reduced: t R^-1 mod p.
    static void redc(E &r, uint64_t *t)
    {
        // Carries the overflow of word i + N into the next round, where it belongs to word i + 1 +
        // N.
        uint64_t top = 0;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++) {
            // Overwrites t. Each round zeroes t[i], so after N rounds the low half is zero and the
            // quotient by R is the upper half.
            uint64_t m = t[i] * C.n0, c = 0;
            _Pragma("GCC unroll 16")
            for (size_t j = 0; j < N; j++) {
                u128 x = static_cast<u128>(m) * C.p[j] + t[i + j] + c;
                t[i + j] = static_cast<uint64_t>(x);
                c = static_cast<uint64_t>(x >> 64);
            }
            u128 x = static_cast<u128>(t[i + N]) + c + top;
            t[i + N] = static_cast<uint64_t>(x);
            top = static_cast<uint64_t>(x >> 64);
        }
        reduce_once(r.v, t + N, top);
    }

    // Squaring: each cross product once, doubled, then the squares added.
    static void sqr(E &r, const E &a)
    {
        uint64_t t[2 * N] = {};
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++) {
            uint64_t c = 0;
            _Pragma("GCC unroll 16")
            for (size_t j = i + 1; j < N; j++) {
                u128 x = static_cast<u128>(a.v[i]) * a.v[j] + t[i + j] + c;
                t[i + j] = static_cast<uint64_t>(x);
                c = static_cast<uint64_t>(x >> 64);
            }
            // No earlier row has reached this word, so it is stored and not added.
            t[i + N] = c;
        }
        uint64_t hi = 0;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < 2 * N; i++) {
            uint64_t w = t[i];
            // Shifts the whole array left by one bit across word borders. The final hi is zero,
            // because twice the cross products is at most a^2, which fits 2N words.
            t[i] = (w << 1) | hi;
            hi = w >> 63;
        }
        unsigned char c = 0;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++) {
            u128 sq = static_cast<u128>(a.v[i]) * a.v[i];
            // The square of word i has weight 2i, so it spans words 2i and 2i + 1, with the carry
            // running on between rounds.
            c = addc(c, t[2 * i], static_cast<uint64_t>(sq), &t[2 * i]);
            c = addc(c, t[2 * i + 1], static_cast<uint64_t>(sq >> 64), &t[2 * i + 1]);
        }
        redc(r, t);
    }

    FEM_INLINE static void add(E &r, const E &a, const E &b)
    {
        uint64_t t[N];
        unsigned char c = 0;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            c = addc(c, a.v[i], b.v[i], &t[i]);
        reduce_once(r.v, t, c);
    }

    FEM_INLINE static void sub(E &r, const E &a, const E &b)
    {
        uint64_t t[N];
        unsigned char borrow = 0;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            borrow = subb(borrow, a.v[i], b.v[i], &t[i]);
        // A borrow means the difference is negative, so p is added back; otherwise the same
        // additions run with zero. The final carry cancels the borrow and is dropped.
        uint64_t mask = 0 - static_cast<uint64_t>(borrow);
        unsigned char c = 0;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            c = addc(c, t[i], C.p[i] & mask, &r.v[i]);
    }

    static void neg(E &r, const E &a) { sub(r, zero(), a); }

    static void mul_small(E &r, const E &a, uint32_t k)
    {
        // k is a plain number, so it must be put into Montgomery form before mul, or the product
        // would lose a factor of R.
        uint64_t w[N] = {k};
        E km;
        from_words(km, w);
        mul(r, a, km);
    }

    static constexpr uint64_t modulus(size_t i) { return C.p[i]; }

    static E zero() { return E{}; }
    static E one()
    {
        E r;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            r.v[i] = C.one[i];
        return r;
    }

    // mask is all ones or zero: r = mask ? a : r.
    FEM_INLINE static void cmov(E &r, const E &a, uint64_t mask)
    {
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
    }
    static void cswap(E &a, E &b, uint64_t mask)
    {
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++) {
            uint64_t d = (a.v[i] ^ b.v[i]) & mask;
            a.v[i] ^= d;
            b.v[i] ^= d;
        }
    }
    // All ones when a is zero.
    static uint64_t zero_mask(const E &a)
    {
        uint64_t acc = 0;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            acc |= a.v[i];
        // For a nonzero acc, either it or its negation has bit 63 set, giving 1 - 1 = 0; for zero
        // the result is 0 - 1, all ones.
        return ((acc | (0 - acc)) >> 63) - 1;
    }
    static uint64_t eq_mask(const E &a, const E &b)
    {
        E d;
        sub(d, a, b);
        return zero_mask(d);
    }

    // From a plain value below p given as N words.
    static void from_words(E &r, const uint64_t *w)
    {
        E x;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            x.v[i] = w[i];
        E r2;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            r2.v[i] = C.r2[i];
        // mul divides by R, so x * R^2 becomes xR.
        mul(r, x, r2);
    }
    static void to_words(uint64_t *w, const E &a)
    {
        // This is the plain integer 1, not one(): multiplying xR by it and dividing by R leaves x.
        E unit{};
        unit.v[0] = 1;
        E r;
        mul(r, a, unit);
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++)
            w[i] = r.v[i];
    }

    // a^e for a public exponent given as N words, 4-bit fixed window.
    static void pow_public(E &r, const E &a, const uint64_t *e)
    {
        // tab[i] holds a^i. The index comes from the exponent, so timing and memory access reveal
        // e but not a.
        E tab[16];
        tab[0] = one();
        for (int i = 1; i < 16; i++)
            mul(tab[i], tab[i - 1], a);
        // The exponent is public: zero digits skip their multiplication.
        E acc = one();
        for (size_t i = 16 * N; i-- > 0;) {
            for (int k = 0; k < 4; k++)
                sqr(acc, acc);
            // Takes digit i, four bits, from the top down. For e = 0x23, digit 2 gives a^2, four
            // squarings make a^32, and digit 3 makes a^35.
            unsigned d = static_cast<unsigned>(e[i / 16] >> (4 * (i % 16))) & 15;
            if (d)
                mul(acc, acc, tab[d]);
        }
        r = acc;
    }

    // a^(p-2): the inverse, and 0 for 0.
    static void inv(E &r, const E &a)
    {
        uint64_t e[N];
        // Starting with a borrow of 2 subtracts 2 from the lowest word; later borrows are 0 or 1.
        // This also works when the lowest word of p is 1.
        uint64_t borrow = 2;
        _Pragma("GCC unroll 16")
        for (size_t i = 0; i < N; i++) {
            u128 d = static_cast<u128>(C.p[i]) - borrow;
            e[i] = static_cast<uint64_t>(d);
            borrow = static_cast<uint64_t>(d >> 64) & 1;
        }
        pow_public(r, a, e);
    }
};

}  // namespace fem
