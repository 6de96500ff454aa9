// Percent codec: the decoder on arbitrary text and encode-then-decode round trips with an extra
// set taken from the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/percent.h"
#include "utils/strbuf.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

bool is_hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte gives the size of the extra set, the next bytes its characters.
    size_t nextra = size ? data[0] % 8 : 0;
    if (size < 1 + nextra)
        return 0;
    std::string extra;
    for (size_t i = 0; i < nextra; i++)
        if (data[1 + i])
            extra += static_cast<char>(data[1 + i]);
    const uint8_t *body = data + 1 + nextra;
    size_t len = size - 1 - nextra;
    ptrlen input = ptrlen_make(body, len);

    // Decoding: each "%XX" shrinks by two, everything else is copied.
    size_t escapes = 0;
    for (size_t i = 0; i < len; i++) {
        if (body[i] == '%' && len - i >= 3 && is_hex(body[i + 1]) && is_hex(body[i + 2])) {
            escapes++;
            i += 2;
        }
    }
    strbuf *dec = percent_decode_strbuf(input);
    REQUIRE(dec->len == len - 2 * escapes);
    if (!std::memchr(body, '%', len))
        REQUIRE(dec->len == len && std::memcmp(dec->u, body, len) == 0);
    strbuf_free(dec);

    // Encoding: nothing special survives outside an escape, and decoding restores the input.
    strbuf *enc = percent_encode_strbuf(input, extra.empty() ? nullptr : extra.c_str());
    for (size_t i = 0; i < enc->len; i++) {
        unsigned char c = enc->u[i];
        if (c == '%') {
            REQUIRE(enc->len - i >= 3 && is_hex(enc->u[i + 1]) && is_hex(enc->u[i + 2]));
            i += 2;
            continue;
        }
        REQUIRE(c >= 0x20 && c < 0x80);
        REQUIRE(extra.find(static_cast<char>(c)) == std::string::npos);
    }
    strbuf *back = percent_decode_strbuf(ptrlen_of(enc));
    REQUIRE(back->len == len && std::memcmp(back->u, body, len) == 0);
    strbuf_free(back);
    strbuf_free(enc);
    return 0;
}
