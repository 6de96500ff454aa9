/*
 * Matches a whole target string against a pattern with '*', '?', bracket classes and backslash
 * escapes. The pattern is treated as fragments separated by stars, in which each item consumes
 * exactly one byte. The first fragment is tied to the start of the target unless a star precedes
 * it, middle ones take their earliest match, and the last must end at the target's end. Results
 * are 1 for a match, 0 for none and an error code for a malformed pattern; such an error shows up
 * only if matching reaches the malformed part.
 */
#include "utils/wildcard.h"

#include <cstring>

namespace {

unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
unsigned char upper(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

struct Matcher {
    bool fold;
    const unsigned char *tend;

    bool same(unsigned char a, unsigned char b) const { return fold ? lower(a) == lower(b) : a == b; }
    bool in_range(unsigned char c, unsigned char lo, unsigned char hi) const
    {
        if (c >= lo && c <= hi)
            return true;
        // Tries both cases of c against the bounds as written, so with fold 'B' is in a-z and 'b'
        // is in A-Z.
        return fold && ((lower(c) >= lo && lower(c) <= hi) || (upper(c) >= lo && upper(c) <= hi));
    }

    // Matches one fragment (up to the next '*' or the end of the pattern) at the start of the
    // target; on a match both pointers move past it.
    int fragment(const unsigned char **pp, const unsigned char **tp) const
    {
        const unsigned char *p = *pp, *t = *tp;
        while (*p && *p != '*') {
            // Whatever remains of the fragment needs another byte, so this is a mismatch. It also
            // keeps *t below within the target.
            if (t == tend)
                return 0;
            if (*p == '?') {
                p++;
            } else if (*p == '\\') {
                p++;
                if (!*p)
                    return WC_TRAILING_BACKSLASH;
                if (!same(*p, *t))
                    return 0;
                p++;
            } else if (*p == '[') {
                p++;
                bool invert = false;
                if (*p == '^') {
                    invert = true;
                    p++;
                }
                bool matched = false;
                // A ']' right after the opening closes the class: "[]" matches no byte and "[^]"
                // matches any one.
                while (*p != ']') {
                    if (!*p)
                        return WC_UNCLOSED_CLASS;
                    unsigned char lo = *p;
                    if (lo == '\\') {
                        if (!*++p)
                            return WC_UNCLOSED_CLASS;
                        lo = *p;
                    }
                    p++;
                    // A '-' makes a range only after a first character, so "[-a]" lists two plain
                    // characters while "[a-]" is an error.
                    if (*p == '-') {
                        p++;
                        if (!*p)
                            return WC_UNCLOSED_CLASS;
                        if (*p == ']')
                            return WC_INVALID_RANGE;
                        unsigned char hi = *p;
                        if (hi == '\\') {
                            if (!*++p)
                                return WC_UNCLOSED_CLASS;
                            hi = *p;
                        }
                        p++;
                        // Reversed bounds are accepted: "[z-a]" means the same as "[a-z]".
                        if (lo > hi) {
                            unsigned char x = lo;
                            lo = hi;
                            hi = x;
                        }
                        if (in_range(*t, lo, hi))
                            matched = true;
                    } else if (same(lo, *t)) {
                        matched = true;
                    }
                }
                p++;
                // Rejects a byte that is listed in an inverted class or missing from a plain one.
                if (matched == invert)
                    return 0;
            } else {
                if (!same(*p, *t))
                    return 0;
                p++;
            }
            t++;
        }
        *pp = p;
        *tp = t;
        return 1;
    }

    int match(const unsigned char *p, const unsigned char *t) const
    {
        if (*p != '*') {
            int ret = fragment(&p, &t);
            if (ret <= 0)
                return ret;
        }
        while (*p == '*') {
            // Several stars in a row act as one.
            while (*p == '*')
                p++;
            if (!*p)
                return 1;
            if (t == tend)
                return 0;
            // Takes the earliest place where the fragment fits. That is enough without
            // backtracking, because a later place would only leave less of the target for the star
            // that follows.
            for (;;) {
                const unsigned char *pp = p, *tt = t;
                int ret = fragment(&pp, &tt);
                if (ret < 0)
                    return ret;
                if (ret == 1) {
                    // A fragment matches a fixed number of bytes, so the last one can be tried
                    // directly at the end. For "*ab" and "abxab" it first fits at 0 with length 2,
                    // then is tested again at offset 3.
                    if (!*pp && tt != tend) {
                        // The last fragment must end where the target ends.
                        const unsigned char *p2 = p, *t2 = tend - (tt - t);
                        return fragment(&p2, &t2);
                    }
                    p = pp;
                    t = tt;
                    break;
                }
                if (t == tend)
                    return 0;
                t++;
            }
        }
        // Reached after a pattern without stars, or when the last fragment ended exactly at the
        // end. "ab" against "abc" stops with one byte left and gives 0.
        return t == tend ? 1 : 0;
    }
};

int run(const char *pattern, const char *target, bool fold)
{
    const unsigned char *t = reinterpret_cast<const unsigned char *>(target);
    Matcher m{fold, t + std::strlen(target)};
    return m.match(reinterpret_cast<const unsigned char *>(pattern), t);
}

}  // namespace

int wildcard_match(const char *pattern, const char *target)
{
    return run(pattern, target, false);
}

int wildcard_match_nocase(const char *pattern, const char *target)
{
    return run(pattern, target, true);
}
