/*
 * Builds byte strings that grow on demand. Callers hold a pointer to the strbuf part of a larger
 * heap record, and impl_of steps back from it to the hidden capacity and secret flag. Raw appends
 * go through ensure before they touch the bytes, while formatted text grows inside
 * str_vprintf_append. A buffer's life ends in either strbuf_free or strbuf_release_text.
 */
#include "utils/strbuf.h"

#include <cstring>

#include "utils/memory.h"
#include "utils/str.h"

namespace {

struct StrbufImpl {
    size_t size;  // capacity, always > visible.len
    strbuf visible;
    bool secret;
};

StrbufImpl *impl_of(strbuf *buf)
{
    return reinterpret_cast<StrbufImpl *>(reinterpret_cast<char *>(buf) - offsetof(StrbufImpl, visible));
}

const StrbufImpl *impl_of(const strbuf *buf)
{
    return reinterpret_cast<const StrbufImpl *>(reinterpret_cast<const char *>(buf) -
                                                offsetof(StrbufImpl, visible));
}

// Makes room for extra bytes plus the closing NUL. With size 512 and len 500, up to 10 more bytes
// return early; 11 go on to mem_grow_array. Growth can move the storage, so pointers taken from u
// or s earlier must not be used afterwards.
inline void ensure(StrbufImpl *b, size_t extra)
{
    // Room for the bytes and the NUL: nothing to do (mem_grow_array's own first test).
    if (b->size > b->visible.len + 1 && extra < b->size - b->visible.len - 1)
        return;
    b->visible.u = static_cast<unsigned char *>(
        mem_grow_array(b->visible.u, &b->size, 1, b->visible.len + 1, extra, b->secret));
    b->visible.s = reinterpret_cast<char *>(b->visible.u);
}

void strbuf_sink_write(ByteSink *sink, const void *data, size_t len)
{
    if (len == 0)
        return;
    strbuf *buf = SINK_OWNER(strbuf, sink);
    StrbufImpl *b = impl_of(buf);
    ensure(b, len);
    if (len == 1)
        buf->u[buf->len] = *static_cast<const unsigned char *>(data);
    else
        std::memcpy(buf->u + buf->len, data, len);
    buf->len += len;
    buf->u[buf->len] = 0;
}

void strbuf_sink_writefmtv(ByteSink *sink, const char *fmt, va_list ap)
{
    strbuf *buf = SINK_OWNER(strbuf, sink);
    StrbufImpl *b = impl_of(buf);
    buf->s = str_vprintf_append(buf->s, buf->len, &b->size, fmt, ap);
    buf->u = reinterpret_cast<unsigned char *>(buf->s);
    // Measures from the old end, so zero bytes already in the content do not cut the count short.
    buf->len += std::strlen(buf->s + buf->len);
}

strbuf *make(bool secret)
{
    StrbufImpl *b = mem_new_array<StrbufImpl>(1);
    b->size = 0;
    b->secret = secret;
    b->visible.u = nullptr;
    b->visible.len = 0;
    b->visible.sink.write = strbuf_sink_write;
    b->visible.sink.writefmtv = strbuf_sink_writefmtv;
    b->visible.u = static_cast<unsigned char *>(mem_grow_array(nullptr, &b->size, 1, 0, 512, secret));
    b->visible.s = reinterpret_cast<char *>(b->visible.u);
    b->visible.u[0] = 0;
    return &b->visible;
}

}  // namespace

strbuf *strbuf_new()
{
    return make(false);
}

strbuf *strbuf_new_secret()
{
    return make(true);
}

strbuf *strbuf_new_length_prefixed()
{
    strbuf *buf = make(false);
    std::memset(strbuf_append_space(buf, 4), 0, 4);
    return buf;
}

strbuf *strbuf_from_ptrlen(ptrlen pl)
{
    strbuf *buf = make(false);
    put_data_ptrlen(&buf->sink, pl);
    return buf;
}

strbuf *strbuf_from_ptrlen_secret(ptrlen pl)
{
    strbuf *buf = make(true);
    put_data_ptrlen(&buf->sink, pl);
    return buf;
}

// The returned bytes are not cleared, and the pointer holds only until the buffer next grows.
void *strbuf_append_space(strbuf *buf, size_t n)
{
    ensure(impl_of(buf), n);
    unsigned char *p = buf->u + buf->len;
    buf->len += n;
    buf->u[buf->len] = 0;
    return p;
}

bool strbuf_drop_last_if(strbuf *buf, char c)
{
    if (buf->len == 0 || buf->s[buf->len - 1] != c)
        return false;
    buf->s[--buf->len] = '\0';
    return true;
}

void strbuf_drop_tail(strbuf *buf, size_t amount_to_remove)
{
    VT_ASSERT(amount_to_remove <= buf->len);
    buf->len -= amount_to_remove;
    buf->u[buf->len] = 0;
}

void strbuf_truncate(strbuf *buf, size_t new_len)
{
    VT_ASSERT(new_len <= buf->len);
    buf->len = new_len;
    buf->u[buf->len] = 0;
}

// Writes the payload length big-endian into the first four bytes and needs at least one payload
// byte. With len 304, n is 300 (0x12C) and the prefix becomes 00 00 01 2C.
void strbuf_finish_length_prefix(strbuf *buf)
{
    VT_ASSERT(buf->len >= 5);
    size_t n = buf->len - 4;
    for (int i = 0; i < 4; i++)
        buf->u[i] = static_cast<unsigned char>(n >> (24 - 8 * i));
}

bool strbuf_is_secret(const strbuf *buf)
{
    return impl_of(buf)->secret;
}

size_t strbuf_capacity(const strbuf *buf)
{
    return impl_of(buf)->size;
}

// Nothing is wiped here, so wiping a secret buffer's text passes to the caller.
char *strbuf_release_text(strbuf *buf)
{
    char *text = buf->s;
    mem_free(impl_of(buf));
    return text;
}

void strbuf_free(strbuf *buf)
{
    if (!buf)
        return;
    StrbufImpl *b = impl_of(buf);
    // Covers the capacity rather than len, because dropped or truncated content still lies past
    // the end.
    mem_wipe(buf->u, b->size);
    mem_free(buf->u);
    mem_free(b);
}

void put_fmt(strbuf *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    put_fmtv(&buf->sink, fmt, ap);
    va_end(ap);
}
