// ChaCha20 four blocks at a time with SSE2 only: rotations by shifts. Part of every x86-64
// processor, so always available there.
#include "crypto/chacha20_poly1305.h"
#include "crypto/cipher.h"
#include "utils/fatal.h"

ProbeCache chacha20_sse2_probe_cache;

#if defined(__x86_64__)

#include "crypto/chacha20_x4.h"

namespace {

template <int N>
inline __m128i rotl_shift(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

struct RotSse2 {
    static __m128i r16(__m128i x) { return rotl_shift<16>(x); }
    static __m128i r12(__m128i x) { return rotl_shift<12>(x); }
    static __m128i r8(__m128i x) { return rotl_shift<8>(x); }
    static __m128i r7(__m128i x) { return rotl_shift<7>(x); }
};

}  // namespace

bool chacha20_sse2_available()
{
    return true;
}

void chacha20_sse2_chunks(ChaCha20 *c, unsigned char *data, size_t chunks)
{
    chacha20_x4_chunks<RotSse2>(c, data, chunks);
}

#else

bool chacha20_sse2_available()
{
    return false;
}

void chacha20_sse2_chunks(ChaCha20 *, unsigned char *, size_t)
{
    consistency_stop("SSE2 ChaCha20 used where it is not built");
}

#endif
