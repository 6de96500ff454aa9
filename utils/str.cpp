/*
 * Copies, joins, formats and wipes NUL-terminated strings, narrow and wide. New strings come from
 * the mem_ allocator and belong to the caller, who frees them with mem_free or a wipe routine. The
 * formatters funnel into str_vprintf_append, which retries with a larger buffer until the text
 * fits.
 */
#include "utils/str.h"

#include <cstring>
#include <cwchar>

#include "utils/memory.h"

char *str_dup(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = std::strlen(s) + 1;
    char *r = mem_new_array<char>(n);
    std::memcpy(r, s, n);
    return r;
}

wchar_t *wstr_dup(const wchar_t *s)
{
    if (!s)
        return nullptr;
    size_t n = std::wcslen(s) + 1;
    wchar_t *r = mem_new_array<wchar_t>(n);
    std::memcpy(r, s, n * sizeof(wchar_t));
    return r;
}

template <class C, size_t (*Len)(const C *)>
static C *concat_v(const C *first, va_list ap)
{
    // The arguments are read twice, to measure and then to copy, and a va_list cannot be rewound.
    // The list must end with a null pointer of the string type, or the loops run on past the
    // arguments.
    va_list ap2;
    va_copy(ap2, ap);
    size_t total = Len(first);
    while (const C *s = va_arg(ap2, const C *)) {
        size_t n = Len(s);
        // Keeps (total + n + 1) * sizeof(C) within SIZE_MAX, the 1 being the terminator.
        if (n > SIZE_MAX / sizeof(C) - 1 - total)
            out_of_memory();
        total += n;
    }
    va_end(ap2);
    C *r = mem_new_array<C>(total + 1);
    size_t pos = Len(first);
    std::memcpy(r, first, pos * sizeof(C));
    while (const C *s = va_arg(ap, const C *)) {
        size_t n = Len(s);
        std::memcpy(r + pos, s, n * sizeof(C));
        pos += n;
    }
    r[pos] = 0;
    return r;
}

static size_t narrow_len(const char *s)
{
    return std::strlen(s);
}
static size_t wide_len(const wchar_t *s)
{
    return std::wcslen(s);
}

char *str_concat(const char *first, ...)
{
    va_list ap;
    va_start(ap, first);
    char *r = concat_v<char, narrow_len>(first, ap);
    va_end(ap);
    return r;
}

wchar_t *wstr_concat(const wchar_t *first, ...)
{
    va_list ap;
    va_start(ap, first);
    wchar_t *r = concat_v<wchar_t, wide_len>(first, ap);
    va_end(ap);
    return r;
}

char *str_vprintf_append(char *buf, size_t oldlen, size_t *capacity, const char *fmt, va_list ap)
{
    // Secret mode wipes each outgrown buffer, so no partial text is left in freed memory.
    buf = static_cast<char *>(mem_grow_array(buf, capacity, 1, oldlen, 512, true));
    for (;;) {
        va_list aq;
        // vsnprintf uses up its va_list, so each try needs a fresh copy.
        va_copy(aq, ap);
        size_t room = *capacity - oldlen;
        int n = std::vsnprintf(buf + oldlen, room, fmt, aq);
        va_end(aq);
        if (n >= 0 && static_cast<size_t>(n) < room)
            return buf;
        // n leaves out the terminator, hence the + 1: with oldlen 0, a 600-byte text in a first
        // buffer of 512 asks for 601, and the buffer grows to 768.
        if (n > 0)
            buf = static_cast<char *>(mem_grow_array(buf, capacity, 1, oldlen, static_cast<size_t>(n) + 1, true));
        else
            buf = static_cast<char *>(mem_grow_array(buf, capacity, 1, *capacity, 1, true));
    }
}

char *str_vprintf(const char *fmt, va_list ap)
{
    size_t capacity = 0;
    return str_vprintf_append(nullptr, 0, &capacity, fmt, ap);
}

char *str_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *r = str_vprintf(fmt, ap);
    va_end(ap);
    return r;
}

void str_wipe_free(char *s)
{
    if (s)
        mem_wipe_free(s, std::strlen(s));
}

void wstr_wipe_free(wchar_t *s)
{
    if (s)
        mem_wipe_free(s, std::wcslen(s) * sizeof(wchar_t));
}

int str_compare_nullable(const char *a, const char *b)
{
    // Null equals only null and sorts before any string, so strcmp gets two real strings.
    if (!a && !b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return std::strcmp(a, b);
}

bool str_has_prefix(const char *s, const char *prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

char *str_strip_newlines(char *s)
{
    if (s) {
        size_t n = std::strlen(s);
        // Removes trailing CR and LF in any mix, in place; the n > 0 test stops at the start when
        // the string holds nothing else.
        while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n'))
            s[--n] = '\0';
    }
    return s;
}
