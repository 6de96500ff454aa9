// RSA keys: the SSH-2 key tables (one per signature hash), the SSH-1 key operations and the
// OAEP encryption of RSA key exchange. One record serves all three uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"
#include "crypto/mpint.h"
#include "crypto/ssh_key.h"
#include "utils/marshal.h"
#include "utils/strbuf.h"

struct RsaKey {
    uint32_t bits;   // the bit count an SSH-1 public key declares
    uint32_t bytes;  // modulus length in bytes, set by the SSH-1 reader
    mp_int *modulus;
    mp_int *exponent;
    mp_int *private_exponent;
    mp_int *p, *q;
    mp_int *iqmp;  // q^-1 mod p
    char *comment;
    ssh_key sshk;
};

extern const key_alg ssh_rsa, ssh_rsa_sha256, ssh_rsa_sha512;

// Whether a public modulus and exponent may be used at all: n odd and at least 3, e at least 3.
// Keys failing this are refused wherever they come from.
bool rsa_public_usable(const mp_int *n, const mp_int *e);

// The consistency check of a private key: p*q = n and e*d = 1 modulo p-1 and q-1. Whatever the
// outcome (once p and q are at least 2), p and q are put in the order p > q and iqmp is made
// again.
bool rsa_verify(RsaKey *key);
// x^e mod n, for public values only (the time depends on e).
mp_int *rsa_public_op(const mp_int *x, const RsaKey *key);
// The private operation by the Chinese remainder theorem.
mp_int *rsa_crt_private_op(const mp_int *x, const RsaKey *key);
// The EMSA-PKCS1-v1_5 encoding of the data's hash in k bytes; null when k is too short.
strbuf *rsa_pkcs1_encoding(const hash_alg *hash, ptrlen data, size_t k);
size_t rsa_pkcs1_fixed_part(const hash_alg *hash);

void rsa_key_clear(RsaKey *key);
void rsa_key_clear_private(RsaKey *key);

// SSH-1.
enum RsaSsh1Order { RSA_SSH1_EXPONENT_FIRST, RSA_SSH1_MODULUS_FIRST };
void rsa_ssh1_read_public(ByteSource *src, RsaKey *key, RsaSsh1Order order);
void rsa_ssh1_read_private_exponent(ByteSource *src, RsaKey *key);
void rsa_ssh1_write_public(ByteSink *bs, const RsaKey *key, RsaSsh1Order order);
VT_SINK_FORWARD(rsa_ssh1_write_public)
bool rsa_ssh1_encrypt(unsigned char *data, size_t length, const RsaKey *key);
mp_int *rsa_ssh1_private_op(const mp_int *input, const RsaKey *key);
char *rsa_ssh1_fingerprint(const RsaKey *key);
char **rsa_ssh1_fingerprints(const RsaKey *key);  // four entries; free each and the array
char *rsa_ssh1_key_string(const RsaKey *key);

// RSA key exchange.
RsaKey *rsa_kex_key_from_blob(ptrlen blob);
size_t rsa_kex_key_bits(const RsaKey *key);
strbuf *rsa_kex_encrypt_oaep(const RsaKey *key, const hash_alg *hash, ptrlen in);
void rsa_kex_key_free(RsaKey *key);
// The same with a given seed of hlen bytes, for tests.
strbuf *rsa_oaep_encrypt_seeded(const RsaKey *key, const hash_alg *hash, ptrlen in,
                                const unsigned char *seed);
// XORs MGF1(seed) over the target.
void rsa_mgf1_xor(const hash_alg *hash, ptrlen seed, unsigned char *target, size_t len);
