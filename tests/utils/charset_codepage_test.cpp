/*
 * Tests conversion between bytes and UTF-16 for code pages, and the lookup of code pages by name,
 * number and table row. Numbers from CODEPAGE_BUILTIN up pick a row of the built-in tables, while
 * numbers such as 1252 or 437 are the usual system ones. The helpers decode and encode collect
 * what the sink functions write and report success separately, so a test can tell an empty result
 * from an unsupported page. Encoding to a built-in page relies on a reverse map that is shared by
 * the process, which is why one test starts many threads on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utils/charset.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

// Returns whatever was written, even when the conversion fails, so a test can check that a failure
// writes nothing.
std::u16string decode(int cp, const std::string &bytes, bool *ok = nullptr)
{
    StrbufPtr buf(strbuf_new());
    bool r = codepage_decode_to_sink(&buf->sink, cp, bytes.data(), bytes.size());
    if (ok)
        *ok = r;
    // The buffer length counts bytes, so it is halved to get UTF-16 units. The string copies them
    // before buf is released.
    return std::u16string(reinterpret_cast<const char16_t *>(buf->u), buf->len / 2);
}

// The def text replaces each character that the code page lacks; a null def drops such characters.
std::string encode(int cp, const std::u16string &text, const char *def, bool *ok = nullptr)
{
    StrbufPtr buf(strbuf_new());
    bool r = codepage_encode_to_sink(&buf->sink, cp, text.data(), text.size(), def);
    if (ok)
        *ok = r;
    return std::string(buf->s, buf->len);
}

// Records a failure if the name leads to a system page or to none, but still returns the number,
// so the caller goes on.
int builtin(const char *name)
{
    int cp = codepage_from_name(name);
    EXPECT_GE(cp, CODEPAGE_BUILTIN) << name;
    return cp;
}

TEST(CodepageTable, RowsEndWithTheFontRow)
{
    int rows = 0;
    while (codepage_table_name(rows))
        rows++;
    // With 36 rows the indexes run from 0 to 35, and index 36 gives the null that ends the loop.
    // Indexes outside that range, such as -1 and 37, give null too.
    EXPECT_EQ(rows, 36);
    EXPECT_STREQ(codepage_table_name(0), "UTF-8");
    EXPECT_STREQ(codepage_table_name(14), "ISO-8859-15:1999 (Latin-9, \"euro\")");
    EXPECT_STREQ(codepage_table_name(35), "Use font encoding");
    EXPECT_EQ(codepage_table_name(-1), nullptr);
    EXPECT_EQ(codepage_table_name(37), nullptr);
}

TEST(CodepageTable, NameToNumber)
{
    // Matching ignores case and punctuation and accepts a prefix of a row, so iso-8859-1 has to
    // find row 1 although it also begins ISO-8859-10. Aliases may lead to a system number: cp819
    // gives 28591, not the built-in Latin-1 row. A multi-byte page such as 932 has its own result,
    // distinct from an unknown name.
    struct Case {
        const char *name;
        int expect;
    } cases[] = {
        {"", CODEPAGE_UTF8},
        {"utf8", CODEPAGE_UTF8},
        {"iso-8859-1", CODEPAGE_BUILTIN + 1},
        {"ISO 8859 1", CODEPAGE_BUILTIN + 1},
        {"iso8859-10", CODEPAGE_BUILTIN + 10},
        {"ISO-8859-15:1999", CODEPAGE_BUILTIN + 14},
        {"KOI8-U", CODEPAGE_BUILTIN + 16},
        {"KOI8-R", 20866},
        {"CP878", 20866},
        {"vscii", CODEPAGE_BUILTIN + 19},
        {"cp620", CODEPAGE_BUILTIN + 31},
        {"cp437", 437},
        {"IBM437", 437},
        {"437", 437},
        {"CP65001", CODEPAGE_UTF8},
        {"win1252", 1252},
        {"cp819", 28591},
        {"Use font encoding", CODEPAGE_FONT},
        {"no such thing", CODEPAGE_UNKNOWN},
        {"cp", 437},  // a prefix of the row "CP437"
        {"IBM", CODEPAGE_UNKNOWN},
        {"99999", CODEPAGE_UNKNOWN},
        {"CP12x", CODEPAGE_UNKNOWN},
        {"932", CODEPAGE_MULTIBYTE},
        {"0", 1252},  // the ANSI code page of the test hosts
    };
    for (const Case &c : cases)
        EXPECT_EQ(codepage_from_name(c.name), c.expect) << c.name;
    EXPECT_EQ(codepage_from_name(nullptr), CODEPAGE_UTF8);
}

TEST(CodepageTable, NumberToName)
{
    EXPECT_STREQ(codepage_name(20866), "KOI8-R");
    EXPECT_STREQ(codepage_name(65001), "UTF-8");
    EXPECT_STREQ(codepage_name(-1), "Use font encoding");
    EXPECT_STREQ(codepage_name(-2), "");
    EXPECT_STREQ(codepage_name(866), "CP866");
    // The number is padded to at least three digits, so 37 becomes CP037.
    EXPECT_STREQ(codepage_name(37), "CP037");
    EXPECT_STREQ(codepage_name(CODEPAGE_BUILTIN + 18), "HP-ROMAN8");
    EXPECT_STREQ(codepage_name(CODEPAGE_BUILTIN + 17), "");  // KOI8-R has no built-in table
    // Row 40 lies past the table. The result is an empty string here, where codepage_table_name
    // would give null.
    EXPECT_STREQ(codepage_name(CODEPAGE_BUILTIN + 40), "");
    // Every row's name leads back to a number with the same name.
    for (int row = 0; codepage_table_name(row); row++) {
        // Names are compared, not row numbers, because a row may lead to a system page: row 17,
        // KOI8-R, gives 20866.
        std::string name = codepage_name(codepage_from_name(codepage_table_name(row)));
        EXPECT_EQ(codepage_name(codepage_from_name(name.c_str())), name) << row;
    }
}

TEST(CodepageBuiltin, EveryTableDecodesAndEncodesItsFullRange)
{
    // Holds every byte value once in order, so the index of a decoded character is also its byte.
    std::string all;
    for (int b = 0; b < 256; b++)
        all += static_cast<char>(b);
    for (int row = 0; codepage_table_name(row); row++) {
        int cp = CODEPAGE_BUILTIN + row;
        bool ok = false;
        std::u16string text = decode(cp, all, &ok);
        // Rows without a built-in table, such as row 17, have to refuse and write nothing; there
        // is nothing more to compare for them.
        if (!ok) {
            EXPECT_TRUE(text.empty());
            continue;
        }
        ASSERT_EQ(text.size(), 256u) << row;
        // Empty input is a success for a supported page, unlike the empty result of a refusal.
        EXPECT_EQ(decode(cp, "", &ok), u"");
        EXPECT_TRUE(ok);
        char16_t table[256];
        codepage_fill_table(cp, table, 0);
        std::string expect;
        for (int b = 0; b < 256; b++) {
            EXPECT_EQ(text[b], table[b]) << row << " byte " << b;
            // A defined character encodes back to the highest byte that carries it.
            if (text[b] == 0xFFFD)
                continue;
            // If a character stood at both 0x80 and 0x95, it would have to encode as 0x95, so the
            // search keeps the last match.
            int last = b;
            for (int c = b + 1; c < 256; c++)
                if (text[c] == text[b])
                    last = c;
            EXPECT_EQ(encode(cp, std::u16string(1, text[b]), "?"), std::string(1, static_cast<char>(last)))
                << row << " byte " << b;
        }
    }
}

TEST(CodepageBuiltin, SpotValues)
{
    EXPECT_EQ(decode(builtin("ISO-8859-15"), "\xA4"), u"\u20AC");
    for (int row = 0; codepage_table_name(row); row++)
        if (codepage_name(CODEPAGE_BUILTIN + row)[0]) {
            EXPECT_EQ(decode(CODEPAGE_BUILTIN + row, "A"), u"A") << row;
        }
    EXPECT_EQ(decode(builtin("KOI8-U"), "\x95"), u"\u2022");
    // The first three bytes are undefined in this table and decode to U+FFFD; the fourth shows
    // that its neighbours are still mapped.
    EXPECT_EQ(decode(builtin("ISO-8859-7"), "\xA4\xA5\xAA\xA1"), u"\uFFFD\uFFFD\uFFFD\u2018");
    EXPECT_EQ(decode(builtin("HP-ROMAN8"), "\xFF"), u"\uFFFD");
    EXPECT_EQ(decode(builtin("CP620"), "\x86\x9B\xFF"), u"\u0105\uFFFD\u00A0");
    // This table puts letters in control positions too: byte 0x02 is U+1EB2.
    EXPECT_EQ(decode(builtin("VSCII"), "\x02\x41\x80\xFF"), u"\u1EB2A\u1EA0\u1EEE");
    EXPECT_EQ(decode(builtin("DEC-MCS"), "\xA8\xD7\xFD"), u"\u00A4\u0152\u00FF");
}

TEST(CodepageBuiltin, UnsupportedNumbersWriteNothing)
{
    bool ok = true;
    // Row 17 is a gap inside the table and row 36 is the first past its end; both must fail in the
    // same way as the negative number.
    EXPECT_EQ(decode(CODEPAGE_BUILTIN + 17, "abc", &ok), u"");
    EXPECT_FALSE(ok);
    EXPECT_EQ(decode(CODEPAGE_BUILTIN + 36, "abc", &ok), u"");
    EXPECT_FALSE(ok);
    EXPECT_EQ(decode(-2, "abc", &ok), u"");
    EXPECT_FALSE(ok);
    EXPECT_EQ(encode(-2, u"abc", "?", &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(encode(CODEPAGE_BUILTIN + 40, u"abc", "?", &ok), "");
    EXPECT_FALSE(ok);
    // Empty text succeeds even for an unsupported number, as there is nothing to convert.
    EXPECT_EQ(encode(-2, u"", "?", &ok), "");
    EXPECT_TRUE(ok);
}

TEST(CodepageBuiltin, DefaultStringForMissingCharacters)
{
    int latin1 = builtin("ISO-8859-1");
    EXPECT_EQ(encode(latin1, u"a\u20ACb", "?"), "a?b");
    // With a null default the euro sign, which Latin-1 lacks, vanishes: three characters become
    // two bytes.
    EXPECT_EQ(encode(latin1, u"a\u20ACb", nullptr), "ab");
    EXPECT_EQ(encode(latin1, u"a\u20ACb", "<?>"), "a<?>b");
    EXPECT_EQ(encode(latin1, u"\u00E9", "?"), "\xE9");
}

// Undefined positions hold U+FFFD; they must not make U+FFFD encode as an undefined byte.
TEST(CodepageBuiltin, ReplacementCharacterIsNotMapped)
{
    // HP-ROMAN8 decodes 0xFF to U+FFFD, so a reverse map built blindly from the table would encode
    // U+FFFD as 0xFF instead of using the default.
    for (const char *name : {"ISO-8859-7", "HP-ROMAN8", "DEC-MCS", "CP620", "ISO-8859-3"})
        EXPECT_EQ(encode(builtin(name), u"x\uFFFDy", "?"), "x?y") << name;
}

// The first encodings to built-in code pages happen on many threads at once.
TEST(CodepageBuiltin, ReverseMapsAreCreatedSafelyFromManyThreads)
{
    const char *names[] = {"ISO-8859-2", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
                           "ISO-8859-8", "ISO-8859-9", "ISO-8859-11", "ISO-8859-13"};
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    const int nthreads = 8;
    for (int t = 0; t < nthreads; t++) {
        threads.emplace_back([&, t] {
            ready++;
            // Holds every thread until all eight have started, so that they reach the encoder
            // together and not one after another.
            while (ready < nthreads) {
            }
            for (const char *name : names) {
                int cp = codepage_from_name(name);
                StrbufPtr buf(strbuf_new());
                // The second letter differs per thread, D for t = 3, so output mixed up between
                // threads would show.
                char16_t text[] = {u'A', static_cast<char16_t>(0x41 + t)};
                codepage_encode_to_sink(&buf->sink, cp, text, 2, "?");
                if (buf->len != 2 || buf->u[0] != 'A' || buf->u[1] != 0x41 + t)
                    wrong++;
            }
        });
    }
    // The threads use these locals by reference, so they must be joined before wrong is read and
    // the function returns.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
}

#ifndef _WIN32
TEST(CodepageBuiltinDeath, SecondReverseMapIsAConsistencyStop)
{
    char16_t table[256];
    // The table is filled before the death statement, which runs in a child process; the maps it
    // creates there do not reach the tests that follow.
    codepage_fill_table(CODEPAGE_BUILTIN + 15, table, 0);
    EXPECT_DEATH(
        {
            codepage_reverse_map_new(CODEPAGE_BUILTIN + 15, table);
            codepage_reverse_map_new(CODEPAGE_BUILTIN + 15, table);
        },
        "added == rmap");
}
#endif

TEST(CodepageSystem, SingleByteCodePagesConvert)
{
    EXPECT_EQ(decode(1252, "a\x80\xE9"), u"a\u20AC\u00E9");
    EXPECT_EQ(encode(1252, u"a\u20AC\u00E9", "?"), "a\x80\xE9");
    EXPECT_EQ(encode(1252, u"a\u0416b", "?"), "a?b");
    EXPECT_EQ(decode(437, "\xB3\xC4"), u"\u2502\u2500");
    EXPECT_EQ(decode(20866, "\xC1"), u"\u0430");
    EXPECT_EQ(decode(65001, "\xE2\x82\xAC"), u"\u20AC");
    EXPECT_EQ(encode(65001, u"\u20AC", "?"), "\xE2\x82\xAC");
    char16_t table[256];
    codepage_fill_table(1252, table, 0);
    EXPECT_EQ(table[0x41], u'A');
    EXPECT_EQ(table[0x80], 0x20AC);
    // A single byte above 0x7F is no complete UTF-8 character, so the table simply gives the
    // byte's own value, 0xC3 for 0xC3.
    codepage_fill_table(CODEPAGE_UTF8, table, 0);
    EXPECT_EQ(table[0xC3], 0xC3);
}

TEST(CodepageSystem, LongTextsLeaveTheStackBuffers)
{
    std::string bytes;
    std::u16string expect;
    for (int i = 0; i < 5000; i++) {
        // Every third byte is a euro sign, 1667 in 5000, so a lost or repeated piece would shift
        // the pattern and be noticed.
        bytes += i % 3 ? 'x' : '\x80';
        expect += i % 3 ? u'x' : u'\u20AC';
    }
    EXPECT_EQ(decode(1252, bytes), expect);
    EXPECT_EQ(encode(1252, expect, "?"), bytes);
}

TEST(CodepageStrings, CountedAndTerminatedForms)
{
    char16_t *w = str_to_wide_cp(builtin("ISO-8859-5"), "A\xB0");
    EXPECT_EQ(std::u16string(w), u"A\u0410");
    mem_free(w);
    size_t n = 99;
    // The counted form carries the embedded zero through as an ordinary character, and still adds
    // a terminator after the third unit that n does not count.
    w = str_to_wide_cp_len(builtin("ISO-8859-5"), "A\0\xB0", 3, &n);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::u16string(w, 3), std::u16string(u"A\0\u0410", 3));
    EXPECT_EQ(w[3], 0);
    mem_free(w);
    w = str_to_wide_cp(-2, "abc");
    // An unsupported page yields an allocated empty string, not null, so the result is freed as
    // usual.
    EXPECT_EQ(w[0], 0);
    mem_free(w);

    char *s = wide_to_str_cp(builtin("ISO-8859-5"), u"A\u0410\u20AC", "?");
    EXPECT_STREQ(s, "A\xB0?");
    mem_free(s);
    // The length counts UTF-16 units, so the second letter is not read.
    s = wide_to_str_cp_len(builtin("ISO-8859-5"), u"\u0410\u0411", 1, "?", &n);
    EXPECT_EQ(n, 1u);
    EXPECT_STREQ(s, "\xB0");
    mem_free(s);
    s = wide_to_str_cp(-2, u"abc", "?");
    EXPECT_STREQ(s, "");
    mem_free(s);
}

}  // namespace
