// Elliptic-curve Diffie-Hellman: over the NIST curves (RFC 5656) and over Curve25519 and
// Curve448 (RFC 7748, SSH use per RFC 8731).
#include <cstddef>

#include "crypto/ec_keys.h"
#include "crypto/random.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

// Runs the two sides of an elliptic-curve key exchange behind a pair of function tables, one for
// Weierstrass curves and one for Montgomery curves. These records, reached through a method's
// extra pointer, tell the shared code which curve to fetch. Making a key draws a private scalar
// and computes its public point; the public value can then be written out, and the peer's value
// combined with the scalar to give the shared secret as an SSH integer. Callers hold only an
// ecdh_key embedded in a larger private record, which each method recovers.
const EcKexExtra ec_kex_nistp256 = {curve_nistp256};
const EcKexExtra ec_kex_nistp384 = {curve_nistp384};
const EcKexExtra ec_kex_nistp521 = {curve_nistp521};
const EcKexExtra ec_kex_curve25519 = {curve_x25519};
const EcKexExtra ec_kex_curve448 = {curve_x448};

namespace {

struct EcdhKeyWeier {
    const EcKexExtra *extra;
    const EccCurve *curve;
    mp_int *privateKey;
    WeierPoint *w_public;
    // Callers hold a pointer to this member, not to the record, so a key has to be released
    // through its table's free function.
    ecdh_key ek;
};

struct EcdhKeyMont {
    const EcKexExtra *extra;
    const EccCurve *curve;
    mp_int *privateKey;
    MontPoint *m_public;
    ecdh_key ek;
};

template <class T>
T *owner(ecdh_key *k)
{
    // Steps back by the offset of ek, so T must be the type the key was made as. The new functions
    // ensure this by storing the table whose methods use the same T.
    return reinterpret_cast<T *>(reinterpret_cast<char *>(k) - offsetof(T, ek));
}

const EcKexExtra *kex_extra(const kex_alg *kex)
{
    return static_cast<const EcKexExtra *>(kex->extra);
}

}  // namespace

char *ecdh_description(const kex_alg *kex)
{
    return str_printf("ECDH key exchange with curve %s", kex_extra(kex)->curve()->textName);
}

ecdh_key *ecdh_weier_new(const kex_alg *kex, bool)
{
    const EcKexExtra *extra = kex_extra(kex);
    const EccCurve *curve = extra->curve();
    VT_ASSERT(curve->type == EC_WEIERSTRASS);
    EcdhKeyWeier *dh = mem_new_array<EcdhKeyWeier>(1);
    dh->extra = extra;
    dh->curve = curve;
    mp_int *one = mp_from_word(1);
    // The lower bound of 1 keeps out the zero scalar, whose public point would be the identity.
    dh->privateKey = mp_random_in_range(one, curve->w.order, random_read);
    mp_free(one);
    dh->w_public = weier_multiply(curve->w.G, dh->privateKey);
    dh->ek.vt = &ssh_ecdhkex_w;
    return &dh->ek;
}

void ecdh_weier_free(ecdh_key *key)
{
    EcdhKeyWeier *dh = owner<EcdhKeyWeier>(key);
    mp_free(dh->privateKey);
    weier_point_free(dh->w_public);
    mem_wipe_free(dh, sizeof(*dh));
}

void ecdh_weier_getpublic(ecdh_key *key, ByteSink *bs)
{
    EcdhKeyWeier *dh = owner<EcdhKeyWeier>(key);
    ecc_weierstrass_encode_point(dh->curve, dh->w_public, bs);
}

bool ecdh_weier_shared(const EccCurve *curve, const mp_int *scalar, ptrlen remote, ByteSink *bs)
{
    WeierPoint *Q = ecc_weierstrass_decode_point(curve, remote);
    if (!Q)
        return false;
    // Every multiple of the identity is the identity, so the result would not depend on the
    // private key. Refusing it here also means nothing has been written to bs.
    if (weier_is_identity(Q)) {
        weier_point_free(Q);
        return false;
    }
    WeierPoint *S = weier_multiply(Q, scalar);
    mp_int *x;
    weier_normalise(S, &x, nullptr);
    mp_put_ssh2(bs, x);
    mp_free(x);
    weier_point_free(S);
    weier_point_free(Q);
    return true;
}

bool ecdh_weier_getkey(ecdh_key *key, ptrlen remote, ByteSink *bs)
{
    EcdhKeyWeier *dh = owner<EcdhKeyWeier>(key);
    return ecdh_weier_shared(dh->curve, dh->privateKey, remote, bs);
}

ecdh_key *ecdh_mont_new(const kex_alg *kex, bool)
{
    const EcKexExtra *extra = kex_extra(kex);
    const EccCurve *curve = extra->curve();
    VT_ASSERT(curve->type == EC_MONTGOMERY);
    EcdhKeyMont *dh = mem_new_array<EcdhKeyMont>(1);
    dh->extra = extra;
    dh->curve = curve;
    unsigned char *bytes = mem_new_array<unsigned char>(curve->fieldBytes);
    random_read(bytes, curve->fieldBytes);
    dh->privateKey = mp_from_bytes_le(ptrlen_make(bytes, curve->fieldBytes));
    // These bytes are the private key in raw form, so the buffer is wiped as it is released.
    mem_wipe_free(bytes, curve->fieldBytes);
    // RFC 7748 clamping.
    for (size_t i = curve->fieldBits; i < 8 * curve->fieldBytes; i++)
        mp_set_bit(dh->privateKey, i, 0);
    // For a 255-bit field in 32 bytes, the loop above clears bit 255 and this sets bit 254. A
    // 448-bit field in 56 bytes has no spare bits, so the loop does nothing.
    mp_set_bit(dh->privateKey, curve->fieldBits - 1, 1);
    // Makes the scalar a multiple of the cofactor, which cancels any small-order part of a peer's
    // point; a log2Cofactor of 3 clears bits 0 to 2, giving a multiple of 8.
    for (size_t i = 0; i < curve->m.log2Cofactor; i++)
        mp_set_bit(dh->privateKey, i, 0);
    dh->m_public = montpoint_multiply(curve->m.G, dh->privateKey);
    dh->ek.vt = &ssh_ecdhkex_m;
    return &dh->ek;
}

void ecdh_mont_free(ecdh_key *key)
{
    EcdhKeyMont *dh = owner<EcdhKeyMont>(key);
    mp_free(dh->privateKey);
    montpoint_free(dh->m_public);
    mem_wipe_free(dh, sizeof(*dh));
}

void ecdh_mont_getpublic(ecdh_key *key, ByteSink *bs)
{
    EcdhKeyMont *dh = owner<EcdhKeyMont>(key);
    // Normalising rewrites its point, so it works on a copy and the key stays unchanged.
    MontPoint *N = montpoint_copy(dh->m_public);
    mp_int *x;
    montpoint_normalise(N, &x);
    ecc_montgomery_encode_x(dh->curve, x, bs);
    mp_free(x);
    montpoint_free(N);
}

// The X25519/X448 function of RFC 7748 on an already clamped scalar: false for a peer value
// of the wrong length (RFC 8731) or an all-zero result; else out gets fieldBytes bytes.
bool ecdh_mont_shared(const EccCurve *curve, const mp_int *scalar, ptrlen remote,
                      unsigned char *out)
{
    if (remote.len != curve->fieldBytes)
        return false;
    mp_int *u = mp_from_bytes_le(remote);
    // Spare top bits in the peer's value are ignored rather than refused, for example bit 255 of a
    // 32-byte value for a 255-bit field.
    for (size_t i = curve->fieldBits; i < 8 * curve->fieldBytes; i++)
        mp_set_bit(u, i, 0);
    MontPoint *Q = montpoint_new(curve->m.mc, u);
    MontPoint *S = montpoint_multiply(Q, scalar);
    mp_int *x;
    montpoint_normalise(S, &x);
    unsigned char any = 0;
    for (size_t i = 0; i < curve->fieldBytes; i++) {
        out[i] = mp_get_byte(x, i);
        // Collects all the bytes without stopping early. The total is 0 when S is the identity,
        // which montpoint_normalise turns into x = 0; a peer point of small order leads there.
        any |= out[i];
    }
    mp_free(u);
    mp_free(x);
    montpoint_free(Q);
    montpoint_free(S);
    return any != 0;
}

bool ecdh_mont_getkey(ecdh_key *key, ptrlen remote, ByteSink *bs)
{
    EcdhKeyMont *dh = owner<EcdhKeyMont>(key);
    size_t fb = dh->curve->fieldBytes;
    unsigned char *out = mem_new_array<unsigned char>(fb);
    bool ok = ecdh_mont_shared(dh->curve, dh->privateKey, remote, out);
    if (ok) {
        // RFC 8731: the little-endian bytes read back as a big-endian integer.
        mp_int *K = mp_from_bytes_be(ptrlen_make(out, fb));
        // In a two-byte example, x = 0x0201 is stored in out as 01 02 and read back as K = 0x0102.
        mp_put_ssh2(bs, K);
        mp_free(K);
    }
    mem_wipe_free(out, fb);
    return ok;
}

// A kex_alg using this table needs an extra that yields a Montgomery curve, or ecdh_mont_new stops
// at its assertion; the table below needs a Weierstrass one.
const ecdh_alg ssh_ecdhkex_m = {
    ecdh_mont_new, ecdh_mont_free, ecdh_mont_getpublic, ecdh_mont_getkey, ecdh_description, 3,
};
const ecdh_alg ssh_ecdhkex_w = {
    ecdh_weier_new, ecdh_weier_free, ecdh_weier_getpublic, ecdh_weier_getkey, ecdh_description, 3,
};
