// ML-KEM polynomial and matrix arithmetic, sampling and encodings. Every operation on secret
// coefficients is branch-free: Barrett reduction and mask-selected corrections.
#include <array>
#include <cstring>

#include "crypto/mlkem_internal.h"
#include "crypto/sha3.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

constexpr uint64_t BARRETT = 84552411147ULL;  // floor(2^48 / 3329)

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96.
constexpr unsigned bitrev7(unsigned i)
{
    unsigned r = 0;
    for (unsigned b = 0; b < 7; b++)
        r |= ((i >> b) & 1) << (6 - b);
    return r;
}

// A plain loop is enough, as the tables built from it are compile-time constants.
constexpr unsigned powmod17(unsigned e)
{
    unsigned r = 1;
    for (unsigned i = 0; i < e; i++)
        r = r * 17 % MLKEM_Q;
    return r;
}

// 17^BitRev7(i) mod q.
constexpr std::array<uint16_t, 128> make_zetas()
{
    std::array<uint16_t, 128> z{};
    for (unsigned i = 0; i < 128; i++)
        z[i] = uint16_t(powmod17(bitrev7(i)));
    return z;
}
// 17^(2 BitRev7(i) + 1) mod q; consecutive entries are each other's negatives.
constexpr std::array<uint16_t, 128> make_gammas()
{
    std::array<uint16_t, 128> g{};
    for (unsigned i = 0; i < 128; i++)
        g[i] = uint16_t(powmod17(2 * bitrev7(i) + 1));
    return g;
}
constexpr std::array<uint16_t, 128> zetas = make_zetas();
constexpr std::array<uint16_t, 128> gammas = make_gammas();
// 17^64 is 1729, and 17^128 is -1 modulo q, which makes gammas[1] = 17^129 equal to -17.
static_assert(zetas[1] == 1729 && gammas[0] == 17 && gammas[1] == MLKEM_Q - 17);

// x - q when x >= q, for x below 2q.
inline uint16_t csub_q(uint32_t x)
{
    // The subtraction wraps and sets the top bit only when x is at least q. For x = 3329 the mask
    // is all ones and the result 0; for x = 3328 the mask is 0 and x stays.
    uint32_t mask = 0u - ((uint32_t(MLKEM_Q - 1) - x) >> 31);
    return uint16_t(x - (mask & MLKEM_Q));
}

inline uint16_t add_q(uint16_t a, uint16_t b)
{
    return csub_q(uint32_t(a) + b);
}
inline uint16_t sub_q(uint16_t a, uint16_t b)
{
    // Adding q first keeps the value from going below zero: 0 - 1 becomes 3328.
    return csub_q(uint32_t(a) + MLKEM_Q - b);
}
inline uint16_t mul_q(uint16_t a, uint16_t b)
{
    return mlkem_reduce(uint64_t(a) * b);
}

void check_same_shape(const MlkemMatrix *out, const MlkemMatrix *left, const MlkemMatrix *right)
{
    VT_ASSERT(out->nrows == left->nrows);
    VT_ASSERT(out->ncols == left->ncols);
    VT_ASSERT(out->nrows == right->nrows);
    VT_ASSERT(out->ncols == right->ncols);
}

size_t matrix_coeffs(const MlkemMatrix *m)
{
    return size_t(m->nrows) * m->ncols * MLKEM_N;
}

}  // namespace

uint16_t mlkem_reduce(uint64_t x)
{
    // BARRETT is below 2^37, so x below 2^27 keeps the product within 64 bits. As the constant is
    // rounded down, the quotient can be one too small, never too large, and one conditional
    // subtraction finishes the job. x = 3329 gives quotient 0, remainder 3329 and then 0.
    uint64_t quot = (x * BARRETT) >> 48;
    return csub_q(uint32_t(x - quot * MLKEM_Q));
}

MlkemMatrixBlock mlkem_matrix_alloc(MlkemMatrix *const *mats, size_t nmats)
{
    MlkemMatrixBlock block;
    block.ncoeffs = 0;
    for (size_t i = 0; i < nmats; i++)
        block.ncoeffs += matrix_coeffs(mats[i]);
    block.mem = mem_new_array<uint16_t>(block.ncoeffs);
    uint16_t *p = block.mem;
    // Matrices get consecutive slices in list order. They do not own them, so their data pointers
    // die with the block.
    for (size_t i = 0; i < nmats; i++) {
        mats[i]->data = p;
        p += matrix_coeffs(mats[i]);
    }
    return block;
}

void mlkem_matrix_block_free(MlkemMatrixBlock *block)
{
    mem_wipe_free(block->mem, block->ncoeffs * sizeof(uint16_t));
    block->mem = nullptr;
    block->ncoeffs = 0;
}

// Works in place through seven layers, from len 128 down to 2, using zetas 1 to 127 once each.
// Stopping at len 2 leaves 128 pairs of coefficients, which is why products need
// mlkem_poly_mul_ntt.
void mlkem_ntt(uint16_t *f)
{
    unsigned i = 1;
    for (unsigned len = 128; len >= 2; len /= 2) {
        for (unsigned start = 0; start < MLKEM_N; start += 2 * len) {
            uint16_t zeta = zetas[i++];
            for (unsigned j = start; j < start + len; j++) {
                uint16_t t = mul_q(zeta, f[j + len]);
                // The upper half is written first because it still needs the old f[j].
                f[j + len] = sub_q(f[j], t);
                f[j] = add_q(f[j], t);
            }
        }
    }
}

void mlkem_inverse_ntt(uint16_t *f)
{
    // Undoes the layers in reverse order, reading the zetas backwards. The zeta met here is minus
    // the inverse of the one to undo, and the swapped subtraction below absorbs that sign.
    unsigned i = 127;
    for (unsigned len = 2; len <= 128; len *= 2) {
        for (unsigned start = 0; start < MLKEM_N; start += 2 * len) {
            uint16_t zeta = zetas[i--];
            for (unsigned j = start; j < start + len; j++) {
                uint16_t t = f[j];
                f[j] = add_q(t, f[j + len]);
                f[j + len] = mul_q(zeta, sub_q(f[j + len], t));
            }
        }
    }
    // Each of the seven layers doubles the values, leaving a factor of 128. 128 * 3303 = 422784 =
    // 127 * 3329 + 1.
    for (unsigned j = 0; j < MLKEM_N; j++)
        f[j] = mul_q(f[j], 3303);  // 128^-1 mod q
}

void mlkem_poly_mul_ntt(uint16_t *out, const uint16_t *a, const uint16_t *b)
{
    for (unsigned i = 0; i < 128; i++) {
        uint64_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
        // Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - gamma. Reducing a1 * b1 first keeps the
        // sum below at two products under q^2, about 22 million, within the 2^27 limit of
        // mlkem_reduce.
        uint64_t hi = mlkem_reduce(a1 * b1);
        out[2 * i] = mlkem_reduce(a0 * b0 + hi * gammas[i]);
        out[2 * i + 1] = mlkem_reduce(a0 * b1 + a1 * b0);
    }
}

void mlkem_matrix_mul(MlkemMatrix *out, const MlkemMatrix *left, const MlkemMatrix *right,
                      bool transposed)
{
    uint32_t left_nrows = transposed ? left->ncols : left->nrows;
    uint32_t left_ncols = transposed ? left->nrows : left->ncols;
    VT_ASSERT(out->nrows == left_nrows);
    VT_ASSERT(left_ncols == right->nrows);
    VT_ASSERT(right->ncols == out->ncols);
    uint16_t product[MLKEM_N];
    for (uint32_t i = 0; i < out->nrows; i++) {
        for (uint32_t j = 0; j < out->ncols; j++) {
            uint16_t *o = mlkem_poly(out, i, j);
            // Products are accumulated into out, so it must start at zero and must not share
            // storage with left or right.
            for (unsigned c = 0; c < MLKEM_N; c++)
                o[c] = 0;
            for (uint32_t k = 0; k < left_ncols; k++) {
                const uint16_t *l = transposed ? mlkem_poly(left, k, i) : mlkem_poly(left, i, k);
                mlkem_poly_mul_ntt(product, l, mlkem_poly(right, k, j));
                for (unsigned c = 0; c < MLKEM_N; c++)
                    o[c] = add_q(o[c], product[c]);
            }
        }
    }
    mem_wipe(product, sizeof(product));
}

void mlkem_matrix_add(MlkemMatrix *out, const MlkemMatrix *left, const MlkemMatrix *right)
{
    check_same_shape(out, left, right);
    size_t n = matrix_coeffs(out);
    // Works element by element, so out may be one of the inputs, as the callers in key generation
    // and encapsulation rely on.
    for (size_t i = 0; i < n; i++)
        out->data[i] = add_q(left->data[i], right->data[i]);
}

void mlkem_matrix_sub(MlkemMatrix *out, const MlkemMatrix *left, const MlkemMatrix *right)
{
    check_same_shape(out, left, right);
    size_t n = matrix_coeffs(out);
    for (size_t i = 0; i < n; i++)
        out->data[i] = sub_q(left->data[i], right->data[i]);
}

void mlkem_matrix_ntt(MlkemMatrix *m)
{
    for (uint32_t i = 0; i < m->nrows; i++)
        for (uint32_t j = 0; j < m->ncols; j++)
            mlkem_ntt(mlkem_poly(m, i, j));
}

void mlkem_matrix_inverse_ntt(MlkemMatrix *m)
{
    for (uint32_t i = 0; i < m->nrows; i++)
        for (uint32_t j = 0; j < m->ncols; j++)
            mlkem_inverse_ntt(mlkem_poly(m, i, j));
}

void mlkem_sample_ntt(MlkemMatrix *out, const unsigned char *rho)
{
    unsigned char input[34];
    std::memcpy(input, rho, 32);
    unsigned char buf[168];  // one SHAKE128 block, a whole number of 3-byte groups
    for (uint32_t i = 0; i < out->nrows; i++) {
        for (uint32_t j = 0; j < out->ncols; j++) {
            input[32] = uint8_t(j);
            input[33] = uint8_t(i);
            ShakeStream *st = shake128_stream_new(ptrlen_make(input, sizeof(input)));
            uint16_t *poly = mlkem_poly(out, i, j);
            unsigned n = 0;
            while (n < MLKEM_N) {
                shake_stream_read(st, buf, sizeof(buf));
                // A block holds 56 groups and so 112 candidates, which means at least three blocks
                // for 256 coefficients. Candidates of 3329 or more are dropped to keep the values
                // uniform. The branches depend only on rho, which is part of the public key.
                for (size_t pos = 0; pos < sizeof(buf) && n < MLKEM_N; pos += 3) {
                    // Bytes 01 23 45 give d1 = 0x301 = 769 and d2 = 0x452 = 1106.
                    unsigned d1 = buf[pos] | (unsigned(buf[pos + 1] & 15) << 8);
                    unsigned d2 = (buf[pos + 1] >> 4) | (unsigned(buf[pos + 2]) << 4);
                    if (d1 < MLKEM_Q)
                        poly[n++] = uint16_t(d1);
                    // The first candidate may just have filled the last place, so n is checked
                    // again.
                    if (d2 < MLKEM_Q && n < MLKEM_N)
                        poly[n++] = uint16_t(d2);
                }
            }
            shake_stream_free(st);
        }
    }
}

void mlkem_sample_cbd(MlkemMatrix *out, unsigned eta, const unsigned char *seed, unsigned first_n)
{
    VT_ASSERT(out->ncols == 1);
    VT_ASSERT(eta == 2 || eta == 3);
    unsigned char input[33];
    std::memcpy(input, seed, 32);
    // Sized for the larger eta, 3; with eta 2 only 128 bytes are used.
    unsigned char bytes[64 * 3];
    size_t nbytes = 64 * eta;
    for (uint32_t i = 0; i < out->nrows; i++) {
        input[32] = uint8_t(first_n + i);
        ShakeStream *st = shake256_stream_new(ptrlen_make(input, sizeof(input)));
        shake_stream_read(st, bytes, nbytes);
        shake_stream_free(st);
        uint16_t *poly = mlkem_poly(out, i, 0);
        for (unsigned j = 0; j < MLKEM_N; j++) {
            unsigned x = 0, y = 0;
            for (unsigned b = 0; b < eta; b++) {
                // A coefficient takes 2 eta bits, the first eta counted into x and the next into
                // y. With eta 2, coefficient 3 uses bits 12 and 13 for x, 14 and 15 for y.
                size_t bx = 2 * eta * j + b, by = bx + eta;
                x += (bytes[bx / 8] >> (bx % 8)) & 1;
                y += (bytes[by / 8] >> (by % 8)) & 1;
            }
            // The difference lies between -eta and eta; adding q keeps it from wrapping, so -2
            // becomes 3327.
            poly[j] = csub_q(x + MLKEM_Q - y);
        }
    }
    mem_wipe(bytes, sizeof(bytes));
    mem_wipe(input, sizeof(input));
}

bool mlkem_decode_12(MlkemMatrix *out, ptrlen in)
{
    size_t n = matrix_coeffs(out);
    VT_ASSERT(in.len == n / 2 * 3);
    const unsigned char *p = ptrlen_bytes(in);
    uint32_t bad = 0;
    for (size_t i = 0; i < n; i += 2, p += 3) {
        uint32_t a = p[0] | (uint32_t(p[1] & 15) << 8);
        uint32_t b = (p[1] >> 4) | (uint32_t(p[2]) << 4);
        // A value above 3328 makes its subtraction wrap and set the top bit, which stays set in
        // bad through the rest of the loop.
        bad |= (uint32_t(MLKEM_Q - 1) - a) | (uint32_t(MLKEM_Q - 1) - b);
        out->data[i] = uint16_t(a);
        out->data[i + 1] = uint16_t(b);
    }
    return !(bad >> 31);
}

void mlkem_encode_12(ByteSink *bs, const MlkemMatrix *m)
{
    size_t n = matrix_coeffs(m);
    unsigned char out[3];
    for (size_t i = 0; i < n; i += 2) {
        // Packs two 12-bit values into three bytes, the reverse of mlkem_decode_12: 0x301 and
        // 0x452 become 01 23 45.
        unsigned a = m->data[i], b = m->data[i + 1];
        out[0] = uint8_t(a);
        out[1] = uint8_t((a >> 8) | (b << 4));
        out[2] = uint8_t(b >> 4);
        put_data(bs, out, 3);
    }
    mem_wipe(out, sizeof(out));
}

void mlkem_decode_decompress(MlkemMatrix *out, ptrlen in, unsigned d)
{
    size_t n = matrix_coeffs(out);
    VT_ASSERT(in.len == n * d / 8);
    const unsigned char *p = ptrlen_bytes(in);
    uint64_t acc = 0;
    unsigned have = 0;
    size_t pos = 0;
    uint32_t dmask = (1u << d) - 1;
    for (size_t i = 0; i < n; i++) {
        // Bits are taken lowest first, and those left over stay in acc for the next coefficient.
        while (have < d) {
            acc |= uint64_t(p[pos++]) << have;
            have += 8;
        }
        uint32_t x = uint32_t(acc) & dmask;
        acc >>= d;
        have -= d;
        // Computes q x / 2^d rounded to nearest, doubling both parts so that the half is a whole
        // number. For d = 10 and x = 1 this is (1024 + 6658) >> 11 = 3.
        out->data[i] = uint16_t(((1u << d) + 2u * MLKEM_Q * x) >> (d + 1));
    }
}

void mlkem_compress_encode(ByteSink *bs, const MlkemMatrix *m, unsigned d)
{
    size_t n = matrix_coeffs(m);
    uint64_t acc = 0;
    unsigned have = 0;
    uint32_t dmask = (1u << d) - 1;
    unsigned char byte;
    for (size_t i = 0; i < n; i++) {
        // round(2^d x / q): quotient of (x << d) + q/2 by q, one correction step.
        uint64_t t = (uint64_t(m->data[i]) << d) + MLKEM_Q / 2;
        uint64_t quot = (t * BARRETT) >> 48;
        uint32_t rem = uint32_t(t - quot * MLKEM_Q);
        // Adds one when the estimated quotient was too small, that is when the remainder is still
        // q or more.
        quot += (uint32_t(MLKEM_Q - 1) - rem) >> 31;
        // Rounding can reach 2^d, which the mask wraps to 0. With d = 1, 3328 gives (6656 + 1664)
        // / 3329 = 2, stored as 0, which is right because 3328 is next to 0 modulo q.
        acc |= uint64_t(uint32_t(quot) & dmask) << have;
        have += d;
        // A polynomial yields 256 d bits, a whole number of bytes, so nothing is left in acc at
        // the end.
        while (have >= 8) {
            byte = uint8_t(acc);
            put_byte(bs, byte);
            acc >>= 8;
            have -= 8;
        }
    }
}
