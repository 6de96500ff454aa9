// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding.
#pragma once

#include <cstddef>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct strbuf;

// Encodes n (1 to 3) bytes as 4 characters, "=" standing for each missing byte. No NUL is
// written.
void base64_encode_group(const unsigned char *in, int n, char out[4]);

// Decodes 4 characters into out; returns the number of bytes (1 to 3), or 0 for an invalid
// group: a character outside the alphabet and "=", "=" in the first or second place, or "=" in
// the third place without one in the fourth.
int base64_decode_group(const char in[4], unsigned char out[3]);

// With line_length > 0, a line feed goes before each character that would make a line longer
// than that, and one more at the end (an empty span gives just the line feed).
void base64_encode_to_sink(ByteSink *sink, ptrlen data, int line_length);
// A new secret strbuf holding the encoding.
strbuf *base64_encode_strbuf(ptrlen data, int line_length);

// Decodes groups of four, skipping CR and LF anywhere; a short final group is padded with "=".
// An invalid group contributes nothing and decoding goes on.
void base64_decode_to_sink(ByteSink *sink, ptrlen text);
// A new secret strbuf holding the decoded bytes.
strbuf *base64_decode_strbuf(ptrlen text);

// Whether the text is well-formed base64 (CR and LF ignored). Callers that must reject bad
// input check this before decoding.
bool base64_is_valid(ptrlen text);

VT_SINK_FORWARD(base64_encode_to_sink)
VT_SINK_FORWARD(base64_decode_to_sink)
