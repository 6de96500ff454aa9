// The back ends against the system's Telnet and Rlogin servers, a socat echo peer and a socat
// pty pair standing for a serial cable, all started by with-peers.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "settings/settings_conf.h"
#include "tests/common/missing.h"
#include "tests/backends/rec_seat.h"
#include "tests/logging/log_fixture.h"
#include "tests/terminal/term_fixture.h"
#include "tests/proxy/win/net_test_util.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/timing.h"

using namespace nettest;

namespace {

// Treats a variable that is set but empty like one that is not set.
const char *peer_env(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Expands to a declaration and a check, so it belongs directly in a test's body, where var stays
// in scope for the rest of the test. The name must be a string literal, as it is joined to the
// message.
#define NEED_ENV(var, name)                                          \
    const char *var = peer_env(name);                                \
    if (!var)                                                        \
        VT_MISSING(name " not set: run under with-peers.sh as root")

// One back end session with everything it leans on: settings, log, and a seat that records output
// and fatal errors. Tests change conf between construction and start.
struct Session {
    RecordingPolicy policy;
    Conf *conf;
    LogContext *logctx = nullptr;
    RecSeat seat;
    Backend *be = nullptr;
    char *host = nullptr;
    std::string error;

    Session()
    {
        loop_init();
        conf = conf_new();
        load_open_settings(nullptr, conf);
    }
    bool start(const BackendVtable *vt, int port)
    {
        // The log is made here and not in the constructor, so it is created from the settings as
        // the test has left them.
        logctx = log_new(&policy.lp, conf);
        // Success is a null result. A failure comes back as an allocated text, which is copied
        // into error and freed.
        char *err = backend_init(vt, &seat.seat, &be, logctx, conf, "127.0.0.1", port, &host,
                                 true, false);
        if (err) {
            error = err;
            mem_free(err);
            return false;
        }
        return true;
    }
    ~Session()
    {
        if (be)
            backend_free(be);
        // Lets work that is still queued run after the back end is gone but while the log and the
        // settings it may touch still exist. The condition is constantly false, so this takes the
        // full 200 ms.
        pump(200, [] { return false; });
        mem_free(host);
        if (logctx)
            log_free(logctx);
        conf_destroy(conf);
    }
    // Waits for text to appear in the output after position from; true when it did.
    bool wait_for(const std::string &text, size_t from = 0, DWORD ms = 20000)
    {
        // A fatal error also ends the wait, which saves sitting out the time limit on a dead
        // session. The search is repeated afterwards to tell the two outcomes apart.
        return pump(ms, [&] {
            return seat.output.find(text, from) != std::string::npos || !seat.fatal.empty();
        }) && seat.output.find(text, from) != std::string::npos;
    }
    bool has_event(const std::string &e) const
    {
        for (const std::string &x : policy.events)
            if (x == e)
                return true;
        return false;
    }
    void send(const std::string &s) { backend_send(be, s.data(), s.size()); }
};

// The screen the session output leaves in an 80x24 terminal contains the line.
bool screen_shows(const std::string &output, const std::string &line)
{
    // Playing the output into a fresh terminal resolves control sequences that would break up a
    // plain text search. The row must equal the line exactly, and text that has scrolled off the
    // 24 rows is not found.
    TermHarness t;
    t.feed(output);
    for (int y = 0; y < 24; y++)
        if (t.row(y) == line)
            return true;
    return false;
}

// Logs in when asked, then runs commands at the shell prompt.
void shell_command(Session &s, const std::string &cmd, const std::string &newline)
{
    size_t from = s.seat.output.size();
    s.send(cmd);
    // The word "telnet" is a selector and not text to send: it asks the back end for its own
    // end-of-line special. Other values go out as they are.
    if (newline == "telnet")
        backend_special(s.be, SS_EOL, 0);
    else
        s.send(newline);
    (void)from;
}

TEST(BackendPeerTest, TelnetLogsInAndRunsACommand)
{
    NEED_ENV(port, "VT_PEER_TELNETD");
    NEED_ENV(user, "VT_PEER_USER");
    NEED_ENV(password, "VT_PEER_PASSWORD");
    Session s;
    conf_set_str(s.conf, CONF_UserName, user);
    ASSERT_TRUE(s.start(&telnet_backend, std::atoi(port))) << s.error;
    ASSERT_TRUE(s.wait_for("login: ")) << s.seat.output;
    shell_command(s, user, "telnet");
    // Leaving out the first letter accepts both "Password:" and "password:".
    ASSERT_TRUE(s.wait_for("assword:")) << s.seat.output;
    EXPECT_TRUE(backend_sendok(s.be));
    // The server echoes (so local echo is off) and negotiated what it needs.
    EXPECT_FALSE(backend_ldisc_option_state(s.be, 1));
    EXPECT_TRUE(s.has_event("server negotiation: DO TTYPE"));
    EXPECT_TRUE(s.has_event("client subnegotiation: SB TTYPE IS XTERM"));
    EXPECT_TRUE(s.has_event("client subnegotiation: SB NAWS 80,24"));

    shell_command(s, password, "telnet");
    // Later searches start here, so that a "$ " in the login dialogue does not count as the shell
    // prompt.
    size_t after_login = s.seat.output.size();
    ASSERT_TRUE(s.wait_for("$ ", after_login)) << s.seat.output;
    // The server echoes the typed command, but that echo holds the expression and not its value.
    // Thus "vt-42" on the screen proves that the shell ran it.
    shell_command(s, "echo vt-$((6*7)); stty size", "telnet");
    ASSERT_TRUE(s.wait_for("24 80\r\n", after_login)) << s.seat.output;
    EXPECT_TRUE(screen_shows(s.seat.output, "vt-42"));
    EXPECT_TRUE(screen_shows(s.seat.output, "24 80"));

    // A new window size reaches the server's terminal.
    backend_size(s.be, 100, 30);
    size_t mark = s.seat.output.size();
    shell_command(s, "stty size", "telnet");
    // stty prints rows before columns, while backend_size takes the width first: 100 by 30 reads
    // back as "30 100". The mark keeps the search off output from before the change.
    EXPECT_TRUE(s.wait_for("30 100\r\n", mark)) << s.seat.output;

    shell_command(s, "exit", "telnet");
    EXPECT_TRUE(pump(10000, [&] { return !backend_connected(s.be); }));
    EXPECT_EQ(backend_exitcode(s.be), 0);
    // The seat must hear of the end exactly once.
    EXPECT_EQ(s.seat.count("exit"), 1);
}

TEST(BackendPeerTest, RloginLogsInWithoutPasswordAndFollowsTheWindowSize)
{
    NEED_ENV(port, "VT_PEER_RLOGIND");
    NEED_ENV(user, "VT_PEER_USER");
    NEED_ENV(localuser, "VT_PEER_LOCALUSER");
    Session s;
    conf_set_str(s.conf, CONF_UserName, user);
    // Rlogin sends the local and the remote user name when it opens the connection, and the server
    // decides from them whether a password is needed.
    conf_set_str(s.conf, CONF_LocalUserName, localuser);
    ASSERT_TRUE(s.start(&rlogin_backend, std::atoi(port))) << s.error;
    ASSERT_TRUE(s.wait_for("$ ")) << s.seat.output;
    EXPECT_TRUE(backend_sendok(s.be));
    size_t mark = s.seat.output.size();
    // The carriage return is what the Enter key sends; the remote terminal turns it into a line
    // end.
    shell_command(s, "echo vt-$((6*7)); stty size", "\r");
    ASSERT_TRUE(s.wait_for("24 80\r\n", mark)) << s.seat.output;
    EXPECT_TRUE(screen_shows(s.seat.output, "vt-42"));

    backend_size(s.be, 90, 33);
    mark = s.seat.output.size();
    shell_command(s, "stty size", "\r");
    EXPECT_TRUE(s.wait_for("33 90\r\n", mark)) << s.seat.output;

    shell_command(s, "exit", "\r");
    EXPECT_TRUE(pump(10000, [&] { return !backend_connected(s.be); }));
    EXPECT_EQ(s.seat.count("exit"), 1);
}

TEST(BackendPeerTest, RawEchoAndHalfClose)
{
    NEED_ENV(port, "VT_PEER_ECHO");
    Session s;
    ASSERT_TRUE(s.start(&raw_backend, std::atoi(port))) << s.error;
    // start returns before the connection is made, so readiness to send has to be waited for.
    ASSERT_TRUE(pump(10000, [&] { return backend_sendok(s.be); }));
    // Generated bytes take in values that a line-based protocol would treat specially. The exact
    // comparison below shows that the raw back end alters, drops and reorders nothing.
    std::string data = pattern(100000);
    s.send(data);
    ASSERT_TRUE(pump(20000, [&] { return s.seat.output.size() >= data.size(); }));
    EXPECT_EQ(s.seat.output, data);
    // Our end of file: the echo peer closes its side and the session ends cleanly.
    backend_special(s.be, SS_EOF, 0);
    EXPECT_TRUE(pump(10000, [&] { return !backend_connected(s.be); }));
    EXPECT_EQ(backend_exitcode(s.be), 0);
    EXPECT_EQ(s.seat.count("exit"), 1);
    EXPECT_TRUE(s.seat.fatal.empty());
}

TEST(BackendPeerTest, TelnetToAClosedPortFails)
{
    NEED_ENV(port, "VT_PEER_REFUSED");
    Session s;
    // Starting succeeds even here, because the connection attempt finishes later in the loop. The
    // refusal arrives through the seat as a fatal error.
    ASSERT_TRUE(s.start(&telnet_backend, std::atoi(port))) << s.error;
    ASSERT_TRUE(pump(10000, [&] { return !s.seat.fatal.empty(); }));
    EXPECT_EQ(s.seat.fatal[0], "Network error: Connection refused");
    // INT_MAX sets a session lost to a network error apart from the 0 of an orderly end.
    EXPECT_EQ(backend_exitcode(s.be), INT_MAX);
}

// Synch while the peer reads nothing and our queue holds data: the peer, once it reads, finds
// everything written before the Synch and its IAC ahead of the urgent mark, the urgent byte DM,
// and what was written after the Synch behind the mark.
TEST(BackendPeerTest, TelnetSynchKeepsItsIacAheadOfTheUrgentMarkBehindQueuedData)
{
    NEED_ENV(port, "VT_PEER_URGENT");
    Session s;
    conf_set_bool(s.conf, CONF_PassiveTelnet, true);  // nothing but our own bytes on the wire
    ASSERT_TRUE(s.start(&telnet_backend, std::atoi(port))) << s.error;
    ASSERT_TRUE(pump(10000, [&] { return backend_sendok(s.be); }));
    const std::string chunk(65536, 'q');
    size_t filled = 0;
    // Sends without running the loop until the system's buffers are full and a backlog forms. The
    // limit is 64 MiB, or 1024 chunks, in case that never happens. The letter q needs no Telnet
    // escaping, so filled equals the bytes on the wire.
    while (backend_sendbuffer(s.be) == 0 && filled < (64u << 20)) {
        s.send(chunk);
        filled += chunk.size();
    }
    ASSERT_GT(backend_sendbuffer(s.be), 0u) << "the peer's side never filled up";
    backend_special(s.be, SS_SYNCH, 0);
    s.send("tail-end");

    // The control connection lets the peer read.
    char *canonical = nullptr;
    SockAddr *addr = sk_namelookup("127.0.0.1", &canonical, 0);
    mem_free(canonical);
    RecPlug control;
    // Opens a second connection to the same port, separate from the session whose data is held up.
    // The peer's one-line report comes back over it.
    Socket *cs = sk_new(addr, std::atoi(port), false, false, false, false, control.p());
    ASSERT_TRUE(pump(60000, [&] {
        return control.received.find('\n') != std::string::npos || control.closed;
    })) << control.received;
    // With two chunks filled would be 131072: the IAC is the byte at that offset and the DM
    // follows at 131073, which is filled + 1. The byte before the mark is then ff and the urgent
    // one f2.
    EXPECT_EQ(control.received, "mark=" + std::to_string(filled + 1) +
                                    " before=ff urgent=f2 after=tail-end\n");
    EXPECT_EQ(backend_sendbuffer(s.be), 0u);
    sk_close(cs);
}

// The far end of the serial cable, opened plainly with short read time-outs.
struct FarEnd {
    HANDLE h;
    explicit FarEnd(const char *name)
    {
        std::string path = std::string("\\\\.\\") + name;
        h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            COMMTIMEOUTS t = {};
            // With both values at MAXDWORD, a read returns at once with whatever has arrived, and
            // otherwise waits up to 100 ms for a first byte.
            t.ReadIntervalTimeout = MAXDWORD;
            t.ReadTotalTimeoutMultiplier = MAXDWORD;
            t.ReadTotalTimeoutConstant = 100;
            SetCommTimeouts(h, &t);
        }
    }
    ~FarEnd()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    std::string read_until(size_t n, DWORD ms)
    {
        std::string got;
        DWORD start = GetTickCount();
        // On a time-out the result is shorter than n. It can also be longer, since one read takes
        // up to 256 bytes.
        while (got.size() < n && GetTickCount() - start < ms) {
            char buf[256];
            DWORD k = 0;
            if (ReadFile(h, buf, sizeof buf, &k, nullptr) && k)
                got.append(buf, k);
            // Both ends of the cable live in this thread, so the session's side needs a turn of
            // the loop between reads.
            pump(10, [] { return false; });
        }
        return got;
    }
};

// Runs the loop and the timers for ms milliseconds.
void pump_timers(DWORD ms)
{
    // pump itself does not run timers. They are called from its condition, which stays false so
    // that the whole time passes.
    pump(ms, [] {
        uint32_t next;
        run_timers(0, &next);
        return false;
    });
}

TEST(BackendPeerTest, SerialCarriesBytesBothWaysAtTheConfiguredSpeed)
{
    NEED_ENV(line, "VT_PEER_SERIAL");
    NEED_ENV(other, "VT_PEER_SERIAL_OTHER");
    {
        // The inner block closes the session before the line is opened again further down, as that
        // open asks for exclusive use.
        Session s;
        conf_set_str(s.conf, CONF_SerialLine, line);
        conf_set_int(s.conf, CONF_SerialSpeed, 19200);
        conf_set_int(s.conf, CONF_SerialDataBits, 7);
        // Counted in halves: 4 makes the 2 stop bits that the log reports below.
        conf_set_int(s.conf, CONF_SerialStopHalfbits, 4);
        conf_set_int(s.conf, CONF_SerialParity, 2);
        conf_set_int(s.conf, CONF_SerialFlowControl, 0);
        ASSERT_TRUE(s.start(&serial_backend, 0)) << s.error;
        EXPECT_STREQ(s.host, line);
        EXPECT_TRUE(s.has_event(std::string("Opening serial device ") + line));
        EXPECT_TRUE(s.has_event("Configuring baud rate 19200"));
        EXPECT_TRUE(s.has_event("Configuring 7 data bits"));
        EXPECT_TRUE(s.has_event("Configuring 2 stop bits"));
        EXPECT_TRUE(s.has_event("Configuring even parity"));
        EXPECT_TRUE(s.has_event("Configuring no flow control"));
        EXPECT_TRUE(backend_sendok(s.be));
        EXPECT_FALSE(backend_ldisc_option_state(s.be, 1));
        // While the session is still running the exit code is -1.
        EXPECT_EQ(backend_exitcode(s.be), -1);

        FarEnd cable(other);
        ASSERT_NE(cable.h, INVALID_HANDLE_VALUE);
        s.send("to the far end");
        EXPECT_EQ(cable.read_until(14, 5000), "to the far end");
        DWORD k = 0;
        ASSERT_TRUE(WriteFile(cable.h, "back again", 10, &k, nullptr));
        EXPECT_TRUE(pump(5000, [&] { return s.seat.output.size() >= 10; }));
        EXPECT_EQ(s.seat.output, "back again");

        // A break lasts 400 ms; a second one restarts it.
        backend_special(s.be, SS_BRK, 0);
        // The first break would end at 400 ms. The second, at 200 ms, moves the end to 600 ms, so
        // the check at about 500 ms finds no end and the one at about 800 ms does. Without the
        // restart the earlier check would fail.
        pump_timers(200);
        backend_special(s.be, SS_BRK, 0);
        pump_timers(300);
        EXPECT_FALSE(s.has_event("Finished serial break"));
        pump_timers(300);
        EXPECT_TRUE(s.has_event("Finished serial break"));
        // The line still works after the break.
        s.send("x");
        EXPECT_EQ(cable.read_until(1, 5000), "x");
    }
    // The line kept the speed and framing it was given.
    HANDLE h = CreateFileA((std::string("\\\\.\\") + line).c_str(), GENERIC_READ | GENERIC_WRITE,
                           0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    // A pty always keeps 8 data bits without parity, so those two cannot be read back here.
    CloseHandle(h);
}

TEST(BackendPeerTest, SerialOpenAndConfigurationFailures)
{
    NEED_ENV(line, "VT_PEER_SERIAL");
    {
        Session s;
        conf_set_str(s.conf, CONF_SerialLine, line);
        // Five halves are 2.5 stop bits, which is none of the accepted settings.
        conf_set_int(s.conf, CONF_SerialStopHalfbits, 5);
        EXPECT_FALSE(s.start(&serial_backend, 0));
        EXPECT_EQ(s.error, "Invalid number of stop bits (need 1, 1.5 or 2)");
        // A failed start leaves be null, and the Session destructor relies on that to skip
        // backend_free.
        EXPECT_EQ(s.be, nullptr);
    }
    Session s;
    conf_set_str(s.conf, CONF_SerialLine, "COM57");
    EXPECT_FALSE(s.start(&serial_backend, 0));
    // Compares just the beginning, because the error number and the system's text follow.
    EXPECT_EQ(s.error.rfind("Opening '\\\\.\\COM57': Error ", 0), 0u) << s.error;
}

}  // namespace
