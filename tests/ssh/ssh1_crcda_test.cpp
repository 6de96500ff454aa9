// The CRC compensation attack detector against the plain pair-by-pair form of its rule, on
// block sets crafted to cancel and on benign repeats.
#include <gtest/gtest.h>

#include <string>

#include "crypto/crc32.h"
#include "ssh/ssh1_crcda.h"
#include "tests/ssh/crcda_craft.h"

namespace {

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

struct Detector {
    CrcdaContext *ctx = crcda_make_context();
    ~Detector() { crcda_free_context(ctx); }
    bool detect(const std::string &buf, const std::string *iv)
    {
        return crcda_detect_attack(ctx, bytes(buf), buf.size(), iv ? bytes(*iv) : nullptr);
    }
};

// The crafted set really cancels, in the CRC's own terms.
TEST(Ssh1Crcda, KernelCancels)
{
    for (size_t n : {33, 40, 64}) {
        uint64_t mask = crcda_kernel(n);
        ASSERT_NE(mask, 0u) << n;
        uint32_t sum = 0;
        for (size_t k = 0; k < n; k++)
            if ((mask >> k) & 1)
                sum ^= crcda_term(n, k);
        EXPECT_EQ(sum, 0u) << n;
    }
}

uint64_t lowest_two(uint64_t m)
{
    uint64_t first = m & (~m + 1);
    uint64_t rest = m ^ first;
    return first | (rest & (~rest + 1));
}

struct CrcdaCase {
    const char *what;
    std::string buf;
    bool with_iv;
    std::string iv;
    bool attack;
};

TEST(Ssh1Crcda, CasesAgreeWithTheRule)
{
    std::string iv0(8, '\0');
    std::string cancel40 = crcda_blocks(40, crcda_kernel(40), 3);
    std::string cancel64 = crcda_blocks(64, crcda_kernel(64), 7);
    // The same cancelling set with its first equal block replaced by the IV's value.
    std::string ivblock = cancel40.substr(8 * static_cast<size_t>(__builtin_ctzll(crcda_kernel(40))), 8);
    // The largest input: 32,769 distinct blocks, then the same with a cancelling set in front.
    std::string big;
    for (uint32_t k = 0; k < SSH_MAXBLOCKS + 1; k++) {
        unsigned char b[8] = {static_cast<unsigned char>(k >> 8), static_cast<unsigned char>(k),
                              0x5a, static_cast<unsigned char>(k * 7), 1, 2, 3, 4};
        big.append(reinterpret_cast<char *>(b), 8);
    }
    std::string big_attack = big;
    big_attack.replace(0, cancel40.size(), cancel40);
    const CrcdaCase cases[] = {
        {"empty", "", true, iv0, false},
        {"one block", std::string(8, 'a'), true, iv0, false},
        {"two equal blocks", std::string(16, 'a'), true, iv0, false},
        {"seven equal blocks", std::string(56, 'a'), false, "", false},
        {"eight equal blocks", std::string(64, 'a'), false, "", false},
        {"block equal to the IV", std::string(8, '\0') + std::string(8, 'b'), true, iv0, false},
        {"cancelling set of 40", cancel40, true, iv0, true},
        {"cancelling set of 40, no IV", cancel40, false, "", true},
        {"cancelling set of 64", cancel64, true, iv0, true},
        {"cancelling set, IV equal to its blocks", cancel40, true, ivblock, false},
        {"two of the set only", crcda_blocks(40, lowest_two(crcda_kernel(40)), 3), true, iv0, false},
        {"largest input, distinct", big, true, iv0, false},
        {"largest input, cancelling set", big_attack, true, iv0, true},
    };
    for (const CrcdaCase &c : cases) {
        const std::string *iv = c.with_iv ? &c.iv : nullptr;
        if (c.buf.size() <= 8 * 2000)  // the plain rule is quadratic
            EXPECT_EQ(crcda_reference(c.buf, iv), c.attack) << c.what;
        Detector d;
        EXPECT_EQ(d.detect(c.buf, iv), c.attack) << c.what;
    }
}

// One context through packets of growing and shrinking size keeps to the rule.
TEST(Ssh1Crcda, ContextReusedAcrossSizes)
{
    Detector d;
    std::string iv(8, '\x11');
    for (size_t n : {40, 5, 1500, 64, 7, 8, 600}) {
        for (uint64_t mask : {uint64_t{0}, uint64_t{0x5}, n <= 64 ? crcda_kernel(n) : uint64_t{0}}) {
            std::string buf = crcda_blocks(n, mask, static_cast<unsigned char>(n));
            EXPECT_EQ(d.detect(buf, &iv), crcda_reference(buf, &iv)) << n << " " << mask;
        }
    }
}

}  // namespace
