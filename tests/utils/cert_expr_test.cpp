/*
 * Checks an expression language made of host wildcards, port tests, !, &&, || and parentheses. One
 * table runs cert_expr_matches on a host and port, and another gives broken text to
 * cert_expr_check and compares the message and the piece of text it blames. The two meet where
 * text does not parse: the matcher then answers false instead of reporting an error.
 */
#include "utils/cert_expr.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/memory.h"

namespace {

struct MatchCase {
    const char *expr, *host;
    unsigned port;
    bool expected;
};

TEST(CertExprTest, Matching)
{
    // Port ranges include both ends: port:20-30 takes 20 and 30 but not 31. A wildcard has to
    // cover the whole host name, so *.lab rejects plain lab. The malformed pattern [abc is still a
    // valid expression that is false for a, which makes ! [abc true, whereas the parse failure of
    // a && gives false for the whole text.
    const MatchCase cases[] = {
        {"web*", "web01", 22, true},
        {"web*", "app01", 22, false},
        {"*", "anything.example", 1, true},
        {"*.lab", "a.lab", 22, true},
        {"*.lab", "lab", 22, false},
        {"web* && port:22", "web01", 22, true},
        {"web* && port:22", "web01", 2222, false},
        {"port:20-30", "h", 20, true},
        {"port:20-30", "h", 30, true},
        {"port:20-30", "h", 31, false},
        {"port:0", "h", 0, true},
        {"port:65535", "h", 65535, true},
        {"! a", "a", 22, false},
        {"! a", "b", 22, true},
        {"(a||b)&&!port:22", "b", 23, true},
        {"(a||b)&&!port:22", "b", 22, false},
        {"(a||b)&&!port:22", "c", 23, false},
        {"a || b || c", "c", 1, true},
        {"a && b", "a", 1, false},
        {"!!a", "a", 1, true},
        {"[abc", "a", 22, false},  // a malformed pattern matches no host
        {"! [abc", "a", 22, true},
        {"a &&", "a", 22, false},  // does not parse
        // Host names compare without regard to case, so a deny entry holds for capitals.
        {"*.corp && !vault.corp", "VAULT.corp", 22, false},
        {"*.corp && !vault.corp", "Vault.Corp", 22, false},
        {"*.corp && !vault.corp", "web.CORP", 22, true},
        {"WEB*", "web01", 22, true},
    };
    for (const MatchCase &c : cases)
        EXPECT_EQ(cert_expr_matches(c.expr, c.host, c.port), c.expected)
            << c.expr << " / " << c.host << ":" << c.port;
}

struct ErrorCase {
    const char *expr;
    const char *message;
    const char *span;  // the text the error points at
};

TEST(CertExprTest, ErrorsAndTheirSpans)
{
    // Mixing && and || at one level is an error that blames the operand between the two different
    // operators: b in a || b && c. The form of a port specification is checked before its values,
    // so port:70000-1x is unparsable, not too large. An unclosed parenthesis blames the text after
    // it, and an error at the end of the text has an empty span.
    const ErrorCase cases[] = {
        {"a || b && c", "expected parentheses to disambiguate && and || on either side of expression", "b"},
        {"a && b && (c) || d", "expected parentheses to disambiguate && and || on either side of expression", "(c)"},
        {"port:100-1", "port number range is backwards", "100-1"},
        {"port:70000", "port number too large", "70000"},
        {"port:1-99999999999", "port number too large", "99999999999"},
        {"port:", "unable to parse port number specification", "port:"},
        {"port:1-", "unable to parse port number specification", "port:1-"},
        {"port:-1", "unable to parse port number specification", "port:-1"},
        {"port:1x", "unable to parse port number specification", "port:1x"},
        {"port:70000-1x", "unable to parse port number specification", "port:70000-1x"},
        {"host/x", "expected a predicate or a parenthesised subexpression", "host/x"},
        {"a:b", "expected a predicate or a parenthesised subexpression", "a:b"},
        {"(a", "expected ')' after parenthesised subexpression", "a"},
        {"(a || b", "expected ')' after parenthesised subexpression", "a || b"},
        {"a b", "unexpected text at end of expression", "b"},
        {"a b c ", "unexpected text at end of expression", "b c "},
        {"a & b", "unrecognised boolean operator", "&"},
        {"a | b", "unrecognised boolean operator", "|"},
        {"a $", "unexpected character in expression", "$"},
        {"", "expected a predicate or a parenthesised subexpression", ""},
        {"a &&", "expected a predicate or a parenthesised subexpression", ""},
        {"()", "expected a predicate or a parenthesised subexpression", ")"},
        {"!", "expected a predicate or a parenthesised subexpression", ""},
        {"a)", "unexpected text at end of expression", ")"},
        // The first error wins.
        {"$ &", "unexpected character in expression", "$"},
    };
    for (const ErrorCase &c : cases) {
        char *msg = nullptr;
        ptrlen loc{};
        ptrlen expr = ptrlen_of(c.expr);
        EXPECT_FALSE(cert_expr_check(expr, &msg, &loc)) << c.expr;
        ASSERT_NE(msg, nullptr) << c.expr;
        EXPECT_STREQ(msg, c.message) << c.expr;
        // The span is a pointer and a length with no terminator of its own, so it is copied by
        // length before the comparison.
        EXPECT_EQ(std::string(ptrlen_chars(loc), loc.len), c.span) << c.expr;
        // The span points into the given text.
        EXPECT_GE(ptrlen_chars(loc), c.expr);
        // Equality is allowed because an empty span may sit just past the last character, as for
        // an expression that ends too early.
        EXPECT_LE(ptrlen_chars(loc) + loc.len, c.expr + expr.len);
        // The message belongs to the caller, who must free it after each failed check.
        mem_free(msg);
    }
}

TEST(CertExprTest, ValidExpressionsReportNoError)
{
    for (const char *e : {"a", "(a||b)&&!port:22", "! a", "*.lab && port:1-1024", "((x))",
                          "a_b-c.d && [ab]?*", "  a  "}) {
        // A non-null filler that is never dereferenced. Together with the one-character loc it
        // shows that success actively resets both outputs to null and length zero, not just leaves
        // them alone.
        char *msg = reinterpret_cast<char *>(1);
        ptrlen loc = ptrlen_of("x");
        EXPECT_TRUE(cert_expr_check(e, &msg, &loc)) << e;
        EXPECT_EQ(msg, nullptr);
        EXPECT_EQ(loc.len, 0u);
    }
    // Both outputs are optional; a caller that needs only the verdict may pass null for each.
    EXPECT_FALSE(cert_expr_check("a b", nullptr, nullptr));
}

}  // namespace
