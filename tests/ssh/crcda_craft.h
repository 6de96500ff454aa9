// Inputs for the CRC compensation attack detector: a block set whose CRC terms cancel (found
// by elimination over GF(2)), and the detector's rule checked plainly, pair by pair.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crc32.h"

// The CRC of the detector's check sequence for n blocks with only block k marked.
inline uint32_t crcda_term(size_t n, size_t k)
{
    std::string seq(8 * n, '\0');
    seq[8 * k] = 1;
    return crc32_update(0, ptrlen_make(seq.data(), seq.size()));
}

// A non-empty set of the n block positions (n at most 64) whose terms XOR to zero, as a mask.
inline uint64_t crcda_kernel(size_t n)
{
    std::vector<std::pair<uint32_t, uint64_t>> basis;  // reduced term, positions that make it
    for (size_t k = 0; k < n; k++) {
        uint32_t v = crcda_term(n, k);
        uint64_t m = uint64_t{1} << k;
        for (auto &[bv, bm] : basis)
            if ((v ^ bv) < v)
                v ^= bv, m ^= bm;
        if (v == 0)
            return m;
        basis.emplace_back(v, m);
        // Keep the basis sorted by leading bit, highest first, so that reduction is greedy.
        for (size_t i = basis.size() - 1; i > 0 && basis[i].first > basis[i - 1].first; i--)
            std::swap(basis[i], basis[i - 1]);
    }
    return 0;
}

// n distinct blocks, with the blocks of mask all equal to one another.
inline std::string crcda_blocks(size_t n, uint64_t mask, unsigned char seed)
{
    std::string s;
    for (size_t k = 0; k < n; k++) {
        bool same = k < 64 && ((mask >> k) & 1);
        for (int i = 0; i < 8; i++)
            s += static_cast<char>(same ? 0xA5 ^ i : (seed + k * 8 + i * 131) ^ (k >> 5));
    }
    return s;
}

// The rule, pair by pair: some block equal to the IV or to an earlier block, whose equal
// blocks' CRC terms (with the IV's term first when it equals the IV) cancel.
inline bool crcda_reference(const std::string &buf, const std::string *iv)
{
    size_t n = buf.size() / 8;
    auto same = [](const char *a, const char *b) { return std::memcmp(a, b, 8) == 0; };
    const char *b = buf.data();
    for (size_t j = 0; j < n; j++) {
        const char *s = b + 8 * j;
        bool is_iv = iv && same(iv->data(), s);
        bool seen = is_iv;
        for (size_t k = 0; k < j && !seen; k++)
            seen = same(b + 8 * k, s);
        if (!seen)
            continue;
        std::string seq;
        if (is_iv)
            seq += std::string("\1\0\0\0\0\0\0\0", 8);
        for (size_t k = 0; k < n; k++)
            seq += same(b + 8 * k, s) ? std::string("\1\0\0\0\0\0\0\0", 8) : std::string(8, '\0');
        if (crc32_update(0, ptrlen_make(seq.data(), seq.size())) == 0)
            return true;
    }
    return false;
}
