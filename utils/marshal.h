// ByteSink (the writer behind every protocol and file format) and ByteSource (the reader).
// Integers are big-endian; strings carry a 32-bit big-endian length.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <cstddef>

#include "utils/fatal.h"
#include "utils/ptrlen.h"

struct strbuf;

struct ByteSink {
    void (*write)(ByteSink *sink, const void *data, size_t len);
    // Optional: formats straight into the sink. When null, text is formatted then written.
    void (*writefmtv)(ByteSink *sink, const char *fmt, va_list ap);
};

// Objects that receive bytes embed a ByteSink as their member `sink`; the put operations take
// either the sink or the object.
template <class T>
concept HasByteSink = requires(T *t) {
    { &t->sink } -> std::same_as<ByteSink *>;
};

inline ByteSink *sink_of(ByteSink *sink)
{
    return sink;
}
template <HasByteSink T>
inline ByteSink *sink_of(T *obj)
{
    return &obj->sink;
}

// Recovers the outer object from its embedded sink.
#define SINK_OWNER(type, sinkptr) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(sinkptr) - offsetof(type, sink))

inline void put_data(ByteSink *bs, const void *data, size_t len)
{
    bs->write(bs, data, len);
}
inline void put_byte(ByteSink *bs, unsigned char b)
{
    bs->write(bs, &b, 1);
}
void put_data_ptrlen(ByteSink *bs, ptrlen pl);
void put_bool(ByteSink *bs, bool b);
void put_uint16(ByteSink *bs, unsigned value);
void put_uint32(ByteSink *bs, uint32_t value);
void put_uint64(ByteSink *bs, uint64_t value);
void put_string(ByteSink *bs, const void *data, size_t len);
void put_string_ptrlen(ByteSink *bs, ptrlen pl);
void put_string_cstr(ByteSink *bs, const char *str);
void put_string_strbuf_free(ByteSink *bs, strbuf *buf);
// One length byte, then the string; refuses (writes nothing, false) 256 bytes or more.
bool put_string8(ByteSink *bs, const char *str);
// The string with its terminating NUL.
void put_cstring(ByteSink *bs, const char *str);
void put_padding(ByteSink *bs, size_t count, unsigned char value);
void put_fmt(ByteSink *bs, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
void put_fmtv(ByteSink *bs, const char *fmt, va_list ap);

#define VT_SINK_FORWARD(name)                                    \
    template <HasByteSink T, class... A>                         \
    inline auto name(T *obj, A... args)                          \
    {                                                            \
        return name(sink_of(obj), args...);                      \
    }
VT_SINK_FORWARD(put_data)
VT_SINK_FORWARD(put_byte)
VT_SINK_FORWARD(put_data_ptrlen)
VT_SINK_FORWARD(put_bool)
VT_SINK_FORWARD(put_uint16)
VT_SINK_FORWARD(put_uint32)
VT_SINK_FORWARD(put_uint64)
VT_SINK_FORWARD(put_string)
VT_SINK_FORWARD(put_string_ptrlen)
VT_SINK_FORWARD(put_string_cstr)
VT_SINK_FORWARD(put_string_strbuf_free)
VT_SINK_FORWARD(put_string8)
VT_SINK_FORWARD(put_cstring)
VT_SINK_FORWARD(put_padding)
VT_SINK_FORWARD(put_fmt)

// Error kinds of a ByteSource.
enum : int {
    SOURCE_OK = 0,
    SOURCE_OUT_OF_DATA = 1,  // a read wanted more bytes than remained
    SOURCE_INVALID = 2,      // an encoded value was malformed
};

struct ByteSource {
    const unsigned char *data;
    size_t pos;
    size_t len;
    int err;
};

inline void byte_source_init(ByteSource *src, ptrlen pl)
{
    src->data = ptrlen_bytes(pl);
    src->pos = 0;
    src->len = pl.len;
    src->err = SOURCE_OK;
}
inline ByteSource byte_source_of(ptrlen pl)
{
    ByteSource src;
    byte_source_init(&src, pl);
    return src;
}

// Readers. A failed read sets err to SOURCE_OUT_OF_DATA and returns 0 or an empty span; once
// err is set, every read returns that without moving, until get_seek.
unsigned char get_byte(ByteSource *src);
bool get_bool(ByteSource *src);
unsigned get_uint16(ByteSource *src);
uint32_t get_uint32(ByteSource *src);
uint64_t get_uint64(ByteSource *src);
ptrlen get_data(ByteSource *src, size_t n);
ptrlen get_string(ByteSource *src);
ptrlen get_string8(ByteSource *src);
const char *get_cstring(ByteSource *src);
// The next line without its "\n" and then without a trailing "\r"; never sets err.
ptrlen get_line(ByteSource *src);
// The run at pos of bytes in (or not in) the set; reaching the end of the data sets err.
ptrlen get_span_in_set(ByteSource *src, const char *set);
ptrlen get_span_not_in_set(ByteSource *src, const char *set);
void get_seek(ByteSource *src, size_t pos);

inline int get_err(const ByteSource *src)
{
    return src->err;
}
inline size_t get_avail(const ByteSource *src)
{
    return src->len - src->pos;
}
// The unread rest of the source.
inline ptrlen get_rest(const ByteSource *src)
{
    return ptrlen_make(src->data + src->pos, src->len - src->pos);
}

// A sink writing into a caller's fixed buffer; bytes past its end are dropped and flagged.
struct FixedBufferSink {
    unsigned char *out;
    size_t remaining;
    bool overflow;
    ByteSink sink;
};
void fixed_buffer_sink_init(FixedBufferSink *fb, void *buffer, size_t size);
