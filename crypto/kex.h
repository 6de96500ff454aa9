// The record describing one SSH-2 key-exchange method, the elliptic-curve key-exchange
// interface (ecdh_alg) that plain ECDH and the hybrid methods fill, and the catalogue of methods
// with the preference lists that negotiation offers.
#pragma once

#include <cstddef>
#include <cstdint>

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

struct kex_alg_list {
    size_t count;
    const kex_alg *const *list;  // preference order
};

// The extra of the RSA key-exchange methods.
struct RsaKexExtra {
    uint32_t minklen;  // minimum key size in bits
};

// The RFC 4462 suffix of the Kerberos V5 mechanism, which ends every GSSAPI method name.
#define GSS_KRB5_OID_HASH "toWM5Slw5Ew8Mqkay+al2g=="

extern const kex_alg kex_dh_group1_sha1, kex_dh_group14_sha256, kex_dh_group14_sha1,
    kex_dh_group15_sha512, kex_dh_group16_sha512, kex_dh_group17_sha512, kex_dh_group18_sha512,
    kex_dh_gex_sha256, kex_dh_gex_sha1;
extern const kex_alg kex_rsa2048_sha256, kex_rsa1024_sha1;
extern const kex_alg kex_curve448_sha512, kex_curve25519_sha256, kex_curve25519_sha256_libssh,
    kex_ecdh_nistp256, kex_ecdh_nistp384, kex_ecdh_nistp521;
extern const kex_alg kex_sntrup761x25519_sha512, kex_sntrup761x25519_sha512_openssh,
    kex_mlkem768x25519_sha256, kex_mlkem768nistp256_sha256, kex_mlkem1024nistp384_sha384;
extern const kex_alg kex_gss_gex_sha1, kex_gss_group1_sha1, kex_gss_group14_sha1,
    kex_gss_group14_sha256, kex_gss_group15_sha512, kex_gss_group16_sha512,
    kex_gss_group17_sha512, kex_gss_group18_sha512;
extern const kex_alg kex_gss_curve25519_sha256, kex_gss_nistp256_sha256, kex_gss_nistp384_sha384,
    kex_gss_nistp521_sha512;

// Every method of the catalogue, for look-ups by name.
extern const kex_alg_list kex_catalogue;

// The list that a value of the key-exchange preference setting selects (1 to 12); null for 0,
// the warning divider, and for values out of range.
const kex_alg_list *kex_list_for_setting(int kex_value);
// The three GSSAPI lists, put first when GSSAPI key exchange is on.
extern const kex_alg_list kex_list_gss_ecdh, kex_list_gss_dh_sha2, kex_list_gss_dh_sha1;
