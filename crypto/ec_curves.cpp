// The named curves, built from their published constants on first use.
#include <initializer_list>
#include "crypto/ec_keys.h"
#include "crypto/ecc_fast.h"
#include "utils/memory.h"

namespace {

struct WeierConstants {
    const char *name, *p, *a, *b, *gx, *gy, *order;
    unsigned nonsquare;
};
struct EdConstants {
    const char *textName, *p, *d, *a, *gx, *gy, *order;
    unsigned log2Cofactor, nonsquare;
};
struct MontConstants {
    const char *textName, *p, *a, *gx;
    unsigned log2Cofactor;
};

// FIPS 186-4 / SEC 2.
const WeierConstants P256 = {
    "nistp256",
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
    "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
    "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
    3,
};
const WeierConstants P384 = {
    "nistp384",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973",
    19,
};
const WeierConstants P521 = {
    "nistp521",
    "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffc",
    "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00",
    "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
    "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650",
    "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409",
    3,
};
// RFC 7748 (B = 1).
const MontConstants X25519 = {
    "Curve25519",
    "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
    "076d06",
    "09",
    3,
};
const MontConstants X448 = {
    "Curve448",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "0262a6",
    "05",
    2,
};
// RFC 8032.
const EdConstants ED25519 = {
    "Ed25519",
    "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
    "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3",
    "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec",
    "216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a",
    "6666666666666666666666666666666666666666666666666666666666666658",
    "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed",
    3,
    2,
};
const EdConstants ED448 = {
    "Ed448",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffffffffffffffffffffffffffffffffffffffffffffffff6756",
    "01",
    "4f1970c66bed0ded221d15a622bf36da9e146570470f1767ea6de324a3d3a46412ae1af72ab66511433b80e18b00938e2626a82bc70cc05e",
    "693f46716eb6bc248876203756c9c7624bea73736ca3984087789c1e05a0c2d73ad3ff1ce67c39c4fdbd132c4ed7c8ad9808795bf230fa14",
    "3fffffffffffffffffffffffffffffffffffffffffffffffffffffff7cca23e9c44edb49aed63690216cc2728dc58f552378c292ab5844f3",
    2,
    7,
};

void set_sizes(EccCurve *c)
{
    c->fieldBits = static_cast<unsigned>(mp_bit_count(c->p));
    c->fieldBytes = c->type == EC_EDWARDS ? (c->fieldBits + 8) / 8 : (c->fieldBits + 7) / 8;
}

EccCurve build_weier(const WeierConstants &k)
{
    EccCurve c{};
    c.type = EC_WEIERSTRASS;
    c.name = k.name;
    c.textName = k.name;
    c.p = mp_parse_hex(k.p);
    set_sizes(&c);
    mp_int *a = mp_parse_hex(k.a), *b = mp_parse_hex(k.b), *nr = mp_from_word(k.nonsquare);
    mp_int *gx = mp_parse_hex(k.gx), *gy = mp_parse_hex(k.gy);
    c.w.wc = weier_curve_new(c.p, a, b, nr);
    c.w.G = weier_point_new(c.w.wc, gx, gy);
    c.w.order = mp_parse_hex(k.order);
    ecc_fast_attach_weier(k.name, c.w.wc, c.w.G, c.w.order);
    for (mp_int *v : {a, b, nr, gx, gy})
        mp_free(v);
    return c;
}

EccCurve build_mont(const MontConstants &k)
{
    EccCurve c{};
    c.type = EC_MONTGOMERY;
    c.textName = k.textName;
    c.p = mp_parse_hex(k.p);
    set_sizes(&c);
    mp_int *a = mp_parse_hex(k.a), *b = mp_from_word(1), *gx = mp_parse_hex(k.gx);
    c.m.mc = montcurve_new(c.p, a, b);
    c.m.G = montpoint_new(c.m.mc, gx);
    c.m.log2Cofactor = k.log2Cofactor;
    ecc_fast_attach_mont(k.textName, c.m.mc);
    for (mp_int *v : {a, b, gx})
        mp_free(v);
    return c;
}

EccCurve build_ed(const EdConstants &k)
{
    EccCurve c{};
    c.type = EC_EDWARDS;
    c.textName = k.textName;
    c.p = mp_parse_hex(k.p);
    set_sizes(&c);
    mp_int *d = mp_parse_hex(k.d), *a = mp_parse_hex(k.a), *nr = mp_from_word(k.nonsquare);
    mp_int *gx = mp_parse_hex(k.gx), *gy = mp_parse_hex(k.gy);
    c.e.ec = ed_curve_new(c.p, d, a, nr);
    c.e.G = ed_point_new(c.e.ec, gx, gy);
    c.e.order = mp_parse_hex(k.order);
    c.e.log2Cofactor = k.log2Cofactor;
    ecc_fast_attach_ed(k.textName, c.e.ec, c.e.G, c.e.order);
    for (mp_int *v : {d, a, nr, gx, gy})
        mp_free(v);
    return c;
}

}  // namespace

// Function-local statics: built once, safely even if two threads ask first.
const EccCurve *curve_nistp256()
{
    static const EccCurve c = build_weier(P256);
    return &c;
}
const EccCurve *curve_nistp384()
{
    static const EccCurve c = build_weier(P384);
    return &c;
}
const EccCurve *curve_nistp521()
{
    static const EccCurve c = build_weier(P521);
    return &c;
}
const EccCurve *curve_x25519()
{
    static const EccCurve c = build_mont(X25519);
    return &c;
}
const EccCurve *curve_x448()
{
    static const EccCurve c = build_mont(X448);
    return &c;
}
const EccCurve *curve_ed25519()
{
    static const EccCurve c = build_ed(ED25519);
    return &c;
}
const EccCurve *curve_ed448()
{
    static const EccCurve c = build_ed(ED448);
    return &c;
}
