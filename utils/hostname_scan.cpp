/*
 * Finds separators in host strings while skipping colons inside square brackets: in "[::1]:22" the
 * only colon found is at offset 5. One scanner does the work for the first, last and span
 * searches.
 */
#include <cstring>

#include "utils/str.h"

const char *hostname_search_chars(const char *s, const char *set, bool first)
{
    const char *found = nullptr;
    int depth = 0;
    for (const char *p = s; *p; p++) {
        if (*p == '[') {
            depth++;
            continue;
        }
        // A "]" without an open bracket counts as an ordinary character and can match the set.
        if (*p == ']' && depth > 0) {
            depth--;
            continue;
        }
        // Only colons are hidden by brackets; other characters of the set still match there.
        if (*p == ':' && depth > 0)
            continue;
        if (std::strchr(set, *p)) {
            found = p;
            if (first)
                break;
        }
    }
    return found;
}

const char *hostname_find_char(const char *s, char c)
{
    char set[2] = {c, '\0'};
    return hostname_search_chars(s, set, true);
}

const char *hostname_find_last_char(const char *s, char c)
{
    char set[2] = {c, '\0'};
    return hostname_search_chars(s, set, false);
}

size_t hostname_span_until(const char *s, const char *set)
{
    const char *p = hostname_search_chars(s, set, true);
    return p ? static_cast<size_t>(p - s) : std::strlen(s);
}
