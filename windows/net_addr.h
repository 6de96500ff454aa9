// The address record of the network layer (shared by its files).
#pragma once

#include <cstdint>

#include "windows/net_lib.h"

struct SockAddr {
    int refcount;
    const char *error;  // static text, not owned
    int superfamily;    // SOCKADDR_*
    ADDRINFOA *ais;     // from getaddrinfo, else null
    uint32_t *addresses;  // IPv4, host order, when ais is null
    int naddresses;
    char hostname[512];
};

struct SockAddrStep {
    ADDRINFOA *ai;
    int curraddr;
};

inline SockAddrStep sk_addr_start(SockAddr *addr)
{
    return SockAddrStep{addr->ais, 0};
}
// Moves to the next address; false when none is left.
bool sk_addr_next(SockAddr *addr, SockAddrStep *step);
// A record that names only the step's address, for log events (valid while addr lives).
SockAddr sk_addr_at(SockAddr *addr, SockAddrStep step);
