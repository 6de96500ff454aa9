// The GCM authenticator's common part (message framing over the sink), shared by the software
// and carry-less-multiply GHASH implementations.
#pragma once

#include "crypto/cipher.h"

struct AesGcmMac;

// What an implementation supplies. Blocks are 16 bytes in GCM byte order.
struct GcmImplOps {
    void (*set_hash_key)(AesGcmMac *m, const unsigned char *h);
    void (*fold)(AesGcmMac *m, const unsigned char *blocks, size_t nblocks);
    void (*set_mask)(AesGcmMac *m, const unsigned char *mask);  // also clears the accumulator
    void (*output)(AesGcmMac *m, unsigned char *tag);           // acc ^ mask; wipes both
};

struct AesGcmMac {
    ssh_cipher *cipher;
    unsigned char partial[16];
    size_t skip_len, aad_len, ciphertext_len;
    size_t skip_got, aad_got, partial_len;
    ByteSink sink;
    ssh_mac mac;
    const GcmImplOps *ops;
};

inline AesGcmMac *gcm_mac(ssh_mac *m)
{
    return reinterpret_cast<AesGcmMac *>(reinterpret_cast<char *>(m) - offsetof(AesGcmMac, mac));
}

// Fills the common part of a zeroed object.
void aesgcm_common_init(AesGcmMac *g, const mac_alg *alg, ssh_cipher *cipher, const GcmImplOps *ops);
void aesgcm_setkey(ssh_mac *m, ptrlen key);
void aesgcm_start(ssh_mac *m);
void aesgcm_genresult(ssh_mac *m, unsigned char *out);
void aesgcm_next_message(ssh_mac *m);
void aesgcm_set_header_lengths(ssh_mac *m, size_t skip, size_t aad);
