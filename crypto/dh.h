// Finite-field Diffie-Hellman over the fixed groups and over a group sent by the server (group
// exchange).
#pragma once

#include <cstddef>

#include "crypto/kex.h"
#include "crypto/mpint.h"

struct DhContext;

// The type-specific extra of the Diffie-Hellman methods.
struct DhExtra {
    bool gex;
    void (*construct)(DhContext *ctx);  // fixed groups: stores p and g
};

bool dh_kex_is_gex(const kex_alg *kex);
DhContext *dh_ctx_new_group(const kex_alg *kex);
// Copies of the server's p and g; the caller keeps its own. Check the group with
// dh_check_gex_group first.
DhContext *dh_ctx_new_gex(const mp_int *p, const mp_int *g);
size_t dh_modulus_bits(const DhContext *ctx);
// Chooses x in [2, q - 2] and returns e = g^x mod p, owned by the context.
const mp_int *dh_make_public(DhContext *ctx);
// Null when 2 <= f <= p - 2, else the reason.
const char *dh_check_peer_value(const DhContext *ctx, const mp_int *f);
// K = f^x mod p, owned by the caller.
mp_int *dh_shared_secret(const DhContext *ctx, const mp_int *f);
void dh_ctx_free(DhContext *ctx);

// The group a server returned in group exchange: null when p has min_bits to max_bits bits, is
// odd and prime (Miller-Rabin with random bases from the random pool) and 2 <= g <= p - 2; else
// the reason. Nothing else is safe to give a group to.
const char *dh_check_gex_group(const mp_int *p, const mp_int *g, size_t min_bits, size_t max_bits);
// Miller-Rabin rounds of the group check. A composite passes a round with probability at most
// 1/4 whatever its form, and with a vanishing one at these sizes unless it was built to pass.
// Each round is one exponentiation with a full-length exponent, as costly as the exchange's own.
constexpr unsigned DH_GEX_PRIME_ROUNDS = 8;
// Probabilistic primality of an odd n above 3: trial division by the small primes, then
// `rounds` Miller-Rabin rounds with bases drawn uniformly from [2, n - 2] with gen.
bool dh_probably_prime(const mp_int *n, unsigned rounds, MpRandomFn gen);

// The preferred modulus size of a group-exchange request: from the strength n in bits (the
// larger direction's cipher key bits, capped at 8 times the exchange hash's length in bytes),
// 512 * 2^((n - 1) div 64), clamped to 1024..8192 unless clamp is false (the GSSAPI request).
size_t dh_gex_preferred_bits(size_t strength_bits, size_t hash_len, bool clamp = true);
constexpr size_t DH_GEX_MIN_BITS = 1024;
constexpr size_t DH_GEX_MAX_BITS = 8192;
