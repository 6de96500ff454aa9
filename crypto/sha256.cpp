// SHA-256 (FIPS 180-4): the portable implementation and the selector.
#include "crypto/block_hash.h"
#include "crypto/sha256_consts.h"

namespace {

// h holds the chaining value between blocks; block keeps input that does not yet fill 64 bytes,
// with used as its fill level.
struct Sha256State {
    uint32_t h[8];
    unsigned char block[64];
    size_t used;
    uint64_t len;
    ByteSink sink;
    ssh_hash hash;
};

// The two bsig functions feed the rounds and the two ssig functions the schedule. The ssig pair
// ends in a plain shift, not a rotation, so the operators are not interchangeable.
inline uint32_t bsig0(uint32_t x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
inline uint32_t bsig1(uint32_t x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
inline uint32_t ssig0(uint32_t x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
inline uint32_t ssig1(uint32_t x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }

void sha256_compress(uint32_t *h, const unsigned char *block)
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 64; i++)
        w[i] = ssig1(w[i - 2]) + w[i - 7] + ssig0(w[i - 15]) + w[i - 16];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; i++) {
        // The middle term picks f where e has a 1 bit and g where it has a 0.
        uint32_t t1 = hh + bsig1(e) + (g ^ (e & (f ^ g))) + sha256_k[i] + w[i];
        // The second term is the bitwise majority of a, b and c.
        uint32_t t2 = bsig0(a) + ((a & b) | (c & (a | b)));
        // The registers shift from last to first, so each is read before it is overwritten; e
        // needs the old d, and a comes last.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the working values to the old state chains this block to the ones before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
    mem_wipe(w, sizeof(w));
}

void sha256_write(ByteSink *bs, const void *data, size_t len)
{
    Sha256State *s = SINK_OWNER(Sha256State, bs);
    s->len += len;
    block_stage<64>(s->block, s->used, static_cast<const unsigned char *>(data), len,
                    [s](const unsigned char *blk) { sha256_compress(s->h, blk); });
}

ssh_hash *sha256_sw_new(const hash_alg *alg)
{
    return &block_hash_alloc<Sha256State>(alg, sha256_write)->hash;
}

void sha256_sw_reset(ssh_hash *h)
{
    Sha256State *s = hash_container<Sha256State>(h);
    std::memcpy(s->h, sha256_iv, sizeof(s->h));
    s->used = 0;
    s->len = 0;
}

// Pads through the object's own sink, which changes the state, so the hash must be reset before it
// takes another message.
void sha256_sw_digest(ssh_hash *h, unsigned char *out)
{
    Sha256State *s = hash_container<Sha256State>(h);
    unsigned char lenbuf[8];
    // Taken before padding, since sha256_write also counts the padding bytes in s->len.
    store_be64(lenbuf, s->len << 3);
    // For used = 55 this gives 0, so the 0x80 byte and length just fit. For used = 56 it gives 63
    // and the padding runs into a second block, 56 + 1 + 63 + 8 = 128.
    size_t pad = (128 - s->used - 9) % 64;
    put_byte(&s->sink, 0x80);
    put_padding(&s->sink, pad, 0);
    put_data(&s->sink, lenbuf, 8);
    VT_ASSERT(s->used == 0);
    for (int i = 0; i < 8; i++)
        store_be32(out + 4 * i, s->h[i]);
}

ProbeCache sha256_sw_cache;
const ImplProbe sha256_sw_probe = {always_available, &sha256_sw_cache};

// The order is the preference; the portable entry comes last and its probe is always_available.
const hash_alg *const sha256_candidates[] = {&ssh_sha256_ni, &ssh_sha256_sw, nullptr};
const HashSelectorExtra sha256_selector_extra = {sha256_candidates};

}  // namespace

const hash_alg ssh_sha256_sw = {
    sha256_sw_new, sha256_sw_reset, block_hash_copyfrom<Sha256State>, sha256_sw_digest,
    block_hash_free<Sha256State>, 32, 64, "SHA-256", "unaccelerated", "SHA-256 (unaccelerated)",
    &sha256_sw_probe,
};

// Apart from the constructor the function entries are null, so this table serves to create hashes
// and to read the 32-byte digest and 64-byte block sizes.
const hash_alg ssh_sha256 = {
    sha256_select, nullptr, nullptr, nullptr, nullptr, 32, 64, "SHA-256", "dummy selector vtable",
    "SHA-256 (dummy selector vtable)", &sha256_selector_extra,
};
