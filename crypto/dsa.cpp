// DSA keys: "ssh-dss" blobs and signatures with SHA-1 and RFC 6979 nonces.
#include <initializer_list>

#include "crypto/dsa.h"
#include "crypto/ec_keys.h"
#include "crypto/key_components.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

DsaKey *dsa_of(ssh_key *key)
{
    return reinterpret_cast<DsaKey *>(reinterpret_cast<char *>(key) - offsetof(DsaKey, sshk));
}

DsaKey *dsa_alloc(const key_alg *alg)
{
    DsaKey *dk = mem_new_array<DsaKey>(1);
    *dk = DsaKey{};
    dk->sshk.vt = alg;
    return dk;
}

void dsa_free(DsaKey *dk)
{
    for (mp_int *v : {dk->p, dk->q, dk->g, dk->y, dk->x})
        mp_free(v);
    mem_wipe_free(dk, sizeof(*dk));
}

// Reads p, q, g, y into a new key; null when the source failed or the values are unusable.
DsaKey *read_public(const key_alg *alg, ByteSource *src)
{
    DsaKey *dk = dsa_alloc(alg);
    dk->p = mp_get_ssh2(src);
    dk->q = mp_get_ssh2(src);
    dk->g = mp_get_ssh2(src);
    dk->y = mp_get_ssh2(src);
    if (get_err(src) || !dsa_params_usable(dk->p, dk->q, dk->g, dk->y)) {
        dsa_free(dk);
        return nullptr;
    }
    return dk;
}

mp_int *sha1_integer(ptrlen data)
{
    unsigned char digest[20];
    hash_oneshot(&ssh_sha1, data, digest);
    return mp_from_bytes_be(ptrlen_make(digest, 20));
}

char *hex_list(std::initializer_list<const mp_int *> values)
{
    strbuf *sb = strbuf_new();
    for (const mp_int *v : values) {
        char *h = mp_format_hex(v);
        put_fmt(sb, "%s0x%s", sb->len ? "," : "", h);
        mem_free(h);
    }
    return strbuf_release_text(sb);
}

}  // namespace

bool dsa_params_usable(const mp_int *p, const mp_int *q, const mp_int *g, const mp_int *y)
{
    // Odd moduli for the exponentiation and the inverse; a q wider than the 20-byte halves of
    // the signature could never sign; g of 0 or 1 and y of 0 make the equation trivial.
    return mp_modulus_usable(p, 2) && mp_modulus_usable(q, 2) && !mp_cmp_hs(q, p) &&
           mp_bit_count(q) <= 160 && mp_hs_integer(g, 2) && !mp_cmp_hs(g, p) &&
           !mp_eq_integer(y, 0) && !mp_cmp_hs(y, p);
}

bool dsa_verify_values(const mp_int *p, const mp_int *q, const mp_int *g, const mp_int *y,
                       const mp_int *r, const mp_int *s, const mp_int *h)
{
    if (mp_eq_integer(r, 0) || mp_eq_integer(s, 0) || mp_cmp_hs(r, q) || mp_cmp_hs(s, q))
        return false;
    mp_int *w = mp_invert(s, q);
    mp_int *u1 = mp_modmul(h, w, q), *u2 = mp_modmul(r, w, q);
    mp_int *gu1 = mp_modpow(g, u1, p), *yu2 = mp_modpow(y, u2, p);
    mp_int *v = mp_modmul(gu1, yu2, p);
    mp_int *vq = mp_mod(v, q);
    bool ok = mp_cmp_eq(vq, r);
    for (mp_int *t : {w, u1, u2, gu1, yu2, v, vq})
        mp_free(t);
    return ok;
}

ssh_key *dsa_new_pub(const key_alg *self, ptrlen pub)
{
    ByteSource src = byte_source_of(pub);
    if (!ptrlen_equal_str(get_string(&src), "ssh-dss"))
        return nullptr;
    DsaKey *dk = read_public(self, &src);
    return dk ? &dk->sshk : nullptr;
}

ssh_key *dsa_new_priv(const key_alg *self, ptrlen pub, ptrlen priv)
{
    ssh_key *key = dsa_new_pub(self, pub);
    if (!key)
        return nullptr;
    DsaKey *dk = dsa_of(key);
    ByteSource src = byte_source_of(priv);
    dk->x = mp_get_ssh2(&src);
    if (get_err(&src)) {
        dsa_free(dk);
        return nullptr;
    }
    // An optional check value: SHA-1 over the group parameters.
    ptrlen check = get_string(&src);
    if (!get_err(&src) && check.len == 20) {
        strbuf *params = strbuf_new();
        for (const mp_int *v : {dk->p, dk->q, dk->g})
            mp_put_ssh2(params, v);
        unsigned char digest[20];
        hash_oneshot(&ssh_sha1, ptrlen_of(params), digest);
        strbuf_free(params);
        if (!mem_equal_ct(digest, check.ptr, 20)) {
            dsa_free(dk);
            return nullptr;
        }
    }
    mp_int *y = mp_modpow(dk->g, dk->x, dk->p);
    bool match = mp_cmp_eq(y, dk->y);
    mp_free(y);
    if (!match) {
        dsa_free(dk);
        return nullptr;
    }
    return key;
}

ssh_key *dsa_new_priv_openssh(const key_alg *self, ByteSource *src)
{
    DsaKey *dk = read_public(self, src);
    if (!dk)
        return nullptr;
    dk->x = mp_get_ssh2(src);
    if (get_err(src)) {
        dsa_free(dk);
        return nullptr;
    }
    return &dk->sshk;
}

void dsa_freekey(ssh_key *key)
{
    dsa_free(dsa_of(key));
}

void dsa_sign(ssh_key *key, ptrlen data, unsigned, ByteSink *bs)
{
    DsaKey *dk = dsa_of(key);
    VT_ASSERT(dk->x);
    mp_int *h = sha1_integer(data);
    mp_int *k = rfc6979_nonce(&ssh_sha1, dk->q, dk->x, data);
    mp_int *gk = mp_modpow(dk->g, k, dk->p);
    mp_int *r = mp_mod(gk, dk->q);
    mp_int *xr = mp_modmul(dk->x, r, dk->q);
    mp_int *sum = mp_modadd(h, xr, dk->q);
    mp_int *kinv = mp_invert(k, dk->q);
    mp_int *s = mp_modmul(kinv, sum, dk->q);

    put_string_cstr(bs, "ssh-dss");
    put_uint32(bs, 40);
    for (const mp_int *v : {r, s})
        for (size_t i = 20; i-- > 0;)
            put_byte(bs, mp_get_byte(v, i));
    for (mp_int *v : {h, k, gk, r, xr, sum, kinv, s})
        mp_free(v);
}

bool dsa_verify(ssh_key *key, ptrlen sig, ptrlen data)
{
    DsaKey *dk = dsa_of(key);
    if (!dk->p)
        return false;
    ptrlen body = sig;
    if (sig.len != 40) {
        ByteSource src = byte_source_of(sig);
        ptrlen name = get_string(&src);
        body = get_string(&src);
        if (get_err(&src) || !ptrlen_equal_str(name, "ssh-dss") || body.len != 40)
            return false;
    }
    const unsigned char *b = ptrlen_bytes(body);
    mp_int *r = mp_from_bytes_be(ptrlen_make(b, 20));
    mp_int *s = mp_from_bytes_be(ptrlen_make(b + 20, 20));
    mp_int *h = sha1_integer(data);
    bool ok = dsa_verify_values(dk->p, dk->q, dk->g, dk->y, r, s, h);
    for (mp_int *v : {r, s, h})
        mp_free(v);
    return ok;
}

void dsa_public_blob(ssh_key *key, ByteSink *bs)
{
    DsaKey *dk = dsa_of(key);
    put_string_cstr(bs, "ssh-dss");
    for (const mp_int *v : {dk->p, dk->q, dk->g, dk->y})
        mp_put_ssh2(bs, v);
}

void dsa_private_blob(ssh_key *key, ByteSink *bs)
{
    DsaKey *dk = dsa_of(key);
    VT_ASSERT(dk->x);
    mp_put_ssh2(bs, dk->x);
}

void dsa_openssh_blob(ssh_key *key, ByteSink *bs)
{
    DsaKey *dk = dsa_of(key);
    VT_ASSERT(dk->x);
    for (const mp_int *v : {dk->p, dk->q, dk->g, dk->y, dk->x})
        mp_put_ssh2(bs, v);
}

bool dsa_has_private(ssh_key *key)
{
    return dsa_of(key)->x != nullptr;
}

char *dsa_cache_str(ssh_key *key)
{
    DsaKey *dk = dsa_of(key);
    if (!dk->p)
        return nullptr;
    return hex_list({dk->p, dk->q, dk->g, dk->y});
}

KeyComponents *dsa_components(ssh_key *key)
{
    DsaKey *dsa = dsa_of(key);
    VT_ASSERT(dsa->p);
    DsaKey *dk = dsa;
    KeyComponents *kc = key_components_new();
    key_components_add_text(kc, "key_type", "DSA");
    key_components_add_mp(kc, "p", dk->p);
    key_components_add_mp(kc, "q", dk->q);
    key_components_add_mp(kc, "g", dk->g);
    key_components_add_mp(kc, "public_y", dk->y);
    if (dk->x)
        key_components_add_mp(kc, "private_x", dk->x);
    return kc;
}

int dsa_pubkey_bits(const key_alg *self, ptrlen blob)
{
    ssh_key *key = dsa_new_pub(self, blob);
    if (!key)
        return -1;
    int bits = static_cast<int>(mp_bit_count(dsa_of(key)->p));
    dsa_freekey(key);
    return bits;
}

char *dsa_alg_desc(const key_alg *)
{
    return str_dup("DSA");
}

const key_alg ssh_dsa = {
    dsa_new_pub, dsa_new_priv, dsa_new_priv_openssh, dsa_freekey, nullkey_invalid, dsa_sign,
    dsa_verify, dsa_public_blob, dsa_private_blob, dsa_openssh_blob, dsa_has_private,
    dsa_cache_str, dsa_components, nullkey_base_key, nullptr, nullptr, nullptr, nullptr,
    dsa_pubkey_bits, nullkey_supported_flags, nullkey_alternate_ssh_id, dsa_alg_desc,
    nullkey_variable_size_yes, nullptr, "ssh-dss", "dss", nullptr, false, nullptr,
};
