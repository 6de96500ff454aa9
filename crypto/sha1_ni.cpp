// SHA-1 with the x86 SHA extensions. Compiled for x86-64 only; the instructions run only after
// the processor probe has said they exist.
#include "crypto/sha_ni_object.h"

// The cache has external linkage, unlike the probe that points to it.
ProbeCache sha1_ni_probe_cache;

namespace {
const ImplProbe sha1_ni_probe = {cpu_has_sha_ni, &sha1_ni_probe_cache};
}

#if defined(__x86_64__)

#include <immintrin.h>

namespace {

// The vector members need 16-byte alignment, so objects are made and released with the sha_ni_
// helpers rather than the plain block_hash_ ones.
struct alignas(16) Sha1NiState {
    __m128i abcd;  // A in the highest lane
    __m128i e;     // E in the highest lane, the rest zero
    unsigned char block[64];
    size_t used;
    uint64_t len;
    void *raw;
    ByteSink sink;
    ssh_hash hash;
};

// Enables the instructions for the marked functions only, so the rest of the file stays runnable
// on processors without them.
#define VT_SHA_TARGET __attribute__((target("sha,sse2,ssse3,sse4.1")))

// The instruction takes its round function number as an immediate, so F has to be a compile-time
// constant.
template <int F>
VT_SHA_TARGET inline __m128i rnds4(__m128i abcd, __m128i e)
{
    return _mm_sha1rnds4_epu32(abcd, e, F);
}

VT_SHA_TARGET void sha1_ni_compress(Sha1NiState *s, const unsigned char *block)
{
    // Reverses all 16 bytes, which converts the words from big-endian and also puts the first word
    // in the highest lane.
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = s->abcd;
    const __m128i abcd_save = abcd, e_save = s->e;
    __m128i w[4];
    __m128i prev = abcd, e;
#pragma GCC unroll 20
    // Each pass does four rounds, so 20 passes make the 80 rounds.
    for (int g = 0; g < 20; g++) {
        __m128i m;
        if (g < 4) {
            m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * g)),
                                 bswap);
        } else {
            // w is a ring of the last four schedule vectors: w[g & 3] is the oldest and w[(g + 3)
            // & 3] the newest. At g = 4 these are w[0] and w[3].
            __m128i t = _mm_sha1msg1_epu32(w[g & 3], w[(g + 1) & 3]);
            t = _mm_xor_si128(t, w[(g + 2) & 3]);
            m = _mm_sha1msg2_epu32(t, w[(g + 3) & 3]);
        }
        w[g & 3] = m;
        // The saved E can be added directly in the first group. Later groups get E by rotating the
        // A of the state before the previous group, which prev holds.
        e = (g == 0) ? _mm_add_epi32(e_save, m) : _mm_sha1nexte_epu32(prev, m);
        prev = abcd;
        // Groups 0..4 cover rounds 0..19, groups 5..9 rounds 20..39, and so on, one function per
        // 20 rounds.
        switch (g / 5) {
          case 0: abcd = rnds4<0>(abcd, e); break;
          case 1: abcd = rnds4<1>(abcd, e); break;
          case 2: abcd = rnds4<2>(abcd, e); break;
          default: abcd = rnds4<3>(abcd, e); break;
        }
    }
    // The final E is still a rotation away, so this one instruction rotates A from prev and adds
    // the saved E.
    s->e = _mm_sha1nexte_epu32(prev, e_save);
    s->abcd = _mm_add_epi32(abcd, abcd_save);
}

void sha1_ni_write(ByteSink *bs, const void *data, size_t len)
{
    Sha1NiState *s = SINK_OWNER(Sha1NiState, bs);
    s->len += len;
    block_stage<64>(s->block, s->used, static_cast<const unsigned char *>(data), len,
                    [s](const unsigned char *blk) { sha1_ni_compress(s, blk); });
}

// Returns null when the probe says no, before any accelerated code can run.
ssh_hash *sha1_ni_new(const hash_alg *alg)
{
    if (!probe_cache_check(&sha1_ni_probe))
        return nullptr;
    return &sha_ni_alloc<Sha1NiState>(alg, sha1_ni_write)->hash;
}

void sha1_ni_reset(ssh_hash *h)
{
    Sha1NiState *s = hash_container<Sha1NiState>(h);
    // _mm_set_epi32 takes the highest lane first, which puts A where the rounds expect it.
    s->abcd = _mm_set_epi32(int(0x67452301), int(0xefcdab89), int(0x98badcfe), int(0x10325476));
    s->e = _mm_set_epi32(int(0xc3d2e1f0), 0, 0, 0);
    s->used = 0;
    s->len = 0;
}

void sha1_ni_digest(ssh_hash *h, unsigned char *out)
{
    Sha1NiState *s = hash_container<Sha1NiState>(h);
    unsigned char lenbuf[8];
    // Saved before the padding writes, which also count towards s->len.
    store_be64(lenbuf, s->len << 3);
    size_t pad = (128 - s->used - 9) % 64;
    put_byte(&s->sink, 0x80);
    put_padding(&s->sink, pad, 0);
    put_data(&s->sink, lenbuf, 8);
    VT_ASSERT(s->used == 0);
    // _mm_store_si128 requires 16-byte aligned destinations.
    alignas(16) uint32_t abcd[4], e[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(abcd), s->abcd);
    _mm_store_si128(reinterpret_cast<__m128i *>(e), s->e);
    // Stores put the lowest lane at index 0, so A is at index 3 and the words are picked in
    // reverse.
    const uint32_t words[5] = {abcd[3], abcd[2], abcd[1], abcd[0], e[3]};
    for (int i = 0; i < 5; i++)
        store_be32(out + 4 * i, words[i]);
}

}  // namespace

const hash_alg ssh_sha1_ni = {
    sha1_ni_new, sha1_ni_reset, sha_ni_copyfrom<Sha1NiState>, sha1_ni_digest,
    sha_ni_free<Sha1NiState>, 20, 64, "SHA-1", "SHA-NI accelerated", "SHA-1 (SHA-NI accelerated)",
    &sha1_ni_probe,
};

#else

namespace {
// Without x86-64 the constructor yields no object, so the null entries below are never reached
// through one. The table itself must exist because the candidate list in the selector names it.
ssh_hash *sha1_ni_new(const hash_alg *)
{
    return nullptr;
}
}  // namespace

const hash_alg ssh_sha1_ni = {
    sha1_ni_new, nullptr, nullptr, nullptr, nullptr, 20, 64, "SHA-1", "SHA-NI accelerated",
    "SHA-1 (SHA-NI accelerated)", &sha1_ni_probe,
};

#endif
