// The named elliptic curves and what is built on them: ECDSA and EdDSA keys (key_alg tables),
// elliptic-curve Diffie-Hellman (ecdh_alg tables), the point and scalar encodings, and the
// deterministic signature nonces that DSA uses as well.
#pragma once

#include "crypto/ecc.h"
#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/ssh_key.h"

enum EccCurveType : int {
    EC_WEIERSTRASS = 0,
    EC_MONTGOMERY = 1,
    EC_EDWARDS = 2,
};

struct EccCurve {
    int type;
    const char *name;  // the SSH identifier part; NIST curves only
    const char *textName;
    unsigned fieldBits, fieldBytes;
    mp_int *p;
    union {
        struct {
            WeierCurve *wc;
            WeierPoint *G;
            mp_int *order;
        } w;
        struct {
            MontCurve *mc;
            MontPoint *G;
            unsigned log2Cofactor;
        } m;
        struct {
            EdCurve *ec;
            EdPoint *G;
            mp_int *order;
            unsigned log2Cofactor;
        } e;
    };
};

// Built on the first call (thread-safe), then the same record for ever.
const EccCurve *curve_nistp256();
const EccCurve *curve_nistp384();
const EccCurve *curve_nistp521();
const EccCurve *curve_x25519();
const EccCurve *curve_x448();
const EccCurve *curve_ed25519();
const EccCurve *curve_ed448();

// SEC 1 points: writes 04 x y (00 for the point at infinity); reads 00, 02/03 x, 04 x y, and
// rejects (null) anything else or a point off the curve.
void ecc_weierstrass_encode_point(const EccCurve *curve, const WeierPoint *P, ByteSink *bs);
WeierPoint *ecc_weierstrass_decode_point(const EccCurve *curve, ptrlen encoded);
// RFC 8032 points: y little-endian with the low bit of x in the top bit. Reading rejects
// y >= p and a y without the wanted x.
void ecc_edwards_encode_point(const EccCurve *curve, const EdPoint *P, ByteSink *bs);
EdPoint *ecc_edwards_decode_point(const EccCurve *curve, ptrlen encoded);
// fieldBytes little-endian bytes of x.
void ecc_montgomery_encode_x(const EccCurve *curve, const mp_int *x, ByteSink *bs);

struct EccKey {
    const EccCurve *curve;
    union {
        WeierPoint *w;
        EdPoint *e;
    } publicKey;
    mp_int *privateKey;  // null for a public key
    ssh_key sshk;
};

// The extra record of the curve key tables.
struct EcAlgExtra {
    const EccCurve *(*curve)();
    const hash_alg *hash;
    const unsigned char *oid;
    size_t oidlen;
    const char *alg_desc;
    const unsigned char *prefix;  // EdDSA domain separation
    size_t prefixlen;
};

extern const key_alg ssh_ed25519, ssh_ed448;
extern const key_alg ssh_ecdsa_nistp256, ssh_ecdsa_nistp384, ssh_ecdsa_nistp521;

// Elliptic-curve Diffie-Hellman. A key-exchange method's extra points to an EcKexExtra.
struct EcKexExtra {
    const EccCurve *(*curve)();
};
extern const EcKexExtra ec_kex_nistp256, ec_kex_nistp384, ec_kex_nistp521, ec_kex_curve25519,
    ec_kex_curve448;
extern const ecdh_alg ssh_ecdhkex_w, ssh_ecdhkex_m;

// RFC 6979: the deterministic nonce 1 <= k < q for private value x and a message.
mp_int *rfc6979_nonce(const hash_alg *hash, const mp_int *q, const mp_int *x, ptrlen message);

// The RFC 7748 function on a clamped scalar, for tests and the hybrid methods: false for a
// peer value of other than fieldBytes bytes or an all-zero result; else fieldBytes bytes of
// the shared x-coordinate, little-endian, go to out.
bool ecdh_mont_shared(const EccCurve *curve, const mp_int *scalar, ptrlen remote,
                      unsigned char *out);
// The same for the NIST curves: false when the peer's point does not decode or is the point at
// infinity; else writes x of scalar times the point as an SSH-2 mpint.
bool ecdh_weier_shared(const EccCurve *curve, const mp_int *scalar, ptrlen remote, ByteSink *bs);
