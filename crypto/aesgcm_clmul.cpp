// GHASH with the carry-less multiply instruction, run only after the processor probe has said it
// exists. Values are kept as byte-reversed register images (the block read as a big-endian
// 128-bit number), in which GCM's bit order is reflected.
#include <cstring>

#include "crypto/aesgcm.h"
#include "utils/memory.h"

ProbeCache aesgcm_clmul_probe_cache;

namespace {
const ImplProbe clmul_probe = {cpu_has_clmul, &aesgcm_clmul_probe_cache};
}

#if defined(__x86_64__)

#include <immintrin.h>

#define VT_CLMUL_TARGET __attribute__((target("pclmul,sse2")))

namespace {

struct alignas(16) AesGcmClmul {
    AesGcmMac common;
    __m128i hx;  // H * x in the reflected form: a shift left by one with reduction
    __m128i h2x, h3x, h4x;  // H^2, H^3, H^4 the same way, for four blocks per reduction
    __m128i acc, mask;
    void *raw;
};

AesGcmClmul *cl(AesGcmMac *g)
{
    return reinterpret_cast<AesGcmClmul *>(g);
}

void store_be64(unsigned char *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = (unsigned char)v;
        v >>= 8;
    }
}

inline __m128i load_image(const unsigned char *p)
{
    uint64_t hi, lo;
    std::memcpy(&hi, p, 8);
    std::memcpy(&lo, p + 8, 8);
    return _mm_set_epi64x((long long)__builtin_bswap64(hi), (long long)__builtin_bswap64(lo));
}

inline void store_image(unsigned char *p, __m128i v)
{
    uint64_t q[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), v);
    store_be64(p, q[1]);
    store_be64(p + 8, q[0]);
}

// Products of reflected images, b being pre-multiplied by x: Karatsuba into (lo, mid, hi), summed
// over several products, then one reduction folding the 256 bits twice by 0xC2 << 56
// (x^128 = x^7 + x^2 + x + 1 in reflected form).
VT_CLMUL_TARGET inline void mul_acc(__m128i a, __m128i b, __m128i &lo, __m128i &mid, __m128i &hi)
{
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(_mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E)),
                                                  _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4E)), 0x00));
}

VT_CLMUL_TARGET inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi)
{
    mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    const __m128i poly = _mm_set_epi64x(0, (long long)0xC200000000000000ULL);
    __m128i t = _mm_clmulepi64_si128(lo, poly, 0x00);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
    t = _mm_clmulepi64_si128(lo, poly, 0x00);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
    return _mm_xor_si128(hi, lo);
}

VT_CLMUL_TARGET inline __m128i gf_mul(__m128i a, __m128i b)
{
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    mul_acc(a, b, lo, mid, hi);
    return reduce(lo, mid, hi);
}

// Reflected image times x: shift left by one, folding the bit that leaves.
__m128i times_x(uint64_t hi, uint64_t lo)
{
    uint64_t carry = 0 - (hi >> 63);
    hi = (hi << 1) | (lo >> 63);
    lo <<= 1;
    hi ^= carry & 0xC200000000000000ULL;
    lo ^= carry & 1;
    return _mm_set_epi64x((long long)hi, (long long)lo);
}

__m128i times_x(__m128i v)
{
    uint64_t q[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), v);
    __m128i r = times_x(q[1], q[0]);
    q[0] = q[1] = 0;
    return r;
}

VT_CLMUL_TARGET void clmul_set_hash_key(AesGcmMac *g, const unsigned char *h)
{
    AesGcmClmul *c = cl(g);
    __m128i hr = load_image(h);
    c->hx = times_x(hr);
    __m128i h2 = gf_mul(hr, c->hx), h3 = gf_mul(h2, c->hx), h4 = gf_mul(h3, c->hx);
    c->h2x = times_x(h2);
    c->h3x = times_x(h3);
    c->h4x = times_x(h4);
    hr = h2 = h3 = h4 = _mm_setzero_si128();
}

// Four blocks at a time: acc = (acc + b0) H^4 + b1 H^3 + b2 H^2 + b3 H, one reduction.
VT_CLMUL_TARGET void clmul_fold(AesGcmMac *g, const unsigned char *blocks, size_t nblocks)
{
    AesGcmClmul *c = cl(g);
    __m128i acc = c->acc;
    for (; nblocks >= 4; nblocks -= 4, blocks += 64) {
        __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
        mul_acc(_mm_xor_si128(acc, load_image(blocks)), c->h4x, lo, mid, hi);
        mul_acc(load_image(blocks + 16), c->h3x, lo, mid, hi);
        mul_acc(load_image(blocks + 32), c->h2x, lo, mid, hi);
        mul_acc(load_image(blocks + 48), c->hx, lo, mid, hi);
        acc = reduce(lo, mid, hi);
    }
    for (; nblocks; nblocks--, blocks += 16)
        acc = gf_mul(_mm_xor_si128(acc, load_image(blocks)), c->hx);
    c->acc = acc;
}

void clmul_set_mask(AesGcmMac *g, const unsigned char *mask)
{
    cl(g)->mask = load_image(mask);
    cl(g)->acc = _mm_setzero_si128();
}

void clmul_output(AesGcmMac *g, unsigned char *tag)
{
    AesGcmClmul *c = cl(g);
    store_image(tag, _mm_xor_si128(c->acc, c->mask));
    mem_wipe(&c->acc, sizeof(c->acc));
    mem_wipe(&c->mask, sizeof(c->mask));
}

const GcmImplOps clmul_ops = {
    .set_hash_key = clmul_set_hash_key,
    .fold = clmul_fold,
    .set_mask = clmul_set_mask,
    .output = clmul_output,
};

ssh_mac *aesgcm_clmul_new(const mac_alg *alg, ssh_cipher *cipher)
{
    if (!probe_cache_check(&clmul_probe))
        return nullptr;
    void *raw = mem_alloc(1, sizeof(AesGcmClmul), 15);
    auto *c = reinterpret_cast<AesGcmClmul *>((reinterpret_cast<uintptr_t>(raw) + 15) &
                                              ~uintptr_t(15));
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
    c->raw = raw;
    aesgcm_common_init(&c->common, alg, cipher, &clmul_ops);
    return &c->common.mac;
}

void aesgcm_clmul_free(ssh_mac *m)
{
    AesGcmClmul *c = cl(gcm_mac(m));
    void *raw = c->raw;
    mem_wipe(c, sizeof(*c));
    mem_free(raw);
}

}  // namespace

#else

namespace {
ssh_mac *aesgcm_clmul_new(const mac_alg *, ssh_cipher *)
{
    (void)probe_cache_check(&clmul_probe);
    return nullptr;
}
void aesgcm_clmul_free(ssh_mac *) {}
}  // namespace

#endif

namespace {
const char *aesgcm_clmul_text_name(ssh_mac *)
{
    return "AES-GCM (CLMUL accelerated)";
}
const GcmImplExtra clmul_extra = {cpu_has_clmul, &aesgcm_clmul_probe_cache,
                                  aesgcm_set_header_lengths};
}  // namespace

const mac_alg ssh2_aesgcm_mac_clmul = {aesgcm_clmul_new,       aesgcm_clmul_free, aesgcm_setkey,
                                       aesgcm_start,           aesgcm_genresult,  aesgcm_next_message,
                                       aesgcm_clmul_text_name, "", "", 16, 0, &clmul_extra};
