/*
 * Drives plain TCP sockets against peers on the loopback and checks what the plug is told and in
 * what order. The tests cover falling back from one address to the next, a refusal on the last
 * address, large echoes with and without a pause in reading, and an end of file sent behind queued
 * data. sk_new returns before the connection is made, so writes made straight after it are queued
 * and move once pump runs. The peers' ports come from the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/common/missing.h"
#include "tests/proxy/win/net_test_util.h"
#include "windows/net_addr.h"

using namespace nettest;

namespace {

int peer_port(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

// Declares var in the calling function's scope. A port of 0 stands for a peer that is not there.
#define NEED_PEER(var, name)                                 \
    int var = peer_port(name);                               \
    if (!var)                                                \
        VT_MISSING(name " not set: run under with-peers.sh")

// The caller owns the result; the canonical name is of no use here and is released at once.
SockAddr *lookup(const char *host)
{
    char *canonical = nullptr;
    SockAddr *a = sk_namelookup(host, &canonical, 0);
    free(canonical);
    return a;
}

TEST(SocketPeerTest, RefusedIPv6FallsBackToIPv4)
{
    NEED_PEER(port, "VT_PEER_ECHO");
    loop_init();
    // One record with ::1 first and 127.0.0.1 second; the peer listens on IPv4 only.
    SockAddr *six = lookup("::1");
    SockAddr *four = lookup("127.0.0.1");
    ASSERT_EQ(sk_addr_error(six), nullptr);
    ASSERT_EQ(sk_addr_error(four), nullptr);
    ADDRINFOA *four_list = four->ais;
    six->ais->ai_next = four_list;

    RecPlug rp;
    // Gets a duplicate, so the spliced original stays with the test for its clean-up.
    Socket *s = sk_new(sk_addr_dup(six), port, false, false, false, false, rp.p());
    ASSERT_EQ(sk_socket_error(s), nullptr);
    EXPECT_TRUE(pump(10000, [&] { return rp.count("connected") > 0 || rp.closed; }));
    sk_write(s, "ping", 4);
    EXPECT_TRUE(pump(10000, [&] { return rp.received.size() >= 4 || rp.closed; }));
    EXPECT_EQ(rp.received, "ping");
    const std::string p = std::to_string(port);
    std::vector<std::string> want = {
        "connecting ::1 " + p,
        "failed ::1: Network error: Connection refused",
        "connecting 127.0.0.1 " + p,
        "connected 127.0.0.1",
    };
    // Comparing the complete log also fixes the order: the second address is tried after the first
    // has failed, and the failure is logged without closing the plug.
    EXPECT_EQ(rp.log, want);
    EXPECT_FALSE(rp.closed);
    sk_close(s);
    // Cut the lists apart again before freeing; otherwise freeing six would also release the node
    // that four frees next.
    six->ais->ai_next = nullptr;
    sk_addr_free(six);
    sk_addr_free(four);
}

TEST(SocketPeerTest, EveryAddressRefusedClosesWithTheError)
{
    NEED_PEER(port, "VT_PEER_REFUSED");
    loop_init();
    RecPlug rp;
    Socket *s = sk_new(lookup("127.0.0.1"), port, false, false, false, false, rp.p());
    EXPECT_TRUE(pump(10000, [&] { return rp.closed; }));
    EXPECT_EQ(rp.close_type, PLUG_CLOSE_ERROR);
    EXPECT_EQ(rp.close_text, "Network error: Connection refused");
    EXPECT_EQ(rp.count("failed 127.0.0.1: Network error: Connection refused"), 1);
    // The prefix "connected" does not match the "connecting" line that the attempt leaves behind.
    EXPECT_EQ(rp.count("connected"), 0);
    sk_close(s);
}

// Sends 16777216 bytes through the echo peer and compares what returns. With freeze_midway reading
// stops once for half a second, and nothing may be delivered or lost during that time.
void echo_16mib(bool freeze_midway)
{
    NEED_PEER(port, "VT_PEER_ECHO");
    loop_init();
    const std::string data = pattern(16 << 20, freeze_midway ? 7 : 3);
    RecPlug rp;
    Socket *s = sk_new(lookup("127.0.0.1"), port, false, false, true, false, rp.p());
    bool froze = false, thawed = false;
    rp.on_receive = [&](RecPlug *self, const char *, size_t) {
        // Triggers at the first piece that brings the total to 8388608 bytes or more. The froze
        // flag keeps later pieces from freezing the socket again after the thaw.
        if (freeze_midway && !froze && self->received.size() >= (8u << 20)) {
            froze = true;
            sk_set_frozen(s, true);
        }
    };
    // Write in pieces, as a back end would.
    for (size_t off = 0; off < data.size(); off += 1 << 20)
        sk_write(s, data.data() + off, 1 << 20);
    // The end of file waits behind the queued data. The echo peer closes after it, so a normal
    // close also means that the echo is complete.
    sk_write_eof(s);
    if (freeze_midway) {
        ASSERT_TRUE(pump(60000, [&] { return froze || rp.closed; }));
        size_t at_freeze = rp.received.size();
        pump(500, [] { return false; });
        // About half the data is still outstanding here, so an unchanged size shows that the
        // freeze held and not that the peer had run dry.
        EXPECT_EQ(rp.received.size(), at_freeze) << "data arrived while frozen";
        sk_set_frozen(s, false);
        thawed = true;
    }
    EXPECT_TRUE(pump(120000, [&] { return rp.closed; }));
    EXPECT_EQ(rp.close_type, PLUG_CLOSE_NORMAL);
    ASSERT_EQ(rp.received.size(), data.size());
    // Compared as a plain condition, so that a mismatch does not print both 16 MiB strings.
    EXPECT_TRUE(rp.received == data) << "echoed bytes differ";
    EXPECT_EQ(freeze_midway, thawed);
    sk_close(s);
}

TEST(SocketPeerTest, SixteenMiBEchoedIntact)
{
    echo_16mib(false);
}

TEST(SocketPeerTest, SixteenMiBEchoedIntactAcrossFreezeAndThaw)
{
    echo_16mib(true);
}

TEST(SocketPeerTest, HalfCloseFollowsTheQueuedData)
{
    NEED_PEER(port, "VT_PEER_COUNT");
    loop_init();
    RecPlug rp;
    Socket *s = sk_new(lookup("127.0.0.1"), port, false, false, false, false, rp.p());
    // Queued before the connection is even open: the shutdown must wait for all of it.
    const std::string data = pattern(3 << 20);
    // The result is the amount still waiting. Nothing can have left yet, so it must be above zero.
    size_t backlog = sk_write(s, data.data(), data.size());
    EXPECT_GT(backlog, 0u);
    sk_write_eof(s);
    EXPECT_TRUE(pump(60000, [&] { return rp.closed; }));
    EXPECT_EQ(rp.close_type, PLUG_CLOSE_NORMAL);
    // The peer counts what it read before end of input.
    EXPECT_EQ(std::atol(rp.received.c_str()), static_cast<long>(data.size())) << rp.received;
    EXPECT_GT(rp.sent_calls, 0u);
    // The sent callback passes on the remaining backlog, and its last report has to be an empty
    // queue.
    EXPECT_EQ(rp.last_sent, 0u);
    sk_close(s);
}

}  // namespace
