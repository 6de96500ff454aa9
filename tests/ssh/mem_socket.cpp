#include "tests/ssh/mem_socket.h"

#include <algorithm>

#include "utils/callback.h"
#include "utils/fatal.h"
#include "utils/timing.h"

namespace {

MemSocket *ms_of(Socket *s)
{
    return VT_CONTAINER_OF(s, MemSocket, sock);
}

Plug *ms_plug(Socket *s, Plug *p)
{
    Plug *old = ms_of(s)->plug;
    if (p)
        ms_of(s)->plug = p;
    return old;
}

void ms_close(Socket *s)
{
    MemSocket *ms = ms_of(s);
    // What was written before the close still reaches the peer, as on a real connection.
    ms->closed = true;
    delete_callbacks_for_context(s);
}

size_t ms_write(Socket *s, const void *data, size_t len)
{
    MemSocket *ms = ms_of(s);
    VT_ASSERT(!ms->closed && !ms->eof_written);
    bufchain_add(&ms->outgoing, data, len);
    ms->written.append(static_cast<const char *>(data), len);
    ms->writes++;
    return bufchain_size(&ms->outgoing);
}

size_t ms_write_oob(Socket *s, const void *data, size_t len)
{
    return ms_write(s, data, len);
}

void ms_write_eof(Socket *s)
{
    ms_of(s)->eof_written = true;
}

void ms_set_frozen(Socket *s, bool frozen)
{
    ms_of(s)->frozen = frozen;
}

const char *ms_socket_error(Socket *s)
{
    MemSocket *ms = ms_of(s);
    return ms->error.empty() ? nullptr : ms->error.c_str();
}

SocketEndpointInfo *ms_endpoint_info(Socket *, bool)
{
    return nullptr;
}

const SocketVtable mem_socket_vt = {
    .plug = ms_plug,
    .close = ms_close,
    .write = ms_write,
    .write_oob = ms_write_oob,
    .write_eof = ms_write_eof,
    .set_frozen = ms_set_frozen,
    .socket_error = ms_socket_error,
    .endpoint_info = ms_endpoint_info,
};

MemSocket *ms_new(Plug *p)
{
    MemSocket *ms = new MemSocket;
    ms->sock.vt = &mem_socket_vt;
    ms->plug = p;
    bufchain_init_empty(&ms->outgoing);
    return ms;
}

}  // namespace

MemSocketPair mem_socket_pair(Plug *pa, Plug *pb)
{
    MemSocket *a = ms_new(pa), *b = ms_new(pb);
    a->peer = b;
    b->peer = a;
    return {a, b};
}

void mem_socket_pair_free(MemSocketPair pair)
{
    for (MemSocket *ms : {pair.a, pair.b}) {
        bufchain_clear(&ms->outgoing);
        delete ms;
    }
}

bool mem_deliver(MemSocket *from)
{
    MemSocket *to = from->peer;
    if (to->closed || to->frozen || !bufchain_size(&from->outgoing))
        return false;
    size_t n = std::min(from->chunk, bufchain_size(&from->outgoing));
    std::string piece(n, '\0');
    bufchain_fetch_consume(&from->outgoing, piece.data(), n);
    plug_receive(to->plug, 0, piece.data(), n);
    if (!from->closed)
        plug_sent(from->plug, bufchain_size(&from->outgoing));
    return true;
}

void mem_pump(MemSocketPair pair, int limit)
{
    for (int i = 0; i < limit; i++) {
        bool moved = run_toplevel_callback();
        moved |= mem_deliver(pair.a);
        moved |= mem_deliver(pair.b);
        if (!moved)
            return;
    }
}

void mem_report_close(MemSocket *from, int type, const char *text)
{
    for (int i = 0; i < from->close_reports && !from->peer->closed; i++)
        plug_closing(from->peer->plug, type, text);
}
