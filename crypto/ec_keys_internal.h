// Shared parts of the ECDSA and EdDSA key code.
#pragma once

#include <cstddef>

#include "crypto/ec_keys.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

// Gets from the generic key types to the elliptic-curve records: ec_key_of steps back from the
// embedded sshk member to its EccKey, so the ssh_key must lie inside one, and ec_extra reads the
// table's extra pointer as an EcAlgExtra.
inline EccKey *ec_key_of(ssh_key *key)
{
    return reinterpret_cast<EccKey *>(reinterpret_cast<char *>(key) - offsetof(EccKey, sshk));
}
inline const EcAlgExtra *ec_extra(const key_alg *alg)
{
    return static_cast<const EcAlgExtra *>(alg->extra);
}

EccKey *ec_key_alloc(const EccCurve *curve, const key_alg *alg);
bool ec_has_private(ssh_key *key);
int ec_pubkey_bits(const key_alg *self, ptrlen blob);
char *ec_alg_desc(const key_alg *self);
// "0x<x>,0x<y>" in lower-case hex.
char *ec_affine_hex_pair(const mp_int *x, const mp_int *y);
void ec_add_components(KeyComponents *kc, EccKey *ek, const char *type, const mp_int *x,
                       const mp_int *y);
