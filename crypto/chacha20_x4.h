// The ChaCha20 block function four blocks at a time in SSE registers (lane j = block j), XORed
// into whole 256-byte chunks. Each instruction-set variant includes this after choosing its
// target and supplies the rotations; everything here has internal linkage, so the variants'
// copies stay apart.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/chacha20_poly1305.h"

namespace {

template <class Rot>
inline void chacha20_x4_quarter(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
    a = _mm_add_epi32(a, b), d = Rot::r16(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = Rot::r12(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b), d = Rot::r8(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = Rot::r7(_mm_xor_si128(b, c));
}

// XORs `chunks` times 256 bytes of key stream into data, starting at the block counter in the
// state, and advances the counter by four per chunk. Same key stream as chacha20_block.
template <class Rot>
void chacha20_x4_chunks(ChaCha20 *ctx, unsigned char *data, size_t chunks)
{
    __m128i in[16];
    for (int i = 0; i < 16; i++)
        in[i] = _mm_set1_epi32(int(ctx->state[i]));
    uint64_t ctr = uint64_t(ctx->state[13]) << 32 | ctx->state[12];
    for (; chunks; chunks--, data += 256, ctr += 4) {
        uint64_t c1 = ctr + 1, c2 = ctr + 2, c3 = ctr + 3;
        in[12] = _mm_set_epi32(int(uint32_t(c3)), int(uint32_t(c2)), int(uint32_t(c1)),
                               int(uint32_t(ctr)));
        in[13] = _mm_set_epi32(int(uint32_t(c3 >> 32)), int(uint32_t(c2 >> 32)),
                               int(uint32_t(c1 >> 32)), int(uint32_t(ctr >> 32)));
        __m128i x[16];
        for (int i = 0; i < 16; i++)
            x[i] = in[i];
        for (int r = 0; r < 10; r++) {
            chacha20_x4_quarter<Rot>(x[0], x[4], x[8], x[12]);
            chacha20_x4_quarter<Rot>(x[1], x[5], x[9], x[13]);
            chacha20_x4_quarter<Rot>(x[2], x[6], x[10], x[14]);
            chacha20_x4_quarter<Rot>(x[3], x[7], x[11], x[15]);
            chacha20_x4_quarter<Rot>(x[0], x[5], x[10], x[15]);
            chacha20_x4_quarter<Rot>(x[1], x[6], x[11], x[12]);
            chacha20_x4_quarter<Rot>(x[2], x[7], x[8], x[13]);
            chacha20_x4_quarter<Rot>(x[3], x[4], x[9], x[14]);
        }
        // Transpose 4x4 groups of words so that each vector holds 16 bytes of one block.
        for (int g = 0; g < 16; g += 4) {
            __m128i a = _mm_add_epi32(x[g], in[g]), b = _mm_add_epi32(x[g + 1], in[g + 1]);
            __m128i c = _mm_add_epi32(x[g + 2], in[g + 2]), d = _mm_add_epi32(x[g + 3], in[g + 3]);
            __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
            __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
            __m128i blk[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2),
                              _mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3)};
            for (int j = 0; j < 4; j++) {
                auto *p = reinterpret_cast<__m128i *>(data + 64 * j + 4 * g);
                _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), blk[j]));
            }
        }
    }
    ctx->state[12] = uint32_t(ctr);
    ctx->state[13] = uint32_t(ctr >> 32);
}

}  // namespace
