// Streamlined NTRU Prime sntrup761: the ring arithmetic, encodings and key-pair operations under
// the ssh_ntru kem_alg table (crypto/kem.h).
//
// Polynomials are arrays of p unsigned 16-bit coefficients of (Z/m)[x]/(x^p - x - 1), m = q or 3.
// Small polynomials hold 0, 1 and 2 for 0, +1 and -1; those modulo q hold 0..q-1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

constexpr unsigned NTRU_P = 761;
constexpr unsigned NTRU_Q = 4591;
constexpr unsigned NTRU_W = 286;
constexpr unsigned NTRU_Q12 = 2295;  // (q - 1) / 2
constexpr size_t NTRU_EK_LEN = 1158;
constexpr size_t NTRU_ROUNDED_LEN = 1007;
constexpr size_t NTRU_CONFIRM_LEN = 32;
constexpr size_t NTRU_C_LEN = NTRU_ROUNDED_LEN + NTRU_CONFIRM_LEN;
constexpr size_t NTRU_SMALL_LEN = 191;

// x reduced modulo q (x below 2^28) or modulo 3 (x below 2^17).
uint16_t ntru_reduce_q(uint64_t x);
uint16_t ntru_reduce_3(uint64_t x);

// out = a * b in the ring modulo m (3 or q); out may alias neither input.
void ntru_mul(uint16_t *out, const uint16_t *a, const uint16_t *b, unsigned p, unsigned m);
// out = in^-1 in the ring modulo m, in time independent of in. Returns whether in is invertible
// (out is meaningless otherwise).
bool ntru_invert(uint16_t *out, const uint16_t *in, unsigned p, unsigned m);
// x^(m-2) mod m: the inverse of x modulo the prime m.
unsigned ntru_pow_inverse(unsigned x, unsigned m);

// The Encode and Decode of NTRU Prime, with one modulus for every value.
void ntru_encode(ByteSink *bs, const uint16_t *values, size_t n, unsigned modulus);
// Reads exactly the bytes ntru_encode would write; false when in has another length.
bool ntru_decode(uint16_t *values, size_t n, unsigned modulus, ptrlen in);
size_t ntru_encoded_length(size_t n, unsigned modulus);

// Four coefficients a byte (+1 -> 2, 0 -> 1, -1 -> 0, first in the low bits), 191 bytes.
void ntru_small_encode(unsigned char *out, const uint16_t *small);

struct NtruKeyPair {
    unsigned p, q, w;
    uint16_t *h;     // public key modulo q
    uint16_t *f3;    // 3f modulo q
    uint16_t *ginv;  // g^-1 modulo 3
    uint16_t *rho;   // weight-w small polynomial for implicit rejection
};

// Key generation from the random pool.
NtruKeyPair *ntru_keypair_new(unsigned p, unsigned q, unsigned w);
// Key pair from given f (weight w), g (invertible modulo 3) and rho; null when g is not
// invertible.
NtruKeyPair *ntru_keypair_from(const uint16_t *f, const uint16_t *g, const uint16_t *rho);
void ntru_keypair_free(NtruKeyPair *keypair);
// The 1158-byte encapsulation key of h.
void ntru_encode_public(ByteSink *bs, const NtruKeyPair *keypair);
// A random weight-w small polynomial.
void ntru_random_short(uint16_t *out, unsigned p, unsigned w);

// Encapsulation with a given weight-w r; false when ek is not 1158 bytes.
bool ntru_encaps_with(ByteSink *c, ByteSink *k, ptrlen ek, const uint16_t *r);
// Decapsulation; false when c is not 1039 bytes.
bool ntru_decaps_keypair(const NtruKeyPair *keypair, ByteSink *k, ptrlen c);
