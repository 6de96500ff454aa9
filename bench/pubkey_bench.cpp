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

}  // namespace
BENCHMARK_MAIN();
