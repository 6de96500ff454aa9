// ChaCha20-Poly1305 as the SSH-2 cipher "chacha20-poly1305@openssh.com": the length is enciphered
// under the second half of the key, the payload under the first, and Poly1305 keyed per packet
// from block 0 of the payload key stream authenticates the whole encrypted packet.
#include "crypto/chacha20_poly1305.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "crypto/cipher.h"
#include "utils/memory.h"

namespace {

inline uint32_t rotl32(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t load_le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

inline uint64_t load_le64(const unsigned char *p)
{
    return uint64_t(load_le32(p)) | uint64_t(load_le32(p + 4)) << 32;
}

inline void store_le64(unsigned char *p, uint64_t v)
{
    store_le32(p, uint32_t(v));
    store_le32(p + 4, uint32_t(v >> 32));
}

#define QR(a, b, c, d)            \
    a += b, d = rotl32(d ^ a, 16); \
    c += d, b = rotl32(b ^ c, 12); \
    a += b, d = rotl32(d ^ a, 8);  \
    c += d, b = rotl32(b ^ c, 7)

constexpr uint64_t M44 = (uint64_t(1) << 44) - 1, M42 = (uint64_t(1) << 42) - 1;
using u128 = unsigned __int128;

void poly1305_block(Poly1305 *p, const unsigned char *m, uint64_t hibit)
{
    uint64_t r0 = p->r[0], r1 = p->r[1], r2 = p->r[2];
    uint64_t s1 = r1 * (5 << 2), s2 = r2 * (5 << 2);
    uint64_t t0 = load_le64(m), t1 = load_le64(m + 8);
    uint64_t h0 = p->h[0] + (t0 & M44);
    uint64_t h1 = p->h[1] + (((t0 >> 44) | (t1 << 20)) & M44);
    uint64_t h2 = p->h[2] + (((t1 >> 24) & M42) | hibit);
    u128 d0 = u128(h0) * r0 + u128(h1) * s2 + u128(h2) * s1;
    u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * s2;
    u128 d2 = u128(h0) * r2 + u128(h1) * r1 + u128(h2) * r0;
    uint64_t c = uint64_t(d0 >> 44);
    h0 = uint64_t(d0) & M44;
    d1 += c;
    c = uint64_t(d1 >> 44);
    h1 = uint64_t(d1) & M44;
    d2 += c;
    c = uint64_t(d2 >> 42);
    h2 = uint64_t(d2) & M42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= M44;
    h1 += c;
    p->h[0] = h0;
    p->h[1] = h1;
    p->h[2] = h2;
}

}  // namespace

void chacha20_key(ChaCha20 *c, const unsigned char *key)
{
    static const unsigned char sigma[] = "expand 32-byte k";
    for (int i = 0; i < 4; i++)
        c->state[i] = load_le32(sigma + 4 * i);
    for (int i = 0; i < 8; i++)
        c->state[4 + i] = load_le32(key + 4 * i);
    c->position = 64;
}

void chacha20_block(ChaCha20 *c)
{
    uint32_t x[16];
    std::memcpy(x, c->state, sizeof(x));
    for (int i = 0; i < 10; i++) {
        QR(x[0], x[4], x[8], x[12]);
        QR(x[1], x[5], x[9], x[13]);
        QR(x[2], x[6], x[10], x[14]);
        QR(x[3], x[7], x[11], x[15]);
        QR(x[0], x[5], x[10], x[15]);
        QR(x[1], x[6], x[11], x[12]);
        QR(x[2], x[7], x[8], x[13]);
        QR(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; i++)
        store_le32(c->block + 4 * i, x[i] + c->state[i]);
    mem_wipe(x, sizeof(x));
    if (++c->state[12] == 0)
        c->state[13]++;
    c->position = 0;
}

#if defined(__x86_64__)
namespace {

inline __m128i rotl_v(__m128i x, int n)
{
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

#define QRV(a, b, c, d)                                      \
    a = _mm_add_epi32(a, b), d = rotl_v(_mm_xor_si128(d, a), 16); \
    c = _mm_add_epi32(c, d), b = rotl_v(_mm_xor_si128(b, c), 12); \
    a = _mm_add_epi32(a, b), d = rotl_v(_mm_xor_si128(d, a), 8);  \
    c = _mm_add_epi32(c, d), b = rotl_v(_mm_xor_si128(b, c), 7)

// Four blocks at once (SSE2, lane j = block j), XORed straight into 256 bytes of data; the
// counter advances by four. Same key stream as four calls of chacha20_block.
void chacha20_xor4(ChaCha20 *c, unsigned char *data)
{
    __m128i in[16], x[16];
    uint32_t lo[4], hi[4];
    for (int j = 0; j < 4; j++) {
        uint64_t ctr = (uint64_t(c->state[13]) << 32 | c->state[12]) + uint64_t(j);
        lo[j] = uint32_t(ctr);
        hi[j] = uint32_t(ctr >> 32);
    }
    for (int i = 0; i < 16; i++)
        in[i] = _mm_set1_epi32(int(c->state[i]));
    in[12] = _mm_set_epi32(int(lo[3]), int(lo[2]), int(lo[1]), int(lo[0]));
    in[13] = _mm_set_epi32(int(hi[3]), int(hi[2]), int(hi[1]), int(hi[0]));
    for (int i = 0; i < 16; i++)
        x[i] = in[i];
    for (int r = 0; r < 10; r++) {
        QRV(x[0], x[4], x[8], x[12]);
        QRV(x[1], x[5], x[9], x[13]);
        QRV(x[2], x[6], x[10], x[14]);
        QRV(x[3], x[7], x[11], x[15]);
        QRV(x[0], x[5], x[10], x[15]);
        QRV(x[1], x[6], x[11], x[12]);
        QRV(x[2], x[7], x[8], x[13]);
        QRV(x[3], x[4], x[9], x[14]);
    }
    // Transpose 4x4 groups of words so that each vector holds 16 bytes of one block.
    for (int g = 0; g < 16; g += 4) {
        __m128i a = _mm_add_epi32(x[g], in[g]), b = _mm_add_epi32(x[g + 1], in[g + 1]);
        __m128i cc = _mm_add_epi32(x[g + 2], in[g + 2]), d = _mm_add_epi32(x[g + 3], in[g + 3]);
        __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
        __m128i t2 = _mm_unpacklo_epi32(cc, d), t3 = _mm_unpackhi_epi32(cc, d);
        __m128i blk[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2),
                          _mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3)};
        for (int j = 0; j < 4; j++) {
            auto *p = reinterpret_cast<__m128i *>(data + 64 * j + 4 * g);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), blk[j]));
        }
    }
    for (int i = 0; i < 16; i++)
        x[i] = _mm_setzero_si128();
    uint64_t next = (uint64_t(c->state[13]) << 32 | c->state[12]) + 4;
    c->state[12] = uint32_t(next);
    c->state[13] = uint32_t(next >> 32);
}

}  // namespace
#endif

void chacha20_xor(ChaCha20 *c, unsigned char *data, size_t len)
{
#if defined(__x86_64__)
    if (c->position == 64) {
        for (; len >= 256; data += 256, len -= 256)
            chacha20_xor4(c, data);
    }
#endif
    while (len) {
        if (c->position == 64)
            chacha20_block(c);
        size_t n = 64 - c->position < len ? 64 - c->position : len;
        mem_xor(data, data, c->block + c->position, n);
        c->position += unsigned(n);
        data += n;
        len -= n;
    }
}

void poly1305_init(Poly1305 *p, const unsigned char *key)
{
    uint64_t t0 = load_le64(key), t1 = load_le64(key + 8);
    p->r[0] = t0 & 0xffc0fffffffULL;
    p->r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
    p->r[2] = (t1 >> 24) & 0x00ffffffc0fULL;
    p->h[0] = p->h[1] = p->h[2] = 0;
    std::memcpy(p->s, key + 16, 16);
    p->buflen = 0;
}

void poly1305_feed(Poly1305 *p, const unsigned char *data, size_t len)
{
    const uint64_t hibit = uint64_t(1) << 40;
    if (!len)
        return;
    if (p->buflen) {
        size_t n = 16 - p->buflen < len ? 16 - p->buflen : len;
        std::memcpy(p->buf + p->buflen, data, n);
        p->buflen += unsigned(n);
        data += n;
        len -= n;
        if (p->buflen < 16)
            return;
        poly1305_block(p, p->buf, hibit);
        p->buflen = 0;
    }
    for (; len >= 16; data += 16, len -= 16)
        poly1305_block(p, data, hibit);
    std::memcpy(p->buf, data, len);
    p->buflen = unsigned(len);
}

void poly1305_finish(Poly1305 *p, unsigned char *out)
{
    if (p->buflen) {
        p->buf[p->buflen] = 1;
        std::memset(p->buf + p->buflen + 1, 0, 15 - p->buflen);
        poly1305_block(p, p->buf, 0);
        p->buflen = 0;
    }
    uint64_t h0 = p->h[0], h1 = p->h[1], h2 = p->h[2], c;
    c = h1 >> 44, h1 &= M44, h2 += c;
    c = h2 >> 42, h2 &= M42, h0 += c * 5;
    c = h0 >> 44, h0 &= M44, h1 += c;
    c = h1 >> 44, h1 &= M44, h2 += c;
    c = h2 >> 42, h2 &= M42, h0 += c * 5;
    c = h0 >> 44, h0 &= M44, h1 += c;
    // h - p, kept when it does not go negative.
    uint64_t g0 = h0 + 5;
    c = g0 >> 44, g0 &= M44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44, g1 &= M44;
    uint64_t g2 = h2 + c - (uint64_t(1) << 42);
    uint64_t keep_g = (g2 >> 63) - 1;  // all ones when no borrow
    h0 = (h0 & ~keep_g) | (g0 & keep_g);
    h1 = (h1 & ~keep_g) | (g1 & keep_g);
    h2 = (h2 & ~keep_g) | (g2 & keep_g);
    uint64_t t0 = load_le64(p->s), t1 = load_le64(p->s + 8);
    h0 += t0 & M44;
    c = h0 >> 44, h0 &= M44;
    h1 += (((t0 >> 44) | (t1 << 20)) & M44) + c;
    c = h1 >> 44, h1 &= M44;
    h2 += ((t1 >> 24) & M42) + c;
    h2 &= M42;
    store_le64(out, h0 | (h1 << 44));
    store_le64(out + 8, (h1 >> 20) | (h2 << 24));
    mem_wipe(p, sizeof(*p));
}

namespace {

struct ChaCha20Poly1305 {
    ChaCha20 a_cipher;  // the length, under key bytes 32-63
    ChaCha20 b_cipher;  // the payload and the Poly1305 key, under bytes 0-31
    unsigned mac_initialised;  // sequence-number bytes taken, 0-4; 5 once keyed
    unsigned char mac_iv[8];
    Poly1305 mac;
    ByteSink sink;
    ssh_cipher ciph;
    ssh_mac mac_if;
    bool cipher_alive, mac_alive;
};

ChaCha20Poly1305 *from_cipher(ssh_cipher *c)
{
    return reinterpret_cast<ChaCha20Poly1305 *>(reinterpret_cast<char *>(c) -
                                                offsetof(ChaCha20Poly1305, ciph));
}

ChaCha20Poly1305 *from_mac(ssh_mac *m)
{
    return reinterpret_cast<ChaCha20Poly1305 *>(reinterpret_cast<char *>(m) -
                                                offsetof(ChaCha20Poly1305, mac_if));
}

void release(ChaCha20Poly1305 *ctx)
{
    mem_wipe_free(ctx, sizeof(*ctx));
}

void set_nonce(ChaCha20 *c, uint32_t counter, uint32_t seq)
{
    c->state[12] = counter;
    c->state[13] = 0;
    c->state[14] = 0;
    c->state[15] = __builtin_bswap32(seq);
    c->position = 64;
}

void chacha20_poly1305_mac_write(ByteSink *bs, const void *vdata, size_t len)
{
    ChaCha20Poly1305 *ctx = SINK_OWNER(ChaCha20Poly1305, bs);
    const auto *p = static_cast<const unsigned char *>(vdata);
    while (ctx->mac_initialised < 4 && len) {
        ctx->mac_iv[4 + ctx->mac_initialised++] = *p++;
        len--;
    }
    if (ctx->mac_initialised == 4) {
        uint32_t seq = uint32_t(ctx->mac_iv[4]) << 24 | uint32_t(ctx->mac_iv[5]) << 16 |
                       uint32_t(ctx->mac_iv[6]) << 8 | ctx->mac_iv[7];
        set_nonce(&ctx->b_cipher, 0, seq);
        chacha20_block(&ctx->b_cipher);
        unsigned char key[32];
        std::memcpy(key, ctx->b_cipher.block, 32);
        poly1305_init(&ctx->mac, key);
        mem_wipe(key, sizeof(key));
        ctx->b_cipher.position = 64;  // bytes 32-63 of block 0 are never used
        ctx->mac_initialised = 5;
    }
    if (ctx->mac_initialised == 5 && len)
        poly1305_feed(&ctx->mac, p, len);
}

ssh_cipher *chacha20_poly1305_new(const cipher_alg *alg)
{
    auto *ctx = static_cast<ChaCha20Poly1305 *>(mem_alloc(1, sizeof(ChaCha20Poly1305)));
    std::memset(static_cast<void *>(ctx), 0, sizeof(*ctx));
    ctx->sink.write = chacha20_poly1305_mac_write;
    ctx->sink.writefmtv = nullptr;
    ctx->ciph.vt = alg;
    ctx->cipher_alive = true;
    ctx->mac_alive = false;
    return &ctx->ciph;
}

void chacha20_poly1305_free(ssh_cipher *c)
{
    ChaCha20Poly1305 *ctx = from_cipher(c);
    ctx->cipher_alive = false;
    if (!ctx->mac_alive)
        release(ctx);
}

void chacha20_poly1305_setkey(ssh_cipher *c, const void *vkey)
{
    ChaCha20Poly1305 *ctx = from_cipher(c);
    const auto *key = static_cast<const unsigned char *>(vkey);
    chacha20_key(&ctx->a_cipher, key + 32);
    chacha20_key(&ctx->b_cipher, key);
}

void chacha20_poly1305_encrypt_length(ssh_cipher *c, void *blk, int len, uint32_t seq)
{
    ChaCha20Poly1305 *ctx = from_cipher(c);
    set_nonce(&ctx->a_cipher, 0, seq);
    set_nonce(&ctx->b_cipher, 1, seq);
    if (len > 0)
        chacha20_xor(&ctx->a_cipher, static_cast<unsigned char *>(blk), size_t(len));
}

void chacha20_poly1305_encrypt(ssh_cipher *c, void *blk, int len)
{
    if (len > 0)
        chacha20_xor(&from_cipher(c)->b_cipher, static_cast<unsigned char *>(blk), size_t(len));
}

ssh_mac *poly1305_new(const mac_alg *alg, ssh_cipher *cipher)
{
    ChaCha20Poly1305 *ctx = from_cipher(cipher);
    ctx->mac_if.vt = alg;
    ctx->mac_if.sink = &ctx->sink;
    ctx->mac_alive = true;
    return &ctx->mac_if;
}

void poly1305_free(ssh_mac *m)
{
    ChaCha20Poly1305 *ctx = from_mac(m);
    ctx->mac_alive = false;
    if (!ctx->cipher_alive)
        release(ctx);
}

void poly1305_setkey(ssh_mac *, ptrlen) {}

void poly1305_start(ssh_mac *m)
{
    ChaCha20Poly1305 *ctx = from_mac(m);
    ctx->mac_initialised = 0;
    std::memset(ctx->mac_iv, 0, sizeof(ctx->mac_iv));
    std::memset(ctx->mac.s, 0, sizeof(ctx->mac.s));
    ctx->mac.h[0] = ctx->mac.h[1] = ctx->mac.h[2] = 0;
    ctx->mac.buflen = 0;
}

void poly1305_genresult(ssh_mac *m, unsigned char *out)
{
    poly1305_finish(&from_mac(m)->mac, out);
}

const char *poly1305_text_name(ssh_mac *)
{
    return "Poly1305";
}

}  // namespace

const mac_alg ssh2_poly1305 = {poly1305_new,       poly1305_free,     poly1305_setkey,
                               poly1305_start,     poly1305_genresult, nullmac_next_message,
                               poly1305_text_name, "", "", 16, 0, nullptr};

const cipher_alg ssh2_chacha20_poly1305 = {chacha20_poly1305_new,
                                           chacha20_poly1305_free,
                                           nullcipher_setiv,
                                           chacha20_poly1305_setkey,
                                           chacha20_poly1305_encrypt,
                                           chacha20_poly1305_encrypt,
                                           chacha20_poly1305_encrypt_length,
                                           chacha20_poly1305_encrypt_length,
                                           nullcipher_next_message,
                                           "chacha20-poly1305@openssh.com",
                                           1,
                                           512,
                                           64,
                                           CIPHER_FLAG_SEPARATE_LENGTH,
                                           "ChaCha20",
                                           &ssh2_poly1305,
                                           nullptr};

namespace {
const cipher_alg *const ccp_list[] = {&ssh2_chacha20_poly1305};
}
const cipher_alg_list ssh2_ccp = {1, ccp_list};
