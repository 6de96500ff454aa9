/*
 * Tests a destination against a list of host patterns separated by spaces or commas. Each entry is
 * tried on the address text, if there is one, and then on the host name; the first match ends the
 * search, and an empty list matches nothing.
 */
#include <cctype>
#include <cstring>

#include "proxy/network.h"

namespace {

bool entry_char(char c)
{
    // The cast is needed because isalnum is undefined for negative char values.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '*';
}

bool equal_nocase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool entry_matches(const char *entry, size_t len, const char *s)
{
    size_t slen = std::strlen(s);
    // A leading star compares the end of s: "*.lan" on "Printer.LAN" has rest 4 and compares from
    // offset 7. A lone "*" has rest 0 and matches everything.
    if (entry[0] == '*') {
        size_t rest = len - 1;
        return slen >= rest && equal_nocase(s + slen - rest, entry + 1, rest);
    }
    size_t want = entry[len - 1] == '*' ? len - 1 : len;
    return slen >= want && equal_nocase(s, entry, want);
}

}  // namespace

bool proxy_exclusion_matches(const char *list, const char *hostip, const char *hostname)
{
    const char *p = list;
    while (true) {
        while (*p == ' ' || *p == ',')
            p++;
        if (!*p)
            return false;
        size_t len = 0;
        while (entry_char(p[len]))
            len++;
        // A character that is neither a separator nor part of an entry makes no entry of its
        // own: an empty entry would otherwise match every destination.
        if (len > 0) {
            if (hostip && entry_matches(p, len, hostip))
                return true;
            if (entry_matches(p, len, hostname))
                return true;
        }
        while (*p && *p != ' ' && *p != ',')
            p++;
    }
}
