// The symmetric cipher interface: constant tables (cipher_alg) and objects made from them
// (ssh_cipher), the lists offered in SSH-2 negotiation, and the cipher tables themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"
#include "crypto/mac.h"
#include "utils/ptrlen.h"

struct ssh_cipher;

enum : uint32_t {
    CIPHER_FLAG_CBC = 1,              // chained block mode
    CIPHER_FLAG_SEPARATE_LENGTH = 2,  // packet length handled by encrypt_length/decrypt_length
};

struct cipher_alg {
    ssh_cipher *(*new_)(const cipher_alg *alg);  // key not yet set; null when unusable here
    void (*free)(ssh_cipher *c);
    void (*setiv)(ssh_cipher *c, const void *iv);
    void (*setkey)(ssh_cipher *c, const void *key);
    void (*encrypt)(ssh_cipher *c, void *blk, int len);
    void (*decrypt)(ssh_cipher *c, void *blk, int len);
    void (*encrypt_length)(ssh_cipher *c, void *blk, int len, uint32_t seq);
    void (*decrypt_length)(ssh_cipher *c, void *blk, int len, uint32_t seq);
    void (*next_message)(ssh_cipher *c);
    const char *ssh2_id;
    uint32_t blksize, real_keybits;
    uint32_t padded_keybytes, flags;
    const char *text_name;
    const mac_alg *required_mac;
    const void *extra;
};

struct ssh_cipher {
    const cipher_alg *vt;
};

struct cipher_alg_list {
    int nciphers;
    const cipher_alg *const *list;
};

inline ssh_cipher *ssh_cipher_new(const cipher_alg *alg)
{
    return alg->new_(alg);
}
inline void ssh_cipher_free(ssh_cipher *c)
{
    c->vt->free(c);
}
inline void ssh_cipher_setiv(ssh_cipher *c, const void *iv)
{
    c->vt->setiv(c, iv);
}
inline void ssh_cipher_setkey(ssh_cipher *c, const void *key)
{
    c->vt->setkey(c, key);
}
inline void ssh_cipher_encrypt(ssh_cipher *c, void *blk, int len)
{
    c->vt->encrypt(c, blk, len);
}
inline void ssh_cipher_decrypt(ssh_cipher *c, void *blk, int len)
{
    c->vt->decrypt(c, blk, len);
}
inline void ssh_cipher_encrypt_length(ssh_cipher *c, void *blk, int len, uint32_t seq)
{
    c->vt->encrypt_length(c, blk, len, seq);
}
inline void ssh_cipher_decrypt_length(ssh_cipher *c, void *blk, int len, uint32_t seq)
{
    c->vt->decrypt_length(c, blk, len, seq);
}
inline void ssh_cipher_next_message(ssh_cipher *c)
{
    c->vt->next_message(c);
}
inline const cipher_alg *ssh_cipher_alg(const ssh_cipher *c)
{
    return c->vt;
}

// Table slots shared by many ciphers.
void nullcipher_next_message(ssh_cipher *c);
void nullcipher_setiv(ssh_cipher *c, const void *iv);

// The negotiation lists, entries in preference order.
extern const cipher_alg_list ssh2_3des, ssh2_des, ssh2_blowfish, ssh2_ccp, ssh2_aes, ssh2_aesgcm,
    ssh2_arcfour;

// ---- AES ----

// The extra of the AES-NI and software tables.
struct AesImplExtra {
    bool (*is_available)();
    ProbeCache *cache;
    void (*encrypt_block)(ssh_cipher *c, void *blk);  // one block, ignoring the mode state
};
// The extra of the AES selector tables.
struct AesSelectorExtra {
    const cipher_alg *const *candidates;
};

extern const unsigned char aes_key_setup_round_constants[10];

ssh_cipher *aes_select(const cipher_alg *alg);
bool cpu_has_aes_ni();
bool cpu_has_clmul();
extern ProbeCache aes_sw_probe_cache, aes_ni_probe_cache;

// Selectors (what callers name), then the implementations.
extern const cipher_alg ssh_aes256_sdctr, ssh_aes192_sdctr, ssh_aes128_sdctr;
extern const cipher_alg ssh_aes256_cbc, ssh_aes192_cbc, ssh_aes128_cbc, ssh_rijndael_lysator;
extern const cipher_alg ssh_aes256_gcm, ssh_aes192_gcm, ssh_aes128_gcm;
extern const cipher_alg ssh_aes256_sdctr_ni, ssh_aes192_sdctr_ni, ssh_aes128_sdctr_ni;
extern const cipher_alg ssh_aes256_cbc_ni, ssh_aes192_cbc_ni, ssh_aes128_cbc_ni;
extern const cipher_alg ssh_aes256_gcm_ni, ssh_aes192_gcm_ni, ssh_aes128_gcm_ni;
extern const cipher_alg ssh_aes256_sdctr_sw, ssh_aes192_sdctr_sw, ssh_aes128_sdctr_sw;
extern const cipher_alg ssh_aes256_cbc_sw, ssh_aes192_cbc_sw, ssh_aes128_cbc_sw;
extern const cipher_alg ssh_aes256_gcm_sw, ssh_aes192_gcm_sw, ssh_aes128_gcm_sw;

// Decrypts in place with AES-256 in CBC mode (private-key files).
void aes256_cbc_decrypt_buffer(const unsigned char *key, const unsigned char *iv, void *buf,
                               int len);

// ---- the GCM authenticator ----

struct GcmImplExtra {
    bool (*is_available)();
    ProbeCache *cache;
    void (*set_header_lengths)(ssh_mac *m, size_t skip, size_t aad);
};
ssh_mac *aesgcm_select(const mac_alg *alg, ssh_cipher *cipher);
extern const mac_alg ssh2_aesgcm_mac, ssh2_aesgcm_mac_sw, ssh2_aesgcm_mac_clmul;
extern ProbeCache aesgcm_sw_probe_cache, aesgcm_clmul_probe_cache;

// ---- ChaCha20-Poly1305 ----

extern const cipher_alg ssh2_chacha20_poly1305;
extern const mac_alg ssh2_poly1305;

// The ChaCha20 key-stream variants for long runs, best first; the one-block code does the rest.
// Each XORs whole 256-byte chunks and advances the block counter by four per chunk.
bool cpu_has_ssse3();
bool chacha20_sse2_available();  // true on every x86-64 processor
extern ProbeCache chacha20_ssse3_probe_cache, chacha20_sse2_probe_cache;
struct ChaCha20;
void chacha20_ssse3_chunks(ChaCha20 *c, unsigned char *data, size_t chunks);
void chacha20_sse2_chunks(ChaCha20 *c, unsigned char *data, size_t chunks);

// ---- DES, triple DES, Blowfish, Arcfour ----

extern const cipher_alg ssh_3des_ssh1, ssh_3des_ssh2_ctr, ssh_3des_ssh2, ssh_des, ssh_des_sshcom_ssh2;
extern const cipher_alg ssh_blowfish_ssh1, ssh_blowfish_ssh2_ctr, ssh_blowfish_ssh2;
extern const cipher_alg ssh_arcfour256_ssh2, ssh_arcfour128_ssh2;

// SSH-1 private-key bodies: triple DES (inner CBC) under K1 || K2 || K1, zero IV.
void des3_ssh1_key_decrypt(const unsigned char *key16, void *buf, int len);
// XDM-AUTHORIZATION-1: single DES CBC with the 7-byte key spread over 8 bytes, zero IV.
void des_xdm_encrypt(const unsigned char *key7, void *buf, int len);
void des_xdm_decrypt(const unsigned char *key7, void *buf, int len);
