// MD5 (RFC 1321).
#include "crypto/block_hash.h"

namespace {

// h is the running hash value, used the number of bytes waiting in block, and len the total number
// of bytes written, padding included.
struct Md5State {
    uint32_t h[4];
    unsigned char block[64];
    size_t used;
    uint64_t len;
    ByteSink sink;
    ssh_hash hash;
};

const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Rotation amounts, four to a round and repeated within it. Step 21 is in round 1 at position 1,
// so it reads index (1 << 2) | 1 = 5 and rotates by 9.
const unsigned char md5_r[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

void md5_compress(uint32_t *h, const unsigned char *block)
{
    uint32_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = load_le32(block + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        // Each round of 16 steps has its own mixing function and its own order g of reading the
        // message words. Step 16, for example, reads word (5 * 16 + 1) & 15 = 1.
        switch (i >> 4) {
          case 0: f = d ^ (b & (c ^ d)); g = i; break;
          case 1: f = c ^ (d & (b ^ c)); g = (5 * i + 1) & 15; break;
          case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
          default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rol32(a + f + md5_k[i] + m[g], md5_r[((i >> 4) << 2) | (i & 3)]);
        a = t;
    }
    // Adding the old hash value back in keeps the compression from being run backwards.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    mem_wipe(m, sizeof(m));
}

void md5_write(ByteSink *bs, const void *data, size_t len)
{
    Md5State *s = SINK_OWNER(Md5State, bs);
    s->len += len;
    block_stage<64>(s->block, s->used, static_cast<const unsigned char *>(data), len,
                    [s](const unsigned char *blk) { md5_compress(s->h, blk); });
}

ssh_hash *md5_new(const hash_alg *alg)
{
    return &block_hash_alloc<Md5State>(alg, md5_write)->hash;
}

void md5_reset(ssh_hash *h)
{
    Md5State *s = hash_container<Md5State>(h);
    s->h[0] = 0x67452301;
    s->h[1] = 0xefcdab89;
    s->h[2] = 0x98badcfe;
    s->h[3] = 0x10325476;
    s->used = 0;
    s->len = 0;
}

void md5_digest(ssh_hash *h, unsigned char *out)
{
    Md5State *s = hash_container<Md5State>(h);
    // Taken before padding, because the padding goes through the same sink and raises s->len.
    uint64_t bits = s->len << 3;
    // Zeros needed so that the 0x80 byte and the 8 length bytes end on a block boundary. With 3
    // bytes used, 52 zeros make 3 + 1 + 52 + 8 = 64; with 60 used, 59 zeros run on to 128.
    size_t pad = (64 + 64 - s->used - 9) % 64;
    put_byte(&s->sink, 0x80);
    put_padding(&s->sink, pad, 0);
    unsigned char lenbuf[8];
    store_le64(lenbuf, bits);
    put_data(&s->sink, lenbuf, 8);
    // A byte left over here would mean that the last block was never compressed into h.
    VT_ASSERT(s->used == 0);
    for (int i = 0; i < 4; i++)
        store_le32(out + 4 * i, s->h[i]);
}

}  // namespace

const hash_alg ssh_md5 = {
    md5_new, md5_reset, block_hash_copyfrom<Md5State>, md5_digest, block_hash_free<Md5State>,
    16, 64, "MD5", nullptr, "MD5", nullptr,
};
