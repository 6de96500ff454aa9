// ChaCha20 four blocks at a time with SSSE3: the rotations by 16 and 8 bits are byte shuffles.
// Runs only after the processor probe has said that SSSE3 exists.
#include "crypto/chacha20_poly1305.h"
#include "crypto/cipher.h"
#include "utils/fatal.h"

ProbeCache chacha20_ssse3_probe_cache;

bool cpu_has_ssse3()
{
    uint32_t regs[4];
    cpu_cpuid(0, 0, regs);
    if (regs[0] < 1)
        return false;
    cpu_cpuid(1, 0, regs);
    return (regs[2] >> 9) & 1;
}

#if defined(__x86_64__)

#include <emmintrin.h>
#include <tmmintrin.h>

// Everything below, the shared four-block code included, is built for SSSE3.
#pragma GCC push_options
#pragma GCC target("ssse3")

#include "crypto/chacha20_x4.h"

namespace {

template <int N>
inline __m128i rotl_shift(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

struct RotSsse3 {
    static __m128i r16(__m128i x)
    {
        return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    }
    static __m128i r12(__m128i x) { return rotl_shift<12>(x); }
    static __m128i r8(__m128i x)
    {
        return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
    }
    static __m128i r7(__m128i x) { return rotl_shift<7>(x); }
};

}  // namespace

void chacha20_ssse3_chunks(ChaCha20 *c, unsigned char *data, size_t chunks)
{
    chacha20_x4_chunks<RotSsse3>(c, data, chunks);
}

#pragma GCC pop_options

#else

void chacha20_ssse3_chunks(ChaCha20 *, unsigned char *, size_t)
{
    consistency_stop("SSSE3 ChaCha20 used where it is not built");
}

#endif
