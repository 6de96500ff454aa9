// A stand-in for the elliptic-curve half of the hybrid key exchanges, for tests and benchmarks
// while the curve code is elsewhere: Diffie-Hellman in the multiplicative group modulo the
// curve's field prime (2^255 - 19, the P-256 prime, the P-384 prime) with generator 2. It has the
// wire sizes of the real methods (32 bytes little-endian for Curve25519; 04 || x || x, 65 or 97
// bytes, for the NIST curves), refuses values of the wrong length or outside 2..P-2, and writes
// the shared value as an SSH-2 mpint, as the real getkey does. It is not elliptic-curve
// arithmetic and gives no security.
#pragma once

#include <cstring>

#include "crypto/kex.h"
#include "crypto/mpint.h"
#include "crypto/random.h"
#include "utils/memory.h"

struct FakeCurve {
    const char *prime_hex;
    size_t bytes;
    bool weierstrass;  // 04 || x || x instead of little-endian x
};

inline const FakeCurve fake_curve25519 = {
    "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", 32, false};
inline const FakeCurve fake_nistp256 = {
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", 32, true};
inline const FakeCurve fake_nistp384 = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
    48, true};

struct FakeEcdhKey {
    const FakeCurve *curve;
    mp_int *p, *x, *pub;
    ecdh_key ek;
};

inline FakeEcdhKey *fake_of(ecdh_key *ek)
{
    return reinterpret_cast<FakeEcdhKey *>(reinterpret_cast<char *>(ek) - offsetof(FakeEcdhKey, ek));
}

ecdh_key *fake_ecdh_new(const kex_alg *kex, bool is_server);
inline void fake_ecdh_free(ecdh_key *ek)
{
    FakeEcdhKey *k = fake_of(ek);
    mp_free(k->p);
    mp_free(k->x);
    mp_free(k->pub);
    delete k;
}

inline void fake_put_value(ByteSink *bs, const FakeCurve *c, const mp_int *v)
{
    if (!c->weierstrass) {
        for (size_t i = 0; i < c->bytes; i++)
            put_byte(bs, mp_get_byte(v, i));
        return;
    }
    put_byte(bs, 4);
    for (int copy = 0; copy < 2; copy++)
        for (size_t i = c->bytes; i-- > 0;)
            put_byte(bs, mp_get_byte(v, i));
}

inline void fake_ecdh_getpublic(ecdh_key *ek, ByteSink *bs)
{
    FakeEcdhKey *k = fake_of(ek);
    fake_put_value(bs, k->curve, k->pub);
}

inline bool fake_ecdh_getkey(ecdh_key *ek, ptrlen remote, ByteSink *bs)
{
    FakeEcdhKey *k = fake_of(ek);
    const FakeCurve *c = k->curve;
    const unsigned char *b = ptrlen_bytes(remote);
    mp_int *v;
    if (!c->weierstrass) {
        if (remote.len != c->bytes)
            return false;
        v = mp_from_bytes_le(remote);
    } else {
        if (remote.len != 1 + 2 * c->bytes || b[0] != 4 ||
            std::memcmp(b + 1, b + 1 + c->bytes, c->bytes))
            return false;
        v = mp_from_bytes_be(ptrlen_make(b + 1, c->bytes));
    }
    mp_int *pm1 = mp_copy(k->p);
    mp_sub_integer_into(pm1, pm1, 1);
    bool ok = mp_hs_integer(v, 2) && !mp_cmp_hs(v, pm1);
    if (ok) {
        mp_int *s = mp_modpow(v, k->x, k->p);
        mp_put_ssh2(bs, s);
        mp_free(s);
    }
    mp_free(pm1);
    mp_free(v);
    return ok;
}

inline char *fake_ecdh_description(const kex_alg *)
{
    return nullptr;
}

inline const ecdh_alg fake_ecdh_alg = {fake_ecdh_new, fake_ecdh_free, fake_ecdh_getpublic,
                                       fake_ecdh_getkey, fake_ecdh_description, 3};

inline ecdh_key *fake_ecdh_new(const kex_alg *kex, bool)
{
    FakeEcdhKey *k = new FakeEcdhKey;
    k->curve = static_cast<const FakeCurve *>(kex->extra);
    k->p = mp_parse_hex(k->curve->prime_hex);
    mp_int *two = mp_from_word(2);
    mp_int *pm1 = mp_copy(k->p);
    mp_sub_integer_into(pm1, pm1, 1);
    k->x = mp_random_in_range(two, pm1, random_read);
    k->pub = mp_modpow(two, k->x, k->p);
    mp_free(two);
    mp_free(pm1);
    k->ek.vt = &fake_ecdh_alg;
    return &k->ek;
}

// Plain methods under the real names, so that the hybrid descriptions still name them.
inline const kex_alg fake_kex_curve25519 = {"curve25519-sha256", nullptr, KEXTYPE_ECDH, &ssh_sha256,
                                            &fake_ecdh_alg, &fake_curve25519};
inline const kex_alg fake_kex_nistp256 = {"ecdh-sha2-nistp256", nullptr, KEXTYPE_ECDH, &ssh_sha256,
                                          &fake_ecdh_alg, &fake_nistp256};
inline const kex_alg fake_kex_nistp384 = {"ecdh-sha2-nistp384", nullptr, KEXTYPE_ECDH, &ssh_sha384,
                                          &fake_ecdh_alg, &fake_nistp384};

inline const kex_alg *fake_classical_for(const kex_alg *real)
{
    if (!std::strcmp(real->name, "curve25519-sha256"))
        return &fake_kex_curve25519;
    if (!std::strcmp(real->name, "ecdh-sha2-nistp256"))
        return &fake_kex_nistp256;
    return &fake_kex_nistp384;
}
