// Diffie-Hellman contexts: private exponent and public value, the peer-value check, the shared
// secret, and the checks on a group sent by the server. The arithmetic on x and K is the
// constant-time integer code; the group checks work on public values.
#include "crypto/dh_internal.h"
#include "crypto/random.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

const DhExtra *dh_extra(const kex_alg *kex)
{
    VT_ASSERT(kex->main_type == KEXTYPE_DH || kex->main_type == KEXTYPE_GSS);
    return static_cast<const DhExtra *>(kex->extra);
}

DhContext *ctx_alloc()
{
    DhContext *ctx = mem_new_array<DhContext>(1);
    ctx->x = ctx->e = ctx->p = ctx->q = ctx->g = nullptr;
    return ctx;
}

void set_q(DhContext *ctx)
{
    ctx->q = mp_rshift_fixed(ctx->p, 1);
}

const unsigned short small_primes[] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
    71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157,
    163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257,
    263, 269, 271, 277, 281, 283, 293, 307, 311, 313, 317, 331, 337, 347, 349, 353, 359, 367,
    373, 379, 383, 389, 397, 401, 409, 419, 421, 431, 433, 439, 443, 449, 457, 461, 463, 467,
    479, 487, 491, 499, 503, 509, 521, 523, 541, 547, 557, 563, 569, 571, 577, 587, 593, 599,
    601, 607, 613, 617, 619, 631, 641, 643, 647, 653, 659, 661, 673, 677, 683, 691, 701, 709,
    719, 727, 733, 739, 743, 751, 757, 761, 769, 773, 787, 797, 809, 811, 821, 823, 827, 829,
    839, 853, 857, 859, 863, 877, 881, 883, 887, 907, 911, 919, 929, 937, 941, 947, 953, 967,
    971, 977, 983, 991, 997,
};

// n mod m for a small m (n is public).
unsigned small_remainder(const mp_int *n, unsigned m)
{
    unsigned __int128 r = 0;
    for (size_t i = n->nw; i-- > 0;)
        r = ((r << 64) | n->w[i]) % m;
    return unsigned(r);
}

// A copy of a public modulus in as many words as its bits need: a server's value comes with
// the wire's sign byte, and a word more would keep it off the fixed-size arithmetic.
mp_int *modulus_copy(const mp_int *p)
{
    return mp_resize_bits(mp_copy(p), mp_bit_count(p));
}

}  // namespace

void dh_set_group(DhContext *ctx, const char *p_hex)
{
    ctx->p = mp_parse_hex(p_hex);
    ctx->g = mp_from_word(2);
}

bool dh_kex_is_gex(const kex_alg *kex)
{
    return dh_extra(kex)->gex;
}

DhContext *dh_ctx_new_group(const kex_alg *kex)
{
    const DhExtra *extra = dh_extra(kex);
    VT_ASSERT(!extra->gex);
    DhContext *ctx = ctx_alloc();
    extra->construct(ctx);
    set_q(ctx);
    return ctx;
}

DhContext *dh_ctx_new_gex(const mp_int *p, const mp_int *g)
{
    DhContext *ctx = ctx_alloc();
    ctx->p = modulus_copy(p);
    ctx->g = mp_copy(g);
    set_q(ctx);
    return ctx;
}

size_t dh_modulus_bits(const DhContext *ctx)
{
    return mp_bit_count(ctx->p);
}

const mp_int *dh_make_public(DhContext *ctx)
{
    VT_ASSERT(!ctx->x);
    mp_int *two = mp_from_word(2);
    mp_int *qm1 = mp_copy(ctx->q);
    mp_sub_integer_into(qm1, qm1, 1);
    ctx->x = mp_random_in_range(two, qm1, random_read);
    ctx->e = mp_modpow(ctx->g, ctx->x, ctx->p);
    mp_free(two);
    mp_free(qm1);
    return ctx->e;
}

const char *dh_check_peer_value(const DhContext *ctx, const mp_int *f)
{
    if (!mp_hs_integer(f, 2))
        return "f value received is too small";
    mp_int *pm1 = mp_copy(ctx->p);
    mp_sub_integer_into(pm1, pm1, 1);
    unsigned too_large = mp_cmp_hs(f, pm1);
    mp_free(pm1);
    if (too_large)
        return "f value received is too large";
    return nullptr;
}

mp_int *dh_shared_secret(const DhContext *ctx, const mp_int *f)
{
    VT_ASSERT(ctx->x);
    return mp_modpow(f, ctx->x, ctx->p);
}

void dh_ctx_free(DhContext *ctx)
{
    mp_free(ctx->x);
    mp_free(ctx->e);
    mp_free(ctx->p);
    mp_free(ctx->q);
    mp_free(ctx->g);
    mem_wipe_free(ctx, sizeof(*ctx));
}

bool dh_probably_prime(const mp_int *n, unsigned rounds, MpRandomFn gen)
{
    VT_ASSERT((n->w[0] & 1) && mp_hs_integer(n, 5));
    for (unsigned sp : small_primes) {
        if (small_remainder(n, sp) == 0)
            return mp_eq_integer(n, sp);
    }
    // n - 1 = d 2^s with d odd.
    mp_int *nm1 = modulus_copy(n);
    mp_sub_integer_into(nm1, nm1, 1);
    size_t s = 1;
    while (!mp_get_bit(nm1, s))
        s++;
    mp_int *d = mp_rshift_fixed(nm1, s);
    mp_int *m = modulus_copy(n);
    mont_ctx *mc = mont_ctx_new(m);
    mp_free(m);
    mp_int *minus_one = mont_import(mc, nm1);
    mp_int *two = mp_from_word(2);
    bool prime = true;
    for (unsigned round = 0; round < rounds && prime; round++) {
        mp_int *a = mp_random_in_range(two, nm1, gen);  // 2 <= a <= n - 2
        mp_int *am = mont_import(mc, a);
        mp_int *x = mont_pow(mc, am, d);
        bool passed = mp_cmp_eq(x, mont_identity(mc)) || mp_cmp_eq(x, minus_one);
        for (size_t i = 1; i < s && !passed; i++) {
            mp_int *sq = mont_mul(mc, x, x);
            mp_free(x);
            x = sq;
            if (mp_cmp_eq(x, minus_one))
                passed = true;
            else if (mp_cmp_eq(x, mont_identity(mc)))
                break;  // a square root of 1 other than -1: composite
        }
        prime = passed;
        mp_free(a);
        mp_free(am);
        mp_free(x);
    }
    mp_free(two);
    mp_free(minus_one);
    mont_ctx_free(mc);
    mp_free(d);
    mp_free(nm1);
    return prime;
}

const char *dh_check_gex_group(const mp_int *p, const mp_int *g, size_t min_bits, size_t max_bits)
{
    size_t bits = mp_bit_count(p);
    if (bits < min_bits || bits > max_bits)
        return "Diffie-Hellman group modulus is outside the requested size range";
    if (!(p->w[0] & 1) || !mp_hs_integer(p, 5))
        return "Diffie-Hellman group modulus is not prime";
    mp_int *pm1 = mp_copy(p);
    mp_sub_integer_into(pm1, pm1, 1);
    bool g_ok = mp_hs_integer(g, 2) && !mp_cmp_hs(g, pm1);
    mp_free(pm1);
    if (!g_ok)
        return "Diffie-Hellman group generator is out of range";
    if (!dh_probably_prime(p, DH_GEX_PRIME_ROUNDS, random_read))
        return "Diffie-Hellman group modulus is not prime";
    return nullptr;
}

size_t dh_gex_preferred_bits(size_t strength_bits, size_t hash_len, bool clamp)
{
    size_t n = strength_bits;
    if (n > 8 * hash_len)
        n = 8 * hash_len;
    size_t bits = n ? size_t(512) << ((n - 1) / 64) : 512;
    if (clamp && bits < DH_GEX_MIN_BITS)
        bits = DH_GEX_MIN_BITS;
    if (clamp && bits > DH_GEX_MAX_BITS)
        bits = DH_GEX_MAX_BITS;
    return bits;
}
