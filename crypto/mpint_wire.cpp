// SSH-1 and SSH-2 wire forms of mp_int. These depend on the value's length by nature.
#include "crypto/mpint_internal.h"
#include "utils/fatal.h"

void mp_put_ssh1(ByteSink *bs, const mp_int *x)
{
    size_t bits = mp_bit_count(x);
    VT_ASSERT(bits < 0x10000);
    put_uint16(bs, static_cast<unsigned>(bits));
    for (size_t i = (bits + 7) / 8; i-- > 0;)
        put_byte(bs, mp_get_byte(x, i));
}

void mp_put_ssh2(ByteSink *bs, const mp_int *x)
{
    size_t bits = mp_bit_count(x);
    // One byte more than the bits need when the top bit of the top byte is set; none for zero.
    size_t len = bits ? (bits + 8) / 8 : 0;
    put_uint32(bs, static_cast<uint32_t>(len));
    for (size_t i = len; i-- > 0;)
        put_byte(bs, mp_get_byte(x, i));
}

mp_int *mp_get_ssh1(ByteSource *src)
{
    unsigned bits = get_uint16(src);
    ptrlen bytes = get_data(src, (bits + 7) / 8);
    if (get_err(src))
        return mp_alloc(1);
    mp_int *x = mp_from_bytes_be(bytes);
    if (mp_bit_count(x) > bits) {
        src->err = SOURCE_INVALID;
        mp_free(x);
        return mp_alloc(1);
    }
    return x;
}

mp_int *mp_get_ssh2(ByteSource *src)
{
    ptrlen bytes = get_string(src);
    if (get_err(src))
        return mp_alloc(1);
    const unsigned char *p = ptrlen_bytes(bytes);
    if (bytes.len > 0 && ((p[0] & 0x80) || (p[0] == 0 && (bytes.len == 1 || !(p[1] & 0x80))))) {
        src->err = SOURCE_INVALID;
        return mp_alloc(1);
    }
    return mp_from_bytes_be(bytes);
}
