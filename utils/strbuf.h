// strbuf: growable, always NUL-terminated byte buffer with an embedded ByteSink.
// A secret buffer grows by copy-and-wipe; every buffer is wiped over its capacity when freed.
#pragma once

#include <cstddef>
#include <memory>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct strbuf {
    unsigned char *u;  // the same pointer as s
    char *s;
    size_t len;        // bytes of content; u[len] is always 0
    ByteSink sink;
};

strbuf *strbuf_new();
strbuf *strbuf_new_secret();
// len starts at 4, reserving room for strbuf_finish_length_prefix.
strbuf *strbuf_new_length_prefixed();
strbuf *strbuf_from_ptrlen(ptrlen pl);
strbuf *strbuf_from_ptrlen_secret(ptrlen pl);

// Adds n bytes to len and returns them for the caller to fill.
void *strbuf_append_space(strbuf *buf, size_t n);
bool strbuf_drop_last_if(strbuf *buf, char c);
void strbuf_drop_tail(strbuf *buf, size_t amount_to_remove);
void strbuf_truncate(strbuf *buf, size_t new_len);
void strbuf_finish_length_prefix(strbuf *buf);
bool strbuf_is_secret(const strbuf *buf);
size_t strbuf_capacity(const strbuf *buf);

// Frees the record and hands over the NUL-terminated text (free it with mem_free).
char *strbuf_release_text(strbuf *buf);
void strbuf_free(strbuf *buf);

inline ptrlen ptrlen_of(const strbuf *buf)
{
    return ptrlen{buf->u, buf->len};
}

void put_fmt(strbuf *buf, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);

struct StrbufDeleter {
    void operator()(strbuf *buf) const { strbuf_free(buf); }
};
using StrbufPtr = std::unique_ptr<strbuf, StrbufDeleter>;
