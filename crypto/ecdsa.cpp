// ECDSA keys on the NIST curves (RFC 5656), with deterministic nonces.
#include <initializer_list>
#include "crypto/ec_keys_internal.h"
#include "crypto/ecc_fast.h"
#include "crypto/key_components.h"
#include "utils/fatal.h"
#include "utils/str.h"

namespace {

// Loads, stores, signs with and verifies ECDSA keys, with one algorithm table per curve generated
// by a macro at the end. The algorithm's extra record supplies the curve and the hash, and both
// the loaders and the signature code work from it. Signing and verifying share the digest
// conversion and a few helpers for arithmetic modulo the group order n, which use the curve's fast
// table when there is one. Loading refuses an identity public point and a private value outside
// the valid range, so later code can count on both.
const EccCurve *curve_of(const key_alg *alg)
{
    const EccCurve *curve = ec_extra(alg)->curve();
    VT_ASSERT(curve->type == EC_WEIERSTRASS);
    return curve;
}

void free_key(EccKey *ek)
{
    weier_point_free(ek->publicKey.w);
    mp_free(ek->privateKey);
    mem_wipe_free(ek, sizeof(*ek));
}

// The digest of the data as an integer, truncated to the bit length of the order.
mp_int *digest_integer(const key_alg *alg, const EccCurve *curve, ptrlen data)
{
    const hash_alg *h = ec_extra(alg)->hash;
    unsigned char digest[MAX_HASH_LEN];
    hash_oneshot(h, data, digest);
    mp_int *e = mp_from_bytes_be(ptrlen_make(digest, h->hlen));
    // Drops low bits, keeping the leftmost ones: a 512-bit digest with a 384-bit order would shift
    // right by 128. A digest no longer than the order is left whole. The result may still be n or
    // more, and the scalar helpers reduce it.
    size_t nbits = mp_bit_count(curve->w.order), ebits = 8 * h->hlen;
    if (ebits > nbits) {
        mp_int *t = mp_rshift_safe(e, ebits - nbits);
        mp_free(e);
        e = t;
    }
    mem_wipe(digest, sizeof(digest));
    return e;
}

// Arithmetic modulo the order: the curve's fast path when it has one.
mp_int *invert_scalar(const EccCurve *curve, const mp_int *k)  // meaningless for k = 0
{
    // The fast table is optional. Either route returns a new number that the caller frees, and the
    // same holds for the three helpers below.
    const WeierFastVtable *fast = curve->w.wc->fast;
    return fast ? fast->invert_order(k) : mp_invert(k, curve->w.order);
}
mp_int *mul_scalar(const EccCurve *curve, const mp_int *a, const mp_int *b)
{
    const WeierFastVtable *fast = curve->w.wc->fast;
    return fast ? fast->mul_order(a, b) : mp_modmul(a, b, curve->w.order);
}
mp_int *add_scalar(const EccCurve *curve, const mp_int *a, const mp_int *b)
{
    const WeierFastVtable *fast = curve->w.wc->fast;
    return fast ? fast->add_order(a, b) : mp_modadd(a, b, curve->w.order);
}
mp_int *mod_scalar(const EccCurve *curve, const mp_int *a)
{
    const WeierFastVtable *fast = curve->w.wc->fast;
    return fast ? fast->mod_order(a) : mp_mod(a, curve->w.order);
}

// A private value must be a scalar in [1, n).
bool private_in_range(const EccCurve *curve, const mp_int *d)
{
    // d = n is already refused, so the largest private value accepted is n - 1.
    return !mp_eq_integer(d, 0) && !mp_cmp_hs(d, curve->w.order);
}

}  // namespace

ssh_key *ecdsa_new_pub(const key_alg *self, ptrlen pub)
{
    const EccCurve *curve = curve_of(self);
    ByteSource src = byte_source_of(pub);
    // The blob's first string, where ecdsa_public_blob puts the ssh_id, is read only to step past
    // it to the curve name and the point.
    get_string(&src);
    ptrlen name = get_string(&src);
    ptrlen point = get_string(&src);
    if (get_err(&src) || !ptrlen_equal_str(name, curve->name))
        return nullptr;
    WeierPoint *P = ecc_weierstrass_decode_point(curve, point);
    if (!P)
        return nullptr;
    // The point at infinity verifies any signature: it is no public key.
    if (weier_is_identity(P)) {
        weier_point_free(P);
        return nullptr;
    }
    EccKey *ek = ec_key_alloc(curve, self);
    // The key takes over P, so from here free_key releases both.
    ek->publicKey.w = P;
    return &ek->sshk;
}

ssh_key *ecdsa_new_priv(const key_alg *self, ptrlen pub, ptrlen priv)
{
    ssh_key *key = ecdsa_new_pub(self, pub);
    if (!key)
        return nullptr;
    EccKey *ek = ec_key_of(key);
    ByteSource src = byte_source_of(priv);
    ek->privateKey = mp_get_ssh2(&src);
    // A malformed blob reads as zero: refuse it rather than load a zero key.
    if (get_err(&src) || !private_in_range(ek->curve, ek->privateKey)) {
        // The public half was already loaded, so the whole key goes, not just the private number.
        free_key(ek);
        return nullptr;
    }
    return key;
}

// Reads the fields in the order ecdsa_openssh_blob writes them: curve name, point, private value.
// It advances the caller's own source, leaving it after the private value. The curve comes from
// self, and the name is only stepped over.
ssh_key *ecdsa_new_priv_openssh(const key_alg *self, ByteSource *src)
{
    const EccCurve *curve = curve_of(self);
    get_string(src);
    ptrlen point = get_string(src);
    if (get_err(src))
        return nullptr;
    WeierPoint *P = ecc_weierstrass_decode_point(curve, point);
    if (!P)
        return nullptr;
    EccKey *ek = ec_key_alloc(curve, self);
    // P joins the key before the remaining checks, so a single free_key cleans up whichever of
    // them fails.
    ek->publicKey.w = P;
    ek->privateKey = mp_get_ssh2(src);
    if (get_err(src) || weier_is_identity(P) || !private_in_range(curve, ek->privateKey)) {
        free_key(ek);
        return nullptr;
    }
    return &ek->sshk;
}

void ecdsa_freekey(ssh_key *key)
{
    free_key(ec_key_of(key));
}

void ecdsa_public_blob(ssh_key *key, ByteSink *bs)
{
    EccKey *ek = ec_key_of(key);
    put_string_cstr(bs, key->vt->ssh_id);
    put_string_cstr(bs, ek->curve->name);
    // The point is encoded into a buffer of its own first, because an SSH string carries its
    // length ahead of its content.
    strbuf *pt = strbuf_new();
    ecc_weierstrass_encode_point(ek->curve, ek->publicKey.w, &pt->sink);
    put_string_strbuf_free(bs, pt);
}

void ecdsa_private_blob(ssh_key *key, ByteSink *bs)
{
    EccKey *ek = ec_key_of(key);
    // A key loaded from a public blob alone has no private value, so callers have to check before
    // asking for this.
    VT_ASSERT(ek->privateKey);
    mp_put_ssh2(bs, ek->privateKey);
}

void ecdsa_openssh_blob(ssh_key *key, ByteSink *bs)
{
    EccKey *ek = ec_key_of(key);
    VT_ASSERT(ek->privateKey);
    put_string_cstr(bs, ek->curve->name);
    strbuf *pt = strbuf_new();
    ecc_weierstrass_encode_point(ek->curve, ek->publicKey.w, &pt->sink);
    put_string_strbuf_free(bs, pt);
    mp_put_ssh2(bs, ek->privateKey);
}

char *ecdsa_cache_str(ssh_key *key)
{
    EccKey *ek = ec_key_of(key);
    // weier_normalise rewrites the point it is given, so a copy is converted to affine x and y and
    // the key keeps its own.
    WeierPoint *N = weier_point_copy(ek->publicKey.w);
    mp_int *x, *y;
    weier_normalise(N, &x, &y);
    char *pair = ec_affine_hex_pair(x, y);
    char *r = str_printf("%s,%s", ek->curve->name, pair);
    mem_free(pair);
    mp_free(x);
    mp_free(y);
    weier_point_free(N);
    return r;
}

KeyComponents *ecdsa_components(ssh_key *key)
{
    EccKey *ek = ec_key_of(key);
    WeierPoint *N = weier_point_copy(ek->publicKey.w);
    mp_int *x, *y;
    weier_normalise(N, &x, &y);
    KeyComponents *kc = key_components_new();
    ec_add_components(kc, ek, "ECDSA", x, y);
    mp_free(x);
    mp_free(y);
    weier_point_free(N);
    return kc;
}

void ecdsa_sign(ssh_key *key, ptrlen data, unsigned, ByteSink *bs)
{
    EccKey *ek = ec_key_of(key);
    VT_ASSERT(ek->privateKey);
    const EccCurve *curve = ek->curve;
    const mp_int *n = curve->w.order;
    mp_int *e = digest_integer(key->vt, curve, data);
    // The nonce is derived from the private key and the data, so signing the same data again gives
    // the same signature. It must stay secret: anyone with k, s, e and r can compute d = (s k - e)
    // / r mod n.
    mp_int *k = rfc6979_nonce(ec_extra(key->vt)->hash, n, ek->privateKey, data);

    WeierPoint *R = weier_multiply(curve->w.G, k);
    mp_int *x;
    weier_normalise(R, &x, nullptr);
    weier_point_free(R);
    // x is a residue modulo the field prime and can exceed n, hence the reduction; ecdsa_verify
    // reduces its x the same way before comparing.
    mp_int *r = mod_scalar(curve, x);
    mp_free(x);

    // s = k^-1 (e + r d) mod n
    mp_int *rd = mul_scalar(curve, r, ek->privateKey);
    mp_int *sum = add_scalar(curve, e, rd);
    mp_int *kinv = invert_scalar(curve, k);
    mp_int *s = mul_scalar(curve, sum, kinv);

    put_string_cstr(bs, key->vt->ssh_id);
    // r and s sit together in one inner string after the algorithm name, the layout ecdsa_verify
    // unpacks.
    strbuf *body = strbuf_new();
    mp_put_ssh2(&body->sink, r);
    mp_put_ssh2(&body->sink, s);
    put_string_strbuf_free(bs, body);
    for (mp_int *v : {e, k, r, rd, sum, kinv, s})
        mp_free(v);
}

bool ecdsa_verify(ssh_key *key, ptrlen sig, ptrlen data)
{
    EccKey *ek = ec_key_of(key);
    const EccCurve *curve = ek->curve;
    const mp_int *n = curve->w.order;
    ByteSource src = byte_source_of(sig);
    ptrlen name = get_string(&src);
    ptrlen body = get_string(&src);
    if (get_err(&src) || !ptrlen_equal_str(name, key->vt->ssh_id))
        return false;
    ByteSource bsrc = byte_source_of(body);
    // Initialisers in one declaration run left to right, so r is read before s, matching the order
    // of signing.
    mp_int *r = mp_get_ssh2(&bsrc), *s = mp_get_ssh2(&bsrc);
    if (get_err(&bsrc)) {
        mp_free(r);
        mp_free(s);
        return false;
    }
    // Out-of-range values are noted; the arithmetic runs all the same.
    unsigned bad = mp_eq_integer(r, 0) | mp_eq_integer(s, 0) | mp_cmp_hs(r, n) | mp_cmp_hs(s, n);

    mp_int *e = digest_integer(key->vt, curve, data);
    // s = 0 has no inverse and makes w meaningless, but bad is then set and forces a false result.
    mp_int *w = invert_scalar(curve, s);
    // Continuing the example from signing, s = 5 gives w = 3, u1 = 9 mod 7 = 2 and u2 = 6. Then u1
    // + u2 d = 26 mod 7 = 5, which is k, so the sum of points below lands on the signer's R.
    mp_int *u1 = mul_scalar(curve, e, w), *u2 = mul_scalar(curve, r, w);
    const WeierFastVtable *fast = curve->w.wc->fast;
    if (fast) {
        // verify_sum replaces the two multiplications, the addition and the comparison below, and
        // is called only when r and s are in range.
        bool ok = !bad && fast->verify_sum(ek->publicKey.w, u1, u2, r);
        for (mp_int *v : {r, s, e, w, u1, u2})
            mp_free(v);
        return ok;
    }
    WeierPoint *A = weier_multiply(curve->w.G, u1);
    WeierPoint *B = weier_multiply(ek->publicKey.w, u2);
    // The operands may be equal, opposite or the identity (u1 is 0 when e is a multiple of n), so
    // this needs the complete addition, not weier_add_distinct.
    WeierPoint *P = weier_add_any(A, B);
    mp_int *x;
    weier_normalise(P, &x, nullptr);
    mp_int *xr = mod_scalar(curve, x);
    // The sum at infinity has no x: it never matches.
    bool ok = !bad && !weier_is_identity(P) && mp_cmp_eq(xr, r);
    weier_point_free(A);
    weier_point_free(B);
    weier_point_free(P);
    for (mp_int *v : {r, s, e, w, u1, u2, x, xr})
        mp_free(v);
    return ok;
}

// Defines two constants for each curve: the extra record, named by pasting _extra onto var, and
// the key_alg that points to it. oid must be an array, because sizeof on a pointer would record
// the wrong length, and hash must name an object, because its address is taken. The key_alg
// initialiser is positional, so its entries have to follow the order of the struct's fields.
#define ECDSA_TABLE(var, id, getter, hash, oid, desc)                                         \
    const EcAlgExtra var##_extra = {getter, &hash, oid, sizeof(oid), desc, nullptr, 0};     \
    const key_alg var = {                                                                    \
        ecdsa_new_pub, ecdsa_new_priv, ecdsa_new_priv_openssh, ecdsa_freekey,                \
        nullkey_invalid, ecdsa_sign, ecdsa_verify, ecdsa_public_blob, ecdsa_private_blob,    \
        ecdsa_openssh_blob, ec_has_private, ecdsa_cache_str, ecdsa_components,               \
        nullkey_base_key, nullptr, nullptr, nullptr, nullptr, ec_pubkey_bits,                \
        nullkey_supported_flags, nullkey_alternate_ssh_id, ec_alg_desc,                      \
        nullkey_variable_size_no, nullptr, id, id, &var##_extra, false, nullptr,             \
    };

namespace {
// These have to stand before the table lines, which take both their address and their size.
const unsigned char oid_nistp256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const unsigned char oid_nistp384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
const unsigned char oid_nistp521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};
}  // namespace

// Each line pairs a curve with a hash. The 521-bit curve uses a 512-bit hash, shorter than its
// order, so digest_integer has nothing to cut there.
ECDSA_TABLE(ssh_ecdsa_nistp256, "ecdsa-sha2-nistp256", curve_nistp256, ssh_sha256, oid_nistp256,
            "NIST p256")
ECDSA_TABLE(ssh_ecdsa_nistp384, "ecdsa-sha2-nistp384", curve_nistp384, ssh_sha384, oid_nistp384,
            "NIST p384")
ECDSA_TABLE(ssh_ecdsa_nistp521, "ecdsa-sha2-nistp521", curve_nistp521, ssh_sha512, oid_nistp521,
            "NIST p521")
