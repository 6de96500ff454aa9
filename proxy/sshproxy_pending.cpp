// Stand-in for the SSH jump host until the SSH engine provides it: the connection fails.
#include "proxy/network.h"
#include "proxy/pending.h"

Socket *new_sshproxy(SockAddr *addr, const char *, int, bool, bool, bool, bool, Plug *plug,
                     Conf *, Interactor *)
{
    sk_addr_free(addr);
    return new_error_socket_fmt(plug, "Proxy error: SSH jump hosts are not available yet");
}
