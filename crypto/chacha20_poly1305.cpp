// ChaCha20-Poly1305 as the SSH-2 cipher "chacha20-poly1305@openssh.com": the length is enciphered
// under the second half of the key, the payload under the first, and Poly1305 keyed per packet
// from block 0 of the payload key stream authenticates the whole encrypted packet.
#include "crypto/chacha20_poly1305.h"

#include <cstring>

#include "crypto/cipher.h"
#include "utils/memory.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// n must be 1 to 31; with 0 the right shift would be by 32, which is undefined for a 32-bit value.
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

// One quarter round on four state words. It expands to several statements and evaluates its
// arguments repeatedly, so use it with plain lvalues inside a braced body.
#define QR(a, b, c, d)            \
    a += b, d = rotl32(d ^ a, 16); \
    c += d, b = rotl32(b ^ c, 12); \
    a += b, d = rotl32(d ^ a, 8);  \
    c += d, b = rotl32(b ^ c, 7)

using u128 = unsigned __int128;

// The full product of two words. GCC sends the halves of a 128-bit product through the stack,
// which lengthens the multiplication chain, so x86-64 names the instruction itself.
inline void mul64(uint64_t a, uint64_t b, uint64_t &lo, uint64_t &hi)
{
#if defined(__x86_64__)
    // mulq multiplies rax, which is tied to a, by b and leaves the product in rdx:rax.
    __asm__("mulq %3" : "=a"(lo), "=d"(hi) : "0"(a), "rm"(b) : "cc");
#else
    u128 p = u128(a) * b;
    lo = uint64_t(p);
    hi = uint64_t(p >> 64);
#endif
}

// a + b + carry, carry out in carry: add-with-carry chains, which the compiler does not make
// well from 128-bit sums.
inline uint64_t addc(uint64_t a, uint64_t b, unsigned char &carry)
{
#if defined(__x86_64__)
    unsigned long long r;
    carry = _addcarry_u64(carry, a, b, &r);
    return r;
#else
    uint64_t r = a + carry;
    // At most one of the two additions can wrap, so the OR below gives the whole carry.
    unsigned char c = r < carry;
    r += b;
    carry = c | (r < b);
    return r;
#endif
}

// h = (h + m + hibit * 2^128) * r mod 2^130 - 5, partly reduced, for each 16-byte block of m.
// h is h0 + h1 2^64 + h2 2^128 with h2 at most 4 between blocks; r is r0 + r1 2^64 with r1 a
// multiple of 4, so that r1 2^128 = (r1 / 4) 2^130, which is 5 (r1 / 4) = s1 mod p.
void poly1305_blocks(Poly1305 *p, const unsigned char *m, size_t blocks, uint64_t hibit)
{
    const uint64_t r0 = p->r[0], r1 = p->r[1], s1 = p->r[2];
    uint64_t h0 = p->h[0], h1 = p->h[1], h2 = p->h[2];
    for (; blocks; blocks--, m += 16) {
        unsigned char c = 0;
        // Adds the block as a little-endian number, with hibit landing at 2^128. hibit is 1 for
        // whole blocks and 0 for a padded last one, whose marker bit is already in the buffer.
        h0 = addc(h0, load_le64(m), c);
        h1 = addc(h1, load_le64(m + 8), c);
        h2 = addc(h2, hibit, c);
        // d0 + d1 2^64 + d2 2^128 = h r, the parts at 2^128 and 2^192 of h1 r1 and h2 r1
        // folded down by s1.
        uint64_t d0, d0h, d1, d1h, t, th;
        mul64(h0, r0, d0, d0h);
        mul64(h1, s1, t, th);
        // Each chain starts with a clear carry, or a bit left by an earlier sum would be added in.
        c = 0;
        d0 = addc(d0, t, c);
        d0h = addc(d0h, th, c);
        // h2 r1 belongs at 2^192, so folding brings it down to 2^64, beside the high half of d0.
        // h2 is so small that plain 64-bit products suffice here and for d2.
        uint64_t x = d0h + h2 * s1;  // both below 2^63
        uint64_t d2 = h2 * r0;
        mul64(h0, r1, d1, d1h);
        mul64(h1, r0, t, th);
        c = 0;
        d1 = addc(d1, t, c);
        d1h = addc(d1h, th, c);
        c = 0;
        d1 = addc(d1, x, c);
        d1h = addc(d1h, 0, c);
        d2 += d1h;
        // Bits 130 and up come back in times 5.
        c = 0;
        // With q = d2 >> 2, the sum q + 4q is 5q without a multiplication. For d2 = 11, q is 2, so
        // 2 + 8 = 10 goes in at the bottom and the low bits, 3, stay in h2.
        h0 = addc(d0, (d2 >> 2) + (d2 & ~uint64_t(3)), c);
        h1 = addc(d1, 0, c);
        h2 = (d2 & 3) + c;
    }
    p->h[0] = h0;
    p->h[1] = h1;
    p->h[2] = h2;
}

}  // namespace

// Loads the constants and the key but leaves words 12 to 15, the counter and nonce, to set_nonce.
// A position of 64 means that block holds no unused key stream.
void chacha20_key(ChaCha20 *c, const unsigned char *key)
{
    static const unsigned char sigma[] = "expand 32-byte k";
    for (int i = 0; i < 4; i++)
        c->state[i] = load_le32(sigma + 4 * i);
    for (int i = 0; i < 8; i++)
        c->state[4 + i] = load_le32(key + 4 * i);
    c->position = 64;
}

// Puts the next 64 bytes of key stream in block and steps the counter. Each of the ten passes does
// four column and four diagonal quarter rounds, which makes twenty rounds.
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
    // The rounds alone can be run backwards; adding the starting state is what stops key stream
    // from leading back to the key.
    for (int i = 0; i < 16; i++)
        store_le32(c->block + 4 * i, x[i] + c->state[i]);
    mem_wipe(x, sizeof(x));
    // The block counter is 64 bits wide, in words 12 and 13, so the nonce has only words 14 and
    // 15.
    if (++c->state[12] == 0)
        c->state[13]++;
    c->position = 0;
}

namespace {

const ImplProbe chacha20_ssse3_probe = {cpu_has_ssse3, &chacha20_ssse3_probe_cache};
const ImplProbe chacha20_sse2_probe = {chacha20_sse2_available, &chacha20_sse2_probe_cache};

}  // namespace

// XORs key stream into data in place, which both enciphers and deciphers. A stream may be split
// anywhere between calls, as position remembers how much of block is used. Given 1000 bytes and no
// leftover, a vector version takes 3 chunks, 768 bytes; the loop then uses three blocks and 40
// bytes of a fourth.
void chacha20_xor(ChaCha20 *c, unsigned char *data, size_t len)
{
    // A chunk is four whole blocks, so this path may start only when no buffered key stream is
    // left. The chunk functions have to leave the counter past the blocks they used, because the
    // loop below goes on from it.
    if (c->position == 64 && len >= 256) {
        size_t chunks = len / 256;
        if (probe_cache_check(&chacha20_ssse3_probe))
            chacha20_ssse3_chunks(c, data, chunks);
        else if (probe_cache_check(&chacha20_sse2_probe))
            chacha20_sse2_chunks(c, data, chunks);
        else
            chunks = 0;
        data += chunks * 256;
        len -= chunks * 256;
    }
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
    // The masks clamp r as Poly1305 requires. This bounds the products in poly1305_blocks and
    // makes r[1] a multiple of 4, so the shift for r[2] is exact: 8 would give 8 + 2 = 10.
    p->r[0] = load_le64(key) & 0x0ffffffc0fffffffULL;
    p->r[1] = load_le64(key + 8) & 0x0ffffffc0ffffffcULL;
    p->r[2] = p->r[1] + (p->r[1] >> 2);
    p->h[0] = p->h[1] = p->h[2] = 0;
    std::memcpy(p->s, key + 16, 16);
    p->buflen = 0;
}

// Hands whole blocks straight to poly1305_blocks and keeps the remainder, 0 to 15 bytes, in buf.
// With 10 bytes buffered, 30 new ones give 6 to complete the buffer, 16 as a direct block and 8 to
// keep.
void poly1305_feed(Poly1305 *p, const unsigned char *data, size_t len)
{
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
        poly1305_blocks(p, p->buf, 1, 1);
        p->buflen = 0;
    }
    poly1305_blocks(p, data, len / 16, 1);
    data += len & ~size_t(15);
    len &= 15;
    std::memcpy(p->buf, data, len);
    p->buflen = unsigned(len);
}

// Pads what is left, reduces h fully, adds s and writes the 16-byte tag. The whole state is wiped,
// so poly1305_init must run before the object is used again.
void poly1305_finish(Poly1305 *p, unsigned char *out)
{
    if (p->buflen) {
        // A 1 byte right after the data marks where the message ends: with 5 bytes left, buf[5] is
        // 1 and ten zeros follow. The marker replaces the bit at 2^128, hence the hibit of 0.
        p->buf[p->buflen] = 1;
        std::memset(p->buf + p->buflen + 1, 0, 15 - p->buflen);
        poly1305_blocks(p, p->buf, 1, 0);
        p->buflen = 0;
    }
    // h is below 5 * 2^128 < 2p: h - p = h + 5 - 2^130 is the result when it does not go
    // negative. Only the low 128 bits are wanted.
    uint64_t h0 = p->h[0], h1 = p->h[1], h2 = p->h[2];
    u128 t = u128(h0) + 5;
    uint64_t g0 = uint64_t(t);
    t = u128(h1) + uint64_t(t >> 64);
    uint64_t g1 = uint64_t(t);
    uint64_t g2 = h2 + uint64_t(t >> 64);
    // g2 is 4 or more just when h + 5 reaches 2^130; the shift then gives 1 and the negation all
    // ones. The mask picks g or h without a branch on secret data.
    uint64_t keep_g = uint64_t(0) - (g2 >> 2);  // all ones when h >= p
    h0 = (h0 & ~keep_g) | (g0 & keep_g);
    h1 = (h1 & ~keep_g) | (g1 & keep_g);
    // The addition of s is modulo 2^128, so the carry out of the high word is dropped.
    t = u128(h0) + load_le64(p->s);
    store_le64(out, uint64_t(t));
    store_le64(out + 8, h1 + load_le64(p->s + 8) + uint64_t(t >> 64));
    mem_wipe(p, sizeof(*p));
}

namespace {

// One allocation serving as both the cipher and its MAC, because the MAC key comes from the
// cipher's key stream. The two alive flags track which interfaces are still held; whichever is
// freed last releases the memory.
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

// Starts a packet's key stream at the given block. The nonce is the sequence number as 8
// big-endian bytes, while state words are little-endian, hence the swap: sequence number 1 gives
// 0x01000000 in word 15. Any leftover key stream is discarded.
void set_nonce(ChaCha20 *c, uint32_t counter, uint32_t seq)
{
    c->state[12] = counter;
    c->state[13] = 0;
    c->state[14] = 0;
    c->state[15] = __builtin_bswap32(seq);
    c->position = 64;
}

// The first four bytes after a start must be the big-endian sequence number, which may arrive in
// pieces. They select the nonce and are not authenticated as data; what follows them goes to
// Poly1305.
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
        // This rewinds the payload cipher to block 0, and making that block moves its counter to
        // 1, where the payload begins. Keying the MAC midway through a payload would therefore
        // restart its key stream.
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

// Wipes and frees the object only if no MAC is alive; otherwise poly1305_free does so later.
void chacha20_poly1305_free(ssh_cipher *c)
{
    ChaCha20Poly1305 *ctx = from_cipher(c);
    ctx->cipher_alive = false;
    if (!ctx->mac_alive)
        release(ctx);
}

// The key is 64 bytes. Nonces are set per packet, so encrypt_length must run before any payload is
// processed.
void chacha20_poly1305_setkey(ssh_cipher *c, const void *vkey)
{
    ChaCha20Poly1305 *ctx = from_cipher(c);
    const auto *key = static_cast<const unsigned char *>(vkey);
    chacha20_key(&ctx->a_cipher, key + 32);
    chacha20_key(&ctx->b_cipher, key);
}

// Begins a packet in either direction. Besides enciphering the length, it sets the payload cipher
// to block 1, block 0 being kept for the Poly1305 key, so it must come before the payload and be
// given the packet's own sequence number.
void chacha20_poly1305_encrypt_length(ssh_cipher *c, void *blk, int len, uint32_t seq)
{
    ChaCha20Poly1305 *ctx = from_cipher(c);
    set_nonce(&ctx->a_cipher, 0, seq);
    set_nonce(&ctx->b_cipher, 1, seq);
    if (len > 0)
        chacha20_xor(&ctx->a_cipher, static_cast<unsigned char *>(blk), size_t(len));
}

// Successive calls within one packet continue the same key stream, so the payload may come in
// pieces of any size.
void chacha20_poly1305_encrypt(ssh_cipher *c, void *blk, int len)
{
    if (len > 0)
        chacha20_xor(&from_cipher(c)->b_cipher, static_cast<unsigned char *>(blk), size_t(len));
}

// Allocates nothing: the MAC returned lives inside the cipher's object. cipher must therefore come
// from chacha20_poly1305_new.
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

// Does nothing, as the key is derived afresh for each packet in chacha20_poly1305_mac_write.
void poly1305_setkey(ssh_mac *, ptrlen) {}

// Must run before each packet: it resets mac_initialised, so that the next four bytes are taken as
// a sequence number and a new key is made. r needs no clearing, since poly1305_init overwrites it.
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

// Both directions share their functions because XOR with the key stream is its own inverse. The IV
// setter is the null one, since the nonce comes from the sequence number, and the entry points to
// the MAC that has to go with it.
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
