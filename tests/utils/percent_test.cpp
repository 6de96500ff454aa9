/*
 * Checks percent-encoding and its reverse. Encoding escapes control bytes below 0x20, bytes from
 * 0x80 up, the percent sign and the characters the caller names, and writes upper-case hex.
 * Decoding takes either case and does not fail: a percent sign without two hex digits after it is
 * kept as text. The last test ties the two together by sending all 256 byte values through both.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/percent.h"
#include "utils/strbuf.h"

namespace {

// Uses the stored length, because decoding "%00" puts a zero byte in the buffer.
std::string str(const strbuf *b)
{
    return std::string(b->s, b->len);
}

ptrlen pl(const std::string &s)
{
    return ptrlen_make(s.data(), s.size());
}

TEST(Percent, Encode)
{
    struct Case {
        std::string data;
        const char *extra;
        const char *encoded;
    };
    // A null and an empty extra set act alike. In "a=b&c" with the set "=&", "=" is 0x3D and "&"
    // is 0x26, which gives "a%3Db%26c".
    const Case cases[] = {
        {" ", " ", "%20"},
        {" ", nullptr, " "},
        {" ", "", " "},
        {"\xc3", nullptr, "%C3"},
        {"\x80\xff", nullptr, "%80%FF"},
        {"%", nullptr, "%25"},
        {"%", "%", "%25"},
        {std::string("\0\x1f", 2), nullptr, "%00%1F"},
        {"\x7f~ !", nullptr, "\x7f~ !"},          // DEL and printable ASCII are copied
        {"a=b&c", "=&", "a%3Db%26c"},
        {"host:22 && x", " &", "host:22%20%26%26%20x"},
        {"", " ", ""},
    };
    for (const Case &c : cases) {
        StrbufPtr b(percent_encode_strbuf(pl(c.data), c.extra));
        EXPECT_EQ(str(b.get()), c.encoded) << c.data;
    }
}

TEST(Percent, Decode)
{
    struct Case {
        const char *text;
        std::string plain;
    };
    // After a percent sign that starts no escape, scanning goes on with the very next character:
    // in "%%41" the first sign is copied, and "%41" then still decodes to "A".
    const Case cases[] = {
        {"%41", "A"},
        {"%4", "%4"},            // too short at the end: copied
        {"x%", "x%"},
        {"%zz", "%zz"},
        {"%4g%41", "%4gA"},
        {"%%41", "%A"},
        {"%c3%C3", "\xc3\xc3"},
        {"%00", std::string("\0", 1)},
        {"a%20b%2", "a b%2"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case &c : cases) {
        StrbufPtr b(percent_decode_strbuf(ptrlen_of(c.text)));
        EXPECT_EQ(str(b.get()), c.plain) << c.text;
    }
}

TEST(Percent, DecodeToSinkAppends)
{
    // The buffer starts with "<" so that a decoder which replaced the contents, and did not append
    // to them, would be noticed.
    StrbufPtr b(strbuf_from_ptrlen(ptrlen_of("<")));
    percent_decode_to_sink(b.get(), ptrlen_of("%3E"));
    EXPECT_EQ(str(b.get()), "<>");
}

TEST(Percent, RoundTripEveryByte)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    // The cast is needed because the elements of a braced list must share one type, and a bare
    // nullptr does not match the string literals. The last set names the hex digits themselves:
    // "0" becomes "%30", and the digits of that escape must not be escaped again.
    for (const char *extra : {static_cast<const char *>(nullptr), " &|!()", "0123456789ABCDEF"}) {
        StrbufPtr enc(percent_encode_strbuf(pl(all), extra));
        for (size_t i = 0; i < enc->len; i++) {
            // Read as unsigned so that the upper bound is a real test for bytes from 0x80 up. The
            // output must be ASCII without control codes below 0x20, whatever the input held.
            unsigned char c = enc->u[i];
            EXPECT_TRUE(c >= 0x20 && c < 0x80) << i;
        }
        StrbufPtr dec(percent_decode_strbuf(ptrlen_of(enc.get())));
        EXPECT_EQ(str(dec.get()), all);
    }
}

}  // namespace
