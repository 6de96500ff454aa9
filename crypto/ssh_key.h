// Public-key algorithms: the constant table of operations (key_alg) that every key type and
// certificate type fills, and the key object (ssh_key) that points to its table. Each family
// defines its tables in its own source files and declares them in its own header
// (crypto/ec_keys.h for the elliptic-curve ones).
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct KeyComponents;
struct DialogText;

// Signature flags (the values of the agent protocol).
enum : unsigned {
    SSH_AGENT_RSA_SHA2_256 = 2,
    SSH_AGENT_RSA_SHA2_512 = 4,
};

// Which hashes a certifying authority's RSA signatures may use.
struct CaSignaturePermissions {
    bool rsa_sha1, rsa_sha256, rsa_sha512;
};

struct key_alg;

// Embedded at the end of each algorithm's own key record.
struct ssh_key {
    const key_alg *vt;
};

struct key_alg {
    ssh_key *(*new_pub)(const key_alg *self, ptrlen pub);
    ssh_key *(*new_priv)(const key_alg *self, ptrlen pub, ptrlen priv);
    // src is positioned at the key's fields of an OpenSSH private-key record.
    ssh_key *(*new_priv_openssh)(const key_alg *self, ByteSource *src);
    void (*freekey)(ssh_key *key);
    // Null, or a new text (free with mem_free) saying why the key cannot sign with the flags.
    char *(*invalid)(ssh_key *key, unsigned flags);
    void (*sign)(ssh_key *key, ptrlen data, unsigned flags, ByteSink *bs);
    bool (*verify)(ssh_key *key, ptrlen sig, ptrlen data);
    void (*public_blob)(ssh_key *key, ByteSink *bs);
    void (*private_blob)(ssh_key *key, ByteSink *bs);
    void (*openssh_blob)(ssh_key *key, ByteSink *bs);
    bool (*has_private)(ssh_key *key);
    char *(*cache_str)(ssh_key *key);  // new text
    KeyComponents *(*components)(ssh_key *key);
    ssh_key *(*base_key)(ssh_key *key);
    // Certificates only (null elsewhere):
    void (*ca_public_blob)(ssh_key *key, ByteSink *bs);
    bool (*check_cert)(ssh_key *key, bool host, ptrlen principal, uint64_t time,
                       const CaSignaturePermissions *perms, ByteSink *error);
    void (*cert_id_string)(ssh_key *key, ByteSink *bs);
    DialogText *(*cert_info)(ssh_key *key);
    // Table operations:
    int (*pubkey_bits)(const key_alg *self, ptrlen blob);  // -1 when the blob does not parse
    unsigned (*supported_flags)(const key_alg *self);
    const char *(*alternate_ssh_id)(const key_alg *self, unsigned flags);
    char *(*alg_desc)(const key_alg *self);  // new text
    bool (*variable_size)(const key_alg *self);
    const key_alg *(*related_alg)(const key_alg *self, const key_alg *base);  // certificates only
    const char *ssh_id;
    const char *cache_id;
    const void *extra;
    bool is_certificate;
    const key_alg *base_alg;  // certificates only
};

inline const key_alg *ssh_key_alg(const ssh_key *key)
{
    return key->vt;
}

inline ssh_key *ssh_key_new_pub(const key_alg *alg, ptrlen pub)
{
    return alg->new_pub(alg, pub);
}
inline ssh_key *ssh_key_new_priv(const key_alg *alg, ptrlen pub, ptrlen priv)
{
    return alg->new_priv(alg, pub, priv);
}
inline ssh_key *ssh_key_new_priv_openssh(const key_alg *alg, ByteSource *src)
{
    return alg->new_priv_openssh(alg, src);
}
inline void ssh_key_free(ssh_key *key)
{
    key->vt->freekey(key);
}
inline char *ssh_key_invalid(ssh_key *key, unsigned flags)
{
    return key->vt->invalid(key, flags);
}
inline void ssh_key_sign(ssh_key *key, ptrlen data, unsigned flags, ByteSink *bs)
{
    key->vt->sign(key, data, flags, bs);
}
inline bool ssh_key_verify(ssh_key *key, ptrlen sig, ptrlen data)
{
    return key->vt->verify(key, sig, data);
}
inline void ssh_key_public_blob(ssh_key *key, ByteSink *bs)
{
    key->vt->public_blob(key, bs);
}
inline void ssh_key_private_blob(ssh_key *key, ByteSink *bs)
{
    key->vt->private_blob(key, bs);
}
inline void ssh_key_openssh_blob(ssh_key *key, ByteSink *bs)
{
    key->vt->openssh_blob(key, bs);
}
inline bool ssh_key_has_private(ssh_key *key)
{
    return key->vt->has_private(key);
}
inline char *ssh_key_cache_str(ssh_key *key)
{
    return key->vt->cache_str(key);
}
inline KeyComponents *ssh_key_components(ssh_key *key)
{
    return key->vt->components(key);
}
inline ssh_key *ssh_key_base_key(ssh_key *key)
{
    return key->vt->base_key(key);
}
inline int ssh_key_public_bits(const key_alg *alg, ptrlen blob)
{
    return alg->pubkey_bits(alg, blob);
}
inline const char *ssh_key_ssh_id(const ssh_key *key)
{
    return key->vt->ssh_id;
}
inline const char *ssh_key_cache_id(const ssh_key *key)
{
    return key->vt->cache_id;
}

// Shared slot functions.
char *nullkey_invalid(ssh_key *key, unsigned flags);  // always null
ssh_key *nullkey_base_key(ssh_key *key);               // the key itself
unsigned nullkey_supported_flags(const key_alg *self);  // 0
const char *nullkey_alternate_ssh_id(const key_alg *self, unsigned flags);  // own ssh_id
bool nullkey_variable_size_no(const key_alg *self);
bool nullkey_variable_size_yes(const key_alg *self);
