#include "utils/conf_codepage.h"

#include <cstring>
#include <cwchar>

#include "utils/charset.h"
#include "utils/memory.h"

// wchar_t is UTF-16 on Windows; on other hosts it holds whole code points, so surrogate pairs
// are joined and split on the way.
namespace {

wchar_t *to_wchar(char16_t *s)
{
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        return reinterpret_cast<wchar_t *>(s);
    } else {
        size_t n = wide_length(s), o = 0;
        wchar_t *w = mem_new_array<wchar_t>(n + 1);
        for (size_t i = 0; i < n; i++) {
            unsigned c = s[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
                c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
            w[o++] = static_cast<wchar_t>(c);
        }
        w[o] = 0;
        mem_free(s);
        return w;
    }
}

// Returns a UTF-16 view of a wide string; *owned is set when it had to be copied.
const char16_t *to_char16(const wchar_t *w, char16_t **owned)
{
    *owned = nullptr;
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        return reinterpret_cast<const char16_t *>(w);
    } else {
        size_t n = std::wcslen(w), o = 0;
        char16_t *s = mem_new_array<char16_t>(2 * n + 1);
        for (size_t i = 0; i < n; i++) {
            unsigned long c = static_cast<unsigned long>(w[i]);
            if (c > 0x10FFFF) {
                s[o++] = u'\xFFFD';
            } else if (c >= 0x10000) {
                c -= 0x10000;
                s[o++] = static_cast<char16_t>(0xD800 + (c >> 10));
                s[o++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
            } else {
                s[o++] = static_cast<char16_t>(c);
            }
        }
        s[o] = 0;
        *owned = s;
        return s;
    }
}

}  // namespace

wchar_t *conf_cp_ansi_to_wide(const char *ansi)
{
    return to_wchar(str_to_wide_cp(0, ansi));
}

char *conf_cp_wide_to_ansi(const wchar_t *wide)
{
    char16_t *owned;
    const char16_t *s = to_char16(wide, &owned);
    char *r = wide_to_str_cp(0, s, "?");
    mem_free(owned);
    return r;
}

wchar_t *conf_cp_utf8_to_wide(const char *utf8)
{
    return to_wchar(utf8_to_wide(utf8));
}

char *conf_cp_wide_to_utf8(const wchar_t *wide)
{
    char16_t *owned;
    const char16_t *s = to_char16(wide, &owned);
    char *r = wide_to_utf8(s);
    mem_free(owned);
    return r;
}
