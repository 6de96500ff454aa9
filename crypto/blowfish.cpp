// Blowfish for SSH-2 (CBC and SDCTR, big-endian halves) and SSH-1 (CBC, little-endian halves).
// Its S-boxes are key-dependent tables indexed by data, as the cipher is defined.
#include <cstring>
#include <iterator>

#include "crypto/blowfish_pi.h"
#include "crypto/cipher.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Key schedule and chaining state of one cipher instance. Callers hold a pointer to the embedded
// ciph member, and bf_ctx steps back from it to the whole object.
struct BlowfishContext {
    uint32_t S0[256], S1[256], S2[256], S3[256];
    uint32_t P[18];
    uint32_t iv0, iv1;  // chaining value or counter (high, low)
    ssh_cipher ciph;
};

BlowfishContext *bf_ctx(ssh_cipher *c)
{
    return reinterpret_cast<BlowfishContext *>(reinterpret_cast<char *>(c) -
                                               offsetof(BlowfishContext, ciph));
}

// Each byte of x, highest first, picks a word from its own box. Additions wrap modulo 2^32 and are
// mixed with XOR, so the order of the operations matters.
inline uint32_t bf_f(const BlowfishContext *ctx, uint32_t x)
{
    return ((ctx->S0[x >> 24] + ctx->S1[(x >> 16) & 0xFF]) ^ ctx->S2[(x >> 8) & 0xFF]) +
           ctx->S3[x & 0xFF];
}

// Runs the sixteen Feistel rounds two per pass, with l and r trading roles in the code instead of
// being swapped. The halves are stored crossed at the end, which lets bf_decrypt undo the work
// with the same structure.
void bf_encrypt(const BlowfishContext *ctx, uint32_t &xl, uint32_t &xr)
{
    uint32_t l = xl, r = xr;
    for (int i = 0; i < 16; i += 2) {
        l ^= ctx->P[i];
        r ^= bf_f(ctx, l);
        r ^= ctx->P[i + 1];
        l ^= bf_f(ctx, r);
    }
    l ^= ctx->P[16];
    r ^= ctx->P[17];
    xl = r;
    xr = l;
}

// The network of bf_encrypt with P read backwards: P[17] and P[16] in the first pass, P[3] and
// P[2] in the last, then P[1] and P[0] at the end.
void bf_decrypt(const BlowfishContext *ctx, uint32_t &xl, uint32_t &xr)
{
    uint32_t l = xl, r = xr;
    for (int i = 16; i > 0; i -= 2) {
        l ^= ctx->P[i + 1];
        r ^= bf_f(ctx, l);
        r ^= ctx->P[i];
        l ^= bf_f(ctx, r);
    }
    l ^= ctx->P[1];
    r ^= ctx->P[0];
    xl = r;
    xr = l;
}

// The load and store helpers have matching signatures so that either byte order can be a template
// argument of the CBC functions below.
inline uint32_t load_be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void store_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
inline uint32_t load_le32(const unsigned char *p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline void store_le32(unsigned char *p, uint32_t v)
{
    p[3] = (unsigned char)(v >> 24);
    p[2] = (unsigned char)(v >> 16);
    p[1] = (unsigned char)(v >> 8);
    p[0] = (unsigned char)v;
}

ssh_cipher *blowfish_new(const cipher_alg *alg)
{
    auto *ctx = static_cast<BlowfishContext *>(mem_alloc(1, sizeof(BlowfishContext)));
    std::memset(static_cast<void *>(ctx), 0, sizeof(*ctx));
    ctx->ciph.vt = alg;
    return &ctx->ciph;
}

void blowfish_free(ssh_cipher *c)
{
    mem_wipe_free(bf_ctx(c), sizeof(BlowfishContext));
}

// Builds P and the S-boxes: the fixed initial words are loaded, the key is XORed into P, then the
// cipher's own output replaces all 1042 words in turn. That takes 9 + 512 = 521 block encryptions.
// The IV is not touched.
void blowfish_setkey(ssh_cipher *c, const void *vkey)
{
    BlowfishContext *ctx = bf_ctx(c);
    const auto *key = static_cast<const unsigned char *>(vkey);
    // The key must hold padded_keybytes bytes of the algorithm entry in use: 32 for SSH-1 and CTR,
    // 16 for SSH-2 CBC.
    size_t len = c->vt->padded_keybytes;
    const uint32_t *pi = blowfish_pi_words;
    std::memcpy(ctx->P, pi, sizeof(ctx->P));
    std::memcpy(ctx->S0, pi + 18, sizeof(ctx->S0));
    std::memcpy(ctx->S1, pi + 18 + 256, sizeof(ctx->S1));
    std::memcpy(ctx->S2, pi + 18 + 512, sizeof(ctx->S2));
    std::memcpy(ctx->S3, pi + 18 + 768, sizeof(ctx->S3));
    size_t k = 0;
    for (int i = 0; i < 18; i++) {
        uint32_t w = 0;
        for (int j = 0; j < 4; j++) {
            w = (w << 8) | key[k];
            // P takes 72 key bytes, so the key repeats: a 16-byte key goes round four and a half
            // times, a 32-byte key two and a quarter times.
            k = (k + 1) % len;
        }
        ctx->P[i] ^= w;
    }
    // l and r carry over from one encryption to the next and on into the S-boxes, and each
    // encryption already uses the words replaced before it. The order of both loops is therefore
    // part of the algorithm.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        bf_encrypt(ctx, l, r);
        ctx->P[i] = l;
        ctx->P[i + 1] = r;
    }
    uint32_t *boxes[4] = {ctx->S0, ctx->S1, ctx->S2, ctx->S3};
    for (uint32_t *s : boxes)
        for (int i = 0; i < 256; i += 2) {
            bf_encrypt(ctx, l, r);
            s[i] = l;
            s[i + 1] = r;
        }
    l = r = 0;
}

void blowfish_setiv(ssh_cipher *c, const void *viv)
{
    const auto *iv = static_cast<const unsigned char *>(viv);
    bf_ctx(c)->iv0 = load_be32(iv);
    bf_ctx(c)->iv1 = load_be32(iv + 4);
}

// The IV is read in the same byte order as the SSH-1 data, because the two are XORed word by word.
void blowfish_ssh1_setiv(ssh_cipher *c, const void *viv)
{
    const auto *iv = static_cast<const unsigned char *>(viv);
    bf_ctx(c)->iv0 = load_le32(iv);
    bf_ctx(c)->iv1 = load_le32(iv + 4);
}

// Encrypts in place. iv0 and iv1 double as the working block: plaintext is XORed into the previous
// ciphertext and encrypted, and the result is both the output and the next chaining value.
template <uint32_t (*Load)(const unsigned char *), void (*Store)(unsigned char *, uint32_t)>
void bf_cbc_encrypt(ssh_cipher *c, void *vblk, int len)
{
    VT_ASSERT((len & 7) == 0);
    BlowfishContext *ctx = bf_ctx(c);
    auto *p = static_cast<unsigned char *>(vblk);
    uint32_t iv0 = ctx->iv0, iv1 = ctx->iv1;
    for (int off = 0; off < len; off += 8) {
        iv0 ^= Load(p + off);
        iv1 ^= Load(p + off + 4);
        bf_encrypt(ctx, iv0, iv1);
        Store(p + off, iv0);
        Store(p + off + 4, iv1);
    }
    // Keeping the last ciphertext block lets the next call continue the same chain.
    ctx->iv0 = iv0;
    ctx->iv1 = iv1;
}

template <uint32_t (*Load)(const unsigned char *), void (*Store)(unsigned char *, uint32_t)>
void bf_cbc_decrypt(ssh_cipher *c, void *vblk, int len)
{
    VT_ASSERT((len & 7) == 0);
    BlowfishContext *ctx = bf_ctx(c);
    auto *p = static_cast<unsigned char *>(vblk);
    uint32_t iv0 = ctx->iv0, iv1 = ctx->iv1;
    for (int off = 0; off < len; off += 8) {
        // The ciphertext is kept in c0 and c1 because the stores below overwrite it, while the
        // next block still needs it for chaining.
        uint32_t c0 = Load(p + off), c1 = Load(p + off + 4), x0 = c0, x1 = c1;
        bf_decrypt(ctx, x0, x1);
        Store(p + off, x0 ^ iv0);
        Store(p + off + 4, x1 ^ iv1);
        iv0 = c0;
        iv1 = c1;
    }
    ctx->iv0 = iv0;
    ctx->iv1 = iv1;
}

// XORs the data with encrypted counter values, so the same function decrypts. The counter carries
// on between calls, but unused key stream is not kept, so len must be a multiple of 8.
void blowfish_sdctr_encrypt(ssh_cipher *c, void *vblk, int len)
{
    VT_ASSERT((len & 7) == 0);
    BlowfishContext *ctx = bf_ctx(c);
    auto *p = static_cast<unsigned char *>(vblk);
    for (int off = 0; off < len; off += 8) {
        uint32_t k0 = ctx->iv0, k1 = ctx->iv1;
        bf_encrypt(ctx, k0, k1);
        store_be32(p + off, load_be32(p + off) ^ k0);
        store_be32(p + off + 4, load_be32(p + off + 4) ^ k1);
        // iv0 and iv1 form one 64-bit counter: 00000000 FFFFFFFF is followed by 00000001 00000000.
        if (++ctx->iv1 == 0)
            ctx->iv0++;
    }
}

const auto blowfish_cbc_encrypt = bf_cbc_encrypt<load_be32, store_be32>;
const auto blowfish_cbc_decrypt = bf_cbc_decrypt<load_be32, store_be32>;
const auto blowfish_ssh1_encrypt = bf_cbc_encrypt<load_le32, store_le32>;
const auto blowfish_ssh1_decrypt = bf_cbc_decrypt<load_le32, store_le32>;

// The number of entries must match the count in ssh2_blowfish below. The SSH-1 variant is left
// out, as it has no SSH-2 name.
const cipher_alg *const blowfish_list[2] = {&ssh_blowfish_ssh2_ctr, &ssh_blowfish_ssh2};

}  // namespace

const cipher_alg ssh_blowfish_ssh1 = {blowfish_new,          blowfish_free,
                                      blowfish_ssh1_setiv,   blowfish_setkey,
                                      blowfish_ssh1_encrypt, blowfish_ssh1_decrypt,
                                      nullptr,               nullptr,
                                      nullcipher_next_message, nullptr,
                                      8,                     128,
                                      32,                    CIPHER_FLAG_CBC,
                                      "Blowfish-256 CBC",    nullptr,
                                      nullptr};
const cipher_alg ssh_blowfish_ssh2_ctr = {blowfish_new,           blowfish_free,
                                          blowfish_setiv,         blowfish_setkey,
                                          blowfish_sdctr_encrypt, blowfish_sdctr_encrypt,
                                          nullptr,                nullptr,
                                          nullcipher_next_message, "blowfish-ctr",
                                          8,                      256,
                                          32,                     0,
                                          "Blowfish-256 SDCTR",   nullptr,
                                          nullptr};
const cipher_alg ssh_blowfish_ssh2 = {blowfish_new,         blowfish_free,
                                      blowfish_setiv,       blowfish_setkey,
                                      blowfish_cbc_encrypt, blowfish_cbc_decrypt,
                                      nullptr,              nullptr,
                                      nullcipher_next_message, "blowfish-cbc",
                                      8,                    128,
                                      16,                   CIPHER_FLAG_CBC,
                                      "Blowfish-128 CBC",   nullptr,
                                      nullptr};

const cipher_alg_list ssh2_blowfish = {2, blowfish_list};
