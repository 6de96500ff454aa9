/*
 * Starts real child processes as local proxy and pre-connect commands and checks what the client's
 * plug receives, logs and is told on closing. The relay program built with the tests plays the
 * command: given a port it joins its standard streams to the echo server, and its other modes just
 * produce output. Each test sets up the loop, opens a socket and then pumps until the plug reports
 * the close, since process output arrives through loop callbacks.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/proxy/net_conf.h"
#include "tests/proxy/win/net_test_util.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/handle_io.h"

using namespace nettest;

namespace {

// The canonical name that the lookup allocates is of no use here and is freed at once; only the
// address is returned.
SockAddr *lookup(const char *host)
{
    char *canonical = nullptr;
    SockAddr *a = sk_namelookup(host, &canonical, 0);
    free(canonical);
    return a;
}

TEST(LocalCommandTest, RelayCarriesOneMiBBothWays)
{
    loop_init();
    EchoServer echo;
    ASSERT_NE(echo.port, 0);
    Conf *conf = net_test_conf();
    conf_set_int(conf, CONF_ProxyMethod, 5);
    conf_set_bool(conf, CONF_ProxyLocalhost, true);
    // The quotes keep a program path with spaces in one piece. %port becomes the echo server's
    // port, the single argument the relay expects.
    conf_set_str(conf, CONF_ProxyTelnetCommand, "\"" VT_RELAY_EXE "\" %port");
    conf_set_str(conf, CONF_ProxyPassword, "not-in-the-log");

    RecPlug rp;
    Socket *s = new_connection(lookup("127.0.0.1"), "127.0.0.1", echo.port, false, false, false,
                               false, rp.p(), conf, nullptr);
    ASSERT_EQ(sk_socket_error(s), nullptr);
    // 1048576 bytes are four times the relay's 262144-byte buffer, so the data must cross in
    // several pieces in each direction.
    const std::string data = pattern(1 << 20, 11);
    sk_write(s, data.data(), data.size());  // held until the process starts
    // The end of file makes the round trip too: the relay's input ends, it shuts down its sending
    // side, and once the echo side finishes it closes its output, which ends the connection here.
    sk_write_eof(s);
    EXPECT_TRUE(pump(60000, [&] { return rp.closed; }));
    EXPECT_EQ(rp.close_type, PLUG_CLOSE_NORMAL) << rp.close_text;
    ASSERT_EQ(rp.received.size(), data.size());
    EXPECT_TRUE(rp.received == data);
    ASSERT_GE(rp.log.size(), 1u);
    // The expected text holds a backslash before the quote: the command's own quotes are escaped
    // in the log.
    EXPECT_EQ(rp.log[0].rfind("proxy: Starting local proxy command: \\\"", 0), 0u) << rp.log[0];
    for (const std::string &l : rp.log)
        EXPECT_EQ(l.find("not-in-the-log"), std::string::npos);
    sk_close(s);
    conf_destroy(conf);
}

TEST(LocalCommandTest, FrozenConsumerKeepsOneBlockAndTheRestWaits)
{
    loop_init();
    RecPlug rp;
    ProcessWatcher *pw = nullptr;
    Socket *s = platform_start_subprocess("\"" VT_RELAY_EXE "\" --emit 102400", rp.p(),
                                          "relay stderr", &pw);
    ASSERT_EQ(sk_socket_error(s), nullptr);
    sk_set_frozen(s, true);
    // Waits the full 1.5 seconds so that the child has time to start and write. None of its output
    // may reach the plug while the socket is frozen, and all 102400 bytes must follow after the
    // thaw.
    pump(1500, [] { return false; });
    EXPECT_EQ(rp.received.size(), 0u);
    sk_set_frozen(s, false);
    EXPECT_TRUE(pump(20000, [&] { return rp.closed; }));
    EXPECT_EQ(rp.received.size(), 102400u);
    EXPECT_EQ(rp.close_type, PLUG_CLOSE_NORMAL);
    sk_close(s);
    process_watcher_free(pw);
}

TEST(LocalCommandTest, CommandThatCannotStartGivesAnErrorSocket)
{
    loop_init();
    RecPlug rp;
    ProcessWatcher *pw = nullptr;
    // A failed start still returns a socket, which carries the error text and has to be closed,
    // while the watcher pointer stays null and needs no freeing.
    Socket *s = platform_start_subprocess("Z:\\no\\such\\program.exe", rp.p(), "x", &pw);
    const char *err = sk_socket_error(s);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err).rfind("Unable to start local command: ", 0), 0u) << err;
    EXPECT_EQ(pw, nullptr);
    sk_close(s);

    // Through the main connection's pre-connect command: the failure is reported at once
    // instead of waiting for a process that never ran.
    Conf *conf = net_test_conf();
    conf_set_str(conf, CONF_PreConnectCommand, "Z:\\no\\such\\program.exe");
    Socket *m = new_main_connection(lookup("127.0.0.1"), "127.0.0.1", 9, false, false, false,
                                    false, rp.p(), conf, nullptr, nullptr);
    ASSERT_NE(sk_socket_error(m), nullptr);
    EXPECT_EQ(std::string(sk_socket_error(m)).rfind("Unable to start local command: ", 0), 0u);
    sk_close(m);

    // As a local proxy command: the client hears of it through closing.
    conf_set_str(conf, CONF_PreConnectCommand, "");
    conf_set_int(conf, CONF_ProxyMethod, 5);
    conf_set_bool(conf, CONF_ProxyLocalhost, true);
    conf_set_str(conf, CONF_ProxyTelnetCommand, "Z:\\no\\such\\program.exe %host");
    RecPlug lp;
    Socket *l = new_connection(lookup("127.0.0.1"), "127.0.0.1", 9, false, false, false, false,
                               lp.p(), conf, nullptr);
    EXPECT_TRUE(pump(5000, [&] { return lp.closed; }));
    EXPECT_EQ(lp.close_type, PLUG_CLOSE_ERROR);
    EXPECT_EQ(lp.close_text.rfind("Unable to start local command: ", 0), 0u) << lp.close_text;
    sk_close(l);
    conf_destroy(conf);
}

TEST(LocalCommandTest, PreConnectCommandRunsFirstAndHeldDataFollows)
{
    loop_init();
    EchoServer echo;
    Conf *conf = net_test_conf();
    // In this mode the relay prints two lines to stdout and one to stderr, then exits with code 3.
    // The connection is expected to go ahead despite that nonzero code.
    conf_set_str(conf, CONF_PreConnectCommand, "\"" VT_RELAY_EXE "\" --lines");
    RecPlug rp;
    Socket *s = new_main_connection(lookup("127.0.0.1"), "127.0.0.1", echo.port, false, false,
                                    false, false, rp.p(), conf, nullptr, nullptr);
    ASSERT_EQ(sk_socket_error(s), nullptr);
    // Written straight after opening, without waiting for the command to finish. The data and the
    // end of file must survive until the real connection is up, and the echo then brings "held"
    // back.
    sk_write(s, "held", 4);
    sk_write_eof(s);
    EXPECT_TRUE(pump(20000, [&] { return rp.closed; }));
    EXPECT_EQ(rp.received, "held");
    // The relay ends this line with a carriage return and line feed, the next with a line feed
    // alone; both must be logged without them.
    EXPECT_EQ(rp.count("proxy: pre-connect command stdout: first"), 1);
    EXPECT_EQ(rp.count("proxy: pre-connect command stdout: second"), 1);
    EXPECT_EQ(rp.count("proxy: pre-connect command stderr: complaint"), 1);
    EXPECT_EQ(rp.count("connected 127.0.0.1"), 1);
    sk_close(s);
    conf_destroy(conf);
}

}  // namespace
