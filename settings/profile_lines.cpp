/*
 * Splits a text into lines and passes them to a callback with the section they stand in, copying
 * nothing: the pieces point into the caller's text. A header changes the section before its own
 * callback, so it is reported under its own name. Lines before the first header get an empty
 * section.
 */
#include <cstring>

#include "settings/settings.h"

void profile_scan_lines(ptrlen text, ProfileLineFn fn, void *ctx)
{
    const char *p = ptrlen_chars(text);
    size_t len = text.len;
    ptrlen section = ptrlen_make(nullptr, 0);
    size_t pos = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(std::memchr(p + pos, '\n', len - pos));
        size_t end = nl ? static_cast<size_t>(nl - p) : len;
        size_t linelen = end - pos;
        // A '\r' is dropped only in front of a '\n'; on a last line without a newline it stays
        // part of the line.
        if (nl && linelen && p[end - 1] == '\r')
            linelen--;
        ptrlen line = ptrlen_make(p + pos, linelen);
        pos = nl ? end + 1 : len;
        size_t skip = 0;
        while (skip < linelen && (ptrlen_chars(line)[skip] == ' ' || ptrlen_chars(line)[skip] == '\t'))
            skip++;
        bool header = false;
        if (skip < linelen && ptrlen_chars(line)[skip] == '[') {
            const char *start = ptrlen_chars(line) + skip + 1;
            const char *close = static_cast<const char *>(
                std::memchr(start, ']', linelen - skip - 1));
            // The name ends at the first ']' and text after it is ignored. Without a ']' the line
            // is an ordinary one and the section stays as it was.
            if (close) {
                header = true;
                section = ptrlen_make(start, static_cast<size_t>(close - start));
            }
        }
        fn(ctx, line, section, header);
    }
}
