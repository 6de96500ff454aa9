// Names for the stored values of integer settings that code tests by value.
#pragma once

// CONF_ProxyMethod.
enum ProxyMethod : int {
    PROXY_NONE = 0,
    PROXY_SOCKS4 = 1,
    PROXY_SOCKS5 = 2,
    PROXY_HTTP = 3,
    PROXY_TELNET = 4,
    PROXY_LOCAL_COMMAND = 5,
    PROXY_SSH_TCPIP = 6,
    PROXY_SSH_EXEC = 7,
    PROXY_SSH_SUBSYSTEM = 8,
};

inline constexpr bool proxy_method_is_ssh(int method)
{
    return method >= PROXY_SSH_TCPIP && method <= PROXY_SSH_SUBSYSTEM;
}

// CONF_ProxyDNS: whether the proxy looks the host name up.
enum ProxyDns : int {
    PROXY_DNS_YES = 0,
    PROXY_DNS_NO = 1,
    PROXY_DNS_AUTO = 2,
};

// CONF_AddressFamily and the address_family arguments of the name lookups.
enum AddressFamily : int {
    ADDRFAMILY_UNSPEC = 0,
    ADDRFAMILY_IPV4 = 1,
    ADDRFAMILY_IPV6 = 2,
};
