// mp_int storage, comparison, selection, addition and subtraction, shifts and bit access.
#include <cstring>

#include "crypto/mpint_internal.h"
#include "utils/fatal.h"
#include "utils/memory.h"

using namespace mpi;

// Keeps each integer as a header with its words behind it and computes on them with masks and
// carry chains, so that loops are bounded by word counts rather than values. Addition, subtraction
// and their conditional forms share add_general, and the ordering comparison runs the same kind of
// carry chain but keeps only the final carry. Maximum and minimum pass a comparison bit to
// mp_select_into. Functions returning an mp_int allocate it through mp_alloc, while the _into
// forms write to a target that must already exist and cut the result to its size.
__attribute__((noinline)) void mpi::check(BignumInt ok, const char *text)
{
    if (!ok)
        consistency_stop(text);
}

mp_int *mp_alloc(size_t nw)
{
    VT_ASSERT(nw);
    // The words sit in the same block as the header, so one free releases both. mp_free computes
    // the block size from nw, which must therefore keep its allocated value.
    mp_int *x = static_cast<mp_int *>(mem_alloc(1, sizeof(mp_int), nw * sizeof(BignumInt)));
    x->nw = nw;
    x->w = reinterpret_cast<BignumInt *>(x + 1);
    std::memset(x->w, 0, nw * sizeof(BignumInt));
    return x;
}

mp_int *mp_alloc_bits(size_t bits)
{
    VT_ASSERT(bits >= 1);
    // Rounds up to whole words: 64 bits take one word, 65 take two.
    return mp_alloc((bits + BIGNUM_INT_BITS - 1) / BIGNUM_INT_BITS);
}

mp_int *mp_copy(const mp_int *x)
{
    mp_int *r = mp_alloc(x->nw);
    std::memcpy(r->w, x->w, x->nw * sizeof(BignumInt));
    return r;
}

void mp_copy_into(mp_int *r, const mp_int *x)
{
    size_t n = r->nw < x->nw ? r->nw : x->nw;
    // memmove keeps this well defined when x and r share storage. Words of x beyond r's size are
    // dropped.
    std::memmove(r->w, x->w, n * sizeof(BignumInt));
    std::memset(r->w + n, 0, (r->nw - n) * sizeof(BignumInt));
}

mp_int *mp_resize_bits(mp_int *x, size_t bits)
{
    mp_int *r = mp_alloc_bits(bits);
    mp_copy_into(r, x);
    // The top word can hold more than was asked for: 70 bits get two words, and only the low 6
    // bits of the second may survive.
    mp_reduce_mod_2to(r, bits);
    mp_free(x);
    return r;
}

void mp_free(mp_int *x)
{
    if (!x)
        return;
    mem_wipe_free(x, sizeof(mp_int) + x->nw * sizeof(BignumInt));
}

mp_int *mp_from_bytes_be(ptrlen bytes)
{
    // An empty string still gets one word, which stays zero, because nw must be at least 1.
    size_t nw = bytes.len ? (bytes.len + 7) / 8 : 1;
    mp_int *x = mp_alloc(nw);
    const unsigned char *p = ptrlen_bytes(bytes);
    for (size_t i = 0; i < bytes.len; i++) {
        // With 9 bytes, p[0] has pos 8 and lands at the bottom of w[1], while p[8] has pos 0.
        size_t pos = bytes.len - 1 - i;  // byte index from the least significant end
        x->w[pos / 8] |= static_cast<BignumInt>(p[i]) << (8 * (pos % 8));
    }
    return x;
}

mp_int *mp_from_bytes_le(ptrlen bytes)
{
    size_t nw = bytes.len ? (bytes.len + 7) / 8 : 1;
    mp_int *x = mp_alloc(nw);
    const unsigned char *p = ptrlen_bytes(bytes);
    for (size_t i = 0; i < bytes.len; i++)
        x->w[i / 8] |= static_cast<BignumInt>(p[i]) << (8 * (i % 8));
    return x;
}

mp_int *mp_from_word(uint64_t n)
{
    mp_int *x = mp_alloc(1);
    x->w[0] = n;
    return x;
}

mp_int *mp_power_of_2(size_t bits)
{
    // The extra word is needed at multiples of 64: for bits = 64 the one goes into w[1].
    mp_int *x = mp_alloc(bits / BIGNUM_INT_BITS + 1);
    x->w[bits / BIGNUM_INT_BITS] = static_cast<BignumInt>(1) << (bits % BIGNUM_INT_BITS);
    return x;
}

size_t mp_bit_count(const mp_int *x)
{
    // The highest non-zero word and its index, chosen by masks in one pass.
    BignumInt top = 0, index = 0;
    for (size_t i = 0; i < x->nw; i++) {
        BignumInt m = mask(nonzero(x->w[i]));
        top = sel(m, top, x->w[i]);
        index = sel(m, index, i);
    }
    BignumInt any = nonzero(top);
    BignumInt pos = 0;
    // Binary search for the top set bit. For top = 0x50 the shifts by 32, 16 and 8 give zero, 4
    // leaves 5, 2 leaves 1, and pos ends at 6, a count of 7 bits.
    for (unsigned s = 32; s > 0; s >>= 1) {
        BignumInt shifted = top >> s;
        BignumInt m = mask(nonzero(shifted));
        top = sel(m, top, shifted);
        pos += s & m;
    }
    // Without the mask, zero would be counted as one bit long.
    return static_cast<size_t>((64 * index + pos + 1) & mask(any));
}

size_t mp_max_bits(const mp_int *x)
{
    return x->nw * BIGNUM_INT_BITS;
}

unsigned mp_get_bit(const mp_int *x, size_t bit)
{
    return static_cast<unsigned>((word(x, bit / BIGNUM_INT_BITS) >> (bit % BIGNUM_INT_BITS)) & 1);
}

void mp_set_bit(mp_int *x, size_t bit, unsigned value)
{
    size_t word = bit / BIGNUM_INT_BITS;
    // Reads past the end yield 0, but a write there has no word to go to and must stop.
    VT_ASSERT(word < x->nw);
    unsigned shift = bit % BIGNUM_INT_BITS;
    x->w[word] = (x->w[word] & ~(static_cast<BignumInt>(1) << shift)) |
                 (static_cast<BignumInt>(value & 1) << shift);
}

uint8_t mp_get_byte(const mp_int *x, size_t byte)
{
    return static_cast<uint8_t>(word(x, byte / 8) >> (8 * (byte % 8)));
}

uint64_t mp_get_low_word(const mp_int *x)
{
    BignumInt r = 0;
    for (size_t i = 0; i < x->nw; i++)
        r |= x->w[i] & mask(eq(i, 0));
    return r;
}

unsigned mp_cmp_eq(const mp_int *a, const mp_int *b)
{
    // Covers the longer operand, so a one-word 5 equals a three-word 5 and a stray high word makes
    // them differ.
    size_t n = a->nw > b->nw ? a->nw : b->nw;
    BignumInt diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= word(a, i) ^ word(b, i);
    return static_cast<unsigned>(is_zero(diff));
}

// The carry out of a + ~b + 1 over max(nw) words: 1 exactly when a >= b.
unsigned mp_cmp_hs(const mp_int *a, const mp_int *b)
{
    size_t n = a->nw > b->nw ? a->nw : b->nw;
    BignumInt carry = 1;
    for (size_t i = 0; i < n; i++)
        add_word(word(a, i), ~word(b, i), carry);
    return static_cast<unsigned>(carry);
}

unsigned mp_eq_integer(const mp_int *x, uint64_t n)
{
    mp_int v = view_words(&n, 1);
    return mp_cmp_eq(x, &v);
}

unsigned mp_hs_integer(const mp_int *x, uint64_t n)
{
    mp_int v = view_words(&n, 1);
    return mp_cmp_hs(x, &v);
}

mp_int *mp_max(const mp_int *a, const mp_int *b)
{
    mp_int *r = mp_alloc(a->nw > b->nw ? a->nw : b->nw);
    // The condition is b >= a, which selects b; on a tie both choices have the same value.
    mp_select_into(r, a, b, mp_cmp_hs(b, a));
    return r;
}

mp_int *mp_min(const mp_int *a, const mp_int *b)
{
    mp_int *r = mp_alloc(a->nw > b->nw ? a->nw : b->nw);
    mp_select_into(r, a, b, mp_cmp_hs(a, b));
    return r;
}

void mp_select_into(mp_int *r, const mp_int *a, const mp_int *b, unsigned cond)
{
    BignumInt m = mask(cond & 1);
    for (size_t i = 0; i < r->nw; i++)
        r->w[i] = sel(m, word(a, i), word(b, i));
}

void mp_cond_swap(mp_int *x0, mp_int *x1, unsigned cond)
{
    VT_ASSERT(x0->nw == x1->nw);
    BignumInt m = mask(cond & 1);
    for (size_t i = 0; i < x0->nw; i++) {
        // d is the difference of the two words, or zero. Swapping 5 and 3 gives d = 6, and 5 ^ 6 =
        // 3, 3 ^ 6 = 5.
        BignumInt d = (x0->w[i] ^ x1->w[i]) & m;
        x0->w[i] ^= d;
        x1->w[i] ^= d;
    }
}

void mp_cond_clear(mp_int *x, unsigned cond)
{
    BignumInt keep = ~mask(cond & 1);
    for (size_t i = 0; i < x->nw; i++)
        x->w[i] &= keep;
}

// r = a + ((b ^ flip) & bmask) + carry over r's words; returns the carry out. The loop over the
// words both operands have comes first, without the bounds tests.
static BignumInt add_general(mp_int *r, const mp_int *a, const mp_int *b, BignumInt bmask,
                             BignumInt flip, BignumInt carry)
{
    size_t common = r->nw;
    if (a->nw < common)
        common = a->nw;
    if (b->nw < common)
        common = b->nw;
    const BignumInt *aw = a->w, *bw = b->w;
    BignumInt *rw = r->w;
    for (size_t i = 0; i < common; i++)
        rw[i] = add_word(aw[i], (bw[i] ^ flip) & bmask, carry);
    // Past b's end the zero word is flipped to all ones, which carries the complement of a short b
    // through all of r. Each index is read before it is written, so r may be a or b.
    for (size_t i = common; i < r->nw; i++)
        rw[i] = add_word(word(a, i), (word(b, i) ^ flip) & bmask, carry);
    return carry;
}

unsigned mp_add_into(mp_int *r, const mp_int *a, const mp_int *b)
{
    return static_cast<unsigned>(add_general(r, a, b, ~static_cast<BignumInt>(0), 0, 0));
}

mp_int *mp_add(const mp_int *a, const mp_int *b)
{
    // The extra word takes the carry, so the sum cannot wrap.
    mp_int *r = mp_alloc((a->nw > b->nw ? a->nw : b->nw) + 1);
    mp_add_into(r, a, b);
    return r;
}

void mp_add_integer_into(mp_int *r, const mp_int *a, uint64_t n)
{
    mp_int v = view_words(&n, 1);
    mp_add_into(r, a, &v);
}

void mp_sub_into(mp_int *r, const mp_int *a, const mp_int *b)
{
    // Computes a + ~b + 1. If a < b the result wraps: 3 - 5 in one word is 2^64 - 2.
    add_general(r, a, b, ~static_cast<BignumInt>(0), ~static_cast<BignumInt>(0), 1);
}

mp_int *mp_sub(const mp_int *a, const mp_int *b)
{
    mp_int *r = mp_alloc(a->nw > b->nw ? a->nw : b->nw);
    mp_sub_into(r, a, b);
    return r;
}

void mp_sub_integer_into(mp_int *r, const mp_int *a, uint64_t n)
{
    mp_int v = view_words(&n, 1);
    mp_sub_into(r, a, &v);
}

void mp_cond_add_into(mp_int *r, const mp_int *a, const mp_int *b, unsigned cond)
{
    add_general(r, a, b, mask(cond & 1), 0, 0);
}

void mp_cond_sub_into(mp_int *r, const mp_int *a, const mp_int *b, unsigned cond)
{
    // The carry in must follow cond together with the mask; a fixed 1 would turn the unselected
    // case into a + 1.
    add_general(r, a, b, mask(cond & 1), ~static_cast<BignumInt>(0), cond & 1);
}

BignumInt mpi::add_at(mp_int *r, size_t off, const mp_int *x)
{
    BignumInt carry = 0;
    size_t i = off;
    for (; i < r->nw && i - off < x->nw; i++)
        r->w[i] = add_word(r->w[i], x->w[i - off], carry);
    // Runs to the top of r even once the carry is zero, so the time does not reveal where it
    // stopped.
    for (; i < r->nw; i++)
        r->w[i] = add_word(r->w[i], 0, carry);
    return carry;
}

void mp_lshift_fixed_into(mp_int *r, const mp_int *a, size_t bits)
{
    size_t ws = bits / BIGNUM_INT_BITS;
    unsigned bs = bits % BIGNUM_INT_BITS;
    // From the top down, so that r may be a.
    for (size_t k = r->nw; k-- > 0;) {
        BignumInt hi = k >= ws ? word(a, k - ws) : 0;
        BignumInt lo = k >= ws + 1 ? word(a, k - ws - 1) : 0;
        // bs = 0 needs its own case, since shifting a word by 64 is undefined. For bits = 68, word
        // 2 is a[1] << 4 joined with a[0] >> 60.
        r->w[k] = bs ? (hi << bs) | (lo >> (BIGNUM_INT_BITS - bs)) : hi;
    }
}

void mp_rshift_fixed_into(mp_int *r, const mp_int *a, size_t bits)
{
    size_t ws = bits / BIGNUM_INT_BITS;
    unsigned bs = bits % BIGNUM_INT_BITS;
    // Ascending order reads only words not yet overwritten, so r may be a.
    for (size_t k = 0; k < r->nw; k++) {
        BignumInt lo = word(a, k + ws);
        BignumInt hi = word(a, k + ws + 1);
        r->w[k] = bs ? (lo >> bs) | (hi << (BIGNUM_INT_BITS - bs)) : lo;
    }
}

mp_int *mp_rshift_fixed(const mp_int *a, size_t bits)
{
    size_t ws = bits / BIGNUM_INT_BITS;
    mp_int *r = mp_alloc(a->nw > ws + 1 ? a->nw - ws : 1);
    mp_rshift_fixed_into(r, a, bits);
    return r;
}

mp_int *mp_rshift_safe(const mp_int *a, size_t bits)
{
    mp_int *r = mp_copy(a);
    BignumInt ws = bits / BIGNUM_INT_BITS;
    BignumInt bs = bits % BIGNUM_INT_BITS;
    // A word shift of the whole integer or more leaves zero.
    mp_cond_clear(r, static_cast<unsigned>(1 ^ lt(ws, r->nw)));
    // Stage k moves by 2^k words if that bit of ws is set, so ws = 5 moves by 1 and by 4. Higher
    // bits of ws need no stage: they imply a shift past the end, already cleared.
    for (unsigned k = 0; (static_cast<size_t>(1) << k) < r->nw; k++) {
        size_t d = static_cast<size_t>(1) << k;
        BignumInt m = mask((ws >> k) & 1);
        for (size_t i = 0; i < r->nw; i++)
            r->w[i] = sel(m, r->w[i], word(r, i + d));
    }
    // d runs from 1 to 32, so the opposite shift stays between 32 and 63 and needs no zero case.
    for (unsigned k = 0; k < 6; k++) {
        unsigned d = 1u << k;
        BignumInt m = mask((bs >> k) & 1);
        for (size_t i = 0; i < r->nw; i++) {
            BignumInt shifted = (r->w[i] >> d) | (word(r, i + 1) << (BIGNUM_INT_BITS - d));
            r->w[i] = sel(m, r->w[i], shifted);
        }
    }
    return r;
}

void mp_reduce_mod_2to(mp_int *x, size_t bits)
{
    size_t ws = bits / BIGNUM_INT_BITS;
    unsigned bs = bits % BIGNUM_INT_BITS;
    for (size_t i = 0; i < x->nw; i++) {
        if (i > ws)
            x->w[i] = 0;
        else if (i == ws)
            x->w[i] &= (static_cast<BignumInt>(1) << bs) - 1;
    }
}

bool mp_modulus_usable(const mp_int *m, size_t min_bits)
{
    if (min_bits < 2)
        min_bits = 2;
    // The && branches on the value, which is acceptable only because the modulus is public.
    return (m->w[0] & 1) && mp_bit_count(m) >= min_bits;
}
