// Loopback throughput of the socket layer under the real event loop: sends SIZE MiB to a peer
// that counts what it receives and answers with the count after end of input. Prints one
// JSON line for tools/bench. Usage: net_throughput PORT MIB
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/windows/network/net_test_util.h"
#include "windows/net_addr.h"

using namespace nettest;

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    int port = std::atoi(argv[1]);
    size_t mib = std::strtoul(argv[2], nullptr, 10);
    loop_init();
    std::string chunk(1 << 20, 'x');
    char *canonical = nullptr;
    SockAddr *addr = sk_namelookup("127.0.0.1", &canonical, 0);
    std::free(canonical);

    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&t0);
    RecPlug rp;
    Socket *s = sk_new(addr, port, false, false, true, false, rp.p());
    size_t queued = 0, backlog = 0;
    // Keep a few MiB queued, as a back end under flow control would.
    while (queued < mib) {
        if (backlog >= (4u << 20)) {
            rp.last_sent = backlog;
            pump(10000, [&] { return rp.last_sent < (4u << 20) || rp.closed; });
        }
        if (rp.closed)
            break;
        backlog = sk_write(s, chunk.data(), chunk.size());
        queued++;
    }
    sk_write_eof(s);
    bool done = pump(600000, [&] { return rp.closed; });
    QueryPerformanceCounter(&t1);
    sk_close(s);
    size_t bytes = mib << 20;
    size_t counted = std::strtoul(rp.received.c_str(), nullptr, 10);
    if (!done || counted != bytes) {
        std::fprintf(stderr, "net_throughput: peer counted %zu of %zu bytes\n", counted, bytes);
        return 1;
    }
    double secs = double(t1.QuadPart - t0.QuadPart) / double(freq.QuadPart);
    std::printf("{\"name\": \"net_socket_loopback/ours\", \"bytes_per_second\": %.0f}\n", bytes / secs);
    return 0;
}
