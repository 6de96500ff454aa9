// Decimal and hexadecimal text in and out. The work depends on text lengths and word counts.
#include <cstring>

#include "crypto/mpint_internal.h"
#include "utils/fatal.h"
#include "utils/memory.h"

using namespace mpi;

namespace {

// Moves the digits left over the leading '0's, keeping at least one digit, with masked moves
// over distances 1, 2, 4, ... chosen by the bits of the count.
void strip_leading_zeros(char *buf, size_t len)
{
    BignumInt found = 0, zeros = 0;
    for (size_t i = 0; i + 1 < len; i++) {
        found |= 1 ^ eq(static_cast<unsigned char>(buf[i]), '0');
        zeros += 1 ^ found;
    }
    for (unsigned k = 0; (static_cast<size_t>(1) << k) < len; k++) {
        size_t d = static_cast<size_t>(1) << k;
        BignumInt m = mask((zeros >> k) & 1);
        for (size_t i = 0; i < len; i++) {
            BignumInt src = i + d < len ? static_cast<unsigned char>(buf[i + d]) : 0;
            buf[i] = static_cast<char>(sel(m, static_cast<unsigned char>(buf[i]), src));
        }
    }
}

}  // namespace

mp_int *mp_parse_decimal(const char *text)
{
    size_t len = std::strlen(text);
    VT_ASSERT(len < SIZE_MAX / 196);
    // 196/3776 is a little above log2(10)/64.
    mp_int *x = mp_alloc(len * 196 / 3776 + 1);
    for (size_t i = 0; i < len; i++) {
        mp_add_integer_into(x, x, static_cast<uint64_t>(static_cast<unsigned char>(text[i])) - '0');
        if (i + 1 < len)
            mp_mul_integer_into(x, x, 10);
    }
    return x;
}

mp_int *mp_parse_hex(const char *text)
{
    size_t len = std::strlen(text);
    VT_ASSERT(len <= SIZE_MAX / 4);
    size_t nw = (4 * len + BIGNUM_INT_BITS - 1) / BIGNUM_INT_BITS;
    mp_int *x = mp_alloc(nw ? nw : 1);
    for (size_t i = 0; i < len; i++) {
        BignumInt c = static_cast<unsigned char>(text[len - 1 - i]);
        BignumInt lower = c | 0x20;
        BignumInt letter = lt(lower - 'a', 6);
        BignumInt v = sel(mask(letter), c & 0xF, lower - 'a' + 10);
        x->w[i / 16] |= v << (4 * (i % 16));
    }
    return x;
}

char *mp_format_decimal(const mp_int *x)
{
    const size_t nw = x->nw;
    VT_ASSERT(nw < (UINT64_MAX - 2) / (146 * 64));
    // 9344/485 is a little above 64*log10(2): that many digits hold any nw-word value.
    size_t base = nw * 9344 / 485;
    size_t digits = base < 2 ? 2 : base + 1;
    char *buf = static_cast<char *>(mem_alloc(digits + 1, 1));
    buf[digits] = '\0';

    mp_int *y = mp_copy(x);
    mp_int *inv5 = mp_alloc(nw);  // 5^-1 mod 2^(64 nw)
    for (size_t i = 0; i < nw; i++)
        inv5->w[i] = 0xccccccccccccccccULL;
    mp_add_integer_into(inv5, inv5, 1);
    mp_int *work = mp_alloc(nw + mp_mul_scratchspace_unary(nw));
    mp_int out = view(work, 0, nw);
    mp_int scratch = view(work, nw, work->nw - nw);

    for (size_t pos = digits; pos-- > 0;) {
        // y mod 10: 256^k is 6 mod 10 for k >= 1, and 2^16 is 6 mod 10 for the folding.
        BignumInt sum = 0;
        for (size_t i = 0; i < nw; i++) {
            for (unsigned j = 0; j < 8; j++) {
                BignumInt byte = (y->w[i] >> (8 * j)) & 0xff;
                sum += (i == 0 && j == 0) ? byte : 6 * byte;
            }
            sum = (sum & 0xffff) + 6 * (sum >> 16);
        }
        BignumInt low_digit = sum - 10 * ((sum * 0xcccccccdULL) >> 35);
        low_digit -= 10 & mask(1 ^ lt(low_digit, 10));
        MP_CHECK(low_digit < 10);
        buf[pos] = static_cast<char>('0' + low_digit);
        // y = (y - digit) / 10, exactly: halve, then multiply by the inverse of 5.
        mp_sub_integer_into(y, y, low_digit);
        mp_rshift_fixed_into(y, y, 1);
        mul_core(&out, y, inv5, scratch);
        mp_copy_into(y, &out);
    }
    strip_leading_zeros(buf, digits);
    mp_free(y);
    mp_free(inv5);
    mp_free(work);
    return buf;
}

char *mp_format_hex(const mp_int *x)
{
    size_t digits = 16 * x->nw;
    char *buf = static_cast<char *>(mem_alloc(digits + 1, 1));
    for (size_t i = 0; i < digits; i++) {
        size_t nib = digits - 1 - i;
        BignumInt v = (x->w[nib / 16] >> (4 * (nib % 16))) & 0xf;
        buf[i] = static_cast<char>('0' + v + (39 & mask(1 ^ lt(v, 10))));
    }
    buf[digits] = '\0';
    strip_leading_zeros(buf, digits);
    return buf;
}
