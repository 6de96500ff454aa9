/*
 * Checks the binary encoding from both ends: put_ functions append values to a sink, and get_
 * functions read them back from a byte source in the same order. Integers are big-endian and
 * strings carry a length in front, four bytes wide or one byte for the string8 form. A source
 * keeps a position and an error; once a read fails, later reads return zero or empty values until
 * a seek clears the error. Several tests check the position after a failure, since it shows how
 * much of the input was consumed.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/marshal.h"
#include "utils/strbuf.h"

namespace {

// Copies by length and not up to a NUL, so zero bytes inside the data take part in the
// comparisons.
std::string str(ptrlen pl)
{
    return std::string(ptrlen_chars(pl), pl.len);
}

// The ptrlen points into s, so callers pass a named string that lives as long as they read; a
// temporary would leave the pointer dangling.
ByteSource src_of(const std::string &s)
{
    return byte_source_of(ptrlen_make(s.data(), s.size()));
}

TEST(ByteSink, WritersProduceWireForm)
{
    StrbufPtr b(strbuf_new());
    put_byte(b.get(), 0xAB);
    put_bool(b.get(), true);
    put_bool(b.get(), false);
    put_uint16(b.get(), 0x1234);
    put_uint32(b.get(), 0xDEADBEEF);
    put_uint64(b.get(), 0x0102030405060708ull);
    put_string_cstr(b.get(), "hi");
    put_string_ptrlen(b.get(), ptrlen_empty());
    put_cstring(b.get(), "z");
    EXPECT_TRUE(put_string8(b.get(), "ab"));
    put_padding(b.get(), 3, 0x5A);
    put_data(&b->sink, "!", 1);
    // The strings show the four forms: "hi" is 0 0 0 2 and its characters, the empty string is
    // four zero bytes, "z" ends in a NUL with no length, and "ab" has the single length byte 2.
    const unsigned char expect[] = {
        0xAB, 1, 0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8,
        0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 'z', 0, 2, 'a', 'b', 0x5A, 0x5A, 0x5A, '!'};
    ASSERT_EQ(b->len, sizeof expect);
    EXPECT_EQ(0, std::memcmp(b->u, expect, sizeof expect));
}

TEST(ByteSink, String8Limit)
{
    StrbufPtr b(strbuf_new());
    std::string s255(255, 'a'), s256(256, 'a');
    EXPECT_TRUE(put_string8(b.get(), s255.c_str()));
    // One length byte plus 255 characters make 256. A length of 256 does not fit in that byte, so
    // the second call must fail without writing a part of it.
    EXPECT_EQ(b->len, 256u);
    EXPECT_FALSE(put_string8(b.get(), s256.c_str()));
    EXPECT_EQ(b->len, 256u);
}

TEST(ByteSink, StringStrbufFreeAndFormattedFallback)
{
    StrbufPtr out(strbuf_new());
    // A plain pointer and not a StrbufPtr, because the call below takes the buffer over and frees
    // it; a second owner would free it again.
    strbuf *inner = strbuf_from_ptrlen(ptrlen_of("xyz"));
    put_string_strbuf_free(out.get(), inner);
    EXPECT_EQ(str(ptrlen_of(out.get())), std::string("\0\0\0\3xyz", 7));

    // A sink without formatted write gets the formatted text through write.
    unsigned char buf[16];
    FixedBufferSink fb;
    fixed_buffer_sink_init(&fb, buf, sizeof buf);
    put_fmt(&fb, "%d-%s", 12, "ab");
    // Only the five characters written are compared, since the rest of buf is uninitialised.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "12-ab");
    EXPECT_FALSE(fb.overflow);
}

TEST(ByteSink, FixedBufferOverflow)
{
    unsigned char buf[8] = {0};
    FixedBufferSink fb;
    // The sink is told of 4 of the 8 bytes, so a write past its limit would show up in buf[4],
    // which must stay 0. Of the six bytes offered, "abcd" is stored and "ef" is dropped.
    fixed_buffer_sink_init(&fb, buf, 4);
    put_data(&fb, "abcdef", 6);
    EXPECT_TRUE(fb.overflow);
    EXPECT_EQ(fb.remaining, 0u);
    EXPECT_EQ(fb.out, buf + 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), std::string("abcd\0", 5));
}

TEST(ByteSource, ReadsWhatWasWritten)
{
    StrbufPtr b(strbuf_new());
    put_byte(b.get(), 7);
    put_uint16(b.get(), 0xBEEF);
    put_uint32(b.get(), 0x89ABCDEF);
    put_uint64(b.get(), 0xFEDCBA9876543210ull);
    put_string_cstr(b.get(), "str");
    put_string8(b.get(), "s8");
    put_cstring(b.get(), "c");
    put_bool(b.get(), true);
    // The encoding has no type tags, so the reads below must follow the order of the writes above
    // exactly.
    ByteSource src = byte_source_of(ptrlen_of(b.get()));
    EXPECT_EQ(get_byte(&src), 7);
    EXPECT_EQ(get_uint16(&src), 0xBEEFu);
    EXPECT_EQ(get_uint32(&src), 0x89ABCDEFu);
    EXPECT_EQ(get_uint64(&src), 0xFEDCBA9876543210ull);
    EXPECT_EQ(str(get_string(&src)), "str");
    EXPECT_EQ(str(get_string8(&src)), "s8");
    EXPECT_STREQ(get_cstring(&src), "c");
    EXPECT_TRUE(get_bool(&src));
    EXPECT_EQ(get_err(&src), SOURCE_OK);
    EXPECT_EQ(get_avail(&src), 0u);
    EXPECT_EQ(src.pos, src.len);
}

TEST(ByteSource, ShortReadIsStickyAndLeavesPos)
{
    std::string data("\1\2\3", 3);
    ByteSource src = src_of(data);
    // Four bytes are wanted and three are there, so the result is 0 and nothing is consumed.
    EXPECT_EQ(get_uint32(&src), 0u);
    EXPECT_EQ(get_err(&src), SOURCE_OUT_OF_DATA);
    EXPECT_EQ(src.pos, 0u);
    // Sticky: a byte remains but is not read.
    EXPECT_EQ(get_byte(&src), 0);
    EXPECT_EQ(src.pos, 0u);
    ptrlen d = get_data(&src, 1);
    EXPECT_EQ(d.len, 0u);
    // A failed read still gives a non-null pointer, so its result is a valid empty span.
    EXPECT_NE(d.ptr, nullptr);
    EXPECT_STREQ(get_cstring(&src), "");
    // Seeking back clears the error.
    get_seek(&src, 0);
    EXPECT_EQ(get_err(&src), SOURCE_OK);
    EXPECT_EQ(get_byte(&src), 1);
    // The data has three bytes, so a seek to 4 sets the error and stops the position at the end,
    // 3.
    get_seek(&src, 4);
    EXPECT_EQ(get_err(&src), SOURCE_OUT_OF_DATA);
    EXPECT_EQ(src.pos, 3u);
}

TEST(ByteSource, StringErrors)
{
    // Length 10 with 5 bytes after it: pos ends just after the length field.
    std::string data("\0\0\0\x0a" "abcde", 9);
    ByteSource src = src_of(data);
    src.pos = 0;
    ptrlen s = get_string(&src);
    EXPECT_EQ(s.len, 0u);
    EXPECT_NE(s.ptr, nullptr);
    EXPECT_EQ(get_err(&src), SOURCE_OUT_OF_DATA);
    EXPECT_EQ(src.pos, 4u);

    std::string shortlen("\0\0", 2);
    ByteSource src2 = src_of(shortlen);
    EXPECT_EQ(get_string(&src2).len, 0u);
    // Here even the length field is cut short, so the position does not move, unlike the case
    // above where the four length bytes were read first.
    EXPECT_EQ(src2.pos, 0u);

    std::string s8("\5ab", 3);
    ByteSource src3 = src_of(s8);
    EXPECT_EQ(get_string8(&src3).len, 0u);
    // The length byte 5 is consumed before the two bytes left prove too few, so the position stays
    // at 1.
    EXPECT_EQ(src3.pos, 1u);
    EXPECT_EQ(get_err(&src3), SOURCE_OUT_OF_DATA);
}

TEST(ByteSource, CstringWithoutNul)
{
    std::string data("abc");
    ByteSource src = src_of(data);
    EXPECT_STREQ(get_cstring(&src), "");
    EXPECT_EQ(get_err(&src), SOURCE_OUT_OF_DATA);
    // With no terminator found the position goes back to the start, or stays there, and the three
    // characters remain unread.
    EXPECT_EQ(src.pos, 0u);
}

TEST(ByteSource, Lines)
{
    std::string data("a\r\nb");
    ByteSource src = src_of(data);
    // CR LF counts as one line end. The last line needs none, and reading on at the end gives
    // empty lines without setting the error.
    EXPECT_EQ(str(get_line(&src)), "a");
    EXPECT_EQ(str(get_line(&src)), "b");
    EXPECT_EQ(str(get_line(&src)), "");
    EXPECT_EQ(str(get_line(&src)), "");
    EXPECT_EQ(get_err(&src), SOURCE_OK);

    std::string cr("x\r");
    ByteSource src2 = src_of(cr);
    // A CR at the very end is dropped even though no LF follows it.
    EXPECT_EQ(str(get_line(&src2)), "x");

    std::string mixed("\n\r\n1\n\n");
    ByteSource src3 = src_of(mixed);
    // The input holds four lines: two empty ones, "1", and another empty one. The fifth read is
    // already at the end of the data.
    const char *expect[] = {"", "", "1", "", ""};
    for (const char *e : expect)
        EXPECT_EQ(str(get_line(&src3)), e);

    // With err set, an empty span at pos.
    ByteSource src4 = src_of(data);
    // Eight bytes are wanted from four, which sets the error with the position still at 0;
    // get_line must then return nothing although "a" is there.
    get_uint64(&src4);
    ptrlen l = get_line(&src4);
    EXPECT_EQ(l.len, 0u);
    EXPECT_EQ(l.ptr, src4.data + src4.pos);
}

TEST(ByteSource, Spans)
{
    std::string data("  word rest");
    ByteSource src = src_of(data);
    EXPECT_EQ(str(get_span_in_set(&src, " ")), "  ");
    EXPECT_EQ(str(get_span_not_in_set(&src, " ")), "word");
    EXPECT_EQ(get_err(&src), SOURCE_OK);
    EXPECT_EQ(str(get_span_in_set(&src, " ")), " ");
    // Reaching the end sets err but still returns the run.
    EXPECT_EQ(str(get_span_not_in_set(&src, " ")), "rest");
    EXPECT_EQ(get_err(&src), SOURCE_OUT_OF_DATA);

    // A zero byte is in every set, so it ends a "not in set" run.
    std::string z("ab\0cd", 5);
    ByteSource src2 = src_of(z);
    EXPECT_EQ(str(get_span_not_in_set(&src2, " ")), "ab");
    EXPECT_EQ(get_err(&src2), SOURCE_OK);
    // The run stops after the zero byte because "c" is not in the set.
    EXPECT_EQ(str(get_span_in_set(&src2, "x")), std::string("\0", 1));
}

#ifndef _WIN32
TEST(ByteSinkDeathTest, HugeString)
{
    StrbufPtr b(strbuf_new());
    // 2 to the power 32 shifted right by 31 is 2, not zero, so the length check stops the call
    // before the empty literal is read.
    EXPECT_DEATH(put_string(b.get(), "", (size_t)1 << 32), "len >> 31");
}
#endif

}  // namespace
