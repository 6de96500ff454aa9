/*
 * Computes unkeyed BLAKE2b digests of up to 64 bytes behind the generic ssh_hash interface. Input
 * arrives through the object's ByteSink, is gathered into 128-byte blocks and compressed into h;
 * the digest call then pads and compresses the last block. The output length is fixed at
 * allocation and mixed into the state by reset, so an object from blake2b_new_len must be reset
 * before input. A digest uses up the state, so another reset is needed before the next message.
 */
#include "crypto/blake2b.h"

#include <cstring>

#include "crypto/block_hash.h"
#include "utils/fatal.h"

namespace {

const uint64_t blake2b_iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Row r is the order in which round r takes the message words. Rows 10 and 11 repeat rows 0 and 1,
// as there are twelve rounds but ten permutations.
const unsigned char blake2b_sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

struct Blake2b {
    uint64_t h[8];
    size_t hashlen;
    unsigned char block[128];
    size_t used;
    uint64_t t_lo, t_hi;
    ByteSink sink;
    ssh_hash hash;
};

inline void g_mix(uint64_t *v, int a, int b, int c, int d, uint64_t x, uint64_t y)
{
    v[a] = v[a] + v[b] + x;
    v[d] = ror64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = ror64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = ror64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = ror64(v[b] ^ v[c], 63);
}

void blake2b_compress(Blake2b *s, bool final)
{
    uint64_t m[16], v[16];
    for (int i = 0; i < 16; i++)
        m[i] = load_le64(s->block + 8 * i);
    for (int i = 0; i < 8; i++) {
        v[i] = s->h[i];
        v[i + 8] = blake2b_iv[i];
    }
    v[12] ^= s->t_lo;
    v[13] ^= s->t_hi;
    // Inverting v[14] marks the last block, so it hashes differently from the same block with more
    // input after it.
    if (final)
        v[14] = ~v[14];
    for (int r = 0; r < 12; r++) {
        const unsigned char *sg = blake2b_sigma[r];
        g_mix(v, 0, 4, 8, 12, m[sg[0]], m[sg[1]]);
        g_mix(v, 1, 5, 9, 13, m[sg[2]], m[sg[3]]);
        g_mix(v, 2, 6, 10, 14, m[sg[4]], m[sg[5]]);
        g_mix(v, 3, 7, 11, 15, m[sg[6]], m[sg[7]]);
        g_mix(v, 0, 5, 10, 15, m[sg[8]], m[sg[9]]);
        g_mix(v, 1, 6, 11, 12, m[sg[10]], m[sg[11]]);
        g_mix(v, 2, 7, 8, 13, m[sg[12]], m[sg[13]]);
        g_mix(v, 3, 4, 9, 14, m[sg[14]], m[sg[15]]);
    }
    for (int i = 0; i < 8; i++)
        s->h[i] ^= v[i] ^ v[i + 8];
    mem_wipe(m, sizeof(m));
    mem_wipe(v, sizeof(v));
}

void blake2b_write(ByteSink *bs, const void *vdata, size_t len)
{
    Blake2b *s = SINK_OWNER(Blake2b, bs);
    const unsigned char *data = static_cast<const unsigned char *>(vdata);
    while (len > 0) {
        // A full block is compressed only once more input turns up, since the last block must go
        // through with the final flag. Exactly 128 bytes stay buffered until the digest; a 129th
        // forces the compression.
        if (s->used == 128) {
            blake2b_compress(s, false);
            s->used = 0;
        }
        size_t n = 128 - s->used;
        if (n > len)
            n = len;
        std::memcpy(s->block + s->used, data, n);
        s->used += n;
        data += n;
        len -= n;
        s->t_lo += n;
        // After the addition t_lo is below n just when it wrapped, which is the carry.
        s->t_hi += (s->t_lo < n);
    }
}

ssh_hash *blake2b_new(const hash_alg *alg)
{
    return blake2b_new_len(alg->hlen);
}

void blake2b_reset(ssh_hash *h)
{
    Blake2b *s = hash_container<Blake2b>(h);
    std::memcpy(s->h, blake2b_iv, sizeof(s->h));
    // Digest length, key length 0, fanout 1 and depth 1 packed in one word: 0x01010040 for 64
    // bytes. hashlen must therefore be set before the reset.
    s->h[0] ^= 0x01010000 ^ s->hashlen;
    s->t_lo = s->t_hi = 0;
    s->used = 0;
}

// The sink and hash members of dst are left alone, since its links point into dst itself.
void blake2b_copyfrom(ssh_hash *dst, ssh_hash *src)
{
    Blake2b *d = hash_container<Blake2b>(dst);
    Blake2b *s = hash_container<Blake2b>(src);
    std::memcpy(d->h, s->h, sizeof(d->h));
    d->hashlen = s->hashlen;
    std::memcpy(d->block, s->block, sizeof(d->block));
    d->used = s->used;
    d->t_lo = s->t_lo;
    d->t_hi = s->t_hi;
}

void blake2b_digest(ssh_hash *h, unsigned char *out)
{
    Blake2b *s = hash_container<Blake2b>(h);
    // With used at 128 the padding is empty; with no input at all, a zero block is compressed
    // under a count of 0.
    std::memset(s->block + s->used, 0, 128 - s->used);
    blake2b_compress(s, true);
    unsigned char hbytes[64];
    for (int i = 0; i < 8; i++)
        store_le64(hbytes + 8 * i, s->h[i]);
    std::memcpy(out, hbytes, s->hashlen);
    mem_wipe(hbytes, sizeof(hbytes));
    mem_wipe(s->block, sizeof(s->block));
}

void blake2b_free(ssh_hash *h)
{
    block_hash_free<Blake2b>(h);
}

}  // namespace

const hash_alg ssh_blake2b = {
    blake2b_new, blake2b_reset, blake2b_copyfrom, blake2b_digest, blake2b_free, 64, 128,
    "BLAKE2b-64", nullptr, "BLAKE2b-64", nullptr,
};

ssh_hash *blake2b_new_len(size_t hashlen)
{
    // The digest copies hashlen bytes out of a 64-byte buffer, so a larger value would read past
    // it.
    VT_ASSERT(hashlen <= ssh_blake2b.hlen);
    Blake2b *s = block_hash_alloc<Blake2b>(&ssh_blake2b, blake2b_write);
    s->hashlen = hashlen;
    return &s->hash;
}

ssh_hash *blake2b_new_general(size_t hashlen)
{
    ssh_hash *h = blake2b_new_len(hashlen);
    blake2b_reset(h);
    return h;
}
