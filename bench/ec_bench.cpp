// Elliptic-curve operations: X25519 key agreement, Ed25519 and ECDSA P-256 signing and
// verification. The references (openssl speed ecdhx25519 ed25519 ecdsap256) are measured by
// bench/refs/ec in the same run.
#include <benchmark/benchmark.h>

#include "crypto/ec_keys.h"
#include "utils/strbuf.h"

namespace {

void x25519_ours(benchmark::State &state)
{
    const EccCurve *c = curve_x25519();
    unsigned char k[32], u[32] = {9}, out[32];
    // Fixed bytes keep the scalar the same from run to run. The last is 31 * 37 + 1 = 1148, cut to
    // 0x7C, so bit 255 of the little-endian scalar is clear.
    for (int i = 0; i < 32; i++)
        k[i] = static_cast<unsigned char>(i * 37 + 1);
    mp_int *s = mp_from_bytes_le(ptrlen_make(k, 32));
    // X25519 scalars have bit 254 set, which fixes the length of the ladder.
    mp_set_bit(s, 254, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ecdh_mont_shared(c, s, ptrlen_make(u, 32), out));
        u[0] ^= out[0] & 0x7e;  // a new peer value each time (bit 0 kept clear: never 0 or 1)
        // The mask 0x7e leaves bits 0 and 7 alone, so bit 0 stays set from the starting 9; with
        // bit 3 set as well, the byte is 9 or more.
        u[0] |= 8;
    }
    mp_free(s);
}
BENCHMARK(x25519_ours)->Name("x25519/ours")->Unit(benchmark::kMicrosecond);

// A key of the table with the private value (ECDSA) or seed (EdDSA) 0x1234567...
ssh_key *make_key(const key_alg *alg)
{
    const EcAlgExtra *x = static_cast<const EcAlgExtra *>(alg->extra);
    const EccCurve *c = x->curve();
    strbuf *pub = strbuf_new(), *priv = strbuf_new(), *pt = strbuf_new();
    // Little-endian: the bytes 67 45 23 01 make 0x1234567, the number the ECDSA branch uses.
    unsigned char seed[32] = {0x67, 0x45, 0x23, 0x01};
    if (c->type == EC_EDWARDS) {
        unsigned char h[MAX_HASH_LEN];
        // Ed25519 takes its scalar from the hash of the seed, not from the seed itself, and only
        // the first 32 bytes serve for it.
        hash_oneshot(x->hash, ptrlen_make(seed, 32), h);
        // Clearing the low three bits makes the scalar a multiple of the cofactor 8; the top byte
        // gets bit 255 cleared and bit 254 set.
        h[0] &= 248;
        h[31] = (h[31] & 127) | 64;
        mp_int *a = mp_from_bytes_le(ptrlen_make(h, 32));
        EdPoint *A = ed_multiply(c->e.G, a);
        ecc_edwards_encode_point(c, A, &pt->sink);
        ed_point_free(A);
        mp_free(a);
        // The private blob carries the seed, as the scalar can be derived from it again.
        put_string(priv, seed, 32);
    } else {
        mp_int *d = mp_from_word(0x1234567);
        WeierPoint *Q = weier_multiply(c->w.G, d);
        ecc_weierstrass_encode_point(c, Q, &pt->sink);
        weier_point_free(Q);
        mp_put_ssh2(priv, d);
        mp_free(d);
    }
    // The public blob is the algorithm id, the curve name for Weierstrass curves only, then the
    // encoded point.
    put_string_cstr(pub, alg->ssh_id);
    if (c->type == EC_WEIERSTRASS)
        put_string_cstr(pub, c->name);
    put_string(pub, pt->u, pt->len);
    ssh_key *key = ssh_key_new_priv(alg, ptrlen_of(pub), ptrlen_of(priv));
    for (strbuf *b : {pub, priv, pt})
        strbuf_free(b);
    return key;
}

void sign_ours(benchmark::State &state, const key_alg *alg)
{
    ssh_key *key = make_key(alg);
    unsigned char msg[32] = {0};
    for (auto _ : state) {
        strbuf *sig = strbuf_new();
        ssh_key_sign(key, ptrlen_make(msg, 32), 0, &sig->sink);
        // Gives the next round a different message; the byte wraps to 0 after 256 signatures.
        msg[0]++;
        strbuf_free(sig);
    }
    ssh_key_free(key);
}

// One signature is made before the loop, so only its verification is timed.
void verify_ours(benchmark::State &state, const key_alg *alg)
{
    ssh_key *key = make_key(alg);
    unsigned char msg[32] = {0};
    strbuf *sig = strbuf_new();
    ssh_key_sign(key, ptrlen_make(msg, 32), 0, &sig->sink);
    for (auto _ : state)
        benchmark::DoNotOptimize(ssh_key_verify(key, ptrlen_of(sig), ptrlen_make(msg, 32)));
    strbuf_free(sig);
    ssh_key_free(key);
}

void ed25519_sign_ours(benchmark::State &state)
{
    sign_ours(state, &ssh_ed25519);
}
void ed25519_verify_ours(benchmark::State &state)
{
    verify_ours(state, &ssh_ed25519);
}
void ecdsa_p256_sign_ours(benchmark::State &state)
{
    sign_ours(state, &ssh_ecdsa_nistp256);
}
void ecdsa_p256_verify_ours(benchmark::State &state)
{
    verify_ours(state, &ssh_ecdsa_nistp256);
}
BENCHMARK(ed25519_sign_ours)->Name("ed25519_sign/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(ed25519_verify_ours)->Name("ed25519_verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(ecdsa_p256_sign_ours)->Name("ecdsa_p256_sign/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(ecdsa_p256_verify_ours)->Name("ecdsa_p256_verify/ours")->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
