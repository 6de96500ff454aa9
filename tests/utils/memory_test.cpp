/*
 * Checks the memory helpers: allocation and growth of arrays, wiping, comparison and XOR. mem_grow
 * updates the pointer and the capacity together, so the tests pass both back in on the next call.
 * Sizes that cannot be met end the process with code 1 and a message, while broken preconditions
 * of the growth function stop on an assertion.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "utils/memory.h"

namespace {

struct GrowCase {
    size_t capacity, oldlen, extralen, expected;
};

TEST(MemGrowArray, CapacityRule)
{
    const GrowCase cases[] = {
        {0, 0, 1, 256},      // at least 256 bytes
        {0, 0, 256, 256},    // exactly what was asked for is enough when it is new
        {256, 256, 0, 512},  // an unchanged block needs capacity strictly above the length
        {512, 511, 1, 768},  // grows by 256, not by a sixteenth
        {8192, 8192, 1, 8704},  // a sixteenth of 8192 is 512
        {0, 0, 1000, 1000},
        {300, 10, 5, 300},   // already large enough: unchanged
    };
    for (const GrowCase &c : cases) {
        size_t cap = 0;
        unsigned char *p = nullptr;
        // Growing from nothing sets up the starting capacity. This works for the table's values
        // since none of the non-zero ones is below the 256-byte minimum; the assertion after it
        // confirms the setup.
        if (c.capacity)
            mem_grow(p, cap, 0, c.capacity);
        ASSERT_EQ(cap, c.capacity);
        mem_grow(p, cap, c.oldlen, c.extralen);
        EXPECT_EQ(cap, c.expected) << c.capacity << " " << c.oldlen << " " << c.extralen;
        mem_free(p);
    }
}

TEST(MemGrowArray, ElementSizeAndContents)
{
    uint32_t *a = nullptr;
    size_t cap = 0;
    mem_grow(a, cap, 0, 1);
    EXPECT_EQ(cap, 64u);  // 256 bytes of 4-byte elements
    for (uint32_t i = 0; i < 1000; i++) {
        // Room for one more element is requested before the write, so a[i] is in range. The block
        // may move on a growth, and the loop below checks that earlier values moved with it.
        mem_grow(a, cap, i, 1);
        a[i] = i * 7;
    }
    for (uint32_t i = 0; i < 1000; i++)
        ASSERT_EQ(a[i], i * 7);
    mem_free(a);
}

TEST(MemGrowArray, SecretModeKeepsContents)
{
    char *p = nullptr;
    size_t cap = 0;
    mem_grow(p, cap, 0, 10, true);
    std::strcpy(p, "secret");
    // Passing the full capacity as the used length forces a growth, so the text has to be carried
    // into the larger block.
    mem_grow(p, cap, cap, 1, true);
    EXPECT_STREQ(p, "secret");
    mem_wipe_free(p, cap);
}

TEST(MemEqualCt, Table)
{
    EXPECT_EQ(mem_equal_ct("abc", "abc", 3), 1);
    EXPECT_EQ(mem_equal_ct("abc", "abd", 3), 0);
    // The bytes differ only in the top bit, which must still give exactly 0.
    EXPECT_EQ(mem_equal_ct("\x80", "\x00", 1), 0);
    EXPECT_EQ(mem_equal_ct("\xff", "\x00", 1), 0);
    EXPECT_EQ(mem_equal_ct("x", "y", 0), 1);
}

TEST(MemXor, InPlace)
{
    unsigned char a[4] = {1, 2, 3, 4}, b[4] = {0xff, 0, 0xf0, 4}, d[4];
    mem_xor(d, a, b, 4);
    EXPECT_EQ(0, std::memcmp(d, "\xfe\x02\xf3\x00", 4));
    // The output may be the first input itself; the result must equal the one written to a
    // separate buffer.
    mem_xor(a, a, b, 4);
    EXPECT_EQ(0, std::memcmp(a, d, 4));
}

TEST(MemWipe, ZeroesAndIgnoresNull)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    mem_wipe(buf, 5);
    EXPECT_EQ(0, std::memcmp(buf, "\0\0\0\0\0xxx", 8));
    // The length is not zero, so the null pointer itself must stop the write.
    mem_wipe(nullptr, 10);
}

TEST(MemAlloc, ZeroTotalGivesABlock)
{
    void *p = mem_alloc(0, 1, 0);
    ASSERT_NE(p, nullptr);
    mem_free(p);
    mem_free(nullptr);
}

#ifndef _WIN32
TEST(MemAllocDeathTest, OverflowIsOutOfMemory)
{
    EXPECT_EXIT(mem_alloc(SIZE_MAX / 2, 4), testing::ExitedWithCode(1), "Out of memory");
    // The product SIZE_MAX still fits, but adding the extra 1 wraps to 0, so the sum needs its own
    // check.
    EXPECT_EXIT(mem_alloc(1, SIZE_MAX, 1), testing::ExitedWithCode(1), "Out of memory");
    // 2 GiB fits in size_t, so this request is refused by a size limit and not because of
    // overflow.
    EXPECT_EXIT(mem_realloc(nullptr, 0x80000000u, 1), testing::ExitedWithCode(1), "Out of memory");
}

TEST(MemGrowArrayDeathTest, Preconditions)
{
    size_t cap = 0;
    EXPECT_DEATH(mem_grow_array(nullptr, &cap, 0, 0, 1, false), "eltsize > 0");
    // With the used length at SIZE_MAX there is no room for one more element, and the check fails
    // before the sum could wrap to 0.
    EXPECT_DEATH(mem_grow_array(nullptr, &cap, 1, SIZE_MAX, 1, false), "extralen <= maxsize - oldlen");
}
#endif

}  // namespace
