// ptrlen: a read-only span of bytes, passed by value, never owning, not NUL-terminated.
#pragma once

#include <cstddef>
#include <cstring>

struct ptrlen {
    const void *ptr;
    size_t len;
};

// The static empty string that empty spans from failed reads point at.
extern const char ptrlen_empty_text[1];

inline ptrlen ptrlen_make(const void *ptr, size_t len)
{
    return ptrlen{ptr, len};
}
inline ptrlen ptrlen_of(const char *asciz)
{
    return ptrlen{asciz, std::strlen(asciz)};
}
inline ptrlen ptrlen_empty()
{
    return ptrlen{ptrlen_empty_text, 0};
}
inline const char *ptrlen_chars(ptrlen pl)
{
    return static_cast<const char *>(pl.ptr);
}
inline const unsigned char *ptrlen_bytes(ptrlen pl)
{
    return static_cast<const unsigned char *>(pl.ptr);
}

// For printf "%.*s".
#define PTRLEN_ARGS(pl) to_int_clamped((pl).len), ptrlen_chars(pl)

char *ptrlen_to_str(ptrlen pl);
bool ptrlen_equal(ptrlen a, ptrlen b);
bool ptrlen_equal_str(ptrlen pl, const char *str);
bool ptrlen_has_prefix(ptrlen whole, ptrlen prefix, ptrlen *tail = nullptr);
bool ptrlen_has_suffix(ptrlen whole, ptrlen suffix, ptrlen *head = nullptr);

// Set membership searches the NUL-terminated set including its terminator, so a zero byte in
// the span is a member of every set.
bool ptrlen_contains_any(ptrlen pl, const char *set);
bool ptrlen_contains_only(ptrlen pl, const char *set);

// Skips leading separators, returns the next word, and removes everything up to its end
// from the input (the separator after the word stays).
ptrlen ptrlen_next_word(ptrlen *input, const char *separators);

int to_int_clamped(size_t value);
