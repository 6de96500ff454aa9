// What the ECDSA and EdDSA tables share, and the slot functions every key family may use.
#include "crypto/ec_keys_internal.h"
#include "crypto/key_components.h"
#include "utils/str.h"

// Supplies ready-made slot functions for key tables. The nullkey functions are fixed answers for
// key types without certificates, flags or the like, while the ec ones work on an EccKey found
// from its ssh_key, or on the curve named by the table's extra record.
char *nullkey_invalid(ssh_key *, unsigned)
{
    return nullptr;
}
ssh_key *nullkey_base_key(ssh_key *key)
{
    return key;
}
unsigned nullkey_supported_flags(const key_alg *)
{
    return 0;
}
const char *nullkey_alternate_ssh_id(const key_alg *self, unsigned)
{
    return self->ssh_id;
}
bool nullkey_variable_size_no(const key_alg *)
{
    return false;
}
bool nullkey_variable_size_yes(const key_alg *)
{
    return true;
}

// Both key parts start as null, so ec_has_private answers false until the caller stores a private
// value. Setting vt ties the key to its table.
EccKey *ec_key_alloc(const EccCurve *curve, const key_alg *alg)
{
    EccKey *ek = mem_new_array<EccKey>(1);
    ek->curve = curve;
    ek->publicKey.w = nullptr;
    ek->privateKey = nullptr;
    ek->sshk.vt = alg;
    return ek;
}

bool ec_has_private(ssh_key *key)
{
    return ec_key_of(key)->privateKey != nullptr;
}

// The size comes from the curve alone, so the blob is not read. Asking may build the curve record.
int ec_pubkey_bits(const key_alg *self, ptrlen)
{
    return static_cast<int>(ec_extra(self)->curve()->fieldBits);
}

char *ec_alg_desc(const key_alg *self)
{
    return str_dup(ec_extra(self)->alg_desc);
}

char *ec_affine_hex_pair(const mp_int *x, const mp_int *y)
{
    char *hx = mp_format_hex(x), *hy = mp_format_hex(y);
    char *r = str_printf("0x%s,0x%s", hx, hy);
    mem_free(hx);
    mem_free(hy);
    return r;
}

void ec_add_components(KeyComponents *kc, EccKey *ek, const char *type, const mp_int *x,
                       const mp_int *y)
{
    key_components_add_text(kc, "key_type", type);
    key_components_add_text(kc, "curve_name", ek->curve->textName);
    key_components_add_mp(kc, "public_affine_x", x);
    key_components_add_mp(kc, "public_affine_y", y);
    // A public key simply has no private_exponent entry, rather than an empty one.
    if (ek->privateKey)
        key_components_add_mp(kc, "private_exponent", ek->privateKey);
}
