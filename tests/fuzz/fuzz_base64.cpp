// Base64: the decoder on arbitrary text, the validity check against a second formulation of
// its rules, and encode-then-decode round trips with line wrapping.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/base64.h"
#include "utils/strbuf.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

bool in_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

// Validity restated over the text with line breaks removed: only alphabet and "=", the "="
// signs a suffix that starts no second group, at most two of them when one ends a group, and
// no last group of a single character.
bool reference_valid(const std::string &s)
{
    size_t n = s.size(), first_eq = n;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '=') {
            if (first_eq == n)
                first_eq = i;
        } else if (!in_alphabet(s[i]) || first_eq != n) {
            return false;
        }
    }
    for (size_t p = first_eq + 1; p < n; p++)
        if (p % 4 == 0)
            return false;
    for (size_t p = first_eq; p < n; p++)
        if (p % 4 == 3 && p + 1 - first_eq > 2)
            return false;
    return n % 4 != 1;
}

std::string text_of(const strbuf *b)
{
    return std::string(b->s, b->len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ptrlen input = ptrlen_make(data, size);

    // Decoding arbitrary text.
    std::string stripped;
    for (size_t i = 0; i < size; i++)
        if (data[i] != '\r' && data[i] != '\n')
            stripped += static_cast<char>(data[i]);
    strbuf *dec = base64_decode_strbuf(input);
    REQUIRE(dec->len <= (stripped.size() + 3) / 4 * 3);
    REQUIRE(base64_is_valid(input) == reference_valid(stripped));

    // Whatever was decoded survives another round.
    strbuf *again = base64_encode_strbuf(ptrlen_of(dec), 0);
    REQUIRE(base64_is_valid(ptrlen_of(again)));
    strbuf *dec2 = base64_decode_strbuf(ptrlen_of(again));
    REQUIRE(text_of(dec2) == text_of(dec));
    strbuf_free(again);
    strbuf_free(dec2);
    strbuf_free(dec);

    // Encoding the input as data, wrapped at a width taken from the first byte.
    int width = size ? static_cast<int>(data[0] % 80) - 8 : 0;
    strbuf *enc = base64_encode_strbuf(input, width);
    REQUIRE(base64_is_valid(ptrlen_of(enc)));
    size_t chars = 0, column = 0;
    for (size_t i = 0; i < enc->len; i++) {
        char c = enc->s[i];
        if (c == '\n') {
            REQUIRE(width > 0);
            column = 0;
            continue;
        }
        REQUIRE(in_alphabet(c) || c == '=');
        chars++;
        column++;
        REQUIRE(width <= 0 || column <= static_cast<size_t>(width));
    }
    REQUIRE(chars == (size + 2) / 3 * 4);
    if (width > 0)
        REQUIRE(enc->len > 0 && enc->s[enc->len - 1] == '\n');
    strbuf *back = base64_decode_strbuf(ptrlen_of(enc));
    REQUIRE(back->len == size && std::memcmp(back->u, data, size) == 0);
    strbuf_free(back);
    strbuf_free(enc);
    return 0;
}
