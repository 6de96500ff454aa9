// The sharing relay between downstreams on sockets in memory and a recording connection layer:
// names, ids, framing limits, channel number translation, global request replies, X11 and
// agent requests, and cleanup after a downstream goes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/connection.h"
#include "ssh/sharing.h"
#include "ssh/ssh_msg.h"
#include "tests/ssh/sharing_fake.h"
#include "tests/ssh/ssh_harness.h"
#include "tests/ssh/userauth_harness.h"
#include "utils/backend_info.h"

namespace {

// Drives the sharing relay from both ends without a network. A test plays the downstream by
// feeding bytes into its plug and reading back what the relay wrote with frames(), and plays the
// server with from_server(); what the relay sends up is recorded in cl.sent. ShareRig holds the
// relay, its log and the fake connection layer, and connect() adds downstreams. Three numberings
// meet in the channel tests: the downstream's own ids, the upstream's ids from 256 on, and the
// server's.
std::string frame(int type, const std::string &body)
{
    // The length counts the type byte but not itself: a body of 3 bytes gives 4, and the whole
    // frame takes 8.
    return ua_u32(static_cast<uint32_t>(body.size() + 1)) + std::string(1, char(type)) + body;
}

struct Frame {
    int type;
    std::string body;
};

// The relay's own prefix followed by the announced server version without its leading "SSH-".
const std::string greeting = "SSHCONNECTION@vantu.invalid-2.0-TestServer_1.0\r\n";
const std::string hello = "SSHCONNECTION@vantu.invalid-2.0-downstream\r\n";

// Members are initialised in the order declared, which matters here: logctx needs conf and the log
// policy, and st needs logctx.
struct ShareRig : ::testing::Test {
    RecLogPolicy lp;
    Conf *conf = ssh_test_conf();
    LogContext *logctx = log_new(&lp.lp, conf);
    FakeCl cl;
    SharingState *st = share_state_new("pipe", logctx);
    std::vector<Downstream *> downs;

    // The version is announced before any downstream connects, so in these tests the greeting is
    // written without a wait.
    ShareRig()
    {
        cl.cl.vt = &fake_cl_vt;
        share_set_connection_layer(st, &cl.cl);
        share_announce_server_version(st, "SSH-2.0-TestServer_1.0");
    }
    ~ShareRig() override
    {
        // The sharing state goes first, as it was given the log and the addresses of the sockets
        // that are freed below it.
        share_state_free(st);
        for (Downstream *d : downs)
            delete d;
        log_free(logctx);
        conf_destroy(conf);
    }
    // A new downstream that has sent its version line.
    Downstream *connect(bool send_hello = true)
    {
        Downstream *d = new Downstream;
        downs.push_back(d);
        EXPECT_EQ(plug_accepting(share_listener_plug(st), downstream_ctor, d), 0);
        std::string events = lp.events.empty() ? "" : lp.events.back();
        // The relay does not return the id, so it is read from its newest log event: stoul takes
        // the digits after '#' and stops at the next other character. This has to happen before
        // the version line is fed, which logs an event of its own.
        d->id = static_cast<unsigned>(std::stoul(events.substr(events.find('#') + 1)));
        if (send_hello)
            feed(d, hello);
        return d;
    }
    // Looked up afresh on each call, because a downstream that has gone is no longer found and
    // gives null. from_server() therefore needs one that the relay still holds, though its socket
    // may have closed.
    ssh_sharing_connstate *cs(Downstream *d) { return share_find_downstream(st, d->id); }
    void feed(Downstream *d, const std::string &bytes)
    {
        plug_receive(d->plug, 0, bytes.data(), bytes.size());
    }
    void send(Downstream *d, int type, const std::string &body) { feed(d, frame(type, body)); }
    // The frames written to the downstream after the greeting, taken.
    std::vector<Frame> frames(Downstream *d)
    {
        std::string w;
        // The swap empties the record, so each call returns just what was written since the last
        // one.
        w.swap(d->written);
        if (w.compare(0, greeting.size(), greeting) == 0)
            w.erase(0, greeting.size());
        std::vector<Frame> out;
        size_t pos = 0;
        // Five bytes are the least a frame can have, the length and the type. A body of 4 bytes
        // has length 5, so the next frame starts 9 bytes on.
        while (pos + 5 <= w.size()) {
            BodyReader r{w.substr(pos, 4)};
            uint32_t len = r.u32();
            out.push_back({static_cast<unsigned char>(w[pos + 4]), w.substr(pos + 5, len - 1)});
            pos += 4 + len;
        }
        return out;
    }
    std::string last_event() const { return lp.events.empty() ? "" : lp.events.back(); }
    void from_server(Downstream *d, int type, const std::string &body)
    {
        share_relay_from_server(cs(d), type, body.data(), static_cast<int>(body.size()));
    }
    // Opens a session channel from the downstream (its id ds_id) and has the server confirm
    // it as server_id; the upstream id comes back.
    unsigned open_channel(Downstream *d, unsigned ds_id, unsigned server_id, unsigned maxpkt)
    {
        send(d, SSH2_MSG_CHANNEL_OPEN, ua_str("session") + ua_u32(ds_id) + ua_u32(65536) +
                                           ua_u32(maxpkt));
        EXPECT_EQ(cl.sent.back().type, SSH2_MSG_CHANNEL_OPEN);
        BodyReader r{cl.sent.back().body};
        // Skips the channel type; the number after it is the sender id, which the relay has
        // replaced with its own.
        r.str();
        unsigned up = r.u32();
        from_server(d, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION,
                    ua_u32(up) + ua_u32(server_id) + ua_u32(1 << 20) + ua_u32(32768));
        // Throws away the greeting and the confirmation, so that the caller's next frames() shows
        // just what its own steps caused.
        frames(d);
        return up;
    }
};

// ---- names ----

TEST(ShareNames, BaseString)
{
    // The user appears only if it is not empty and the protocol is PROT_SSH, and the port only if
    // it is not 22. PROT_SSHCONN with alice on 2222 thus gives example.org:2222.
    const struct {
        const char *user;
        int port;
        int protocol;
        const char *want;
    } cases[] = {
        {"alice", 22, PROT_SSH, "alice@example.org"},
        {"", 22, PROT_SSH, "example.org"},
        {"alice", 2222, PROT_SSH, "alice@example.org:2222"},
        {"", 2222, PROT_SSH, "example.org:2222"},
        {"alice", 22, PROT_SSHCONN, "example.org"},
        {"alice", 2222, PROT_SSHCONN, "example.org:2222"},
    };
    for (auto &c : cases) {
        Conf *conf = ssh_test_conf();
        conf_set_str(conf, CONF_UserName, c.user);
        conf_set_bool(conf, CONF_UserNameFromEnvironment, false);
        conf_set_int(conf, CONF_Protocol, c.protocol);
        char *name = share_base_name("example.org", c.port, conf);
        EXPECT_STREQ(name, c.want) << c.user << " " << c.port << " " << c.protocol;
        mem_free(name);
        conf_destroy(conf);
    }
}

TEST(ShareNames, HashPadsToTheNextBlock)
{
    // SHA-256 of uint32 length and the text zero-padded to 16 and to 32 bytes.
    const struct {
        // The two texts have 15 and 16 characters. The first is padded to 16 bytes, but the second
        // already fills a block and still goes on to 32.
        const char *text;
        const char *want;
    } cases[] = {
        {"abcdefghijklmno", "a1e4355bea1a9979c3f00575837ccfadca0068bac79d5d43d8d04d13894a7916"},
        {"abcdefghijklmnop", "10901e71dce8e905d1b68c075ed151683276979391dbf876385e9d4b094663ca"},
    };
    for (auto &c : cases) {
        char *hash = share_hash_text(c.text, nullptr);
        EXPECT_STREQ(hash, c.want) << c.text;
        mem_free(hash);
    }
}

// ---- ids ----

TEST_F(ShareRig, IdsResumeAfterTheLastAndWrap)
{
    // Declarators in one declaration are evaluated from left to right, so the ids come out as 1, 2
    // and 3.
    Downstream *a = connect(), *b = connect(), *c = connect();
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(b->id, 2u);
    EXPECT_EQ(c->id, 3u);
    plug_closing(b->plug, PLUG_CLOSE_NORMAL, nullptr);
    // Id 2 has just become free, yet the search goes on after the last id given, 3.
    EXPECT_EQ(connect()->id, 4u);
    // After the top id the search starts again from 1; 1 is still taken.
    share_set_next_id(st, 0xFFFFFFFFu);
    EXPECT_EQ(connect()->id, 0xFFFFFFFFu);
    // The run from the top id wraps to 0: the search starts again from 1.
    share_set_next_id(st, 0xFFFFFFFFu);
    // The top id and 1 are taken, and 2 has been free since b left.
    EXPECT_EQ(connect()->id, 2u);
    // 3 belongs to c and 4 to the connection made after b left, so 5 is the next free one.
    EXPECT_EQ(connect()->id, 5u);
}

// ---- the version line and framing ----

TEST_F(ShareRig, GreetingWaitsForTheServerVersion)
{
    // A second sharing state is needed, since the fixture's own has already been told the server
    // version.
    SharingState *late = share_state_new("pipe", logctx);
    share_set_connection_layer(late, &cl.cl);
    Downstream d;
    ASSERT_EQ(plug_accepting(share_listener_plug(late), downstream_ctor, &d), 0);
    EXPECT_EQ(d.written, "");
    share_announce_server_version(late, "SSH-2.0-TestServer_1.0");
    EXPECT_EQ(d.written, greeting);
    // d is a local whose socket this state still holds, so the state is freed before d goes out of
    // scope.
    share_state_free(late);
}

TEST_F(ShareRig, VersionLineLimits)
{
    const std::string prefix = "SSHCONNECTION@vantu.invalid-2.0-";
    // The limit is 16400 bytes before the newline, with a carriage return counted: 16400 and "\n"
    // pass, 16399 and "\r\n" pass, 16401 and "\n" fail. The last case has the right name but lacks
    // the version part of the prefix.
    const struct {
        std::string line;
        const char *error;  // null: accepted
    } cases[] = {
        {prefix + std::string(16400 - prefix.size(), 'v') + "\n", nullptr},
        {prefix + std::string(16399 - prefix.size(), 'v') + "\r\n", nullptr},
        {prefix + std::string(16401 - prefix.size(), 'v') + "\n", "Version string far too long\n"},
        {"SSH-2.0-other\r\n", "Version string did not have expected prefix\n"},
        {"SSHCONNECTION@vantu.invalid\r\n", "Version string did not have expected prefix\n"},
    };
    // Each line is sent whole and then a byte at a time, because the relay has to reach the same
    // verdict however the stream is cut.
    for (bool bytewise : {false, true}) {
        for (auto &c : cases) {
            Downstream *d = connect(false);
            // Feeding byte by byte stops at the close, since the plug belongs to a connection that
            // the relay has dropped by then.
            if (bytewise)
                for (size_t i = 0; i < c.line.size() && !d->closed; i++)
                    feed(d, c.line.substr(i, 1));
            else
                feed(d, c.line);
            if (!c.error) {
                EXPECT_FALSE(d->closed);
                EXPECT_TRUE(lp.has_prefix("Connection sharing downstream #" + std::to_string(d->id) +
                                          ": Downstream version string: " + prefix));
                continue;
            }
            EXPECT_TRUE(d->closed);
            std::vector<Frame> f = frames(d);
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].type, SSH2_MSG_DISCONNECT);
            // A DISCONNECT carries a reason code, the text and a language tag; the whole body is
            // compared, so the wording is part of the test.
            EXPECT_EQ(f[0].body, ua_u32(2) + ua_str(c.error) + ua_str("en"));
        }
    }
}

TEST_F(ShareRig, FrameLengthLimits)
{
    // The error quotes the length plus its own 4 bytes, in 32 bits: 0 gives 4, 16397 gives 16401,
    // and 0xFFFFFFFF wraps round to 3. The largest frame that passes is 16396 + 4 = 16400 bytes in
    // all, and the smallest has a type and no body.
    const struct {
        uint32_t length;
        const char *error;  // null: the frame reaches the relay
    } cases[] = {
        {0, "Bad packet length 4\n"},
        {16397, "Bad packet length 16401\n"},
        {0xFFFFFFFFu, "Bad packet length 3\n"},
        {16396, nullptr},
        {1, nullptr},
    };
    for (auto &c : cases) {
        Downstream *d = connect();
        // Length 0 would make c.length - 1 wrap, and the huge one would ask for a string of about
        // 4 GiB, so both get an empty body.
        std::string body = c.length && c.length < 16400 ? std::string(c.length - 1, 'x') : "";
        // An IGNORE of the full size is relayed; the bad lengths end before any body.
        feed(d, ua_u32(c.length) + std::string(1, char(SSH2_MSG_IGNORE)) + body);
        if (c.error) {
            EXPECT_TRUE(d->closed) << c.length;
            std::vector<Frame> f = frames(d);
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].body, ua_u32(2) + ua_str(c.error) + ua_str("en"));
        } else {
            EXPECT_FALSE(d->closed) << c.length;
            ASSERT_FALSE(cl.sent.empty());
            EXPECT_EQ(cl.sent.back().type, SSH2_MSG_IGNORE);
            EXPECT_EQ(cl.sent.back().body.size(), c.length - 1);
        }
    }
}

TEST_F(ShareRig, HostileFramesEndOnlyThatDownstream)
{
    // A body that ends early is told apart from one that parses but names a channel the relay does
    // not have: a confirmation holding just the number 5 is truncated, while one with all four
    // numbers fails on channel 77.
    const struct {
        int type;
        std::string body;
        std::string error;
    } cases[] = {
        {SSH2_MSG_KEXINIT, "", "Unexpected packet type 20\n"},
        {SSH2_MSG_CHANNEL_OPEN, ua_str("session") + ua_u32(1), "Truncated CHANNEL_OPEN packet"},
        {SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, ua_u32(5), "Truncated CHANNEL_OPEN_CONFIRMATION packet"},
        {SSH2_MSG_CHANNEL_OPEN_FAILURE, "", "Truncated CHANNEL_OPEN_FAILURE packet"},
        {SSH2_MSG_GLOBAL_REQUEST, ua_str("tcpip-forward") + ua_bool(true) + ua_str("h"),
         "Truncated GLOBAL_REQUEST packet"},
        {SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, ua_u32(77) + ua_u32(1) + ua_u32(1) + ua_u32(1),
         "CHANNEL_OPEN_CONFIRMATION packet cited unknown channel 77"},
        {SSH2_MSG_CHANNEL_OPEN_FAILURE, ua_u32(78), "CHANNEL_OPEN_FAILURE packet cited unknown channel 78"},
        {SSH2_MSG_CHANNEL_OPEN, ua_str("session") + ua_u32(1) + ua_u32(65536) + ua_u32(0),
         "Zero maximum packet size in CHANNEL_OPEN packet"},
        {SSH2_MSG_CHANNEL_REQUEST, ua_u32(99) + ua_str("x11-req"),
         "X11 forwarding request for unrecognised channel 99"},
        {SSH2_MSG_CHANNEL_REQUEST, ua_u32(98) + ua_str("auth-agent-req@openssh.com") + ua_bool(true),
         "Agent forwarding request for unrecognised channel 98"},
    };
    // Connected through all the cases, to show that dropping one downstream leaves the others of
    // the same sharing state alone.
    Downstream *bystander = connect();
    for (auto &c : cases) {
        // Each case ends its connection, so the next one needs a new downstream.
        Downstream *d = connect();
        send(d, c.type, c.body);
        EXPECT_TRUE(d->closed) << c.error;
        std::vector<Frame> f = frames(d);
        ASSERT_EQ(f.size(), 1u) << c.error;
        EXPECT_EQ(f[0].body, ua_u32(2) + ua_str(c.error) + ua_str("en"));
        EXPECT_EQ(share_find_downstream(st, d->id), nullptr) << c.error;
    }
    EXPECT_FALSE(bystander->closed);
    EXPECT_NE(share_find_downstream(st, bystander->id), nullptr);
}

TEST_F(ShareRig, DroppedDownstreamKeptUntilItsDisconnectIsWritten)
{
    // Closing a socket drops its unwritten output: the close waits for the backlog to clear,
    // whether the writer catches up or the downstream goes first.
    for (bool writer_catches_up : {true, false}) {
        Downstream *d = connect();
        // Every write now reports 40 bytes not yet sent, so the relay has to assume that its
        // DISCONNECT is still in the queue.
        d->backlog = 40;
        send(d, SSH2_MSG_KEXINIT, "");
        EXPECT_FALSE(d->closed);
        std::vector<Frame> f = frames(d);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].body, ua_u32(2) + ua_str("Unexpected packet type 20\n") + ua_str("en"));
        send(d, SSH2_MSG_IGNORE, "");  // nothing more is read
        EXPECT_EQ(d->written, "");
        // 12 bytes are still waiting, so progress alone does not close the socket; the backlog has
        // to reach 0.
        plug_sent(d->plug, 12);
        EXPECT_FALSE(d->closed);
        // The id makes this event distinct in each round: the second downstream has a new number,
        // so the first one's event cannot match.
        std::string gone = "Connection sharing downstream #" + std::to_string(d->id) + ": disconnected";
        EXPECT_FALSE(lp.has_prefix(gone));
        // Either event ends the wait: a backlog of 0, or the downstream's own close, after which
        // nobody is left to read the message.
        if (writer_catches_up)
            plug_sent(d->plug, 0);
        else
            plug_closing(d->plug, PLUG_CLOSE_BROKEN_PIPE, "Broken pipe");
        EXPECT_TRUE(d->closed);
        EXPECT_EQ(share_find_downstream(st, d->id), nullptr);
        EXPECT_TRUE(lp.has_prefix(gone));
    }
}

TEST_F(ShareRig, ZeroMaximumPacketInConfirmation)
{
    Downstream *d = connect();
    // The server opens channel 40 and gets no answer yet, which leaves it half open when the bad
    // confirmation arrives.
    from_server(d, SSH2_MSG_CHANNEL_OPEN,
                ua_str("forwarded-tcpip") + ua_u32(40) + ua_u32(65536) + ua_u32(32768));
    // A maximum of 0 has to be refused, as DATA is cut to this size and no piece could carry a
    // byte.
    send(d, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, ua_u32(40) + ua_u32(3) + ua_u32(65536) + ua_u32(0));
    EXPECT_TRUE(d->closed);
    std::vector<Frame> f = frames(d);
    ASSERT_EQ(f.size(), 2u);  // the open passed on, then the disconnect
    EXPECT_EQ(f[1].body, ua_u32(2) + ua_str("Zero maximum packet size in CHANNEL_OPEN_CONFIRMATION packet") +
                             ua_str("en"));
    // Cleanup refused the half-open channel to the server.
    ASSERT_FALSE(cl.sent.empty());
    EXPECT_EQ(cl.sent.back().type, SSH2_MSG_CHANNEL_OPEN_FAILURE);
    EXPECT_EQ(cl.sent.back().body, ua_u32(40) + ua_u32(2) +
                                       ua_str("Vantu downstream no longer available") + ua_str("en"));
}

// ---- channel numbers ----

TEST_F(ShareRig, ChannelNumbersTranslatedAndDataSplit)
{
    Downstream *d = connect();
    // 9 is the downstream's number for the channel; the upstream will call it 256 and the server
    // 70.
    send(d, SSH2_MSG_CHANNEL_OPEN, ua_str("session") + ua_u32(9) + ua_u32(65536) + ua_u32(1000));
    ASSERT_EQ(cl.sent.size(), 1u);
    // Going up only the sender changes: the upstream's id.
    EXPECT_EQ(cl.sent[0].body, ua_str("session") + ua_u32(256) + ua_u32(65536) + ua_u32(1000));
    EXPECT_EQ(cl.sent[0].id, d->id);
    // Coming down the recipient becomes the downstream's id.
    from_server(d, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION,
                ua_u32(256) + ua_u32(70) + ua_u32(1 << 20) + ua_u32(32768));
    std::vector<Frame> f = frames(d);
    ASSERT_EQ(f.size(), 1u);
    // Only the recipient is changed, from 256 to 9. The server's 70 is passed on, which is why the
    // downstream can address the server's number directly.
    EXPECT_EQ(f[0].body, ua_u32(9) + ua_u32(70) + ua_u32(1 << 20) + ua_u32(32768));
    // The downstream addresses the server's id, and that goes up unchanged.
    send(d, SSH2_MSG_CHANNEL_DATA, ua_u32(70) + ua_str("abc"));
    EXPECT_EQ(cl.sent.back().body, ua_u32(70) + ua_str("abc"));
    // DATA coming down is cut to the downstream's maximum packet.
    from_server(d, SSH2_MSG_CHANNEL_DATA, ua_u32(256) + ua_str(std::string(2500, 'q')));
    f = frames(d);
    ASSERT_EQ(f.size(), 3u);
    // 2500 bytes at a maximum of 1000 become 1000, 1000 and 500, each a complete DATA message with
    // the downstream's id and its own string length.
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(f[i].type, SSH2_MSG_CHANNEL_DATA);
        EXPECT_EQ(f[i].body, ua_u32(9) + ua_str(std::string(i < 2 ? 1000 : 500, 'q')));
    }
    // A channel the server opens keeps the server's number as the downstream's peer.
    from_server(d, SSH2_MSG_CHANNEL_OPEN,
                ua_str("forwarded-tcpip") + ua_u32(71) + ua_u32(65536) + ua_u32(32768));
    // The downstream answers to 71, the server's number, and offers 12 as its own. The upstream
    // puts its second id, 257, in place of 12.
    send(d, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, ua_u32(71) + ua_u32(12) + ua_u32(4096) + ua_u32(2048));
    EXPECT_EQ(cl.sent.back().type, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    EXPECT_EQ(cl.sent.back().body, ua_u32(71) + ua_u32(257) + ua_u32(4096) + ua_u32(2048));
    from_server(d, SSH2_MSG_CHANNEL_EOF, ua_u32(257));
    // Two frames, because the server's CHANNEL_OPEN has not been taken yet; the EOF after it was
    // sent to 257 and arrives for 12.
    f = frames(d);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].type, SSH2_MSG_CHANNEL_EOF);
    EXPECT_EQ(f[1].body, ua_u32(12));
}

// ---- global requests ----

std::string forward_request(const char *name, bool want_reply, int port)
{
    // Serves both as input from the downstream and as the expected body going up, since these
    // requests pass unchanged but for the want-reply flag.
    return ua_str(name) + ua_bool(want_reply) + ua_str("127.0.0.1") + ua_u32(static_cast<uint32_t>(port));
}

TEST_F(ShareRig, ForwardRepliesMatchedInOrder)
{
    Downstream *d = connect();
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("tcpip-forward", true, 5001));
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("tcpip-forward", false, 5002));
    ASSERT_EQ(cl.sent.size(), 2u);
    EXPECT_EQ(cl.sent[0].logtext, "");
    // The upstream wants every reply, so that the queue stays matched.
    EXPECT_EQ(cl.sent[1].body, forward_request("tcpip-forward", true, 5002));
    EXPECT_EQ(cl.sent[1].logtext, "upstream added want_reply flag");
    // Replies to global requests carry no number and are matched by order alone, so each request
    // sent up must also take a place in the connection layer's queue.
    EXPECT_EQ(cl.globreqs.size(), 2u);
    from_server(d, SSH2_MSG_REQUEST_FAILURE, "");  // the first: refused
    from_server(d, SSH2_MSG_REQUEST_SUCCESS, "");  // the second
    std::vector<Frame> f = frames(d);
    ASSERT_EQ(f.size(), 1u);  // only the first wanted a reply
    EXPECT_EQ(f[0].type, SSH2_MSG_REQUEST_FAILURE);
    // The refused one's connection-layer record went with it: the port can be asked again.
    EXPECT_EQ(cl.removed, std::vector<std::string>{"127.0.0.1:5001"});
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("tcpip-forward", true, 5001));
    EXPECT_EQ(cl.sent.size(), 3u);
    // The second is active: the downstream leaving cancels it.
    from_server(d, SSH2_MSG_REQUEST_SUCCESS, "");
    frames(d);
    plug_closing(d->plug, PLUG_CLOSE_NORMAL, nullptr);
    std::vector<std::string> cancels;
    // cl.sent also holds the three requests made earlier; the log text picks out the cancels that
    // the relay sent by itself.
    for (auto &s : cl.sent)
        if (s.logtext == "cleanup after downstream went away")
            cancels.push_back(s.body);
    // 5001 comes first although it was added again after 5002, so the cancels do not follow the
    // order of adding. They ask for no reply, so nothing is owed and the downstream can be freed
    // at once.
    EXPECT_EQ(cancels, (std::vector<std::string>{forward_request("cancel-tcpip-forward", false, 5001),
                                                 forward_request("cancel-tcpip-forward", false, 5002)}));
    EXPECT_TRUE(cl.rportfwds.empty());
    EXPECT_EQ(share_find_downstream(st, d->id), nullptr);
    // This was the last downstream, so the connection layer has been told that there are no more.
    EXPECT_TRUE(cl.no_more);
}

TEST_F(ShareRig, CancelAndReAddBeforeTheReply)
{
    Downstream *d = connect();
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("tcpip-forward", true, 5003));
    from_server(d, SSH2_MSG_REQUEST_SUCCESS, "");
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("cancel-tcpip-forward", true, 5003));
    // Sent while the cancel is unanswered. The fake refuses a second record for a host:port it
    // still holds, so this goes up only if the relay does not ask for one while the first is held.
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("tcpip-forward", true, 5003));
    EXPECT_EQ(cl.sent.size(), 3u);
    EXPECT_EQ(cl.globreqs.size(), 3u);  // every request the server answers is queued
    from_server(d, SSH2_MSG_REQUEST_SUCCESS, "");  // the cancel
    from_server(d, SSH2_MSG_REQUEST_SUCCESS, "");  // the re-add
    std::vector<Frame> f = frames(d);
    // The first add, the cancel and the second add; no frames were taken before this point.
    ASSERT_EQ(f.size(), 3u);
    for (auto &x : f)
        EXPECT_EQ(x.type, SSH2_MSG_REQUEST_SUCCESS);
    // The re-added forwarding is live: cancelling it again is forwarded, not refused.
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("cancel-tcpip-forward", true, 5003));
    EXPECT_EQ(cl.sent.back().body, forward_request("cancel-tcpip-forward", true, 5003));
    from_server(d, SSH2_MSG_REQUEST_SUCCESS, "");
    EXPECT_TRUE(cl.rportfwds.empty());
    // A cancel of something never added, and an unknown request, are refused here.
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("cancel-tcpip-forward", true, 5999));
    send(d, SSH2_MSG_GLOBAL_REQUEST, ua_str("keepalive@example.org") + ua_bool(true));
    f = frames(d);
    ASSERT_EQ(f.size(), 3u);
    // f[0] is the server's answer to the second cancel, which had not been taken yet. The two
    // refusals follow it.
    EXPECT_EQ(f[1].type, SSH2_MSG_REQUEST_FAILURE);
    EXPECT_EQ(f[2].type, SSH2_MSG_REQUEST_FAILURE);
    // The add, the cancel, the second add and the second cancel; the two refused requests did not
    // go up.
    EXPECT_EQ(cl.sent.size(), 4u);
}

TEST_F(ShareRig, RefusedCancelStillLetsTheDownstreamGo)
{
    Downstream *d = connect();
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("tcpip-forward", true, 5004));
    from_server(d, SSH2_MSG_REQUEST_SUCCESS, "");
    send(d, SSH2_MSG_GLOBAL_REQUEST, forward_request("cancel-tcpip-forward", true, 5004));
    plug_closing(d->plug, PLUG_CLOSE_NORMAL, nullptr);
    ASSERT_NE(share_find_downstream(st, d->id), nullptr);  // the cancel is still owed
    // A refusal settles the owed reply as a success would. Were the downstream to wait for a
    // success, it would stay for good, and its record would keep the port taken.
    from_server(d, SSH2_MSG_REQUEST_FAILURE, "");
    EXPECT_EQ(share_find_downstream(st, d->id), nullptr);
    EXPECT_TRUE(cl.rportfwds.empty());
}

// ---- channel requests ----

TEST_F(ShareRig, X11AndAgentRequestsRefusedHere)
{
    Downstream *d = connect();
    open_channel(d, 9, 70, 32768);
    // Counted after the channel is open, so the open itself does not hide a request that slipped
    // through.
    size_t before = cl.sent.size();
    // Both ask for a reply, so a refusal shows as CHANNEL_FAILURE. For the second one, fake_cl_vt
    // answers false to agent_forwarding_permitted.
    const std::string requests[] = {
        ua_u32(70) + ua_str("x11-req") + ua_bool(true) + ua_bool(false) + ua_str("OTHER-AUTH-1") +
            ua_str("00112233") + ua_u32(0),
        ua_u32(70) + ua_str("auth-agent-req@openssh.com") + ua_bool(true),
    };
    for (auto &r : requests) {
        send(d, SSH2_MSG_CHANNEL_REQUEST, r);
        std::vector<Frame> f = frames(d);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].type, SSH2_MSG_CHANNEL_FAILURE);
        // The failure is written by the relay itself, so it must carry the downstream's number, 9,
        // and not the 70 that the request was addressed to.
        EXPECT_EQ(f[0].body, ua_u32(9));
    }
    EXPECT_EQ(cl.sent.size(), before);  // nothing reached the server
    // Other requests pass unchanged.
    send(d, SSH2_MSG_CHANNEL_REQUEST, ua_u32(70) + ua_str("exec") + ua_bool(true) + ua_str("true"));
    EXPECT_EQ(cl.sent.back().body, ua_u32(70) + ua_str("exec") + ua_bool(true) + ua_str("true"));
}

// ---- cleanup ----

TEST_F(ShareRig, LeavingWithChannelsOpenWaitsForTheServersClose)
{
    Downstream *d = connect();
    Downstream *other = connect();
    unsigned up1 = open_channel(d, 9, 70, 32768);
    unsigned up2 = open_channel(d, 10, 71, 32768);
    // Drops the two opens, so that what follows is exactly what the cleanup sent.
    cl.sent.clear();
    plug_closing(d->plug, PLUG_CLOSE_NORMAL, nullptr);
    ASSERT_EQ(cl.sent.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(cl.sent[i].type, SSH2_MSG_CHANNEL_CLOSE);
        // The closes go to the server's numbers, 70 and 71, not to the upstream's ids.
        EXPECT_EQ(cl.sent[i].body, ua_u32(70 + static_cast<uint32_t>(i)));
        EXPECT_EQ(cl.sent[i].logtext, "cleanup after downstream went away");
    }
    // The relay's record outlives the socket: the server may still send to up1 and up2 until it
    // has closed them, and the messages need an owner.
    ASSERT_NE(share_find_downstream(st, d->id), nullptr);
    from_server(d, SSH2_MSG_CHANNEL_CLOSE, ua_u32(up1));
    ASSERT_NE(share_find_downstream(st, d->id), nullptr);
    // An id is given back only once the server's close for it has arrived, so it cannot be given
    // to another channel while messages for it are on the way.
    EXPECT_EQ(cl.deleted, std::vector<unsigned>{up1});
    from_server(d, SSH2_MSG_CHANNEL_CLOSE, ua_u32(up2));
    EXPECT_EQ(share_find_downstream(st, d->id), nullptr);
    EXPECT_EQ(cl.deleted, (std::vector<unsigned>{up1, up2}));
    EXPECT_EQ(last_event(), "Connection sharing downstream #" + std::to_string(d->id) + ": disconnected");
    EXPECT_FALSE(cl.no_more);  // another downstream is still there
    plug_closing(other->plug, PLUG_CLOSE_NORMAL, nullptr);
    EXPECT_TRUE(cl.no_more);
}

TEST_F(ShareRig, ClosesCrossingAreSettledOnce)
{
    Downstream *d = connect();
    unsigned up = open_channel(d, 9, 70, 32768);
    send(d, SSH2_MSG_CHANNEL_CLOSE, ua_u32(70));
    EXPECT_EQ(cl.sent.back().type, SSH2_MSG_CHANNEL_CLOSE);
    // One side's close is not enough: the server has not answered, so the upstream id stays in
    // use.
    EXPECT_TRUE(cl.deleted.empty());
    from_server(d, SSH2_MSG_CHANNEL_CLOSE, ua_u32(up));
    EXPECT_EQ(cl.deleted, std::vector<unsigned>{up});
    std::vector<Frame> f = frames(d);
    ASSERT_EQ(f.size(), 1u);
    // The server's close is still passed down, with the downstream's own number, although the
    // downstream closed first.
    EXPECT_EQ(f[0].body, ua_u32(9));
    // The downstream leaves with nothing open: freed at once, and nothing more goes up.
    size_t before = cl.sent.size();
    plug_closing(d->plug, PLUG_CLOSE_NORMAL, nullptr);
    EXPECT_EQ(cl.sent.size(), before);
    EXPECT_EQ(share_find_downstream(st, d->id), nullptr);
}

}  // namespace
