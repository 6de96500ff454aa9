// Modular exponentiation at RSA sizes. The references (OpenSSL's RSA private-key operation) are
// measured by bench/refs/pubkey in the same run.
#include <benchmark/benchmark.h>

#include <random>

#include "crypto/mpint.h"

namespace {

mp_int *random_int(std::mt19937_64 &rng, size_t nw)
{
    mp_int *x = mp_alloc(nw);
    for (size_t i = 0; i < nw; i++)
        x->w[i] = rng();
    return x;
}

// base^exponent mod m with all three of the modulus's size, a full-length secret exponent.
void modpow_ours(benchmark::State &state, size_t bits)
{
    std::mt19937_64 rng(bits);
    size_t nw = bits / 64;
    mp_int *m = random_int(rng, nw), *b = random_int(rng, nw), *e = random_int(rng, nw);
    m->w[0] |= 1;
    m->w[nw - 1] |= 1ULL << 63;
    for (auto _ : state) {
        mp_int *r = mp_modpow(b, e, m);
        benchmark::DoNotOptimize(r->w);
        mp_free(r);
    }
    mp_free(m);
    mp_free(b);
    mp_free(e);
}

void modpow2048_ours(benchmark::State &state)
{
    modpow_ours(state, 2048);
}
BENCHMARK(modpow2048_ours)->Name("modpow2048/ours")->Unit(benchmark::kMicrosecond);

void modpow4096_ours(benchmark::State &state)
{
    modpow_ours(state, 4096);
}
BENCHMARK(modpow4096_ours)->Name("modpow4096/ours")->Unit(benchmark::kMicrosecond);

// The same work as an RSA private-key operation done by the Chinese remainder theorem:
// c^dp mod p and c^dq mod q with half-size p, q and exponents, then the recombination
// m2 + q * ((m1 - m2) * qinv mod p). The key's own values (dp, dq, qinv) are precomputed, as a
// private key holds them.
void modpow_crt_ours(benchmark::State &state, size_t bits)
{
    std::mt19937_64 rng(bits + 1);
    const size_t nw = bits / 128;
    mp_int *p = random_int(rng, nw), *q = random_int(rng, nw);
    for (mp_int *x : {p, q}) {
        x->w[0] |= 1;
        x->w[nw - 1] |= 3ULL << 62;
    }
    mp_int *dp = random_int(rng, nw), *dq = random_int(rng, nw);
    mp_int *qinv = mp_invert(q, p);
    mp_int *n = mp_mul(p, q);
    mp_int *c = random_int(rng, 2 * nw);
    mp_int *cr = mp_mod(c, n);
    for (auto _ : state) {
        mp_int *cp = mp_mod(cr, p), *cq = mp_mod(cr, q);
        mp_int *m1 = mp_modpow(cp, dp, p), *m2 = mp_modpow(cq, dq, q);
        mp_int *m2p = mp_mod(m2, p);
        mp_int *d = mp_add(m1, p);
        mp_sub_into(d, d, m2p);
        mp_int *h = mp_modmul(d, qinv, p);
        mp_int *hq = mp_mul(h, q);
        mp_int *m = mp_add(hq, m2);
        benchmark::DoNotOptimize(m->w);
        for (mp_int *x : {cp, cq, m1, m2, m2p, d, h, hq, m})
            mp_free(x);
    }
    for (mp_int *x : {p, q, dp, dq, qinv, n, c, cr})
        mp_free(x);
}
void modpow2048_crt_ours(benchmark::State &state)
{
    modpow_crt_ours(state, 2048);
}
BENCHMARK(modpow2048_crt_ours)->Name("modpow2048_crt/ours")->Unit(benchmark::kMicrosecond);

void modpow4096_crt_ours(benchmark::State &state)
{
    modpow_crt_ours(state, 4096);
}
BENCHMARK(modpow4096_crt_ours)->Name("modpow4096_crt/ours")->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
