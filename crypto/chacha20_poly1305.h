// ChaCha20 (64-bit counter, 64-bit nonce) and Poly1305, the parts of the SSH-2 cipher
// "chacha20-poly1305@openssh.com".
#pragma once

#include <cstddef>
#include <cstdint>

struct ChaCha20 {
    uint32_t state[16];  // constant, key, counter (words 12-13), nonce (words 14-15)
    unsigned char block[64];
    unsigned position;  // 64: block used up
};

void chacha20_key(ChaCha20 *c, const unsigned char *key32);
void chacha20_block(ChaCha20 *c);
void chacha20_xor(ChaCha20 *c, unsigned char *data, size_t len);

struct Poly1305 {
    uint64_t r[3];  // r in two 64-bit words, then r[1] * 5 / 4
    uint64_t h[3];  // 64-, 64- and a few bits
    unsigned char s[16];
    unsigned char buf[16];
    unsigned buflen;
};

// Key: r (clamped here) then s.
void poly1305_init(Poly1305 *p, const unsigned char *key32);
void poly1305_feed(Poly1305 *p, const unsigned char *data, size_t len);
void poly1305_finish(Poly1305 *p, unsigned char *out16);
