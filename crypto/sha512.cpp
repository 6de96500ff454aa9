// SHA-512 and SHA-384 (FIPS 180-4): one portable core with two sets of initial values.
#include "crypto/block_hash.h"

namespace {

// Running state of one hash, the same for both variants. The first used bytes of block hold input
// that does not yet fill 128 bytes, and h carries the chaining value from block to block. Callers
// never see this struct: writes reach it through the embedded sink, the other operations through
// the embedded hash, and each function works back from that member to the whole record.
struct Sha512State {
    uint64_t h[8];
    unsigned char block[128];
    size_t used;
    uint64_t bits_hi, bits_lo;  // message length in bits
    ByteSink sink;
    ssh_hash hash;
};

const uint64_t sha512_k[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

const uint64_t sha512_iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};
// SHA-384 runs the same rounds as SHA-512; it differs in these starting words and in the shorter
// output taken at the end.
const uint64_t sha384_iv[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
};

// The two bsig functions stir the working variables and use rotations alone, so no bit is lost;
// the ssig pair below serves the message schedule and ends in a plain shift, which drops the low
// bits.
inline uint64_t bsig0(uint64_t x) { return ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39); }
inline uint64_t bsig1(uint64_t x) { return ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41); }
inline uint64_t ssig0(uint64_t x) { return ror64(x, 1) ^ ror64(x, 8) ^ (x >> 7); }
inline uint64_t ssig1(uint64_t x) { return ror64(x, 19) ^ ror64(x, 61) ^ (x >> 6); }

// Mixes one full 128-byte block into h. All sums are unsigned and rely on wrapping modulo 2^64.
void sha512_compress(uint64_t *h, const unsigned char *block)
{
    uint64_t w[80];
    // The message is defined as big-endian words, so the explicit load gives the same result on
    // any host.
    for (int i = 0; i < 16; i++)
        w[i] = load_be64(block + 8 * i);
    // Must run upwards, as each word needs earlier ones: w[16] is built from w[14], w[9], w[1] and
    // w[0].
    for (int i = 16; i < 80; i++)
        w[i] = ssig1(w[i - 2]) + w[i - 7] + ssig0(w[i - 15]) + w[i - 16];
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 80; i++) {
        // The expression with f ^ g takes the bit of f where e has a 1 and the bit of g where e
        // has a 0.
        uint64_t t1 = hh + bsig1(e) + (g ^ (e & (f ^ g))) + sha512_k[i] + w[i];
        // Bitwise majority of a, b and c: with bits 1, 0, 1 the left part is 0 and the right part
        // is 1, giving 1.
        uint64_t t2 = bsig0(a) + ((a & b) | (c & (a | b)));
        // The variables move down one place, last one first, so that each is copied before it is
        // overwritten; e must take the old d before d changes.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the previous chaining value, not stored over it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
    // The schedule holds the message itself and words derived from it, which may be key material.
    mem_wipe(w, sizeof(w));
}

void sha512_write(ByteSink *bs, const void *data, size_t len)
{
    Sha512State *s = SINK_OWNER(Sha512State, bs);
    // Bytes become bits by a shift of 3; the three bits pushed out at the top are recovered by the
    // shift of 61.
    uint64_t add_lo = uint64_t(len) << 3;
    uint64_t add_hi = uint64_t(len) >> 61;
    s->bits_lo += add_lo;
    // A sum smaller than what was added has wrapped, so the comparison yields the carry: 2^64 - 8
    // plus 16 leaves 8, and 8 < 16 adds 1 to the high word.
    s->bits_hi += add_hi + (s->bits_lo < add_lo);
    block_stage<128>(s->block, s->used, static_cast<const unsigned char *>(data), len,
                     [s](const unsigned char *blk) { sha512_compress(s->h, blk); });
}

ssh_hash *sha512_sw_new(const hash_alg *alg)
{
    return &block_hash_alloc<Sha512State>(alg, sha512_write)->hash;
}

void sha512_sw_reset(ssh_hash *h)
{
    Sha512State *s = hash_container<Sha512State>(h);
    // The table's extra record supplies the initial values, which lets one function serve both
    // variants.
    auto *extra = static_cast<const Sha512Extra *>(h->vt->extra);
    std::memcpy(s->h, extra->initial_state, sizeof(s->h));
    s->used = 0;
    s->bits_hi = s->bits_lo = 0;
}

// Pads through the ordinary write path and so uses up the state; reset it before hashing another
// message. The out buffer needs hlen bytes.
void sha512_sw_digest(ssh_hash *h, unsigned char *out)
{
    Sha512State *s = hash_container<Sha512State>(h);
    unsigned char lenbuf[16];
    // Save the length before padding: the padding also goes through sha512_write, which keeps
    // counting.
    store_be64(lenbuf, s->bits_hi);
    store_be64(lenbuf + 8, s->bits_lo);
    // Zeros needed so that the data, the 0x80 byte, the zeros and the 16 length bytes end on a
    // block boundary. With used 3 this is 236 % 128 = 108, and 3 + 1 + 108 + 16 = 128. With used
    // 120 it is 119, which spills into a second block. Starting from 256 keeps the unsigned
    // subtraction from wrapping.
    size_t pad = (256 - s->used - 17) % 128;
    put_byte(&s->sink, 0x80);
    put_padding(&s->sink, pad, 0);
    put_data(&s->sink, lenbuf, 16);
    VT_ASSERT(s->used == 0);
    // Eight words for SHA-512; for SHA-384 48 / 8 = 6, so the last two words are left out.
    for (size_t i = 0; i < h->vt->hlen / 8; i++)
        store_be64(out + 8 * i, s->h[i]);
}

ProbeCache sha512_sw_cache;  // shared by the SHA-384 and SHA-512 software tables
const Sha512Extra sha512_extra = {sha512_iv, always_available, &sha512_sw_cache};
const Sha512Extra sha384_extra = {sha384_iv, always_available, &sha512_sw_cache};

const hash_alg *const sha512_candidates[] = {&ssh_sha512_sw, nullptr};
const hash_alg *const sha384_candidates[] = {&ssh_sha384_sw, nullptr};
const HashSelectorExtra sha512_selector_extra = {sha512_candidates};
const HashSelectorExtra sha384_selector_extra = {sha384_candidates};

}  // namespace

const hash_alg ssh_sha512_sw = {
    sha512_sw_new, sha512_sw_reset, block_hash_copyfrom<Sha512State>, sha512_sw_digest,
    block_hash_free<Sha512State>, 64, 128, "SHA-512", "unaccelerated", "SHA-512 (unaccelerated)",
    &sha512_extra,
};
const hash_alg ssh_sha384_sw = {
    sha512_sw_new, sha512_sw_reset, block_hash_copyfrom<Sha512State>, sha512_sw_digest,
    block_hash_free<Sha512State>, 48, 128, "SHA-384", "unaccelerated", "SHA-384 (unaccelerated)",
    &sha384_extra,
};

// Only the constructor slot is filled. Reset, copy, digest and free are null here and must be
// called through the table of a real implementation, such as ssh_sha512_sw.
const hash_alg ssh_sha512 = {
    sha512_select, nullptr, nullptr, nullptr, nullptr, 64, 128, "SHA-512", "dummy selector vtable",
    "SHA-512 (dummy selector vtable)", &sha512_selector_extra,
};
const hash_alg ssh_sha384 = {
    sha512_select, nullptr, nullptr, nullptr, nullptr, 48, 128, "SHA-384", "dummy selector vtable",
    "SHA-384 (dummy selector vtable)", &sha384_selector_extra,
};
