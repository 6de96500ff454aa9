#include "utils/c_string_literal.h"

void write_c_string_literal(ByteSink *sink, ptrlen data)
{
    const unsigned char *p = ptrlen_bytes(data);
    for (size_t i = 0; i < data.len; i++) {
        unsigned char c = p[i];
        switch (c) {
        case '\b': put_data(sink, "\\b", 2); break;
        case '\t': put_data(sink, "\\t", 2); break;
        case '\n': put_data(sink, "\\n", 2); break;
        case '\r': put_data(sink, "\\r", 2); break;
        case '"': put_data(sink, "\\\"", 2); break;
        case '\\': put_data(sink, "\\\\", 2); break;
        default:
            if (c < 0x20 || c > 0x7E)
                put_fmt(sink, "\\%03o", static_cast<unsigned>(c));
            else
                put_byte(sink, c);
        }
    }
}
