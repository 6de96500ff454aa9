// Percent encoding, as used for stored CA validity expressions.
#pragma once

#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct strbuf;

// "%", bytes below 0x20, bytes from 0x80 up and bytes of the NUL-terminated extra set (may be
// null) become "%XX" with upper-case hex digits; other bytes are copied.
strbuf *percent_encode_strbuf(ptrlen data, const char *extra);

// "%" and two hex digits (either case) become that byte; everything else, including a "%"
// without two hex digits after it, is copied.
void percent_decode_to_sink(ByteSink *sink, ptrlen text);
strbuf *percent_decode_strbuf(ptrlen text);

VT_SINK_FORWARD(percent_decode_to_sink)
