/*
 * Tests the C string helpers: allocation and joining, comparison, newline stripping, caret
 * escapes, size suffixes, host name scanning and line reading. Helpers that return allocated text
 * are mostly wrapped in a function that copies the result into a std::string and frees it, so the
 * checks stay one line long. The two parsers are driven by tables whose rows spell out the
 * accepted syntax and its limits.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "utils/memory.h"
#include "utils/str.h"

namespace {

std::string take(char *s)
{
    // A null result becomes a visible marker, since building a std::string from null is undefined.
    std::string r = s ? s : "(null)";
    mem_free(s);
    return r;
}

TEST(Str, DupConcatPrintf)
{
    EXPECT_EQ(take(str_dup("abc")), "abc");
    EXPECT_EQ(str_dup(nullptr), nullptr);
    // Only the null pointer ends the argument list; the empty string in the middle is just a piece
    // with no characters.
    EXPECT_EQ(take(str_concat("a", "", "bc", "d", nullptr)), "abcd");
    EXPECT_EQ(take(str_concat("only", nullptr)), "only");
    EXPECT_EQ(take(str_printf("%d:%s:%zu", -5, "x", static_cast<size_t>(7))), "-5:x:7");
    std::string big(5000, 'q');
    EXPECT_EQ(take(str_printf("<%s>", big.c_str())), "<" + big + ">");
    wchar_t *w = wstr_concat(L"ab", L"c", nullptr);
    EXPECT_EQ(std::wstring(w), L"abc");
    wchar_t *w2 = wstr_dup(w);
    EXPECT_EQ(std::wstring(w2), L"abc");
    wstr_wipe_free(w);
    mem_free(w2);
    str_wipe_free(str_dup("pw"));
    str_wipe_free(nullptr);
}

TEST(Str, CompareNullableAndPrefix)
{
    EXPECT_EQ(str_compare_nullable(nullptr, nullptr), 0);
    // Null sorts before every string, the empty one included, so the two stay distinguishable.
    EXPECT_EQ(str_compare_nullable(nullptr, ""), -1);
    EXPECT_EQ(str_compare_nullable("", nullptr), 1);
    EXPECT_LT(str_compare_nullable("a", "b"), 0);
    EXPECT_TRUE(str_has_prefix("abc", "ab"));
    EXPECT_TRUE(str_has_prefix("abc", ""));
    EXPECT_FALSE(str_has_prefix("ab", "abc"));
}

TEST(Str, StripNewlines)
{
    char a[] = "line\r\n\n";
    EXPECT_STREQ(str_strip_newlines(a), "line");
    char b[] = "\r\n";
    EXPECT_STREQ(str_strip_newlines(b), "");
    EXPECT_EQ(str_strip_newlines(nullptr), nullptr);
}

struct CaretCase {
    const char *in;
    int value;    // -1: no escape
    // Counted from the caret, so "^<27>" consumes 5. It is not used when no escape is expected.
    int consumed;
};

TEST(ParseCaretChar, Table)
{
    // A single character is upper-cased if a letter and has bit 0x40 flipped: 'a' gives 0x41 ^
    // 0x40 = 1, '?' gives 0x7F and 0x80 gives 0xC0. "^~" stands for the caret itself. Numbers in
    // angle brackets follow C notation, so 27, 0x1b and 033 agree, and 300 is cut to its low byte,
    // 44. A missing bracket, a leading space or a plain digit after the caret is no escape.
    const CaretCase cases[] = {
        {"^a", 1, 2},       {"^z", 26, 2},      {"^[", 0x1B, 2},     {"^?", 0x7F, 2},
        {"^@", 0, 2},       {"^_", 0x1F, 2},    {"^~", '^', 2},      {"^<27>", 0x1B, 5},
        {"^<0x1b>x", 0x1B, 7}, {"^<033>", 0x1B, 6}, {"^<300>", 300 & 0xFF, 6},
        {"^<x>", -1, 0},    {"^<27", -1, 0},    {"^1", -1, 0},       {"^", -1, 0},
        {"abc", -1, 0},     {"^< 27>", -1, 0},  {"^\x80", 0xC0, 2},  {"^A", 1, 2},
    };
    for (const CaretCase &c : cases) {
        // Preset to a non-null value, so a null afterwards proves that the parser wrote it.
        const char *end = reinterpret_cast<const char *>(1);
        unsigned char v = parse_caret_char(c.in, &end);
        if (c.value < 0) {
            EXPECT_EQ(v, 0) << c.in;
            // The null end pointer is what signals failure, because 0 is also the valid result of
            // "^@".
            EXPECT_EQ(end, nullptr) << c.in;
        } else {
            EXPECT_EQ(v, c.value) << c.in;
            EXPECT_EQ(end, c.in + c.consumed) << c.in;
        }
    }
}

TEST(ParseSizeSuffix, Table)
{
    // Suffixes work in either case and may follow a space, while an unknown one is ignored. The
    // last row is the largest count of k that fits: 4194303 * 1024 = 4294966272, just below the
    // 32-bit limit.
    const struct {
        const char *in;
        uint32_t value;
    } cases[] = {
        {"10k", 10240},          {"2 M", 2097152},        {"1G", 1u << 30},
        {"3g", 3u << 30},        {"5x", 5},               {"123", 123},
        {"", 0},                 {"0", 0},
        // Beyond 32 bits the value saturates instead of wrapping to 0 ("no limit").
        {"4G", 0xFFFFFFFFu},     {"4096M", 0xFFFFFFFFu},  {"99999999999", 0xFFFFFFFFu},
        {"4194303k", 4194303u << 10},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_size_suffix(c.in), c.value) << c.in;
}

TEST(Hostname, BracketAwareScans)
{
    const char *v6 = "[fe80::1]:22";
    // The bracketed address takes up indexes 0 to 8, so the first visible colon is at 9 and both
    // search directions agree.
    EXPECT_EQ(hostname_find_last_char(v6, ':'), v6 + 9);
    EXPECT_EQ(hostname_find_char(v6, ':'), v6 + 9);
    EXPECT_EQ(hostname_find_char("[::1]", ':'), nullptr);
    EXPECT_EQ(hostname_find_char("host:22", ':'), static_cast<const char *>("host:22") + 4);
    const char *s = "a:b:c";
    EXPECT_EQ(hostname_find_last_char(s, ':'), s + 3);
    // Only colons are hidden by the brackets.
    const char *t = "[a/b]";
    EXPECT_EQ(hostname_find_char(t, '/'), t + 2);
    EXPECT_EQ(hostname_span_until("user@[::1]:22", ":@"), 4u);
    EXPECT_EQ(hostname_span_until("[::1]:22", ":"), 5u);
    // With no match the span is the whole length, not an error value.
    EXPECT_EQ(hostname_span_until("plain", ":"), 5u);
    // A stray closing bracket at depth 0 can be found.
    EXPECT_EQ(hostname_find_char("a]b", ']'), static_cast<const char *>("a]b") + 1);
}

TEST(FileReadLine, LongLinesAndMissingNewline)
{
    std::FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    std::string longline(3000, 'L');
    std::fputs("first\n", fp);
    std::fputs(longline.c_str(), fp);
    std::fputs("\n\nlast", fp);
    std::rewind(fp);
    EXPECT_EQ(take(file_read_line(fp)), "first\n");
    EXPECT_EQ(take(file_read_line(fp)), longline + "\n");
    EXPECT_EQ(take(file_read_line(fp)), "\n");
    // The final line comes back without a newline, which is how a caller can tell it was
    // unterminated; only the call after it returns null.
    EXPECT_EQ(take(file_read_line(fp)), "last");
    EXPECT_EQ(file_read_line(fp), nullptr);
    std::fclose(fp);
}

}  // namespace
