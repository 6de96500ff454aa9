/*
 * Turns typed text into numbers: caret notation into one byte, and a decimal count with an
 * optional K, M or G suffix into a 32-bit size that saturates.
 */
#include <cctype>
#include <cstdlib>

#include "utils/str.h"

// A return of 0 is ambiguous, since ^@ also gives 0; a non-null *end is what marks success.
unsigned char parse_caret_char(const char *s, const char **end)
{
    *end = nullptr;
    if (s[0] != '^' || s[1] == '\0')
        return 0;
    unsigned char c = static_cast<unsigned char>(s[1]);
    if (c == '<') {
        // strtoul would also accept blanks or a sign, so a digit is required first. Base 0 lets
        // ^<27>, ^<0x1B> and ^<033> each give 27.
        if (!std::isdigit(static_cast<unsigned char>(s[2])))
            return 0;
        char *e;
        unsigned long v = std::strtoul(s + 2, &e, 0);
        if (*e != '>')
            return 0;
        *end = e + 1;
        return static_cast<unsigned char>(v & 0xFF);
    }
    if (c >= 'a' && c <= 'z') {
        *end = s + 2;
        return static_cast<unsigned char>(c - 'a' + 1);
    }
    if ((c >= 0x3F && c <= 0x5F) || c >= 0x80) {
        *end = s + 2;
        return static_cast<unsigned char>(c ^ 0x40);
    }
    if (c == '~') {
        *end = s + 2;
        return '^';
    }
    return 0;
}

uint32_t parse_size_suffix(const char *s)
{
    char *e;
    unsigned long long v = std::strtoull(s, &e, 10);
    int shift = 0;
    if (*e) {
        while (std::isspace(static_cast<unsigned char>(*e)))
            e++;
        switch (*e) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        default: break;
        }
    }
    // Testing before the shift keeps high bits from being lost: for 4G the limit is 0xFFFFFFFF >>
    // 30, which is 3, so the result saturates.
    if (v > (0xFFFFFFFFull >> shift))
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v << shift);
}
