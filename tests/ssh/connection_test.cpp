// The connection layer and the main channel against a scripted server in memory: the window
// the client grants and grows, connection throttling, the peer's window, closing, the request
// lists, exit reports and refusals.
#include <gtest/gtest.h>

#include <string>

#include "ssh/connection.h"
#include "ssh/ssh_msg.h"
#include "tests/ssh/userauth_harness.h"

namespace {

// The server picks REMOTE_ID in its open confirmation, and the client must put it in each packet
// about the channel. LOCAL_ID is the number the client gives its first channel, so packets to the
// client carry that one. Swapping the two makes the server address a channel that does not exist.
constexpr uint32_t REMOTE_ID = 7;
constexpr uint32_t LOCAL_ID = 256;

// Plays the server's side of one session channel. The client's packets are read in the order they
// were sent, and each read uses one up, so a test has to consume the earlier packets before it can
// check a later one. Call open() or start_shell() first, because the other helpers assume that the
// ids have been exchanged.
struct ConnHarness : UaHarness {
    // Logs in and answers the session open with the given window and packet size.
    void open(uint32_t window = 1u << 20, uint32_t maxpkt = 32768)
    {
        // Nothing may be sent before the login succeeds; the session open has to be a consequence
        // of success().
        expect_none();
        success();
        ClientPacket p = next();
        ASSERT_EQ(p.type, SSH2_MSG_CHANNEL_OPEN);
        BodyReader r{p.body};
        EXPECT_EQ(r.str(), "session");
        EXPECT_EQ(r.u32(), LOCAL_ID);
        // The first 16384 is the window the client grants at the start, the second the largest
        // packet it accepts. The window tests below count from this first value.
        EXPECT_EQ(r.u32(), 16384u);
        EXPECT_EQ(r.u32(), 16384u);
        EXPECT_TRUE(r.done());
        server_packet(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION,
                      ua_u32(LOCAL_ID) + ua_u32(REMOTE_ID) + ua_u32(window) + ua_u32(maxpkt));
    }
    // The next channel request: its type; the body after want-reply goes to rest.
    std::string request(bool *want_reply = nullptr, std::string *rest = nullptr)
    {
        ClientPacket p = next();
        if (p.type != SSH2_MSG_CHANNEL_REQUEST)
            return "type " + std::to_string(p.type);
        BodyReader r{p.body};
        EXPECT_EQ(r.u32(), REMOTE_ID);
        std::string type = r.str();
        bool wr = r.boolean();
        if (want_reply)
            *want_reply = wr;
        // The reader now stands just behind want-reply, so the remainder is the part that depends
        // on the request type, such as the signal name or the new terminal size.
        if (rest)
            *rest = p.body.substr(r.pos);
        return type;
    }
    // A reply names the channel but not the request it answers. The client matches replies to its
    // requests by order alone, so tests must send them in the order in which the requests went
    // out.
    void reply(bool ok)
    {
        server_packet(ok ? SSH2_MSG_CHANNEL_SUCCESS : SSH2_MSG_CHANNEL_FAILURE, ua_u32(LOCAL_ID));
    }
    // Open, with the pty and the shell granted.
    void start_shell(uint32_t window = 1u << 20)
    {
        open(window);
        // Both requests are read before either is answered: the client sends the shell request
        // without waiting for the pty reply. The first success below therefore belongs to pty-req
        // and the second to shell.
        EXPECT_EQ(request(), "pty-req");
        EXPECT_EQ(request(), "shell");
        reply(true);
        reply(true);
        EXPECT_TRUE(lp.has("Started a shell/command"));
    }
    void data(const std::string &bytes)
    {
        server_packet(SSH2_MSG_CHANNEL_DATA, ua_u32(LOCAL_ID) + ua_str(bytes));
    }
    void channel_request(const std::string &type, bool want_reply, const std::string &body)
    {
        server_packet(SSH2_MSG_CHANNEL_REQUEST,
                      ua_u32(LOCAL_ID) + ua_str(type) + ua_bool(want_reply) + body);
    }
    // Amounts of the WINDOW_ADJUSTs and the winadj requests among the next packets.
    struct Grants {
        std::vector<uint32_t> adjusts;
        int winadj = 0;
        std::vector<int> others;
    };
    // Reads until next() reports type -1, meaning that nothing is left, so no packet remains for a
    // later next(). A channel request other than winadj fails the check here. The winadj requests
    // want a reply, but sending it is left to the caller, which lets a test hold the
    // acknowledgement back.
    Grants grants()
    {
        Grants g;
        for (ClientPacket p = next(); p.type != -1; p = next()) {
            BodyReader r{p.body};
            if (p.type == SSH2_MSG_CHANNEL_WINDOW_ADJUST) {
                EXPECT_EQ(r.u32(), REMOTE_ID);
                g.adjusts.push_back(r.u32());
            } else if (p.type == SSH2_MSG_CHANNEL_REQUEST) {
                r.u32();
                EXPECT_EQ(r.str(), "winadj@vantu.invalid");
                EXPECT_TRUE(r.boolean());
                g.winadj++;
            } else {
                g.others.push_back(p.type);
            }
        }
        return g;
    }
    std::vector<std::string> fatal() const { return useat.fatal; }
    // Keyboard input, as the back end passes it to the connection layer.
    void type(const std::string &text)
    {
        // The bytes must be in the shared queue before the connection layer is told of them, since
        // the call itself carries no data.
        bufchain_add(&user_input, text.data(), text.size());
        cl->vt->got_user_input(cl);
        pump();
    }
    size_t backlog() { return cl->vt->stdin_backlog(cl); }
};

// Sends 64 full packets, the first 32 with each winadj answered and the rest with none answered,
// and follows the window as a server would see it. Answers keep the window at 32768; without them
// it grows by multiples of 16384.
TEST(Connection, WindowGrowsBy16384WhileThePeerOutrunsTheWinadjReplies)
{
    ConnHarness h;
    h.start_shell();
    // The peer's view of the window: what it was granted less what it sent.
    int64_t window = 16384, largest = window;
    std::vector<int64_t> steps;
    auto send_packets = [&](int count, bool answer) {
        for (int i = 0; i < count; i++) {
            // The scripted server stays within what it was granted, so all growth seen here comes
            // from the winadj bookkeeping and not from an overrun.
            ASSERT_GE(window, 16384);
            h.data(std::string(16384, 'x'));
            window -= 16384;
            ConnHarness::Grants g = h.grants();
            for (uint32_t a : g.adjusts)
                window += a;
            for (int j = 0; answer && j < g.winadj; j++)
                h.reply(j % 2 == 0);
            // Only a new maximum counts as growth; refilling the window to its old size does not.
            // The comparison has to come before largest is updated, or the difference would always
            // be zero.
            if (window > largest)
                steps.push_back(window - largest);
            largest = std::max(largest, window);
        }
    };
    // Acknowledged at once: the window grows once, when the first one was used up, and stays.
    send_packets(32, true);
    // The first packet takes the window from 16384 to 0, and the grant that follows brings it to
    // 32768, one step above the start. Later grants only refill it.
    EXPECT_EQ(largest, 32768);
    // Unacknowledged grants: each packet finds the acknowledged window used up and grows the
    // window by one step; the grants follow in whole steps.
    send_packets(32, false);
    EXPECT_GE(largest, 16 * 16384);
    // At most one step per packet: 32 packets add no more than 32 * 16384 = 524288 to the 32768
    // already reached, which gives 557056. The lower bound asks for 262144, so some packets may
    // pass without a grant.
    EXPECT_LE(largest, 32768 + 32 * 16384);
    for (int64_t s : steps)
        EXPECT_EQ(s % 16384, 0);
    EXPECT_EQ(h.useat.output.size(), size_t{16384} * 64);
    EXPECT_TRUE(h.fatal().empty());
}

TEST(Connection, DataBeyondTheWindowIsDeliveredAndTheWindowOpensFromNothing)
{
    ConnHarness h;
    h.start_shell();
    // 30000 bytes against a window of 16384 is 13616 too many. Counted as a negative window, the
    // overrun would raise the grant below to 32768 + 13616 = 46384.
    h.data(std::string(30000, 'p'));
    EXPECT_EQ(h.useat.output.size(), 30000u);
    // The overrun leaves the window empty, not negative: the grant is the whole, grown window.
    ConnHarness::Grants g = h.grants();
    ASSERT_EQ(g.adjusts.size(), 1u);
    EXPECT_EQ(g.adjusts[0], 32768u);
    EXPECT_TRUE(h.fatal().empty());
}

TEST(Connection, ABacklogAboveTheWindowThrottlesTheConnectionUntilUnthrottled)
{
    ConnHarness h;
    h.start_shell();
    // Must exceed the 16384 byte window, as the connection is held only when the seat has more
    // waiting than the window covers.
    h.useat.backlog = 40000;
    h.data(std::string(16384, 'a'));
    // Nothing is granted while the seat holds more than the window.
    EXPECT_TRUE(h.grants().adjusts.empty());
    // The input is held: further data waits in the socket.
    h.data(std::string(100, 'b'));
    EXPECT_EQ(h.useat.output.size(), 16384u);
    // The seat's own figure is cleared together with the report to the back end, so that both
    // agree that nothing is pending when the held 100 bytes are delivered.
    h.useat.backlog = 0;
    backend_unthrottle(h.be, 0);
    h.pump();
    h.pump();
    EXPECT_EQ(h.useat.output.size(), 16484u);
    ConnHarness::Grants g = h.grants();
    ASSERT_FALSE(g.adjusts.empty());
    EXPECT_TRUE(h.fatal().empty());
}

TEST(Connection, UserInputWaitsForThePeersWindowAndGoesOutInPackets)
{
    ConnHarness h;
    // A peer window of 10 splits the 16 typed bytes: ten go out at once and six stay in the
    // backlog.
    h.start_shell(10);
    h.type("0123456789abcdef");
    ClientPacket p = h.next();
    ASSERT_EQ(p.type, SSH2_MSG_CHANNEL_DATA);
    BodyReader r{p.body};
    EXPECT_EQ(r.u32(), REMOTE_ID);
    EXPECT_EQ(r.str(), "0123456789");
    EXPECT_EQ(h.next().type, -1);
    EXPECT_EQ(h.backlog(), 6u);
    // Adjustments that would wrap the window saturate it instead.
    h.server_packet(SSH2_MSG_CHANNEL_WINDOW_ADJUST, ua_u32(LOCAL_ID) + ua_u32(0xfffffff0u));
    // Each adjustment adds 4294967280, so the second takes the total past 4294967295, the most a
    // uint32 holds, even after the six waiting bytes have been sent.
    h.server_packet(SSH2_MSG_CHANNEL_WINDOW_ADJUST, ua_u32(LOCAL_ID) + ua_u32(0xfffffff0u));
    p = h.next();
    ASSERT_EQ(p.type, SSH2_MSG_CHANNEL_DATA);
    r = BodyReader{p.body};
    r.u32();
    EXPECT_EQ(r.str(), "abcdef");
    EXPECT_EQ(h.backlog(), 0u);
    EXPECT_TRUE(h.fatal().empty());
}

TEST(Connection, ExitStatusEofAndCloseEndTheSessionWithAllChannelsClosed)
{
    ConnHarness h;
    h.useat.eof_answer = true;
    h.start_shell();
    h.channel_request("exit-status", false, ua_u32(3));
    h.server_packet(SSH2_MSG_CHANNEL_EOF, ua_u32(LOCAL_ID));
    EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_EOF);
    ClientPacket p = h.next();
    EXPECT_EQ(p.type, SSH2_MSG_CHANNEL_CLOSE);
    // Sending our CLOSE is not enough. The channel counts as closed only when the server's CLOSE
    // has arrived as well.
    EXPECT_FALSE(h.lp.has("All channels closed"));
    h.server_packet(SSH2_MSG_CHANNEL_CLOSE, ua_u32(LOCAL_ID));
    EXPECT_TRUE(h.lp.has("Session sent command exit status 3"));
    EXPECT_TRUE(h.lp.has("Main session channel closed"));
    EXPECT_TRUE(h.lp.has("All channels closed"));
    EXPECT_EQ(backend_exitcode(h.be), 3);
    EXPECT_TRUE(h.fatal().empty());
}

TEST(Connection, CloseWithPendingOutputDropsItAndAnswersWithEofAndClose)
{
    ConnHarness h;
    // Four of the eight bytes fit the window, which leaves four in the backlog when the server
    // closes. The answer must hold no further data packet: EOF, CLOSE, then nothing.
    h.start_shell(4);
    h.type("12345678");
    EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_DATA);
    EXPECT_EQ(h.backlog(), 4u);
    h.server_packet(SSH2_MSG_CHANNEL_CLOSE, ua_u32(LOCAL_ID));
    EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_EOF);
    EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_CLOSE);
    EXPECT_EQ(h.next().type, -1);
    EXPECT_TRUE(h.lp.has("All channels closed"));
}

TEST(Connection, CloseWhileARequestWaitsCallsItsHandlerAsAFailure)
{
    ConnHarness h;
    h.open();
    EXPECT_EQ(h.request(), "pty-req");
    EXPECT_EQ(h.request(), "shell");
    // This one success goes to pty-req, leaving the shell request unanswered. The CLOSE then
    // stands in for its reply, and the user sees the same error as for a real refusal.
    h.reply(true);
    h.server_packet(SSH2_MSG_CHANNEL_CLOSE, ua_u32(LOCAL_ID));
    EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_EOF);
    EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_CLOSE);
    h.pump();
    ASSERT_EQ(h.fatal().size(), 1u);
    EXPECT_EQ(h.fatal()[0], "Server refused to start a shell/command");
}

TEST(Connection, ExitSignalsByNameAndByNumber)
{
    // The signal field comes either as a name or as a number. A number is added to 128 for the
    // exit code, so 15 gives 143; a name the client does not recognise leaves plain 128.
    struct Case {
        std::string body;
        int code;
        const char *event;
    } cases[] = {
        {ua_str("TERM") + ua_bool(false) + ua_str("") + ua_str(""), 128,
         "Session exited on unrecognised signal \"TERM\""},
        {ua_str("SEGV") + ua_bool(true) + ua_str("bad") + ua_str(""), 128,
         "Session exited on unrecognised signal \"SEGV\" (core dumped) (bad)"},
        {ua_u32(15) + ua_bool(false) + ua_str("") + ua_str(""), 143,
         "Session exited on signal 15"},
    };
    for (const Case &c : cases) {
        ConnHarness h;
        h.start_shell();
        h.channel_request("exit-signal", true, c.body);
        EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_SUCCESS) << c.event;
        EXPECT_TRUE(h.lp.has(c.event)) << c.event;
        h.server_packet(SSH2_MSG_CHANNEL_EOF, ua_u32(LOCAL_ID));
        h.server_packet(SSH2_MSG_CHANNEL_CLOSE, ua_u32(LOCAL_ID));
        EXPECT_TRUE(h.lp.has("All channels closed"));
        EXPECT_EQ(backend_exitcode(h.be), c.code) << c.event;
    }
}

TEST(Connection, UnknownRequestsFailAndServerOnlyRequestsAreRefused)
{
    ConnHarness h;
    h.start_shell();
    // "shell" is a request that only a client may make, so from the server it fails like an
    // unknown one. Failing is still an answer: a server that uses keepalives needs some reply to
    // know that the client is alive.
    for (const char *type : {"keepalive@openssh.com", "shell", "eow@openssh.com"}) {
        h.channel_request(type, true, "");
        ClientPacket p = h.next();
        EXPECT_EQ(p.type, SSH2_MSG_CHANNEL_FAILURE) << type;
        EXPECT_EQ(BodyReader{p.body}.u32(), REMOTE_ID);
    }
    h.server_packet(SSH2_MSG_GLOBAL_REQUEST, ua_str("keepalive@openssh.com") + ua_bool(true));
    EXPECT_EQ(h.next().type, SSH2_MSG_REQUEST_FAILURE);
    // With want-reply false even an unknown request must stay unanswered, because an extra reply
    // would be matched to some other request of the server.
    h.server_packet(SSH2_MSG_GLOBAL_REQUEST, ua_str("hostkeys-00@openssh.com") + ua_bool(false));
    EXPECT_EQ(h.next().type, -1);
    EXPECT_TRUE(h.fatal().empty());
}

TEST(Connection, ProtocolViolationsEndTheConnection)
{
    struct Case {
        int type;
        std::string body;
        // Null when only the start of the message is compared.
        const char *text;
    } cases[] = {
        {SSH2_MSG_REQUEST_SUCCESS, "",
         "Received SSH2_MSG_REQUEST_SUCCESS with no outstanding global request"},
        {SSH2_MSG_CHANNEL_DATA, ua_u32(999) + ua_str("x"),
         "Received SSH2_MSG_CHANNEL_DATA for nonexistent channel 999"},
        {SSH2_MSG_CHANNEL_OPEN_CONFIRMATION,
         ua_u32(LOCAL_ID) + ua_u32(1) + ua_u32(1) + ua_u32(1),
         "Received SSH2_MSG_CHANNEL_OPEN_CONFIRMATION for open channel 256"},
        {SSH2_MSG_CHANNEL_SUCCESS, ua_u32(LOCAL_ID),
         "Received SSH2_MSG_CHANNEL_SUCCESS for channel 256 with no outstanding channel request"},
        {SSH2_MSG_USERAUTH_REQUEST, "", nullptr},
    };
    for (const Case &c : cases) {
        // A violation ends the connection, so each case needs a fresh one.
        ConnHarness h;
        h.start_shell();
        h.server_packet(c.type, c.body);
        ASSERT_EQ(h.fatal().size(), 1u) << c.type;
        if (c.text)
            EXPECT_EQ(h.fatal()[0], c.text);
        else
            EXPECT_EQ(h.fatal()[0].rfind("Received unexpected connection-layer packet, type 50 (", 0), 0u)
                << h.fatal()[0];
    }
}

TEST(Connection, RefusedOpensTellTheReasonAndServerOpensAreRefused)
{
    {
        ConnHarness h;
        h.expect_none();
        h.success();
        EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_OPEN);
        // Reason 7 lies outside the codes 1 to 4 that SSH defines, so the message shows it in hex
        // next to the server's own text.
        h.server_packet(SSH2_MSG_CHANNEL_OPEN_FAILURE,
                        ua_u32(LOCAL_ID) + ua_u32(7) + ua_str("no way") + ua_str("en"));
        h.pump();
        ASSERT_EQ(h.fatal().size(), 1u);
        EXPECT_EQ(h.fatal()[0], "Server refused to open main channel: unknown reason code 0x7 [no way]");
    }
    struct Case {
        std::string type, body;
        // Reason 1 goes with channel types the client knows but has not enabled, 3 with a type it
        // does not know.
        uint32_t reason;
        const char *text;
    } cases[] = {
        {"x11", ua_str("127.0.0.1") + ua_u32(5000), 1, "X11 forwarding is not enabled"},
        {"forwarded-tcpip", ua_str("0.0.0.0") + ua_u32(80) + ua_str("1.2.3.4") + ua_u32(9), 1,
         "Remote port is not recognised"},
        {"auth-agent@openssh.com", "", 1, "Agent forwarding is not enabled"},
        {"nonsense", "", 3, "Unsupported channel type requested"},
    };
    for (const Case &c : cases) {
        ConnHarness h;
        h.start_shell();
        h.server_packet(SSH2_MSG_CHANNEL_OPEN,
                        ua_str(c.type) + ua_u32(42) + ua_u32(1000) + ua_u32(1000) + c.body);
        ClientPacket p = h.next();
        ASSERT_EQ(p.type, SSH2_MSG_CHANNEL_OPEN_FAILURE) << c.type;
        BodyReader r{p.body};
        // The refusal must carry the number the server chose for its side, 42, as the client has
        // assigned none of its own.
        EXPECT_EQ(r.u32(), 42u);
        EXPECT_EQ(r.u32(), c.reason);
        EXPECT_EQ(r.str(), c.text);
        EXPECT_EQ(r.str(), "en");
        EXPECT_TRUE(h.lp.has(std::string("Rejected channel open: ") + c.text));
    }
    ConnHarness h;
    h.start_shell();
    // The same x11 open as in the table, except for a maximum packet size of 0. The logged text
    // shows that this size is the ground for refusal here, not the disabled forwarding.
    h.server_packet(SSH2_MSG_CHANNEL_OPEN, ua_str("x11") + ua_u32(42) + ua_u32(1000) + ua_u32(0) +
                                               ua_str("127.0.0.1") + ua_u32(5000));
    EXPECT_TRUE(h.lp.has("Rejected channel open: maximum packet size of 0 not permitted"));
}

TEST(Connection, SpecialsSendSignalsBreakEofAndIgnore)
{
    ConnHarness h;
    h.start_shell();
    const SessionSpecial *list = backend_get_specials(h.be);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    // The list has no length. It ends at an SS_EXITMENU entry without a name, and other nameless
    // entries are kept as "-" so that the indices below still match.
    for (const SessionSpecial *s = list; s->code != SS_EXITMENU || s->name; s++)
        names.push_back(s->name ? s->name : "-");
    ASSERT_GE(names.size(), 8u);
    EXPECT_EQ(names[0], "Break");
    EXPECT_EQ(names[1], "SIGINT (Interrupt)");
    EXPECT_EQ(names[6], "More signals");
    backend_special(h.be, SS_SIGINT, 0);
    h.pump();
    std::string rest;
    EXPECT_EQ(h.request(nullptr, &rest), "signal");
    // The protocol's signal names lack the "SIG" prefix that the menu and the log show.
    EXPECT_EQ(BodyReader{rest}.str(), "INT");
    EXPECT_TRUE(h.lp.has("Sent signal SIGINT"));
    backend_special(h.be, SS_BRK, 0);
    h.pump();
    EXPECT_EQ(h.request(), "break");
    backend_special(h.be, SS_EOF, 0);
    h.pump();
    EXPECT_EQ(h.next().type, SSH2_MSG_CHANNEL_EOF);
    EXPECT_FALSE(backend_sendok(h.be));
    // Typing after our EOF sends nothing and ends nothing.
    h.type("typed after EOF\r");
    EXPECT_TRUE(h.fatal().empty());
    backend_size(h.be, 100, 30);
    h.pump();
    // Reading window-change as the very next packet also proves that the typed text was not sent.
    // EOF ends only our data, so requests still go out on the channel.
    EXPECT_EQ(h.request(nullptr, &rest), "window-change");
    BodyReader r{rest};
    EXPECT_EQ(r.u32(), 100u);
    EXPECT_EQ(r.u32(), 30u);
}

}  // namespace

namespace {

// Copies the harness's seat table and replaces one entry, so the seat behaves as before except
// that it reports a mixed input stream.
SeatVtable mixed_stream_vt_make()
{
    SeatVtable vt = ua_seat_vt;
    vt.has_mixed_input_stream = seat_default_true;
    return vt;
}
// Kept at namespace scope because the seat holds just a pointer to its table, which must outlive
// the harness.
const SeatVtable mixed_stream_vt = mixed_stream_vt_make();

TEST(Connection, ASeatThatCannotMarkTrustedOutputAsksBeforeTheSession)
{
    for (bool answered : {false, true}) {
        ConnHarness h;
        // Both the table and the answer have to be in place before success(), since the login's
        // success is what brings up the prompt.
        h.useat.seat.vt = &mixed_stream_vt;
        // Even an abort counts as an answer here: the prompt only holds the session back until the
        // user reacts.
        if (answered)
            h.useat.answer = [](Prompts *) { return seat_prompt_result(SPRK_USER_ABORT); };
        h.expect_none();
        h.success();
        ASSERT_FALSE(h.useat.prompts_seen.empty());
        EXPECT_EQ(h.useat.prompts_seen.back(),
                  "Access granted. Press Return to begin session.  (hidden)");
        // Any answer starts the session; none keeps it waiting.
        ClientPacket p = h.next();
        EXPECT_EQ(p.type, answered ? SSH2_MSG_CHANNEL_OPEN : -1) << answered;
    }
}

}  // namespace
