// The hop engine on a fake clock: start order through previous hops, lost hops and their
// dependants, the back-off series, failures of a start, the tunnel timer and disconnect.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tunnel/engine_fixture.h"
#include "tunnel-manager/tunnel_engine.h"

using namespace tunnel_test;

namespace {

// Drives the hop engine through whole connection runs with fake tool processes and a clock that
// moves only when a test advances it. A test adds hops, connects, then feeds output lines or
// process ends to a hop and checks the status texts, the log, the balloons and the number of
// starts. Hops count from 0 in the calls but from 1 in the texts, and a log entry for hop -1
// belongs to the tunnel as a whole. The constant is the tool's line confirming hop 1's forwarding
// to hop 2, which is what lets the second hop start.
const std::string JUMP_LINE = "Local port 127.0.0.1:2222 forwarding to 10.0.0.2:22";

TEST_F(EngineTest, SecondHopWaitsForTheFirst)
{
    add_hop("gw", "gw.example");
    add_hop("db", "10.0.0.2", true);
    connect();
    EXPECT_TRUE(logged("Connecting (2 hops)...", -1));
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(status(0), "Connecting...");
    EXPECT_EQ(status(1), "Waiting for hop 1");
    EXPECT_EQ(tunnel_state(e, nullptr, nullptr), TUNNEL_CONNECTING);
    // Logging in is not enough to start hop 2: hop 1 still has a forwarding to open, so the number
    // of tools stays at one until the tool reports the port as listening.
    login(0);
    EXPECT_EQ(status(0), "Authenticated, opening ports...");
    EXPECT_EQ(tools.size(), 1u);
    feed(0, JUMP_LINE + "\n");
    EXPECT_EQ(status(0), "Connected");
    EXPECT_TRUE(logged("Connected; local port 2222 for hop 2 is listening.", 0));
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_TRUE(logged("Starting: 10.0.0.2:22 through hop 1 (127.0.0.1:2222)", 1));
    EXPECT_EQ(u8(tools[1]->command_line).substr(u8(tools[1]->command_line).find(" -ssh")),
              " -ssh -v -N -P 2222 127.0.0.1");
    EXPECT_EQ(u8(tools[0]->command_line).substr(u8(tools[0]->command_line).find(" -ssh")),
              " -ssh -v -N -L 127.0.0.1:2222:10.0.0.2:22 gw.example");
    login(1);
    int up = 0, n = 0;
    EXPECT_EQ(tunnel_state(e, &up, &n), TUNNEL_UP);
    EXPECT_EQ(up, 2);
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(logged("Tunnel is up (2/2 hops).", -1));
    EXPECT_EQ(balloons, std::vector<std::string>{"Tunnel is up."});
}

// Only a hop marked as going through the previous one has to wait. The tools list is in order of
// starting, so its second entry belongs to hop index 2, while index 1 waits for index 0.
TEST_F(EngineTest, DirectHopsStartTogether)
{
    add_hop("a", "h1");
    add_hop("b", "h2", true);
    add_hop("c", "h3");
    connect();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]->hop, 0);
    EXPECT_EQ(tools[1]->hop, 2);
    EXPECT_EQ(hop_state(e, 1), HOP_WAITING);
    EXPECT_EQ(u8(hop_label(e, 1)), "2 b");
}

// Losing hop 1 ends hop 2 as well, since its connection runs through hop 1's port. Only hop 1 gets
// a reconnect delay; hop 2 goes back to waiting and starts again when the port is confirmed once
// more.
TEST_F(EngineTest, LostFirstHopStopsAndRestartsTheSecond)
{
    add_hop("gw", "gw.example");
    add_hop("", "10.0.0.2", true);
    connect();
    login(0, {JUMP_LINE});
    login(1);
    ASSERT_EQ(tunnel_state(e, nullptr, nullptr), TUNNEL_UP);
    // Kept so that the end of this particular process can still be delivered after the engine has
    // given it up.
    FakeTool *second = tool(1);
    exit_hop(0);
    EXPECT_TRUE(logged("tarko exited (code 1).", 0));
    EXPECT_TRUE(logged("Reconnecting in 3 s (attempt 1).", 0));
    const LogLine *stopped = find_log("Stopped: the hop it goes through is down");
    ASSERT_NE(stopped, nullptr) << log_text();
    EXPECT_EQ(stopped->hop, 1);
    EXPECT_EQ(stopped->level, LOG_INFO);
    EXPECT_TRUE(second->terminated);
    EXPECT_EQ(status(0), "Reconnecting in 3 s");
    EXPECT_EQ(status(1), "Waiting for hop 1");
    EXPECT_EQ(balloons.back(), "! Connection of hop 1 gw lost, reconnecting.");
    EXPECT_EQ(tunnel_state(e, nullptr, nullptr), TUNNEL_PARTIAL);
    // The second hop's own end arrives late and is dropped.
    size_t lines = log.size();
    exit_of(second);
    EXPECT_EQ(log.size(), lines);
    advance(1000);
    EXPECT_EQ(status(0), "Reconnecting in 2 s");
    // 1000 + 2000 ms complete the 3 s delay, so hop 1 runs a second time, while hop 2 stays at one
    // start until the new login and port line.
    advance(2000);
    ASSERT_EQ(started(0), 2);
    EXPECT_EQ(started(1), 1);
    login(0, {JUMP_LINE});
    EXPECT_EQ(started(1), 2);
    login(1);
    EXPECT_EQ(tunnel_state(e, nullptr, nullptr), TUNNEL_UP);
}

TEST_F(EngineTest, BackOffSeriesAndReset)
{
    add_hop("", "h");
    connect();
    // Delays in seconds for consecutive losses; from the sixth attempt on the delay stays at 60.
    const int delays[] = {3, 5, 10, 20, 30, 60, 60};
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        exit_hop(0);
        std::string line = "Reconnecting in " + std::to_string(delays[i]) + " s (attempt " +
                           std::to_string(i + 1) + ").";
        EXPECT_TRUE(logged(line, 0)) << log_text();
        // Stops 1001 ms short of the delay, more than one timer tick, so no start may have
        // happened yet. For the first delay that is 1999 ms, and the following 1001 ms reach 3000.
        advance(delays[i] * 1000 - 1001);
        EXPECT_EQ(started(0), i + 1);
        advance(1001);
        EXPECT_EQ(started(0), i + 2);
    }
    // With no forwardings to wait for, the login alone makes the hop connected, and that sets the
    // series back. The 3 s line then stands in the log twice: from the first round of the loop and
    // from this loss.
    login(0);
    ASSERT_EQ(hop_state(e, 0), HOP_CONNECTED);
    exit_hop(0);
    EXPECT_EQ(count_logged("Reconnecting in 3 s (attempt 1)."), 2);
}

TEST_F(EngineTest, ReconnectOffFailsWithBalloon)
{
    t.auto_reconnect = false;
    add_hop("gw", "h");
    connect();
    exit_hop(0);
    EXPECT_EQ(status(0), "Failed");
    EXPECT_TRUE(logged("Automatic reconnect is off. Use Connect to try again.", 0));
    EXPECT_EQ(balloons.back(), "! Hop 1 gw failed: tarko exited");
    EXPECT_EQ(tunnel_state(e, nullptr, nullptr), TUNNEL_FAILED);
    // Two minutes is twice the longest back-off delay, so a restart that was still scheduled would
    // show up here.
    advance(120000);
    EXPECT_EQ(started(0), 1);

    connect();
    // A fatal error line from the tool replaces the general "tarko exited" as the reason in both
    // the status and the balloon.
    feed(0, "FATAL ERROR: Network error: Connection refused\n");
    exit_hop(0);
    EXPECT_EQ(status(0), "Failed: FATAL ERROR: Network error: Connection refused");
    EXPECT_EQ(balloons.back(), "! Hop 1 gw failed: FATAL ERROR: Network error: Connection refused");
}

TEST_F(EngineTest, UnconfirmedForwardingsTakenAsOpenAfterThreeSeconds)
{
    Hop &h = add_hop("", "h");
    add_forward(h, ForwardType::Local, "3306", "db:3306");
    add_forward(h, ForwardType::Remote, "9000", "localhost:80");
    connect();
    // Puts the login between two ticks. It happens at 500 ms; after 3000 more the last tick was at
    // 3000, when the login was 2500 ms old, and only the tick at 4000 finds it older than 3 s.
    advance(500);
    login(0);
    EXPECT_EQ(hop_state(e, 0), HOP_OPENING_PORTS);
    advance(3000);  // ticks at 1000 ms steps: 3 s old only after this
    EXPECT_EQ(hop_state(e, 0), HOP_OPENING_PORTS);
    advance(1000);
    EXPECT_EQ(hop_state(e, 0), HOP_CONNECTED);
    EXPECT_TRUE(logged("Tunnel is up (1/1 hops).", -1));
}

TEST_F(EngineTest, DisconnectDuringWaitLeavesAllIdle)
{
    add_hop("", "h1");
    add_hop("", "h2", true);
    connect();
    exit_hop(0);
    ASSERT_EQ(hop_state(e, 0), HOP_RECONNECT_WAIT);
    // Disconnecting has to cancel the pending reconnect too: the timer is gone, and ten more
    // seconds start no tool. A second disconnect finds nothing running and logs nothing.
    tunnel_disconnect(e);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(hop_state(e, i), HOP_IDLE);
        EXPECT_EQ(status(i), "");
    }
    EXPECT_EQ(count_logged("Disconnected."), 1);
    EXPECT_EQ(tunnel_state(e, nullptr, nullptr), TUNNEL_OFF);
    EXPECT_TRUE(timers.empty());
    advance(10000);
    EXPECT_EQ(tools.size(), 1u);
    tunnel_disconnect(e);
    EXPECT_EQ(count_logged("Disconnected."), 1);
}

TEST_F(EngineTest, NoHopsStaysOff)
{
    connect();
    EXPECT_TRUE(logged("No hops configured.", -1));
    EXPECT_EQ(find_log("No hops configured.")->level, LOG_ERROR);
    EXPECT_FALSE(engine_is_running(e));
    EXPECT_TRUE(timers.empty());
}

// Without a tool each hop fails by itself and no process is started. The status stays short, while
// the log adds the path that was tried and what to do about it.
TEST_F(EngineTest, MissingToolFailsEveryHop)
{
    text_copy(t.tool_path, tool_path_of(dir / "nothing.exe"), TEXT_LONG);
    add_hop("", "h1");
    add_hop("", "h2");
    connect();
    EXPECT_TRUE(tools.empty());
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(status(i), "Failed: tarko.exe not found");
    std::string where = u8(t.tool_path);
    EXPECT_TRUE(logged("tarko.exe not found (" + where +
                           "). Put tarko.exe next to vantulr-tunnel.exe or set its path in the "
                           "tunnel options.",
                       1))
        << log_text();
    EXPECT_EQ(tunnel_state(e, nullptr, nullptr), TUNNEL_FAILED);
}

TEST_F(EngineTest, StartFailuresOfThePlatform)
{
    add_hop("", "h1");
    // Makes the fake platform refuse the start. A pipe failure gives only the plain "Failed"
    // status, whereas a failed process creation also carries its reason there.
    start_status = ToolStartStatus::PipeFailed;
    connect();
    EXPECT_TRUE(logged("CreatePipe failed (error 5)", 0));
    EXPECT_EQ(status(0), "Failed");
    start_status = ToolStartStatus::CreateFailed;
    connect();
    // The log shows the full path: one with a drive letter is used as it is, another is taken
    // relative to the program's folder.
    std::u16string tool = t.tool_path[1] == u':' ? std::u16string(t.tool_path)
                                                  : module_dir() + t.tool_path;
    EXPECT_TRUE(logged("Cannot start \"" + u8(tool) + "\" (error 5).", 0))
        << log_text();
    EXPECT_EQ(status(0), "Failed: cannot start tarko (error 5)");
}

TEST_F(EngineTest, MissingTargetFailsTheStart)
{
    add_hop("", "");
    connect();
    EXPECT_TRUE(logged("Host name or session profile missing.", 0));
    EXPECT_EQ(status(0), "Failed: Host name or session profile missing.");
}

// Output and ends of an earlier run are freed without effect (ASan sees any leak).
TEST_F(EngineTest, StaleMessagesDropped)
{
    add_hop("", "h");
    connect();
    FakeTool *first = tool(0);
    exit_of(first);
    advance(3000);
    ASSERT_EQ(started(0), 2);
    size_t lines = log.size();
    // "Access granted" would log the hop in if it were taken for the current run; the hop staying
    // in HOP_STARTING shows that it was not.
    feed_to(first, "Access granted\nleft over\n");
    exit_of(first);
    // Indexes 8 and -1 lie outside the hop range 0 to 7 and must be dropped before they are used
    // to look up a hop.
    hop_on_output(e, output_chunk_new(8, 0, "x\n", 2));
    hop_on_exit(e, exit_notice_new(-1, 0, 0));
    EXPECT_EQ(log.size(), lines);
    EXPECT_EQ(hop_state(e, 0), HOP_STARTING);
}

TEST_F(EngineTest, TunnelStateTable)
{
    struct Case {
        bool reconnect, lose_first, connect_second;
        TunnelState expected;
    };
    // A failed hop beside one still connecting makes the tunnel failed, but beside a connected one
    // only partly up. A hop waiting to reconnect counts as partly up in either case.
    const Case cases[] = {
        {false, true, false, TUNNEL_FAILED},
        {false, true, true, TUNNEL_PARTIAL},
        {true, true, true, TUNNEL_PARTIAL},
        {true, true, false, TUNNEL_PARTIAL},
        {true, false, true, TUNNEL_CONNECTING},
        {true, false, false, TUNNEL_CONNECTING},
    };
    add_hop("", "h1");
    add_hop("", "h2");
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        t.auto_reconnect = c.reconnect;
        // Connects again over the previous row's run, so each row relies on both hops beginning
        // afresh.
        connect();
        if (c.connect_second)
            login(1);
        if (c.lose_first)
            exit_hop(0);
        EXPECT_EQ(tunnel_state(e, nullptr, nullptr), c.expected);
    }
    tunnel_disconnect(e);
    EXPECT_EQ(tunnel_state(e, nullptr, nullptr), TUNNEL_OFF);
    EXPECT_EQ(std::u16string(tunnel_state_text(TUNNEL_PARTIAL)), u"Partly connected / reconnecting");
    EXPECT_EQ(std::u16string(hop_status_text(e, 8)), u"");
    EXPECT_EQ(std::u16string(hop_label(e, 2)), u"?");
    EXPECT_EQ(std::u16string(hop_label(e, 1)), u"2");
}

// A profile copy is made for a hop through the previous one and removed at its first output.
TEST_F(EngineTest, ProfileCopyGoneAfterFirstOutput)
{
    write("p.vantu", "[Vantu Session]\r\nHostName=inner\r\nPortNumber=22\r\n");
    add_hop("", "gw");
    Hop &h = add_hop("", "", true, 2300);
    text_copy(h.profile, path("p.vantu"), TEXT_LONG);
    connect();
    login(0, {"Local port 127.0.0.1:2300 forwarding to inner:22"});
    ASSERT_EQ(started(1), 1);
    std::string line = u8(tool(1)->command_line);
    size_t at = line.find("-load ");
    ASSERT_NE(at, std::string::npos) << line;
    // The copy's path stands between "-load ", six characters long, and the following " -P".
    std::string copy = line.substr(at + 6, line.find(" -P") - at - 6);
    EXPECT_NE(copy.find("vantulr-tunnel-"), std::string::npos);
    EXPECT_NE(line.find("-P 2300"), std::string::npos) << line;
    ASSERT_TRUE(std::filesystem::exists(copy));
    EXPECT_NE(read_file(copy).find("HostName=127.0.0.1\r\nPortNumber=2300\r\n"), std::string::npos);
    // The log names the real target read from the profile, not the local address written into the
    // copy.
    EXPECT_TRUE(logged("Starting: inner:22 through hop 1 (127.0.0.1:2300)", 1)) << log_text();
    feed(1, "Looking up host\n");
    EXPECT_FALSE(std::filesystem::exists(copy));
}

}  // namespace
