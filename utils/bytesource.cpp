#include <cstring>

#include "utils/marshal.h"

namespace {

// Takes n bytes at pos, or fails without moving.
const unsigned char *take(ByteSource *src, size_t n)
{
    if (src->err)
        return nullptr;
    if (n > src->len - src->pos) {
        src->err = SOURCE_OUT_OF_DATA;
        return nullptr;
    }
    const unsigned char *p = src->data + src->pos;
    src->pos += n;
    return p;
}

uint64_t take_be(ByteSource *src, int n)
{
    const unsigned char *p = take(src, static_cast<size_t>(n));
    if (!p)
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

bool in_set(unsigned char c, const char *set)
{
    return std::strchr(set, c) != nullptr;
}

ptrlen span_while(ByteSource *src, const char *set, bool member)
{
    if (src->err)
        return ptrlen_empty();
    size_t start = src->pos;
    while (src->pos < src->len) {
        unsigned char c = src->data[src->pos];
        // A zero byte is found in every set, so it never belongs to a "not in set" run.
        if (in_set(c, set) != member)
            break;
        src->pos++;
    }
    if (src->pos == src->len)
        src->err = SOURCE_OUT_OF_DATA;
    return ptrlen_make(src->data + start, src->pos - start);
}

}  // namespace

unsigned char get_byte(ByteSource *src)
{
    return static_cast<unsigned char>(take_be(src, 1));
}

bool get_bool(ByteSource *src)
{
    return get_byte(src) != 0;
}

unsigned get_uint16(ByteSource *src)
{
    return static_cast<unsigned>(take_be(src, 2));
}

uint32_t get_uint32(ByteSource *src)
{
    return static_cast<uint32_t>(take_be(src, 4));
}

uint64_t get_uint64(ByteSource *src)
{
    return take_be(src, 8);
}

ptrlen get_data(ByteSource *src, size_t n)
{
    const unsigned char *p = take(src, n);
    return p ? ptrlen_make(p, n) : ptrlen_empty();
}

ptrlen get_string(ByteSource *src)
{
    uint32_t len = get_uint32(src);
    if (src->err)
        return ptrlen_empty();
    return get_data(src, len);
}

ptrlen get_string8(ByteSource *src)
{
    unsigned len = get_byte(src);
    if (src->err)
        return ptrlen_empty();
    return get_data(src, len);
}

const char *get_cstring(ByteSource *src)
{
    if (src->err)
        return ptrlen_empty_text;
    const unsigned char *start = src->data + src->pos;
    const void *nul = src->pos < src->len ? std::memchr(start, 0, src->len - src->pos) : nullptr;
    if (!nul) {
        src->err = SOURCE_OUT_OF_DATA;
        return ptrlen_empty_text;
    }
    src->pos += static_cast<size_t>(static_cast<const unsigned char *>(nul) - start) + 1;
    return reinterpret_cast<const char *>(start);
}

ptrlen get_line(ByteSource *src)
{
    if (src->err)
        return ptrlen_make(src->data + src->pos, 0);
    const unsigned char *start = src->data + src->pos;
    size_t avail = src->len - src->pos;
    const void *nl = avail ? std::memchr(start, '\n', avail) : nullptr;
    size_t linelen = nl ? static_cast<size_t>(static_cast<const unsigned char *>(nl) - start) + 1 : avail;
    src->pos += linelen;
    size_t n = linelen;
    if (n && start[n - 1] == '\n')
        n--;
    if (n && start[n - 1] == '\r')
        n--;
    return ptrlen_make(start, n);
}

ptrlen get_span_in_set(ByteSource *src, const char *set)
{
    return span_while(src, set, true);
}

ptrlen get_span_not_in_set(ByteSource *src, const char *set)
{
    return span_while(src, set, false);
}

void get_seek(ByteSource *src, size_t pos)
{
    if (pos <= src->len) {
        src->pos = pos;
        src->err = SOURCE_OK;
    } else {
        src->pos = src->len;
        src->err = SOURCE_OUT_OF_DATA;
    }
}
