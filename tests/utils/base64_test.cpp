/*
 * Checks base64 encoding and decoding at three levels: single groups of up to three bytes, writing
 * into a sink, and whole results returned as a strbuf. Several tests walk a table of inputs and
 * expected outputs, and the last one chains encoder, validity check and decoder over many lengths.
 * Results are compared by length, so zero bytes count as data. Each test builds its own buffers
 * and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/base64.h"
#include "utils/strbuf.h"

namespace {

// Copies by length, not up to a terminator, so a zero byte in the buffer reaches the comparison.
std::string str(const strbuf *b)
{
    return std::string(b->s, b->len);
}

ptrlen pl(const std::string &s)
{
    return ptrlen_make(s.data(), s.size());
}

struct Vector {
    const char *plain, *encoded;
};

// RFC 4648, section 10.
const Vector rfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648Vectors)
{
    for (const Vector &v : rfc4648) {
        StrbufPtr enc(base64_encode_strbuf(ptrlen_of(v.plain), 0));
        EXPECT_EQ(str(enc.get()), v.encoded) << v.plain;
        StrbufPtr dec(base64_decode_strbuf(ptrlen_of(v.encoded)));
        EXPECT_EQ(str(dec.get()), v.plain) << v.encoded;
        EXPECT_TRUE(base64_is_valid(ptrlen_of(v.encoded))) << v.encoded;
    }
}

TEST(Base64, EncodeGroup)
{
    char out[4];
    base64_encode_group(reinterpret_cast<const unsigned char *>("A"), 1, out);
    EXPECT_EQ(std::string(out, 4), "QQ==");
    base64_encode_group(reinterpret_cast<const unsigned char *>("AB"), 2, out);
    EXPECT_EQ(std::string(out, 4), "QUI=");
    base64_encode_group(reinterpret_cast<const unsigned char *>("\xff\xfe\xfd"), 3, out);
    EXPECT_EQ(std::string(out, 4), "//79");
}

TEST(Base64, DecodeGroup)
{
    struct Case {
        const char *group;
        // Number of bytes decoded, with 0 for a refused group. A line feed is refused here,
        // although base64_decode_to_sink skips it.
        int count;
        const char *bytes;
    };
    const Case cases[] = {
        {"QUJD", 3, "ABC"},
        {"QUI=", 2, "AB"},
        {"QQ==", 1, "A"},
        {"//79", 3, "\xff\xfe\xfd"},
        {"+/+/", 3, "\xfb\xff\xbf"},
        {"Q===", 0, ""},   // "=" in the second place
        {"=QQQ", 0, ""},   // "=" in the first place
        {"====", 0, ""},
        {"QQ=Q", 0, ""},   // "=" in the third place only
        {"QU*D", 0, ""},   // outside the alphabet
        {"QUJ\n", 0, ""},
        {"QUJ-", 0, ""},
    };
    for (const Case &c : cases) {
        unsigned char out[3];
        int n = base64_decode_group(c.group, out);
        EXPECT_EQ(n, c.count) << c.group;
        // A wrong count is already reported above; building a string from it could read bytes that
        // were not written.
        if (n == c.count) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.bytes) << c.group;
        }
    }
}

// Every value of every position of a group survives a round trip.
TEST(Base64, GroupRoundTrip)
{
    for (int v = 0; v < 256; v++) {
        for (int n = 1; n <= 3; n++) {
            // Each position takes all 256 values, since 7 is odd and v * 7 modulo 256 does not
            // repeat. For v = 200 the bytes are 200, 55 and 120.
            unsigned char in[3] = {static_cast<unsigned char>(v), static_cast<unsigned char>(255 - v),
                                   static_cast<unsigned char>(v * 7)};
            char text[4];
            base64_encode_group(in, n, text);
            unsigned char out[3];
            ASSERT_EQ(base64_decode_group(text, out), n);
            EXPECT_EQ(0, std::memcmp(in, out, static_cast<size_t>(n)));
        }
    }
}

TEST(Base64, LineWrapping)
{
    std::string data;
    for (int i = 0; i < 100; i++)
        data += static_cast<char>(i);
    // The same bytes through the coreutils encoder with 64-character lines.
    const char expected[] =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
        "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\n"
        "YGFiYw==\n";
    StrbufPtr enc(base64_encode_strbuf(pl(data), 64));
    EXPECT_EQ(str(enc.get()), expected);
    // 100 bytes make 34 groups, the last one padded: 136 characters in lines of 64, 64 and 8, with
    // three line feeds.
    EXPECT_EQ(enc->len, 136u + 3u);

    struct Case {
        const char *plain;
        // Counts characters, not groups, so a line may end inside a group. Zero or less means no
        // line feeds, not even the final one.
        int line_length;
        const char *encoded;
    };
    const Case cases[] = {
        {"", 64, "\n"},              // the final line feed even for nothing
        {"", 0, ""},
        {"", -1, ""},
        {"foobar", 8, "Zm9vYmFy\n"},  // a full last line gets no blank line after it
        {"foobar", 3, "Zm9\nvYm\nFy\n"},
        {"foobar", 1, "Z\nm\n9\nv\nY\nm\nF\ny\n"},
        {"foob", 6, "Zm9vYg\n==\n"},  // padding wraps like any character
        {"foobar", 0, "Zm9vYmFy"},
        {"foobar", -5, "Zm9vYmFy"},
    };
    for (const Case &c : cases) {
        StrbufPtr b(strbuf_new());
        base64_encode_to_sink(b.get(), ptrlen_of(c.plain), c.line_length);
        EXPECT_EQ(str(b.get()), c.encoded) << c.plain << " " << c.line_length;
    }
}

TEST(Base64, DecodeToSink)
{
    struct Case {
        const char *text;
        const char *plain;
    };
    // Line ends are skipped before groups are formed. Padding does not end decoding: "QQ==QUI="
    // gives "A" and then "AB", though base64_is_valid refuses a group that follows padding.
    const Case cases[] = {
        {"QU\r\nJD", "ABC"},
        {"\r\nQUJD\n", "ABC"},
        {"QQ", "A"},                  // missing padding filled in
        {"QUI", "AB"},
        {"QUJDQQ", "ABCA"},
        {"QUJDQ", "ABC"},             // a lone last character decodes to nothing
        {"QQ=QQUJD", "ABC"},          // an invalid group is dropped, decoding goes on
        {"QU JDQUJD", "\x0d\x05\x09"},  // "QU J" is invalid, "DQUJ" decodes, "D" gives nothing
        {"QQ==QUI=", "AAB"},
        {"", ""},
        {"\r\n\r\n", ""},
    };
    for (const Case &c : cases) {
        StrbufPtr b(strbuf_new());
        base64_decode_to_sink(b.get(), ptrlen_of(c.text));
        EXPECT_EQ(str(b.get()), c.plain) << c.text;
    }
}

TEST(Base64, StrbufResultsAreSecret)
{
    // These functions create the buffer themselves, so the caller depends on them to mark it
    // secret; the sink functions write where the caller tells them.
    StrbufPtr enc(base64_encode_strbuf(ptrlen_of("key"), 0));
    StrbufPtr dec(base64_decode_strbuf(ptrlen_of("a2V5")));
    EXPECT_TRUE(strbuf_is_secret(enc.get()));
    EXPECT_TRUE(strbuf_is_secret(dec.get()));
    EXPECT_EQ(str(dec.get()), "key");
}

TEST(Base64, DecodeKeepsNulBytes)
{
    StrbufPtr dec(base64_decode_strbuf(ptrlen_of("AAEA")));
    EXPECT_EQ(str(dec.get()), std::string("\0\1\0", 3));
}

TEST(Base64, Validity)
{
    struct Case {
        const char *text;
        bool valid;
    };
    // Stricter than the decoder: a lone last character or a stray space fails here, while
    // base64_decode_to_sink drops the bad group and goes on.
    const Case cases[] = {
        {"QUJD", true},
        {"QQ==", true},
        {"QQ", true},
        {"QUI", true},
        {"A=", true},
        {"", true},
        {"QUJD\r\nQUI=\r\n", true},
        {"QU\nJD", true},
        {"QUI=\n", true},
        {"Q", false},
        {"=QQQ", false},
        {"QQ=Q", false},
        {"A===", false},
        {"QQ==QQ==", false},
        {"QUJDQ", false},       // last group of one character
        {"QUJD=", false},
        {"QQ====", false},      // "=" beginning a group after padding
        {"QU JD", false},
        {"QUJ\t", false},
        {"QU-D", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(base64_is_valid(ptrlen_of(c.text)), c.valid) << c.text;
    // Kept out of the table because its texts are C strings, and the zero byte would cut this one
    // to "QU".
    EXPECT_FALSE(base64_is_valid(ptrlen_make("QU\0D", 4)));
}

TEST(Base64, RoundTripAllLengths)
{
    std::string data;
    for (int len = 0; len < 200; len++) {
        // 1 and 7 put line feeds inside groups, 4, 64 and 76 only at group ends, and 0 leaves them
        // out.
        for (int wrap : {0, 1, 4, 7, 64, 76}) {
            StrbufPtr enc(base64_encode_strbuf(pl(data), wrap));
            EXPECT_TRUE(base64_is_valid(ptrlen_of(enc.get())));
            StrbufPtr dec(base64_decode_strbuf(ptrlen_of(enc.get())));
            EXPECT_EQ(str(dec.get()), data) << len << " " << wrap;
        }
        // Grows after the checks, so data holds exactly len bytes in each pass, starting with
        // none. The bytes run 11, 48, 85 and so on, modulo 256.
        data += static_cast<char>(len * 37 + 11);
    }
}

}  // namespace
