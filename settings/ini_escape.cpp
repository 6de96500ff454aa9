/*
 * Turns arbitrary names into text that can stand as an INI section name or key, and back, by
 * writing special bytes as "%" and two hex digits. Both escape functions share one rule for
 * section names, and the key form runs a second pass over that result. Output is appended to the
 * caller's strbuf.
 */
#include "settings/ini_escape.h"

#include <cstring>

#include "utils/strbuf.h"

namespace {

void put_hex_escape(strbuf *out, unsigned char c)
{
    static const char hex[] = "0123456789ABCDEF";
    char e[3] = {'%', hex[c >> 4], hex[c & 15]};
    put_data(out, e, 3);
}

bool needs_escape(unsigned char c, bool first)
{
    // "%" must be escaped itself, or a name containing "%41" would come back as "A".
    return c == ' ' || c == '%' || c == '*' || c == '?' || c == '\\' || c < 0x20 || c >= 0x7F ||
           (first && c == '.');
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

}  // namespace

void ini_section_name_escape(const char *s, strbuf *out)
{
    for (const char *p = s; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (needs_escape(c, p == s))
            put_hex_escape(out, c);
        else
            put_byte(out, c);
    }
}

void ini_section_name_unescape(const char *s, strbuf *out)
{
    for (const char *p = s; *p; p++) {
        // The checks for p[1] and p[2] keep the read inside the string: a "%" with fewer than two
        // characters after it is copied.
        if (*p == '%' && p[1] && p[2]) {
            put_byte(out, static_cast<unsigned char>(hex_value(p[1]) * 16 + hex_value(p[2])));
            p += 2;
        } else {
            put_byte(out, static_cast<unsigned char>(*p));
        }
    }
}

void ini_key_escape(const char *s, strbuf *out)
{
    // The second pass cannot damage the first, whose escapes consist of "%" and hex digits: "a=b
    // c" becomes "a=b%20c", then "a%3Db%20c".
    StrbufPtr first(strbuf_new());
    ini_section_name_escape(s, first.get());
    for (size_t i = 0; i < first->len; i++) {
        unsigned char c = first->u[i];
        // strchr also finds the terminating NUL, so a zero byte has to be excluded separately.
        if (std::strchr("=[];#", c) && c)
            put_hex_escape(out, c);
        else
            put_byte(out, c);
    }
}
