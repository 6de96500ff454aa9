// The Keccak sponge (FIPS 202): SHA-3 and fixed-length SHAKE256 behind the hash interface, and
// SHAKE128/SHAKE256 extendable-output streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"

struct KeccakState {
    uint64_t lanes[25];  // lane x + 5y
    unsigned char block[200];
    size_t used;
    unsigned char padbyte;  // 0x06 SHA-3, 0x1F SHAKE
    size_t bytes_wanted;    // the rate in bytes
    size_t digest_len;      // 0 for a stream
};

void keccak_init(KeccakState *s, unsigned hashbits, unsigned capacity, unsigned char padbyte);
void keccak_absorb(KeccakState *s, const void *data, size_t len);
// Pads and finishes; writes digest_len bytes when out is not null.
void keccak_output(KeccakState *s, unsigned char *out);
void keccak_f1600(uint64_t lanes[25]);

ssh_hash *sha3_new(const hash_alg *alg);

struct ShakeStream;
ShakeStream *shake128_stream_new(ptrlen input);
ShakeStream *shake256_stream_new(ptrlen input);
void shake_stream_read(ShakeStream *st, void *out, size_t n);
void shake_stream_free(ShakeStream *st);
