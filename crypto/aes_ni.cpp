// AES with the x86 AES instructions. The instructions run only after the processor probe has
// said that AES-NI and SSE4.1 exist; on other targets `new` always says no.
#include <cstring>

#include "crypto/aes_tables.h"
#include "utils/fatal.h"
#include "utils/memory.h"

// Implements AES in CBC, SDCTR and GCM modes on the x86 AES instructions and publishes one cipher
// table per mode and key size. A context is created only if the processor probe succeeds; setkey
// then expands the key into separate encryption and decryption schedules, and setiv loads the
// chaining value or counter that the mode functions advance from call to call. Key and IV must
// both be set before data is processed. The round count is a template argument, so it must agree
// with the key size in the table. Other targets get tables whose constructor returns null.
ProbeCache aes_ni_probe_cache;

namespace {
const ImplProbe aes_ni_probe = {cpu_has_aes_ni, &aes_ni_probe_cache};
}

#if defined(__x86_64__)

#include <immintrin.h>

// Enables the instructions for single functions, so the rest of the file still compiles for the
// baseline processor. A function that uses these intrinsics directly needs the attribute.
#define VT_AESNI_TARGET __attribute__((target("aes,sse4.1")))

namespace {

struct alignas(16) AesNiContext {
    // The longest key takes 14 rounds, which need 15 round keys. The decryption keys are stored in
    // the order they are used, last encryption key first.
    __m128i keysched_e[15], keysched_d[15];
    __m128i iv;  // CBC: chaining value; SDCTR, GCM: the counter block byte-reversed
    // Start of the allocation, which may lie up to 15 bytes before this aligned structure. This is
    // the pointer to free.
    void *raw;
    ssh_cipher ciph;
};

// Callers hold a pointer to the embedded ciph member; subtracting its offset recovers the context
// around it.
AesNiContext *ni_ctx(ssh_cipher *c)
{
    return reinterpret_cast<AesNiContext *>(reinterpret_cast<char *>(c) -
                                            offsetof(AesNiContext, ciph));
}

VT_AESNI_TARGET inline __m128i bswap128(__m128i x)
{
    // Result byte i is source byte 15 - i, so applying it twice restores the input. It converts
    // between the big-endian counter block and the little-endian lanes used for arithmetic.
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(x, rev);
}

template <int R>
VT_AESNI_TARGET inline __m128i enc1(const __m128i *k, __m128i b)
{
    b = _mm_xor_si128(b, k[0]);
#pragma GCC unroll 14
    // R - 1 full rounds follow the initial key XOR, at most 13, so the unroll count covers the
    // largest key size. The last round is a separate instruction because it leaves out MixColumns.
    for (int i = 1; i < R; i++)
        b = _mm_aesenc_si128(b, k[i]);
    return _mm_aesenclast_si128(b, k[R]);
}

template <int R>
VT_AESNI_TARGET inline __m128i dec1(const __m128i *k, __m128i b)
{
    // Expects keysched_d, not the encryption schedule: aesdec applies InvMixColumns before its key
    // XOR, so the inner keys must already have been transformed the same way.
    b = _mm_xor_si128(b, k[0]);
#pragma GCC unroll 14
    for (int i = 1; i < R; i++)
        b = _mm_aesdec_si128(b, k[i]);
    return _mm_aesdeclast_si128(b, k[R]);
}

// N independent blocks through the rounds together, to fill the instruction pipeline.
template <int R, int N>
VT_AESNI_TARGET inline void enc_n(const __m128i *k, __m128i b[N])
{
    for (int j = 0; j < N; j++)
        b[j] = _mm_xor_si128(b[j], k[0]);
#pragma GCC unroll 14
    for (int i = 1; i < R; i++)
        for (int j = 0; j < N; j++)
            b[j] = _mm_aesenc_si128(b[j], k[i]);
    for (int j = 0; j < N; j++)
        b[j] = _mm_aesenclast_si128(b[j], k[R]);
}

template <int R>
VT_AESNI_TARGET inline void dec4(const __m128i *k, __m128i b[4])
{
    for (int j = 0; j < 4; j++)
        b[j] = _mm_xor_si128(b[j], k[0]);
#pragma GCC unroll 14
    for (int i = 1; i < R; i++)
        for (int j = 0; j < 4; j++)
            b[j] = _mm_aesdec_si128(b[j], k[i]);
    for (int j = 0; j < 4; j++)
        b[j] = _mm_aesdeclast_si128(b[j], k[R]);
}

inline __m128i load(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void store(unsigned char *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

ssh_cipher *aesni_new(const cipher_alg *alg)
{
    if (!probe_cache_check(&aes_ni_probe))
        return nullptr;
    // The alignment step can skip up to 15 bytes, hence the 15 spare ones. With raw at 0x1008 the
    // context starts at 0x1010.
    void *raw = mem_alloc(1, sizeof(AesNiContext), 15);
    auto *ctx = reinterpret_cast<AesNiContext *>((reinterpret_cast<uintptr_t>(raw) + 15) &
                                                 ~uintptr_t(15));
    std::memset(static_cast<void *>(ctx), 0, sizeof(*ctx));
    ctx->raw = raw;
    ctx->ciph.vt = alg;
    return &ctx->ciph;
}

void aesni_free(ssh_cipher *c)
{
    AesNiContext *ctx = ni_ctx(c);
    // Read before the wipe, which clears the whole context including this pointer.
    void *raw = ctx->raw;
    mem_wipe(ctx, sizeof(*ctx));
    mem_free(raw);
}

// Words are kept in memory order (byte 0 of a word is its low byte).
VT_AESNI_TARGET uint32_t keygen_word(uint32_t w, bool rotate)
{
    // The instruction substitutes the word in lane 1 and returns it plain in lane 0 and rotated by
    // a byte in lane 1. Its round constant must be a compile-time immediate, so 0 is passed and
    // the caller XORs the real constant in.
    __m128i r = _mm_aeskeygenassist_si128(_mm_set_epi32(0, 0, int(w), 0), 0);
    return uint32_t(rotate ? _mm_extract_epi32(r, 1) : _mm_extract_epi32(r, 0));
}

VT_AESNI_TARGET void aesni_setkey(ssh_cipher *c, const void *key)
{
    AesNiContext *ctx = ni_ctx(c);
    int nk = int(c->vt->real_keybits / 32);
    // Key words of 4, 6 or 8 give 10, 12 or 14 rounds and 44, 52 or 60 schedule words; the last
    // fills w exactly.
    int rounds = nk + 6, nwords = 4 * (rounds + 1);
    uint32_t w[60];
    std::memcpy(w, key, size_t(4 * nk));
    int rcon = 0;
    for (int i = nk; i < nwords; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // AES-128 uses the most constants: i = 4, 8, ... 40 makes ten. AES-192 uses eight and
            // AES-256 seven.
            VT_ASSERT(rcon < 10);
            t = keygen_word(t, true) ^ aes_key_setup_round_constants[rcon++];
        } else if (nk > 6 && i % nk == 4) {
            // AES-256 has an additional substitution halfway through each group of eight words,
            // without rotation or constant.
            t = keygen_word(t, false);
        }
        w[i] = w[i - nk] ^ t;
    }
    for (int r = 0; r <= rounds; r++)
        ctx->keysched_e[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 4 * r));
    mem_wipe(w, sizeof(w));
    // Decryption walks the schedule backwards. The first and last keys are copied unchanged,
    // because the steps that use them involve no InvMixColumns.
    ctx->keysched_d[0] = ctx->keysched_e[rounds];
    for (int r = 1; r < rounds; r++)
        ctx->keysched_d[r] = _mm_aesimc_si128(ctx->keysched_e[rounds - r]);
    ctx->keysched_d[rounds] = ctx->keysched_e[0];
}

template <int R>
VT_AESNI_TARGET void aesni_encrypt_block(ssh_cipher *c, void *blk)
{
    auto *p = static_cast<unsigned char *>(blk);
    store(p, enc1<R>(ni_ctx(c)->keysched_e, load(p)));
}

void aesni_cbc_setiv(ssh_cipher *c, const void *iv)
{
    std::memcpy(&ni_ctx(c)->iv, iv, 16);
}

template <int R>
VT_AESNI_TARGET void aesni_cbc_encrypt(ssh_cipher *c, void *vblk, int len)
{
    AesNiContext *ctx = ni_ctx(c);
    auto *p = static_cast<unsigned char *>(vblk);
    __m128i iv = ctx->iv;
    for (int off = 0; off + 16 <= len; off += 16) {
        // Each block's input depends on the previous ciphertext, so blocks cannot be batched here
        // as they are in decryption. Trailing bytes short of a full block stay untouched.
        iv = enc1<R>(ctx->keysched_e, _mm_xor_si128(load(p + off), iv));
        store(p + off, iv);
    }
    ctx->iv = iv;
}

template <int R>
VT_AESNI_TARGET void aesni_cbc_decrypt(ssh_cipher *c, void *vblk, int len)
{
    AesNiContext *ctx = ni_ctx(c);
    auto *p = static_cast<unsigned char *>(vblk);
    __m128i iv = ctx->iv;
    int off = 0;
    for (; off + 64 <= len; off += 64) {
        __m128i ct[4], b[4];
        // The ciphertext is kept because the output overwrites it in place, while each following
        // block still needs it for its XOR. For 96 bytes, this loop takes 64 and the next one the
        // remaining two blocks.
        for (int j = 0; j < 4; j++)
            b[j] = ct[j] = load(p + off + 16 * j);
        dec4<R>(ctx->keysched_d, b);
        store(p + off, _mm_xor_si128(b[0], iv));
        for (int j = 1; j < 4; j++)
            store(p + off + 16 * j, _mm_xor_si128(b[j], ct[j - 1]));
        iv = ct[3];
    }
    for (; off + 16 <= len; off += 16) {
        __m128i ct = load(p + off);
        store(p + off, _mm_xor_si128(dec1<R>(ctx->keysched_d, ct), iv));
        iv = ct;
    }
    ctx->iv = iv;
}

VT_AESNI_TARGET void aesni_sdctr_setiv(ssh_cipher *c, const void *iv)
{
    // Reversed so that the counter's least significant byte comes first and ordinary lane
    // additions can advance it.
    ni_ctx(c)->iv = bswap128(_mm_loadu_si128(static_cast<const __m128i *>(iv)));
}

// Adds 1 to the 128-bit little-endian counter.
VT_AESNI_TARGET inline __m128i ctr_inc128(__m128i v)
{
    const __m128i one = _mm_set_epi64x(0, 1);
    v = _mm_add_epi64(v, one);
    // A low half of zero after the addition means that it wrapped. The mask discards the
    // comparison of the high half, which may be zero without a carry. Moved up 8 bytes, the
    // all-ones value is -1, and subtracting it adds the carry: high 5, low 2^64 - 1 becomes high
    // 6, low 0.
    __m128i wrapped = _mm_and_si128(_mm_cmpeq_epi64(v, _mm_setzero_si128()), _mm_set_epi64x(0, -1));
    return _mm_sub_epi64(v, _mm_slli_si128(wrapped, 8));
}

// Adds 1 to the 32-bit block counter only.
VT_AESNI_TARGET inline __m128i ctr_inc32(__m128i v)
{
    // Wraps modulo 2^32 without carrying into the invocation lanes above it.
    return _mm_add_epi32(v, _mm_set_epi32(0, 0, 0, 1));
}

// Shared by SDCTR and GCM, which differ only in how far Inc carries. 176 bytes run as one batch of
// eight blocks and three single ones. The counter advances once per processed block and unused
// keystream is not kept, so the next call starts on a fresh block.
template <int R, __m128i (*Inc)(__m128i)>
VT_AESNI_TARGET void aesni_ctr_loop(ssh_cipher *c, void *vblk, int len)
{
    AesNiContext *ctx = ni_ctx(c);
    auto *p = static_cast<unsigned char *>(vblk);
    __m128i ctr = ctx->iv;
    int off = 0;
    for (; off + 128 <= len; off += 128) {
        __m128i b[8];
        for (int j = 0; j < 8; j++) {
            b[j] = bswap128(ctr);
            ctr = Inc(ctr);
        }
        enc_n<R, 8>(ctx->keysched_e, b);
        for (int j = 0; j < 8; j++)
            store(p + off + 16 * j, _mm_xor_si128(load(p + off + 16 * j), b[j]));
    }
    for (; off + 16 <= len; off += 16) {
        __m128i ks = enc1<R>(ctx->keysched_e, bswap128(ctr));
        ctr = Inc(ctr);
        store(p + off, _mm_xor_si128(load(p + off), ks));
    }
    ctx->iv = ctr;
}

template <int R>
void aesni_sdctr_encrypt(ssh_cipher *c, void *blk, int len)
{
    aesni_ctr_loop<R, ctr_inc128>(c, blk, len);
}

template <int R>
void aesni_gcm_encrypt(ssh_cipher *c, void *blk, int len)
{
    aesni_ctr_loop<R, ctr_inc32>(c, blk, len);
}

// The GCM image, lanes from low to high: block counter, invocation (low, high), fixed.
void aesni_gcm_setiv(ssh_cipher *c, const void *viv)
{
    const auto *iv = static_cast<const unsigned char *>(viv);
    unsigned char img[16];
    // IV byte 0 lands in image byte 15 and byte 11 in byte 4. Reversed again for encryption, the
    // block reads as the 12 IV bytes followed by a big-endian 1.
    for (int i = 0; i < 12; i++)
        img[15 - i] = iv[i];
    img[0] = 1;
    img[1] = img[2] = img[3] = 0;
    std::memcpy(&ni_ctx(c)->iv, img, 16);
}

void aesni_next_message(ssh_cipher *c)
{
    uint32_t lanes[4];
    std::memcpy(lanes, &ni_ctx(c)->iv, 16);
    // Lanes 1 and 2 are joined so the carry crosses between them: low 0xFFFFFFFF, high 2 becomes
    // low 0, high 3. The fixed lane stays as it was, and the block counter restarts at 1.
    uint64_t inv = (uint64_t(lanes[2]) << 32 | lanes[1]) + 1;
    lanes[1] = uint32_t(inv);
    lanes[2] = uint32_t(inv >> 32);
    lanes[0] = 1;
    std::memcpy(&ni_ctx(c)->iv, lanes, 16);
}

const AesImplExtra aesni_extra128 = {cpu_has_aes_ni, &aes_ni_probe_cache, aesni_encrypt_block<10>};
const AesImplExtra aesni_extra192 = {cpu_has_aes_ni, &aes_ni_probe_cache, aesni_encrypt_block<12>};
const AesImplExtra aesni_extra256 = {cpu_has_aes_ni, &aes_ni_probe_cache, aesni_encrypt_block<14>};

}  // namespace

// The rounds argument must equal bits / 32 + 6, the count aesni_setkey derives from the table's
// key size; otherwise the mode functions would stop at the wrong round key.
#define NI_TABLES(bits, rounds, ctr_id, cbc_id, gcm_id)                                          \
    VT_AES_SDCTR_TABLE(ssh_aes##bits##_sdctr_ni, bits, ctr_id, "AES-NI accelerated", aesni_new, \
                       aesni_free, aesni_setkey, aesni_sdctr_setiv, aesni_sdctr_encrypt<rounds>, \
                       &aesni_extra##bits);                                                     \
    VT_AES_CBC_TABLE(ssh_aes##bits##_cbc_ni, bits, cbc_id, "AES-NI accelerated", aesni_new,     \
                     aesni_free, aesni_setkey, aesni_cbc_setiv, aesni_cbc_encrypt<rounds>,      \
                     aesni_cbc_decrypt<rounds>, &aesni_extra##bits);                            \
    VT_AES_GCM_TABLE(ssh_aes##bits##_gcm_ni, bits, gcm_id, "AES-NI accelerated", aesni_new,     \
                     aesni_free, aesni_setkey, aesni_gcm_setiv, aesni_gcm_encrypt<rounds>,      \
                     aesni_next_message, &aesni_extra##bits)

NI_TABLES(256, 14, "aes256-ctr", "aes256-cbc", "aes256-gcm@openssh.com");
NI_TABLES(192, 12, "aes192-ctr", "aes192-cbc", nullptr);
NI_TABLES(128, 10, "aes128-ctr", "aes128-cbc", "aes128-gcm@openssh.com");

#else  // not x86-64: tables whose `new` always says no

namespace {
ssh_cipher *aesni_new(const cipher_alg *)
{
    (void)probe_cache_check(&aes_ni_probe);
    return nullptr;
}
// Fills the block-encryption slot; with no context ever created from these tables, there is no
// cipher to call it on.
void aesni_unreachable(ssh_cipher *, void *) {}
const AesImplExtra aesni_extra = {cpu_has_aes_ni, &aes_ni_probe_cache, aesni_unreachable};
}  // namespace

// The null entries are acceptable because aesni_new returns null, which makes aes_select move on
// to the next candidate.
#define NI_TABLES(bits, ctr_id, cbc_id, gcm_id)                                                  \
    VT_AES_SDCTR_TABLE(ssh_aes##bits##_sdctr_ni, bits, ctr_id, "AES-NI accelerated", aesni_new, \
                       nullptr, nullptr, nullptr, nullptr, &aesni_extra);                       \
    VT_AES_CBC_TABLE(ssh_aes##bits##_cbc_ni, bits, cbc_id, "AES-NI accelerated", aesni_new,     \
                     nullptr, nullptr, nullptr, nullptr, nullptr, &aesni_extra);                \
    VT_AES_GCM_TABLE(ssh_aes##bits##_gcm_ni, bits, gcm_id, "AES-NI accelerated", aesni_new,     \
                     nullptr, nullptr, nullptr, nullptr, nullptr, &aesni_extra)
NI_TABLES(256, "aes256-ctr", "aes256-cbc", "aes256-gcm@openssh.com");
NI_TABLES(192, "aes192-ctr", "aes192-cbc", nullptr);
NI_TABLES(128, "aes128-ctr", "aes128-cbc", "aes128-gcm@openssh.com");

#endif
