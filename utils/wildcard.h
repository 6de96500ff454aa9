// Wildcard patterns: * any run, ? one character, [...] a class (^ negates, a-b ranges in either
// order), backslash makes the next character literal.
#pragma once

enum : int {
    WC_TRAILING_BACKSLASH = -1,  // the pattern ends with a backslash
    WC_UNCLOSED_CLASS = -2,      // a character class is not closed
    WC_INVALID_RANGE = -3,       // a character range ends with ']'
};

// 1 when the whole target matches, 0 when not, or a negative code for a malformed pattern.
// Characters compare exactly.
int wildcard_match(const char *pattern, const char *target);
// The same with ASCII letters compared without regard to case (for host names).
int wildcard_match_nocase(const char *pattern, const char *target);
