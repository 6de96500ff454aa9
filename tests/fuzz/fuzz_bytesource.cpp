// Drives the ByteSource readers with a script taken from the input itself and checks the
// reader rules: pos within bounds, errors sticky, failed reads empty and not moving.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/marshal.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first bytes choose the operations; the rest is the data read.
    size_t nops = data[0] % 32;
    if (size < 1 + nops)
        return 0;
    const uint8_t *ops = data + 1;
    ByteSource src = byte_source_of(ptrlen_make(data + 1 + nops, size - 1 - nops));
    for (size_t i = 0; i < nops; i++) {
        size_t pos = src.pos;
        int err = src.err;
        ptrlen pl = ptrlen_empty();
        uint64_t v = 0;
        bool span = false;
        switch (ops[i] % 12) {
        case 0: v = get_byte(&src); break;
        case 1: v = get_uint16(&src); break;
        case 2: v = get_uint32(&src); break;
        case 3: v = get_uint64(&src); break;
        case 4: pl = get_string(&src); span = true; break;
        case 5: pl = get_string8(&src); span = true; break;
        case 6: pl = get_data(&src, ops[i] >> 4); span = true; break;
        case 7: {
            const char *s = get_cstring(&src);
            REQUIRE(s != nullptr);
            pl = ptrlen_of(s);
            span = true;
            break;
        }
        case 8: pl = get_line(&src); span = true; REQUIRE(src.err == err); break;
        case 9: pl = get_span_in_set(&src, " \t"); span = true; break;
        case 10: pl = get_span_not_in_set(&src, "\n"); span = true; break;
        case 11: get_seek(&src, ops[i] >> 3); break;
        }
        REQUIRE(src.pos <= src.len);
        if (span) {
            REQUIRE(pl.ptr != nullptr);
            if (pl.len)
                REQUIRE(ptrlen_bytes(pl) >= src.data && ptrlen_bytes(pl) + pl.len <= src.data + src.len);
        }
        if (err && ops[i] % 12 != 11) {
            // Sticky: nothing read, nothing moved.
            REQUIRE(src.pos == pos && src.err == err && v == 0 && pl.len == 0);
        }
        if (!err && src.err && ops[i] % 12 <= 3)
            REQUIRE(v == 0 && src.pos == pos);
    }
    REQUIRE(get_avail(&src) == src.len - src.pos);
    return 0;
}
