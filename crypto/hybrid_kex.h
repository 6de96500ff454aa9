// Hybrid post-quantum key exchange: a KEM (sntrup761 or ML-KEM) joined with an elliptic-curve
// Diffie-Hellman behind the ecdh_alg interface. K = string(HASH(k_pq || k_cl)).
#pragma once

#include "crypto/kem.h"
#include "crypto/kex.h"

struct HybridKexExtra {
    const hash_alg *hash;
    const kem_alg *kem;
    const kex_alg *classical;  // a plain ECDH method
    // Writes the classical secret (the bytes of one SSH-2 mpint) in fixed width.
    void (*reformat)(ptrlen input, ByteSink *output);
};

// The table every hybrid kex_alg names: only new and description; new returns an object with the
// client or the server table.
extern const ecdh_alg ssh_hybrid_selector;

ecdh_key *hybrid_kex_new(const kex_alg *kex, bool is_server);
char *hybrid_kex_description(const kex_alg *kex);
void hybrid_reformat_32(ptrlen input, ByteSink *output);
void hybrid_reformat_48(ptrlen input, ByteSink *output);
