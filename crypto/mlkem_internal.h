// ML-KEM building blocks: polynomials of 256 coefficients modulo q = 3329, matrices of them, the
// NTT, sampling and the byte encodings (FIPS 203 sections 4 and 5).
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

constexpr unsigned MLKEM_N = 256;
constexpr unsigned MLKEM_Q = 3329;

// Polynomials stored row by row, each coefficient kept in 0..3328. Vectors have one column.
struct MlkemMatrix {
    uint32_t nrows, ncols;
    uint16_t *data;
};

inline uint16_t *mlkem_poly(const MlkemMatrix *m, uint32_t row, uint32_t col)
{
    return m->data + (size_t(row) * m->ncols + col) * MLKEM_N;
}

// One allocation carved into the given matrices (whose shapes are already set); freed, wiped,
// by mlkem_matrix_block_free.
struct MlkemMatrixBlock {
    uint16_t *mem;
    size_t ncoeffs;
};
MlkemMatrixBlock mlkem_matrix_alloc(MlkemMatrix *const *mats, size_t nmats);
void mlkem_matrix_block_free(MlkemMatrixBlock *block);

// x reduced modulo q, for x below 2^27.
uint16_t mlkem_reduce(uint64_t x);

void mlkem_ntt(uint16_t *f);
void mlkem_inverse_ntt(uint16_t *f);
void mlkem_poly_mul_ntt(uint16_t *out, const uint16_t *a, const uint16_t *b);

// out = left o right, or transpose(left) o right, in the NTT domain.
void mlkem_matrix_mul(MlkemMatrix *out, const MlkemMatrix *left, const MlkemMatrix *right,
                      bool transposed);
void mlkem_matrix_add(MlkemMatrix *out, const MlkemMatrix *left, const MlkemMatrix *right);
void mlkem_matrix_sub(MlkemMatrix *out, const MlkemMatrix *left, const MlkemMatrix *right);
void mlkem_matrix_ntt(MlkemMatrix *m);
void mlkem_matrix_inverse_ntt(MlkemMatrix *m);

// A (k x k) from rho: entry (i, j) from SHAKE128(rho || j || i).
void mlkem_sample_ntt(MlkemMatrix *out, const unsigned char *rho);
// Row i of the vector out from SHAKE256(seed || byte (first_n + i)), 64 eta bytes each.
void mlkem_sample_cbd(MlkemMatrix *out, unsigned eta, const unsigned char *seed, unsigned first_n);

// ByteDecode12 of every polynomial of out from 384 bytes each; false when any value is 3329 or
// more (all values are still decoded, without an early exit).
bool mlkem_decode_12(MlkemMatrix *out, ptrlen in);
void mlkem_encode_12(ByteSink *bs, const MlkemMatrix *m);
// ByteDecode_d then Decompress_d of every polynomial from 32 d bytes each.
void mlkem_decode_decompress(MlkemMatrix *out, ptrlen in, unsigned d);
// Compress_d then ByteEncode_d.
void mlkem_compress_encode(ByteSink *bs, const MlkemMatrix *m, unsigned d);
