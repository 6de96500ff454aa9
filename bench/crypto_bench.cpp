// Hash and MAC throughput on 16 KiB buffers. The references are OpenSSL's figures, measured by
// bench/refs/crypto in the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/hash.h"
#include "crypto/mac.h"

namespace {

constexpr size_t BUF = 16384;

// One hash object serves all rounds, so its allocation stays out of the timing; a round is a
// reset, 16 KiB of input and the digest.
void run_hash(benchmark::State &state, const hash_alg *alg)
{
    std::vector<unsigned char> buf(BUF, 0x5a);
    // Sized for the longest digest, as alg varies between the callers below.
    unsigned char out[MAX_HASH_LEN];
    ssh_hash *h = hash_start(alg);
    for (auto _ : state) {
        hash_reset(h);
        put_data(h->sink, buf.data(), buf.size());
        hash_digest(h, out);
        benchmark::DoNotOptimize(out);
    }
    // The label is read through h, so this comes before hash_free.
    state.SetLabel(h->vt->text_name);
    hash_free(h);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}

void BM_sha256(benchmark::State &s) { run_hash(s, &ssh_sha256); }
void BM_sha256_soft(benchmark::State &s) { run_hash(s, &ssh_sha256_sw); }
void BM_sha1(benchmark::State &s) { run_hash(s, &ssh_sha1); }
void BM_sha512(benchmark::State &s) { run_hash(s, &ssh_sha512); }
void BM_sha3_256(benchmark::State &s) { run_hash(s, &ssh_sha3_256); }

void BM_hmac_sha256(benchmark::State &state)
{
    std::vector<unsigned char> buf(BUF, 0x5a), key(32, 0x11);
    // HMAC-SHA-256 writes 32 bytes, so 64 is more than enough.
    unsigned char out[64];
    // HMAC works without a cipher, hence the null; the key is set once and each ssh2_mac_start
    // begins a new message under it.
    ssh_mac *m = ssh2_mac_new(&ssh_hmac_sha256, nullptr);
    ssh2_mac_setkey(m, ptrlen_make(key.data(), key.size()));
    for (auto _ : state) {
        ssh2_mac_start(m);
        put_data(m->sink, buf.data(), buf.size());
        ssh2_mac_genresult(m, out);
        benchmark::DoNotOptimize(out);
    }
    // Taken while m still exists.
    state.SetLabel(ssh2_mac_text_name(m));
    ssh2_mac_free(m);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUF));
}

}  // namespace

BENCHMARK(BM_sha256)->Name("SHA-256/ours");
BENCHMARK(BM_sha256_soft)->Name("SHA-256-software/ours");
BENCHMARK(BM_sha1)->Name("SHA-1/ours");
BENCHMARK(BM_sha512)->Name("SHA-512/ours");
BENCHMARK(BM_sha3_256)->Name("SHA3-256/ours");
BENCHMARK(BM_hmac_sha256)->Name("HMAC-SHA-256/ours");

BENCHMARK_MAIN();
