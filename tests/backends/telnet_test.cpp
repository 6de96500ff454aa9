/*
 * Drives the Telnet back end through a fake socket and a recording seat, and checks option
 * negotiation, data escaping, subnegotiation answers, special commands, closing, keepalives and
 * throttling. Server bytes go in through fake_receive, replies come out through take(), and
 * visible text collects in the seat. Starting the back end already writes its option offers, so
 * tests that compare later replies first call take() to drop them. Byte strings with a NUL inside
 * are built with an explicit length, which would otherwise end at the NUL.
 */
#include <climits>

#include "backends/telnet.h"
#include "tests/backends/fixture.h"
#include "utils/timing.h"

namespace {

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

struct TelnetTest : BackendFixture {
    void connect()
    {
        ASSERT_TRUE(start(&telnet_backend));
        fake_connect(fs);
    }
    // Returns whatever was written since the last take(), not just the reply to these bytes, so
    // earlier output has to be taken first.
    std::string peer(std::initializer_list<int> b)
    {
        fake_receive(fs, bytes(b));
        return take();
    }
};

// The order is that of the back end's option table, not of the numbers. OLD_ENVIRON (36) is
// missing because it is offered only after NEW_ENVIRON (39) is refused.
const std::string active_offers = bytes({IAC, WILL, 31, IAC, WILL, 32, IAC, WILL, 24, IAC, WILL, 39,
                                         IAC, DO, 1, IAC, WILL, 3, IAC, DO, 3});

TEST_F(TelnetTest, ActiveStartOffersTheRequestedOptionsInTableOrder)
{
    ASSERT_TRUE(start(&telnet_backend));
    EXPECT_EQ(fs->port, 23);
    EXPECT_TRUE(fs->oobinline);
    EXPECT_FALSE(fs->privileged_port);
    // The offers are written before the connection is reported as made, so start() alone is enough
    // here.
    EXPECT_EQ(take(), active_offers);
    EXPECT_TRUE(has_event("client negotiation: WILL NAWS"));
    EXPECT_TRUE(has_event("client negotiation: DO SGA"));
    EXPECT_STREQ(realhost, "server");
    EXPECT_EQ(seat.count("specials"), 1);

    EXPECT_FALSE(backend_sendok(be));
    fake_connect(fs);
    EXPECT_TRUE(backend_sendok(be));
    EXPECT_EQ(seat.count("trust:0"), 1);
    // -1 means that the session has not ended yet.
    EXPECT_EQ(backend_exitcode(be), -1);
    // Local echo and editing stay on until the server takes them over.
    EXPECT_TRUE(backend_ldisc_option_state(be, 0));
    EXPECT_TRUE(backend_ldisc_option_state(be, 1));
}

TEST_F(TelnetTest, PassiveModeWaitsAndThenMakesItsOwnOffers)
{
    conf_set_bool(conf, CONF_PassiveTelnet, true);
    connect();
    EXPECT_EQ(take(), "");
    // The first request from the server is answered and also sets off the back end's own offers,
    // which here are just ECHO and SGA. Window size, speed and environment are left for the server
    // to ask for.
    EXPECT_EQ(peer({IAC, DO, 24}),
              bytes({IAC, WILL, 24, IAC, DO, 1, IAC, WILL, 3, IAC, DO, 3}));
    // Only once.
    EXPECT_EQ(peer({IAC, DO, 32}), bytes({IAC, WILL, 32}));
}

TEST_F(TelnetTest, EnvironmentOptionsFallBackAndExcludeEachOther)
{
    connect();
    take();
    // Refused NEW_ENVIRON: offer OLD_ENVIRON instead.
    EXPECT_EQ(peer({IAC, DONT, 39}), bytes({IAC, WILL, 36}));
    // NEW_ENVIRON after all: agree, and withdraw OLD_ENVIRON for good.
    EXPECT_EQ(peer({IAC, DO, 39}), bytes({IAC, WILL, 39, IAC, WONT, 36}));
    // A second request does not bring OLD_ENVIRON back, since both environment options must not be
    // active together.
    EXPECT_EQ(peer({IAC, DO, 36}), bytes({IAC, WONT, 36}));
    EXPECT_TRUE(has_event("server negotiation: DO OLD_ENVIRON"));
}

TEST_F(TelnetTest, WindowSizeDoublesBytes255)
{
    conf_set_int(conf, CONF_TermWidth, 255);
    connect();
    take();
    // Width 255 is the bytes 0 and 255, and the 255 is doubled so that it is not read as IAC: 0
    // 255 255. Height 24 follows as 0 24.
    EXPECT_EQ(peer({IAC, DO, 31}), bytes({IAC, SB, 31, 0, 255, 255, 0, 24, IAC, SE}));
    EXPECT_TRUE(has_event("client subnegotiation: SB NAWS 255,24"));
    backend_size(be, 300, 0x1FF);
    // 300 is 1 * 256 + 44, and 0x1FF is 1 and 255, with the 255 doubled again.
    EXPECT_EQ(take(), bytes({IAC, SB, 31, 1, 44, 1, 255, 255, IAC, SE}));
}

TEST_F(TelnetTest, WindowSizeBeforeNawsIsOnlyStored)
{
    connect();
    take();
    backend_size(be, 100, 40);
    EXPECT_EQ(take(), "");
    // Agreement to the option sends the stored size, not the one from the settings.
    EXPECT_EQ(peer({IAC, DO, 31}), bytes({IAC, SB, 31, 0, 100, 0, 40, IAC, SE}));
}

TEST_F(TelnetTest, ReceivedCrNulBecomesCrUnlessServerBinary)
{
    connect();
    fake_receive(fs, std::string("a\r\0b\r\nc\xff\xff", 9));
    // The NUL after CR is dropped, CR LF stays as it is, and the doubled 255 becomes one data
    // byte.
    EXPECT_EQ(seat.output, "a\rb\r\nc\xff");
    take();
    // Once the server sends binary, a NUL is data even after a CR.
    EXPECT_EQ(peer({IAC, WILL, 0}), bytes({IAC, DO, 0}));
    seat.output.clear();
    fake_receive(fs, std::string("x\r\0y", 4));
    EXPECT_EQ(seat.output, std::string("x\r\0y", 4));
}

TEST_F(TelnetTest, CrNulStateSurvivesBlockBoundaries)
{
    connect();
    fake_receive(fs, "a\r");
    // The NUL opens the second block, so the back end has to remember that the last block ended in
    // a CR.
    fake_receive(fs, std::string("\0b", 2));
    EXPECT_EQ(seat.output, "a\rb");
}

TEST_F(TelnetTest, ServerEchoAndSgaTurnLocalEchoAndEditingOff)
{
    connect();
    take();
    // Echo and editing are switched separately. ECHO turns off only local echo (index 1); editing
    // (index 0) goes when SGA is on as well.
    peer({IAC, WILL, 1});
    EXPECT_FALSE(backend_ldisc_option_state(be, 1));
    EXPECT_TRUE(backend_ldisc_option_state(be, 0));
    peer({IAC, WILL, 3});
    EXPECT_FALSE(backend_ldisc_option_state(be, 0));
    // WONT ECHO from active: we acknowledge and echo locally again.
    EXPECT_EQ(peer({IAC, WONT, 1}), bytes({IAC, DONT, 1}));
    EXPECT_TRUE(backend_ldisc_option_state(be, 1));
}

TEST_F(TelnetTest, UnknownOptionsAreRefused)
{
    connect();
    take();
    EXPECT_EQ(peer({IAC, WILL, 99}), bytes({IAC, DONT, 99}));
    EXPECT_EQ(peer({IAC, DO, 99}), bytes({IAC, WONT, 99}));
    // Refusals of an option that is already off get no reply. Answering them could make both sides
    // acknowledge each other without end.
    EXPECT_EQ(peer({IAC, WONT, 99, IAC, DONT, 99}), "");
    EXPECT_TRUE(has_event("server negotiation: WILL <unknown>"));
}

TEST_F(TelnetTest, SendEscapesIacAndCr)
{
    connect();
    take();
    // The literal is split because a hex escape would otherwise take in the b that follows it.
    backend_send(be, "a\xff" "b\rc", 5);
    EXPECT_EQ(take(), std::string("a\xff\xff" "b\r\0c", 7));
    // Our BINARY on: CR goes as it is.
    EXPECT_EQ(peer({IAC, DO, 0}), bytes({IAC, WILL, 0}));
    backend_send(be, "\r\xff", 2);
    // Binary mode changes only the handling of CR. 255 is still doubled, or the server would read
    // it as a command.
    EXPECT_EQ(take(), "\r\xff\xff");
}

TEST_F(TelnetTest, TerminalTypeAndSpeedAnswers)
{
    conf_set_str(conf, CONF_TerminalType, "xterm-256color");
    connect();
    take();
    // The 1 asks for the value, and the reply starts with 0. The configured name is sent in upper
    // case.
    EXPECT_EQ(peer({IAC, SB, 24, 1, IAC, SE}),
              std::string("\xff\xfa\x18\x00XTERM-256COLOR\xff\xf0", 20));
    EXPECT_TRUE(has_event("client subnegotiation: SB TTYPE IS XTERM-256COLOR"));
    EXPECT_EQ(peer({IAC, SB, 32, 1, IAC, SE}),
              std::string("\xff\xfa\x20\x00" "38400,38400\xff\xf0", 17));
    // Malformed requests are only logged.
    EXPECT_EQ(peer({IAC, SB, 24, 1, 1, IAC, SE}), "");
    EXPECT_EQ(peer({IAC, SB, 32, IAC, SE}), "");
    EXPECT_TRUE(has_event("server subnegotiation: SB TSPEED <something weird>"));
}

TEST_F(TelnetTest, EnvironmentAnswers)
{
    conf_set_str_str(conf, CONF_Environment, "LANG", "C");
    conf_set_str(conf, CONF_UserName, "alice");
    connect();
    take();
    // Here 0 comes before a name and 1 before a value. The user name is added as USER after the
    // configured variables.
    EXPECT_EQ(peer({IAC, SB, 39, 1, IAC, SE}),
              std::string("\xff\xfa\x27\x00\x00LANG\x01" "C\x00USER\x01" "alice\xff\xf0", 24));
    EXPECT_TRUE(has_event("client subnegotiation: SB NEW_ENVIRON IS:"));
    EXPECT_TRUE(has_event("    LANG=C"));
    EXPECT_TRUE(has_event("    USER=alice"));
    // OLD_ENVIRON: swapped codes without RFCEnviron, unless the request shows otherwise.
    EXPECT_EQ(peer({IAC, SB, 36, 1, IAC, SE}),
              std::string("\xff\xfa\x24\x00\x01LANG\x00" "C\x01USER\x00" "alice\xff\xf0", 24));
    // The extra 0 in the request shows that this server uses 0 for names, so the answer keeps the
    // unswapped codes.
    EXPECT_EQ(peer({IAC, SB, 36, 1, 0, IAC, SE}),
              std::string("\xff\xfa\x24\x00\x00LANG\x01" "C\x00USER\x01" "alice\xff\xf0", 24));
}

TEST_F(TelnetTest, EnvironmentWithNothingToSend)
{
    connect();
    take();
    // An empty list still gets a reply, so the server is not left waiting for one.
    EXPECT_EQ(peer({IAC, SB, 39, 1, IAC, SE}), bytes({IAC, SB, 39, 0, IAC, SE}));
    EXPECT_TRUE(has_event("client subnegotiation: SB NEW_ENVIRON IS <nothing>"));
}

TEST_F(TelnetTest, IacInAnswerTextIsDoubled)
{
    conf_set_str(conf, CONF_TerminalType, "a\xff");
    connect();
    take();
    // Three bytes of 255 in a row: the first two are the doubled data byte, the third starts IAC
    // SE.
    EXPECT_EQ(peer({IAC, SB, 24, 1, IAC, SE}),
              std::string("\xff\xfa\x18\x00" "A\xff\xff\xff\xf0", 9));
}

TEST_F(TelnetTest, OverlongSubnegotiationIsCutAndTheStreamGoesOn)
{
    connect();
    take();
    std::string sb = bytes({IAC, SB, 24}) + std::string(3 * TELNET_SB_MAX, 'x') +
                     bytes({IAC, SE}) + "after";
    // The text beyond the limit is dropped, but the reader still has to look for IAC SE, or
    // "after" would be swallowed too.
    fake_receive(fs, sb);
    EXPECT_EQ(seat.output, "after");
    EXPECT_TRUE(has_event("server subnegotiation: SB TTYPE <something weird>\r\n") ||
                has_event("server subnegotiation: SB TTYPE <something weird> "));
}

struct SpecialCase {
    int code;
    std::string wire;
};

TEST_F(TelnetTest, SpecialCommands)
{
    connect();
    take();
    // Code 3 writes nothing yet, because SGA is not on, and 99 stands for a code the back end does
    // not know.
    const SpecialCase cases[] = {
        {SS_BRK, bytes({IAC, 243})},  {SS_EOF, bytes({IAC, 236})}, {SS_NOP, bytes({IAC, 241})},
        {SS_AYT, bytes({IAC, 246})},  {SS_EC, bytes({IAC, 247})},  {SS_EL, bytes({IAC, 248})},
        {SS_GA, bytes({IAC, 249})},   {SS_ABORT, bytes({IAC, 238})}, {SS_AO, bytes({IAC, 245})},
        {SS_IP, bytes({IAC, 244})},   {SS_SUSP, bytes({IAC, 237})}, {SS_EOR, bytes({IAC, 239})},
        {SS_EOL, "\r\n"},             {3, ""},                     {99, ""},
    };
    for (const SpecialCase &c : cases) {
        backend_special(be, c.code, 0);
        EXPECT_EQ(take(), c.wire) << "code " << c.code;
    }
    // The keepalive NOP only while the server suppresses go-ahead.
    peer({IAC, WILL, 3});
    backend_special(be, 3, 0);
    EXPECT_EQ(take(), bytes({IAC, 241}));
    // Synch: IAC as data, DM urgent.
    fs->writes.clear();
    backend_special(be, SS_SYNCH, 0);
    // An assertion, since the lines below index both writes.
    ASSERT_EQ(fs->writes.size(), 2u);
    EXPECT_EQ(fs->writes[0], std::make_pair(false, bytes({IAC})));
    EXPECT_EQ(fs->writes[1], std::make_pair(true, bytes({242})));
    take();
    // New line under our BINARY.
    peer({IAC, DO, 0});
    backend_special(be, SS_EOL, 0);
    EXPECT_EQ(take(), "\r");

    // The list ends with SS_EXITMENU, and code that walks it must stop there: index 15 here, after
    // 15 entries that include separators.
    const SessionSpecial *sp = backend_get_specials(be);
    EXPECT_STREQ(sp[0].name, "Are You There");
    EXPECT_EQ(sp[7].code, SS_SEP);
    EXPECT_STREQ(sp[14].name, "End Of File");
    EXPECT_EQ(sp[15].code, SS_EXITMENU);
}

// An urgent write drops what the socket still queues: the DM waits until the IAC has left, and
// what is written meanwhile follows the DM.
TEST_F(TelnetTest, SynchWaitsForQueuedOutputBeforeItsUrgentDataMark)
{
    using W = std::pair<bool, std::string>;
    connect();
    take();
    fs->writes.clear();
    // Plays a socket with 100 bytes still to send.
    fs->backlog = 100;
    backend_special(be, SS_SYNCH, 0);
    EXPECT_EQ(fs->writes, (std::vector<W>{{false, bytes({IAC})}}));
    backend_send(be, "ab\xff", 3);
    backend_special(be, SS_SYNCH, 0);  // the waiting one covers it
    backend_special(be, SS_AYT, 0);
    EXPECT_EQ(fs->writes.size(), 1u);
    // 100 bytes in the socket and 6 held back: a, b, the doubled 255 and the two bytes of Are You
    // There. Neither the waiting DM nor the second synch is counted.
    EXPECT_EQ(backend_sendbuffer(be), 106u);
    // Going down to 40 is not enough: the held output moves only when the socket is empty. The
    // seat is told 46, which is 40 plus the 6 held bytes.
    plug_sent(fs->plug, 40);
    EXPECT_EQ(fs->writes.size(), 1u);
    EXPECT_EQ(backend_sendbuffer(be), 46u);
    EXPECT_EQ(seat.calls.back(), "sent:46");

    fs->backlog = 0;
    plug_sent(fs->plug, 0);
    // The DM goes alone as an urgent write, and the held bytes follow in one ordinary write in the
    // order they were sent.
    EXPECT_EQ(fs->writes, (std::vector<W>{{false, bytes({IAC})},
                                          {true, bytes({242})},
                                          {false, "ab" + bytes({IAC, IAC, IAC, 246})}}));
    EXPECT_EQ(backend_sendbuffer(be), 0u);
    EXPECT_EQ(seat.calls.back(), "sent:0");

    // With nothing queued the DM goes at once again.
    fs->writes.clear();
    backend_special(be, SS_SYNCH, 0);
    EXPECT_EQ(fs->writes, (std::vector<W>{{false, bytes({IAC})}, {true, bytes({242})}}));
}

TEST_F(TelnetTest, UrgentDataDiscardsUntilDataMark)
{
    connect();
    // The last argument marks the data as urgent. Text up to the DM (242) is thrown away, and text
    // after it is shown.
    fake_receive(fs, "lost" + bytes({IAC, 242}) + "kept", 1);
    EXPECT_EQ(seat.output, "kept");
}

struct CloseCase {
    int type;
    const char *text;
    int exitcode;
    bool fatal;
};

TEST_F(TelnetTest, ClosingReportsAndSetsTheExitCode)
{
    // A normal close gives exit code 0, the other two INT_MAX. Only the network error is reported
    // as fatal; an abort by the user is logged but raises no message.
    const CloseCase cases[] = {
        {PLUG_CLOSE_NORMAL, nullptr, 0, false},
        {PLUG_CLOSE_ERROR, "Network error: Connection reset by peer", INT_MAX, true},
        {PLUG_CLOSE_USER_ABORT, "User aborted connection setup", INT_MAX, false},
    };
    for (const CloseCase &c : cases) {
        SCOPED_TRACE(c.type);
        // Clears the records of the round before without changing the seat's address.
        seat = RecSeat();
        connect();
        fake_close(fs, c.type, c.text);
        EXPECT_TRUE(fs->closed);
        EXPECT_FALSE(backend_connected(be));
        EXPECT_EQ(backend_exitcode(be), c.exitcode);
        EXPECT_EQ(seat.count("exit"), 1);
        EXPECT_EQ(seat.count("disconnect"), 1);
        EXPECT_EQ(seat.fatal.size(), c.fatal ? 1u : 0u);
        if (c.text)
            EXPECT_TRUE(has_event(c.text));
        backend_send(be, "x", 1);  // nothing happens once closed
        // The back end and the host name are released and reset by hand, because the next round
        // calls start() again.
        backend_free(be);
        be = nullptr;
        mem_free(realhost);
        realhost = nullptr;
        taken = 0;
    }
}

TEST_F(TelnetTest, LookupFailureIsReturnedAndNothingIsLeft)
{
    // The failure comes back from start() itself, not through the seat, as the session never
    // began.
    EXPECT_FALSE(start(&telnet_backend, "nosuchhost", 23));
    EXPECT_EQ(init_error, "Host does not exist");
    EXPECT_EQ(be, nullptr);
    EXPECT_TRUE(fake_sockets.empty());
}

TEST_F(TelnetTest, LogHostIsReportedWithoutItsPort)
{
    conf_set_str(conf, CONF_LogHost, "shown.example:2323");
    ASSERT_TRUE(start(&telnet_backend, "server", 2323));
    // Only the reported name changes. The connection still uses the port given to start().
    EXPECT_STREQ(realhost, "shown.example");
    EXPECT_EQ(fs->port, 2323);
}

// A plain global, as the clock is handed over as a function without arguments. Tests move it by
// hand instead of waiting.
uint32_t fake_now;
uint32_t fake_clock() { return fake_now; }

TEST_F(TelnetTest, KeepalivesFollowPingInterval)
{
    fake_now = 1000;
    // Set before connect(), so that the first keepalive is timed by the fake clock.
    timing_set_clock(fake_clock);
    conf_set_int(conf, CONF_PingInterval, 5);
    connect();
    // Without SGA from the server the keepalive would write nothing, and the test could not see
    // it.
    peer({IAC, WILL, 3});
    uint32_t next;
    // An interval of 5 seconds is 5000 ticks: nothing is sent after 4999, and the NOP goes out 2
    // ticks later.
    fake_now += 4999;
    run_timers(0, &next);
    EXPECT_EQ(take(), "");
    fake_now += 2;
    run_timers(0, &next);
    EXPECT_EQ(take(), bytes({IAC, 241}));
    fake_now += 5001;
    run_timers(0, &next);
    EXPECT_EQ(take(), bytes({IAC, 241}));
    // Turned off by reconfiguration.
    Conf *off = conf_copy(conf);
    conf_set_int(off, CONF_PingInterval, 0);
    // The changed copy is destroyed right after this call, so the back end must not go on using
    // the caller's pointer.
    backend_reconfig(be, off);
    conf_destroy(off);
    fake_now += 10000;
    run_timers(0, &next);
    EXPECT_EQ(take(), "");
    // Freed while the fake clock is still set, so the back end lives on one clock from start to
    // end.
    backend_free(be);
    be = nullptr;
    timing_set_clock(nullptr);
}

TEST_F(TelnetTest, OutputThrottlesTheSocket)
{
    connect();
    // A backlog of 5000 is enough to freeze the socket. Reporting 100 releases it, and 4097
    // freezes it again, so unthrottle can work in both directions.
    seat.backlog = 5000;
    fake_receive(fs, "data");
    EXPECT_TRUE(fs->frozen);
    backend_unthrottle(be, 100);
    EXPECT_FALSE(fs->frozen);
    backend_unthrottle(be, 4097);
    EXPECT_TRUE(fs->frozen);
}

}  // namespace
