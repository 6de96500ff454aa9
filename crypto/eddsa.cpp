// EdDSA keys on Ed25519 and Ed448 (PureEdDSA of RFC 8032; SSH use per RFC 8709).
#include "crypto/ec_keys_internal.h"
#include "crypto/key_components.h"
#include "utils/fatal.h"
#include "utils/str.h"

namespace {

// The key loaders get their curve here, so a table set up with another curve type stops at the
// assertion before any Edwards decoding starts.
const EccCurve *curve_of(const key_alg *alg)
{
    const EccCurve *curve = ec_extra(alg)->curve();
    VT_ASSERT(curve->type == EC_EDWARDS);
    return curve;
}

// The point and the secret number go first, because the last call wipes and frees the struct that
// holds their pointers.
void free_key(EccKey *ek)
{
    ed_point_free(ek->publicKey.e);
    mp_free(ek->privateKey);
    mem_wipe_free(ek, sizeof(*ek));
}

// Writes exactly `bytes` bytes, lowest first, so the output matches a length field the caller has
// already written: 0x0102 with bytes = 2 gives 02 01.
void put_le(ByteSink *bs, const mp_int *x, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++)
        put_byte(bs, mp_get_byte(x, i));
}

// H(prefix || parts...) read little-endian.
struct EdHash {
    ssh_hash *h;
    // The prefix goes in at construction, so callers add just their own parts through h->sink.
    // Each object needs exactly one finish(), which also frees the hash.
    explicit EdHash(const EcAlgExtra *x) : h(hash_start(x->hash))
    {
        if (x->prefixlen)
            put_data(h->sink, x->prefix, x->prefixlen);
    }
    mp_int *finish()
    {
        unsigned char out[MAX_HASH_LEN];
        // The length must be read before hash_finish, which frees h.
        size_t len = h->vt->hlen;
        hash_finish(h, out);
        mp_int *r = mp_from_bytes_le(ptrlen_make(out, len));
        // When signing, this digest is the secret nonce, so the stack copy is wiped once the
        // number is made.
        mem_wipe(out, sizeof(out));
        return r;
    }
};

// The caller owns the returned buffer and must free it or pass it to something that does.
strbuf *encoded_public(EccKey *ek)
{
    strbuf *sb = strbuf_new();
    ecc_edwards_encode_point(ek->curve, ek->publicKey.e, &sb->sink);
    return sb;
}

}  // namespace

// The blob is two strings, a name and then the encoded point; the name is stepped over. One error
// check after both reads covers them together.
ssh_key *eddsa_new_pub(const key_alg *self, ptrlen pub)
{
    const EccCurve *curve = curve_of(self);
    ByteSource src = byte_source_of(pub);
    get_string(&src);
    ptrlen point = get_string(&src);
    if (get_err(&src))
        return nullptr;
    // Decoding comes before allocation, so a point that fails to decode leaves nothing to free.
    EdPoint *P = ecc_edwards_decode_point(curve, point);
    if (!P)
        return nullptr;
    EccKey *ek = ec_key_alloc(curve, self);
    ek->publicKey.e = P;
    return &ek->sshk;
}

// Builds the public key first and then adds the secret to that same object, so both blobs must
// parse for a key to come back.
ssh_key *eddsa_new_priv(const key_alg *self, ptrlen pub, ptrlen priv)
{
    ssh_key *key = eddsa_new_pub(self, pub);
    if (!key)
        return nullptr;
    EccKey *ek = ec_key_of(key);
    ByteSource src = byte_source_of(priv);
    ptrlen secret = get_string(&src);
    // A malformed blob would read as an empty (zero) secret: refuse it.
    if (get_err(&src) || secret.len != ek->curve->fieldBytes) {
        // The key already owns its decoded point here, so the whole key has to be released, not
        // just the struct.
        free_key(ek);
        return nullptr;
    }
    // The secret is really a byte string; it is kept as a little-endian number, and eddsa_sign
    // reads the same bytes back with mp_get_byte.
    ek->privateKey = mp_from_bytes_le(secret);
    return key;
}

// Reads the public point A, then S, which is the secret followed by a second copy of A. For
// Ed25519, fb is 32 and S is 64 bytes: the secret at 0..31, the copy at 32..63.
ssh_key *eddsa_new_priv_openssh(const key_alg *self, ByteSource *src)
{
    const EccCurve *curve = curve_of(self);
    ptrlen A = get_string(src);
    ptrlen S = get_string(src);
    size_t fb = curve->fieldBytes;
    if (get_err(src) || A.len != fb || S.len != 2 * fb)
        return nullptr;
    // The length check above is what keeps this offset inside S. The two copies of the public key
    // must agree before either is used.
    ptrlen copy = ptrlen_make(ptrlen_bytes(S) + fb, fb);
    if (!ptrlen_equal(copy, A))
        return nullptr;
    EdPoint *P = ecc_edwards_decode_point(curve, A);
    if (!P)
        return nullptr;
    EccKey *ek = ec_key_alloc(curve, self);
    ek->publicKey.e = P;
    ek->privateKey = mp_from_bytes_le(ptrlen_make(ptrlen_bytes(S), fb));
    return &ek->sshk;
}

void eddsa_freekey(ssh_key *key)
{
    free_key(ec_key_of(key));
}

void eddsa_public_blob(ssh_key *key, ByteSink *bs)
{
    EccKey *ek = ec_key_of(key);
    put_string_cstr(bs, key->vt->ssh_id);
    put_string_strbuf_free(bs, encoded_public(ek));
}

// Writes a length and the secret bytes, which together form the one string that eddsa_new_priv
// reads back.
void eddsa_private_blob(ssh_key *key, ByteSink *bs)
{
    EccKey *ek = ec_key_of(key);
    VT_ASSERT(ek->privateKey);
    put_uint32(bs, ek->curve->fieldBytes);
    put_le(bs, ek->privateKey, ek->curve->fieldBytes);
}

// Produces the layout eddsa_new_priv_openssh expects: string A, then one string holding secret ||
// A. The second length is written by hand because its contents come from two separate writes.
void eddsa_openssh_blob(ssh_key *key, ByteSink *bs)
{
    EccKey *ek = ec_key_of(key);
    VT_ASSERT(ek->privateKey);
    strbuf *pub = encoded_public(ek);
    put_string(bs, pub->u, pub->len);
    put_uint32(bs, 2 * ek->curve->fieldBytes);
    put_le(bs, ek->privateKey, ek->curve->fieldBytes);
    put_data(bs, pub->u, pub->len);
    strbuf_free(pub);
}

char *eddsa_cache_str(ssh_key *key)
{
    EccKey *ek = ec_key_of(key);
    // Normalising is done on a copy, so the point held by the key is left as it was.
    EdPoint *N = ed_point_copy(ek->publicKey.e);
    mp_int *x, *y;
    ed_normalise(N, &x, &y);
    char *r = ec_affine_hex_pair(x, y);
    mp_free(x);
    mp_free(y);
    ed_point_free(N);
    return r;
}

KeyComponents *eddsa_components(ssh_key *key)
{
    EccKey *ek = ec_key_of(key);
    EdPoint *N = ed_point_copy(ek->publicKey.e);
    mp_int *x, *y;
    ed_normalise(N, &x, &y);
    KeyComponents *kc = key_components_new();
    ec_add_components(kc, ek, "EdDSA", x, y);
    mp_free(x);
    mp_free(y);
    ed_point_free(N);
    return kc;
}

// Computes R = r*G and S = r + k*a modulo the group order, where k = H(R || A || data). The flags
// argument is ignored. No random numbers are used, so the same key and data give the same
// signature.
void eddsa_sign(ssh_key *key, ptrlen data, unsigned, ByteSink *bs)
{
    EccKey *ek = ec_key_of(key);
    VT_ASSERT(ek->privateKey);
    VT_ASSERT(ek->curve->type == EC_EDWARDS);
    const EccCurve *curve = ek->curve;
    const EcAlgExtra *x = ec_extra(key->vt);
    size_t fb = curve->fieldBytes, hlen = x->hash->hlen;

    // h = H(secret); a = the clamped first half; the second half seeds r.
    unsigned char secret[64], h[MAX_HASH_LEN];
    // The buffer must hold a whole secret: 32 bytes for Ed25519, 57 for Ed448.
    VT_ASSERT(fb <= sizeof(secret));
    for (size_t i = 0; i < fb; i++)
        secret[i] = mp_get_byte(ek->privateKey, i);
    // This hash goes through hash_oneshot and not EdHash, because RFC 8032 hashes the secret
    // without the Ed448 prefix.
    hash_oneshot(x->hash, ptrlen_make(secret, fb), h);
    mp_int *a = mp_from_bytes_le(ptrlen_make(h, fb));
    // Clamping fixes the top bit and makes a a multiple of the cofactor. For Ed25519 it clears bit
    // 255, sets bit 254 and clears bits 0 to 2; for Ed448 it clears bits 448 to 455, sets 447 and
    // clears 0 and 1.
    for (size_t i = curve->fieldBits; i < 8 * fb; i++)
        mp_set_bit(a, i, 0);
    mp_set_bit(a, curve->fieldBits - 1, 1);
    for (size_t i = 0; i < curve->e.log2Cofactor; i++)
        mp_set_bit(a, i, 0);

    EdHash rh(x);
    // The second half of h keeps r secret and the data makes it differ per message. Two messages
    // signed with one r would reveal a.
    put_data(rh.h->sink, h + fb, hlen - fb);
    put_data(rh.h->sink, ptrlen_bytes(data), data.len);
    mp_int *rfull = rh.finish();
    // G has this order, so reducing r leaves R unchanged and shortens the multiplication.
    mp_int *r = mp_mod(rfull, curve->e.order);

    EdPoint *R = ed_multiply(curve->e.G, r);
    strbuf *Renc = strbuf_new();
    ecc_edwards_encode_point(curve, R, &Renc->sink);
    strbuf *A = encoded_public(ek);

    EdHash kh(x);
    put_data(kh.h->sink, Renc->u, Renc->len);
    put_data(kh.h->sink, A->u, A->len);
    put_data(kh.h->sink, ptrlen_bytes(data), data.len);
    mp_int *k = kh.finish();

    mp_int *ka = mp_modmul(k, a, curve->e.order);
    // S ends up below the order, which eddsa_verify insists on.
    mp_int *S = mp_modadd(r, ka, curve->e.order);

    put_string_cstr(bs, key->vt->ssh_id);
    put_uint32(bs, 2 * fb);
    put_data(bs, Renc->u, Renc->len);
    put_le(bs, S, fb);

    // Both buffers can give away the private key: one is the secret itself, the other holds a and
    // the seed for r.
    mem_wipe(secret, sizeof(secret));
    mem_wipe(h, sizeof(h));
    ed_point_free(R);
    strbuf_free(Renc);
    strbuf_free(A);
    for (mp_int *v : {a, rfull, r, k, ka, S})
        mp_free(v);
}

bool eddsa_verify(ssh_key *key, ptrlen sig, ptrlen data)
{
    EccKey *ek = ec_key_of(key);
    const EccCurve *curve = ek->curve;
    const EcAlgExtra *x = ec_extra(key->vt);
    size_t fb = curve->fieldBytes;
    ByteSource src = byte_source_of(sig);
    ptrlen name = get_string(&src);
    ptrlen body = get_string(&src);
    if (get_err(&src) || !ptrlen_equal_str(name, key->vt->ssh_id) || body.len != 2 * fb)
        return false;
    ptrlen Renc = ptrlen_make(ptrlen_bytes(body), fb);
    ptrlen Senc = ptrlen_make(ptrlen_bytes(body) + fb, fb);
    EdPoint *R = ecc_edwards_decode_point(curve, Renc);
    if (!R)
        return false;
    mp_int *S = mp_from_bytes_le(Senc);
    // S + order would give the same multiple of G, so without this bound a second encoding of the
    // same signature would also pass.
    if (mp_cmp_hs(S, curve->e.order)) {
        ed_point_free(R);
        mp_free(S);
        return false;
    }
    strbuf *A = encoded_public(ek);
    EdHash kh(x);
    // R is hashed exactly as received, and A in the key's own encoding, matching the order used
    // when signing.
    put_data(kh.h->sink, ptrlen_bytes(Renc), Renc.len);
    put_data(kh.h->sink, A->u, A->len);
    put_data(kh.h->sink, ptrlen_bytes(data), data.len);
    mp_int *kfull = kh.finish();
    // Every point's order divides cofactor x order, so k modulo that gives the same multiple
    // with a shorter scalar.
    mp_int *group = mp_alloc_bits(mp_bit_count(curve->e.order) + curve->e.log2Cofactor);
    // The allocation is just wide enough for the shifted order: on Ed25519, 253 + 3 = 256 bits.
    // Reducing by the order alone could change k*A when A has a small-order part.
    mp_lshift_fixed_into(group, curve->e.order, curve->e.log2Cofactor);
    mp_int *k = mp_mod(kfull, group);
    mp_free(kfull);
    mp_free(group);

    // Checks S*G = R + k*A, which holds for a genuine signature because S = r + k*a and A = a*G.
    EdPoint *lhs = ed_multiply(curve->e.G, S);
    EdPoint *kA = ed_multiply(ek->publicKey.e, k);
    EdPoint *rhs = ed_add(R, kA);
    bool ok = ed_eq(lhs, rhs);
    for (EdPoint *p : {R, lhs, kA, rhs})
        ed_point_free(p);
    mp_free(S);
    mp_free(k);
    strbuf_free(A);
    return ok;
}

// The initialisers are positional, so their order must follow the members of EcAlgExtra and
// key_alg exactly; any change to those structs has to be repeated here.
#define EDDSA_TABLE(var, id, getter, hash, desc, prefix, prefixlen)                          \
    const EcAlgExtra var##_extra = {getter, &hash, nullptr, 0, desc, prefix, prefixlen};    \
    const key_alg var = {                                                                    \
        eddsa_new_pub, eddsa_new_priv, eddsa_new_priv_openssh, eddsa_freekey,                \
        nullkey_invalid, eddsa_sign, eddsa_verify, eddsa_public_blob, eddsa_private_blob,    \
        eddsa_openssh_blob, ec_has_private, eddsa_cache_str, eddsa_components,               \
        nullkey_base_key, nullptr, nullptr, nullptr, nullptr, ec_pubkey_bits,                \
        nullkey_supported_flags, nullkey_alternate_ssh_id, ec_alg_desc,                      \
        nullkey_variable_size_no, nullptr, id, id, &var##_extra, false, nullptr,             \
    };

namespace {
// dom4 of RFC 8032 with flag 0 and an empty context.
const unsigned char ed448_prefix[] = {'S', 'i', 'g', 'E', 'd', '4', '4', '8', 0, 0};
}  // namespace

// A zero prefix length makes EdHash add nothing. Each hash gives twice the key size: 64 bytes for
// Ed25519, 114 for Ed448.
EDDSA_TABLE(ssh_ed25519, "ssh-ed25519", curve_ed25519, ssh_sha512, "Ed25519", nullptr, 0)
EDDSA_TABLE(ssh_ed448, "ssh-ed448", curve_ed448, ssh_shake256_114bytes, "Ed448", ed448_prefix,
            sizeof(ed448_prefix))
