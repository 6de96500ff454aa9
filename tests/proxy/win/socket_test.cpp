/*
 * Exercises the socket and proxy layers over real loopback connections, then the address helpers
 * without connecting. Each connection reports to a RecPlug, which records received bytes, log
 * lines and how the connection closed, while pump runs the event loop until its condition holds or
 * its limit passes. Nothing arrives between pump calls, so a test can queue writes on a socket
 * before it connects. The proxy tests plug a tiny negotiator into the proxy socket through a
 * vtable. Accepted sockets and their plugs belong to the test that accepted them.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/proxy_negotiator.h"
#include "tests/proxy/net_conf.h"
#include "tests/proxy/win/net_test_util.h"
#include "utils/memory.h"

using namespace nettest;

namespace {

// Drops the canonical name and returns the address, which the caller must free or pass on. The
// name starts as null, so freeing it is harmless if the lookup sets none.
SockAddr *lookup(const char *host)
{
    char *canonical = nullptr;
    SockAddr *a = sk_namelookup(host, &canonical, 0);
    free(canonical);
    return a;
}

TEST(NetSocketTest, ListenerPairAcceptsOnBothFamilies)
{
    loop_init();
    // A free port for both families.
    int port = 0;
    Socket *listener = nullptr;
    RecPlug lp;
    std::vector<Socket *> accepted;
    // The plug is on the heap because it must outlive this callback. Returning 0 keeps the
    // connection.
    lp.on_accept = [&](RecPlug *, AcceptConstructor c, void *ctx) {
        RecPlug *conn = new RecPlug();
        accepted.push_back(c(ctx, conn->p()));
        return 0;
    };
    // The probe finds a port free in one family only, and another program can take it once the
    // probe closes. A failed second listen therefore starts over with a new port, up to 20 times.
    for (int tries = 0; tries < 20 && !listener; tries++) {
        Socket *probe = sk_newlistener(nullptr, 0, lp.p(), true, nullptr, 1);
        SocketEndpointInfo *pi = sk_endpoint_info(probe, false);
        port = pi->port;
        peer_info_free(pi);
        sk_close(probe);
        Socket *l = sk_newlistener(nullptr, port, lp.p(), true, nullptr, 0);
        if (!sk_socket_error(l))
            listener = l;
        else
            sk_close(l);
    }
    ASSERT_NE(listener, nullptr);

    RecPlug c4, c6;
    Socket *s4 = sk_new(lookup("127.0.0.1"), port, false, false, false, false, c4.p());
    Socket *s6 = sk_new(lookup("::1"), port, false, false, false, false, c6.p());
    EXPECT_TRUE(pump(10000, [&] { return accepted.size() == 2; }));
    EXPECT_EQ(c4.count("connected 127.0.0.1"), 1);
    EXPECT_EQ(c6.count("connected ::1"), 1);
    // Accepted sockets start frozen; the peer's address shows in its endpoint.
    for (Socket *a : accepted) {
        SocketEndpointInfo *pi = sk_endpoint_info(a, true);
        ASSERT_NE(pi, nullptr);
        EXPECT_TRUE(pi->addresstype == ADDRESS_IPV4 || pi->addresstype == ADDRESS_IPV6);
        peer_info_free(pi);
        // Fetch the plug while the socket still exists, and delete it only after the close, since
        // the socket reports to it until then.
        Plug *p = sk_plug(a, nullptr);
        sk_close(a);
        delete rec_of(p);
    }
    sk_close(s4);
    sk_close(s6);
    sk_close(listener);  // closes the IPv6 twin too

    // The port is free again on both families.
    Socket *again = sk_newlistener(nullptr, port, lp.p(), true, nullptr, 2);
    EXPECT_EQ(sk_socket_error(again), nullptr);
    sk_close(again);
}

// The server should see the urgent byte and "after", 1 + 5 = 6 bytes, which is the size the pump
// waits for. The 9 bytes written first must be gone.
TEST(NetSocketTest, UrgentByteReplacesQueuedData)
{
    loop_init();
    RecPlug lp;
    RecPlug *server = nullptr;
    Socket *server_sock = nullptr;
    lp.on_accept = [&](RecPlug *, AcceptConstructor c, void *ctx) {
        server = new RecPlug();
        server_sock = server->sock = c(ctx, server->p());
        // An accepted socket starts frozen, so without this the server would receive nothing.
        sk_set_frozen(server_sock, false);
        return 0;
    };
    Socket *listener = sk_newlistener(nullptr, 0, lp.p(), true, nullptr, 1);
    SocketEndpointInfo *pi = sk_endpoint_info(listener, false);
    int port = pi->port;
    peer_info_free(pi);

    RecPlug cp;
    Socket *s = sk_new(lookup("127.0.0.1"), port, false, false, false, false, cp.p());
    sk_write(s, "discarded", 9);  // not yet connected: still queued
    // The result is the backlog after the call: 1 for the urgent byte alone, where keeping the
    // queued text would give 10.
    EXPECT_EQ(sk_write_oob(s, "!", 1), 1u);
    sk_write(s, "after", 5);
    EXPECT_TRUE(pump(10000, [&] { return server && server->received.size() >= 6; }));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->received.find("discarded"), std::string::npos);
    EXPECT_NE(server->received.find("after"), std::string::npos);
    sk_close(s);
    sk_close(server_sock);
    delete server;
    sk_close(listener);
}

// A negotiator that sends a greeting and waits for it to come back from an echoing proxy.
struct GreetNegotiator {
    // Must stay the first member: the callbacks get a pointer to it and cast it back to the whole
    // struct.
    ProxyNegotiator pn;
    bool sent = false;
};
ProxyNegotiator *greet_new(const ProxyNegotiatorVtable *vt)
{
    // The parentheses value-initialise the struct, so fields of pn without an initialiser start at
    // zero.
    GreetNegotiator *g = new GreetNegotiator();
    g->pn.vt = vt;
    return &g->pn;
}
// May run many times. The sent flag limits the greeting to one copy, and fewer than 6 bytes of
// input means waiting for the next call. Exactly 6 are consumed, without comparing them, so later
// bytes stay in the queue.
void greet_process(ProxyNegotiator *pn)
{
    static const char hello[] = "HELLO\n";
    GreetNegotiator *g = reinterpret_cast<GreetNegotiator *>(pn);
    if (!g->sent) {
        g->sent = true;
        put_data(&pn->output.sink, hello, sizeof hello - 1);
    }
    if (bufchain_size(pn->input) >= sizeof hello - 1) {
        bufchain_consume(pn->input, sizeof hello - 1);
        pn->done = true;
    }
}
void greet_free(ProxyNegotiator *pn)
{
    delete reinterpret_cast<GreetNegotiator *>(pn);
}
const ProxyNegotiatorVtable greet_vt = {
    .new_negotiator = greet_new,
    .process_queue = greet_process,
    .free = greet_free,
    .type = "Greeting",
};

// Both the data and the end of file are given before any connection exists, so the proxy socket
// has to hold them until the negotiator is done. The received text must equal the data exactly,
// which also shows that the echoed greeting did not leak through to the plug.
TEST(ProxySocketTest, HeldDataFollowsTheNegotiation)
{
    loop_init();
    EchoServer proxy;
    Conf *conf = net_test_conf();
    conf_set_str(conf, CONF_ProxyHost, "127.0.0.1");
    conf_set_int(conf, CONF_ProxyPort, proxy.port);
    RecPlug rp;
    Socket *s = new_proxy_socket(&greet_vt, sk_nonamelookup("target.example"), "target.example",
                                 22, false, false, false, false, rp.p(), conf, nullptr);
    ASSERT_EQ(sk_socket_error(s), nullptr);
    sk_write(s, "data before the tunnel", 22);
    sk_write_eof(s);
    EXPECT_TRUE(pump(10000, [&] { return rp.closed; }));
    EXPECT_EQ(rp.close_type, PLUG_CLOSE_NORMAL);
    EXPECT_EQ(rp.received, "data before the tunnel");
    EXPECT_EQ(rp.count("proxy: Will use Greeting proxy at 127.0.0.1:" + std::to_string(proxy.port) +
                       " to connect to target.example:22"), 1);
    EXPECT_EQ(rp.count("connected -"), 1);  // the tunnel, with no address
    sk_close(s);
    conf_destroy(conf);
}

TEST(ProxySocketTest, ProxyClosingDuringNegotiationIsAnError)
{
    loop_init();
    // A proxy that hangs up on every connection.
    RecPlug lp;
    // Returning nonzero without calling the constructor refuses the connection.
    lp.on_accept = [](RecPlug *, AcceptConstructor, void *) { return 1; };
    Socket *listener = sk_newlistener(nullptr, 0, lp.p(), true, nullptr, 1);
    SocketEndpointInfo *pi = sk_endpoint_info(listener, false);
    int port = pi->port;
    peer_info_free(pi);

    Conf *conf = net_test_conf();
    conf_set_str(conf, CONF_ProxyHost, "127.0.0.1");
    conf_set_int(conf, CONF_ProxyPort, port);
    RecPlug rp;
    Socket *s = new_proxy_socket(&greet_vt, sk_nonamelookup("target.example"), "target.example",
                                 22, false, false, false, false, rp.p(), conf, nullptr);
    EXPECT_TRUE(pump(10000, [&] { return rp.closed; }));
    EXPECT_EQ(rp.close_type, PLUG_CLOSE_ERROR) << "a hang-up during negotiation looked like a clean end";
    EXPECT_EQ(rp.close_text.rfind("Proxy error: ", 0), 0u) << rp.close_text;
    EXPECT_EQ(rp.count("connected -"), 0);
    // This condition cannot become true, so the loop runs to its limit and gives a second closing
    // time to arrive.
    pump(300, [] { return false; });
    EXPECT_EQ(rp.close_type, PLUG_CLOSE_ERROR) << "a second closing followed the failure";
    sk_close(s);
    sk_close(listener);
    conf_destroy(conf);
}

TEST(ProxyDispatchTest, ExclusionsAndLocalHostsGoDirect)
{
    loop_init();
    Conf *conf = net_test_conf();
    conf_set_int(conf, CONF_ProxyMethod, 3);
    conf_set_str(conf, CONF_ProxyExcludeList, "*.lan 10.0.");
    SockAddr *ten = lookup("10.0.0.5");
    SockAddr *other = lookup("192.0.2.7");
    EXPECT_FALSE(proxy_for_destination(nullptr, "printer.lan", 80, conf));
    EXPECT_FALSE(proxy_for_destination(ten, "whatever", 80, conf));
    EXPECT_TRUE(proxy_for_destination(other, "whatever", 80, conf));
    EXPECT_FALSE(proxy_for_destination(nullptr, "localhost", 80, conf));
    EXPECT_FALSE(proxy_for_destination(nullptr, "127.0.0.2", 80, conf));
    conf_set_bool(conf, CONF_ProxyLocalhost, true);
    EXPECT_TRUE(proxy_for_destination(nullptr, "localhost", 80, conf));
    conf_set_str(conf, CONF_ProxyExcludeList, "a.lan;b.lan");
    EXPECT_TRUE(proxy_for_destination(other, "example.com", 80, conf));

    // The name is left to an HTTP proxy, looked up locally for SOCKS 4.
    conf_set_int(conf, CONF_ProxyDNS, 2);
    char *canonical = nullptr;
    // The name comes back unresolved, so no name server is needed.
    SockAddr *a = name_lookup("example.com", 80, &canonical, conf, 0, nullptr, "test");
    EXPECT_EQ(sk_addrtype(a), ADDRESS_NAME);
    EXPECT_EQ(addr_text(a), "example.com");
    free(canonical);
    sk_addr_free(a);
    conf_set_int(conf, CONF_ProxyMethod, 1);
    a = name_lookup("127.0.0.1", 80, &canonical, conf, 0, nullptr, "test");
    EXPECT_EQ(sk_addrtype(a), ADDRESS_IPV4);
    free(canonical);
    sk_addr_free(a);
    sk_addr_free(ten);
    sk_addr_free(other);
    conf_destroy(conf);
}

TEST(AddressTest, LookupsAndTexts)
{
    loop_init();
    SockAddr *a = lookup("[::1]");
    EXPECT_EQ(sk_addr_error(a), nullptr);
    EXPECT_EQ(sk_addrtype(a), ADDRESS_IPV6);
    EXPECT_TRUE(sk_address_is_local(a));
    unsigned char bin[16];
    sk_addrcopy(a, bin);
    EXPECT_EQ(bin[15], 1);
    sk_addr_free(a);
    SockAddr *n = sk_nonamelookup("unresolved.example");
    EXPECT_EQ(sk_addrtype(n), ADDRESS_NAME);
    // Room for four characters and the terminator, so the name is cut to "unre".
    char small[5];
    sk_getaddr(n, small, sizeof small);
    EXPECT_STREQ(small, "unre");
    sk_addr_free(n);
    SockAddr *p = sk_namedpipe_addr("\\\\.\\pipe\\x");
    EXPECT_FALSE(sk_addr_needs_port(p));
    sk_addr_free(p);
    EXPECT_STREQ(winsock_error_string(10061), "Network error: Connection refused");
    char *canonical = nullptr;
    // The .invalid domain is reserved and does not resolve. A failed lookup still returns an
    // address object, which carries the error and has to be freed.
    SockAddr *bad = sk_namelookup("no-such-host.invalid", &canonical, 0);
    EXPECT_NE(sk_addr_error(bad), nullptr);
    EXPECT_EQ(canonical, nullptr);
    sk_addr_free(bad);
}

}  // namespace
