/*
 * Exercises the pointer-plus-length string helpers on literals, covering comparison, affix
 * removal, byte-set tests, word splitting, copying to a C string and narrowing a size to int.
 * Slices carry their own length and need no terminator, so results are read back through a helper
 * that copies exactly that many bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/memory.h"
#include "utils/ptrlen.h"

namespace {

std::string str(ptrlen pl)
{
    return std::string(ptrlen_chars(pl), pl.len);
}

TEST(Ptrlen, EqualityAndAffixes)
{
    // The slice covers only the first two bytes of "abc", so length decides equality and the 'c'
    // behind it is ignored.
    EXPECT_TRUE(ptrlen_equal(ptrlen_of("ab"), ptrlen_make("abc", 2)));
    EXPECT_FALSE(ptrlen_equal(ptrlen_of("ab"), ptrlen_of("abc")));
    EXPECT_TRUE(ptrlen_equal_str(ptrlen_make("xyz", 3), "xyz"));
    EXPECT_TRUE(ptrlen_equal(ptrlen_empty(), ptrlen_make(nullptr, 0)));

    ptrlen rest;
    EXPECT_TRUE(ptrlen_has_prefix(ptrlen_of("ssh-rsa-cert"), ptrlen_of("ssh-"), &rest));
    EXPECT_EQ(str(rest), "rsa-cert");
    EXPECT_FALSE(ptrlen_has_prefix(ptrlen_of("ss"), ptrlen_of("ssh"), &rest));
    EXPECT_TRUE(ptrlen_has_suffix(ptrlen_of("name.vantu"), ptrlen_of(".vantu"), &rest));
    EXPECT_EQ(str(rest), "name");
    EXPECT_FALSE(ptrlen_has_suffix(ptrlen_of("vantu"), ptrlen_of(".vantu")));
}

TEST(Ptrlen, SetMembershipCountsZeroByte)
{
    EXPECT_TRUE(ptrlen_contains_any(ptrlen_of("hello"), "xyzo"));
    EXPECT_FALSE(ptrlen_contains_any(ptrlen_of("hello"), "xyz"));
    EXPECT_TRUE(ptrlen_contains_only(ptrlen_of("abba"), "ab"));
    EXPECT_TRUE(ptrlen_contains_only(ptrlen_empty(), "ab"));
    EXPECT_FALSE(ptrlen_contains_only(ptrlen_of("abc"), "ab"));
    // The explicit length 3 keeps the embedded zero in the slice. The set "ab" is treated as
    // including its own terminator, so that byte passes.
    EXPECT_TRUE(ptrlen_contains_only(ptrlen_make("a\0b", 3), "ab"));
    EXPECT_TRUE(ptrlen_contains_any(ptrlen_make("\0", 1), "x"));
}

TEST(Ptrlen, NextWord)
{
    ptrlen in = ptrlen_of("  ab cd");
    EXPECT_EQ(str(ptrlen_next_word(&in, " ")), "ab");
    // The separator after the word stays in the input; the next call skips it as a leading one.
    EXPECT_EQ(str(in), " cd");
    EXPECT_EQ(str(ptrlen_next_word(&in, " ")), "cd");
    EXPECT_EQ(in.len, 0u);
    EXPECT_EQ(str(ptrlen_next_word(&in, " ")), "");
}

TEST(Ptrlen, ToStrAndClamp)
{
    char *s = ptrlen_to_str(ptrlen_make("abcdef", 3));
    EXPECT_STREQ(s, "abc");
    mem_free(s);
    EXPECT_EQ(to_int_clamped(5), 5);
    EXPECT_EQ(to_int_clamped(static_cast<size_t>(0x7fffffff)), 0x7fffffff);
    // One above the largest int, so it is held at 0x7fffffff instead of turning negative.
    EXPECT_EQ(to_int_clamped(static_cast<size_t>(0x80000000u)), 0x7fffffff);
    EXPECT_EQ(to_int_clamped(SIZE_MAX), 0x7fffffff);
}

}  // namespace
