// Cipher throughput on 16 KiB buffers. The references are measured by bench/refs/openssl_ciphers.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/cipher.h"

namespace {

constexpr int kBuf = 16384;

// Key and IV are set once; each round then encrypts the previous round's output in place, so only
// ssh_cipher_encrypt is timed.
void bench_cipher(benchmark::State &state, const cipher_alg *alg)
{
    std::vector<unsigned char> key(alg->padded_keybytes, 0x42), iv(16, 0x24), buf(kBuf, 0x5A);
    ssh_cipher *c = ssh_cipher_new(alg);
    ssh_cipher_setkey(c, key.data());
    ssh_cipher_setiv(c, iv.data());
    for (auto _ : state) {
        ssh_cipher_encrypt(c, buf.data(), kBuf);
        benchmark::DoNotOptimize(buf.data());
    }
    ssh_cipher_free(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBuf);
}

// One GCM packet: encrypt, then authenticate length and ciphertext.
void bench_gcm(benchmark::State &state, const cipher_alg *alg, const mac_alg *macalg)
{
    // Four length bytes, kBuf of payload, then 16 spare bytes for the tag that follows the kBuf +
    // 4 bytes given to ssh2_mac_append.
    std::vector<unsigned char> key(alg->padded_keybytes, 0x42), iv(12, 0x24), buf(kBuf + 4 + 16, 0x5A);
    ssh_cipher *c = ssh_cipher_new(alg);
    ssh_cipher_setkey(c, key.data());
    ssh_cipher_setiv(c, iv.data());
    // The MAC is made on top of the cipher, so it is created after it and freed before it.
    ssh_mac *m = ssh2_mac_new(macalg, c);
    // The key is empty because GCM derives its authentication key from the cipher's key.
    ssh2_mac_setkey(m, ptrlen_make(nullptr, 0));
    uint32_t seq = 0;
    for (auto _ : state) {
        // Encryption starts past the length, which stays in clear and is only authenticated.
        ssh_cipher_encrypt(c, buf.data() + 4, kBuf);
        ssh2_mac_append(m, buf.data(), kBuf + 4, seq++);
        // Cipher and MAC move on together, and only after the tag is made, since a GCM tag depends
        // on the message's own nonce.
        ssh_cipher_next_message(c);
        ssh2_mac_next_message(m);
        benchmark::DoNotOptimize(buf.data());
    }
    ssh2_mac_free(m);
    ssh_cipher_free(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBuf);
}

void bench_ccp(benchmark::State &state)
{
    // The 64 bytes hold two 32-byte ChaCha20 keys, one for the payload and one for the packet
    // length.
    std::vector<unsigned char> key(64, 0x42), buf(kBuf + 4 + 16, 0x5A);
    ssh_cipher *c = ssh_cipher_new(&ssh2_chacha20_poly1305);
    ssh_cipher_setkey(c, key.data());
    ssh_mac *m = ssh2_mac_new(&ssh2_poly1305, c);
    uint32_t seq = 0;
    for (auto _ : state) {
        // The sequence number serves as the nonce, so there is no IV to set. It goes up only in
        // the MAC call, so the length and the tag of a packet use the same value.
        ssh_cipher_encrypt_length(c, buf.data(), 4, seq);
        ssh_cipher_encrypt(c, buf.data() + 4, kBuf);
        ssh2_mac_append(m, buf.data(), kBuf + 4, seq++);
        benchmark::DoNotOptimize(buf.data());
    }
    ssh2_mac_free(m);
    ssh_cipher_free(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBuf);
}

}  // namespace

BENCHMARK_CAPTURE(bench_cipher, aes128_ctr, &ssh_aes128_sdctr)->Name("aes128_ctr_16k/ours");
BENCHMARK_CAPTURE(bench_cipher, aes256_ctr, &ssh_aes256_sdctr)->Name("aes256_ctr_16k/ours");
BENCHMARK_CAPTURE(bench_gcm, aes256_gcm, &ssh_aes256_gcm, &ssh2_aesgcm_mac)->Name("aes256_gcm_16k/ours");
BENCHMARK(bench_ccp)->Name("chacha20_poly1305_16k/ours");
// The same code, set beside a reference kept to SSE as ours is.
BENCHMARK(bench_ccp)->Name("chacha20_poly1305_noavx_16k/ours");
BENCHMARK_CAPTURE(bench_cipher, aes128_ctr_sw, &ssh_aes128_sdctr_sw)->Name("aes128_ctr_sw_16k/ours");
BENCHMARK_CAPTURE(bench_cipher, aes256_ctr_sw, &ssh_aes256_sdctr_sw)->Name("aes256_ctr_sw_16k/ours");
BENCHMARK_CAPTURE(bench_gcm, aes256_gcm_sw, &ssh_aes256_gcm_sw, &ssh2_aesgcm_mac_sw)
    ->Name("aes256_gcm_sw_16k/ours");

BENCHMARK_MAIN();
