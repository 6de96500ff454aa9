// DES and triple DES. The S-box stage scans one table holding all eight S-boxes in full every
// round and keeps the wanted entries with masks, so no address or branch depends on key or data;
// the permutations are fixed bit moves.
#include <cstring>
#include <iterator>

#include "crypto/cipher.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Positions count from 1 at the most significant bit, as in the standard's tables.
constexpr unsigned char ip_table[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr unsigned char p_table[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Positions 8, 16 and so on up to 64, the low bit of each key byte, do not appear, so parity bits
// have no effect.
constexpr unsigned char pc1_table[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Picks 48 of the 56 bits of C and D. The first 24 entries are at most 28 and so come from C,
// which keys S-boxes 1 to 4; the rest come from D and key S-boxes 5 to 8.
constexpr unsigned char pc2_table[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                         23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                         41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                         44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations of C and D before each round key is taken. They are cumulative and add up to 28,
// one full turn.
constexpr unsigned char key_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Rows by row number (outer bits), columns by the middle four bits.
constexpr unsigned char sbox_rows[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// The 512-byte table: entry e holds, in byte k, S-box k+1 at the 6-bit input e.
struct SboxTable {
    uint64_t entry[64];
};
// Packs the eight boxes side by side. For e = 27 (binary 011011) the outer bits give row 1 and the
// middle four give column 13, so byte 0 of that entry is 5, from the first box. The struct is
// there because a function cannot return a bare array.
constexpr SboxTable make_sbox_table()
{
    SboxTable t{};
    for (int e = 0; e < 64; e++) {
        uint64_t v = 0;
        for (int k = 0; k < 8; k++) {
            int row = ((e >> 4) & 2) | (e & 1), col = (e >> 1) & 15;
            v |= uint64_t(sbox_rows[k][row][col]) << (8 * k);
        }
        t.entry[e] = v;
    }
    return t;
}
constexpr SboxTable sbox_table = make_sbox_table();

constexpr uint64_t ONES = 0x0101010101010101ULL;

// Eight S-box lookups at once: byte k of `in` is the 6-bit input of S-box k+1.
uint64_t sbox_scan(uint64_t in)
{
    uint64_t out = 0;
    for (int e = 0; e < 64; e++) {
        uint64_t x = in ^ (ONES * uint64_t(e));           // zero bytes where the input is e
        // Adding 0x7F sets bit 7 of each nonzero byte: 0 becomes 0x7F, 1 becomes 0x80 and 63
        // becomes 0xBE. A byte of x above 128 would carry into its neighbour, so callers must keep
        // the top two bits of each input byte clear.
        uint64_t nonzero = ((x + 0x7F * ONES) >> 7) & ONES;  // bytes are below 64: no carries
        uint64_t mask = (nonzero ^ ONES) * 0xFF;
        // Each input byte matches exactly one e from 0 to 63, so the OR gathers one result per
        // box, and the loop runs to its end whatever the input.
        out |= sbox_table.entry[e] & mask;
    }
    return out;
}

// out bit i (from the top, 1-based) = in bit table[i-1] of an nbits-wide input.
template <size_t N>
uint64_t permute(uint64_t in, int inbits, const unsigned char (&table)[N])
{
    // The first table entry ends up as the highest bit, so the result is N bits wide and
    // right-aligned. With inbits 64, an entry of 58 means a right shift by 6.
    uint64_t out = 0;
    for (size_t i = 0; i < N; i++)
        out = (out << 1) | ((in >> (inbits - table[i])) & 1);
    return out;
}

// Inverse of ip_table, worked out at compile time. ip_table sends input bit 58 to output bit 1, so
// entry 58 here is 1; it sends bit 1 to output bit 40, so the first entry here is 40.
constexpr auto fp_table = [] {
    struct {
        unsigned char t[64];
    } r{};
    for (int i = 0; i < 64; i++)
        r.t[ip_table[i] - 1] = (unsigned char)(i + 1);
    return r;
}();

inline uint32_t rotl32(uint32_t x, int n)
{
    // For n = 0 the right shift would be by 32, which is undefined for a 32-bit value. n must lie
    // in 0 to 31.
    return n ? (x << n) | (x >> (32 - n)) : x;
}

// Sixteen round keys, each eight 6-bit groups in the bytes of one word.
struct DesKeySchedule {
    uint64_t k[16];
};

// Reads eight key bytes, most significant first, and stores the round keys in encryption order;
// des_rounds walks them backwards to decrypt.
void des_key_setup(DesKeySchedule *ks, const unsigned char *key)
{
    uint64_t kv = 0;
    for (int i = 0; i < 8; i++)
        kv = (kv << 8) | key[i];
    uint64_t cd = permute(kv, 64, pc1_table);
    // C is the upper half of the 56 bits and D the lower. Each turns as a 28-bit ring, so the
    // masks below must drop what a left shift pushes past bit 27.
    uint32_t c = uint32_t(cd >> 28) & 0x0FFFFFFF, d = uint32_t(cd) & 0x0FFFFFFF;
    for (int r = 0; r < 16; r++) {
        for (int s = 0; s < key_shifts[r]; s++) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        uint64_t k48 = permute((uint64_t(c) << 28) | d, 56, pc2_table);
        uint64_t packed = 0;
        // Group 0, the top six bits of k48, goes into byte 0, where sbox_scan expects the input of
        // the first box. des_f can then XOR the whole round key in at once.
        for (int g = 0; g < 8; g++)
            packed |= ((k48 >> (42 - 6 * g)) & 63) << (8 * g);
        ks->k[r] = packed;
    }
    kv = cd = 0;
    c = d = 0;
}

uint32_t des_f(uint32_t r, uint64_t k)
{
    uint64_t e = 0;
    // The expansion, done by rotation: each group takes its own four bits of r and one neighbour
    // on either side. For g = 0 the rotation is 31, which gives bits 32, 1, 2, 3, 4, 5; for g = 1
    // it is 3, which gives bits 4 to 9.
    for (int g = 0; g < 8; g++)
        e |= uint64_t(rotl32(r, (4 * g + 31) % 32) >> 26) << (8 * g);
    uint64_t s = sbox_scan(e ^ k);
    uint32_t out = 0;
    // The first box's result belongs in the top four bits, because p_table counts from the most
    // significant end.
    for (int g = 0; g < 8; g++)
        out |= uint32_t((s >> (8 * g)) & 15) << (28 - 4 * g);
    return uint32_t(permute(out, 32, p_table));
}

// Sixteen rounds on (l, r), forwards or backwards; the halves come out swapped back.
void des_rounds(uint32_t &l, uint32_t &r, const DesKeySchedule *ks, bool decrypt)
{
    for (int i = 0; i < 16; i++) {
        uint32_t t = l ^ des_f(r, ks->k[decrypt ? 15 - i : i]);
        l = r;
        r = t;
    }
    // Without this last exchange a decrypting call would not undo an encrypting one, and
    // des3_encrypt could not run its three passes straight after one another.
    uint32_t t = l;
    l = r;
    r = t;
}

inline void ip(uint64_t block, uint32_t &l, uint32_t &r)
{
    uint64_t v = permute(block, 64, ip_table);
    l = uint32_t(v >> 32);
    r = uint32_t(v);
}

inline uint64_t fp(uint32_t l, uint32_t r)
{
    return permute((uint64_t(l) << 32) | r, 64, fp_table.t);
}

uint64_t des_encrypt(uint64_t b, const DesKeySchedule *ks)
{
    uint32_t l, r;
    ip(b, l, r);
    des_rounds(l, r, ks, false);
    return fp(l, r);
}

uint64_t des_decrypt(uint64_t b, const DesKeySchedule *ks)
{
    uint32_t l, r;
    ip(b, l, r);
    des_rounds(l, r, ks, true);
    return fp(l, r);
}

// E_K3(D_K2(E_K1(x))) between one initial and one final permutation.
uint64_t des3_encrypt(uint64_t b, const DesKeySchedule ks[3])
{
    uint32_t l, r;
    ip(b, l, r);
    // The final permutation of one pass and the initial one of the next would cancel out, so
    // neither is done in between. With three equal keys the first two passes undo each other and
    // the result is that of single DES.
    des_rounds(l, r, &ks[0], false);
    des_rounds(l, r, &ks[1], true);
    des_rounds(l, r, &ks[2], false);
    return fp(l, r);
}

uint64_t des3_decrypt(uint64_t b, const DesKeySchedule ks[3])
{
    uint32_t l, r;
    ip(b, l, r);
    // Undoes des3_encrypt from its last step back: the keys in the order 3, 2, 1, each pass in the
    // opposite direction.
    des_rounds(l, r, &ks[2], true);
    des_rounds(l, r, &ks[1], false);
    des_rounds(l, r, &ks[0], true);
    return fp(l, r);
}

// The first byte becomes the highest, which makes it bits 1 to 8 in the numbering of the tables,
// whatever the byte order of the host.
inline uint64_t load_be64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

inline void store_be64(unsigned char *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = (unsigned char)v;
        v >>= 8;
    }
}

template <class T>
T *ctx_of(ssh_cipher *c)
{
    // c must point at the ciph member inside a T, and T must be the type that the cipher's own new
    // function allocated, because only the offset of ciph in T leads back to the start.
    return reinterpret_cast<T *>(reinterpret_cast<char *>(c) - offsetof(T, ciph));
}

template <class T>
ssh_cipher *ctx_new(const cipher_alg *alg)
{
    auto *ctx = static_cast<T *>(mem_alloc(1, sizeof(T)));
    // The zeroing makes the IV 0 until setiv is called. The round keys are not usable until setkey
    // has run.
    std::memset(static_cast<void *>(ctx), 0, sizeof(T));
    ctx->ciph.vt = alg;
    return &ctx->ciph;
}

template <class T>
void ctx_free(ssh_cipher *c)
{
    // c points into the middle of the allocation, so the start has to be worked out first. The
    // size covers the whole context, round keys included.
    mem_wipe_free(ctx_of<T>(c), sizeof(T));
}

// ---- single DES ----

struct DesCbcContext {
    DesKeySchedule sched;
    // The last ciphertext block, kept between calls, so a stream may be split across calls at any
    // multiple of 8 bytes.
    uint64_t iv;
    // The part that callers hold; ctx_of finds the context from its address.
    ssh_cipher ciph;
};

ssh_cipher *des_cbc_new(const cipher_alg *alg)
{
    return ctx_new<DesCbcContext>(alg);
}
void des_cbc_free(ssh_cipher *c)
{
    ctx_free<DesCbcContext>(c);
}
void des_cbc_setkey(ssh_cipher *c, const void *key)
{
    des_key_setup(&ctx_of<DesCbcContext>(c)->sched, static_cast<const unsigned char *>(key));
}

// The chaining value sits at the same place in both DES CBC contexts.
struct Des3Context;
// Only declared here, since Des3Context is still incomplete; the definition follows once both
// types are known.
uint64_t *iv_of(ssh_cipher *c);

void des_cbc_setiv(ssh_cipher *c, const void *iv)
{
    *iv_of(c) = load_be64(static_cast<const unsigned char *>(iv));
}

void des_cbc_encrypt(ssh_cipher *c, void *vblk, int len)
{
    DesCbcContext *ctx = ctx_of<DesCbcContext>(c);
    auto *p = static_cast<unsigned char *>(vblk);
    // Whole blocks only: with len 20 the blocks at 0 and 8 are processed and the last 4 bytes stay
    // as they were.
    for (int off = 0; off + 8 <= len; off += 8) {
        ctx->iv = des_encrypt(load_be64(p + off) ^ ctx->iv, &ctx->sched);
        store_be64(p + off, ctx->iv);
    }
}

void des_cbc_decrypt(ssh_cipher *c, void *vblk, int len)
{
    DesCbcContext *ctx = ctx_of<DesCbcContext>(c);
    auto *p = static_cast<unsigned char *>(vblk);
    for (int off = 0; off + 8 <= len; off += 8) {
        // Kept before the store below overwrites it in place, because this ciphertext is the
        // chaining value for the next block.
        uint64_t ct = load_be64(p + off);
        store_be64(p + off, des_decrypt(ct, &ctx->sched) ^ ctx->iv);
        ctx->iv = ct;
    }
}

// ---- triple DES, SSH-2 ----

struct Des3Context {
    DesKeySchedule sched[3];
    uint64_t iv;  // chaining value or counter
    ssh_cipher ciph;
};

uint64_t *iv_of(ssh_cipher *c)
{
    // The table address tells which context type lies around c. A further table built on
    // Des3Context that uses des_cbc_setiv has to be named here too, or its context is taken for a
    // DesCbcContext.
    if (c->vt == &ssh_3des_ssh2 || c->vt == &ssh_3des_ssh2_ctr)
        return &ctx_of<Des3Context>(c)->iv;
    return &ctx_of<DesCbcContext>(c)->iv;
}

ssh_cipher *des3_new(const cipher_alg *alg)
{
    return ctx_new<Des3Context>(alg);
}
void des3_free(ssh_cipher *c)
{
    ctx_free<Des3Context>(c);
}
void des3_setkey(ssh_cipher *c, const void *vkey)
{
    Des3Context *ctx = ctx_of<Des3Context>(c);
    const auto *key = static_cast<const unsigned char *>(vkey);
    // The 24 key bytes are three DES keys in a row, in the order in which des3_encrypt applies
    // them.
    for (int i = 0; i < 3; i++)
        des_key_setup(&ctx->sched[i], key + 8 * i);
}

void des3_cbc_encrypt(ssh_cipher *c, void *vblk, int len)
{
    Des3Context *ctx = ctx_of<Des3Context>(c);
    auto *p = static_cast<unsigned char *>(vblk);
    for (int off = 0; off + 8 <= len; off += 8) {
        // One chaining value goes around the whole triple operation, unlike the SSH-1 cipher
        // below, which chains inside each layer.
        ctx->iv = des3_encrypt(load_be64(p + off) ^ ctx->iv, ctx->sched);
        store_be64(p + off, ctx->iv);
    }
}

void des3_cbc_decrypt(ssh_cipher *c, void *vblk, int len)
{
    Des3Context *ctx = ctx_of<Des3Context>(c);
    auto *p = static_cast<unsigned char *>(vblk);
    for (int off = 0; off + 8 <= len; off += 8) {
        uint64_t ct = load_be64(p + off);
        store_be64(p + off, des3_decrypt(ct, ctx->sched) ^ ctx->iv);
        ctx->iv = ct;
    }
}

void des3_sdctr_setiv(ssh_cipher *c, const void *iv)
{
    // The IV is the starting counter, read as one big-endian 64-bit number.
    ctx_of<Des3Context>(c)->iv = load_be64(static_cast<const unsigned char *>(iv));
}

void des3_sdctr_encrypt(ssh_cipher *c, void *vblk, int len)
{
    Des3Context *ctx = ctx_of<Des3Context>(c);
    auto *p = static_cast<unsigned char *>(vblk);
    for (int off = 0; off + 8 <= len; off += 8) {
        // The counter rises by one per block, wraps from all ones to 0 and carries on into the
        // next call. A partial block at the end is left unchanged and uses up no counter value.
        uint64_t ks = des3_encrypt(ctx->iv++, ctx->sched);
        store_be64(p + off, load_be64(p + off) ^ ks);
    }
}

// ---- triple DES, SSH-1 (three separately chained layers) ----

struct Des3Ssh1Context {
    DesKeySchedule sched[3];
    // One chaining value per layer, indexed like sched.
    uint64_t iv[3];
    ssh_cipher ciph;
};

ssh_cipher *des3_ssh1_new(const cipher_alg *alg)
{
    return ctx_new<Des3Ssh1Context>(alg);
}
void des3_ssh1_free(ssh_cipher *c)
{
    ctx_free<Des3Ssh1Context>(c);
}
void des3_ssh1_setkey(ssh_cipher *c, const void *vkey)
{
    Des3Ssh1Context *ctx = ctx_of<Des3Ssh1Context>(c);
    const auto *key = static_cast<const unsigned char *>(vkey);
    for (int i = 0; i < 3; i++)
        des_key_setup(&ctx->sched[i], key + 8 * i);
}
void des3_ssh1_setiv(ssh_cipher *c, const void *iv)
{
    Des3Ssh1Context *ctx = ctx_of<Des3Ssh1Context>(c);
    // The three layers start from the same eight bytes. After each block the first two again hold
    // equal values, since both chain on the block that passes between them.
    ctx->iv[0] = ctx->iv[1] = ctx->iv[2] = load_be64(static_cast<const unsigned char *>(iv));
}

void des3_ssh1_encrypt(ssh_cipher *c, void *vblk, int len)
{
    Des3Ssh1Context *ctx = ctx_of<Des3Ssh1Context>(c);
    auto *p = static_cast<unsigned char *>(vblk);
    for (int off = 0; off + 8 <= len; off += 8) {
        uint64_t b = des_encrypt(load_be64(p + off) ^ ctx->iv[0], &ctx->sched[0]);
        ctx->iv[0] = b;
        // The middle layer is a CBC decryption, so it chains on its input b, while the outer two
        // chain on their outputs. d must therefore be computed before iv[1] is replaced.
        uint64_t d = des_decrypt(b, &ctx->sched[1]) ^ ctx->iv[1];
        ctx->iv[1] = b;
        ctx->iv[2] = des_encrypt(d ^ ctx->iv[2], &ctx->sched[2]);
        store_be64(p + off, ctx->iv[2]);
    }
}

void des3_ssh1_decrypt(ssh_cipher *c, void *vblk, int len)
{
    Des3Ssh1Context *ctx = ctx_of<Des3Ssh1Context>(c);
    auto *p = static_cast<unsigned char *>(vblk);
    for (int off = 0; off + 8 <= len; off += 8) {
        uint64_t ct = load_be64(p + off);
        // The layers come off from last to first. The middle one now runs as a CBC encryption and
        // chains on its output b, the same value that des3_ssh1_encrypt stored for this block.
        uint64_t a = des_decrypt(ct, &ctx->sched[2]) ^ ctx->iv[2];
        ctx->iv[2] = ct;
        uint64_t b = des_encrypt(a ^ ctx->iv[1], &ctx->sched[1]);
        ctx->iv[1] = b;
        uint64_t pt = des_decrypt(b, &ctx->sched[0]) ^ ctx->iv[0];
        ctx->iv[0] = b;
        store_be64(p + off, pt);
    }
}

// Counter mode is preferred to CBC. ssh_3des_ssh1 is not listed, as it has no SSH-2 name.
const cipher_alg *const des3_list[] = {&ssh_3des_ssh2_ctr, &ssh_3des_ssh2};
const cipher_alg *const des_list[] = {&ssh_des, &ssh_des_sshcom_ssh2};

}  // namespace

// The 24 key bytes count as 168 bits because DES uses seven bits of each byte. The two length
// slots are null in this and the other tables here, so ssh_cipher_encrypt_length and
// ssh_cipher_decrypt_length must not be called on them.
const cipher_alg ssh_3des_ssh1 = {des3_ssh1_new,     des3_ssh1_free,    des3_ssh1_setiv,
                                  des3_ssh1_setkey,  des3_ssh1_encrypt, des3_ssh1_decrypt,
                                  nullptr,           nullptr,           nullcipher_next_message,
                                  nullptr,           8,                 168,
                                  24,                CIPHER_FLAG_CBC,   "triple-DES inner-CBC",
                                  nullptr,           nullptr};
// Both direction slots hold the same function, since XORing the same key stream in again restores
// the data.
const cipher_alg ssh_3des_ssh2_ctr = {des3_new,           des3_free,          des3_sdctr_setiv,
                                      des3_setkey,        des3_sdctr_encrypt, des3_sdctr_encrypt,
                                      nullptr,            nullptr,            nullcipher_next_message,
                                      "3des-ctr",         8,                  168,
                                      24,                 0,                  "triple-DES SDCTR",
                                      nullptr,            nullptr};
// Shares des_cbc_setiv with single DES; iv_of recognises this table and picks the right context.
const cipher_alg ssh_3des_ssh2 = {des3_new,       des3_free,         des_cbc_setiv,
                                  des3_setkey,    des3_cbc_encrypt,  des3_cbc_decrypt,
                                  nullptr,        nullptr,           nullcipher_next_message,
                                  "3des-cbc",     8,                 168,
                                  24,             CIPHER_FLAG_CBC,   "triple-DES CBC",
                                  nullptr,        nullptr};
const cipher_alg ssh_des = {des_cbc_new,    des_cbc_free,    des_cbc_setiv,   des_cbc_setkey,
                            des_cbc_encrypt, des_cbc_decrypt, nullptr,        nullptr,
                            nullcipher_next_message, "des-cbc", 8,            56,
                            8,              CIPHER_FLAG_CBC, "single-DES CBC", nullptr,
                            nullptr};
// Differs from ssh_des only in the name used in negotiation.
const cipher_alg ssh_des_sshcom_ssh2 = {des_cbc_new,    des_cbc_free,    des_cbc_setiv,
                                        des_cbc_setkey, des_cbc_encrypt, des_cbc_decrypt,
                                        nullptr,        nullptr,         nullcipher_next_message,
                                        "user@example.com", 8,           56,
                                        8,              CIPHER_FLAG_CBC, "single-DES CBC",
                                        nullptr,        nullptr};

const cipher_alg_list ssh2_3des = {int(std::size(des3_list)), des3_list};
const cipher_alg_list ssh2_des = {int(std::size(des_list)), des_list};

void des3_ssh1_key_decrypt(const unsigned char *key16, void *buf, int len)
{
    unsigned char key[24], iv[8] = {};
    // The first key is copied again behind the second, to fill the 24 bytes that des3_ssh1_setkey
    // reads.
    std::memcpy(key, key16, 16);
    std::memcpy(key + 16, key16, 8);
    ssh_cipher *c = ssh_cipher_new(&ssh_3des_ssh1);
    ssh_cipher_setkey(c, key);
    ssh_cipher_setiv(c, iv);
    ssh_cipher_decrypt(c, buf, len);
    ssh_cipher_free(c);
    mem_wipe(key, sizeof(key));
}

namespace {
void xdm_run(const unsigned char *key7, void *buf, int len, bool encrypt)
{
    unsigned char key[8], iv[8] = {};
    uint64_t bits = 0;
    for (int i = 0; i < 7; i++)
        bits = (bits << 8) | key7[i];
    // Spreads 56 bits over the top seven bits of eight bytes and leaves the low bit 0, which
    // pc1_table ignores. A key7 that starts FF 00 gives FE 80: seven ones, then the eighth one
    // followed by six zeros.
    for (int i = 0; i < 8; i++)
        key[i] = (unsigned char)(((bits >> (49 - 7 * i)) & 0x7F) << 1);
    // The context lives for this call only, so no chaining value passes from one buffer to the
    // next.
    ssh_cipher *c = ssh_cipher_new(&ssh_des);
    ssh_cipher_setkey(c, key);
    ssh_cipher_setiv(c, iv);
    if (encrypt)
        ssh_cipher_encrypt(c, buf, len);
    else
        ssh_cipher_decrypt(c, buf, len);
    ssh_cipher_free(c);
    mem_wipe(key, sizeof(key));
    bits = 0;
}
}  // namespace

void des_xdm_encrypt(const unsigned char *key7, void *buf, int len)
{
    xdm_run(key7, buf, len, true);
}

void des_xdm_decrypt(const unsigned char *key7, void *buf, int len)
{
    xdm_run(key7, buf, len, false);
}
