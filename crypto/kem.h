// Key-encapsulation mechanisms behind one table of operations: ML-KEM (FIPS 203) and
// Streamlined NTRU Prime sntrup761. The hybrid key exchanges use them for their post-quantum half.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct kem_alg;

// The interface member of a decapsulation-key record: keygen returns a pointer to it.
struct kem_dk {
    const kem_alg *vt;
};

struct kem_alg {
    // Makes a key pair, writes the encapsulation key to ek and returns the decapsulation key.
    kem_dk *(*keygen)(const kem_alg *alg, ByteSink *ek);
    // False (and nothing written) when ek is unacceptable; else writes the ciphertext to c and
    // the shared secret to k.
    bool (*encaps)(const kem_alg *alg, ByteSink *c, ByteSink *k, ptrlen ek);
    // False only for malformed input; a wrong but well-formed ciphertext yields the implicit
    // rejection secret.
    bool (*decaps)(kem_dk *dk, ByteSink *k, ptrlen c);
    void (*free_dk)(kem_dk *dk);  // wipes and frees
    const void *params;           // MlkemParams for ML-KEM, null for NTRU Prime
    const char *description;
    uint64_t ek_len;
    uint64_t c_len;
};

inline kem_dk *kem_keygen(const kem_alg *alg, ByteSink *ek)
{
    return alg->keygen(alg, ek);
}
inline bool kem_encaps(const kem_alg *alg, ByteSink *c, ByteSink *k, ptrlen ek)
{
    return alg->encaps(alg, c, k, ek);
}
inline bool kem_decaps(kem_dk *dk, ByteSink *k, ptrlen c)
{
    return dk->vt->decaps(dk, k, c);
}
inline void kem_free_dk(kem_dk *dk)
{
    dk->vt->free_dk(dk);
}

constexpr size_t KEM_SHARED_SECRET_LEN = 32;

struct MlkemParams {
    uint32_t k, eta_1, eta_2, d_u, d_v;
};

extern const kem_alg ssh_mlkem512, ssh_mlkem768, ssh_mlkem1024;
extern const kem_alg ssh_ntru;

// The deterministic cores of ML-KEM (FIPS 203 ML-KEM.KeyGen_internal with (rho, sigma) =
// G(d || k) already taken, Encaps_internal, Decaps_internal). Seeds are 32 bytes each.
void mlkem_keygen_internal(ByteSink *ek, ByteSink *dk, const MlkemParams *params,
                           const unsigned char *rho, const unsigned char *sigma,
                           const unsigned char *z);
// Key generation from the seeds d and z: (rho, sigma) = SHA3-512(d || byte k), then the above.
void mlkem_keygen_seeded(ByteSink *ek, ByteSink *dk, const MlkemParams *params,
                         const unsigned char *d, const unsigned char *z);
bool mlkem_encaps_internal(ByteSink *c, ByteSink *k, const MlkemParams *params, ptrlen ek,
                           const unsigned char *m);
bool mlkem_decaps_internal(ByteSink *k, const MlkemParams *params, ptrlen dk, ptrlen c);
