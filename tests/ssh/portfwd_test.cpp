// The forwarding manager's changes on each new setting, the SOCKS server byte by byte in every
// split, and the local end between its socket and its channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ssh/portfwd_harness.h"
#include "utils/conf_keys.h"

namespace {

// Builds the string one byte at a time so that zeros are kept; a string made from a plain literal
// would end at the first one. Values up to 255 are wanted as raw bytes.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// A SOCKS 4 answer is eight bytes: a zero, the status (90 granted, 91 refused), then port and
// address, which are zero here.
const std::string SOCKS4_OK = bytes({0, 90, 0, 0, 0, 0, 0, 0});
const std::string SOCKS4_NO = bytes({0, 91, 0, 0, 0, 0, 0, 0});
// Ten bytes: version 5, the reply code, a reserved zero, address type 1 for IPv4, then four
// address bytes and two port bytes, all zero.
std::string socks5_reply(int code)
{
    return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
}

// The request is everything the client sends, with both SOCKS 5 messages run together without
// waiting for an answer. The reply is likewise everything the server should have written by the
// end.
struct SocksCase {
    const char *name;
    std::string request, reply;
    const char *host;  // null: refused and closed
    int port;
};

std::vector<SocksCase> socks_cases()
{
    // The expected host spells this address out in full, eight groups of four digits, with no
    // shortening of the zeros.
    std::string v6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // Offers two methods, 2 and then 0. The expected answer 5, 0 picks method 0, no
    // authentication, although it is listed second.
    std::string greeting = bytes({5, 2, 2, 0});
    return {
        {"socks4", bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "user" + '\0', SOCKS4_OK, "127.0.0.1", 80},
        {"socks4a", bytes({4, 1, 0x1f, 0x90, 0, 0, 0, 1}) + "u" + '\0' + "example.org" + '\0',
         SOCKS4_OK, "example.org", 8080},
        {"socks4a 0.0.0.255", bytes({4, 1, 0, 22, 0, 0, 0, 255}) + '\0' + "h" + '\0', SOCKS4_OK,
         "h", 22},
        {"socks4 0.0.1.0 is an address", bytes({4, 1, 0, 22, 0, 0, 1, 0}) + '\0', SOCKS4_OK,
         "0.0.1.0", 22},
        {"socks4 command 2", bytes({4, 2, 0, 80, 127, 0, 0, 1}) + '\0', SOCKS4_NO, nullptr, 0},
        {"socks5 method 2 only", bytes({5, 1, 2}), bytes({5, 255}), nullptr, 0},
        {"socks5 no methods", bytes({5, 0}), bytes({5, 255}), nullptr, 0},
        {"socks5 ipv4", greeting + bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
         bytes({5, 0}) + socks5_reply(0), "10.1.2.3", 80},
        {"socks5 name", greeting + bytes({5, 1, 0, 3, 11}) + "example.org" + bytes({1, 0xbb}),
         bytes({5, 0}) + socks5_reply(0), "example.org", 443},
        {"socks5 atyp 4", greeting + bytes({5, 1, 0, 4}) + v6 + bytes({0, 22}),
         bytes({5, 0}) + socks5_reply(0), "2001:0db8:0000:0000:0000:0000:0000:0001", 22},
        {"socks5 atyp 5", greeting + bytes({5, 1, 0, 5, 0, 22}), bytes({5, 0}) + socks5_reply(8),
         nullptr, 0},
        {"socks5 bind", greeting + bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 22}),
         bytes({5, 0}) + socks5_reply(7), nullptr, 0},
        {"socks5 reserved byte", greeting + bytes({5, 1, 1, 1, 1, 2, 3, 4, 0, 22}),
         bytes({5, 0}) + socks5_reply(7), nullptr, 0},
        {"version 6", bytes({6, 1, 0}), "", nullptr, 0},
    };
}

// Runs one client through a dynamic listener with its bytes cut at the offsets, then checks
// what it was told, where the channel went and what reached it.
void run_socks(const SocksCase &c, const std::string &tail, const std::vector<size_t> &cuts,
               const std::string &label)
{
    // Puts the case and the cut into each failure message, since the same checks run for a great
    // many splits.
    SCOPED_TRACE(label);
    FwdHarness h;
    h.apply({{"L1080", "D"}});
    FwdSocket *s = h.connect(h.listener(1080));
    ASSERT_TRUE(s);
    // The negotiation has to read the request, so the accepted socket must have been unfrozen
    // already.
    EXPECT_FALSE(s->frozen);
    FwdHarness::send(s, c.request + tail, cuts);
    EXPECT_EQ(s->out, c.reply);
    // A refused client must be closed without a channel having been asked for.
    if (!c.host) {
        EXPECT_TRUE(s->closed);
        EXPECT_TRUE(h.channels.empty());
        return;
    }
    ASSERT_EQ(h.channels.size(), 1u);
    FwdChannel *ch = h.channels[0].get();
    EXPECT_EQ(ch->host, c.host);
    EXPECT_EQ(ch->port, c.port);
    // Reading stops once the destination is known. Bytes of the tail that came in the same piece
    // as the end of the request are now with the local end, and later pieces are in the socket's
    // held string. None may reach the channel yet.
    EXPECT_TRUE(s->frozen);
    EXPECT_EQ(ch->data, "");
    // Confirmation passes on what the local end kept and unfreezes the socket; release then
    // delivers the rest. The tail must arrive whole and in order wherever the cuts fell.
    ch->chan->vt->open_confirmation(ch->chan);
    EXPECT_FALSE(s->frozen);
    FwdHarness::release(s);
    EXPECT_EQ(ch->data, tail);
    FwdHarness::send(s, "more");
    EXPECT_EQ(ch->data, tail + "more");
}

// A stream of n bytes is run n + 1 times, each with a new harness: once whole, once for each of
// the n - 1 inner cuts, and once byte by byte. The first case has 13 request bytes and 18 of tail,
// which makes 32 runs.
TEST(Socks, EveryRequestInEverySplit)
{
    for (const SocksCase &c : socks_cases()) {
        // A refused case gets no tail, as there is no channel to receive it.
        std::string tail = c.host ? "GET / HTTP/1.0\r\n\r\n" : "";
        std::string all = c.request + tail;
        run_socks(c, tail, {}, std::string(c.name) + " whole");
        // Cuts at 0 or at the full length are left out, since they would only add an empty piece.
        for (size_t cut = 1; cut < all.size(); cut++)
            run_socks(c, tail, {cut}, std::string(c.name) + " cut at " + std::to_string(cut));
        std::vector<size_t> each;
        for (size_t i = 1; i < all.size(); i++)
            each.push_back(i);
        run_socks(c, tail, each, std::string(c.name) + " byte by byte");
    }
}

// A SOCKS 4 request may take up to the negotiation limit and no more.
TEST(Socks, NegotiationStopsAt8KiB)
{
    std::string head = bytes({4, 1, 0, 80, 0, 0, 0, 1}) + '\0';
    for (size_t total : {size_t(8192), size_t(8193), size_t(100000)}) {
        // Sized so that head, name and closing zero add up to the total: for 8192 the name has
        // 8192 - 9 - 1 = 8182 letters.
        std::string name(total - head.size() - 1, 'n');
        // The case keeps a bare pointer into name, which therefore has to live as long as the case
        // does.
        SocksCase c{"limit", head + name + '\0', total <= 8192 ? SOCKS4_OK : SOCKS4_NO,
                    total <= 8192 ? name.c_str() : nullptr, 80};
        // The 20000 bytes after an accepted request show that the limit counts the request alone,
        // even when the tail arrives in the same piece.
        std::string tail = total <= 8192 ? std::string(20000, 't') : "";
        std::string label = "total " + std::to_string(total);
        run_socks(c, tail, {}, label + " whole");
        // The cuts at 8191 and 8192 put piece boundaries just before and at the limit.
        run_socks(c, tail, {4096, 8191, 8192}, label + " in pieces");
        std::vector<size_t> each;
        // At most the first 8299 bytes go singly and the remainder in one piece. That still
        // crosses the limit one byte at a time without spending 100000 calls on the longest
        // request.
        for (size_t i = 1; i < 8300 && i < total; i++)
            each.push_back(i);
        run_socks(c, tail, each, label + " byte by byte");
    }
    // A user name that never ends, in one piece.
    FwdHarness h;
    h.apply({{"L1080", "D"}});
    FwdSocket *s = h.connect(h.listener(1080));
    // With no closing zero the request is never complete, so only the limit can end it: 8 + 9000
    // bytes is more than 8192.
    FwdHarness::send(s, bytes({4, 1, 0, 80, 1, 2, 3, 4}) + std::string(9000, 'u'));
    EXPECT_EQ(s->out, SOCKS4_NO);
    EXPECT_TRUE(s->closed);
}

TEST(Socks, AClientLeavingMidRequestIsClosed)
{
    // Both an orderly end and an error must lead to the same clean-up.
    for (int kind : {PLUG_CLOSE_NORMAL, PLUG_CLOSE_ERROR}) {
        FwdHarness h;
        h.apply({{"L1080", "D"}});
        FwdSocket *s = h.connect(h.listener(1080));
        // Announces one method and does not send it, so the negotiation is still waiting. With no
        // channel yet whose closing would free it, the local end must close its socket itself.
        FwdHarness::send(s, bytes({5, 1}));
        plug_closing(s->plug, kind, kind ? "Network error: reset" : nullptr);
        EXPECT_TRUE(s->closed);
        EXPECT_TRUE(h.channels.empty());
    }
}

// ---- the manager ----

struct ApplyStep {
    // The complete setting for this step, not a change to the one before.
    std::vector<std::pair<std::string, std::string>> fwds;
    // The exact messages expected, in order. An empty list means that the step must log nothing.
    std::vector<std::string> log;
};

// The harness carries its forwardings from one step to the next, while the log is emptied before
// each, so every comparison covers one apply only.
void run_steps(FwdHarness &h, const std::vector<ApplyStep> &steps)
{
    for (size_t i = 0; i < steps.size(); i++) {
        h.lp.events.clear();
        h.apply(steps[i].fwds);
        EXPECT_EQ(h.lp.events, steps[i].log) << "step " << i;
    }
}

TEST(PortFwdManager, EachApplyChangesOnlyWhatChanged)
{
    // In the keys, L is a local and R a remote forwarding, a leading 4 restricts it to IPv4, and
    // an address may stand before the port. The value D makes a local port a SOCKS server.
    const std::vector<std::pair<std::string, std::string>> all = {
        {"L8080", "db:80"}, {"4L127.0.0.1:8081", "db:81"}, {"L1080", "D"},
        {"R9000", "localhost:22"}, {"R10.0.0.1:9001", "web:443"}};
    FwdHarness h;
    // The messages come in the manager's order, not the list's: port 1080 is third in the list and
    // first in the log. Applying the same setting again must change nothing.
    run_steps(h, {
                     {all,
                      {"Local port 1080 SOCKS dynamic forwarding",
                       "Local port 8080 forwarding to db:80",
                       "Local IPv4 port 127.0.0.1:8081 forwarding to db:81",
                       "Requesting remote port 9000 forward to localhost:22",
                       "Requesting remote port 10.0.0.1:9001 forward to web:443"}},
                     {all, {}},
                 });
    // Still three and two after the second apply, so nothing was opened again.
    ASSERT_EQ(h.listeners.size(), 3u);
    ASSERT_EQ(h.remotes.size(), 2u);
    // A remote forwarding with no address of its own asks the server for localhost when accepting
    // from everywhere is off; one with an address passes it on unchanged.
    EXPECT_EQ(h.remotes[0]->shost, "localhost");
    EXPECT_EQ(h.remotes[0]->log, "9000");
    EXPECT_EQ(h.remotes[1]->shost, "10.0.0.1");
    FwdSocket *l8081 = h.listener(8081);
    ASSERT_TRUE(l8081);
    EXPECT_EQ(l8081->srcaddr, "127.0.0.1");
    EXPECT_TRUE(l8081->local_only);
    // These steps only take entries away. Those that stay produce no message, which shows that
    // they were left alone and not cancelled and reopened.
    run_steps(h, {{{{"4L127.0.0.1:8081", "db:81"}, {"L1080", "D"}, {"R10.0.0.1:9001", "web:443"}},
                   {"Cancelling local port forwarding from 8080 to db:80",
                    "Cancelling remote port forwarding from 9000 to localhost:22"}},
                  {{{"L1080", "D"}},
                   {"Cancelling local port forwarding from 127.0.0.1:8081 to db:81",
                    "Cancelling remote port forwarding from 10.0.0.1:9001 to web:443"}},
                  {{}, {"Cancelling dynamic port forwarding from 1080"}}});
    // The harness keeps closed listeners and removed remotes, so these loops cover everything that
    // was opened during the test.
    for (auto &l : h.listeners)
        EXPECT_TRUE(l->closed) << l->port;
    for (auto &r : h.remotes)
        EXPECT_TRUE(r->removed) << r->sport;
    EXPECT_EQ(h.listeners.size(), 3u);
}

TEST(PortFwdManager, EntriesThatNameNoPortOrRepeatAreDropped)
{
    FwdHarness h;
    // Four entries fail with four messages. Port 0 counts as no port, bogus is no known service,
    // db: lacks its port, and D in a remote forwarding is reported as a missing destination port
    // too.
    run_steps(h, {{{{"R2000", "D"}, {"L0", "db:80"}, {"Lbogus", "db:80"}, {"L7000", "db:"}},
                   {"Service lookup failed for source port \"0\"",
                    "Service lookup failed for destination port \"\"",
                    "Service lookup failed for source port \"bogus\"",
                    "Service lookup failed for destination port \"\""}},
                  // The same forwarding twice (an 'A' family is the default one).
                  {{{"L7001", "db:80"}, {"AL7001", "db:80"}}, {"Local port 7001 forwarding to db:80"}}});
    // Neither the bad entries nor the repeated one opened a listener.
    EXPECT_EQ(h.listeners.size(), 1u);
    EXPECT_TRUE(h.remotes.empty());
    // A null answer from the layer is what the manager logs as a duplicate.
    h.refuse_remote = true;
    run_steps(h, {{{{"R7002", "db:22"}},
                   {"Cancelling local port forwarding from 7001 to db:80",
                    "Duplicate remote port forwarding to db:22"}},
                  // Refused, it was not kept: it is asked for again.
                  {{{"R7002", "db:22"}}, {"Duplicate remote port forwarding to db:22"}}});
}

TEST(PortFwdManager, AcceptAllSettingsReachTheListenerAndTheServer)
{
    FwdHarness h;
    conf_set_bool(h.conf, CONF_LocalPortAcceptAll, true);
    conf_set_bool(h.conf, CONF_RemotePortAcceptAll, true);
    h.apply({{"L7000", "db:80"}, {"R7001", "db:80"}});
    ASSERT_TRUE(h.listener(7000));
    // With the setting on, the listener must not be limited to the local host.
    EXPECT_FALSE(h.listener(7000)->local_only);
    ASSERT_EQ(h.remotes.size(), 1u);
    // An empty address asks the server to listen everywhere, in contrast to localhost when the
    // setting is off.
    EXPECT_EQ(h.remotes[0]->shost, "");
}

TEST(PortFwdManager, AListenerThatFailsIsLoggedAndLeftOut)
{
    FwdHarness h;
    // Takes the place of the harness's own hook. The failure is a socket that carries an error
    // text, not a null pointer, and the harness's destructor clears this hook as it would its own.
    posix_net_set_listener(
        [](void *, const char *, int, Plug *plug, bool, int) {
            return new_error_socket_fmt(plug, "Network error: Address already in use");
        },
        nullptr);
    run_steps(h, {{{{"L7000", "db:80"}, {"L7001", "D"}},
                   {"Local port 7001 SOCKS dynamic forwarding failed: Network error: Address already "
                    "in use",
                    "Local port 7000 forwarding to db:80 failed: Network error: Address already in use"}},
                  // The records stay, without listeners, until the setting drops them.
                  {{}, {"Cancelling dynamic port forwarding from 7001",
                        "Cancelling local port forwarding from 7000 to db:80"}}});
}

// ---- a local forwarding's connection ----

TEST(PortForwarding, ALocalConnectionOpensItsChannelAndPassesBacklogsOn)
{
    FwdHarness h;
    h.apply({{"L8080", "db.example:5432"}});
    FwdSocket *s = h.connect(h.listener(8080));
    ASSERT_EQ(h.channels.size(), 1u);
    FwdChannel *ch = h.channels[0].get();
    EXPECT_EQ(ch->host, "db.example");
    EXPECT_EQ(ch->port, 5432);
    EXPECT_TRUE(s->frozen);  // until the server confirms
    ch->chan->vt->open_confirmation(ch->chan);
    EXPECT_FALSE(s->frozen);
    FwdHarness::send(s, "query");
    EXPECT_EQ(ch->data, "query");
    // Stands for data that the client has not taken yet. The local end must return the socket's
    // figure from send unchanged, so that the channel learns how much is waiting.
    s->backlog = 70000;
    EXPECT_EQ(ch->chan->vt->send(ch->chan, false, "answer", 6), 70000u);
    EXPECT_EQ(s->out, "answer");
    // The opposite report: when the socket has drained to 1234 bytes, the channel is unthrottled
    // with that number.
    plug_sent(s->plug, 1234);
    EXPECT_EQ(ch->unthrottles, std::vector<size_t>{1234});
    // The channel's wish for input works by freezing the socket, so a slow server holds the client
    // back.
    ch->chan->vt->set_input_wanted(ch->chan, false);
    EXPECT_TRUE(s->frozen);
    ch->chan->vt->set_input_wanted(ch->chan, true);
    EXPECT_FALSE(s->frozen);
    ch->chan->vt->send_eof(ch->chan);
    EXPECT_TRUE(s->eof);
    // End of data is passed on separately in each direction. Even after both, the socket stays
    // open until the channel is closed.
    plug_closing(s->plug, PLUG_CLOSE_NORMAL, nullptr);
    EXPECT_TRUE(ch->eof);
    EXPECT_FALSE(s->closed);
    char *msg = ch->chan->vt->log_close_msg(ch->chan);
    EXPECT_STREQ(msg, "Forwarded port closed");
    // The message is allocated for the caller, who must free it.
    mem_free(msg);
    // A socket error closes the channel, which frees the local end and its socket.
    plug_closing(s->plug, PLUG_CLOSE_ERROR, "Network error: Connection reset by peer");
    EXPECT_TRUE(ch->closed);
    EXPECT_TRUE(s->closed);
}

TEST(PortForwarding, ARefusedChannelIsLogged)
{
    FwdHarness h;
    h.apply({{"L8080", "db:1"}, {"L8081", "db:2"}});
    // The server's refusal may come with or without a text; the second pass gives null.
    for (const char *text : {"Connect failed [refused]", static_cast<const char *>(nullptr)}) {
        FwdSocket *s = h.connect(h.listener(text ? 8080 : 8081));
        FwdChannel *ch = h.channels.back().get();
        ch->chan->vt->open_failed(ch->chan, text);
        // After a failed opening it is the connection layer's task to free the local end. The test
        // does so in its place and marks the channel closed, so that the harness does not free it
        // again.
        ch->chan->vt->free(ch->chan);
        ch->closed = true;
        EXPECT_TRUE(s->closed);
    }
    EXPECT_TRUE(h.lp.has("Forwarded connection refused by remote: Connect failed [refused]"));
    EXPECT_TRUE(h.lp.has("Forwarded connection refused by remote"));
}

}  // namespace
