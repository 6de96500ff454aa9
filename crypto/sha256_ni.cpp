// SHA-256 with the x86 SHA extensions. Compiled for x86-64 only; the instructions run only after
// the processor probe has said they exist.
#include "crypto/sha_ni_object.h"

ProbeCache sha256_ni_probe_cache;

namespace {
const ImplProbe sha256_ni_probe = {cpu_has_sha_ni, &sha256_ni_probe_cache};
}

#if defined(__x86_64__)

#include <immintrin.h>

#include "crypto/sha256_consts.h"

namespace {

// Aligned to 16 bytes for the two vector members, which are read and written as whole registers.
struct alignas(16) Sha256NiState {
    __m128i abef, cdgh;  // the lane arrangement of SHA256RNDS2
    unsigned char block[64];
    size_t used;
    uint64_t len;
    void *raw;
    ByteSink sink;
    ssh_hash hash;
};

#define VT_SHA_TARGET __attribute__((target("sha,sse2,ssse3,sse4.1")))

VT_SHA_TARGET void sha256_ni_compress(Sha256NiState *s, const unsigned char *block)
{
    // Reverses the bytes within each 32-bit word but keeps the word order, so the first message
    // word sits in the lowest lane.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i st0 = s->abef, st1 = s->cdgh;
    const __m128i save0 = st0, save1 = st1;
    __m128i w[4];
#pragma GCC unroll 16
    // Four rounds per pass, 64 in all.
    for (int g = 0; g < 16; g++) {
        __m128i m;
        if (g < 4) {
            m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * g)),
                                 bswap);
        } else {
            // w is a ring of four vectors in which w[g & 3] is the oldest. This step adds the
            // small sigma of the words 15 back to the words 16 back.
            __m128i t = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
            // Supplies the words 7 back, which straddle two vectors. At g = 4 the new words are
            // 16..19, and shifting w[3]:w[2] by one word gives words 9..12.
            t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
            // Adds the small sigma of the words 2 back; the upper two results depend on the lower
            // two, which the instruction handles itself.
            m = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
        }
        w[g & 3] = m;
        __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sha256_k + 4 * g));
        __m128i mk = _mm_add_epi32(m, k);
        // Does two rounds with the low two lanes of mk. The result is the new ABEF, and the old
        // ABEF now serves as CDGH, so st0 and st1 swap roles.
        st1 = _mm_sha256rnds2_epu32(st1, st0, mk);
        // Moves the upper two lanes down for the next two rounds, after which st0 is ABEF again
        // and st1 is CDGH.
        mk = _mm_shuffle_epi32(mk, 0x0E);
        st0 = _mm_sha256rnds2_epu32(st0, st1, mk);
    }
    s->abef = _mm_add_epi32(st0, save0);
    s->cdgh = _mm_add_epi32(st1, save1);
}

void sha256_ni_write(ByteSink *bs, const void *data, size_t len)
{
    Sha256NiState *s = SINK_OWNER(Sha256NiState, bs);
    s->len += len;
    block_stage<64>(s->block, s->used, static_cast<const unsigned char *>(data), len,
                    [s](const unsigned char *blk) { sha256_ni_compress(s, blk); });
}

// A null result means the processor lacks the instructions; nothing has been allocated then.
ssh_hash *sha256_ni_new(const hash_alg *alg)
{
    if (!probe_cache_check(&sha256_ni_probe))
        return nullptr;
    return &sha_ni_alloc<Sha256NiState>(alg, sha256_ni_write)->hash;
}

void sha256_ni_reset(ssh_hash *h)
{
    Sha256NiState *s = hash_container<Sha256NiState>(h);
    const uint32_t *v = sha256_iv;
    // Lanes from high to low: A B E F and C D G H.
    s->abef = _mm_set_epi32(int(v[0]), int(v[1]), int(v[4]), int(v[5]));
    s->cdgh = _mm_set_epi32(int(v[2]), int(v[3]), int(v[6]), int(v[7]));
    s->used = 0;
    s->len = 0;
}

void sha256_ni_digest(ssh_hash *h, unsigned char *out)
{
    Sha256NiState *s = hash_container<Sha256NiState>(h);
    unsigned char lenbuf[8];
    // The bit length is fixed before the padding, which would otherwise be counted in it.
    store_be64(lenbuf, s->len << 3);
    size_t pad = (128 - s->used - 9) % 64;
    put_byte(&s->sink, 0x80);
    put_padding(&s->sink, pad, 0);
    put_data(&s->sink, lenbuf, 8);
    VT_ASSERT(s->used == 0);
    // The aligned store instructions need these arrays on 16-byte boundaries.
    alignas(16) uint32_t abef[4], cdgh[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(abef), s->abef);
    _mm_store_si128(reinterpret_cast<__m128i *>(cdgh), s->cdgh);
    // Index 3 is the highest lane, so abef holds F, E, B, A and cdgh holds H, G, D, C from index 0
    // upwards. The list puts them back in order A to H.
    const uint32_t words[8] = {abef[3], abef[2], cdgh[3], cdgh[2], abef[1], abef[0], cdgh[1], cdgh[0]};
    for (int i = 0; i < 8; i++)
        store_be32(out + 4 * i, words[i]);
}

}  // namespace

const hash_alg ssh_sha256_ni = {
    sha256_ni_new, sha256_ni_reset, sha_ni_copyfrom<Sha256NiState>, sha256_ni_digest,
    sha_ni_free<Sha256NiState>, 32, 64, "SHA-256", "SHA-NI accelerated",
    "SHA-256 (SHA-NI accelerated)", &sha256_ni_probe,
};

#else  // no x86: the table exists but never makes an object

namespace {
// Always null, so the table below can be listed as a candidate while its null entries are never
// called through an object.
ssh_hash *sha256_ni_new(const hash_alg *)
{
    return nullptr;
}
}  // namespace

const hash_alg ssh_sha256_ni = {
    sha256_ni_new, nullptr, nullptr, nullptr, nullptr, 32, 64, "SHA-256", "SHA-NI accelerated",
    "SHA-256 (SHA-NI accelerated)", &sha256_ni_probe,
};

#endif
