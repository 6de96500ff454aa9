// The log file name template.
#include <cstdio>
#include <cstring>

#include "logging/logging.h"
#include "utils/cmdline_split.h"
#include "utils/conf.h"
#include "utils/strbuf.h"

namespace {

// Only token values pass through filename_char_safe. Literal template text bypasses it, so
// directory separators written in the template survive.
void put_token_text(strbuf *out, const char *text)
{
    for (const char *p = text; *p; p++)
        put_byte(out, static_cast<unsigned char>(filename_char_safe(*p)));
}

}  // namespace

// Copies the template in one pass, replacing each "&" pair by its value. With host "box" and port
// 22, "&h-&p.log" becomes "box-22.log". Token letters work in either case.
Filename *log_filename_expand(const Filename *templ, const char *host, int port,
                              const struct tm *tm)
{
    StrbufPtr out(strbuf_new());
    const char *s = templ->utf8path;
    char buf[32];
    while (*s) {
        if (*s != '&') {
            put_byte(out.get(), static_cast<unsigned char>(*s++));
            continue;
        }
        s++;
        if (!*s)
            break;  // a trailing "&" is dropped
        char c = *s++;
        switch (c) {
          case 'Y': case 'y':
            std::strftime(buf, sizeof(buf), "%Y", tm);
            put_token_text(out.get(), buf);
            break;
          case 'M': case 'm':
            std::strftime(buf, sizeof(buf), "%m", tm);
            put_token_text(out.get(), buf);
            break;
          case 'D': case 'd':
            std::strftime(buf, sizeof(buf), "%d", tm);
            put_token_text(out.get(), buf);
            break;
          case 'T': case 't':
            // The three fields have no separators, so 09:05:07 gives "090507".
            std::strftime(buf, sizeof(buf), "%H%M%S", tm);
            put_token_text(out.get(), buf);
            break;
          case 'H': case 'h':
            // A null host expands to nothing; the text around the token stays.
            put_token_text(out.get(), host ? host : "");
            break;
          case 'P': case 'p':
            std::snprintf(buf, sizeof(buf), "%d", port);
            put_token_text(out.get(), buf);
            break;
          case '&':
            put_byte(out.get(), '&');
            break;
          default:
            // An unknown pair is kept as written, so "&x" stays "&x".
            put_byte(out.get(), '&');
            put_byte(out.get(), static_cast<unsigned char>(c));
            break;
        }
    }
    // The name is built from the buffer's text while out still owns it.
    return filename_from_utf8(out->s);
}
