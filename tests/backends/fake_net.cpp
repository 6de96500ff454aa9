/*
 * Replaces the network layer so that back ends can be tested without real sockets or name lookups.
 * sk_new hands the back end a Socket embedded in a FakeSocket, whose vtable records writes, end of
 * file, freezing and closing for the test to inspect. In the other direction, fake_connect,
 * fake_receive and fake_close call the stored plug directly, as the peer would. Addresses are
 * reference-counted records, and a failed lookup is an address carrying an error text. The
 * fake_sockets list owns the sockets, so pointers to them die at fake_net_reset.
 */
#include "tests/backends/fake_net.h"

#include <cstdio>
#include <cstring>

#include "proxy/pending.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

struct SockAddr {
    int refcount;
    char *host;
    // Borrowed and not freed with the address, so it must point at text that outlives it; null
    // means no error.
    const char *error;
    int type;  // ADDRESS_*
    unsigned char bin[16];
};

std::vector<FakeSocket *> fake_sockets;

void fake_net_reset()
{
    for (FakeSocket *fs : fake_sockets)
        delete fs;
    fake_sockets.clear();
}

FakeSocket *fake_last_socket() { return fake_sockets.empty() ? nullptr : fake_sockets.back(); }

namespace {

FakeSocket *fs_of(Socket *s) { return VT_CONTAINER_OF(s, FakeSocket, sock); }

// Passing null only queries the current plug; the previous one is returned either way.
Plug *fs_plug(Socket *s, Plug *p)
{
    Plug *old = fs_of(s)->plug;
    if (p)
        fs_of(s)->plug = p;
    return old;
}
// Only marks the socket: the object stays alive so that a test can still read what was written.
void fs_close(Socket *s) { fs_of(s)->closed = true; }
size_t fs_write(Socket *s, const void *data, size_t len)
{
    FakeSocket *fs = fs_of(s);
    VT_ASSERT(!fs->closed);
    // Ordinary data after our end of file stops the program instead of being recorded, so a back
    // end must drop such input itself.
    if (fs->eof_sent)
        consistency_stop("s->outgoingeof == EOF_NO");
    fs->written.append(static_cast<const char *>(data), len);
    fs->writes.emplace_back(false, std::string(static_cast<const char *>(data), len));
    return fs->backlog;
}
size_t fs_write_oob(Socket *s, const void *data, size_t len)
{
    FakeSocket *fs = fs_of(s);
    VT_ASSERT(!fs->closed);
    fs->oob.append(static_cast<const char *>(data), len);
    fs->writes.emplace_back(true, std::string(static_cast<const char *>(data), len));
    return fs->backlog;
}
void fs_write_eof(Socket *s)
{
    FakeSocket *fs = fs_of(s);
    VT_ASSERT(!fs->eof_sent);
    fs->eof_sent = true;
}
void fs_set_frozen(Socket *s, bool frozen) { fs_of(s)->frozen = frozen; }
const char *fs_socket_error(Socket *) { return nullptr; }
SocketEndpointInfo *fs_endpoint_info(Socket *, bool) { return nullptr; }

const SocketVtable fake_socket_vt = {
    .plug = fs_plug,
    .close = fs_close,
    .write = fs_write,
    .write_oob = fs_write_oob,
    .write_eof = fs_write_eof,
    .set_frozen = fs_set_frozen,
    .socket_error = fs_socket_error,
    .endpoint_info = fs_endpoint_info,
};

// Returns an address with one reference, owning its own copy of the host; a null host becomes the
// empty string.
SockAddr *addr_new(const char *host, const char *error)
{
    SockAddr *a = mem_new_array<SockAddr>(1);
    a->refcount = 1;
    a->host = str_dup(host ? host : "");
    a->error = error;
    a->type = ADDRESS_NAME;
    std::memset(a->bin, 0, sizeof a->bin);
    // Dotted quads (and "localhost") are IPv4 addresses, "::1" in brackets or not is IPv6.
    unsigned q[4];
    // Only h is redirected for "localhost", so a->host, and with it sk_getaddr, still gives the
    // name as asked.
    const char *h = a->host;
    if (!std::strcmp(h, "localhost"))
        h = "127.0.0.1";
    if (std::sscanf(h, "%u.%u.%u.%u", &q[0], &q[1], &q[2], &q[3]) == 4) {
        a->type = ADDRESS_IPV4;
        for (int i = 0; i < 4; i++)
            a->bin[i] = static_cast<unsigned char>(q[i]);
    } else if (!std::strcmp(h, "::1") || !std::strcmp(h, "[::1]")) {
        a->type = ADDRESS_IPV6;
        a->bin[15] = 1;
    }
    return a;
}

}  // namespace

void fake_connect(FakeSocket *fs) { plug_log(fs->plug, &fs->sock, PLUG_LOG_CONNECTED, nullptr, 0, nullptr, 0); }
void fake_receive(FakeSocket *fs, const std::string &data, int urgent)
{
    plug_receive(fs->plug, urgent, data.data(), data.size());
}
void fake_close(FakeSocket *fs, int type, const char *text) { plug_closing(fs->plug, type, text); }

// The platform's network services.

SockAddr *sk_namelookup(const char *host, char **canonical, int)
{
    *canonical = str_dup(host);
    if (!std::strcmp(host, "nosuchhost"))
        return addr_new(host, "Host does not exist");
    return addr_new(host, nullptr);
}
SockAddr *sk_nonamelookup(const char *host) { return addr_new(host, nullptr); }
SockAddr *sk_namedpipe_addr(const char *pipename) { return addr_new(pipename, nullptr); }
// Shares the record instead of copying it, so each duplicate needs its own sk_addr_free.
SockAddr *sk_addr_dup(SockAddr *addr)
{
    addr->refcount++;
    return addr;
}
void sk_addr_free(SockAddr *addr)
{
    if (--addr->refcount == 0) {
        mem_free(addr->host);
        mem_free(addr);
    }
}
const char *sk_addr_error(SockAddr *addr) { return addr->error; }
void sk_getaddr(SockAddr *addr, char *buf, int buflen)
{
    std::snprintf(buf, static_cast<size_t>(buflen), "%s", addr->host);
}
int sk_addrtype(SockAddr *addr) { return addr->type; }
// The buffer needs 16 bytes for IPv6 and 4 otherwise; an unresolved name yields four zero bytes.
void sk_addrcopy(SockAddr *addr, unsigned char *buf)
{
    std::memcpy(buf, addr->bin, addr->type == ADDRESS_IPV6 ? 16 : 4);
}
// Checking two bytes is enough for IPv6 because addr_new builds no IPv6 address but ::1. Plain
// names such as "server" are not local.
bool sk_address_is_local(SockAddr *addr)
{
    return (addr->type == ADDRESS_IPV4 && addr->bin[0] == 127) ||
           (addr->type == ADDRESS_IPV6 && addr->bin[15] == 1 && addr->bin[0] == 0);
}
bool sk_addr_needs_port(SockAddr *) { return true; }

Socket *sk_new(SockAddr *addr, int port, bool privileged_port, bool oobinline, bool nodelay,
               bool keepalive, Plug *plug)
{
    FakeSocket *fs = new FakeSocket();
    fs->sock.vt = &fake_socket_vt;
    fs->plug = plug;
    fs->host = addr->host;
    fs->port = port;
    fs->privileged_port = privileged_port;
    fs->oobinline = oobinline;
    fs->nodelay = nodelay;
    fs->keepalive = keepalive;
    fake_sockets.push_back(fs);
    // The caller's reference is consumed here, after fs->host has copied the text that this may
    // free.
    sk_addr_free(addr);
    return &fs->sock;
}

Socket *platform_new_connection(SockAddr *, const char *, int, bool, bool, bool, bool, Plug *,
                                Conf *, Interactor *)
{
    return nullptr;
}

Socket *platform_start_subprocess(const char *, Plug *plug, const char *, ProcessWatcher **watcher)
{
    *watcher = nullptr;
    // No watcher is ever created, which is why the two process_watcher functions below have
    // nothing to do.
    return new_error_socket_fmt(plug, "no local commands in these tests");
}
void process_watcher_set_callback(ProcessWatcher *, ProcessWatcherFn, void *) {}
void process_watcher_free(ProcessWatcher *) {}

char *get_hostname() { return str_dup("fakehost"); }
SockAddr *platform_get_x11_unix_address(const char *path, int)
{
    return addr_new(path, "unix sockets for X11 not supported on this platform");
}

// The jump-host proxy is the SSH engine's; these back ends never go through it.
Socket *new_sshproxy(SockAddr *addr, const char *, int, bool, bool, bool, bool, Plug *plug,
                     Conf *, Interactor *)
{
    // Takes over the caller's reference as sk_new does, even though no connection is made.
    sk_addr_free(addr);
    return new_error_socket_fmt(plug, "Proxy error: no SSH jump hosts on the scripted network");
}
