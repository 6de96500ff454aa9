/*
 * Expands a proxy command template into text in one left-to-right scan. A backslash starts an
 * escape, and a percent sign starts either a doubled percent or a keyword filled from the
 * arguments or the Conf; other bytes are copied. Inserted values go straight to the output and are
 * not scanned again, so a '%' in a password stays as it is. The flags report a user or password
 * keyword that expanded to nothing.
 */
#include <cctype>
#include <cstring>

#include "proxy/network.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/strbuf.h"

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Compares without regard to case, so word must be lower-case. A template that ends early
// mismatches on its NUL, which stops the loop before it reads further.
bool keyword_at(const char *p, const char *word)
{
    size_t n = std::strlen(word);
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(p[i])) != word[i])
            return false;
    return true;
}

}  // namespace

// The host text is put in as it stands: it comes from the user's own configuration.
char *format_command_template_text(const char *tmpl, const char *host_text, int port,
                                   Conf *conf, unsigned *flags)
{
    strbuf *out = strbuf_new_secret();
    unsigned fl = 0;
    const char *p = tmpl;
    while (*p) {
        char c = *p;
        // A lone backslash or percent sign at the end of the template has no partner and is copied
        // literally.
        if ((c != '\\' && c != '%') || !p[1]) {
            put_byte(out, static_cast<unsigned char>(c));
            p++;
            continue;
        }
        char n = p[1];
        if (c == '\\') {
            switch (n) {
            case '\\': put_byte(out, '\\'); p += 2; continue;
            case 'n': put_byte(out, '\n'); p += 2; continue;
            case 'r': put_byte(out, '\r'); p += 2; continue;
            case 't': put_byte(out, '\t'); p += 2; continue;
            case '%': put_byte(out, '%'); p += 2; continue;
            case 'x':
            case 'X': {
                int hi = hex_value(p[2]);
                // The second digit is read only if the first was valid, so a template ending in \x
                // is not read past its NUL.
                int lo = hi >= 0 ? hex_value(p[3]) : -1;
                if (hi < 0 || lo < 0) {
                    put_byte(out, '\\');
                    p++;  // the x is then copied as an ordinary character
                    continue;
                }
                // \x41 gives 4 * 16 + 1 = 65, the letter A.
                put_byte(out, static_cast<unsigned char>(hi * 16 + lo));
                p += 4;
                continue;
            }
            default:
                put_byte(out, '\\');
                put_byte(out, static_cast<unsigned char>(n));
                p += 2;
                continue;
            }
        }
        // c == '%'
        if (n == '%') {
            put_byte(out, '%');
            p += 2;
            continue;
        }
        const char *q = p + 1;
        // Keywords match as prefixes with no word end needed: %hostname gives the host followed by
        // "name".
        if (keyword_at(q, "host")) {
            put_data(out, host_text, std::strlen(host_text));
            p = q + 4;
        } else if (keyword_at(q, "port")) {
            put_fmt(out, "%d", port);
            p = q + 4;
        } else if (keyword_at(q, "user")) {
            const char *user = conf_get_str(conf, CONF_ProxyUsername);
            put_data(out, user, std::strlen(user));
            if (!*user)
                fl |= TEMPLATE_EMPTY_USER;
            p = q + 4;
        } else if (keyword_at(q, "pass")) {
            const char *pass = conf_get_str(conf, CONF_ProxyPassword);
            put_data(out, pass, std::strlen(pass));
            if (!*pass)
                fl |= TEMPLATE_EMPTY_PASS;
            p = q + 4;
        } else if (keyword_at(q, "proxyhost")) {
            const char *h = conf_get_str(conf, CONF_ProxyHost);
            put_data(out, h, std::strlen(h));
            p = q + 9;
        } else if (keyword_at(q, "proxyport")) {
            put_fmt(out, "%d", conf_get_int(conf, CONF_ProxyPort));
            p = q + 9;
        } else {
            put_byte(out, '%');
            p = q;
        }
    }
    if (flags)
        *flags = fl;
    return strbuf_release_text(out);
}
