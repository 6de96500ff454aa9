/*
 * Reads one line of any length, newline included, into a buffer the caller frees; null means
 * nothing was read.
 */
#include <cstring>

#include "utils/memory.h"
#include "utils/ptrlen.h"
#include "utils/str.h"

char *file_read_line(std::FILE *fp)
{
    size_t capacity = 0;
    char *buf = static_cast<char *>(mem_grow_array(nullptr, &capacity, 1, 0, 512, true));
    size_t len = 0;
    buf[0] = '\0';
    while (std::fgets(buf + len, to_int_clamped(capacity - len), fp)) {
        len += std::strlen(buf + len);
        if (len > 0 && buf[len - 1] == '\n')
            return buf;
        // No newline yet: the buffer filled up or the file ended mid-line, and the next fgets
        // tells which.
        buf = static_cast<char *>(mem_grow_array(buf, &capacity, 1, len, 512, true));
    }
    if (len == 0) {
        mem_free(buf);
        return nullptr;
    }
    return buf;
}
