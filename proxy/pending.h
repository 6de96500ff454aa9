// Services that other parts of the tree provide and that are not built yet; the network layer
// calls them through these declarations (pending.cpp holds empty stand-ins).
#pragma once

#include <cstddef>

struct Conf;
struct Interactor;
struct Plug;
struct SockAddr;
struct Socket;

// The SSH jump host (ProxyMethod 6 to 8); takes over addr.
Socket *new_sshproxy(SockAddr *addr, const char *hostname, int port, bool privileged_port,
                     bool oobinline, bool nodelay, bool keepalive, Plug *plug, Conf *conf,
                     Interactor *itr);
