/*
 * Examines host names as text, without any lookup: recognises a few local spellings and the "127."
 * prefix, and unwraps bracketed IPv6 literals.
 */
#include <cctype>
#include <cstring>

#include "proxy/network.h"
#include "utils/memory.h"
#include "utils/str.h"

bool sk_hostname_is_local(const char *name)
{
    return !std::strcmp(name, "localhost") || !std::strcmp(name, "::1") ||
           !std::strncmp(name, "127.", 4);
}

// Returns new text on both paths, so the caller frees it either way. "[::1]" gives "::1".
char *hostname_strip_brackets(const char *host)
{
    size_t len = std::strlen(host);
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
        size_t i = 1, colons = 0;
        while (i < len - 1 && (std::isxdigit(static_cast<unsigned char>(host[i])) || host[i] == ':')) {
            if (host[i] == ':')
                colons++;
            i++;
        }
        // An optional zone after '%', running up to the closing bracket.
        if (i < len - 1 && host[i] == '%') {
            while (i < len - 1 && host[i] != ']')
                i++;
        }
        // Needs two colons and nothing unexpected before the bracket, so "[abc]" keeps its
        // brackets.
        if (colons >= 2 && i == len - 1) {
            char *out = mem_new_array<char>(len - 1);
            std::memcpy(out, host + 1, len - 2);
            out[len - 2] = '\0';
            return out;
        }
    }
    return str_dup(host);
}
