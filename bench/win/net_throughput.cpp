// Loopback throughput of the socket layer under the real event loop: sends SIZE MiB to a peer
// that counts what it receives and answers with the count after end of input. Prints one
// JSON line for tools/bench. With RELAY, the bytes go through the handle-I/O path instead: a
// local proxy command (our relay program) carries them to the peer over its standard input
// and output. Usage: net_throughput PORT MIB [RELAY]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/proxy/net_conf.h"
#include "tests/proxy/win/net_test_util.h"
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
    const char *relay = argc > 3 ? argv[3] : nullptr;
    Conf *conf = nullptr;
    RecPlug rp;
    Socket *s;
    if (relay) {
        conf = net_test_conf();
        conf_set_int(conf, CONF_ProxyMethod, 5);
        conf_set_bool(conf, CONF_ProxyLocalhost, true);
        std::string command = std::string("\"") + relay + "\" %port";
        conf_set_str(conf, CONF_ProxyTelnetCommand, command.c_str());
        s = new_connection(addr, "127.0.0.1", port, false, false, false, false, rp.p(), conf,
                           nullptr);
    } else {
        s = sk_new(addr, port, false, false, true, false, rp.p());
    }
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
    if (conf)
        conf_destroy(conf);
    size_t bytes = mib << 20;
    size_t counted = std::strtoul(rp.received.c_str(), nullptr, 10);
    if (!done || counted != bytes) {
        std::fprintf(stderr, "net_throughput: peer counted %zu of %zu bytes\n", counted, bytes);
        return 1;
    }
    double secs = double(t1.QuadPart - t0.QuadPart) / double(freq.QuadPart);
    std::printf("{\"name\": \"%s/ours\", \"bytes_per_second\": %.0f}\n",
                relay ? "net_handle_loopback" : "net_socket_loopback", bytes / secs);
    return 0;
}
