// A ProxySocket over the host build's fake connections: activation, reconnection and the cap
// on held input.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <string>

#include "proxy/proxy_negotiator.h"
#include "tests/proxy/net_conf.h"
#include "tests/proxy/proxy_harness.h"
#include "utils/seat.h"
#include "utils/str.h"

namespace {

// The vtable callbacks receive only a pointer to the embedded plug, seat or interactor and get
// back to the Client with VT_CONTAINER_OF. A Client must therefore stay at one address until its
// socket is closed.
struct Client {
    Plug plug;
    std::string received;
    std::vector<std::string> events;
    Seat seat;
    Interactor itr;
    // The seat the interactor hands out at the moment. It starts as &seat and changes through
    // ci_set_seat, so a test can tell whether a borrowed seat was given back.
    Seat *itr_seat;
    int prompt_calls = 0;
};
Client *cl(Plug *p)
{
    return VT_CONTAINER_OF(p, Client, plug);
}
void c_log(Plug *p, Socket *, int type, SockAddr *, int, const char *, int)
{
    if (type == PLUG_LOG_CONNECTED)
        cl(p)->events.emplace_back("connected");
}
// Records the close as the type number, a space and the text, so type 1 with text "x" becomes "1
// x". A null text leaves just the number and the space.
void c_closing(Plug *p, int type, const char *text)
{
    cl(p)->events.emplace_back(std::to_string(type) + " " + (text ? text : ""));
}
void c_receive(Plug *p, int, const char *data, size_t len)
{
    cl(p)->received.append(data, len);
}
void c_sent(Plug *, size_t) {}
int c_accepting(Plug *, AcceptConstructor, void *)
{
    return 1;
}
const PlugVtable client_vt = {
    .log = c_log,
    .closing = c_closing,
    .receive = c_receive,
    .sent = c_sent,
    .accepting = c_accepting,
};

// Answers that the prompt is still pending and never completes it, which keeps the negotiation
// waiting while the test sends more input.
SeatPromptResult c_userpass(Seat *s, Prompts *)
{
    VT_CONTAINER_OF(s, Client, seat)->prompt_calls++;
    return seat_prompt_result(SPRK_PENDING);
}
size_t c_banner(Seat *, const void *, size_t)
{
    return 0;
}
void c_trust(Seat *, bool) {}
SeatVtable make_vt()
{
    SeatVtable vt{};
    vt.get_userpass_input = c_userpass;
    vt.banner = c_banner;
    vt.set_trust_status = c_trust;
    vt.can_set_trust_status = seat_default_false;
    return vt;
}
const SeatVtable client_seat_vt = make_vt();
char *ci_description(Interactor *)
{
    return str_dup("telnet connection");
}
LogPolicy *ci_logpolicy(Interactor *)
{
    return nullptr;
}
Seat *ci_get_seat(Interactor *itr)
{
    return VT_CONTAINER_OF(itr, Client, itr)->itr_seat;
}
void ci_set_seat(Interactor *itr, Seat *seat)
{
    VT_CONTAINER_OF(itr, Client, itr)->itr_seat = seat;
}
const InteractorVtable client_itr_vt = {
    .description = ci_description,
    .logpolicy = ci_logpolicy,
    .get_seat = ci_get_seat,
    .set_seat = ci_set_seat,
};

Socket *open(const ProxyNegotiatorVtable *vt, Client &c, const char *user, const char *pass,
             bool interactive)
{
    c.plug.vt = &client_vt;
    c.seat.vt = &client_seat_vt;
    c.itr = {&client_itr_vt, nullptr, nullptr};
    c.itr_seat = &c.seat;
    // Reset before the socket is made, so that the opened count, the written bytes and the plug
    // all belong to this test alone.
    fake_proxy_connections = FakeProxyConnections();
    Conf *conf = net_test_conf();
    conf_set_str(conf, CONF_ProxyHost, "127.0.0.1");
    conf_set_int(conf, CONF_ProxyPort, 3128);
    conf_set_str(conf, CONF_ProxyUsername, user);
    conf_set_str(conf, CONF_ProxyPassword, pass);
    Socket *s = new_proxy_socket(vt, test_addr("192.0.2.7", false), "192.0.2.7", 22, false,
                                 false, false, false, &c.plug, conf, interactive ? &c.itr : nullptr);
    // The tests go on using the socket after this, so nothing in it may depend on the caller's
    // conf still being there.
    conf_destroy(conf);
    return s;
}

// Delivers data as if it came from the proxy. The plug is looked up on each call, so after a
// reconnection the bytes go to the plug the fakes hold by then.
void proxy_says(const std::string &data)
{
    Plug *p = fake_proxy_connections.plug;
    p->vt->receive(p, 0, data.data(), data.size());
}

TEST(ProxySocketTest, HeldTrafficFollowsTheResponseInOrder)
{
    Client c;
    Socket *s = open(&http_proxy_negotiator_vt, c, "", "", false);
    // No reply has come yet, so both the text and the end of file must wait. They show up in the
    // written bytes behind the blank line that ends the CONNECT request.
    sk_write(s, "early", 5);
    sk_write_eof(s);
    // The six bytes after the blank line belong to the destination's stream and must reach the
    // client, not the header parser.
    proxy_says("HTTP/1.1 200 OK\r\n\r\nbanner");
    EXPECT_EQ(fake_proxy_connections.written,
              "CONNECT 192.0.2.7:22 HTTP/1.1\r\nHost: 192.0.2.7:22\r\n\r\nearly<EOF>");
    EXPECT_EQ(c.events, std::vector<std::string>{"connected"});
    EXPECT_EQ(c.received, "banner");
    sk_close(s);
}

TEST(ProxySocketTest, NewConnectionAfter407WhenTheProxyCloses)
{
    Client c;
    Socket *s = open(&http_proxy_negotiator_vt, c, "user", "pass", false);
    // The body without a length runs to the close: it is not read as the next response.
    proxy_says("HTTP/1.0 407 x\r\nProxy-Authenticate: Basic\r\n\r\n<html>denied</html>\n");
    EXPECT_EQ(fake_proxy_connections.opened, 2);
    proxy_says("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_NE(fake_proxy_connections.written.find("Basic dXNlcjpwYXNz"), std::string::npos);
    // Two connections were opened, yet the client hears of one: it is told only once the tunnel is
    // ready.
    EXPECT_EQ(c.events, std::vector<std::string>{"connected"});
    sk_close(s);
}

TEST(ProxySocketTest, InputHeldDuringAPromptIsCapped)
{
    Client c;
    Socket *s = open(&socks5_proxy_negotiator_vt, c, "", "", true);
    // The proxy picks a login method while the configured user and password are empty, so the
    // socket has to ask through the interactor.
    proxy_says(std::string("\x05\x02", 2));
    EXPECT_EQ(c.prompt_calls, 1);
    std::string flood(16384, 'x');
    // Sends at most 8 * 16384 = 131072 bytes, so the cap must be hit within that. The loop stops
    // at the first event because the socket has then given up on the negotiation.
    for (int i = 0; i < 8 && c.events.empty(); i++)
        proxy_says(flood);
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0],
              "1 Proxy error: the proxy server sent too much data during negotiation");
    EXPECT_EQ(c.itr_seat, &c.seat);  // the borrowed seat is back
    sk_close(s);
}

}  // namespace
#endif
