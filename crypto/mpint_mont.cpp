// Montgomery arithmetic, modular exponentiation and square roots modulo a prime.
#include <cstring>
#include <initializer_list>

#include "crypto/mpint_ifma.h"
#include "crypto/mpint_internal.h"
#include "utils/fatal.h"
#include "utils/memory.h"

using namespace mpi;

struct mont_ctx {
    mp_int *m;
    size_t pw;              // bits of R = 2^pw
    size_t rw;              // words of m
    size_t sumw;            // words of the reduction sum, 2*rw + 1
    mp_int *minus_minv_mod_r;
    mp_int *powers_of_r_mod_m[3];  // R, R^2, R^3 mod m
    mp_int *pool;           // 11*rw + 1 words, left wiped by every operation
};

namespace {

// The pool: the product [0, 2rw), u [2rw, 3rw), the sum [3rw, 5rw+1), multiplication scratch
// [5rw+1, 11rw+1).
mp_int pool_product(mont_ctx *mc)
{
    return view(mc->pool, 0, 2 * mc->rw);
}
mp_int pool_scratch(mont_ctx *mc)
{
    return view(mc->pool, 5 * mc->rw + 1, 6 * mc->rw);
}

void wipe_pool(mont_ctx *mc)
{
    mem_wipe(mc->pool->w, mc->pool->nw * sizeof(BignumInt));
}

// s = t + u*m in place, where u = (t mod R)(-1/m) mod R, summed a column at a time: the low
// word of -1/m makes each column below R zero, which fixes the next word of u. s has 2n + 1
// words holding t; u gets n words.
__attribute__((always_inline)) inline void reduce_columns(BignumInt *s, BignumInt *u,
                                                          const BignumInt *m, BignumInt k,
                                                          size_t n)
{
    Acc acc{0, 0};
    for (size_t i = 0; i < n; i++) {
        acc_dot(acc, u, m + i, i);
        acc_word(acc, s[i]);
        u[i] = static_cast<BignumInt>(acc.lo) * k;
        acc_mul(acc, u[i], m[0]);
        s[i] = acc_take(acc);  // zero
    }
    for (size_t i = n; i < 2 * n; i++) {
        acc_dot(acc, u + (i - n + 1), m + (n - 1), 2 * n - 1 - i);
        acc_word(acc, s[i]);
        s[i] = acc_take(acc);
    }
    s[2 * n] = acc_take(acc);
}

template <size_t N>
void reduce_fixed(BignumInt *s, BignumInt *u, const BignumInt *m, BignumInt k)
{
    Acc acc{0, 0};
#pragma GCC unroll 64
    for (size_t i = 0; i < N; i++) {
#pragma GCC unroll 64
        for (size_t j = 0; j < i; j++)
            acc_mul(acc, u[j], m[i - j]);
        acc_word(acc, s[i]);
        u[i] = static_cast<BignumInt>(acc.lo) * k;
        acc_mul(acc, u[i], m[0]);
        s[i] = acc_take(acc);
    }
#pragma GCC unroll 64
    for (size_t i = N; i < 2 * N; i++) {
#pragma GCC unroll 64
        for (size_t j = i - N + 1; j < N; j++)
            acc_mul(acc, u[j], m[i - j]);
        acc_word(acc, s[i]);
        s[i] = acc_take(acc);
    }
    s[2 * N] = acc_take(acc);
}

// x*y and its reduction summed in one pass, a column at a time: column i takes the product
// terms and the terms of u*m whose indices add up to i; below N the column's low word fixes
// u[i] and comes to zero, from N on it is the next word of the result. hi gets N + 1 words
// (the sum divided by R), u gets N words.
template <size_t N>
void mul_reduce_fixed(BignumInt *hi, BignumInt *u, const BignumInt *x, const BignumInt *y,
                      const BignumInt *m, BignumInt k)
{
    Acc acc{0, 0};
#pragma GCC unroll 64
    for (size_t i = 0; i < N; i++) {
#pragma GCC unroll 64
        for (size_t j = 0; j <= i; j++)
            acc_mul(acc, x[j], y[i - j]);
#pragma GCC unroll 64
        for (size_t j = 0; j < i; j++)
            acc_mul(acc, u[j], m[i - j]);
        u[i] = static_cast<BignumInt>(acc.lo) * k;
        acc_mul(acc, u[i], m[0]);
        acc_take(acc);  // zero
    }
#pragma GCC unroll 64
    for (size_t i = N; i < 2 * N - 1; i++) {
#pragma GCC unroll 64
        for (size_t j = i - N + 1; j < N; j++)
            acc_mul(acc, x[j], y[i - j]);
#pragma GCC unroll 64
        for (size_t j = i - N + 1; j < N; j++)
            acc_mul(acc, u[j], m[i - j]);
        hi[i - N] = acc_take(acc);
    }
    hi[N - 1] = acc_take(acc);
    hi[N] = acc_take(acc);
}

// The reduction alone of t (2N words): hi gets N + 1 words, t / R, and u N words.
template <size_t N>
void reduce_from(BignumInt *hi, BignumInt *u, const BignumInt *t, const BignumInt *m, BignumInt k)
{
    Acc acc{0, 0};
#pragma GCC unroll 64
    for (size_t i = 0; i < N; i++) {
#pragma GCC unroll 64
        for (size_t j = 0; j < i; j++)
            acc_mul(acc, u[j], m[i - j]);
        acc_word(acc, t[i]);
        u[i] = static_cast<BignumInt>(acc.lo) * k;
        acc_mul(acc, u[i], m[0]);
        acc_take(acc);  // zero
    }
#pragma GCC unroll 64
    for (size_t i = N; i < 2 * N; i++) {
#pragma GCC unroll 64
        for (size_t j = i - N + 1; j < N; j++)
            acc_mul(acc, u[j], m[i - j]);
        acc_word(acc, t[i]);
        hi[i - N] = acc_take(acc);
    }
    hi[N] = acc_take(acc);
}

// dest = high mod m for high (rw + 1 words) below 2m: subtract m into the u words (no longer
// needed), and keep the difference by mask when there was no borrow.
void final_subtract(mont_ctx *mc, mp_int *dest, const BignumInt *high, BignumInt *u)
{
    const size_t rw = mc->rw;
    const BignumInt *m = mc->m->w;
    BignumInt carry = 1;
    for (size_t i = 0; i < rw; i++)
        u[i] = add_word(high[i], ~m[i], carry);
    BignumInt diff_top = add_word(high[rw], ~static_cast<BignumInt>(0), carry);
    BignumInt take = mask(carry);
    const size_t dn = dest->nw;
    BignumInt *d = dest->w;
    const size_t low = dn < rw ? dn : rw;
    for (size_t i = 0; i < low; i++)
        d[i] = sel(take, high[i], u[i]);
    if (dn > rw)
        d[rw] = sel(take, high[rw], diff_top);
    for (size_t i = rw + 1; i < dn; i++)
        d[i] = 0;
}

// The same for a dest of exactly N words, unrolled into one borrow chain.
template <size_t N>
void final_subtract_fixed(BignumInt *d, const BignumInt *high, BignumInt *u, const BignumInt *m)
{
    BignumInt carry = 1;
#pragma GCC unroll 64
    for (size_t i = 0; i < N; i++)
        u[i] = add_word(high[i], ~m[i], carry);
    add_word(high[N], ~static_cast<BignumInt>(0), carry);
    BignumInt take = mask(carry);
#pragma GCC unroll 64
    for (size_t i = 0; i < N; i++)
        d[i] = sel(take, high[i], u[i]);
}

// dest = t / R mod m, for t of at most 2*rw words.
void mont_reduce(mont_ctx *mc, mp_int *dest, const mp_int *t)
{
    size_t rw = mc->rw;
    BignumInt *u = mc->pool->w + 2 * rw;
    mp_int s = view(mc->pool, 3 * rw, mc->sumw);
    mp_copy_into(&s, t);
    const BignumInt *m = mc->m->w;
    const BignumInt k = mc->minus_minv_mod_r->w[0];
    // Unrolled code for the common key sizes; the choice depends on the modulus size only.
    if (rw == 16)
        reduce_fixed<16>(s.w, u, m, k);
    else if (rw == 32)
        reduce_fixed<32>(s.w, u, m, k);
    else
        reduce_columns(s.w, u, m, k, rw);
    // s is a multiple of R; s / R < 2m.
    final_subtract(mc, dest, s.w + rw, u);
    wipe_pool(mc);
}

// The fused product and reduction for the common key sizes, chosen by sizes and addresses
// only; returns false when the operands don't fit it. Only the product, u and sum words of the
// pool are used, and wiped.
bool mont_mul_fused(mont_ctx *mc, mp_int *r, const mp_int *x, const mp_int *y)
{
    const size_t rw = mc->rw;
    if ((rw != 16 && rw != 32) || x->nw != rw || y->nw != rw)
        return false;
    BignumInt *prod = mc->pool->w;
    BignumInt *u = mc->pool->w + 2 * rw;
    BignumInt *high = mc->pool->w + 4 * rw;
    const BignumInt *m = mc->m->w;
    const BignumInt k = mc->minus_minv_mod_r->w[0];
    // A square keeps its halved product count: the square goes into the pool first.
    const bool square = x->w == y->w;
    if (rw == 16) {
        if (square) {
            schoolbook_square_fixed<16>(prod, x->w);
            reduce_from<16>(high, u, prod, m, k);
        } else {
            mul_reduce_fixed<16>(high, u, x->w, y->w, m, k);
        }
    } else {
        if (square) {
            schoolbook_square_fixed<32>(prod, x->w);
            reduce_from<32>(high, u, prod, m, k);
        } else {
            mul_reduce_fixed<32>(high, u, x->w, y->w, m, k);
        }
    }
    if (r->nw == 16 && rw == 16)
        final_subtract_fixed<16>(r->w, high, u, m);
    else if (r->nw == 32 && rw == 32)
        final_subtract_fixed<32>(r->w, high, u, m);
    else
        final_subtract(mc, r, high, u);
    mem_wipe(mc->pool->w, (5 * rw + 1) * sizeof(BignumInt));
    return true;
}

}  // namespace

mont_ctx *mont_ctx_new(const mp_int *m)
{
    mont_ctx *mc = static_cast<mont_ctx *>(mem_alloc(1, sizeof(mont_ctx)));
    mc->m = mp_copy(m);
    mc->rw = m->nw;
    mc->pw = mc->rw * BIGNUM_INT_BITS;
    mc->sumw = 2 * mc->rw + 1;

    mp_int *minv = mp_invert_mod_2to(m, mc->pw);
    mp_int *zero = mp_alloc(1);
    mp_sub_into(minv, zero, minv);
    mp_free(zero);
    mc->minus_minv_mod_r = minv;

    mp_int *r = mp_power_of_2(mc->pw);
    mc->powers_of_r_mod_m[0] = mp_mod(r, m);
    mp_free(r);
    mc->pool = mp_alloc(11 * mc->rw + 1);

    // R^2 mod m is 2^pw in Montgomery form. Walking the bits of pw (a size) from the top,
    // each Montgomery square doubles the power of 2 and each modular doubling adds one, so this
    // takes about log2(pw) products instead of a division. Then R^3 = R^2 * R^2 / R.
    mp_int *x = mp_copy(mc->powers_of_r_mod_m[0]);
    size_t top = 0;
    while ((mc->pw >> top) > 1)
        top++;
    for (size_t bit = top + 1; bit-- > 0;) {
        if (bit != top)
            mont_mul_into(mc, x, x, x);
        if ((mc->pw >> bit) & 1) {
            mp_int *d = mont_add(mc, x, x);
            mp_copy_into(x, d);
            mp_free(d);
        }
    }
    mc->powers_of_r_mod_m[1] = x;
    mc->powers_of_r_mod_m[2] = mont_mul(mc, x, x);
    return mc;
}

void mont_ctx_free(mont_ctx *mc)
{
    if (!mc)
        return;
    mp_free(mc->m);
    mp_free(mc->minus_minv_mod_r);
    for (mp_int *p : mc->powers_of_r_mod_m)
        mp_free(p);
    mp_free(mc->pool);
    mem_wipe_free(mc, sizeof(mont_ctx));
}

const mp_int *mont_modulus(const mont_ctx *mc)
{
    return mc->m;
}

const mp_int *mont_identity(const mont_ctx *mc)
{
    return mc->powers_of_r_mod_m[0];
}

mp_int *mont_import(mont_ctx *mc, const mp_int *x)
{
    // Below R, x * (R^2 mod m) < R*m, so one Montgomery product gives x*R mod m fully reduced.
    if (x->nw <= mc->rw)
        return mont_mul(mc, x, mc->powers_of_r_mod_m[1]);
    return mp_modmul(x, mc->powers_of_r_mod_m[0], mc->m);
}

mp_int *mont_export(mont_ctx *mc, const mp_int *x)
{
    VT_ASSERT(x->nw <= 2*mc->rw);
    mp_int *r = mp_alloc(mc->rw);
    mont_reduce(mc, r, x);
    return r;
}

void mont_mul_into(mont_ctx *mc, mp_int *r, const mp_int *x, const mp_int *y)
{
    VT_ASSERT(x->nw <= mc->rw);
    VT_ASSERT(y->nw <= mc->rw);
    if (mont_mul_fused(mc, r, x, y))
        return;
    mp_int prod = pool_product(mc);
    mul_core(&prod, x, y, pool_scratch(mc));
    mont_reduce(mc, r, &prod);
}

mp_int *mont_mul(mont_ctx *mc, const mp_int *x, const mp_int *y)
{
    mp_int *r = mp_alloc(mc->rw);
    mont_mul_into(mc, r, x, y);
    return r;
}

mp_int *mont_add(mont_ctx *mc, const mp_int *a, const mp_int *b)
{
    mp_int *r = mp_alloc(mc->rw);
    unsigned carry = mp_add_into(r, a, b);
    mp_cond_sub_into(r, r, mc->m, carry | mp_cmp_hs(r, mc->m));
    return r;
}

mp_int *mont_sub(mont_ctx *mc, const mp_int *a, const mp_int *b)
{
    mp_int *r = mp_alloc(mc->rw);
    unsigned borrow = 1 ^ mp_cmp_hs(a, b);
    mp_sub_into(r, a, b);
    mp_cond_add_into(r, r, mc->m, borrow);
    return r;
}

mp_int *mont_pow(mont_ctx *mc, const mp_int *base, const mp_int *exponent)
{
    constexpr size_t WINDOW = 5, TABLE = 1 << WINDOW;
    size_t rw = mc->rw;
    if (size_t limbs = ifma_limbs(rw); limbs && base->nw <= rw) {
        // The vector code works modulo R' = 2^(52 limbs); c = R'^2 / R mod m is
        // R^2 * 2^s / R with s = 104 limbs - 128 rw.
        mp_int *shift = mp_power_of_2(104 * limbs - 2 * mc->pw);
        mp_int *c = mont_mul(mc, mc->powers_of_r_mod_m[1], shift);
        mp_int *b = mp_alloc(rw);
        mp_copy_into(b, base);
        mp_int *wide = mp_alloc(rw + 1);  // below 2m
        ifma_mont_pow(wide->w, mc->m->w, rw, mc->minus_minv_mod_r->w[0], c->w,
                      mont_identity(mc)->w, b->w, exponent);
        mp_cond_sub_into(wide, wide, mc->m, mp_cmp_hs(wide, mc->m));
        mp_int *r = mp_alloc(rw);
        mp_copy_into(r, wide);
        for (mp_int *x : {shift, c, b, wide})
            mp_free(x);
        return r;
    }
    mp_int *table_store = mp_alloc(TABLE * rw);
    mp_int table[TABLE];
    for (size_t i = 0; i < TABLE; i++)
        table[i] = view(table_store, i * rw, rw);
    mp_copy_into(&table[0], mont_identity(mc));
    for (size_t i = 1; i < TABLE; i++)
        mont_mul_into(mc, &table[i], &table[i - 1], base);

    mp_int *acc = mp_alloc(rw);
    mp_int *chosen = mp_alloc(rw);
    BignumInt masks[TABLE];
    size_t j = WINDOW * ((exponent->nw * BIGNUM_INT_BITS - 1) / WINDOW);
    for (bool first = true;; first = false) {
        BignumInt v = 0;
        for (size_t b = 0; b < WINDOW; b++)
            v |= static_cast<BignumInt>(mp_get_bit(exponent, j + b)) << b;
        // Read every entry; keep the wanted one by mask.
        for (size_t k = 0; k < TABLE; k++)
            masks[k] = mask(eq(k, v));
        const BignumInt *entries = table_store->w;
        for (size_t i = 0; i < rw; i++) {
            BignumInt w = 0;
            for (size_t k = 0; k < TABLE; k++)
                w |= entries[k * rw + i] & masks[k];
            chosen->w[i] = w;
        }
        if (first) {
            mp_copy_into(acc, chosen);
        } else {
            for (size_t s = 0; s < WINDOW; s++)
                mont_mul_into(mc, acc, acc, acc);
            mont_mul_into(mc, acc, acc, chosen);
        }
        if (j == 0)
            break;
        j -= WINDOW;
    }
    mem_wipe(masks, sizeof masks);
    mp_free(chosen);
    mp_free(table_store);
    return acc;
}

mp_int *mont_invert(mont_ctx *mc, const mp_int *x)
{
    mp_int *inv = mp_invert(x, mc->m);
    mp_int *r = mont_mul(mc, inv, mc->powers_of_r_mod_m[2]);
    mp_free(inv);
    return r;
}

mp_int *mp_modpow(const mp_int *base, const mp_int *exponent, const mp_int *modulus)
{
    VT_ASSERT(modulus->nw > 0);
    MP_CHECK(modulus->w[0] & 1);
    mont_ctx *mc = mont_ctx_new(modulus);
    mp_int *b = mont_import(mc, base);
    mp_int *p = mont_pow(mc, b, exponent);
    mp_int *r = mont_export(mc, p);
    mp_free(b);
    mp_free(p);
    mont_ctx_free(mc);
    return r;
}

struct modsqrt_ctx {
    mp_int *p;
    mont_ctx *mc;
    size_t e;           // 2^e exactly divides p - 1
    mp_int *k;          // (p - 1) / 2^e, odd
    mp_int *km1_o2;     // (k - 1) / 2
    mp_int *z;          // a non-residue, in Montgomery form
    mp_int *zk;         // z^k in Montgomery form, once first needed
};

modsqrt_ctx *modsqrt_ctx_new(const mp_int *p, const mp_int *any_nonsquare_mod_p)
{
    modsqrt_ctx *sc = static_cast<modsqrt_ctx *>(mem_alloc(1, sizeof(modsqrt_ctx)));
    sc->p = mp_copy(p);
    sc->mc = mont_ctx_new(p);
    // The prime is public: walking its bits is fine here.
    size_t e = 1;
    while (e < mp_max_bits(p) && !mp_get_bit(p, e))
        e++;
    sc->e = e;
    sc->k = mp_rshift_fixed(p, e);
    sc->km1_o2 = mp_rshift_fixed(sc->k, 1);
    sc->z = mont_import(sc->mc, any_nonsquare_mod_p);
    sc->zk = nullptr;
    return sc;
}

void modsqrt_ctx_free(modsqrt_ctx *sc)
{
    if (!sc)
        return;
    mp_free(sc->p);
    mont_ctx_free(sc->mc);
    mp_free(sc->k);
    mp_free(sc->km1_o2);
    mp_free(sc->z);
    mp_free(sc->zk);
    mem_wipe_free(sc, sizeof(modsqrt_ctx));
}

mont_ctx *modsqrt_mont(modsqrt_ctx *sc)
{
    return sc->mc;
}

// Tonelli-Shanks with every round doing the same work.
mp_int *mp_modsqrt(modsqrt_ctx *sc, const mp_int *x, unsigned *success)
{
    mont_ctx *mc = sc->mc;
    if (!sc->zk)
        sc->zk = mont_pow(mc, sc->z, sc->k);
    mp_int *c = mp_copy(sc->zk);
    const mp_int *one = mont_identity(mc);

    mp_int *r = mont_pow(mc, x, sc->km1_o2);
    mp_int *t = mont_mul(mc, r, r);
    mont_mul_into(mc, t, t, x);  // x^k
    mont_mul_into(mc, r, r, x);  // x^((k+1)/2)

    mp_int *probe = mp_alloc(mc->rw);
    mp_int *alt = mp_alloc(mc->rw);
    unsigned ok = 0;
    for (size_t i = 0; i < sc->e; i++) {
        mp_copy_into(probe, t);
        for (size_t j = 0; j + 1 + i < sc->e; j++)
            mont_mul_into(mc, probe, probe, probe);
        unsigned u = mp_cmp_eq(probe, one);
        if (i == 0) {
            ok = u | mp_eq_integer(x, 0);
        } else {
            mont_mul_into(mc, alt, r, c);
            mp_select_into(r, alt, r, u);
            mont_mul_into(mc, c, c, c);
            mont_mul_into(mc, alt, t, c);
            mp_select_into(t, alt, t, u);
        }
    }
    mp_free(probe);
    mp_free(alt);
    mp_free(t);
    mp_free(c);
    *success = ok;
    return r;
}
