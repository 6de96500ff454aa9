/*
 * Runs tables of patterns and targets through the exact and the case-folding matcher. A result of
 * 1 is a match and 0 is none, while a negative one reports a malformed pattern: -1 for a backslash
 * at the end, -2 for an unclosed class and -3 for a range without an end.
 */
#include "utils/wildcard.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *pattern, *target;
    int expected;
};

TEST(WildcardTest, Table)
{
    // Errors appear only when matching reaches them, so "[abc" gives 0 for an empty target. In
    // "a*c" against "abcc" the star must stretch past the first c, because the whole target has to
    // be used up.
    const Case cases[] = {
        {"web*", "web01", 1},
        {"web*", "web", 1},
        {"web*", "app01", 0},
        {"*", "anything", 1},
        {"*", "", 1},
        {"*.lab", "a.lab", 1},
        {"*.lab", "lab", 0},
        {"a*b*c", "abxbc", 1},
        {"a*c", "abcd", 0},
        {"a*c", "abcc", 1},
        {"a**c", "ac", 1},
        {"?", "x", 1},
        {"?", "", 0},
        {"??", "x", 0},
        {"abc", "abc", 1},
        {"abc", "abcd", 0},
        {"abc", "ab", 0},
        {"", "", 1},
        {"", "a", 0},
        {"*a", "banana", 1},
        {"*an", "banana", 0},
        {"*na", "banana", 1},
        {"*n*n", "banana", 0},
        {"b*n*a", "banana", 1},
        // Escapes.
        {"a\\*b", "a*b", 1},
        {"a\\*b", "axb", 0},
        {"a\\", "ab", -1},
        {"a\\", "a", 0},  // the target runs out first
        {"*\\", "xyz", -1},
        // Classes.
        {"[abc]", "b", 1},
        {"[abc]", "d", 0},
        {"[^a-c]x", "dx", 1},
        {"[^a-c]x", "bx", 0},
        {"[c-a]", "b", 1},
        {"[\\]]", "]", 1},
        {"[a\\-z]", "-", 1},
        {"[a\\-z]", "m", 0},
        {"[]", "a", 0},
        {"[]a", "a", 0},
        {"[^]", "a", 1},
        {"[abc", "a", -2},
        {"[abc", "", 0},
        {"[a-", "a", -2},
        {"[a-]", "a", -3},
        {"[a\\", "a", -2},
        {"x*[abc", "xa", -2},
        // Exact case.
        {"WEB*", "web01", 0},
        {"[A-Z]", "q", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.target), c.expected)
            << "pattern \"" << c.pattern << "\" target \"" << c.target << "\"";
}

TEST(WildcardTest, NoCaseFoldsAsciiLetters)
{
    // Folding applies inside classes and after escapes. Q counts as q, which lies in a-z, so the
    // negated class refuses it. Malformed patterns keep their negative results.
    const Case cases[] = {
        {"WEB*", "web01", 1},
        {"web*", "WEB01", 1},
        {"vault.corp", "VAULT.corp", 1},
        {"[A-Z]", "q", 1},
        {"[a-z]x", "QX", 1},
        {"[^a-z]", "Q", 0},
        {"\\A", "a", 1},
        {"a*c", "ABCD", 0},
        {"[abc", "A", -2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wildcard_match_nocase(c.pattern, c.target), c.expected)
            << "pattern \"" << c.pattern << "\" target \"" << c.target << "\"";
}

}  // namespace
