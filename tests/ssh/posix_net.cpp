#include "tests/ssh/posix_net.h"

#include <cstring>

#include "utils/memory.h"
#include "utils/str.h"

struct SockAddr {
    int refcount;
    char *host;
    const char *error;
};

namespace {

NetConnector net_connector = nullptr;
void *net_connector_ctx = nullptr;

SockAddr *addr_new(const char *host)
{
    SockAddr *a = mem_new_array<SockAddr>(1);
    a->refcount = 1;
    a->host = str_dup(host);
    a->error = nullptr;
    return a;
}

}  // namespace

void posix_net_set_connector(NetConnector fn, void *ctx)
{
    net_connector = fn;
    net_connector_ctx = ctx;
}

SockAddr *sk_namelookup(const char *host, char **canonical, int)
{
    *canonical = str_dup(host);
    return addr_new(host);
}
SockAddr *sk_nonamelookup(const char *host) { return addr_new(host); }
SockAddr *sk_namedpipe_addr(const char *pipename) { return addr_new(pipename); }
SockAddr *sk_addr_dup(SockAddr *addr)
{
    addr->refcount++;
    return addr;
}
void sk_addr_free(SockAddr *addr)
{
    if (--addr->refcount > 0)
        return;
    mem_free(addr->host);
    mem_free(addr);
}
const char *sk_addr_error(SockAddr *addr) { return addr->error; }
void sk_getaddr(SockAddr *addr, char *buf, int buflen)
{
    std::snprintf(buf, buflen, "%s", addr->host);
}
int sk_addrtype(SockAddr *) { return ADDRESS_NAME; }
void sk_addrcopy(SockAddr *, unsigned char *) {}
bool sk_address_is_local(SockAddr *) { return true; }
bool sk_addr_needs_port(SockAddr *) { return true; }

Socket *sk_new(SockAddr *addr, int port, bool, bool, bool, bool, Plug *plug)
{
    Socket *s = net_connector ? net_connector(net_connector_ctx, addr->host, port, plug)
                              : new_error_socket_fmt(plug, "Network error: no network in this test");
    sk_addr_free(addr);
    return s;
}

Socket *sk_newlistener(const char *, int, Plug *plug, bool, Conf *, int)
{
    return new_error_socket_fmt(plug, "Network error: no listening in this test");
}

Socket *platform_new_connection(SockAddr *, const char *, int, bool, bool, bool, bool, Plug *,
                                Conf *, Interactor *)
{
    return nullptr;
}

Socket *platform_start_subprocess(const char *, Plug *plug, const char *, ProcessWatcher **)
{
    return new_error_socket_fmt(plug, "no local processes in this test");
}
void process_watcher_set_callback(ProcessWatcher *, ProcessWatcherFn, void *) {}
void process_watcher_free(ProcessWatcher *) {}
char *get_hostname() { return str_dup("localhost"); }
SockAddr *platform_get_x11_unix_address(const char *, int) { return nullptr; }
const char *winsock_error_string(int) { return "Network error: unknown"; }
int net_service_lookup(const char *) { return 0; }
Socket *new_named_pipe_client(const char *, Plug *plug)
{
    return new_error_socket_fmt(plug, "no named pipes here");
}
Socket *new_named_pipe_listener(const char *, Plug *plug)
{
    return new_error_socket_fmt(plug, "no named pipes here");
}
