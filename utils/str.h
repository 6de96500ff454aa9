// Small string operations. Every returned string is new and belongs to the caller (mem_free).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "utils/fatal.h"

char *str_dup(const char *s);
wchar_t *wstr_dup(const wchar_t *s);
// The concatenation of every argument up to a terminating null pointer.
char *str_concat(const char *first, ...) VT_SENTINEL;
wchar_t *wstr_concat(const wchar_t *first, ...) VT_SENTINEL;
char *str_printf(const char *fmt, ...) VT_PRINTF_LIKE(1, 2);
char *str_vprintf(const char *fmt, va_list ap);
// Formats at buffer + oldlen, growing it (secret mode); returns the possibly moved buffer.
char *str_vprintf_append(char *buffer, size_t oldlen, size_t *capacity, const char *fmt, va_list ap);
void str_wipe_free(char *s);
void wstr_wipe_free(wchar_t *s);
int str_compare_nullable(const char *a, const char *b);
bool str_has_prefix(const char *s, const char *prefix);
char *str_strip_newlines(char *s);

// The next line of any length including its "\n"; null at end of file when nothing was read.
char *file_read_line(std::FILE *fp);

// Decodes one caret escape ("^a", "^[", "^~", "^<27>") at the start of s; on no escape returns 0
// with *end null.
unsigned char parse_caret_char(const char *s, const char **end);
// A decimal size with an optional K, M or G suffix; saturates at 0xFFFFFFFF.
uint32_t parse_size_suffix(const char *s);

// Host-name scans that ignore characters inside [...], and colons there in particular.
const char *hostname_search_chars(const char *s, const char *set, bool first);
const char *hostname_find_char(const char *s, char c);
const char *hostname_find_last_char(const char *s, char c);
size_t hostname_span_until(const char *s, const char *set);
inline char *hostname_find_char(char *s, char c)
{
    return const_cast<char *>(hostname_find_char(static_cast<const char *>(s), c));
}
inline char *hostname_find_last_char(char *s, char c)
{
    return const_cast<char *>(hostname_find_last_char(static_cast<const char *>(s), c));
}
