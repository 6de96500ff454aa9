/*
 * Makes a Socket that carries an error message instead of a connection, so a failure can be
 * returned through the usual interface. Callers hold a pointer to the embedded sock, and the
 * vtable functions step back from it to the enclosing ErrorSocket.
 */
#include <cstdarg>

#include "proxy/network.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

struct ErrorSocket {
    char *error;
    Plug *plug;
    Socket sock;
};

// A null p only asks for the current plug and changes nothing.
Plug *es_plug(Socket *s, Plug *p)
{
    ErrorSocket *es = VT_CONTAINER_OF(s, ErrorSocket, sock);
    Plug *old = es->plug;
    if (p)
        es->plug = p;
    return old;
}

void es_close(Socket *s)
{
    ErrorSocket *es = VT_CONTAINER_OF(s, ErrorSocket, sock);
    mem_free(es->error);
    mem_free(es);
}

const char *es_socket_error(Socket *s)
{
    return VT_CONTAINER_OF(s, ErrorSocket, sock)->error;
}

SocketEndpointInfo *es_endpoint_info(Socket *, bool)
{
    return nullptr;
}

// Nobody writes to or freezes a socket that failed: those slots are empty.
const SocketVtable ErrorSocket_sockvt = {
    es_plug, es_close, nullptr, nullptr, nullptr, nullptr, es_socket_error, es_endpoint_info,
};

}  // namespace

// Takes ownership of errmsg, which es_close gives to mem_free.
Socket *new_error_socket_consume_string(Plug *plug, char *errmsg)
{
    ErrorSocket *es = mem_new_array<ErrorSocket>(1);
    es->error = errmsg;
    es->plug = plug;
    es->sock.vt = &ErrorSocket_sockvt;
    return &es->sock;
}

Socket *new_error_socket_fmt(Plug *plug, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = str_vprintf(fmt, ap);
    va_end(ap);
    return new_error_socket_consume_string(plug, msg);
}
