// Sessions through real proxies on loopback (started by with-peers.sh) to the echo peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "proxy/proxy_negotiator.h"
#include "tests/common/missing.h"
#include "tests/proxy/net_conf.h"
#include "tests/proxy/win/net_test_util.h"

using namespace nettest;

namespace {

// Returns 0 for a variable that is missing or not a number. As 0 is no port to connect to, callers
// use it to mean that the peer is absent.
int env_port(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// One row of a test table: which negotiator speaks to which proxy, the credentials, and the
// expected end. The strings are borrowed and have to outlive the call to run.
struct Through {
    const char *name;
    const ProxyNegotiatorVtable *vt;
    const char *proxy_var;
    const char *user, *pass;
    const char *error;  // null: the echo must come back
    const char *dest_name = nullptr;  // set: the proxy looks this name up
};

// Connects through the proxy to the echo peer, sends four bytes and checks that they return or
// that the expected error closes the connection. The assertions return from this function alone,
// so one failed row does not stop the rows after it.
void run(const Through &t)
{
    // Adds the row's name to failure messages, which would otherwise point at the same lines for
    // each case.
    SCOPED_TRACE(t.name);
    int proxy_port = env_port(t.proxy_var), echo_port = env_port("VT_PEER_ECHO");
    if (!proxy_port || !echo_port)
        VT_MISSING(std::string(t.name) + ": " + t.proxy_var +
                   " not set (with-peers.sh sets it where the proxy is installed)");
    loop_init();
    Conf *conf = net_test_conf();
    conf_set_str(conf, CONF_ProxyHost, "127.0.0.1");
    conf_set_int(conf, CONF_ProxyPort, proxy_port);
    conf_set_str(conf, CONF_ProxyUsername, t.user);
    conf_set_str(conf, CONF_ProxyPassword, t.pass);
    SockAddr *dest;
    if (t.dest_name) {
        // Wraps the name without resolving it, so the proxy receives the name itself. The other
        // branch resolves locally and passes on an address.
        dest = sk_nonamelookup(t.dest_name);
    } else {
        char *canonical = nullptr;
        dest = sk_namelookup("127.0.0.1", &canonical, 0);
        free(canonical);
    }
    RecPlug rp;
    Socket *s = new_proxy_socket(t.vt, dest, t.dest_name ? t.dest_name : "127.0.0.1", echo_port, false, false, false, false,
                                 rp.p(), conf, nullptr);
    // The negotiation takes place in the pump below, when conf is already gone, so
    // new_proxy_socket has to take what it needs from the settings before returning.
    conf_destroy(conf);
    // Nothing has been exchanged with the proxy yet. A refusal by the proxy shows up later,
    // through the plug's closing callback.
    ASSERT_EQ(sk_socket_error(s), nullptr);
    sk_write(s, "ping", 4);  // held until the tunnel is open
    // The result is not needed: after a time-out the checks below fail by themselves, as neither
    // the echo nor the close has come.
    pump(15000, [&] { return rp.received.size() >= 4 || rp.closed; });
    if (t.error) {
        EXPECT_TRUE(rp.closed);
        EXPECT_EQ(rp.close_text, t.error);
        EXPECT_EQ(rp.count("connected -"), 0);
    } else {
        EXPECT_EQ(rp.received, "ping");
        EXPECT_FALSE(rp.closed) << rp.close_text;
        EXPECT_EQ(rp.count("connected -"), 1);
    }
    sk_close(s);
}

TEST(ProxyPeerTest, HttpThroughTinyproxy)
{
    Through cases[] = {
        {"open", &http_proxy_negotiator_vt, "VT_PEER_HTTP", "", "", nullptr},
        {"basic", &http_proxy_negotiator_vt, "VT_PEER_HTTP_AUTH", "user", "pass", nullptr},
        {"no credentials", &http_proxy_negotiator_vt, "VT_PEER_HTTP_AUTH", "", "",
         "Proxy error: HTTP proxy requested authentication which we do not have"},
        // This proxy answers wrong credentials with 401 rather than another 407.
        {"wrong password", &http_proxy_negotiator_vt, "VT_PEER_HTTP_AUTH", "user", "nope",
         "Proxy error: HTTP response 401 Unauthorized"},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(ProxyPeerTest, Socks5ThroughMicrosocks)
{
    // The two failures happen at different stages. Without a user name the server accepts none of
    // the offered methods, so no password is ever sent. With a wrong one the method is agreed
    // first and the password turned down after it.
    Through cases[] = {
        {"open", &socks5_proxy_negotiator_vt, "VT_PEER_SOCKS5", "", "", nullptr},
        {"dante", &socks5_proxy_negotiator_vt, "VT_PEER_SOCKS", "", "", nullptr},
        {"password", &socks5_proxy_negotiator_vt, "VT_PEER_SOCKS5_AUTH", "user", "pass", nullptr},
        {"no credentials", &socks5_proxy_negotiator_vt, "VT_PEER_SOCKS5_AUTH", "", "",
         "Proxy error: SOCKS server rejected every authentication method we offered"},
        {"wrong password", &socks5_proxy_negotiator_vt, "VT_PEER_SOCKS5_AUTH", "user", "nope",
         "Proxy error: SOCKS 5 server rejected our password"},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(ProxyPeerTest, HttpThroughSquid)
{
    // This proxy answers a wrong password with another 407, so those rows end in the same error as
    // the row with no credentials. Basic and Digest run against separate instances, each with its
    // own variable.
    Through cases[] = {
        {"basic", &http_proxy_negotiator_vt, "VT_PEER_SQUID_BASIC", "user", "pass", nullptr},
        {"basic wrong password", &http_proxy_negotiator_vt, "VT_PEER_SQUID_BASIC", "user", "no",
         "Proxy error: HTTP proxy requested authentication which we do not have"},
        {"digest", &http_proxy_negotiator_vt, "VT_PEER_SQUID_DIGEST", "user", "pass", nullptr},
        {"digest wrong password", &http_proxy_negotiator_vt, "VT_PEER_SQUID_DIGEST", "user", "no",
         "Proxy error: HTTP proxy requested authentication which we do not have"},
        {"no credentials", &http_proxy_negotiator_vt, "VT_PEER_SQUID_DIGEST", "", "",
         "Proxy error: HTTP proxy requested authentication which we do not have"},
    };
    for (const auto &c : cases)
        run(c);
}

// The scripted Digest proxy: its user names and realm need quoted-string escapes, and one user
// is answered stale for ever.
TEST(ProxyPeerTest, HttpDigestThroughTheScriptedProxy)
{
    Through cases[] = {
        {"quote in the user name", &http_proxy_negotiator_vt, "VT_PEER_DIGEST_PROXY", "o\"brien",
         "pass", nullptr},
        {"backslash in the user name", &http_proxy_negotiator_vt, "VT_PEER_DIGEST_PROXY",
         "dom\\user", "pass", nullptr},
        {"wrong password", &http_proxy_negotiator_vt, "VT_PEER_DIGEST_PROXY", "o\"brien", "no",
         "Proxy error: HTTP proxy requested authentication which we do not have"},
        {"stale for ever", &http_proxy_negotiator_vt, "VT_PEER_DIGEST_PROXY", "stale-forever",
         "pass", "Proxy error: HTTP proxy authentication failed: server kept answering stale"},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(ProxyPeerTest, Socks4ThroughDante)
{
    // SOCKS 4 carries a user name but has no password field, hence the empty password.
    run({"socks 4", &socks4_proxy_negotiator_vt, "VT_PEER_SOCKS", "fred", "", nullptr});
}

// Dante serves SOCKS 4 without the 4A extension; OpenSSH's dynamic forwarding serves it, its
// server looking the name up.
TEST(ProxyPeerTest, Socks4AThroughOpensshDynamicForwarding)
{
    // The last field makes the proxy do the lookup. In the failing row the name ends in .invalid,
    // a domain reserved so that it does not resolve.
    Through cases[] = {
        {"socks 4a", &socks4_proxy_negotiator_vt, "VT_PEER_SOCKS_SSH", "fred", "", nullptr,
         "localhost"},
        {"socks 5 by name", &socks5_proxy_negotiator_vt, "VT_PEER_SOCKS_SSH", "", "", nullptr,
         "localhost"},
        // A name the server cannot look up: the forwarder closes without a reply.
        {"socks 4a unknown name", &socks4_proxy_negotiator_vt, "VT_PEER_SOCKS_SSH", "fred", "",
         "Proxy error: the proxy server closed the connection during negotiation",
         "no-such-host.invalid"},
    };
    for (const auto &c : cases)
        run(c);
}

TEST(ProxyPeerTest, Socks5PasswordThroughDante)
{
    // Dante checks user names and passwords against the system's accounts: the wrapper's test user.
    const char *user = std::getenv("VT_PEER_USER");
    const char *pass = std::getenv("VT_PEER_PASSWORD");
    // Checked before the table is built, since a row would otherwise carry a null user name or
    // password into conf_set_str.
    if (!user || !pass)
        VT_MISSING("VT_PEER_USER not set: run under with-peers.sh as root");
    Through cases[] = {
        {"password", &socks5_proxy_negotiator_vt, "VT_PEER_SOCKS_AUTH", user, pass, nullptr},
        {"wrong password", &socks5_proxy_negotiator_vt, "VT_PEER_SOCKS_AUTH", user, "nope",
         "Proxy error: SOCKS 5 server rejected our password"},
        {"no credentials", &socks5_proxy_negotiator_vt, "VT_PEER_SOCKS_AUTH", "", "",
         "Proxy error: SOCKS server rejected every authentication method we offered"},
    };
    for (const auto &c : cases)
        run(c);
}

}  // namespace
