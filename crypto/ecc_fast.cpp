// The fast paths of the named curves: conversion between the generic points (mp_int
// coordinates in the curve context's Montgomery form) and fixed-size field elements, scalar
// multiplication by 4-bit fixed windows (a precomputed table for the base point), and
// normalisation by inversion in the fixed field.
#include <cstring>
#include <initializer_list>

#include "crypto/ecc_fast.h"
#include "crypto/ecc_fast_points.h"
#include "crypto/fe25519.h"
#include "crypto/fe_mont.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Gives the named curves their fast arithmetic. An attach function checks that the fixed field
// matches the curve, records conversion factors and constants, builds a base-point table where the
// curve form uses one, and last sets the curve's fast pointer, after which the generic functions
// come here. Each operation loads mp_int coordinates into field elements, computes, and stores the
// result back in the context's form. Curve constants and tables are static members, one set for
// each template instance, so attaching must come before any other call.
struct F25519 {
    using E = fe25519::E;
    static constexpr size_t N = 4;
    static void mul(E &r, const E &a, const E &b) { fe25519::mul(r, a, b); }
    static void sqr(E &r, const E &a) { fe25519::sqr(r, a); }
    static void add(E &r, const E &a, const E &b) { fe25519::add(r, a, b); }
    static void sub(E &r, const E &a, const E &b) { fe25519::sub(r, a, b); }
    static void neg(E &r, const E &a) { fe25519::neg(r, a); }
    static E zero() { return fe25519::zero(); }
    static E one() { return fe25519::one(); }
    static void cmov(E &r, const E &a, uint64_t m) { fe25519::cmov(r, a, m); }
    static void cswap(E &a, E &b, uint64_t m) { fe25519::cswap(a, b, m); }
    static void mul_small(E &r, const E &a, uint32_t k) { fe25519::mul_small(r, a, k); }
    static uint64_t zero_mask(const E &a) { return fe25519::zero_mask(a); }
    static uint64_t eq_mask(const E &a, const E &b) { return fe25519::eq_mask(a, b); }
    static void inv(E &r, const E &a) { fe25519::inv(r, a); }
    static void from_words(E &r, const uint64_t *w) { fe25519::from_words(r, w); }
    static void to_words(uint64_t *w, const E &a) { fe25519::to_words(w, a); }
};

// Moduli are written as 64-bit words, least significant first. 521 bits need nine words: eight
// full ones make 512, and the last holds the remaining nine bits, 0x1ff.
constexpr uint64_t P256_P[] = {0xffffffffffffffff, 0x00000000ffffffff, 0x0000000000000000,
                               0xffffffff00000001};
constexpr uint64_t P256_N[] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff,
                               0xffffffff00000000};
constexpr uint64_t P384_P[] = {0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe,
                               0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff};
constexpr uint64_t P384_N[] = {0xecec196accc52973, 0x581a0db248b0a77a, 0xc7634d81f4372ddf,
                               0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff};
constexpr uint64_t P521_P[] = {0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff,
                               0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff,
                               0xffffffffffffffff, 0xffffffffffffffff, 0x00000000000001ff};
constexpr uint64_t P521_N[] = {0xbb6fb71e91386409, 0x3bb5c9b8899c47ae, 0x7fcc0148f709a5d0,
                               0x51868783bf2f966b, 0xfffffffffffffffa, 0xffffffffffffffff,
                               0xffffffffffffffff, 0xffffffffffffffff, 0x00000000000001ff};
constexpr uint64_t P448_P[] = {0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff,
                               0xfffffffeffffffff, 0xffffffffffffffff, 0xffffffffffffffff,
                               0xffffffffffffffff};

constexpr fem::Consts<4> C_P256 = fem::make_consts(P256_P);
constexpr fem::Consts<4> C_N256 = fem::make_consts(P256_N);
constexpr fem::Consts<6> C_P384 = fem::make_consts(P384_P);
constexpr fem::Consts<6> C_N384 = fem::make_consts(P384_N);
constexpr fem::Consts<9> C_P521 = fem::make_consts(P521_P);
constexpr fem::Consts<9> C_N521 = fem::make_consts(P521_N);
constexpr fem::Consts<7> C_P448 = fem::make_consts(P448_P);

using FP256 = fem::Field<4, C_P256>;
using FN256 = fem::Field<4, C_N256>;
using FP384 = fem::Field<6, C_P384>;
using FN384 = fem::Field<6, C_N384>;
using FP521 = fem::Field<9, C_P521>;
using FN521 = fem::Field<9, C_N521>;
using FP448 = fem::Field<7, C_P448>;

// The field's prime must be the curve's.
template <class F>
void check_prime(const mp_int *p)
{
    // Loading p - 1 and adding one gives zero only if the field's own modulus divides p. A curve
    // paired with the wrong field type therefore fails the assertion at set-up instead of
    // computing wrong points.
    mp_int *m1 = mp_copy(p);
    mp_sub_integer_into(m1, m1, 1);
    // p - 1 = 0 in the field exactly when the field's prime is p.
    uint64_t w[F::N] = {};
    VT_ASSERT(mp_bit_count(p) <= 64 * F::N);
    for (size_t i = 0; i < F::N && i < m1->nw; i++)
        w[i] = m1->w[i];
    typename F::E x, one = F::one(), s;
    F::from_words(x, w);
    F::add(s, x, one);
    VT_ASSERT(F::zero_mask(s) == ~uint64_t{0});
    VT_ASSERT(F::zero_mask(x) == 0);
    mp_free(m1);
}

// Copies at most N words and ignores higher ones, so a wider value must be reduced by the caller
// first. Missing words count as zero. The word buffer is wiped because scalars and secret
// coordinates pass through it.
template <class F>
void from_plain(typename F::E &r, const mp_int *plain)
{
    uint64_t w[F::N] = {};
    for (size_t i = 0; i < F::N && i < plain->nw; i++)
        w[i] = plain->w[i];
    F::from_words(r, w);
    mem_wipe(w, sizeof(w));
}

// The generic context keeps x as x R mod p for its own R: conversion multiplies by R^-1 or R
// in the fixed field (conv).
template <class F>
struct Conv {
    typename F::E r, rinv;
};

template <class F>
Conv<F> conv_make(mont_ctx *mc)
{
    // The context's one is R mod p, so reading it as a plain number yields R itself.
    Conv<F> c;
    from_plain<F>(c.r, mont_identity(mc));
    F::inv(c.rinv, c.r);
    return c;
}

// Built on the first call (from a curve's set-up, which passes its context); two curves on
// one field (Curve448 and Ed448) must agree on R.
template <class F>
const Conv<F> &conv(mont_ctx *mc = nullptr)
{
    // The first call fixes the factors for the whole field and must pass a context, since
    // conv_make reads it. That is why each attach calls conv before its first load. Later calls
    // without a context just return the stored pair.
    static const Conv<F> c = conv_make<F>(mc);
    if (mc) {
        typename F::E r;
        from_plain<F>(r, mont_identity(mc));
        VT_ASSERT(F::eq_mask(r, c.r) == ~uint64_t{0});
    }
    return c;
}

// Takes the context's R out of a coordinate. With p = 7 and R = 16, R mod 7 is 2 and its inverse
// 4: the value 3 is held as 6, and 6 * 4 = 24 gives 3 again.
template <class F>
void load(typename F::E &r, mont_ctx *, const mp_int *x)
{
    from_plain<F>(r, x);
    F::mul(r, r, conv<F>().rinv);
}

template <class F>
mp_int *to_plain(const typename F::E &a)
{
    mp_int *plain = mp_alloc(F::N);
    F::to_words(plain->w, a);
    return plain;
}

// The reverse of load: multiplies by R and writes plain words. The destination must have at least
// N words, and any above them are zeroed so that no old digits remain.
template <class F>
void store(mp_int *dst, mont_ctx *, const typename F::E &a)
{
    VT_ASSERT(dst->nw >= F::N);
    typename F::E t;
    F::mul(t, a, conv<F>().r);
    F::to_words(dst->w, t);
    for (size_t i = F::N; i < dst->nw; i++)
        dst->w[i] = 0;
    mem_wipe(&t, sizeof(t));
}

// Digit i of n in base 16, counted from the low end. Sixteen digits fit a word, so digit 17 is
// word 1 shifted right by 4. The index must stay below 16 * nw.
unsigned window(const mp_int *n, size_t i)
{
    return static_cast<unsigned>(n->w[i / 16] >> (4 * (i % 16))) & 15;
}

// ---- Short Weierstrass curves (a = -3) ----

template <class F, class FN>
struct WeierFast {
    using W = ecfast::Weier<F>;
    using E = typename F::E;
    using Pt = typename W::Pt;

    // State filled in by attach. G and order are borrowed pointers, so the caller must keep both
    // alive as long as the curve is used.
    static inline E b;
    static inline const WeierPoint *G;
    static inline const mp_int *order;
    // The base point's table: rows i < BASE_ROWS of the affine points j 32^i G, 0 < j <= 16,
    // for scalars in signed 5-bit digits (one row more for the last carry).
    static constexpr size_t BASE_ROWS = (64 * F::N + 4) / 5 + 1;
    static constexpr size_t ROW = 16;
    struct Affine {
        E x, y;
    };
    static inline Affine *base;

    // Jacobian x = X/Z^2 equals X Z / Z^3, so with Z^3 as the new denominator Y needs no change.
    // At infinity all three products are zero, and setting Y to 1 by mask gives the form the
    // addition formulas expect.
    static void to_fast(Pt &R, const WeierPoint *P)
    {
        mont_ctx *mc = P->wc->mc;
        E X, Y, Z, Z2;
        load<F>(X, mc, P->X);
        load<F>(Y, mc, P->Y);
        load<F>(Z, mc, P->Z);
        // Jacobian to homogeneous: (X Z : Y : Z^3); infinity to (0 : 1 : 0).
        F::mul(R.X, X, Z);
        R.Y = Y;
        F::sqr(Z2, Z);
        F::mul(R.Z, Z2, Z);
        E one = F::one();
        F::cmov(R.Y, one, F::zero_mask(Z));
    }

    static WeierPoint *from_fast(const WeierPoint *like, const Pt &R)
    {
        mont_ctx *mc = like->wc->mc;
        // The copy supplies the allocation and the curve pointer; its coordinates are all
        // overwritten. Infinity has Z = 0, which makes X and Y zero too, the form the generic code
        // uses.
        WeierPoint *out = weier_point_copy(like);
        // Homogeneous to Jacobian: (X Z : Y Z^2 : Z).
        E X, Y, Z2;
        F::mul(X, R.X, R.Z);
        F::sqr(Z2, R.Z);
        F::mul(Y, R.Y, Z2);
        store<F>(out->X, mc, X);
        store<F>(out->Y, mc, Y);
        store<F>(out->Z, mc, R.Z);
        return out;
    }

    static unsigned window5(const mp_int *n, size_t i)
    {
        size_t bit = 5 * i, w = bit / 64, off = bit % 64;
        uint64_t v = w < n->nw ? n->w[w] >> off : 0;
        // A digit that starts at bit 60 or later runs into the next word. Digit 12 starts at bit
        // 60: four bits come from word 0 and one from word 1, shifted left by 4. The offset is
        // nonzero here, so the shift stays below 64.
        if (off > 59 && w + 1 < n->nw)
            v |= n->w[w + 1] << (64 - off);
        return static_cast<unsigned>(v & 31);
    }

    // n as digits in [-16, 16) of base 32, and a last digit 0 or 1.
    static void recode(int32_t *digits, size_t rows, const mp_int *n)
    {
        // A digit of 16 or more becomes negative and carries one upwards, which halves the table.
        // For n = 50 the windows are 18 and 1: 18 becomes -14 with a carry, then 1 + 1 = 2, and 2
        // * 32 - 14 = 50.
        uint32_t carry = 0;
        for (size_t i = 0; i < rows; i++) {
            uint32_t v = window5(n, i) + carry;  // 0 .. 32
            carry = (v + 16) >> 5;
            digits[i] = static_cast<int32_t>(v) - 32 * static_cast<int32_t>(carry);
        }
        digits[rows] = static_cast<int32_t>(carry);
    }

    // Adds one table entry for each digit and needs no doublings, since row i already holds
    // multiples of 32^i G. The scalar may have at most F::N words, or the digits and rows would
    // run past their arrays.
    static void mul_base(Pt &R, const mp_int *n)
    {
        R = W::identity();
        Pt S;
        Affine T;
        E negy;
        size_t rows = (64 * n->nw + 4) / 5;
        int32_t digits[BASE_ROWS];
        recode(digits, rows, n);
        for (size_t i = 0; i <= rows; i++) {
            uint32_t d = static_cast<uint32_t>(digits[i]);
            uint32_t neg = d >> 31;
            // Negates without a branch when the sign bit is set: for -14 the inverted bits give
            // 13, and adding one gives 14.
            uint32_t mag = (d ^ (0 - neg)) + neg;  // 0 .. 16
            const Affine *row = base + ROW * i;
            T = row[0];
            // All sixteen entries are read and the wanted one is kept by mask, so the memory
            // access does not show the digit. For magnitude 0 nothing matches and T stays at entry
            // 1, whose sum is thrown away below.
            for (unsigned j = 2; j <= ROW; j++) {
                uint64_t m = ecfast::index_mask(j, mag);
                F::cmov(T.x, row[j - 1].x, m);
                F::cmov(T.y, row[j - 1].y, m);
            }
            F::neg(negy, T.y);
            F::cmov(T.y, negy, 0 - static_cast<uint64_t>(neg));
            W::add_affine(S, R, T.x, T.y, b);
            // A zero digit adds nothing.
            uint64_t nz = ~ecfast::index_mask(0, mag);
            F::cmov(R.X, S.X, nz);
            F::cmov(R.Y, S.Y, nz);
            F::cmov(R.Z, S.Z, nz);
        }
        mem_wipe(digits, sizeof(digits));
        mem_wipe(&T, sizeof(T));
        mem_wipe(&S, sizeof(S));
        mem_wipe(&negy, sizeof(negy));
    }

    // Works from the top digit down: four doublings multiply the running sum by 16, then the
    // digit's multiple is added. For n = 0x35 the sum is 3P, then 48P + 5P = 53P. The number of
    // steps depends on the scalar's word count, not on its value.
    static void mul_var(Pt &R, const Pt &P, const mp_int *n)
    {
        Pt tab[16], T;
        W::multiples(tab, P, b);
        R = W::identity();
        for (size_t i = 16 * n->nw; i-- > 0;) {
            W::dbl_many(R, 4);
            W::lookup(T, tab, window(n, i));
            W::add(R, R, T, b);
        }
        mem_wipe(tab, sizeof(tab));
        mem_wipe(&T, sizeof(T));
    }

    static WeierPoint *multiply(const WeierPoint *P, const mp_int *n)
    {
        Pt R;
        // Compares pointers, not coordinates: a copy of the base point takes the slower general
        // path and yields the same point.
        if (P == G) {
            // The table covers F::N words only. A longer scalar is reduced modulo the order, which
            // leaves the multiple of G unchanged.
            if (n->nw > F::N) {
                mp_int *r = mp_mod(n, order);
                mul_base(R, r);
                mp_free(r);
            } else {
                mul_base(R, n);
            }
        } else {
            Pt Pf;
            to_fast(Pf, P);
            mul_var(R, Pf, n);
        }
        WeierPoint *out = from_fast(P, R);
        mem_wipe(&R, sizeof(R));
        return out;
    }

    static WeierPoint *add_any(const WeierPoint *P, const WeierPoint *Q)
    {
        Pt A, B, R;
        to_fast(A, P);
        to_fast(B, Q);
        W::add(R, A, B, b);
        return from_fast(P, R);
    }

    static void normalise(WeierPoint *P, mp_int **x, mp_int **y)
    {
        mont_ctx *mc = P->wc->mc;
        E X, Y, Z, zi, zi2, zi3;
        load<F>(X, mc, P->X);
        load<F>(Y, mc, P->Y);
        load<F>(Z, mc, P->Z);
        F::inv(zi, Z);
        F::sqr(zi2, zi);
        F::mul(zi3, zi2, zi);
        F::mul(X, X, zi2);
        F::mul(Y, Y, zi3);
        // Z times its inverse gives 1 for an ordinary point but keeps 0 at infinity, so a
        // normalised infinity is still recognised. Writing 1 outright would turn it into the point
        // (0, 0).
        F::mul(Z, Z, zi);
        store<F>(P->X, mc, X);
        store<F>(P->Y, mc, Y);
        store<F>(P->Z, mc, Z);
        if (x)
            *x = to_plain<F>(X);
        if (y)
            *y = to_plain<F>(Y);
    }

    // x modulo n in the order's field (Montgomery form).
    static void order_elt(typename FN::E &r, const mp_int *x)
    {
        // from_plain would drop the extra words of a wider value, so that value is reduced first.
        if (x->nw > FN::N) {
            mp_int *xr = mp_mod(x, order);
            from_plain<FN>(r, xr);
            mp_free(xr);
        } else {
            from_plain<FN>(r, x);
        }
    }

    static mp_int *invert_order(const mp_int *k)
    {
        typename FN::E a, ai;
        order_elt(a, k);
        FN::inv(ai, a);
        mp_int *r = to_plain<FN>(ai);
        mem_wipe(&a, sizeof(a));
        mem_wipe(&ai, sizeof(ai));
        return r;
    }

    static mp_int *mul_order(const mp_int *x, const mp_int *y)
    {
        // Both factors may be wider than the order, since order_elt reduces them. The local b
        // hides the curve coefficient of the same name.
        typename FN::E a, b, p;
        order_elt(a, x);
        order_elt(b, y);
        FN::mul(p, a, b);
        mp_int *r = to_plain<FN>(p);
        for (auto *e : {&a, &b, &p})
            mem_wipe(e, sizeof(*e));
        return r;
    }

    static mp_int *add_order(const mp_int *x, const mp_int *y)
    {
        typename FN::E a, b, s;
        order_elt(a, x);
        order_elt(b, y);
        FN::add(s, a, b);
        mp_int *r = to_plain<FN>(s);
        for (auto *e : {&a, &b, &s})
            mem_wipe(e, sizeof(*e));
        return r;
    }

    static mp_int *mod_order(const mp_int *x)
    {
        // Loading into the order's field and writing back out is the reduction itself.
        typename FN::E a;
        order_elt(a, x);
        mp_int *r = to_plain<FN>(a);
        mem_wipe(&a, sizeof(a));
        return r;
    }

    // The sum is compared in projective form, X = x Z, so no inversion is needed: x mod n = r
    // when x = r or x = r + n (the latter only below p). All inputs are public.
    static bool verify_sum(const WeierPoint *Q, const mp_int *u1, const mp_int *u2,
                           const mp_int *r)
    {
        // A longer r would be cut to F::N words below and could then match by accident, so it is
        // refused first.
        if (mp_bit_count(r) > 64 * F::N)
            return false;
        Pt A, B, S, Qf;
        if (u1->nw > F::N) {
            mp_int *t = mp_mod(u1, order);
            mul_base(A, t);
            mp_free(t);
        } else {
            mul_base(A, u1);
        }
        to_fast(Qf, Q);
        mul_var(B, Qf, u2);
        W::add(S, A, B, b);
        // Infinity has no x-coordinate to compare. Without this exit both sides of the projective
        // test could be zero.
        if (F::zero_mask(S.Z))
            return false;
        uint64_t rw[F::N] = {}, rn[F::N];
        for (size_t i = 0; i < F::N && i < r->nw; i++)
            rw[i] = r->w[i];
        // The first pass tries r, the second r + n. With p = 23 and n = 19, r = 2 stands for x = 2
        // or 21, but r = 5 only for 5, because 24 is not below p.
        for (int pass = 0; pass < 2; pass++) {
            const uint64_t *cand = pass ? rn : rw;
            if (pass) {
                unsigned char c = 0;
                for (size_t i = 0; i < F::N; i++)
                    c = fem::addc(c, rw[i], i < order->nw ? order->w[i] : 0, &rn[i]);
                // A carry out of the top word means that the sum is beyond p even if the words
                // left in rn look small.
                if (c || !below_p(rn))
                    break;
            } else if (!below_p(rw)) {
                return false;
            }
            E x, xz;
            F::from_words(x, cand);
            F::mul(xz, x, S.Z);
            if (F::eq_mask(xz, S.X))
                return true;
        }
        return false;
    }

    // Compares from the top word down, and the first difference decides. Equality returns false,
    // so p itself is not accepted.
    static bool below_p(const uint64_t *w)
    {
        for (size_t i = F::N; i-- > 0;)
            if (w[i] != F::modulus(i))
                return w[i] < F::modulus(i);
        return false;
    }

    static void attach(WeierCurve *wc, const WeierPoint *g, const mp_int *n)
    {
        static const WeierFastVtable vt = {
    .multiply = multiply,
    .add = add_any,
    .normalise = normalise,
    .invert_order = invert_order,
    .mul_order = mul_order,
    .add_order = add_order,
    .mod_order = mod_order,
    .verify_sum = verify_sum,
};
        // The steps from here depend on one another: conv needs the context before any load, and b
        // must be loaded before the additions that build the table. The wrong a would make the
        // formulas give false results, so it is asserted too.
        check_prime<F>(wc->p);
        check_prime<FN>(n);
        conv<F>(wc->mc);
        load<F>(b, wc->mc, wc->b);
        // The formulas take a = -3.
        E a, three, m3;
        load<F>(a, wc->mc, wc->a);
        uint64_t w3[F::N] = {3};
        F::from_words(three, w3);
        F::neg(m3, three);
        VT_ASSERT(F::eq_mask(a, m3) == ~uint64_t{0});
        G = g;
        order = n;
        // j 32^i G in projective form, then all made affine with one inversion.
        size_t count = ROW * BASE_ROWS;
        Pt *proj = mem_new_array<Pt>(count);
        E *prefix = mem_new_array<E>(count);
        Pt P, acc;
        to_fast(P, g);
        for (size_t i = 0; i < BASE_ROWS; i++) {
            acc = P;
            for (unsigned j = 1; j <= ROW; j++) {
                proj[ROW * i + j - 1] = acc;
                W::add(acc, acc, P, b);
            }
            // The last entry of a row is 16P, so doubling it gives 32P, the starting point of the
            // next row.
            W::dbl(P, proj[ROW * i + ROW - 1], b);  // 32 P
        }
        // One inversion serves the whole table. prefix[k] is the product of all Z before entry k,
        // and run ends as the product of every Z. A single zero Z would ruin all entries, but no
        // multiple in the table is infinity.
        E run = F::one();
        for (size_t k = 0; k < count; k++) {
            prefix[k] = run;
            F::mul(run, run, proj[k].Z);
        }
        E inv;
        F::inv(inv, run);
        base = mem_new_array<Affine>(count);
        // Going backwards, inv is the inverse of Z_0 ... Z_k, so multiplying by prefix[k] leaves
        // 1/Z_k. Multiplying inv by Z_k then readies it for entry k - 1.
        for (size_t k = count; k-- > 0;) {
            E zi;
            F::mul(zi, inv, prefix[k]);
            F::mul(inv, inv, proj[k].Z);
            F::mul(base[k].x, proj[k].X, zi);
            F::mul(base[k].y, proj[k].Y, zi);
        }
        mem_free(proj);
        mem_free(prefix);
        // Set last: until the table is complete, the curve still uses the generic arithmetic.
        wc->fast = &vt;
    }
};

// ---- Twisted Edwards curves ----

template <class F, bool A_MINUS_ONE>
struct EdFast {
    using Ed = ecfast::Edwards<F, A_MINUS_ONE>;
    using E = typename F::E;
    using Pt = typename Ed::Pt;
    using Cached = typename Ed::Cached;

    static inline E d;
    static inline E sqrtm1;  // used by the 2^255 - 19 decoder only
    static inline const EdPoint *G;
    static inline const mp_int *order;
    // The number of 4-bit digits the base table covers, and the limit that multiply checks before
    // using it.
    static inline size_t windows;
    static inline Cached *base;

    static void to_fast(Pt &R, const EdPoint *P)
    {
        mont_ctx *mc = P->ec->mc;
        load<F>(R.X, mc, P->X);
        load<F>(R.Y, mc, P->Y);
        load<F>(R.Z, mc, P->Z);
        load<F>(R.T, mc, P->T);
    }

    static EdPoint *from_fast(const EdPoint *like, const Pt &R)
    {
        mont_ctx *mc = like->ec->mc;
        EdPoint *out = ed_point_copy(like);
        store<F>(out->X, mc, R.X);
        store<F>(out->Y, mc, R.Y);
        store<F>(out->Z, mc, R.Z);
        store<F>(out->T, mc, R.T);
        return out;
    }

    // Uses unsigned 4-bit digits, so there is no recoding and no carry row. Group i of the table
    // holds multiples of 16^i G, and a zero digit is looked up and added like the others.
    static void mul_base(Pt &R, const mp_int *n)
    {
        R = Ed::identity();
        Cached T;
        for (size_t i = 0; i < 16 * n->nw; i++) {
            Ed::lookup(T, base + 16 * i, window(n, i));
            Ed::add(R, R, T);
        }
        mem_wipe(&T, sizeof(T));
    }

    // The table holds cached multiples of P, a form made for Ed::add. Four doublings shift the sum
    // by one digit before each addition, from the top digit down.
    static void mul_var(Pt &R, const Pt &P, const mp_int *n)
    {
        Cached tab[16], T;
        Ed::multiples(tab, P, d);
        R = Ed::identity();
        for (size_t i = 16 * n->nw; i-- > 0;) {
            for (int k = 0; k < 4; k++)
                Ed::dbl(R, R);
            Ed::lookup(T, tab, window(n, i));
            Ed::add(R, R, T);
        }
        mem_wipe(tab, sizeof(tab));
        mem_wipe(&T, sizeof(T));
    }

    static EdPoint *multiply(const EdPoint *P, const mp_int *n)
    {
        Pt R;
        if (P == G) {
            // A scalar with more digits than the table has groups would read past its end.
            // Reducing by the order of G gives the same multiple.
            if (16 * n->nw > windows) {
                mp_int *r = mp_mod(n, order);
                mul_base(R, r);
                mp_free(r);
            } else {
                mul_base(R, n);
            }
        } else {
            Pt Pf;
            to_fast(Pf, P);
            mul_var(R, Pf, n);
        }
        EdPoint *out = from_fast(P, R);
        mem_wipe(&R, sizeof(R));
        return out;
    }

    static void normalise(EdPoint *P, mp_int **x, mp_int **y)
    {
        mont_ctx *mc = P->ec->mc;
        Pt R;
        to_fast(R, P);
        E zi;
        F::inv(zi, R.Z);
        F::mul(R.X, R.X, zi);
        F::mul(R.Y, R.Y, zi);
        // With Z now 1, T = XY/Z is just X Y and has to be recomputed, because the old T belonged
        // to the old Z.
        R.Z = F::one();
        F::mul(R.T, R.X, R.Y);
        store<F>(P->X, mc, R.X);
        store<F>(P->Y, mc, R.Y);
        store<F>(P->Z, mc, R.Z);
        store<F>(P->T, mc, R.T);
        if (x)
            *x = to_plain<F>(R.X);
        if (y)
            *y = to_plain<F>(R.Y);
    }

    static void attach(EdCurve *ec, const EdPoint *g, const mp_int *n, const EdFastVtable *vt)
    {
        check_prime<F>(ec->p);
        conv<F>(ec->mc);
        load<F>(d, ec->mc, ec->d);
        E a, one = F::one(), m1;
        load<F>(a, ec->mc, ec->a);
        F::neg(m1, one);
        // The formulas are chosen at compile time for a = -1 or a = 1, so the curve's coefficient
        // must agree with A_MINUS_ONE.
        VT_ASSERT(F::eq_mask(a, A_MINUS_ONE ? m1 : one) == ~uint64_t{0});
        G = g;
        order = n;
        // The order's word count sets the table size: four words give 64 groups of 16, or 1024
        // entries.
        windows = 16 * n->nw;
        base = mem_new_array<Cached>(16 * windows);
        Pt P;
        to_fast(P, g);
        for (size_t i = 0; i < windows; i++) {
            Ed::multiples(base + 16 * i, P, d);
            // Four doublings turn 16^i G into 16^(i+1) G for the next group.
            for (int k = 0; k < 4; k++)
                Ed::dbl(P, P);
        }
        ec->fast = vt;
    }
};

using Ed25519Fast = EdFast<F25519, true>;
using Ed448Fast = EdFast<FP448, false>;

// RFC 8032 decoding on edwards25519: x^2 = (y^2 - 1) / (d y^2 + 1), the root taken as
// u v^3 (u v^7)^((p-5)/8) and fixed up by sqrt(-1).
EdPoint *ed25519_from_y(EdCurve *ec, const mp_int *yin, unsigned desired_x_parity)
{
    using F = F25519;
    F::E y, y2, u, v, v3, v7, t, x, check, negu, one = F::one();
    from_plain<F>(y, yin);
    F::sqr(y2, y);
    F::sub(u, y2, one);
    F::mul(v, y2, Ed25519Fast::d);
    F::add(v, v, one);
    F::sqr(v3, v);
    F::mul(v3, v3, v);
    F::sqr(v7, v3);
    F::mul(v7, v7, v);
    F::mul(t, u, v7);
    // The single power does the work of both the inversion and the square root, so x needs no
    // separate division by v.
    fe25519::pow22523(t, t);
    F::mul(x, u, v3);
    F::mul(x, x, t);
    F::sqr(check, x);
    F::mul(check, check, v);
    F::neg(negu, u);
    // v x^2 = u means x is a root already. v x^2 = -u means it is off by a factor sqrt(-1), which
    // the masked move puts right. If neither holds, no x exists for this y. For u = 0 both hold,
    // and x stays 0.
    uint64_t root = F::eq_mask(check, u), flipped = F::eq_mask(check, negu);
    F::E xi;
    F::mul(xi, x, Ed25519Fast::sqrtm1);
    F::cmov(x, xi, flipped);
    if (!(root | flipped))
        return nullptr;
    uint64_t w[4];
    F::to_words(w, x);
    unsigned zero = (w[0] | w[1] | w[2] | w[3]) == 0;
    // x = 0 has no root of the other parity.
    if (zero && (desired_x_parity & 1))
        return nullptr;
    // The field's odd prime gives x and -x opposite low bits, so one negation is enough to reach
    // the wanted parity.
    if ((w[0] & 1) != (desired_x_parity & 1))
        F::neg(x, x);
    // Goes back through plain integers because ed_point_new converts to the context's form and
    // computes T. It makes its own copies, so both temporaries are freed.
    mp_int *xp = to_plain<F>(x), *yp = to_plain<F>(y);
    EdPoint *P = ed_point_new(ec, xp, yp);
    mp_free(xp);
    mp_free(yp);
    return P;
}

const EdFastVtable ed25519_vt = {
    .multiply = Ed25519Fast::multiply,
    .normalise = Ed25519Fast::normalise,
    .from_y = ed25519_from_y,
};
// from_y stays null, so decoding on this curve uses the generic square root of ed_point_from_y and
// needs the curve's sc.
const EdFastVtable ed448_vt = {
    .multiply = Ed448Fast::multiply,
    .normalise = Ed448Fast::normalise,
};

// ---- Montgomery curves ----

template <class F>
struct MontFast {
    using E = typename F::E;
    static inline uint32_t a24;  // (A - 2) / 4

    static MontPoint *multiply(const MontPoint *P, const mp_int *n)
    {
        mont_ctx *mc = P->mc->mc;
        E X1, Z1, X, Z;
        load<F>(X1, mc, P->X);
        load<F>(Z1, mc, P->Z);
        // Points made from an x-coordinate have Z = 1: a shorter ladder step for them.
        if (P->zIsOne)
            ecfast::ladder<F, true>(X, Z, X1, Z1, a24, n->w, 64 * n->nw);
        else
            ecfast::ladder<F, false>(X, Z, X1, Z1, a24, n->w, 64 * n->nw);
        MontPoint *out = montpoint_copy(P);
        // The ladder leaves an arbitrary Z. With the flag copied from P, a further multiplication
        // would take the short step and ignore that Z.
        out->zIsOne = false;
        store<F>(out->X, mc, X);
        store<F>(out->Z, mc, Z);
        mem_wipe(&X, sizeof(X));
        mem_wipe(&Z, sizeof(Z));
        return out;
    }

    static void normalise(MontPoint *P, mp_int **x)
    {
        mont_ctx *mc = P->mc->mc;
        E X, Z, zi;
        load<F>(X, mc, P->X);
        load<F>(Z, mc, P->Z);
        uint64_t inf = F::zero_mask(Z);
        F::inv(zi, Z);
        F::mul(X, X, zi);  // 0 at infinity, as the inverse of 0 is 0
        E one = F::one();
        // Z becomes 1 except at infinity, where it stays 0 so that the point can still be told
        // from x = 0.
        F::cmov(Z, one, ~inf);
        store<F>(P->X, mc, X);
        store<F>(P->Z, mc, Z);
        if (x)
            *x = to_plain<F>(X);
    }

    static void attach(MontCurve *m)
    {
        static const MontFastVtable vt = {
    .multiply = multiply,
    .normalise = normalise,
};
        check_prime<F>(m->p);
        conv<F>(m->mc);
        mp_int *a = mont_export(m->mc, m->a);
        uint64_t A = mp_get_low_word(a);
        // A must leave remainder 2 modulo 4 for the division to be exact, and fit 32 bits for
        // mul_small. For Curve25519, A = 486662 and (486662 - 2) / 4 = 121665.
        VT_ASSERT(mp_bit_count(a) < 32 && A % 4 == 2);
        a24 = static_cast<uint32_t>((A - 2) / 4);
        mp_free(a);
        m->fast = &vt;
    }
};

}  // namespace

// The name must match exactly. For an unknown name nothing is done, and the curve keeps its
// generic arithmetic. G and order are kept by pointer, and multiplication later recognises the
// base point by that same address.
void ecc_fast_attach_weier(const char *name, WeierCurve *wc, const WeierPoint *G,
                                 const mp_int *order)
{
    if (!std::strcmp(name, "nistp256"))
        WeierFast<FP256, FN256>::attach(wc, G, order);
    else if (!std::strcmp(name, "nistp384"))
        WeierFast<FP384, FN384>::attach(wc, G, order);
    else if (!std::strcmp(name, "nistp521"))
        WeierFast<FP521, FN521>::attach(wc, G, order);
}

void ecc_fast_attach_ed(const char *name, EdCurve *ec, const EdPoint *G,
                              const mp_int *order)
{
    if (!std::strcmp(name, "Ed25519")) {
        // sqrt(-1) = 2^((p-1)/4)
        mp_int *two = mp_from_word(2), *e = mp_copy(ec->p);
        // p - 1 is divisible by 4, so the shift loses nothing. The power works because 2 is not a
        // square for a prime that is 5 modulo 8: with p = 13, 2^3 = 8 and 8^2 = 64 = -1 modulo 13.
        mp_sub_integer_into(e, e, 1);
        mp_int *q = mp_rshift_fixed(e, 2);
        mp_int *s = mp_modpow(two, q, ec->p);
        from_plain<F25519>(Ed25519Fast::sqrtm1, s);
        for (mp_int *v : {two, e, q, s})
            mp_free(v);
        // Comes after sqrtm1 is filled in, since attaching makes the decoder reachable.
        Ed25519Fast::attach(ec, G, order, &ed25519_vt);
    } else if (!std::strcmp(name, "Ed448")) {
        Ed448Fast::attach(ec, G, order, &ed448_vt);
    }
}

// Takes no base point or order: every multiplication runs the ladder on the point given, so there
// is no table to build.
void ecc_fast_attach_mont(const char *name, MontCurve *mc)
{
    if (!std::strcmp(name, "Curve25519"))
        MontFast<F25519>::attach(mc);
    else if (!std::strcmp(name, "Curve448"))
        MontFast<FP448>::attach(mc);
}
