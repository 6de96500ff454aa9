#include <cstdlib>
#include <cstring>

#include "utils/marshal.h"
#include "utils/str.h"
#include "utils/strbuf.h"

void put_data_ptrlen(ByteSink *bs, ptrlen pl)
{
    bs->write(bs, pl.ptr, pl.len);
}

void put_bool(ByteSink *bs, bool b)
{
    put_byte(bs, b ? 1 : 0);
}

void put_uint16(ByteSink *bs, unsigned value)
{
    unsigned char buf[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    bs->write(bs, buf, 2);
}

void put_uint32(ByteSink *bs, uint32_t value)
{
    unsigned char buf[4];
    for (int i = 0; i < 4; i++)
        buf[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
    bs->write(bs, buf, 4);
}

void put_uint64(ByteSink *bs, uint64_t value)
{
    unsigned char buf[8];
    for (int i = 0; i < 8; i++)
        buf[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    bs->write(bs, buf, 8);
}

void put_string(ByteSink *bs, const void *data, size_t len)
{
    VT_ASSERT((len >> 31) < 2);
    put_uint32(bs, static_cast<uint32_t>(len));
    bs->write(bs, data, len);
}

void put_string_ptrlen(ByteSink *bs, ptrlen pl)
{
    put_string(bs, pl.ptr, pl.len);
}

void put_string_cstr(ByteSink *bs, const char *str)
{
    put_string(bs, str, std::strlen(str));
}

void put_string_strbuf_free(ByteSink *bs, strbuf *buf)
{
    put_string(bs, buf->u, buf->len);
    strbuf_free(buf);
}

bool put_string8(ByteSink *bs, const char *str)
{
    size_t len = std::strlen(str);
    if (len > 255)
        return false;
    put_byte(bs, static_cast<unsigned char>(len));
    bs->write(bs, str, len);
    return true;
}

void put_cstring(ByteSink *bs, const char *str)
{
    bs->write(bs, str, std::strlen(str) + 1);
}

void put_padding(ByteSink *bs, size_t count, unsigned char value)
{
    unsigned char buf[16];
    std::memset(buf, value, sizeof(buf));
    while (count > 0) {
        size_t n = count < sizeof(buf) ? count : sizeof(buf);
        bs->write(bs, buf, n);
        count -= n;
    }
}

void put_fmtv(ByteSink *bs, const char *fmt, va_list ap)
{
    if (bs->writefmtv) {
        bs->writefmtv(bs, fmt, ap);
    } else {
        char *text = str_vprintf(fmt, ap);
        bs->write(bs, text, std::strlen(text));
        str_wipe_free(text);
    }
}

void put_fmt(ByteSink *bs, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    put_fmtv(bs, fmt, ap);
    va_end(ap);
}

static void fixed_buffer_write(ByteSink *sink, const void *data, size_t len)
{
    FixedBufferSink *fb = SINK_OWNER(FixedBufferSink, sink);
    size_t n = len;
    if (n > fb->remaining) {
        n = fb->remaining;
        fb->overflow = true;
    }
    if (n) {
        std::memcpy(fb->out, data, n);
        fb->out += n;
        fb->remaining -= n;
    }
}

void fixed_buffer_sink_init(FixedBufferSink *fb, void *buffer, size_t size)
{
    fb->out = static_cast<unsigned char *>(buffer);
    fb->remaining = size;
    fb->overflow = false;
    fb->sink.write = fixed_buffer_write;
    fb->sink.writefmtv = nullptr;
}
