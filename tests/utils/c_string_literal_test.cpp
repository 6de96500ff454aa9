/*
 * Checks how bytes are written as the inside of a C string literal: short escapes for some, three
 * octal digits for other unprintable bytes, and the remaining printable text unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/c_string_literal.h"
#include "utils/strbuf.h"

namespace {

TEST(CStringLiteral, Escapes)
{
    struct Case {
        std::string data;
        const char *escaped;
    };
    // "\x01" "7" is split in two because a hex escape would otherwise take the 7 as another digit.
    const Case cases[] = {
        {"\t", "\\t"},
        {"\"", "\\\""},
        {"\xff", "\\377"},
        {"\b\n\r", "\\b\\n\\r"},
        {"\\", "\\\\"},
        {std::string("\0", 1), "\\000"},
        {"\x1b[0m", "\\033[0m"},
        {"\x7f\x80", "\\177\\200"},
        {"\x01" "7", "\\0017"},          // three digits, so a following digit stays separate
        {" ~'?", " ~'?"},
        {"ProxyCommand nc %host %port", "ProxyCommand nc %host %port"},
        {"", ""},
    };
    for (const Case &c : cases) {
        StrbufPtr b(strbuf_new());
        write_c_string_literal(b.get(), ptrlen_make(c.data.data(), c.data.size()));
        EXPECT_EQ(std::string(b->s, b->len), c.escaped) << c.data;
    }
}

}  // namespace
