// Random integers below a power of two or in a range.
#include "crypto/mpint_internal.h"
#include "utils/fatal.h"
#include "utils/memory.h"

mp_int *mp_random_bits(size_t bits, MpRandomFn gen)
{
    VT_ASSERT(bits >= 1);
    size_t bytes = (bits + 7) / 8;
    unsigned char *buf = mem_new_array<unsigned char>(bytes);
    gen(buf, bytes);
    buf[0] &= static_cast<unsigned char>((1u << ((bits - 1) % 8 + 1)) - 1);
    mp_int *x = mp_from_bytes_be(ptrlen_make(buf, bytes));
    mem_wipe_free(buf, bytes);
    return x;
}

// 128 random bits beyond the range's capacity make the bias of the reduction below 2^-128.
mp_int *mp_random_in_range(const mp_int *lo, const mp_int *hi, MpRandomFn gen)
{
    mp_int *n = mp_sub(hi, lo);
    size_t bytes = 8 * n->nw + 16;
    unsigned char *buf = mem_new_array<unsigned char>(bytes);
    gen(buf, bytes);
    mp_int *big = mp_from_bytes_be(ptrlen_make(buf, bytes));
    mem_wipe_free(buf, bytes);
    mp_int *offset = mp_alloc(n->nw);
    mp_divmod_into(big, n, nullptr, offset);
    mp_int *r = mp_alloc(hi->nw);
    mp_add_into(r, offset, lo);
    mp_free(n);
    mp_free(big);
    mp_free(offset);
    return r;
}
