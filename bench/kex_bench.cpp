// Key-encapsulation and hybrid key-exchange speed, in operations per second. The references
// (Python's cryptography package, where it has ML-KEM) are measured by bench/refs/kex.

#include <benchmark/benchmark.h>

#include "crypto/hybrid_kex.h"
#include "crypto/kem.h"
#include "crypto/random.h"
#include "utils/strbuf.h"

namespace {

// Holds a reference on the random generator that key generation and encapsulation draw from; as a
// local it is released when the benchmark returns.
struct Pool {
    Pool() { random_ref(); }
    ~Pool() { random_unref(); }
};

// Freeing the key and the buffer is inside the loop, so it counts towards the time.
void keygen(benchmark::State &state, const kem_alg *kem)
{
    Pool pool;
    for (auto _ : state) {
        strbuf *ek = strbuf_new();
        kem_dk *dk = kem_keygen(kem, &ek->sink);
        benchmark::DoNotOptimize(ek->u);
        kem_free_dk(dk);
        strbuf_free(ek);
    }
    state.SetItemsProcessed(state.iterations());
}

void encaps(benchmark::State &state, const kem_alg *kem)
{
    Pool pool;
    // One key pair serves all rounds, leaving encapsulation and its two output buffers as the
    // timed work.
    strbuf *ek = strbuf_new();
    kem_dk *dk = kem_keygen(kem, &ek->sink);
    for (auto _ : state) {
        // Output goes through sinks that append, so each round takes new buffers.
        strbuf *c = strbuf_new(), *k = strbuf_new();
        kem_encaps(kem, &c->sink, &k->sink, ptrlen_of(ek));
        benchmark::DoNotOptimize(k->u);
        strbuf_free(c);
        strbuf_free(k);
    }
    kem_free_dk(dk);
    strbuf_free(ek);
    state.SetItemsProcessed(state.iterations());
}

void decaps(benchmark::State &state, const kem_alg *kem)
{
    Pool pool;
    // The ciphertext is made once, up front. k receives the sender's copy of the secret because
    // kem_encaps writes both; it isn't compared with k2.
    strbuf *ek = strbuf_new(), *c = strbuf_new(), *k = strbuf_new();
    kem_dk *dk = kem_keygen(kem, &ek->sink);
    kem_encaps(kem, &c->sink, &k->sink, ptrlen_of(ek));
    for (auto _ : state) {
        strbuf *k2 = strbuf_new();
        kem_decaps(dk, &k2->sink, ptrlen_of(c));
        benchmark::DoNotOptimize(k2->u);
        strbuf_free(k2);
    }
    kem_free_dk(dk);
    strbuf_free(ek);
    strbuf_free(c);
    strbuf_free(k);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(keygen, mlkem768, &ssh_mlkem768)->Name("mlkem768_keygen/ours");
BENCHMARK_CAPTURE(encaps, mlkem768, &ssh_mlkem768)->Name("mlkem768_encaps/ours");
BENCHMARK_CAPTURE(decaps, mlkem768, &ssh_mlkem768)->Name("mlkem768_decaps/ours");
BENCHMARK_CAPTURE(keygen, sntrup761, &ssh_ntru)->Name("sntrup761_keygen/ours");
BENCHMARK_CAPTURE(encaps, sntrup761, &ssh_ntru)->Name("sntrup761_encaps/ours");
BENCHMARK_CAPTURE(decaps, sntrup761, &ssh_ntru)->Name("sntrup761_decaps/ours");

// Both sides of one exchange: the client's key pairs and public string, the server's
// encapsulation and reply, the client's decapsulation; K on both sides.
void hybrid_exchange(benchmark::State &state)
{
    Pool pool;
    const kex_alg &kex = kex_mlkem768x25519_sha256;
    for (auto _ : state) {
        // The flag picks the side: false for the client, true for the server. New keys each round
        // put key generation inside the timing.
        ecdh_key *client = ecdh_key_new(&kex, false), *server = ecdh_key_new(&kex, true);
        strbuf *cpub = strbuf_new(), *spub = strbuf_new(), *kc = strbuf_new(), *ks = strbuf_new();
        ecdh_key_getpublic(client, &cpub->sink);
        // The order matters: the server needs the client's public string before it can
        // encapsulate, and its own public string, read next, carries the resulting ciphertext to
        // the client.
        ecdh_key_getkey(server, ptrlen_of(cpub), &ks->sink);
        ecdh_key_getpublic(server, &spub->sink);
        ecdh_key_getkey(client, ptrlen_of(spub), &kc->sink);
        benchmark::DoNotOptimize(kc->u);
        for (strbuf *b : {cpub, spub, kc, ks})
            strbuf_free(b);
        ecdh_key_free(client);
        ecdh_key_free(server);
    }
    // One item is a whole exchange, so the figure covers the work of both sides.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(hybrid_exchange)->Name("mlkem768x25519/ours")->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
