// Loopback helpers of the tunnel's Windows tests: free ports, the socat peers that
// tests/tunnel/socat-peers.sh starts, and bytes sent through a relay to the echo peer and back.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "crypto/hash.h"
#include "tests/common/missing.h"

namespace tunnel_test {

inline SOCKET listen_loopback(int *port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(s, 8);
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

inline int free_port()
{
    int port;
    closesocket(listen_loopback(&port));
    return port;
}

// A socat peer on 127.0.0.1 started by tests/tunnel/socat-peers.sh: its port, or 0.
inline int peer_port(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// The fake SSH target (greets, then swallows) and the echo peer.
struct Peer {
    int port;
    explicit Peer(bool greet) : port(peer_port(greet ? "VT_PEER_SSH" : "VT_PEER_ECHO")) {}
};

#define NEED_PEERS()                                                                    \
    do {                                                                                \
        if (!peer_port("VT_PEER_SSH") || !peer_port("VT_PEER_ECHO"))                    \
            VT_MISSING("socat peers not started (run through tests/tunnel/socat-peers.sh)"); \
    } while (0)

struct RoundTrip {
    size_t sent = 0, got = 0;
    bool stalled = false;  // no bytes either way for 30 s
    bool failed = false;   // a socket call failed
    bool same = false;     // both ways hashed alike
};

// Sends total bytes to 127.0.0.1:port and reads what comes back until the end, on one thread:
// a non-blocking socket under select sends while it receives.
inline RoundTrip echo_round_trip(int port, size_t total)
{
    RoundTrip r;
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        closesocket(c);
        r.failed = true;
        return r;
    }
    u_long on = 1;
    ioctlsocket(c, FIONBIO, &on);
    auto byte_at = [](size_t i) { return static_cast<char>((i * 2654435761u) >> 13); };
    ssh_hash *sent_hash = hash_start(&ssh_sha256), *got_hash = hash_start(&ssh_sha256);
    std::string chunk(65536, '\0');
    size_t chunk_at = 0;
    bool shut = false, ended = false;
    char buf[65536];
    while (!ended && !r.failed) {
        if (r.sent == chunk_at && r.sent < total) {
            for (size_t i = 0; i < chunk.size(); i++)
                chunk[i] = byte_at(r.sent + i);
            put_data(sent_hash->sink, chunk.data(), chunk.size());
            chunk_at = r.sent + chunk.size();
        }
        if (r.sent == total && !shut) {
            shutdown(c, SD_SEND);
            shut = true;
        }
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_SET(c, &rd);
        if (r.sent < total)
            FD_SET(c, &wr);
        timeval quiet{30, 0};
        if (select(0, &rd, &wr, nullptr, &quiet) <= 0) {
            r.stalled = true;
            break;
        }
        if (FD_ISSET(c, &wr)) {
            size_t off = r.sent - (chunk_at - chunk.size());
            int n = send(c, chunk.data() + off, static_cast<int>(chunk_at - r.sent), 0);
            if (n > 0)
                r.sent += n;
            else
                r.failed = WSAGetLastError() != WSAEWOULDBLOCK;
        }
        if (FD_ISSET(c, &rd)) {
            int n = recv(c, buf, sizeof(buf), 0);
            if (n > 0) {
                put_data(got_hash->sink, buf, n);
                r.got += n;
            } else if (n == 0) {
                ended = true;
            } else {
                r.failed = WSAGetLastError() != WSAEWOULDBLOCK;
            }
        }
    }
    closesocket(c);
    unsigned char sent_digest[32], got_digest[32];
    hash_finish(sent_hash, sent_digest);
    hash_finish(got_hash, got_digest);
    r.same = std::string(reinterpret_cast<char *>(sent_digest), 32) ==
             std::string(reinterpret_cast<char *>(got_digest), 32);
    return r;
}

}  // namespace tunnel_test
