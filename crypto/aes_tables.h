// Builders for the AES cipher tables, shared by the software, AES-NI and selector files.
#pragma once

#include "crypto/cipher.h"

// The GCM tables' length functions: the length stays in clear (authenticated as associated data).
void aes_gcm_length_noop(ssh_cipher *c, void *blk, int len, uint32_t seq);

#define VT_AES_CBC_TABLE(name, bits, id, remark, newf, freef, setkey, setiv, enc, dec, extra)     \
    const cipher_alg name = {newf, freef, setiv, setkey, enc, dec, nullptr, nullptr,            \
                             nullcipher_next_message, id, 16, bits, (bits) / 8, CIPHER_FLAG_CBC, \
                             "AES-" #bits " CBC (" remark ")", nullptr, extra}

#define VT_AES_SDCTR_TABLE(name, bits, id, remark, newf, freef, setkey, setiv, enc, extra)        \
    const cipher_alg name = {newf, freef, setiv, setkey, enc, enc, nullptr, nullptr,            \
                             nullcipher_next_message, id, 16, bits, (bits) / 8, 0,               \
                             "AES-" #bits " SDCTR (" remark ")", nullptr, extra}

#define VT_AES_GCM_TABLE(name, bits, id, remark, newf, freef, setkey, setiv, enc, next, extra)    \
    const cipher_alg name = {newf, freef, setiv, setkey, enc, enc, aes_gcm_length_noop,         \
                             aes_gcm_length_noop, next, id, 16, bits, (bits) / 8,                \
                             CIPHER_FLAG_SEPARATE_LENGTH, "AES-" #bits " GCM (" remark ")",     \
                             &ssh2_aesgcm_mac, extra}
