// Reads SSH-2 and SSH-1 integers from arbitrary bytes. Checks: an error leaves a zero result;
// an accepted SSH-2 value writes back as exactly the bytes it was read from; an accepted SSH-1
// value fits its declared bit count.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/mpint.h"
#include "utils/strbuf.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteSource src = byte_source_of(ptrlen_make(data, size));
    while (get_avail(&src) > 0 && !get_err(&src)) {
        size_t start = src.pos;
        mp_int *x = mp_get_ssh2(&src);
        if (get_err(&src)) {
            REQUIRE(mp_eq_integer(x, 0));
            REQUIRE(get_err(&src) == SOURCE_OUT_OF_DATA || get_err(&src) == SOURCE_INVALID);
        } else {
            strbuf *out = strbuf_new();
            mp_put_ssh2(out, x);
            REQUIRE(out->len == src.pos - start);
            REQUIRE(std::memcmp(out->u, data + start, out->len) == 0);
            strbuf_free(out);
        }
        mp_free(x);
    }

    src = byte_source_of(ptrlen_make(data, size));
    while (get_avail(&src) > 0 && !get_err(&src)) {
        unsigned declared = size - src.pos >= 2 ? (data[src.pos] << 8) | data[src.pos + 1] : 0;
        mp_int *x = mp_get_ssh1(&src);
        if (get_err(&src)) {
            REQUIRE(mp_eq_integer(x, 0));
        } else {
            REQUIRE(mp_bit_count(x) <= declared);
            strbuf *out = strbuf_new();
            mp_put_ssh1(out, x);
            ByteSource again = byte_source_of(ptrlen_make(out->u, out->len));
            mp_int *y = mp_get_ssh1(&again);
            REQUIRE(!get_err(&again) && mp_cmp_eq(x, y));
            mp_free(y);
            strbuf_free(out);
        }
        mp_free(x);
    }
    return 0;
}
