// Software AES, bit-sliced: four blocks are held as eight 64-bit bit planes, and every step is a
// fixed sequence of logic operations, so neither time nor memory addresses depend on key or data.
#include <cstring>

#include "crypto/aes_tables.h"
#include "crypto/cipher.h"
#include "utils/fatal.h"
#include "utils/memory.h"

// Provides the AES fallback for CBC, SDCTR and GCM. Bytes are rearranged into bit planes, run
// through the rounds four blocks at a time, and converted back. Setkey stores the round keys in
// the same plane form, so adding one is a plain XOR. The counter modes produce 64 bytes of
// keystream at once and keep the unused part in the context for later calls, so a new IV or
// message has to discard it. Set the key first and then the IV, because setkey leaves buffered
// keystream in place.
ProbeCache aes_sw_probe_cache;

namespace {

// Byte i of block blk (i = 4 * column + row) sits at bit row*16 + column*4 + blk of every plane,
// so a row is a 16-bit lane and a column a 4-bit group within it.
constexpr int slice_pos(int blk, int i)
{
    // Block 2, byte 5 is row 1, column 1, which gives bit 16 + 4 + 2 = 22.
    return (i % 4) * 16 + (i / 4) * 4 + blk;
}

// Exchanges the bits of b under mask with the bits of a that lie n places higher. With a = 2, b =
// 0, n = 1 and the lowest mask bit set, t is 1, so b becomes 1 and a becomes 0.
inline void swapmove(uint64_t &a, uint64_t &b, uint64_t mask, int n)
{
    uint64_t t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

// Exchanges the word index with the bit index inside every byte lane (an involution).
inline void transpose8(uint64_t w[8])
{
    // Three passes swap neighbours at distance 1, 2 and 4, each exchanging one bit of the word
    // index with the same bit of the bit index.
    for (int k = 0; k < 8; k += 2)
        swapmove(w[k], w[k + 1], 0x5555555555555555ULL, 1);
    for (int k = 0; k < 8; k += 4) {
        swapmove(w[k], w[k + 2], 0x3333333333333333ULL, 2);
        swapmove(w[k + 1], w[k + 3], 0x3333333333333333ULL, 2);
    }
    for (int k = 0; k < 4; k++)
        swapmove(w[k], w[k + 4], 0x0F0F0F0F0F0F0F0FULL, 4);
}

// Plane b, bit p = bit b of the state byte at slice position p.
void to_planes(const unsigned char in[64], uint64_t p[8])
{
    for (int k = 0; k < 8; k++)
        p[k] = 0;
    for (int blk = 0; blk < 4; blk++)
        for (int i = 0; i < 16; i++) {
            int pos = slice_pos(blk, i);
            // First the whole byte goes to word pos % 8, byte lane pos / 8; the transposition then
            // spreads its bits over the planes. Position 22 means word 6, lane 2, and ends up as
            // bit 2 * 8 + 6 = 22 of each plane. The 64 input bytes fill the 64 positions exactly.
            p[pos % 8] |= uint64_t(in[blk * 16 + i]) << (8 * (pos / 8));
        }
    transpose8(p);
}

// Transposes p in place, so the planes are no longer usable as such afterwards.
void from_planes(uint64_t p[8], unsigned char out[64])
{
    transpose8(p);
    for (int blk = 0; blk < 4; blk++)
        for (int i = 0; i < 16; i++) {
            int pos = slice_pos(blk, i);
            out[blk * 16 + i] = (unsigned char)(p[pos % 8] >> (8 * (pos / 8)));
        }
}

// The S-box as a network of 113 gates over the planes (U0, S0: most significant bit).
void sub_bytes(uint64_t p[8])
{
    // The T terms are a linear layer of XORs that prepares the inputs of the nonlinear part. Each
    // gate acts on 64 state bytes at once.
    uint64_t U0 = p[7], U1 = p[6], U2 = p[5], U3 = p[4], U4 = p[3], U5 = p[2], U6 = p[1],
             U7 = p[0];
    uint64_t T1 = U0 ^ U3, T2 = U0 ^ U5, T3 = U0 ^ U6, T4 = U3 ^ U5, T5 = U4 ^ U6;
    uint64_t T6 = T1 ^ T5, T7 = U1 ^ U2, T8 = U7 ^ T6, T9 = U7 ^ T7, T10 = T6 ^ T7;
    uint64_t T11 = U1 ^ U5, T12 = U2 ^ U5, T13 = T3 ^ T4, T14 = T6 ^ T11, T15 = T5 ^ T11;
    uint64_t T16 = T5 ^ T12, T17 = T9 ^ T16, T18 = U3 ^ U7, T19 = T7 ^ T18, T20 = T1 ^ T19;
    uint64_t T21 = U6 ^ U7, T22 = T7 ^ T21, T23 = T2 ^ T22, T24 = T2 ^ T10, T25 = T20 ^ T17;
    uint64_t T26 = T3 ^ T16, T27 = T1 ^ T12;

    // The AND gates of the S-box are all in this middle layer, which carries the field inversion;
    // the layers before and after it consist of XORs and final inversions.
    uint64_t M1 = T13 & T6, M2 = T23 & T8, M3 = T14 ^ M1, M4 = T19 & U7, M5 = M4 ^ M1;
    uint64_t M6 = T3 & T16, M7 = T22 & T9, M8 = T26 ^ M6, M9 = T20 & T17, M10 = M9 ^ M6;
    uint64_t M11 = T1 & T15, M12 = T4 & T27, M13 = M12 ^ M11, M14 = T2 & T10, M15 = M14 ^ M11;
    uint64_t M16 = M3 ^ M2, M17 = M5 ^ T24, M18 = M8 ^ M7, M19 = M10 ^ M15, M20 = M16 ^ M13;
    uint64_t M21 = M17 ^ M15, M22 = M18 ^ M13, M23 = M19 ^ T25, M24 = M22 ^ M23;
    uint64_t M25 = M22 & M20, M26 = M21 ^ M25, M27 = M20 ^ M21, M28 = M23 ^ M25;
    uint64_t M29 = M28 & M27, M30 = M26 & M24, M31 = M20 & M23, M32 = M27 & M31;
    uint64_t M33 = M27 ^ M25, M34 = M21 & M22, M35 = M24 & M34, M36 = M24 ^ M25;
    uint64_t M37 = M21 ^ M29, M38 = M32 ^ M33, M39 = M23 ^ M30, M40 = M35 ^ M36;
    uint64_t M41 = M38 ^ M40, M42 = M37 ^ M39, M43 = M37 ^ M38, M44 = M39 ^ M40;
    uint64_t M45 = M42 ^ M41, M46 = M44 & T6, M47 = M40 & T8, M48 = M39 & U7;
    uint64_t M49 = M43 & T16, M50 = M38 & T9, M51 = M37 & T17, M52 = M42 & T15;
    uint64_t M53 = M45 & T27, M54 = M41 & T10, M55 = M44 & T13, M56 = M40 & T23;
    uint64_t M57 = M39 & T19, M58 = M43 & T3, M59 = M38 & T22, M60 = M37 & T20;
    uint64_t M61 = M42 & T1, M62 = M45 & T4, M63 = M41 & T2;

    uint64_t L0 = M61 ^ M62, L1 = M50 ^ M56, L2 = M46 ^ M48, L3 = M47 ^ M55, L4 = M54 ^ M58;
    uint64_t L5 = M49 ^ M61, L6 = M62 ^ L5, L7 = M46 ^ L3, L8 = M51 ^ M59, L9 = M52 ^ M53;
    uint64_t L10 = M53 ^ L4, L11 = M60 ^ L2, L12 = M48 ^ M51, L13 = M50 ^ L0, L14 = M52 ^ M61;
    uint64_t L15 = M55 ^ L1, L16 = M56 ^ L0, L17 = M57 ^ L1, L18 = M58 ^ L8, L19 = M63 ^ L4;
    uint64_t L20 = L0 ^ L1, L21 = L1 ^ L7, L22 = L3 ^ L12, L23 = L18 ^ L2, L24 = L15 ^ L9;
    uint64_t L25 = L6 ^ L10, L26 = L7 ^ L9, L27 = L8 ^ L10, L28 = L11 ^ L14, L29 = L11 ^ L17;

    // The four complemented planes, 6, 5, 1 and 0, add the S-box constant 0x63. Input byte 0
    // therefore comes out as 0x63.
    p[7] = L6 ^ L24;
    p[6] = ~(L16 ^ L26);
    p[5] = ~(L19 ^ L28);
    p[4] = L6 ^ L21;
    p[3] = L20 ^ L22;
    p[2] = L25 ^ L29;
    p[1] = ~(L13 ^ L27);
    p[0] = ~(L6 ^ L23);
}

// The inverse of the S-box's affine step: x_i = y_(i+2) ^ y_(i+5) ^ y_(i+7) ^ bit i of 0x05.
void inv_affine(uint64_t p[8])
{
    // A copy is needed because each output plane reads three input planes, some of which the loop
    // would already have overwritten.
    uint64_t y[8];
    for (int i = 0; i < 8; i++)
        y[i] = p[i];
    for (int i = 0; i < 8; i++)
        p[i] = y[(i + 2) % 8] ^ y[(i + 5) % 8] ^ y[(i + 7) % 8];
    p[0] = ~p[0];
    p[2] = ~p[2];
}

// S^-1(y) = inv(A^-1(y ^ 63)), and inv(z) = A^-1(S(z) ^ 63).
void inv_sub_bytes(uint64_t p[8])
{
    // Reuses the forward network, so decryption needs no second gate list. For 0x63 the first step
    // gives 0, the S-box turns that into 0x63, and the last step gives 0, the byte whose
    // substitution is 0x63.
    inv_affine(p);
    sub_bytes(p);
    inv_affine(p);
}

// Row r (a 16-bit lane) turns by r columns: new (r, c) = old (r, c + r).
inline uint64_t shift_rows_plane(uint64_t x)
{
    uint64_t r1 = x & 0x00000000FFFF0000ULL, r2 = x & 0x0000FFFF00000000ULL,
             r3 = x & 0xFFFF000000000000ULL;
    // Columns are 4 bits wide, so row 1 moves down by 4 bits and its column 0 wraps to column 3,
    // 12 bits up. Row 2 moves by 8 bits and row 3 by 12. The masks stop bits from entering a
    // neighbouring row's lane.
    r1 = ((r1 >> 4) & 0x000000000FFF0000ULL) | ((r1 << 12) & 0x00000000F0000000ULL);
    r2 = ((r2 >> 8) & 0x000000FF00000000ULL) | ((r2 << 8) & 0x0000FF0000000000ULL);
    r3 = ((r3 >> 12) & 0x000F000000000000ULL) | ((r3 << 4) & 0xFFF0000000000000ULL);
    return (x & 0xFFFF) | r1 | r2 | r3;
}

// Turns rows 1 and 3 the other way. Row 2 uses the same step as the forward version, since moving
// two of four columns is its own inverse.
inline uint64_t inv_shift_rows_plane(uint64_t x)
{
    uint64_t r1 = x & 0x00000000FFFF0000ULL, r2 = x & 0x0000FFFF00000000ULL,
             r3 = x & 0xFFFF000000000000ULL;
    r1 = ((r1 << 4) & 0x00000000FFF00000ULL) | ((r1 >> 12) & 0x00000000000F0000ULL);
    r2 = ((r2 >> 8) & 0x000000FF00000000ULL) | ((r2 << 8) & 0x0000FF0000000000ULL);
    r3 = ((r3 << 12) & 0xF000000000000000ULL) | ((r3 >> 4) & 0x0FFF000000000000ULL);
    return (x & 0xFFFF) | r1 | r2 | r3;
}

// Valid for n from 1 to 63; with 0 the left shift would be by 64, which is undefined. Rotating a
// plane by 16 brings row r + 1 into the lane of row r, with row 0 wrapping round to row 3.
inline uint64_t rotr64(uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

// Multiplication by x in GF(2^8), on the planes.
inline void xtime(const uint64_t in[8], uint64_t out[8])
{
    // Each bit moves up one plane, and the bit leaving at the top is fed back into planes 0, 1, 3
    // and 4, the reduction by 0x1B: 0x80 becomes 0x1B. The arrays must not overlap, because out[0]
    // is written before in[0] is read.
    out[0] = in[7];
    out[1] = in[0] ^ in[7];
    out[2] = in[1];
    out[3] = in[2] ^ in[7];
    out[4] = in[3] ^ in[7];
    out[5] = in[4];
    out[6] = in[5];
    out[7] = in[6];
}

// new a(r) = 2 a(r) + 3 a(r+1) + a(r+2) + a(r+3) = 2 t(r) + a(r+1) + t(r+2), t(r) = a(r) + a(r+1).
void mix_columns(uint64_t p[8])
{
    // t is finished for all planes before p changes, as xtime combines different planes. For the
    // column DB 13 53 45, row 0 gives 2 * C8 = 8B, then 8B ^ 13 ^ 16 = 8E.
    uint64_t t[8], t2[8];
    for (int b = 0; b < 8; b++)
        t[b] = p[b] ^ rotr64(p[b], 16);
    xtime(t, t2);
    for (int b = 0; b < 8; b++)
        p[b] = t2[b] ^ rotr64(p[b], 16) ^ rotr64(t[b], 32);
}

// The inverse matrix is the forward one after a(r) += 4 (a(r) + a(r+2)).
void inv_mix_columns(uint64_t p[8])
{
    uint64_t u[8], v[8];
    for (int b = 0; b < 8; b++)
        u[b] = p[b] ^ rotr64(p[b], 32);
    // Two doublings give the factor 4. The buffers swap roles, so the final value is back in u.
    xtime(u, v);
    xtime(v, u);
    for (int b = 0; b < 8; b++)
        p[b] ^= u[b];
    mix_columns(p);
}

// One layout serves the three modes; a context uses only the IV or counter fields of the mode its
// table belongs to. Users hold a pointer to ciph, and sw_ctx steps back from it to this structure.
struct AesSwContext {
    // Up to 15 round keys, each repeated for the four block slots.
    uint64_t rk[15][8];  // sliced round keys
    int rounds;
    unsigned char iv[16];              // CBC chaining value
    uint64_t ctr_hi, ctr_lo;           // SDCTR counter
    uint32_t fixed;                    // GCM counter block: fixed || invocation || block_counter
    uint64_t invocation;
    uint32_t block_counter;
    unsigned char keystream[64];
    // Moves in steps of 16; at 64 the next block triggers a refill.
    int keystream_pos;  // 64: used up
    ssh_cipher ciph;
};

AesSwContext *sw_ctx(ssh_cipher *c)
{
    return reinterpret_cast<AesSwContext *>(reinterpret_cast<char *>(c) -
                                            offsetof(AesSwContext, ciph));
}

inline void add_round_key(uint64_t p[8], const uint64_t rk[8])
{
    for (int b = 0; b < 8; b++)
        p[b] ^= rk[b];
}

void encrypt_planes(const AesSwContext *ctx, uint64_t p[8])
{
    add_round_key(p, ctx->rk[0]);
    for (int r = 1; r < ctx->rounds; r++) {
        sub_bytes(p);
        for (int b = 0; b < 8; b++)
            p[b] = shift_rows_plane(p[b]);
        mix_columns(p);
        add_round_key(p, ctx->rk[r]);
    }
    // The last round has no MixColumns, so it stands outside the loop.
    sub_bytes(p);
    for (int b = 0; b < 8; b++)
        p[b] = shift_rows_plane(p[b]);
    add_round_key(p, ctx->rk[ctx->rounds]);
}

void decrypt_planes(const AesSwContext *ctx, uint64_t p[8])
{
    // Undoes the encryption steps in exact reverse order. Because the key is removed before
    // inv_mix_columns, the encryption round keys serve unchanged and no second schedule is needed.
    add_round_key(p, ctx->rk[ctx->rounds]);
    for (int r = ctx->rounds - 1; r >= 1; r--) {
        for (int b = 0; b < 8; b++)
            p[b] = inv_shift_rows_plane(p[b]);
        inv_sub_bytes(p);
        add_round_key(p, ctx->rk[r]);
        inv_mix_columns(p);
    }
    for (int b = 0; b < 8; b++)
        p[b] = inv_shift_rows_plane(p[b]);
    inv_sub_bytes(p);
    add_round_key(p, ctx->rk[0]);
}

// Four blocks in place.
void encrypt4(const AesSwContext *ctx, unsigned char blocks[64])
{
    uint64_t p[8];
    to_planes(blocks, p);
    encrypt_planes(ctx, p);
    from_planes(p, blocks);
    // The planes hold the state of the data just processed, so they are cleared before the stack
    // space is reused.
    mem_wipe(p, sizeof(p));
}

void decrypt4(const AesSwContext *ctx, unsigned char blocks[64])
{
    uint64_t p[8];
    to_planes(blocks, p);
    decrypt_planes(ctx, p);
    from_planes(p, blocks);
    mem_wipe(p, sizeof(p));
}

// One block, in the first slot of a four-block batch.
void encrypt1(const AesSwContext *ctx, unsigned char *blk)
{
    // The other three slots are zero and their results are dropped. A single block therefore costs
    // as much as four, which is why the counter modes and CBC decryption work in batches.
    unsigned char buf[64] = {};
    std::memcpy(buf, blk, 16);
    encrypt4(ctx, buf);
    std::memcpy(blk, buf, 16);
    mem_wipe(buf, sizeof(buf));
}

// Substitutes the four bytes of a key word through the same gate network, so the key schedule does
// no table lookup indexed by key bytes either. The remaining 60 bytes of the batch are padding.
uint32_t sub_word(uint32_t w)
{
    unsigned char buf[64] = {};
    for (int i = 0; i < 4; i++)
        buf[i] = (unsigned char)(w >> (24 - 8 * i));
    uint64_t p[8];
    to_planes(buf, p);
    sub_bytes(p);
    from_planes(p, buf);
    uint32_t out = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3];
    mem_wipe(buf, sizeof(buf));
    mem_wipe(p, sizeof(p));
    return out;
}

void store_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

void store_be64(unsigned char *p, uint64_t v)
{
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}

uint64_t load_be64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

ssh_cipher *aes_sw_new(const cipher_alg *alg)
{
    auto *ctx = static_cast<AesSwContext *>(mem_alloc(1, sizeof(AesSwContext)));
    std::memset(static_cast<void *>(ctx), 0, sizeof(*ctx));
    // Marks the keystream as used up. With the 0 left by the memset, the zeroed buffer would count
    // as 64 bytes ready for use.
    ctx->keystream_pos = 64;
    ctx->ciph.vt = alg;
    return &ctx->ciph;
}

void aes_sw_free(ssh_cipher *c)
{
    mem_wipe_free(sw_ctx(c), sizeof(AesSwContext));
}

void aes_sw_setkey(ssh_cipher *c, const void *vkey)
{
    AesSwContext *ctx = sw_ctx(c);
    const auto *key = static_cast<const unsigned char *>(vkey);
    int nk = int(c->vt->real_keybits / 32);
    // Limits the schedule to 44, 52 or 60 words, so it fits w, and the round keys to at most 15,
    // so they fit rk.
    VT_ASSERT(nk == 4 || nk == 6 || nk == 8);
    ctx->rounds = nk + 6;
    int nwords = 4 * (ctx->rounds + 1);
    uint32_t w[60];
    int rcon = 0;
    for (int i = 0; i < nwords; i++) {
        if (i < nk) {
            w[i] = uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 |
                   uint32_t(key[4 * i + 2]) << 8 | key[4 * i + 3];
            continue;
        }
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            VT_ASSERT(rcon < 10);
            // Words are big-endian here, so the byte rotation is a left rotation by 8 and the
            // constant goes into the top byte. For example 09CF4F3C rotates to CF4F3C09,
            // substitutes to 8A84EB01 and becomes 8B84EB01 with the first constant.
            t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t(aes_key_setup_round_constants[rcon++]) << 24);
        } else if (nk > 6 && i % nk == 4) {
            // The additional substitution that only 256-bit keys have, at the middle of each group
            // of eight words.
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    unsigned char buf[64];
    for (int r = 0; r <= ctx->rounds; r++) {
        // Repeats the round key in the four block slots, so that one XOR per plane adds it to the
        // whole batch.
        for (int blk = 0; blk < 4; blk++)
            for (int j = 0; j < 4; j++)
                store_be32(buf + 16 * blk + 4 * j, w[4 * r + j]);
        to_planes(buf, ctx->rk[r]);
    }
    mem_wipe(buf, sizeof(buf));
    mem_wipe(w, sizeof(w));
}

void aes_sw_encrypt_block(ssh_cipher *c, void *blk)
{
    encrypt1(sw_ctx(c), static_cast<unsigned char *>(blk));
}

void aes_sw_cbc_setiv(ssh_cipher *c, const void *iv)
{
    std::memcpy(sw_ctx(c)->iv, iv, 16);
}

void aes_sw_cbc_encrypt(ssh_cipher *c, void *vblk, int len)
{
    AesSwContext *ctx = sw_ctx(c);
    auto *blk = static_cast<unsigned char *>(vblk);
    for (int off = 0; off + 16 <= len; off += 16) {
        // The chaining value doubles as the work buffer: it takes in the plaintext, is encrypted,
        // and is then both the output and the input for the next block. Blocks must therefore run
        // one by one.
        mem_xor(ctx->iv, ctx->iv, blk + off, 16);
        encrypt1(ctx, ctx->iv);
        std::memcpy(blk + off, ctx->iv, 16);
    }
}

void aes_sw_cbc_decrypt(ssh_cipher *c, void *vblk, int len)
{
    AesSwContext *ctx = sw_ctx(c);
    auto *blk = static_cast<unsigned char *>(vblk);
    unsigned char saved[64], work[64];
    for (int off = 0; off + 16 <= len; off += 64) {
        // Takes up to four whole blocks: with 80 bytes the passes handle 64 and 16, and with 40
        // left n is 32, leaving the last 8 bytes unchanged.
        int n = len - off >= 64 ? 64 : (len - off) / 16 * 16;
        std::memcpy(saved, blk + off, size_t(n));
        std::memset(work, 0, sizeof(work));
        std::memcpy(work, saved, size_t(n));
        decrypt4(ctx, work);
        for (int i = 0; i < n; i += 16) {
            // Reads the previous ciphertext from the saved copy, because the buffer already holds
            // plaintext there. The first block of a batch uses the value carried over from the
            // batch before.
            const unsigned char *prev = i == 0 ? ctx->iv : saved + i - 16;
            mem_xor(blk + off + i, work + i, prev, 16);
        }
        std::memcpy(ctx->iv, saved + n - 16, 16);
    }
    mem_wipe(saved, sizeof(saved));
    mem_wipe(work, sizeof(work));
}

void aes_sw_sdctr_setiv(ssh_cipher *c, const void *viv)
{
    AesSwContext *ctx = sw_ctx(c);
    const auto *iv = static_cast<const unsigned char *>(viv);
    ctx->ctr_hi = load_be64(iv);
    ctx->ctr_lo = load_be64(iv + 8);
    // Drops keystream made from the old counter; otherwise up to three more blocks would be
    // encrypted with it.
    ctx->keystream_pos = 64;
}

void aes_sw_sdctr_encrypt(ssh_cipher *c, void *vblk, int len)
{
    AesSwContext *ctx = sw_ctx(c);
    auto *blk = static_cast<unsigned char *>(vblk);
    for (int off = 0; off + 16 <= len; off += 16) {
        // Keystream survives between calls, so two calls of 32 bytes share one batch. The stored
        // counter is already that of the next batch and can be up to three blocks ahead of the
        // data.
        if (ctx->keystream_pos == 64) {
            for (int i = 0; i < 4; i++) {
                store_be64(ctx->keystream + 16 * i, ctx->ctr_hi);
                store_be64(ctx->keystream + 16 * i + 8, ctx->ctr_lo);
                ctx->ctr_lo++;
                // Carries into the high half exactly when the low half has wrapped to 0.
                ctx->ctr_hi += ctx->ctr_lo == 0;
            }
            encrypt4(ctx, ctx->keystream);
            ctx->keystream_pos = 0;
        }
        mem_xor(blk + off, blk + off, ctx->keystream + ctx->keystream_pos, 16);
        ctx->keystream_pos += 16;
    }
}

void aes_sw_gcm_setiv(ssh_cipher *c, const void *viv)
{
    AesSwContext *ctx = sw_ctx(c);
    const auto *iv = static_cast<const unsigned char *>(viv);
    // The 12-byte IV splits into 4 fixed bytes and an 8-byte big-endian invocation number; the
    // block counter supplies the last 4 bytes of the block.
    ctx->fixed = uint32_t(iv[0]) << 24 | uint32_t(iv[1]) << 16 | uint32_t(iv[2]) << 8 | iv[3];
    ctx->invocation = load_be64(iv + 4);
    ctx->block_counter = 1;
    ctx->keystream_pos = 64;
}

void aes_sw_gcm_next_message(ssh_cipher *c)
{
    AesSwContext *ctx = sw_ctx(c);
    // The fixed part stays and the invocation number moves on by one. Leftover keystream belongs
    // to the finished message, so it is discarded even when the batch was not used up.
    ctx->invocation++;
    ctx->block_counter = 1;
    ctx->keystream_pos = 64;
}

void aes_sw_gcm_encrypt(ssh_cipher *c, void *vblk, int len)
{
    AesSwContext *ctx = sw_ctx(c);
    auto *blk = static_cast<unsigned char *>(vblk);
    for (int off = 0; off + 16 <= len; off += 16) {
        if (ctx->keystream_pos == 64) {
            for (int i = 0; i < 4; i++) {
                store_be32(ctx->keystream + 16 * i, ctx->fixed);
                store_be64(ctx->keystream + 16 * i + 4, ctx->invocation);
                // The 32-bit counter wraps by itself without touching the invocation number, as
                // ctr_inc32 does in the AES-NI version.
                store_be32(ctx->keystream + 16 * i + 12, ctx->block_counter++);
            }
            encrypt4(ctx, ctx->keystream);
            ctx->keystream_pos = 0;
        }
        mem_xor(blk + off, blk + off, ctx->keystream + ctx->keystream_pos, 16);
        ctx->keystream_pos += 16;
    }
}

// The probe function is always_available, which lets the selectors rely on this implementation as
// their last candidate.
const AesImplExtra aes_sw_extra = {always_available, &aes_sw_probe_cache, aes_sw_encrypt_block};

}  // namespace

// These macros bind one set of functions to a table per key size. No round count is passed, unlike
// in the AES-NI tables, because aes_sw_setkey derives it from the table and stores it in the
// context.
#define SW_CBC(name, bits, id)                                                                \
    VT_AES_CBC_TABLE(name, bits, id, "unaccelerated", aes_sw_new, aes_sw_free, aes_sw_setkey,    \
                     aes_sw_cbc_setiv, aes_sw_cbc_encrypt, aes_sw_cbc_decrypt, &aes_sw_extra)
#define SW_SDCTR(name, bits, id)                                                              \
    VT_AES_SDCTR_TABLE(name, bits, id, "unaccelerated", aes_sw_new, aes_sw_free, aes_sw_setkey,  \
                       aes_sw_sdctr_setiv, aes_sw_sdctr_encrypt, &aes_sw_extra)
#define SW_GCM(name, bits, id)                                                                \
    VT_AES_GCM_TABLE(name, bits, id, "unaccelerated", aes_sw_new, aes_sw_free, aes_sw_setkey,    \
                     aes_sw_gcm_setiv, aes_sw_gcm_encrypt, aes_sw_gcm_next_message, &aes_sw_extra)

SW_SDCTR(ssh_aes256_sdctr_sw, 256, "aes256-ctr");
SW_SDCTR(ssh_aes192_sdctr_sw, 192, "aes192-ctr");
SW_SDCTR(ssh_aes128_sdctr_sw, 128, "aes128-ctr");
SW_CBC(ssh_aes256_cbc_sw, 256, "aes256-cbc");
SW_CBC(ssh_aes192_cbc_sw, 192, "aes192-cbc");
SW_CBC(ssh_aes128_cbc_sw, 128, "aes128-cbc");
SW_GCM(ssh_aes256_gcm_sw, 256, "aes256-gcm@openssh.com");
// The null id matches the 192-bit GCM selector, which has no protocol name either.
SW_GCM(ssh_aes192_gcm_sw, 192, nullptr);
SW_GCM(ssh_aes128_gcm_sw, 128, "aes128-gcm@openssh.com");
