/*
 * Compares, splits and scans byte spans in place; ptrlen_to_str is the one routine here that
 * allocates. Tails, heads and words point into the caller's bytes, so they are good only while
 * those bytes live. Lengths are tested before memory is read, so an empty span may carry a null
 * pointer.
 */
#include "utils/ptrlen.h"

#include <cstring>

#include "utils/fatal.h"
#include "utils/memory.h"

const char ptrlen_empty_text[1] = "";

char *ptrlen_to_str(ptrlen pl)
{
    // The extra byte holds the terminator. Zero bytes inside the span are kept, so strlen of the
    // result may be less than pl.len.
    char *s = mem_new_array<char>(pl.len, 1);
    if (pl.len)
        std::memcpy(s, pl.ptr, pl.len);
    s[pl.len] = '\0';
    return s;
}

bool ptrlen_equal(ptrlen a, ptrlen b)
{
    return a.len == b.len && (a.len == 0 || std::memcmp(a.ptr, b.ptr, a.len) == 0);
}

bool ptrlen_equal_str(ptrlen pl, const char *str)
{
    return ptrlen_equal(pl, ptrlen_of(str));
}

bool ptrlen_has_prefix(ptrlen whole, ptrlen prefix, ptrlen *tail)
{
    if (whole.len < prefix.len || (prefix.len && std::memcmp(whole.ptr, prefix.ptr, prefix.len)))
        return false;
    // tail is written on a match only; after a false return it holds what it held before.
    if (tail)
        *tail = ptrlen_make(ptrlen_bytes(whole) + prefix.len, whole.len - prefix.len);
    return true;
}

bool ptrlen_has_suffix(ptrlen whole, ptrlen suffix, ptrlen *head)
{
    if (whole.len < suffix.len)
        return false;
    size_t headlen = whole.len - suffix.len;
    if (suffix.len && std::memcmp(ptrlen_bytes(whole) + headlen, suffix.ptr, suffix.len))
        return false;
    if (head)
        *head = ptrlen_make(whole.ptr, headlen);
    return true;
}

static bool in_set(unsigned char c, const char *set)
{
    return std::strchr(set, c) != nullptr;
}

bool ptrlen_contains_any(ptrlen pl, const char *set)
{
    for (size_t i = 0; i < pl.len; i++)
        if (in_set(ptrlen_bytes(pl)[i], set))
            return true;
    return false;
}

bool ptrlen_contains_only(ptrlen pl, const char *set)
{
    for (size_t i = 0; i < pl.len; i++)
        if (!in_set(ptrlen_bytes(pl)[i], set))
            return false;
    return true;
}

// With a space as separator, "  ab cd" yields "ab" and leaves " cd". Input holding nothing but
// separators yields an empty word and is used up, so an empty word marks the end.
ptrlen ptrlen_next_word(ptrlen *input, const char *separators)
{
    const unsigned char *p = ptrlen_bytes(*input);
    size_t n = input->len, start = 0;
    while (start < n && in_set(p[start], separators))
        start++;
    size_t end = start;
    while (end < n && !in_set(p[end], separators))
        end++;
    size_t to_consume = end;
    VT_ASSERT(to_consume <= input->len);
    input->ptr = p + to_consume;
    input->len -= to_consume;
    return ptrlen_make(p + start, end - start);
}

int to_int_clamped(size_t value)
{
    // printf takes this precision as an int and treats a negative one as absent, which would drop
    // the length limit.
    return value > 0x7fffffffu ? 0x7fffffff : static_cast<int>(value);
}
