// DSA keys (SHA-1, deterministic nonces).
#pragma once

#include "crypto/mpint.h"
#include "crypto/ssh_key.h"

struct DsaKey {
    mp_int *p, *q, *g, *y;
    mp_int *x;  // null for a public key
    ssh_key sshk;
};

extern const key_alg ssh_dsa;

// The group and public value are usable: p and q odd, 1 < q < p, q of at most 160 bits,
// 1 < g < p and 0 < y < p.
bool dsa_params_usable(const mp_int *p, const mp_int *q, const mp_int *g, const mp_int *y);

// The verification equation on given values: r and s in [1, q), h the digest integer.
bool dsa_verify_values(const mp_int *p, const mp_int *q, const mp_int *g, const mp_int *y,
                       const mp_int *r, const mp_int *s, const mp_int *h);
