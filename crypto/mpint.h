// Multi-precision integers for the public-key code.
//
// An mp_int has a fixed word count chosen by its creator from the sizes involved, never from
// the value. Every arithmetic operation runs a sequence of instructions and memory accesses that
// depends only on the word counts of its operands and on public parameters (fixed shift amounts,
// exponent word counts), never on the values: masks instead of branches, carry chains through
// every word, whole-table scans. Exceptions: the wire readers and writers, text conversion
// lengths, and the square-root context set-up (public prime).
//
// Results are new integers owned by the caller unless the name ends in _into (the result goes
// into the first argument, modulo 2^(64*nw) of that target). Reading a word beyond an operand's
// nw yields 0, so operands of different sizes mix freely. Conditions are 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"

using BignumInt = uint64_t;
constexpr unsigned BIGNUM_INT_BITS = 64;

struct mp_int {
    size_t nw;     // word count, at least 1
    BignumInt *w;  // least significant word first
};

mp_int *mp_alloc(size_t nw);
mp_int *mp_alloc_bits(size_t bits);
mp_int *mp_copy(const mp_int *x);
void mp_copy_into(mp_int *r, const mp_int *x);
mp_int *mp_resize_bits(mp_int *x, size_t bits);  // frees x
void mp_free(mp_int *x);                           // wipes, then frees; null is allowed

mp_int *mp_from_bytes_be(ptrlen bytes);
mp_int *mp_from_bytes_le(ptrlen bytes);
mp_int *mp_from_word(uint64_t n);
mp_int *mp_power_of_2(size_t bits);

size_t mp_bit_count(const mp_int *x);
size_t mp_max_bits(const mp_int *x);
unsigned mp_get_bit(const mp_int *x, size_t bit);
void mp_set_bit(mp_int *x, size_t bit, unsigned value);
uint8_t mp_get_byte(const mp_int *x, size_t byte);
uint64_t mp_get_low_word(const mp_int *x);

unsigned mp_cmp_eq(const mp_int *a, const mp_int *b);
unsigned mp_cmp_hs(const mp_int *a, const mp_int *b);
unsigned mp_eq_integer(const mp_int *x, uint64_t n);
unsigned mp_hs_integer(const mp_int *x, uint64_t n);
mp_int *mp_max(const mp_int *a, const mp_int *b);
mp_int *mp_min(const mp_int *a, const mp_int *b);

void mp_select_into(mp_int *r, const mp_int *a, const mp_int *b, unsigned cond);  // cond ? b : a
void mp_cond_swap(mp_int *x0, mp_int *x1, unsigned cond);
void mp_cond_clear(mp_int *x, unsigned cond);

unsigned mp_add_into(mp_int *r, const mp_int *a, const mp_int *b);  // returns the carry out
mp_int *mp_add(const mp_int *a, const mp_int *b);
void mp_add_integer_into(mp_int *r, const mp_int *a, uint64_t n);
void mp_sub_into(mp_int *r, const mp_int *a, const mp_int *b);
mp_int *mp_sub(const mp_int *a, const mp_int *b);
void mp_sub_integer_into(mp_int *r, const mp_int *a, uint64_t n);
void mp_cond_add_into(mp_int *r, const mp_int *a, const mp_int *b, unsigned cond);
void mp_cond_sub_into(mp_int *r, const mp_int *a, const mp_int *b, unsigned cond);

// Scratch words a product of inputs of this many words needs.
size_t mp_mul_scratchspace_unary(size_t inlen);
void mp_mul_into(mp_int *r, const mp_int *a, const mp_int *b);
mp_int *mp_mul(const mp_int *a, const mp_int *b);
void mp_mul_integer_into(mp_int *r, const mp_int *a, uint16_t n);

void mp_lshift_fixed_into(mp_int *r, const mp_int *a, size_t bits);
void mp_rshift_fixed_into(mp_int *r, const mp_int *a, size_t bits);
mp_int *mp_rshift_fixed(const mp_int *a, size_t bits);
mp_int *mp_rshift_safe(const mp_int *a, size_t bits);  // constant-time in bits too
void mp_reduce_mod_2to(mp_int *x, size_t bits);

// Division and the modular operations on it. d must be non-zero; q and r may be null, and r
// may be n itself.
void mp_divmod_into(const mp_int *n, const mp_int *d, mp_int *q, mp_int *r);
mp_int *mp_mod(const mp_int *x, const mp_int *m);
mp_int *mp_modadd(const mp_int *a, const mp_int *b, const mp_int *m);
mp_int *mp_modmul(const mp_int *a, const mp_int *b, const mp_int *m);
mp_int *mp_invert(const mp_int *x, const mp_int *m);  // m odd; meaningless unless gcd is 1
mp_int *mp_invert_mod_2to(const mp_int *x, size_t bits);

// Montgomery arithmetic modulo an odd m. Values in Montgomery form have the context's rw words.
struct mont_ctx;
mont_ctx *mont_ctx_new(const mp_int *m);
void mont_ctx_free(mont_ctx *mc);
const mp_int *mont_modulus(const mont_ctx *mc);
const mp_int *mont_identity(const mont_ctx *mc);  // owned by the context
mp_int *mont_import(mont_ctx *mc, const mp_int *x);
mp_int *mont_export(mont_ctx *mc, const mp_int *x);
mp_int *mont_mul(mont_ctx *mc, const mp_int *x, const mp_int *y);
void mont_mul_into(mont_ctx *mc, mp_int *r, const mp_int *x, const mp_int *y);
mp_int *mont_add(mont_ctx *mc, const mp_int *a, const mp_int *b);
mp_int *mont_sub(mont_ctx *mc, const mp_int *a, const mp_int *b);
mp_int *mont_pow(mont_ctx *mc, const mp_int *base, const mp_int *exponent);
mp_int *mont_invert(mont_ctx *mc, const mp_int *x);

// base^exponent mod modulus; the modulus must be odd (a fatal internal error otherwise).
mp_int *mp_modpow(const mp_int *base, const mp_int *exponent, const mp_int *modulus);

// Whether a modulus taken from outside (a key, a group) may be given to the modular operations:
// odd and at least min_bits significant bits (never below 2, so at least 3). The modulus is a
// public value; this is the check to make before mp_modpow or mont_ctx_new on untrusted input.
bool mp_modulus_usable(const mp_int *m, size_t min_bits);

// Square roots modulo an odd prime p, given a quadratic non-residue z.
struct modsqrt_ctx;
modsqrt_ctx *modsqrt_ctx_new(const mp_int *p, const mp_int *any_nonsquare_mod_p);
void modsqrt_ctx_free(modsqrt_ctx *sc);
mont_ctx *modsqrt_mont(modsqrt_ctx *sc);
// x and the result are in Montgomery form; *success is 1 when x is a square or zero.
mp_int *mp_modsqrt(modsqrt_ctx *sc, const mp_int *x, unsigned *success);

// Wire forms. The readers report malformed values through the source's error (SOURCE_INVALID)
// and return zero.
void mp_put_ssh1(ByteSink *bs, const mp_int *x);
void mp_put_ssh2(ByteSink *bs, const mp_int *x);
mp_int *mp_get_ssh1(ByteSource *src);
mp_int *mp_get_ssh2(ByteSource *src);
VT_SINK_FORWARD(mp_put_ssh1)
VT_SINK_FORWARD(mp_put_ssh2)

// Text. The parsers do not validate characters: callers pass constants or checked digits.
mp_int *mp_parse_decimal(const char *text);
mp_int *mp_parse_hex(const char *text);
char *mp_format_decimal(const mp_int *x);  // free with mem_free
char *mp_format_hex(const mp_int *x);

// Random integers. The generator fills a buffer (the random pool's reader in the product).
using MpRandomFn = void (*)(void *buf, size_t len);
mp_int *mp_random_bits(size_t bits, MpRandomFn gen);
mp_int *mp_random_in_range(const mp_int *lo, const mp_int *hi, MpRandomFn gen);

// RAII owner for code that prefers it.
struct MpFree {
    void operator()(mp_int *x) const { mp_free(x); }
};
