/*
 * Splits a stream of bytes into lines and logs each through the plug with a prefix. psb_init has
 * to run first; log_proxy_stderr then accepts pieces of any length and keeps an unfinished line in
 * the buffer for the next call. A buffer that fills up without a newline is logged as a partial
 * line.
 */
#include <cstring>

#include "proxy/network.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

void psb_init(ProxyStderrBuf *psb)
{
    psb->size = 0;
    psb->prefix = "proxy";
}

// Stores the pointer, not a copy, so the string must outlive its use here.
void psb_set_prefix(ProxyStderrBuf *psb, const char *prefix)
{
    psb->prefix = prefix;
}

void log_proxy_stderr(Plug *plug, Socket *socket, ProxyStderrBuf *psb, const void *vdata,
                      size_t len)
{
    const char *data = static_cast<const char *>(vdata);
    while (len > 0) {
        VT_ASSERT(psb->size < sizeof(psb->buf));
        size_t n = sizeof(psb->buf) - psb->size;
        if (n > len)
            n = len;
        std::memcpy(psb->buf + psb->size, data, n);
        psb->size += n;
        data += n;
        len -= n;

        size_t pos = 0;
        bool found = false;
        // With "ab\r\ncd" buffered, this logs "proxy: ab", moves pos to 4 and leaves "cd".
        while (const char *nl = static_cast<const char *>(
                   std::memchr(psb->buf + pos, '\n', psb->size - pos))) {
            size_t end = static_cast<size_t>(nl - psb->buf);
            size_t linelen = end - pos;
            while (linelen > 0 && (psb->buf[pos + linelen - 1] == '\r' ||
                                   psb->buf[pos + linelen - 1] == '\n'))
                linelen--;
            char *msg = str_printf("%s: %.*s", psb->prefix, static_cast<int>(linelen), psb->buf + pos);
            plug_log(plug, socket, PLUG_LOG_PROXY_MESSAGE, nullptr, 0, msg, 0);
            mem_free(msg);
            pos = end + 1;
            VT_ASSERT(pos <= psb->size);
            found = true;
        }
        // Emptying a full buffer keeps the assertion above true and leaves room for the next
        // piece.
        if (!found && psb->size == sizeof(psb->buf)) {
            char *msg = str_printf("%s (partial line): %.*s", psb->prefix,
                                   static_cast<int>(psb->size), psb->buf);
            plug_log(plug, socket, PLUG_LOG_PROXY_MESSAGE, nullptr, 0, msg, 0);
            mem_free(msg);
            psb->size = 0;
        } else {
            std::memmove(psb->buf, psb->buf + pos, psb->size - pos);
            psb->size -= pos;
        }
    }
}
