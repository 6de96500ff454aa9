// The record describing one SSH-2 key-exchange method, and the elliptic-curve key-exchange
// interface (ecdh_alg) that plain ECDH and the hybrid methods fill.
#pragma once

#include "crypto/hash.h"
#include "utils/marshal.h"
#include "utils/ptrlen.h"

enum : int {
    KEXTYPE_DH = 0,
    KEXTYPE_RSA = 1,
    KEXTYPE_ECDH = 2,
    KEXTYPE_GSS = 3,
    KEXTYPE_GSS_ECDH = 4,
};

struct ecdh_alg;

struct kex_alg {
    const char *name;        // as sent in KEXINIT
    const char *group_name;  // fixed Diffie-Hellman groups only
    int main_type;           // KEXTYPE_*
    const hash_alg *hash;
    const ecdh_alg *ecdh_vt;  // KEXTYPE_ECDH and KEXTYPE_GSS_ECDH
    const void *extra;
};

// The state of one elliptic-curve key exchange; its first member points to its table.
struct ecdh_key {
    const ecdh_alg *vt;
};

struct ecdh_alg {
    ecdh_key *(*new_)(const kex_alg *kex, bool is_server);
    void (*free)(ecdh_key *key);
    // This side's public value, without a length prefix.
    void (*getpublic)(ecdh_key *key, ByteSink *bs);
    // False when the peer's value is unacceptable; else writes the shared secret K.
    bool (*getkey)(ecdh_key *key, ptrlen remote, ByteSink *bs);
    char *(*description)(const kex_alg *kex);  // new text
    int packet_name_context;  // 3: ECDH message names, 4: hybrid message names
};

inline ecdh_key *ecdh_key_new(const kex_alg *kex, bool is_server)
{
    return kex->ecdh_vt->new_(kex, is_server);
}
inline void ecdh_key_free(ecdh_key *key)
{
    key->vt->free(key);
}
inline void ecdh_key_getpublic(ecdh_key *key, ByteSink *bs)
{
    key->vt->getpublic(key, bs);
}
inline bool ecdh_key_getkey(ecdh_key *key, ptrlen remote, ByteSink *bs)
{
    return key->vt->getkey(key, remote, bs);
}
