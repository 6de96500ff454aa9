/*
 * Tests the growable byte buffer: how it grows, formats, shrinks, frames a packet and gives up its
 * text. Contents are checked through the length and through the C string view, since the buffer
 * keeps a zero byte after its data. Buffers are held by an owning pointer, except where a test
 * frees or releases one itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

TEST(Strbuf, GrowthCapacities)
{
    StrbufPtr b(strbuf_new());
    EXPECT_EQ(strbuf_capacity(b.get()), 512u);
    // Growth starts one byte early: 510 bytes leave the capacity at 512, and the 511th raises it
    // to 768 although data and terminator would fill 512 exactly.
    for (int i = 0; i < 510; i++)
        put_byte(b.get(), 'a');
    EXPECT_EQ(strbuf_capacity(b.get()), 512u);
    put_byte(b.get(), 'a');
    EXPECT_EQ(strbuf_capacity(b.get()), 768u);
    EXPECT_EQ(b->len, 511u);
    EXPECT_EQ(b->u[511], 0);
    EXPECT_EQ(b->s, reinterpret_cast<char *>(b->u));
}

TEST(Strbuf, SecretGrowthKeepsContents)
{
    StrbufPtr b(strbuf_new_secret());
    EXPECT_TRUE(strbuf_is_secret(b.get()));
    std::string expect;
    for (int i = 0; i < 5000; i++) {
        char c = static_cast<char>('a' + i % 26);
        put_byte(b.get(), c);
        expect += c;
    }
    EXPECT_EQ(std::string(b->s, b->len), expect);
}

TEST(Strbuf, FormattedAppendReformatsOnce)
{
    StrbufPtr b(strbuf_new());
    put_padding(b.get(), 1000, 'x');
    std::string text(700, 'y');
    put_fmt(b.get(), "%s", text.c_str());
    ASSERT_EQ(b->len, 1700u);
    // Reading from offset 1000 to the terminator shows that the text follows the padding once,
    // with no remains of a shorter attempt.
    EXPECT_EQ(std::string(b->s + 1000), text);
    put_fmt(b.get(), "-%d-%s", 42, "z");
    EXPECT_STREQ(b->s + 1700, "-42-z");
}

TEST(Strbuf, EditOperations)
{
    StrbufPtr b(strbuf_from_ptrlen(ptrlen_of("hello\n")));
    EXPECT_TRUE(strbuf_drop_last_if(b.get(), '\n'));
    EXPECT_FALSE(strbuf_drop_last_if(b.get(), '\n'));
    EXPECT_STREQ(b->s, "hello");
    strbuf_drop_tail(b.get(), 2);
    EXPECT_STREQ(b->s, "hel");
    strbuf_truncate(b.get(), 1);
    EXPECT_STREQ(b->s, "h");
    strbuf_truncate(b.get(), 0);
    // At length 0 there is no last byte, so the check must fail without looking in front of the
    // buffer.
    EXPECT_FALSE(strbuf_drop_last_if(b.get(), 'h'));
    // The three bytes already count towards the length and the terminator is in place, so the
    // caller only has to fill them.
    char *p = static_cast<char *>(strbuf_append_space(b.get(), 3));
    p[0] = 'a'; p[1] = 'b'; p[2] = 'c';
    EXPECT_STREQ(b->s, "abc");
}

TEST(Strbuf, LengthPrefix)
{
    strbuf *b = strbuf_new_length_prefixed();
    EXPECT_EQ(b->len, 4u);
    put_byte(b, 21);
    put_uint32(b, 0x01020304);
    strbuf_finish_length_prefix(b);
    // The big-endian prefix does not count itself: one byte plus a four-byte integer gives 5.
    const unsigned char expect[] = {0, 0, 0, 5, 21, 1, 2, 3, 4};
    ASSERT_EQ(b->len, sizeof expect);
    EXPECT_EQ(0, std::memcmp(b->u, expect, sizeof expect));
    strbuf_free(b);
}

TEST(Strbuf, ReleaseText)
{
    strbuf *b = strbuf_from_ptrlen_secret(ptrlen_of("kept"));
    // Releasing uses up the buffer, so only the text is freed afterwards.
    char *text = strbuf_release_text(b);
    EXPECT_STREQ(text, "kept");
    mem_free(text);
}

#ifndef _WIN32
TEST(StrbufDeathTest, Preconditions)
{
    StrbufPtr b(strbuf_from_ptrlen(ptrlen_of("ab")));
    // The patterns quote the asserted expressions, so renaming a variable in one of those
    // assertions breaks this test.
    EXPECT_DEATH(strbuf_drop_tail(b.get(), 3), "amount_to_remove <= buf->len");
    EXPECT_DEATH(strbuf_truncate(b.get(), 3), "new_len <= buf->len");
    StrbufPtr p(strbuf_new_length_prefixed());
    // Only the four prefix bytes are there, and at least one byte of payload is required.
    EXPECT_DEATH(strbuf_finish_length_prefix(p.get()), "len >= 5");
}
#endif

}  // namespace
