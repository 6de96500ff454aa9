/*
 * Looks up host names, holds the results as reference-counted addresses and answers questions
 * about them. An address keeps either a getaddrinfo list in ais or, where that function is
 * unavailable, an array of IPv4 numbers in host byte order; an unresolved name, a pipe name or a
 * failed lookup has neither. The functions that format, copy or classify an address therefore tell
 * the two forms apart by ais. Callers should read sk_addr_error before using a lookup's result,
 * and drop the address with sk_addr_free.
 */
#include <cstring>

#include "proxy/network.h"
#include "utils/fatal.h"
#include "utils/conf_values.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/net_addr.h"
#include "windows/winsys.h"

namespace {

SockAddr *addr_new()
{
    SockAddr *a = mem_new_array<SockAddr>(1);
    std::memset(a, 0, sizeof *a);
    a->refcount = 1;
    a->superfamily = SOCKADDR_UNRESOLVED;
    return a;
}

void copy_name(SockAddr *a, const char *name)
{
    std::strncpy(a->hostname, name, sizeof a->hostname - 1);
    a->hostname[sizeof a->hostname - 1] = '\0';
}

const char *lookup_error_text(DWORD code)
{
    switch (code) {
    case 10050: return "Network is down";
    case 11001: return "Host does not exist";
    case 11002: return "Host not found";
    default: return windows_error_text(code);
    }
}

// Local-interface cache: -1 query failed, 0 not read yet (or empty), else the count.
int n_local_interfaces;
bool local_interfaces_read;
INTERFACE_INFO local_interfaces[16];

}  // namespace

// Works on either form. Past the end of a list step->ai is null, and since naddresses is 0 for a
// list, further calls keep returning false. With 3 array addresses curraddr goes from 0 to 2, then
// the result is false.
bool sk_addr_next(SockAddr *addr, SockAddrStep *step)
{
    if (step->ai) {
        step->ai = step->ai->ai_next;
        return step->ai != nullptr;
    }
    if (addr->superfamily == SOCKADDR_IP && step->curraddr + 1 < addr->naddresses) {
        step->curraddr++;
        return true;
    }
    return false;
}

// A shallow copy that narrows the array to one entry. It shares ais and addresses with the
// original without holding a reference, so it must not outlive it or go to sk_addr_free.
SockAddr sk_addr_at(SockAddr *addr, SockAddrStep step)
{
    SockAddr one = *addr;
    one.ais = step.ai;
    if (!step.ai && addr->addresses) {
        one.addresses = addr->addresses + step.curraddr;
        one.naddresses = 1;
    }
    return one;
}

// Returns an address even on failure: then its error is set and *canonical stays null. On success
// the caller owns *canonical.
SockAddr *sk_namelookup(const char *host, char **canonical, int address_family)
{
    SockAddr *a = addr_new();
    copy_name(a, host);
    *canonical = nullptr;
    DWORD err = 0;

    if (p_getaddrinfo) {
        ADDRINFOA hints = {};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_family = address_family == ADDRFAMILY_IPV4   ? AF_INET
                         : address_family == ADDRFAMILY_IPV6 ? AF_INET6
                                                             : AF_UNSPEC;
        // getaddrinfo does not take an IPv6 literal in brackets, as in [::1].
        char *trimmed = hostname_strip_brackets(host);
        ADDRINFOA *ais = nullptr;
        int r = p_getaddrinfo(trimmed, nullptr, &hints, &ais);
        mem_free(trimmed);
        if (r == 0 && ais) {
            a->ais = ais;
            a->superfamily = SOCKADDR_IP;
            *canonical = str_dup(ais->ai_canonname ? ais->ai_canonname : host);
            return a;
        }
        // Success with an empty list is reported as "Host does not exist".
        err = r ? static_cast<DWORD>(r) : 11001;
    } else {
        unsigned long literal = p_inet_addr(host);
        if (literal != INADDR_NONE) {
            a->addresses = mem_new_array<uint32_t>(1);
            a->addresses[0] = p_ntohl(literal);
            a->naddresses = 1;
            a->superfamily = SOCKADDR_IP;
            *canonical = str_dup(host);
            return a;
        }
        struct hostent *h = p_gethostbyname(host);
        if (h && h->h_addrtype == AF_INET) {
            int n = 0;
            while (h->h_addr_list[n])
                n++;
            // At least one element is allocated, though naddresses may be 0.
            a->addresses = mem_new_array<uint32_t>(n ? n : 1);
            for (int i = 0; i < n; i++) {
                uint32_t v;
                std::memcpy(&v, h->h_addr_list[i], 4);
                a->addresses[i] = p_ntohl(v);
            }
            a->naddresses = n;
            a->superfamily = SOCKADDR_IP;
            *canonical = str_dup(h->h_name);
            return a;
        }
        err = static_cast<DWORD>(p_WSAGetLastError());
    }
    a->error = lookup_error_text(err);
    return a;
}

SockAddr *sk_nonamelookup(const char *host)
{
    SockAddr *a = addr_new();
    copy_name(a, host);
    return a;
}

SockAddr *sk_namedpipe_addr(const char *pipename)
{
    SockAddr *a = addr_new();
    a->superfamily = SOCKADDR_NAMED_PIPE;
    copy_name(a, pipename);
    return a;
}

SockAddr *platform_get_x11_unix_address(const char *, int)
{
    SockAddr *a = addr_new();
    a->error = "unix sockets for X11 not supported on this platform";
    return a;
}

// Returns the same object, not a copy; each call needs its own sk_addr_free.
SockAddr *sk_addr_dup(SockAddr *addr)
{
    addr->refcount++;
    return addr;
}

void sk_addr_free(SockAddr *addr)
{
    if (--addr->refcount > 0)
        return;
    // The error text is not freed here, so it must be storage the address does not own.
    if (addr->ais && p_freeaddrinfo)
        p_freeaddrinfo(addr->ais);
    mem_free(addr->addresses);
    mem_free(addr);
}

const char *sk_addr_error(SockAddr *addr)
{
    return addr->error;
}

// Writes printable text for the first address, cut to buflen - 1 characters and terminated
// whenever buflen is positive.
void sk_getaddr(SockAddr *addr, char *buf, int buflen)
{
    if (buflen <= 0)
        return;
    char text[1024];
    text[0] = '\0';
    if (addr->ais) {
        DWORD len = sizeof text;
        if (!(p_WSAAddressToStringA &&
              p_WSAAddressToStringA(addr->ais->ai_addr, static_cast<DWORD>(addr->ais->ai_addrlen),
                                    nullptr, text, &len) == 0))
            std::strcpy(text, addr->hostname[0] ? addr->hostname : "<unknown>");
    } else if (addr->superfamily == SOCKADDR_IP && addr->naddresses > 0) {
        struct in_addr a;
        a.s_addr = p_htonl(addr->addresses[0]);
        const char *s = p_inet_ntoa(a);
        std::strncpy(text, s ? s : "", sizeof text - 1);
        text[sizeof text - 1] = '\0';
    } else {
        std::strcpy(text, addr->hostname);
    }
    std::strncpy(buf, text, static_cast<size_t>(buflen - 1));
    buf[buflen - 1] = '\0';
}

int sk_addrtype(SockAddr *addr)
{
    if (addr->superfamily != SOCKADDR_IP)
        return ADDRESS_NAME;
    if (addr->ais)
        return addr->ais->ai_family == AF_INET ? ADDRESS_IPV4
             : addr->ais->ai_family == AF_INET6 ? ADDRESS_IPV6 : ADDRESS_NAME;
    return ADDRESS_IPV4;
}

// Writes network byte order: 4 bytes for IPv4, 16 for IPv6, so buf must fit what sk_addrtype
// reports. An address holding just a name fails the assertion.
void sk_addrcopy(SockAddr *addr, unsigned char *buf)
{
    if (addr->ais && addr->ais->ai_family == AF_INET) {
        std::memcpy(buf, &reinterpret_cast<sockaddr_in *>(addr->ais->ai_addr)->sin_addr, 4);
    } else if (addr->ais && addr->ais->ai_family == AF_INET6) {
        std::memcpy(buf, &reinterpret_cast<sockaddr_in6 *>(addr->ais->ai_addr)->sin6_addr, 16);
    } else if (!addr->ais && addr->superfamily == SOCKADDR_IP && addr->naddresses > 0) {
        uint32_t v = p_htonl(addr->addresses[0]);
        std::memcpy(buf, &v, 4);
    } else {
        VT_ASSERT(false && "bad address family in sk_addrcopy");
    }
}

bool ipv4_is_local_addr(struct in_addr addr)
{
    if ((p_ntohl(addr.s_addr) >> 24) == 127)
        return true;
    if (!local_interfaces_read) {
        // Set before the query runs, so a failure is not tried again and the list is not refreshed
        // later.
        local_interfaces_read = true;
        // -1 stays in place if a step below fails, and the search loop then runs zero times.
        n_local_interfaces = -1;
        SOCKET s = p_socket(AF_INET, SOCK_DGRAM, 0);
        if (s != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            DWORD got = 0;
            if (p_WSAIoctl &&
                p_WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, local_interfaces,
                           sizeof local_interfaces, &got, nullptr, nullptr) == 0)
                n_local_interfaces = static_cast<int>(got / sizeof(INTERFACE_INFO));
            p_closesocket(s);
        }
    }
    for (int i = 0; i < n_local_interfaces; i++) {
        const sockaddr_in *a = &local_interfaces[i].iiAddress.AddressIn;
        if (a->sin_family == AF_INET && a->sin_addr.s_addr == addr.s_addr)
            return true;
    }
    return false;
}

bool sk_address_is_local(SockAddr *addr)
{
    if (addr->superfamily != SOCKADDR_IP)
        return false;
    if (addr->ais) {
        if (addr->ais->ai_family == AF_INET6) {
            const unsigned char *b = reinterpret_cast<const unsigned char *>(
                &reinterpret_cast<sockaddr_in6 *>(addr->ais->ai_addr)->sin6_addr);
            // Only ::1 is local among IPv6 addresses: fifteen zero bytes and then 1.
            for (int i = 0; i < 15; i++)
                if (b[i])
                    return false;
            return b[15] == 1;
        }
        if (addr->ais->ai_family == AF_INET)
            return ipv4_is_local_addr(reinterpret_cast<sockaddr_in *>(addr->ais->ai_addr)->sin_addr);
        return false;
    }
    if (addr->naddresses > 0) {
        struct in_addr a;
        a.s_addr = p_htonl(addr->addresses[0]);
        return ipv4_is_local_addr(a);
    }
    return false;
}

// An unresolved name still needs a port; only Unix sockets and named pipes do without.
bool sk_addr_needs_port(SockAddr *addr)
{
    return addr->superfamily != SOCKADDR_UNIX && addr->superfamily != SOCKADDR_NAMED_PIPE;
}
