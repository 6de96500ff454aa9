// Escaping bytes for display inside a double-quoted literal.
#pragma once

#include "utils/marshal.h"
#include "utils/ptrlen.h"

// Writes the bytes escaped, without the surrounding quotes: \b \t \n \r, \" and \\ for
// themselves, other bytes below 0x20 or above 0x7E as a backslash and three octal digits.
void write_c_string_literal(ByteSink *sink, ptrlen data);

VT_SINK_FORWARD(write_c_string_literal)
