// The SOCKS 4, 4A and 5 server side of a dynamic forwarding: the client's request read byte by
// byte, whatever pieces it arrives in.
#pragma once

#include <cstddef>

struct strbuf;

enum SocksState : int {
    SOCKS_NONE = 0,  // plain forwarding, or the negotiation finished
    SOCKS_INITIAL = 1,
    SOCKS_4_REQUEST = 2,
    SOCKS_5_GREETING = 3,
    SOCKS_5_REQUEST = 4,
};

enum class SocksAction : int {
    WAIT,     // more bytes are needed
    CONNECT,  // host and port are known
    CLOSE,    // the connection ends after the reply
};

// The most a client may send before its request is understood.
constexpr size_t SOCKS_NEGOTIATION_MAX = 8192;

struct SocksNegotiation {
    SocksState state;
    strbuf *buf;
    size_t consumed;
    char *host;  // after CONNECT, heap
    int port;
};

void socks_init(SocksNegotiation *sn);
void socks_clear(SocksNegotiation *sn);
// Takes the client's next bytes; what to send back is appended to reply. After CONNECT the
// bytes that followed the request are those of buf from consumed on.
SocksAction socks_input(SocksNegotiation *sn, const void *data, size_t len, strbuf *reply);
