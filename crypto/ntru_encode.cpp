// Encode and Decode of NTRU Prime, by their recursive definition: values are
// combined in pairs (r0 + m0 r1 with modulus m0 m1), the low byte emitted while the combined
// modulus is 16384 or more, an odd last value carried up, until one value is left, whose bytes
// are emitted while its modulus exceeds 1. The encoded values are public (keys and ciphertexts).
#include <vector>

#include "crypto/ntru.h"
#include "utils/fatal.h"

namespace {

using Values = std::vector<uint64_t>;

void encode_level(std::vector<unsigned char> &out, Values r, Values m)
{
    VT_ASSERT(!m.empty());
    while (m.size() > 1) {
        Values r2, m2;
        for (size_t i = 0; i + 1 < m.size(); i += 2) {
            uint64_t mm = m[i] * m[i + 1], rr = r[i] + m[i] * r[i + 1];
            while (mm >= 16384) {
                out.push_back(uint8_t(rr));
                rr >>= 8;
                mm = (mm + 255) >> 8;
            }
            r2.push_back(rr);
            m2.push_back(mm);
        }
        if (m.size() % 2) {
            r2.push_back(r.back());
            m2.push_back(m.back());
        }
        r.swap(r2);
        m.swap(m2);
    }
    uint64_t rr = r[0], mm = m[0];
    while (mm > 1) {
        out.push_back(uint8_t(rr));
        rr >>= 8;
        mm = (mm + 255) >> 8;
    }
}

// Decodes values for moduli m from s starting at *pos; returns false when s runs out.
bool decode_level(Values &r, const Values &m, const unsigned char *s, size_t len, size_t *pos)
{
    size_t n = m.size();
    r.assign(n, 0);
    if (n == 1) {
        uint64_t rr = 0, t = 1, mm = m[0];
        while (mm > 1) {
            if (*pos >= len)
                return false;
            rr += t * s[(*pos)++];
            t <<= 8;
            mm = (mm + 255) >> 8;
        }
        r[0] = rr % m[0];
        return true;
    }
    Values bottom_r, bottom_t, m2;
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint64_t mm = m[i] * m[i + 1], rr = 0, t = 1;
        while (mm >= 16384) {
            if (*pos >= len)
                return false;
            rr += t * s[(*pos)++];
            t <<= 8;
            mm = (mm + 255) >> 8;
        }
        bottom_r.push_back(rr);
        bottom_t.push_back(t);
        m2.push_back(mm);
    }
    if (n % 2)
        m2.push_back(m.back());
    Values r2;
    if (!decode_level(r2, m2, s, len, pos))
        return false;
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint64_t rr = bottom_r[i / 2] + bottom_t[i / 2] * r2[i / 2];
        r[i] = rr % m[i];
        r[i + 1] = (rr / m[i]) % m[i + 1];
    }
    if (n % 2)
        r[n - 1] = r2.back();
    return true;
}

}  // namespace

void ntru_encode(ByteSink *bs, const uint16_t *values, size_t n, unsigned modulus)
{
    VT_ASSERT(n != 0);
    std::vector<unsigned char> out;
    encode_level(out, Values(values, values + n), Values(n, modulus));
    put_data(bs, out.data(), out.size());
}

size_t ntru_encoded_length(size_t n, unsigned modulus)
{
    std::vector<unsigned char> out;
    encode_level(out, Values(n, 0), Values(n, modulus));
    return out.size();
}

bool ntru_decode(uint16_t *values, size_t n, unsigned modulus, ptrlen in)
{
    VT_ASSERT(n != 0);
    Values r;
    size_t pos = 0;
    if (!decode_level(r, Values(n, modulus), ptrlen_bytes(in), in.len, &pos) || pos != in.len)
        return false;
    for (size_t i = 0; i < n; i++)
        values[i] = uint16_t(r[i]);
    return true;
}
