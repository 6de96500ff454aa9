// Point encodings: SEC 1 for Weierstrass curves, RFC 8032 for Edwards curves, RFC 7748
// x-coordinates for Montgomery curves. Readers take only canonical forms: coordinates below p,
// Edwards points of exactly fieldBytes bytes.
#include "crypto/ec_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"

// Translates curve points and x-coordinates to and from wire bytes. Each writer reduces a
// projective point to affine x and y, or takes x as given, and emits fixed-width bytes through a
// ByteSink: big-endian for Weierstrass, little-endian for the other two. The point writers
// normalise a copy, because normalising rewrites the point in place. Each reader returns a new
// point that the caller frees, or null on rejection, after releasing the integers it parsed.
void ecc_weierstrass_encode_point(const EccCurve *curve, const WeierPoint *P, ByteSink *bs)
{
    VT_ASSERT(curve->type == EC_WEIERSTRASS);
    if (weier_is_identity(P)) {
        put_byte(bs, 0);
        return;
    }
    WeierPoint *N = weier_point_copy(P);
    mp_int *x, *y;
    weier_normalise(N, &x, &y);
    put_byte(bs, 4);
    // The test runs before the decrement, so the unsigned index ends at 0 without wrapping.
    // Leading zero bytes are kept: a 32-byte field gives 1 + 32 + 32 = 65 bytes.
    for (size_t i = curve->fieldBytes; i-- > 0;)
        put_byte(bs, mp_get_byte(x, i));
    for (size_t i = curve->fieldBytes; i-- > 0;)
        put_byte(bs, mp_get_byte(y, i));
    mp_free(x);
    mp_free(y);
    weier_point_free(N);
}

WeierPoint *ecc_weierstrass_decode_point(const EccCurve *curve, ptrlen encoded)
{
    VT_ASSERT(curve->type == EC_WEIERSTRASS);
    if (encoded.len == 0)
        return nullptr;
    const unsigned char *b = ptrlen_bytes(encoded);
    ptrlen rest = ptrlen_make(b + 1, encoded.len - 1);
    WeierPoint *P = nullptr;
    switch (b[0]) {
    case 0:
        if (rest.len != 0)
            return nullptr;
        P = weier_point_identity(curve->w.wc);
        break;
    case 2:
    case 3: {
        mp_int *x = mp_from_bytes_be(rest);
        if (mp_cmp_hs(x, curve->p)) {
            mp_free(x);
            return nullptr;
        }
        // The prefix carries the parity of y: 2 asks for the even root, 3 for the odd one. P stays
        // null when x has no y.
        P = weier_point_from_x(curve->w.wc, x, b[0] & 1);
        mp_free(x);
        break;
    }
    case 4: {
        if (rest.len % 2)
            return nullptr;
        size_t half = rest.len / 2;
        mp_int *x = mp_from_bytes_be(ptrlen_make(ptrlen_bytes(rest), half));
        mp_int *y = mp_from_bytes_be(ptrlen_make(ptrlen_bytes(rest) + half, half));
        // Coordinates must be field elements, not values congruent to them.
        bool in_range = !mp_cmp_hs(x, curve->p) && !mp_cmp_hs(y, curve->p);
        if (in_range)
            P = weier_point_new(curve->w.wc, x, y);
        mp_free(x);
        mp_free(y);
        break;
    }
    default:
        return nullptr;
    }
    // P may be null here, from an x without a root or coordinates out of range. The curve test
    // matters most for form 4, where x and y arrive independently.
    if (P && !weier_on_curve(P)) {
        weier_point_free(P);
        return nullptr;
    }
    return P;
}

void ecc_edwards_encode_point(const EccCurve *curve, const EdPoint *P, ByteSink *bs)
{
    VT_ASSERT(curve->type == EC_EDWARDS);
    VT_ASSERT(curve->fieldBytes >= 2);
    EdPoint *N = ed_point_copy(P);
    mp_int *x, *y;
    ed_normalise(N, &x, &y);
    for (size_t i = 0; i + 1 < curve->fieldBytes; i++)
        put_byte(bs, mp_get_byte(y, i));
    // The last byte holds the top bits of y together with the parity of x in bit 7, so y must
    // leave that bit clear.
    put_byte(bs, static_cast<unsigned char>(mp_get_byte(y, curve->fieldBytes - 1) |
                                            (mp_get_bit(x, 0) << 7)));
    mp_free(x);
    mp_free(y);
    ed_point_free(N);
}

EdPoint *ecc_edwards_decode_point(const EccCurve *curve, ptrlen encoded)
{
    VT_ASSERT(curve->type == EC_EDWARDS);
    if (encoded.len != curve->fieldBytes)
        return nullptr;
    mp_int *y = mp_from_bytes_le(encoded);
    size_t signbit = 8 * curve->fieldBytes - 1;
    unsigned xbit = mp_get_bit(y, signbit);
    // The parity bit goes before the comparison with p, or an odd x would make y look too large.
    // With 32 bytes it is bit 255.
    mp_set_bit(y, signbit, 0);
    EdPoint *P = nullptr;
    if (!mp_cmp_hs(y, curve->p))
        P = ed_point_from_y(curve->e.ec, y, xbit);
    mp_free(y);
    return P;
}

void ecc_montgomery_encode_x(const EccCurve *curve, const mp_int *x, ByteSink *bs)
{
    for (size_t i = 0; i < curve->fieldBytes; i++)
        put_byte(bs, mp_get_byte(x, i));
}
