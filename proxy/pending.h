// Services that layers above this one provide; the network layer calls them through these
// declarations, resolved when the program is linked.
#pragma once

#include <cstddef>

struct Conf;
struct Interactor;
struct Plug;
struct SockAddr;
struct Socket;

// The SSH jump host (ProxyMethod 6 to 8, ssh/sshproxy.cpp); takes over addr.
Socket *new_sshproxy(SockAddr *addr, const char *hostname, int port, bool privileged_port,
                     bool oobinline, bool nodelay, bool keepalive, Plug *plug, Conf *conf,
                     Interactor *itr);
