// A scripted network for the back-end tests off Windows: name lookups always succeed (except
// for the host "nosuchhost"), and every connection is a FakeSocket that records what the back
// end writes and lets the test deliver the peer's events.
#pragma once

#include <string>
#include <vector>

#include "proxy/network.h"

struct FakeSocket {
    Socket sock;
    Plug *plug;
    std::string host;
    int port;
    bool privileged_port, oobinline, nodelay, keepalive;
    std::string written;  // ordinary data, in order
    std::string oob;      // urgent data
    std::vector<std::pair<bool, std::string>> writes;  // (urgent, bytes) per call
    bool eof_sent = false;
    bool frozen = false;
    bool closed = false;
    size_t backlog = 0;  // what write reports
};

// The sockets made since the last fake_net_reset, in order; closed ones stay (closed set).
extern std::vector<FakeSocket *> fake_sockets;
void fake_net_reset();
FakeSocket *fake_last_socket();

// The peer's side.
void fake_connect(FakeSocket *fs);  // PLUG_LOG_CONNECTED
void fake_receive(FakeSocket *fs, const std::string &data, int urgent = 0);
void fake_close(FakeSocket *fs, int type, const char *text);
