/*
 * Implements the Socket interface over Winsock handles, driven by events instead of blocking
 * calls. sk_new starts an outgoing connection, sk_newlistener a listener and sk_register wraps an
 * accepted handle; each yields a NetSocket whose embedded Socket is what callers hold. Events
 * reach select_result, which finds the record by its handle in socket_tree and passes data, errors
 * and closure to the plug. Output is queued first and sent by sk_try_send for as long as the
 * socket is writable. The tree must exist before a socket is made, so sk_init has to run first.
 */
#include <climits>
#include <cstring>

#include "proxy/network.h"
#include "crypto/random.h"
#include "proxy/pending.h"
#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/conf_values.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/tree234.h"
#include "windows/eventloop_win.h"
#include "windows/net_addr.h"
#include "windows/net_lib.h"
#include "windows/winsys.h"

namespace {

// One socket of whichever kind: connecting, connected or listening. It is plain data that
// netsocket_new clears with memset, so members needing a constructor do not belong here.
struct NetSocket {
    // Null while there is nothing to report. The text is never freed here.
    const char *error;
    // INVALID_SOCKET when there is no handle. It is the first sort key of socket_tree.
    SOCKET s;
    Plug *plug;
    // Ordinary bytes accepted by ns_write but not yet taken by send.
    bufchain queued_output;
    // Set once connected and on FD_WRITE, cleared when send would block. While false, writes only
    // queue.
    bool writable;
    // While set, FD_READ reads nothing and is only noted in readable_while_frozen.
    bool frozen;
    bool readable_while_frozen;
    // Makes a listener drop IPv4 peers that ipv4_is_local_addr rejects.
    bool local_clients_only;
    // Holds the single out-of-band byte; urgent_in_progress is how much of it is unsent, 0 or 1.
    char oobdata[1];
    size_t urgent_in_progress;
    bool oobinline, nodelay, keepalive, privileged_port;
    // Moves from EOF_NO to EOF_PENDING to EOF_SENT. Writing is allowed only in EOF_NO.
    int outgoingeof;
    // Owned. Set by sk_new and kept until FD_CONNECT or ns_close, so null tells handle_error_event
    // that no further address is to be tried.
    SockAddr *addr;
    SockAddrStep step;
    int port;
    // Carries the failure code from sk_try_send to the deferred sk_net_error_callback.
    int send_error;
    // Link an IPv4 listener to the IPv6 listener opened with it. Closing the parent closes the
    // child.
    NetSocket *parent, *child;
    Socket sock;
};

constexpr size_t RECV_CHUNK = 20480;

// The any-address and the loopback of IPv6 (the library's own constants are not linked).
in6_addr in6_any()
{
    in6_addr a = {};
    return a;
}
// The loopback ::1 is fifteen zero bytes followed by a 1.
in6_addr in6_loopback()
{
    in6_addr a = {};
    a.s6_addr[15] = 1;
    return a;
}

// Null before net_sockets_tree_create and again after net_sockets_close_all, so lookups test for
// it.
tree234 *socket_tree;
SelectHookFn select_hook = winsel_select;
SocketClosedFn closed_hook = winsel_socket_closed;

// Orders by handle, then by record address. The second key lets several records without a handle,
// all INVALID_SOCKET, stay in the tree side by side.
int cmp_sockets(void *av, void *bv)
{
    NetSocket *a = static_cast<NetSocket *>(av), *b = static_cast<NetSocket *>(bv);
    if (a->s != b->s)
        return a->s < b->s ? -1 : 1;
    uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Searches with a bare handle as the key. This agrees with cmp_sockets because the handle is the
// leading criterion there.
int cmp_socket_handle(void *keyv, void *bv)
{
    SOCKET key = *static_cast<SOCKET *>(keyv);
    NetSocket *b = static_cast<NetSocket *>(bv);
    return key < b->s ? -1 : key > b->s ? 1 : 0;
}

// Null for a handle that is not in the tree, as when an event arrives after its socket was closed.
NetSocket *find_by_handle(SOCKET s)
{
    return socket_tree ? static_cast<NetSocket *>(find234(socket_tree, &s, cmp_socket_handle)) : nullptr;
}

const char *do_select(SOCKET s, bool enable)
{
    return select_hook(s, enable);
}

// The hook is told as well because Winsock may give the same handle value to a later socket, which
// must not receive events queued for this one.
void close_handle(SOCKET s)
{
    p_closesocket(s);
    closed_hook(s);
}

int last_error()
{
    return p_WSAGetLastError();
}

// Stirs handles and byte counts into the random generator as a weak extra noise source, cut to 32
// bits.
void noise_word(uintptr_t v)
{
    noise_light(NOISE_SOURCE_SOCKET, static_cast<uint32_t>(v));
}

// Declared ahead because netsocket_new needs the table, while its functions are defined further
// down.
extern const SocketVtable NetSocket_sockvt;

// Gives a record with no handle and everything else zero. It is not yet in the tree; the callers
// add it.
NetSocket *netsocket_new(Plug *plug)
{
    NetSocket *ns = mem_new_array<NetSocket>(1);
    std::memset(ns, 0, sizeof *ns);
    ns->sock.vt = &NetSocket_sockvt;
    ns->s = INVALID_SOCKET;
    ns->plug = plug;
    bufchain_init_empty(&ns->queued_output);
    ns->outgoingeof = EOF_NO;
    return ns;
}

// Needs ns->addr to be set. The one-address record lives on the stack, so the plug may use it only
// during the call.
void log_step(NetSocket *ns, int type, const char *text, int code)
{
    SockAddr one = sk_addr_at(ns->addr, ns->step);
    plug_log(ns->plug, &ns->sock, type, &one, ns->port, text, code);
}

// Makes one attempt at the step's current address. Returns 0 when the connection is made or under
// way, otherwise a non-zero code with ns->error set, which tells the caller to move on to the next
// address.
int sk_try_connect(NetSocket *ns)
{
    if (ns->s != INVALID_SOCKET) {
        do_select(ns->s, false);
        close_handle(ns->s);
        ns->s = INVALID_SOCKET;
    }
    ns->error = nullptr;
    log_step(ns, PLUG_LOG_CONNECTING, nullptr, 0);

    // Each resolver entry brings its own family, so one name can be tried over IPv6 and then IPv4.
    // Plain addresses are IPv4.
    int family;
    if (ns->addr->superfamily == SOCKADDR_IP)
        family = ns->step.ai ? ns->step.ai->ai_family : AF_INET;
    else if (ns->addr->superfamily == SOCKADDR_UNIX)
        family = AF_UNIX;
    else
        family = AF_UNSPEC;
    del234(socket_tree, ns);

    int err = 0;
    SOCKET s = p_socket(family, SOCK_STREAM, 0);
    ns->s = s;
    if (s == INVALID_SOCKET) {
        err = last_error();
        ns->error = winsock_error_string(err);
    } else {
        // Keeps child processes from inheriting the handle, since an inherited copy would hold the
        // connection open after it is closed here.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        BOOL on = TRUE;
        if (ns->oobinline)
            p_setsockopt(s, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char *>(&on), sizeof on);
        if (ns->nodelay)
            p_setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
        if (ns->keepalive)
            p_setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on);

        // Local end: the any-address, on a privileged port when asked for.
        int localport = ns->privileged_port ? 1023 : 0;
        // Port 0 lets the system choose, so an ordinary socket binds in one pass. A privileged one
        // starts at 1023 and steps down on each port in use: with 1023 and 1022 taken it gets
        // 1021. Clearing err before each retry matters, as a leftover code would stop the connect
        // below. When port 1 is taken too, the error stands.
        while (true) {
            int r;
            if (family == AF_INET6) {
                sockaddr_in6 a = {};
                a.sin6_family = AF_INET6;
                a.sin6_addr = in6_any();
                a.sin6_port = p_htons(static_cast<u_short>(localport));
                r = p_bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            } else {
                sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = p_htonl(INADDR_ANY);
                a.sin_port = p_htons(static_cast<u_short>(localport));
                r = p_bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            }
            if (r != SOCKET_ERROR)
                break;
            err = last_error();
            if (err == WSAEADDRINUSE && ns->privileged_port && localport > 1) {
                localport--;
                err = 0;
                continue;
            }
            ns->error = winsock_error_string(err);
            break;
        }

        if (!err) {
            sockaddr_storage dest = {};
            int destlen;
            if (ns->step.ai) {
                // Copied so that the port can be filled in without changing the shared resolver
                // list.
                std::memcpy(&dest, ns->step.ai->ai_addr, ns->step.ai->ai_addrlen);
                destlen = static_cast<int>(ns->step.ai->ai_addrlen);
                if (family == AF_INET6)
                    reinterpret_cast<sockaddr_in6 *>(&dest)->sin6_port = p_htons(static_cast<u_short>(ns->port));
                else
                    reinterpret_cast<sockaddr_in *>(&dest)->sin_port = p_htons(static_cast<u_short>(ns->port));
            } else {
                sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&dest);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = p_htonl(ns->addr->naddresses ? ns->addr->addresses[ns->step.curraddr] : 0);
                a->sin_port = p_htons(static_cast<u_short>(ns->port));
                destlen = sizeof *a;
            }

            // Selected before connecting, so that the events of this attempt have somewhere to go
            // from the start.
            if (const char *e = do_select(s, true)) {
                ns->error = e;
                err = 1;
            } else if (p_connect(s, reinterpret_cast<sockaddr *>(&dest), destlen) == SOCKET_ERROR) {
                err = last_error();
                // Would-block only means that the connect is in progress. The outcome comes later
                // to select_result, as FD_CONNECT or as an error.
                if (err == WSAEWOULDBLOCK)
                    err = 0;
                else
                    ns->error = winsock_error_string(err);
            } else {
                ns->writable = true;
                log_step(ns, PLUG_LOG_CONNECTED, nullptr, 0);
            }
        }
    }

    // Filed under the new handle, by which select_result looks it up.
    add234(socket_tree, ns);
    if (err)
        log_step(ns, PLUG_LOG_FAILED, ns->error, err);
    return err;
}

// Runs from the top-level queue, so the plug is not told of the closure in the middle of its own
// write. ns cannot be stale here, because ns_close deletes the callbacks of its socket.
void sk_net_error_callback(void *ctx)
{
    NetSocket *ns = static_cast<NetSocket *>(ctx);
    if (find234(socket_tree, ns, nullptr) == ns && ns->send_error)
        plug_closing(ns->plug, PLUG_CLOSE_ERROR, winsock_error_string(ns->send_error));
}

// Sends until nothing is left or the socket would block, with the urgent byte ahead of the queue.
// Callers check writable first, or have just set it.
void sk_try_send(NetSocket *ns)
{
    while (ns->urgent_in_progress || bufchain_size(&ns->queued_output)) {
        const char *data;
        size_t len;
        int flags;
        if (ns->urgent_in_progress) {
            data = ns->oobdata;
            len = ns->urgent_in_progress;
            flags = MSG_OOB;
        } else {
            ptrlen pl = bufchain_prefix(&ns->queued_output);
            data = static_cast<const char *>(pl.ptr);
            len = pl.len;
            flags = 0;
        }
        // send takes an int length; anything beyond that goes in the next round.
        if (len > INT_MAX)
            len = INT_MAX;
        int n = p_send(ns->s, data, static_cast<int>(len), flags);
        noise_word(static_cast<uintptr_t>(n));
        if (n < 0) {
            int err = last_error();
            // Codes below 10000 lie outside the Winsock range and are treated like would-block:
            // nothing is consumed, and the next FD_WRITE resumes with the same data.
            if (err < 10000 || err == WSAEWOULDBLOCK) {
                ns->writable = false;
                return;
            }
            ns->send_error = err;
            queue_toplevel_callback(sk_net_error_callback, ns);
            return;
        }
        if (n == 0) {
            ns->send_error = 0;
            queue_toplevel_callback(sk_net_error_callback, ns);
            return;
        }
        // Only what send accepted is removed, so a partial send continues at the right byte.
        if (ns->urgent_in_progress) {
            size_t sent = static_cast<size_t>(n);
            if (sent < ns->urgent_in_progress)
                std::memmove(ns->oobdata, ns->oobdata + sent, ns->urgent_in_progress - sent);
            ns->urgent_in_progress -= sent < ns->urgent_in_progress ? sent : ns->urgent_in_progress;
        } else {
            bufchain_consume(&ns->queued_output, static_cast<size_t>(n));
        }
    }
    // Reached only with all output sent, so the peer gets every byte before the end of the stream.
    // Only the sending side is shut; receiving goes on.
    if (ns->outgoingeof == EOF_PENDING) {
        p_shutdown(ns->s, SD_SEND);
        ns->outgoingeof = EOF_SENT;
    }
}

// Socket operations.
Plug *ns_plug(Socket *sock, Plug *p)
{
    NetSocket *ns = VT_CONTAINER_OF(sock, NetSocket, sock);
    Plug *old = ns->plug;
    if (p)
        ns->plug = p;
    return old;
}

// Frees the record, so neither sock nor a child listener may be used afterwards.
void ns_close(Socket *sock)
{
    NetSocket *ns = VT_CONTAINER_OF(sock, NetSocket, sock);
    if (ns->child)
        ns_close(&ns->child->sock);
    bufchain_clear(&ns->queued_output);
    // Taken out while s still holds the value it is sorted by.
    del234(socket_tree, ns);
    if (ns->s != INVALID_SOCKET) {
        do_select(ns->s, false);
        close_handle(ns->s);
    }
    if (ns->addr)
        sk_addr_free(ns->addr);
    // A queued error callback holds ns as its context and would otherwise run on freed memory.
    delete_callbacks_for_context(ns);
    mem_free(ns);
}

// Returns the backlog, which callers can use to slow down. If 100 bytes are written to an empty
// queue and send takes 60 before blocking, the result is 40. Writing after ns_write_eof fails the
// assertion.
size_t ns_write(Socket *sock, const void *data, size_t len)
{
    NetSocket *ns = VT_CONTAINER_OF(sock, NetSocket, sock);
    VT_ASSERT(ns->outgoingeof == EOF_NO);
    bufchain_add(&ns->queued_output, data, len);
    if (ns->writable)
        sk_try_send(ns);
    return bufchain_size(&ns->queued_output);
}

// Discards ordinary output still waiting, then sends at most one byte as urgent data. Returns 1
// while that byte is unsent and 0 once it is gone.
size_t ns_write_oob(Socket *sock, const void *data, size_t len)
{
    NetSocket *ns = VT_CONTAINER_OF(sock, NetSocket, sock);
    VT_ASSERT(ns->outgoingeof == EOF_NO);
    bufchain_clear(&ns->queued_output);
    VT_ASSERT(len <= sizeof(ns->oobdata));
    std::memcpy(ns->oobdata, data, len);
    ns->urgent_in_progress = len;
    if (ns->writable)
        sk_try_send(ns);
    return ns->urgent_in_progress;
}

// Only marks the end. sk_try_send shuts the sending side once the queue is empty, which happens at
// once if the socket is writable and nothing waits.
void ns_write_eof(Socket *sock)
{
    NetSocket *ns = VT_CONTAINER_OF(sock, NetSocket, sock);
    VT_ASSERT(ns->outgoingeof == EOF_NO);
    ns->outgoingeof = EOF_PENDING;
    if (ns->writable)
        sk_try_send(ns);
}

// Stops or resumes reading; setting the current state again does nothing.
void ns_set_frozen(Socket *sock, bool frozen)
{
    NetSocket *ns = VT_CONTAINER_OF(sock, NetSocket, sock);
    if (ns->frozen == frozen)
        return;
    ns->frozen = frozen;
    if (!frozen) {
        do_select(ns->s, true);
        // Winsock posts no new FD_READ until a receive call follows the last one. Peeking at one
        // byte makes that call without consuming data, so the input held back during the freeze is
        // announced again.
        if (ns->readable_while_frozen) {
            char c;
            p_recv(ns->s, &c, 1, MSG_PEEK);
        }
    }
    ns->readable_while_frozen = false;
}

const char *ns_socket_error(Socket *sock)
{
    return VT_CONTAINER_OF(sock, NetSocket, sock)->error;
}

SocketEndpointInfo *ns_endpoint_info(Socket *sock, bool peer)
{
    NetSocket *ns = VT_CONTAINER_OF(sock, NetSocket, sock);
    sockaddr_storage a = {};
    int len = sizeof a;
    int r = peer ? p_getpeername(ns->s, reinterpret_cast<sockaddr *>(&a), &len)
                 : p_getsockname(ns->s, reinterpret_cast<sockaddr *>(&a), &len);
    if (r != 0)
        return nullptr;
    SocketEndpointInfo *pi = mem_new_array<SocketEndpointInfo>(1);
    std::memset(pi, 0, sizeof *pi);
    if (a.ss_family == AF_INET) {
        sockaddr_in *a4 = reinterpret_cast<sockaddr_in *>(&a);
        pi->addresstype = ADDRESS_IPV4;
        std::memcpy(pi->addr_bin, &a4->sin_addr, 4);
        pi->port = p_ntohs(a4->sin_port);
        // inet_ntoa returns a buffer that the library reuses, so the text is copied at once.
        pi->addr_text = str_dup(p_inet_ntoa(a4->sin_addr));
        pi->log_text = str_printf("%s:%d", pi->addr_text, pi->port);
    } else if (a.ss_family == AF_INET6) {
        sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        char buf[65] = "";
        pi->addresstype = ADDRESS_IPV6;
        std::memcpy(pi->addr_bin, &a6->sin6_addr, 16);
        pi->port = p_ntohs(a6->sin6_port);
        // Without inet_ntop the text stays empty, though the binary address is still filled in.
        if (p_inet_ntop)
            p_inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
        pi->addr_text = str_dup(buf);
        pi->log_text = str_printf("[%s]:%d", pi->addr_text, pi->port);
    } else {
        mem_free(pi);
        return nullptr;
    }
    return pi;
}

const SocketVtable NetSocket_sockvt = {
    ns_plug, ns_close, ns_write, ns_write_oob, ns_write_eof, ns_set_frozen, ns_socket_error,
    ns_endpoint_info,
};

// ctx is the handle itself cast to a pointer, not the address of one, matching the cast at
// FD_ACCEPT.
Socket *register_accepted(void *ctx, Plug *plug)
{
    return sk_register(static_cast<SOCKET>(reinterpret_cast<uintptr_t>(ctx)), plug);
}

// Always returns a record. On failure its error is set and it is not in the tree. AF_UNSPEC means
// an IPv4 listener with an IPv6 one as its child.
NetSocket *newlistener_internal(const char *srcaddr, int port, Plug *plug, bool local_host_only,
                                int family)
{
    NetSocket *ns = netsocket_new(plug);
    ns->local_clients_only = local_host_only;
    SOCKET s = p_socket(family == AF_UNSPEC ? AF_INET : family, SOCK_STREAM, 0);
    ns->s = s;
    if (s == INVALID_SOCKET) {
        ns->error = winsock_error_string(last_error());
        return ns;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    if (family != AF_UNIX) {
        BOOL on = TRUE;
        // Stops another program from binding the same port alongside this listener. It has effect
        // only when set before bind.
        p_setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    }

    sockaddr_storage a = {};
    int alen;
    if (family == AF_INET || family == AF_UNSPEC) {
        sockaddr_in *a4 = reinterpret_cast<sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        // inet_addr yields INADDR_NONE for text that is not an IPv4 literal; the listener then
        // falls back to loopback or the any-address.
        unsigned long literal = srcaddr ? p_inet_addr(srcaddr) : INADDR_NONE;
        if (srcaddr && literal != INADDR_NONE) {
            a4->sin_addr.s_addr = literal;
            ns->local_clients_only = (p_ntohl(literal) >> 24) == 127;
        } else {
            a4->sin_addr.s_addr = p_htonl(local_host_only ? INADDR_LOOPBACK : INADDR_ANY);
        }
        a4->sin_port = p_htons(static_cast<u_short>(port));
        alen = sizeof *a4;
    } else if (family == AF_INET6) {
        sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = local_host_only ? in6_loopback() : in6_any();
        if (srcaddr && p_getaddrinfo) {
            ADDRINFOA hints = {}, *res = nullptr;
            hints.ai_family = AF_INET6;
            // Turns a form such as [::1] into ::1, which the resolver can parse. If the lookup
            // fails, the address chosen above stays.
            char *trimmed = hostname_strip_brackets(srcaddr);
            if (p_getaddrinfo(trimmed, nullptr, &hints, &res) == 0 && res) {
                if (res->ai_family == AF_INET6)
                    a6->sin6_addr = reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr;
                p_freeaddrinfo(res);
            }
            mem_free(trimmed);
        }
        a6->sin6_port = p_htons(static_cast<u_short>(port));
        alen = sizeof *a6;
    } else if (family == AF_UNIX) {
        // The path follows the two-byte family field. At most 107 of its 108 bytes are copied, so
        // the zeroed last byte ends the string, and 2 + 108 gives the length 110.
        char *path = reinterpret_cast<char *>(&a) + 2;
        reinterpret_cast<sockaddr *>(&a)->sa_family = AF_UNIX;
        std::strncpy(path, srcaddr ? srcaddr : "", 107);
        alen = 110;
    } else {
        VT_ASSERT(false && "bad address family in sk_newlistener_internal");
        alen = 0;
    }

    if (p_bind(s, reinterpret_cast<sockaddr *>(&a), alen) == SOCKET_ERROR) {
        int err = last_error();
        if (err) {
            p_closesocket(s);
            ns->s = INVALID_SOCKET;
            ns->error = winsock_error_string(err);
            return ns;
        }
    }
    if (p_listen(s, SOMAXCONN) == SOCKET_ERROR) {
        p_closesocket(s);
        ns->s = INVALID_SOCKET;
        ns->error = winsock_error_string(last_error());
        return ns;
    }
    if (const char *e = do_select(s, true)) {
        p_closesocket(s);
        ns->s = INVALID_SOCKET;
        ns->error = e;
        return ns;
    }
    add234(socket_tree, ns);

    // Recurses once, as the inner call names AF_INET6. Failing to get IPv6 is not an error: the
    // failed record has no handle and is in no tree, so freeing its memory is enough, and the IPv4
    // listener serves alone.
    if (family == AF_UNSPEC) {
        NetSocket *other = newlistener_internal(srcaddr, port, plug, local_host_only, AF_INET6);
        if (!other->error) {
            ns->child = other;
            other->parent = ns;
        } else {
            mem_free(other);
        }
    }
    return ns;
}

// Without addr the error belongs to an established or listening socket and goes straight to the
// plug. During a connect it moves through the remaining addresses until one attempt starts; the
// plug hears of a closure only when none is left, with the text of the last failure.
void handle_error_event(NetSocket *ns, int error)
{
    if (!ns->addr) {
        plug_closing(ns->plug, PLUG_CLOSE_ERROR, winsock_error_string(error));
        return;
    }
    log_step(ns, PLUG_LOG_FAILED, winsock_error_string(error), error);
    const char *text = winsock_error_string(error);
    while (sk_addr_next(ns->addr, &ns->step)) {
        if (sk_try_connect(ns) == 0)
            return;
        text = ns->error;
    }
    plug_closing(ns->plug, PLUG_CLOSE_ERROR, text);
}

}  // namespace

void net_sockets_tree_create()
{
    if (!socket_tree)
        socket_tree = create234(cmp_sockets);
}

// Closes the handles but does not free the NetSocket records.
void net_sockets_close_all()
{
    if (!socket_tree)
        return;
    for (int i = 0; NetSocket *ns = static_cast<NetSocket *>(index234(socket_tree, i)); i++) {
        if (ns->s != INVALID_SOCKET) {
            p_closesocket(ns->s);
            closed_hook(ns->s);
        }
    }
    destroy234(socket_tree);
    socket_tree = nullptr;
}

// Only stores the hooks. Sockets already selected stay as they are until selected again, as
// sk_reselect_all does.
void sk_set_select_hook(SelectHookFn select, SocketClosedFn closed)
{
    select_hook = select;
    closed_hook = closed;
}

SOCKET socket_walk_first(int *state)
{
    *state = 0;
    return socket_walk_next(state);
}

// state is a position in the sorted tree, so adding or removing sockets during a walk can skip or
// repeat one. Records without a handle do not cut the walk short: INVALID_SOCKET is the largest
// handle value and sorts last.
SOCKET socket_walk_next(int *state)
{
    NetSocket *ns = socket_tree ? static_cast<NetSocket *>(index234(socket_tree, *state)) : nullptr;
    if (!ns)
        return INVALID_SOCKET;
    (*state)++;
    return ns->s;
}

void sk_reselect_all()
{
    if (!socket_tree)
        return;
    // Frozen sockets are left out because ns_set_frozen selects them when they thaw.
    for (int i = 0; NetSocket *ns = static_cast<NetSocket *>(index234(socket_tree, i)); i++)
        if (!ns->frozen && ns->s != INVALID_SOCKET)
            do_select(ns->s, true);
}

// Takes ownership of addr and returns a socket even if every address fails, so callers must check
// its error. The loop ends at the first attempt that starts; if that one fails later,
// handle_error_event carries on from the same step.
Socket *sk_new(SockAddr *addr, int port, bool privileged_port, bool oobinline, bool nodelay,
               bool keepalive, Plug *plug)
{
    NetSocket *ns = netsocket_new(plug);
    ns->oobinline = oobinline;
    ns->nodelay = nodelay;
    ns->keepalive = keepalive;
    ns->privileged_port = privileged_port;
    ns->port = port;
    ns->addr = addr;
    ns->step = sk_addr_start(addr);
    add234(socket_tree, ns);
    while (sk_try_connect(ns) != 0 && sk_addr_next(addr, &ns->step)) {
    }
    return &ns->sock;
}

Socket *sk_register(SOCKET s, Plug *plug)
{
    NetSocket *ns = netsocket_new(plug);
    // An accepted connection is already up, so it can send at once. It starts frozen so that no
    // input is delivered before the plug unfreezes it.
    ns->writable = true;
    ns->frozen = true;
    ns->s = s;
    if (s == INVALID_SOCKET) {
        ns->error = winsock_error_string(last_error());
        return &ns->sock;
    }
    if (const char *e = do_select(s, true))
        ns->error = e;
    add234(socket_tree, ns);
    return &ns->sock;
}

// An address family other than the two named ones becomes AF_UNSPEC, which listens on IPv4 and,
// where possible, IPv6. Failure is reported through the returned socket's error.
Socket *sk_newlistener(const char *srcaddr, int port, Plug *plug, bool local_host_only, Conf *,
                       int address_family)
{
    int family = address_family == ADDRFAMILY_IPV4   ? AF_INET
                 : address_family == ADDRFAMILY_IPV6 ? AF_INET6
                                                     : AF_UNSPEC;
    return &newlistener_internal(srcaddr, port, plug, local_host_only, family)->sock;
}

void select_result(WPARAM wparam, LPARAM lparam)
{
    SOCKET s = static_cast<SOCKET>(wparam);
    int event = WSAGETSELECTEVENT(lparam);
    int error = WSAGETSELECTERROR(lparam);
    NetSocket *ns = find_by_handle(s);
    // Late events for a socket already closed end here.
    if (!ns)
        return;
    if (error) {
        handle_error_event(ns, error);
        return;
    }
    noise_word(static_cast<uintptr_t>(s));

    // Shared by all sockets, so a plug must use or copy the bytes before the next receive
    // overwrites them.
    static char buf[RECV_CHUNK];
    switch (event) {
    case FD_READ: {
        if (ns->frozen) {
            ns->readable_while_frozen = true;
            return;
        }
        int urgent = 0;
        if (ns->oobinline) {
            // Winsock clears atmark while urgent data is waiting to be read, hence the test for
            // zero. Starting from 1 makes a failed query count as ordinary data.
            u_long atmark = 1;
            p_ioctlsocket(s, SIOCATMARK, &atmark);
            urgent = atmark == 0 ? 1 : 0;
        }
        int n = p_recv(s, buf, sizeof buf, 0);
        noise_word(static_cast<uintptr_t>(n));
        if (n < 0) {
            int err = last_error();
            if (err != WSAEWOULDBLOCK)
                plug_closing(ns->plug, PLUG_CLOSE_ERROR, winsock_error_string(err));
        } else if (n == 0) {
            // Zero bytes mean that the peer ended its stream in an orderly way.
            plug_closing(ns->plug, PLUG_CLOSE_NORMAL, nullptr);
        } else {
            plug_receive(ns->plug, urgent, buf, static_cast<size_t>(n));
        }
        break;
    }
    case FD_WRITE: {
        ns->writable = true;
        size_t before = ns->urgent_in_progress + bufchain_size(&ns->queued_output);
        sk_try_send(ns);
        size_t after = ns->urgent_in_progress + bufchain_size(&ns->queued_output);
        // The plug is told only when the backlog shrank: with 100 bytes waiting and 60 sent it
        // gets 40.
        if (after < before)
            plug_sent(ns->plug, after);
        break;
    }
    case FD_OOB: {
        int n = p_recv(s, buf, sizeof buf, MSG_OOB);
        noise_word(static_cast<uintptr_t>(n));
        if (n <= 0)
            plug_closing(ns->plug, PLUG_CLOSE_ERROR, winsock_error_string(last_error()));
        else
            plug_receive(ns->plug, 2, buf, static_cast<size_t>(n));
        break;
    }
    case FD_ACCEPT: {
        unsigned char abuf[128] = {};
        int alen = sizeof abuf;
        SOCKET t = p_accept(s, reinterpret_cast<sockaddr *>(abuf), &alen);
        if (t == INVALID_SOCKET && last_error() == WSATRY_AGAIN)
            break;
        const sockaddr *peer = reinterpret_cast<const sockaddr *>(abuf);
        // Turns away outside IPv4 clients before the plug learns of them.
        if (ns->local_clients_only && peer->sa_family == AF_INET &&
            !ipv4_is_local_addr(reinterpret_cast<const sockaddr_in *>(abuf)->sin_addr)) {
            p_closesocket(t);
            break;
        }
        // The plug receives the constructor and the handle. A true result means that it refused,
        // so the handle is closed here; otherwise it belongs to the record made by sk_register.
        if (plug_accepting(ns->plug, register_accepted,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(t))))
            close_handle(t);
        break;
    }
    case FD_CONNECT:
        ns->writable = true;
        if (ns->addr) {
            log_step(ns, PLUG_LOG_CONNECTED, nullptr, 0);
            // Dropping the list marks the connect as settled, so a later error closes the
            // connection instead of trying another address.
            sk_addr_free(ns->addr);
            ns->addr = nullptr;
        }
        break;
    case FD_CLOSE:
        // Received data can still be waiting when the close is announced, so it is read to the end
        // before the plug is told of the closure.
        while (true) {
            int n = p_recv(s, buf, sizeof buf, 0);
            if (n > 0) {
                plug_receive(ns->plug, 0, buf, static_cast<size_t>(n));
                // The plug may have closed the socket meanwhile.
                if (find_by_handle(s) != ns)
                    return;
            } else if (n == 0) {
                plug_closing(ns->plug, PLUG_CLOSE_NORMAL, nullptr);
                break;
            } else {
                int err = last_error();
                if (err != WSAEWOULDBLOCK)
                    plug_closing(ns->plug, PLUG_CLOSE_ERROR, winsock_error_string(err));
                break;
            }
        }
        break;
    default:
        break;
    }
}
