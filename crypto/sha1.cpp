// SHA-1 (FIPS 180-4): the portable implementation and the selector.
#include "crypto/block_hash.h"

namespace {

// The sink and hash members are embedded so that callbacks given a pointer to one of them can
// recover the whole state. Between writes, used counts the bytes waiting in block, and len counts
// all bytes since the reset.
struct Sha1State {
    uint32_t h[5];
    unsigned char block[64];
    size_t used;
    uint64_t len;
    ByteSink sink;
    ssh_hash hash;
};

void sha1_compress(uint32_t *h, const unsigned char *block)
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 80; i++)
        w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            // Picks c where b has a 1 bit and d where it has a 0.
            f = d ^ (b & (c ^ d));
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            // Bitwise majority of b, c and d.
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rol32(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    // The schedule is derived from the message, so it does not stay on the stack.
    mem_wipe(w, sizeof(w));
}

void sha1_write(ByteSink *bs, const void *data, size_t len)
{
    Sha1State *s = SINK_OWNER(Sha1State, bs);
    s->len += len;
    block_stage<64>(s->block, s->used, static_cast<const unsigned char *>(data), len,
                    [s](const unsigned char *blk) { sha1_compress(s->h, blk); });
}

ssh_hash *sha1_sw_new(const hash_alg *alg)
{
    return &block_hash_alloc<Sha1State>(alg, sha1_write)->hash;
}

void sha1_sw_reset(ssh_hash *h)
{
    static const uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    Sha1State *s = hash_container<Sha1State>(h);
    std::memcpy(s->h, iv, sizeof(iv));
    s->used = 0;
    s->len = 0;
}

void sha1_sw_digest(ssh_hash *h, unsigned char *out)
{
    Sha1State *s = hash_container<Sha1State>(h);
    unsigned char lenbuf[8];
    // The length must be saved before padding, because the padding goes through the same sink and
    // raises s->len. The shift turns bytes into bits.
    store_be64(lenbuf, s->len << 3);
    // Fills up to a block boundary with the 0x80 byte and 8 length bytes counted. For used = 3 it
    // gives 52, and 3 + 1 + 52 + 8 = 64; for used = 60 it gives 59, ending at 128.
    size_t pad = (128 - s->used - 9) % 64;
    put_byte(&s->sink, 0x80);
    put_padding(&s->sink, pad, 0);
    put_data(&s->sink, lenbuf, 8);
    VT_ASSERT(s->used == 0);
    for (int i = 0; i < 5; i++)
        store_be32(out + 4 * i, s->h[i]);
}

ProbeCache sha1_sw_cache;
const ImplProbe sha1_sw_probe = {always_available, &sha1_sw_cache};

// Null-terminated, with the accelerated version ahead of the portable one, whose probe is
// always_available.
const hash_alg *const sha1_candidates[] = {&ssh_sha1_ni, &ssh_sha1_sw, nullptr};
const HashSelectorExtra sha1_selector_extra = {sha1_candidates};

}  // namespace

const hash_alg ssh_sha1_sw = {
    sha1_sw_new, sha1_sw_reset, block_hash_copyfrom<Sha1State>, sha1_sw_digest,
    block_hash_free<Sha1State>, 20, 64, "SHA-1", "unaccelerated", "SHA-1 (unaccelerated)",
    &sha1_sw_probe,
};

// Only the constructor is set, so the objects it returns must carry one of the concrete tables.
// The sizes are real and can be read without creating a hash.
const hash_alg ssh_sha1 = {
    sha1_select, nullptr, nullptr, nullptr, nullptr, 20, 64, "SHA-1", "dummy selector vtable",
    "SHA-1 (dummy selector vtable)", &sha1_selector_extra,
};
