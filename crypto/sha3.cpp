/*
 * Implements the Keccak sponge and builds fixed-length SHA-3 and SHAKE256 hashes and SHAKE output
 * streams on it. Input collects in a block of rate size; each full block is XORed into the 25-lane
 * state, which is then permuted. Finishing pads the last block through the same path and reads
 * output from the lanes. Hash objects reach this through their function table and must be reset
 * after a digest before taking a new message. Streams absorb their whole input on creation and
 * permute again each time a rate's worth of output has been read.
 */
#include "crypto/sha3.h"

#include <cstring>

#include "crypto/block_hash.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// One constant per round, XORed into lane 0 so that the rounds differ from one another.
const uint64_t keccak_rc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
// Rotation of lane x + 5y.
constexpr unsigned keccak_rho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                     25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
// pi: lane x + 5y moves to lane y + 5((2x + 3y) mod 5).
constexpr unsigned pi_dest(unsigned i)
{
    // For example, lane 1 (x = 1, y = 0) moves to 10, and lane 5 (x = 0, y = 1) moves to 1 + 5 * 3
    // = 16.
    return (i / 5) + 5 * ((2 * (i % 5) + 3 * (i / 5)) % 5);
}

}  // namespace

void keccak_f1600(uint64_t a[25])
{
    // A second array is needed because lanes change places; writing them back into a would destroy
    // lanes not yet read.
    uint64_t b[25];
    for (int round = 0; round < 24; round++) {
        uint64_t c[5], d[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; x++)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        // Each column is mixed with the parities of its two neighbours; x + 4 stands for x - 1
        // without going negative.
        for (int x = 0; x < 5; x++)
            d[x] = c[(x + 4) % 5] ^ rol64(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
        for (unsigned i = 0; i < 25; i++)
            b[pi_dest(i)] = rol64(a[i] ^ d[i % 5], keccak_rho[i]);
#pragma GCC unroll 5
        for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
            // Reads only b, so lanes of the row already written to a do not disturb the later
            // ones.
            for (int x = 0; x < 5; x++)
                a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
        }
        a[0] ^= keccak_rc[round];
    }
    mem_wipe(b, sizeof(b));
}

// Rate and capacity add up to 1600 bits. A capacity of 512 leaves 1088 bits, or 136 bytes per
// block.
void keccak_init(KeccakState *s, unsigned hashbits, unsigned capacity, unsigned char padbyte)
{
    VT_ASSERT(hashbits % 8 == 0);
    unsigned ratebits = 1600 - capacity;
    VT_ASSERT(ratebits % 8 == 0);
    s->padbyte = padbyte;
    s->digest_len = hashbits / 8;
    s->bytes_wanted = ratebits / 8;
    // Absorbing works in whole 8-byte lanes, so the rate must be a multiple of 8 bytes.
    VT_ASSERT(s->bytes_wanted % 8 == 0);
    s->used = 0;
    std::memset(s->lanes, 0, sizeof(s->lanes));
}

void keccak_absorb(KeccakState *s, const void *vdata, size_t len)
{
    const unsigned char *data = static_cast<const unsigned char *>(vdata);
    while (len > 0) {
        size_t n = s->bytes_wanted - s->used;
        if (n > len)
            n = len;
        std::memcpy(s->block + s->used, data, n);
        s->used += n;
        data += n;
        len -= n;
        // A full block is absorbed at once, so used is below the rate on return and keccak_output
        // has at least one byte left for padding.
        if (s->used == s->bytes_wanted) {
            for (size_t i = 0; i < s->bytes_wanted / 8; i++)
                s->lanes[i] ^= load_le64(s->block + 8 * i);
            keccak_f1600(s->lanes);
            s->used = 0;
        }
    }
}

void keccak_output(KeccakState *s, unsigned char *out)
{
    unsigned char pad[200];
    size_t padlen = s->bytes_wanted - s->used;
    std::memset(pad, 0, padlen);
    // The two marks are ORed in because they may share a byte: with one byte left, 0x06 and 0x80
    // become 0x86.
    pad[0] |= s->padbyte;
    pad[padlen - 1] |= 0x80;
    keccak_absorb(s, pad, padlen);
    VT_ASSERT(s->used == 0);
    // Streams pass null, as they need only the padding and the last permutation.
    if (out) {
        // Takes bytes from the lanes in little-endian order without permuting again, so digest_len
        // must not exceed the rate. The longest here is 114 bytes against a rate of 136.
        for (size_t i = 0; i < s->digest_len; i++)
            out[i] = (unsigned char)(s->lanes[i / 8] >> (8 * (i % 8)));
    }
}

namespace {

struct Sha3Hash {
    KeccakState state;
    ssh_hash hash;
    ByteSink sink;
};

void sha3_write(ByteSink *bs, const void *data, size_t len)
{
    keccak_absorb(&SINK_OWNER(Sha3Hash, bs)->state, data, len);
}

void sha3_reset(ssh_hash *h)
{
    // The capacity is twice the digest size: hlen = 32 gives 512 bits. The pad byte 0x06 separates
    // SHA-3 from SHAKE, which uses 0x1F.
    keccak_init(&hash_container<Sha3Hash>(h)->state, unsigned(8 * h->vt->hlen),
                unsigned(16 * h->vt->hlen), 0x06);
}

void shake256_reset(ssh_hash *h)
{
    keccak_init(&hash_container<Sha3Hash>(h)->state, unsigned(8 * h->vt->hlen), 512, 0x1F);
}

void sha3_copyfrom(ssh_hash *dst, ssh_hash *src)
{
    // Only the sponge state is copied; dst keeps its own table and its sink pointer, which points
    // into dst itself.
    hash_container<Sha3Hash>(dst)->state = hash_container<Sha3Hash>(src)->state;
}

void sha3_digest(ssh_hash *h, unsigned char *out)
{
    keccak_output(&hash_container<Sha3Hash>(h)->state, out);
}

void sha3_free(ssh_hash *h)
{
    Sha3Hash *s = hash_container<Sha3Hash>(h);
    mem_wipe(s, sizeof(*s));
    mem_free(s);
}

}  // namespace

ssh_hash *sha3_new(const hash_alg *alg)
{
    Sha3Hash *s = static_cast<Sha3Hash *>(mem_alloc(1, sizeof(Sha3Hash)));
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    s->sink.write = sha3_write;
    s->sink.writefmtv = nullptr;
    s->hash.vt = alg;
    s->hash.sink = &s->sink;
    // The table must be set first, because the reset functions read hlen through h->vt. The new
    // hash is then ready for input.
    alg->reset(&s->hash);
    return &s->hash;
}

#define VT_SHA3_TABLE(var, reset, hlen, blocklen, name)                                        \
    const hash_alg var = {sha3_new, reset, sha3_copyfrom, sha3_digest, sha3_free, hlen, blocklen, \
                          name, nullptr, name, nullptr};
// The block length equals the rate, 200 - 2 * hlen: 144 for 28 bytes and 72 for 64. The SHAKE
// tables give 0 instead.
VT_SHA3_TABLE(ssh_sha3_224, sha3_reset, 28, 144, "SHA3-224")
VT_SHA3_TABLE(ssh_sha3_256, sha3_reset, 32, 136, "SHA3-256")
VT_SHA3_TABLE(ssh_sha3_384, sha3_reset, 48, 104, "SHA3-384")
VT_SHA3_TABLE(ssh_sha3_512, sha3_reset, 64, 72, "SHA3-512")
VT_SHA3_TABLE(ssh_shake256_32bytes, shake256_reset, 32, 0, "SHAKE256")
VT_SHA3_TABLE(ssh_shake256_114bytes, shake256_reset, 114, 0, "SHAKE256")

struct ShakeStream {
    KeccakState state;
    // Must match the rate that keccak_init derives from the capacity, or reads would hand out
    // capacity bytes or skip output.
    size_t rate;
    size_t pos;  // 0: the current output block has not been taken out yet
    unsigned char buf[200];
};

namespace {

// After padding, the lanes already hold the first output block, which is why pos starts at 0 with
// no extra permutation. The digest length is 0 as no digest is taken.
ShakeStream *shake_stream_new(ptrlen input, unsigned capacity, size_t rate)
{
    ShakeStream *st = static_cast<ShakeStream *>(mem_alloc(1, sizeof(ShakeStream)));
    std::memset(static_cast<void *>(st), 0, sizeof(*st));
    keccak_init(&st->state, 0, capacity, 0x1F);
    keccak_absorb(&st->state, input.ptr, input.len);
    keccak_output(&st->state, nullptr);
    st->rate = rate;
    st->pos = 0;
    return st;
}

}  // namespace

ShakeStream *shake128_stream_new(ptrlen input)
{
    // (1600 - 256) / 8 = 168 bytes of rate.
    return shake_stream_new(input, 256, 168);
}

ShakeStream *shake256_stream_new(ptrlen input)
{
    // (1600 - 512) / 8 = 136 bytes of rate.
    return shake_stream_new(input, 512, 136);
}

// Successive reads continue the stream, so reading 10 bytes and then 20 gives the same bytes as
// reading 30 at once.
void shake_stream_read(ShakeStream *st, void *vout, size_t n)
{
    unsigned char *out = static_cast<unsigned char *>(vout);
    while (n > 0) {
        if (st->pos == 0) {
            // All 200 bytes are unpacked, but only the first rate bytes are ever handed out.
            for (size_t i = 0; i < 25; i++)
                store_le64(st->buf + 8 * i, st->state.lanes[i]);
        }
        size_t take = st->rate - st->pos;
        if (take > n)
            take = n;
        std::memcpy(out, st->buf + st->pos, take);
        out += take;
        n -= take;
        st->pos += take;
        // The next block is prepared as soon as this one is used up, and pos = 0 tells the next
        // pass to unpack it.
        if (st->pos == st->rate) {
            keccak_f1600(st->state.lanes);
            st->pos = 0;
        }
    }
}

void shake_stream_free(ShakeStream *st)
{
    mem_wipe(st, sizeof(*st));
    mem_free(st);
}
