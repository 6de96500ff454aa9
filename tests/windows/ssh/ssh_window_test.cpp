// The terminal program under Wine as an SSH terminal against sshd: a command's output on the
// screen, its exit status in the SSH log, the window closing as CloseOnExit says; a session
// typed into the window (xdotool, through the wrapper) with the host-key dialog, a resize by
// escape sequence and SIGINT from the specials menu; agent and X11 forwarding; logins with a
// key held by the Mavrent stand-in and through the authentication plug-in stand-in.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "tests/common/missing.h"
#include "tests/ssh/win/mavrent_run.h"
#include "tests/windows/win/peers/window_driver.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "windows/win_frontend.h"
#include "windows/wingui.h"

using namespace windrv;

namespace {

// An empty variable counts as unset, so callers have one case to test.
const char *env(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Declares var in the test's own scope, which is why it is not wrapped in a block. The name has to
// be a string literal, as it is joined to the message's text.
#define NEED_ENV(var, name)                                  \
    const char *var = env(name);                             \
    if (!var)                                                \
        VT_MISSING(name " not set: run under with_sshd.py")

// Starts from the default settings, overrides what a test cares about, and saves the result as
// NAME.vantu in the scratch folder for -load. A second call with the same name replaces the file,
// so profiles in use together need different names.
std::string ssh_profile(const std::string &name, const char *port, const char *user,
                        const char *command, int close_on_exit, bool agent_fwd = false,
                        int x11_authtype = 0, const std::string &plugin = "",
                        bool warn_on_close = false)
{
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    conf_set_int(conf, CONF_Protocol, PROT_SSH);
    conf_set_str(conf, CONF_HostName, "127.0.0.1");
    conf_set_int(conf, CONF_PortNumber, std::atoi(port));
    conf_set_str(conf, CONF_UserName, user);
    conf_set_str(conf, CONF_RemoteCommand, command);
    conf_set_int(conf, CONF_CloseOnExit, close_on_exit);
    conf_set_bool(conf, CONF_WarnOnClose, warn_on_close);
    conf_set_bool(conf, CONF_AgentFwd, agent_fwd);
    // With 0 the X11 settings stay as the defaults left them. With another value VT_X11_DISPLAY
    // and VT_X11_AUTHFILE must be set, which the X11 test checks before it calls this.
    if (x11_authtype) {
        conf_set_bool(conf, CONF_X11Forward, true);
        conf_set_str(conf, CONF_X11Display, env("VT_X11_DISPLAY"));
        conf_set_int(conf, CONF_X11AuthType, x11_authtype);
        Filename *fn = filename_from_str(env("VT_X11_AUTHFILE"));
        conf_set_filename(conf, CONF_X11AuthFile, fn);
        filename_free(fn);
    }
    conf_set_str(conf, CONF_AuthPlugin, plugin.c_str());
    std::string path = scratch_dir() + "\\" + name + ".vantu";
    char *err = save_settings(path.c_str(), conf);
    // An ASSERT needs a function returning void, so a failed save is only recorded here and the
    // path is returned all the same.
    EXPECT_EQ(err, nullptr) << err;
    mem_free(err);
    conf_destroy(conf);
    return path;
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Keeps failure messages readable: a text of 5000 bytes is cut to start at offset 2000, one of
// 3000 or fewer is returned whole.
std::string log_tail(const std::string &text)
{
    return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

// A login without a password file: the command's output shows that it succeeded.
struct Login {
    // Where the SSH log goes; tests read it after the program has ended.
    std::string log;
    Program p;

    // Writes the profile and starts the program at once. A constructor cannot use ASSERT, so the
    // outcome is left in started, which a test must check before it waits for the screen.
    Login(const std::string &name, const char *port, const char *hostkey,
          const std::string &plugin = "")
    {
        log = scratch_dir() + "\\" + name + ".log";
        std::remove(log.c_str());
        // The remote shell works out the sum, so 42 can come only from the command having run, not
        // from its text. The sleep leaves the output up long enough to be polled.
        std::string profile = ssh_profile(name, port, env("VT_SSHD_USER"),
                                          "echo $((6*7)); sleep 1", 2, false, 0, plugin);
        // Not on the recent list: a plug-in named by it is asked about.
        remove_recent_profile(profile.c_str());
        started = p.start("-load \"" + profile + "\" -hostkey " + hostkey + " -sshlog \"" + log +
                              "\"",
                          scratch_dir() + "\\" + name + ".screen");
    }
    // Set to false before the constructor's body runs, then overwritten with the result of the
    // start.
    bool started = false;
};

// Reads the whole file anew every 100 ms. A log that does not exist yet reads as empty, so this
// may be called right after the start. The timeout counts only the sleeps, so slow reads make the
// real wait longer.
bool wait_log_has(const std::string &path, const std::string &text, DWORD timeout_ms)
{
    for (DWORD waited = 0; waited < timeout_ms; waited += 100) {
        if (read_all(path).find(text) != std::string::npos)
            return true;
        Sleep(100);
    }
    return false;
}

// Keeps Winsock started for its lifetime. Declare it before the first socket call and outside the
// scopes of the Conn objects, so that their sockets are closed before WSACleanup.
struct Winsock {
    Winsock()
    {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~Winsock() { WSACleanup(); }
};

// Owns one socket and closes it at the end of its scope. Pass it by reference: a copy would close
// the same socket a second time.
struct Conn {
    SOCKET s = INVALID_SOCKET;
    ~Conn()
    {
        if (s != INVALID_SOCKET)
            closesocket(s);
    }
};

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds to port 0, asks which port was chosen, and releases it when c goes out of scope. The port
// is thus not reserved, and another program could take it before the caller does. Returns 0 on
// failure.
int free_port()
{
    Conn c;
    c.s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    int len = sizeof(a);
    if (bind(c.s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(c.s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Use it once for each Conn, since it overwrites the socket held there. The receive timeout of 20
// seconds turns a tunnel that stalls into a failed comparison instead of a test that hangs.
bool connect_to(Conn &c, int port)
{
    c.s = socket(AF_INET, SOCK_STREAM, 0);
    DWORD ms = 20000;
    setsockopt(c.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof(ms));
    sockaddr_in a = loopback(port);
    return connect(c.s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
}

// send may take only part of the data, so the rest is offered again from where it stopped. Empty
// data succeeds without a call.
bool send_all(Conn &c, const std::string &data)
{
    for (size_t done = 0; done < data.size();) {
        int n = send(c.s, data.data() + done, static_cast<int>(data.size() - done), 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns what has arrived, which is shorter than len after a close, an error or the receive
// timeout; callers compare the result to notice. It never reads past len, so later bytes stay for
// the next call, as the SOCKS exchange needs.
std::string recv_exactly(Conn &c, size_t len)
{
    std::string got;
    char buf[16384];
    while (got.size() < len) {
        int n = recv(c.s, buf, static_cast<int>(std::min(sizeof(buf), len - got.size())), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

TEST(SshWindow, CommandOutputIsShownAndItsExitStatusLogged)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(user, "VT_SSHD_USER");
    std::string log = scratch_dir() + "\\ssh-exit.log";
    // A log left by an earlier run would bring the question whether to overwrite it.
    std::remove(log.c_str());
    // The sleep keeps 42 on the screen while it is polled, and 3 is a status that could not be
    // mistaken for the window's own 0.
    std::string profile = ssh_profile("ssh-exit", port, user, "echo $((6*7)); sleep 2; exit 3", 2);
    Program p;
    ASSERT_TRUE(p.start("-load \"" + profile + "\" -pwfile \"" + pwfile + "\" -hostkey " +
                            hostkey + " -sshlog \"" + log + "\"",
                        scratch_dir() + "\\ssh-exit.screen"));
    EXPECT_TRUE(p.screen_shows("42", 40000)) << p.screen_text() << p.windows_summary();
    // The window's own status is 0 when the remote end closed it; the remote status is logged.
    EXPECT_EQ(p.wait_exit(40000), 0) << p.windows_summary();
    std::string text = read_all(log);
    EXPECT_NE(text.find("Event Log: Session sent command exit status 3"), std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_NE(text.find("Event Log: All channels closed"), std::string::npos);
}

// Sends the same data through a fixed forwarding and through a SOCKS one, both ending at the echo
// server, and expects it back unchanged. The remote command only sleeps, to hold the connection
// open meanwhile.
TEST(SshWindow, LocalAndDynamicForwardingCarryData)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(key, "VT_SSHD_KEY");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(user, "VT_SSHD_USER");
    NEED_ENV(echo_text, "VT_ECHO_PORT");
    Winsock ws;
    // Both ports are picked before the program starts, because they go on its command line.
    int echo = std::atoi(echo_text), lport = free_port(), dport = free_port();
    ASSERT_TRUE(lport && dport);
    std::string log = scratch_dir() + "\\ssh-forward.log";
    std::remove(log.c_str());
    std::string profile = ssh_profile("ssh-forward", port, user, "sleep 60", 2);
    Program p;
    ASSERT_TRUE(p.start("-load \"" + profile + "\" -i \"" + key + "\" -hostkey " + hostkey +
                        " -sshlog \"" + log + "\" -L " + std::to_string(lport) + ":127.0.0.1:" +
                        echo_text + " -D " + std::to_string(dport)));
    // The ports are used only once the log shows that the session is running, so a slow login is
    // not taken for a broken tunnel.
    ASSERT_TRUE(wait_log_has(log, "Started a shell/command", 40000))
        << read_all(log) << p.windows_summary();
    // Somewhat over 200000 bytes, far more than one 16384-byte read, so the data has to cross in
    // many pieces. The numbered lines make a lost, repeated or reordered piece show up in the
    // comparison.
    std::string data;
    for (int i = 0; data.size() < 200000; i++)
        data += "line " + std::to_string(i) + " through the tunnel\n";
    {
        Conn c;
        ASSERT_TRUE(connect_to(c, lport));
        ASSERT_TRUE(send_all(c, data));
        EXPECT_EQ(recv_exactly(c, data.size()), data);
    }
    {
        // SOCKS 5 without authentication, then a connect to the echo server by address.
        Conn c;
        ASSERT_TRUE(connect_to(c, dport));
        // The lengths are given outright because these strings hold zero bytes, at which a plain C
        // string would end. The greeting says version 5, one method, method 0; the reply 05 00
        // accepts it.
        ASSERT_TRUE(send_all(c, std::string("\x05\x01\x00", 3)));
        EXPECT_EQ(recv_exactly(c, 2), std::string("\x05\x00", 2));
        std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
        // The port goes high byte first: 8080 is 0x1f90 and is sent as 1f 90.
        req += static_cast<char>(echo >> 8);
        req += static_cast<char>(echo & 0xff);
        ASSERT_TRUE(send_all(c, req));
        // For an IPv4 address the reply is 4 bytes of header, 4 of address and 2 of port. All ten
        // must be taken, or the rest would be read as the start of the echoed data.
        std::string reply = recv_exactly(c, 10);
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
        ASSERT_TRUE(send_all(c, data));
        EXPECT_EQ(recv_exactly(c, data.size()), data);
    }
    std::string text = read_all(log);
    EXPECT_NE(text.find("Local port " + std::to_string(lport) + " forwarding to 127.0.0.1:" +
                        echo_text), std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_NE(text.find("Local port " + std::to_string(dport) + " SOCKS dynamic forwarding"),
              std::string::npos);
}

// Asks the test wrapper a question about the host (NAME.kind holding the port, answered in
// NAME.answer); "" when no answer came in time.
std::string host_answer(const char *dir, const char *kind, int port, DWORD timeout_ms = 30000)
{
    // Counts on through the whole run, so each question has file names of its own and a late
    // answer to one cannot be taken for the answer to another.
    static int serial = 0;
    std::string stem = std::string(dir) + "\\q" + std::to_string(++serial);
    std::string tmp = stem + ".tmp-" + kind, answer = stem + ".answer";
    {
        std::ofstream f(tmp);
        f << port;
    }
    // The question is written under a temporary name and renamed once the stream is closed, so the
    // wrapper never finds it half written: q1.tmp-listening becomes q1.listening and is answered
    // in q1.answer.
    MoveFileA(tmp.c_str(), (stem + "." + kind).c_str());
    for (DWORD end = GetTickCount() + timeout_ms; GetTickCount() < end; Sleep(100)) {
        if (GetFileAttributesA(answer.c_str()) != INVALID_FILE_ATTRIBUTES) {
            std::string text = read_all(answer);
            DeleteFileA(answer.c_str());
            return text;
        }
    }
    return "";
}

// Polls the host until the port's listening state is want ("yes" or "no").
bool host_listening_becomes(const char *dir, int port, const char *want, DWORD timeout_ms = 10000)
{
    // An unanswered question yields "", which matches neither state, so polling goes on. A single
    // question may wait for its own 30 seconds, so the whole can last longer than timeout_ms.
    for (DWORD end = GetTickCount() + timeout_ms; GetTickCount() < end; Sleep(200))
        if (host_answer(dir, "listening", port) == want)
            return true;
    return false;
}

// A loopback TCP port that was free a moment ago.
int free_tcp_port()
{
    // Starts Winsock itself, so a test without a Winsock object can call this.
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    int port = 0;
    // The address still has port 0 here, so the system picks one and getsockname tells which. If
    // either call fails the result stays 0.
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    closesocket(s);
    return port;
}

// The pipe named by "Sharing this connection at" in the log, once it is there.
std::string sharing_pipe(const std::string &log, DWORD timeout_ms = 20000)
{
    const std::string key = "Sharing this connection at ";
    for (DWORD end = GetTickCount() + timeout_ms; GetTickCount() < end; Sleep(100)) {
        std::string text = read_all(log);
        size_t at = text.find(key);
        if (at != std::string::npos) {
            // The name is taken only once its line end is there too, as the program may be in the
            // middle of writing the line.
            size_t from = at + key.size(), to = text.find_first_of("\r\n", from);
            if (to != std::string::npos)
                return text.substr(from, to - from);
        }
    }
    return "";
}

// The first window logs in and shares its connection; the second joins it, adds a remote
// forwarding and ends first. Along the way the test counts the TCP connections, watches the
// forwarded port open and close, and cancels an attempt to close the first window.
TEST(SshWindow, SecondWindowReusesTheFirstWindowsConnection)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(user, "VT_SSHD_USER");
    NEED_ENV(hosts, "VT_HOST_DIR");
    NEED_ENV(echo, "VT_ECHO_PORT");
    std::string up_log = scratch_dir() + "\\share-up.log", down_log = scratch_dir() + "\\share-down.log";
    std::remove(up_log.c_str());
    std::remove(down_log.c_str());
    // Warning on close is turned on for this window alone, as the test provokes that question. The
    // long sleep keeps the connection up while the second window comes and goes.
    std::string up_profile = ssh_profile("share-up", port, user, "echo up-$((6*7)); sleep 16", 2, false, 0,
                                         "", true);
    std::string down_profile = ssh_profile("share-down", port, user, "echo down-$((7*8)); sleep 5", 2);
    Program up, down;
    ASSERT_TRUE(up.start("-load \"" + up_profile + "\" -share -pwfile \"" + pwfile + "\" -hostkey " +
                             hostkey + " -sshlog \"" + up_log + "\"",
                         scratch_dir() + "\\share-up.screen"));
    // The second window may start only after this, when there is a connection for it to join.
    ASSERT_TRUE(up.screen_shows("up-42", 40000)) << up.screen_text() << up.windows_summary();
    // The second window joins without a password or host key of its own.
    int listen_port = free_tcp_port();
    ASSERT_TRUE(down.start("-load \"" + down_profile + "\" -share -R " + std::to_string(listen_port) +
                               ":127.0.0.1:" + echo + " -sshlog \"" + down_log + "\"",
                           scratch_dir() + "\\share-down.screen"));
    EXPECT_TRUE(down.screen_shows("Reusing a shared connection to this server.", 40000))
        << down.screen_text() << down.windows_summary();
    EXPECT_TRUE(down.screen_shows("down-56", 40000)) << down.screen_text();
    // Both windows run over one TCP connection; the second's forwarding listens on the server.
    std::string established = host_answer(hosts, "established", std::atoi(port));
    // The answer is expected to hold exactly one line; a second window with a connection of its
    // own would add another.
    EXPECT_EQ(std::count(established.begin(), established.end(), '\n'), 1) << established;
    EXPECT_TRUE(host_listening_becomes(hosts, listen_port, "yes"));
    // Closing the first window while the second uses its connection warns of it.
    PostMessageW(up.window(), WM_CLOSE, 0, 0);
    Box box = up.box("", 20000);
    EXPECT_NE(box.text.find("This will also close 1 downstream connection."), std::string::npos)
        << box.caption << ": " << box.text << up.windows_summary();
    // Cancelling keeps the first window open, so the second can finish normally. If no box came,
    // the check above has recorded that and the remaining checks still run.
    if (box.hwnd)
        up.post_click(IDCANCEL, box.hwnd);
    EXPECT_EQ(down.wait_exit(40000), 0) << down.windows_summary();
    // The listening port belonged to the second window, so it must go when that window ends,
    // although the connection itself lives on.
    EXPECT_TRUE(host_listening_becomes(hosts, listen_port, "no"));
    std::string text = read_all(down_log);
    EXPECT_NE(text.find("Using existing shared connection at \\\\.\\pipe\\vantu-connshare."),
              std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    // The first window's own command has run to its end, undisturbed by the cancelled close and
    // the departed second window.
    EXPECT_EQ(up.wait_exit(40000), 0) << up.windows_summary();
    text = read_all(up_log);
    for (const char *want : {"Sharing this connection at \\\\.\\pipe\\vantu-connshare.",
                             "Connection sharing downstream #1: connected",
                             "Connection sharing downstream #1: disconnected"})
        EXPECT_NE(text.find(want), std::string::npos)
            << want << "\n" << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

// Runs a sharing window, puts share_bridge in front of its pipe, and has the host send malformed
// traffic through it. Each bad connection must end with its own message in the log while the
// window's session carries on.
TEST(SshWindow, HostileDownstreamsThroughTheSharingPipeEndAlone)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(user, "VT_SSHD_USER");
    NEED_ENV(hosts, "VT_HOST_DIR");
    std::string log = scratch_dir() + "\\share-hostile.log";
    std::remove(log.c_str());
    std::string profile = ssh_profile("share-hostile", port, user,
                                      "echo up-$((6*7)); sleep 8; echo on-$((6*8)); sleep 3", 2);
    Program up, bridge;
    ASSERT_TRUE(up.start("-load \"" + profile + "\" -share -pwfile \"" + pwfile + "\" -hostkey " +
                             hostkey + " -sshlog \"" + log + "\"",
                         scratch_dir() + "\\share-hostile.screen"));
    ASSERT_TRUE(up.screen_shows("up-42", 40000)) << up.screen_text() << up.windows_summary();
    // The pipe's name is known only from the log, and share_bridge needs it on its command line.
    std::string pipe = sharing_pipe(log);
    ASSERT_FALSE(pipe.empty()) << log_tail(read_all(log));
    int bridge_port = free_tcp_port();
    // The same Program class runs the bridge, here with another executable and no screen file.
    ASSERT_TRUE(bridge.start("\"" + pipe + "\" " + std::to_string(bridge_port), "",
                             exe_dir() + "share_bridge.exe"));
    EXPECT_EQ(host_answer(hosts, "hostile", bridge_port), "ok");
    // The window's own session goes on to its end.
    EXPECT_TRUE(up.screen_shows("on-48", 20000)) << up.screen_text();
    EXPECT_EQ(up.wait_exit(40000), 0) << up.windows_summary();
    std::string text = read_all(log);
    // The order matters: entry i is looked for under downstream number i + 1, so "Bad packet
    // length 4", at index 2, must belong to #3. A change in the order of the host's attempts has
    // to be made here too.
    const char *faults[] = {"Version string far too long", "Version string did not have expected prefix",
                            "Bad packet length 4", "Bad packet length 16401", "Unexpected packet type 20",
                            "Truncated CHANNEL_OPEN packet"};
    for (int i = 0; i < 6; i++) {
        std::string want = "Connection sharing downstream #" + std::to_string(i + 1) + ": " + faults[i];
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << log_tail(text);
    }
    // The faults must be found by the checks on the data, not show up as errors of the connection.
    EXPECT_EQ(text.find("Socket error"), std::string::npos) << log_tail(text);
}

TEST(SshWindow, ForwardedAgentListsTheStandInsKeys)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(user, "VT_SSHD_USER");
    NEED_ENV(relay, "VT_AGENT_RELAY");
    // The pipe is joined as a byte stream; with the window alone, messages go one at a time.
    for (const char *mode : {"pipe", "window"}) {
        SCOPED_TRACE(mode);
        Standin agent(mode);
        ASSERT_TRUE(agent.started && agent_exists());
        std::string name = std::string("ssh-agent-") + mode;
        std::string log = scratch_dir() + "\\" + name + ".log";
        std::remove(log.c_str());
        // Prints the third field of each key line, its comment, behind "key:", so the screen shows
        // names short enough to search for.
        std::string profile = ssh_profile(
            name, port, user, "ssh-add -L | awk '{print \"key:\" $3}'; sleep 2", 2, true);
        Program p;
        ASSERT_TRUE(p.start("-load \"" + profile + "\" -pwfile \"" + pwfile + "\" -hostkey " +
                                hostkey + " -sshlog \"" + log + "\"",
                            scratch_dir() + "\\" + name + ".screen"));
        EXPECT_TRUE(p.screen_shows("key:rsa-key", 40000)) << p.screen_text();
        // Both names come from the same command, so once the first is there the second needs only
        // a short wait.
        EXPECT_TRUE(p.screen_shows("key:ed-key", 1000)) << p.screen_text();
        EXPECT_EQ(p.wait_exit(40000), 0) << p.windows_summary();
        std::string text = read_all(log);
        EXPECT_NE(text.find("Event Log: Agent forwarding enabled"), std::string::npos);
        // The log tells the two routes apart: this line must appear with the window and must be
        // absent with the pipe. That proves the intended route was used, not just that the keys
        // arrived.
        bool messages = text.find("Event Log: Agent-forwarding connection closed") != std::string::npos;
        EXPECT_EQ(messages, std::string(mode) == "window");
    }
}

TEST(SshWindow, RemoteXClientReachesTheLocalDisplay)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(user, "VT_SSHD_USER");
    // This and the next variable are only checked here; ssh_profile reads them again itself.
    NEED_ENV(display, "VT_X11_DISPLAY");
    NEED_ENV(authfile, "VT_X11_AUTHFILE");
    for (int authtype : {1, 2}) {
        SCOPED_TRACE(authtype);
        std::string name = "ssh-x11-" + std::to_string(authtype);
        std::string log = scratch_dir() + "\\" + name + ".log";
        std::remove(log.c_str());
        // The echo runs only if xdpyinfo reached the display and succeeded, so display-42 on the
        // screen stands for the whole path through the tunnel.
        std::string profile = ssh_profile(
            name, port, user, "xdpyinfo >/dev/null && echo display-$((40+2)); sleep 2", 2, false, authtype);
        Program p;
        ASSERT_TRUE(p.start("-load \"" + profile + "\" -pwfile \"" + pwfile + "\" -hostkey " +
                                hostkey + " -sshlog \"" + log + "\"",
                            scratch_dir() + "\\" + name + ".screen"));
        EXPECT_TRUE(p.screen_shows("display-42", 40000)) << p.screen_text();
        EXPECT_EQ(p.wait_exit(40000), 0) << p.windows_summary();
        std::string text = read_all(log);
        EXPECT_NE(text.find("Event Log: X11 forwarding enabled"), std::string::npos);
        EXPECT_NE(text.find("Event Log: Opened X11 forward channel"), std::string::npos);
    }
}

namespace {

// The specials menu's second entry (after Break).
constexpr int SPECIAL_SIGINT = IDM_SPECIAL_MIN + 0x10 * 1;

// Types text into the program's window through the wrapper's xdotool service: a request file
// (the window's title, a line break, the text) that the service removes once it has typed it.
bool xdo_type(Program &p, const std::string &text)
{
    // Numbers the request files, so no two requests in a run share a name.
    static int n = 0;
    const char *dir = env("VT_XDO_DIR");
    // Brings the window to the front before the request is made, as the keystrokes are meant for
    // it.
    SetForegroundWindow(p.window());
    std::string path = std::string(dir) + "\\" + std::to_string(++n) + ".type";
    {
        // Binary mode keeps the line breaks as single "\n" characters, where text mode would write
        // "\r\n".
        std::ofstream f(path + ".part", std::ios::binary);
        f << p.title() << "\n" << text;
    }
    // As with the host's questions, the final name appears only when the file is complete.
    MoveFileA((path + ".part").c_str(), path.c_str());
    // Waits up to about 30 seconds for the file to vanish. True means that the typing is done, not
    // that the program has acted on it, so callers go on to wait for the screen.
    for (int i = 0; i < 300; i++) {
        if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return true;
        Sleep(100);
    }
    return false;
}

// The program folder's settings file with CloseOnExit set to a stored value (0 never, 1 only
// on clean exit, 2 always), keeping what else it holds (the host keys accepted so far).
void set_close_on_exit(int value)
{
    // Must run before the program starts. The file is edited as text instead of being written
    // anew, because the second login of the typed test counts on the host key accepted in the
    // first.
    std::string path = program_path("vantulr.ini");
    std::string text = read_all(path);
    size_t at = text.find("CloseOnExit=");
    std::string line = "CloseOnExit=" + std::to_string(value);
    // An existing line is replaced up to its end. Failing that, the setting goes right behind the
    // section's heading, which with its line break is 20 characters long. Without the section, a
    // new one that also turns off the warning on close is put in front of the text.
    if (at != std::string::npos)
        text.replace(at, text.find("\r\n", at) - at, line);
    else if ((at = text.find("[Default Settings]\r\n")) != std::string::npos)
        text.insert(at + 20, line + "\r\n");
    else
        text = "[Default Settings]\r\n" + line + "\r\nWarnOnClose=0\r\n\r\n" + text;
    // Binary mode leaves the "\r\n" pairs as they are. The temporary stream is closed at the end
    // of the statement, so a program started next reads the complete file.
    std::ofstream(path, std::ios::binary) << text;
}

// Drops the line ends at the file's end. The callers add the one that submits the password, and a
// second would go to the shell as an empty command.
std::string password_of(const char *pwfile)
{
    std::string pw = read_all(pwfile);
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r'))
        pw.pop_back();
    return pw;
}

}  // namespace

// Logs in twice by typing. The first session goes through the host-key dialog, a resize and a
// signal, and its window closes by itself; the second must keep its window open after the remote
// end has gone.
TEST(SshWindow, TypedLoginResizeSigintAndExitStatusAsCloseOnExitSays)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(pwfile, "VT_SSHD_PWFILE");
    NEED_ENV(xdo, "VT_XDO_DIR");
    NEED_ENV(user, "VT_SSHD_USER");
    std::string password = password_of(pwfile);
    // Ends inside an open quotation mark: each start adds its log's path and the closing quote. No
    // host key or password file is given, so the dialog and the prompt have to appear.
    std::string args = std::string("-ssh -P ") + port + " -l " + user + " 127.0.0.1 -sshlog \"";
    std::string log = scratch_dir() + "\\ssh-typed.log";
    std::remove(log.c_str());
    set_close_on_exit(2);
    {
        Program p;
        ASSERT_TRUE(p.start(args + log + "\"", scratch_dir() + "\\ssh-typed.screen"));
        // Only the first session waits for this dialog; the accepted key is kept for the second.
        Box hk = p.dialog("VantuHostKeyDialog", "", 40000);
        ASSERT_NE(hk.hwnd, nullptr) << p.windows_summary();
        p.post_click(IDC_HK_ACCEPT, hk.hwnd);
        ASSERT_TRUE(p.screen_shows("password:", 30000)) << p.screen_text();
        ASSERT_TRUE(xdo_type(p, password + "\n"));
        // The shell's prompt: the password was taken.
        ASSERT_TRUE(p.screen_shows("$", 30000)) << p.screen_text();
        ASSERT_TRUE(xdo_type(p, "echo $((6*7))\n"));
        EXPECT_TRUE(p.screen_shows("42", 20000)) << p.screen_text();
        // The sequence names rows before columns, 30 and then 100. The driver reports columns
        // first, as 100x30, while stty on the server gives rows first, as 30 100, which shows that
        // the new size reached the far side.
        ASSERT_TRUE(xdo_type(p, "printf '\\033[8;30;100t'\n"));
        EXPECT_TRUE(p.size_becomes("100x30")) << p.size();
        ASSERT_TRUE(xdo_type(p, "stty size\n"));
        EXPECT_TRUE(p.screen_shows("30 100", 20000)) << p.screen_text();
        // The signal goes to the session's own process: the shell gives way to sleep.
        ASSERT_TRUE(xdo_type(p, "exec sleep 100\n"));
        // Nothing on the screen tells when sleep has replaced the shell, so a fixed pause has to
        // do; a signal sent too soon would find the shell still there.
        Sleep(1500);
        // Posts what choosing the entry in the specials menu would send, without opening the menu.
        PostMessageW(p.window(), WM_SYSCOMMAND, SPECIAL_SIGINT, 0);
        // The stored value 2 closes the window whatever ended the session, so it goes even after a
        // signal.
        EXPECT_EQ(p.wait_exit(30000), 0) << p.windows_summary();
    }
    std::string text = read_all(log);
    EXPECT_NE(text.find("Event Log: Sent signal SIGINT"), std::string::npos);
    EXPECT_NE(text.find("Event Log: Session exited on unrecognised signal \"INT\""),
              std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);

    // Never closing: the window stays and says why; the remote status is logged.
    std::string log2 = scratch_dir() + "\\ssh-typed-never.log";
    std::remove(log2.c_str());
    // Changed only after the first program has ended, so each session runs under a single setting.
    set_close_on_exit(0);
    Program p;
    ASSERT_TRUE(p.start(args + log2 + "\"", scratch_dir() + "\\ssh-typed-never.screen"));
    // The password prompt is awaited straight away, without a host-key dialog, because the key was
    // accepted before and the settings file kept it.
    ASSERT_TRUE(p.screen_shows("password:", 30000)) << p.screen_text() << p.windows_summary();
    ASSERT_TRUE(xdo_type(p, password + "\n"));
    ASSERT_TRUE(p.screen_shows("$", 30000)) << p.screen_text();
    // An open session with nothing happening takes next to no processor time.
    Sleep(1000);
    // The division by 10000 treats the counter as units of 100 ns: a difference of 300000 is 30
    // ms. The limit of 50 ms over the 10 seconds of waiting is half a percent of one processor.
    unsigned long long before = p.cpu_time();
    Sleep(10000);
    double idle_ms = static_cast<double>(p.cpu_time() - before) / 10000.0;
    EXPECT_LT(idle_ms, 50.0);
    std::printf("idle session: %.0f ms of processor time in 10 s\n", idle_ms);
    ASSERT_TRUE(xdo_type(p, "exit 3\n"));
    Box closed = p.box("Vantu Larimon", 30000);
    ASSERT_NE(closed.hwnd, nullptr) << p.windows_summary() << p.screen_text();
    EXPECT_EQ(closed.text, "Connection closed by remote host");
    // Dismissing the message must not end the program, which is what the next line checks.
    press(closed, IDOK);
    EXPECT_TRUE(p.running());
    text = read_all(log2);
    EXPECT_NE(text.find("Event Log: Session sent command exit status 3"), std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

TEST(SshWindow, KeyHeldByMavrentLogsIn)
{
    NEED_ENV(port, "VT_SSHD_PORT");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(relay, "VT_AGENT_RELAY");
    for (const char *mode : {"pipe", "window"}) {
        SCOPED_TRACE(mode);
        Standin agent(mode);
        ASSERT_TRUE(agent.started && agent_exists());
        // The names are those of the forwarding test, but Login deletes the old log and writes the
        // profile anew, so nothing is carried over.
        Login l(std::string("ssh-agent-") + mode, port, hostkey);
        ASSERT_TRUE(l.started);
        EXPECT_TRUE(l.p.screen_shows("42", 40000)) << l.p.screen_text() << l.p.windows_summary();
        EXPECT_EQ(l.p.wait_exit(40000), 0) << l.p.windows_summary();
        std::string text = read_all(l.log);
        EXPECT_NE(text.find("Event Log: Mavrent has 2 SSH-2 keys"), std::string::npos)
            << log_tail(text);
        EXPECT_NE(text.find("Event Log: Sending Mavrent's response"), std::string::npos);
        EXPECT_NE(text.find("Event Log: Access granted"), std::string::npos);
        // The word must not occur anywhere in the log, as a fallback to a password would leave it
        // there.
        EXPECT_EQ(text.find("password"), std::string::npos) << log_tail(text);
    }
}

TEST(SshWindow, PluginAnswersKeyboardInteractive)
{
    NEED_ENV(port, "VT_SSHD_PAM_PORT");
    NEED_ENV(hostkey, "VT_SSHD_HOSTKEY");
    NEED_ENV(script, "VT_PLUGIN_SCRIPT");
    // Program and script are quoted separately because either path may contain spaces. The same
    // string is then expected, quotes included, in the question and in the log.
    std::string plugin = "\"" + program_path("authplugin_standin.exe") + "\" \"" + script + "\"";
    Login l("ssh-plugin", port, hostkey, plugin);
    ASSERT_TRUE(l.started);
    // The question comes because Login has taken the profile off the recent list; it has to be
    // answered before the output is awaited.
    Box ask = l.p.box("Vantu Larimon Security Alert");
    ASSERT_NE(ask.hwnd, nullptr) << l.p.windows_summary();
    EXPECT_NE(ask.text.find("As the authentication plugin: " + plugin), std::string::npos)
        << ask.text;
    press(ask, IDYES);
    EXPECT_TRUE(l.p.screen_shows("42", 40000)) << l.p.screen_text() << l.p.windows_summary();
    EXPECT_EQ(l.p.wait_exit(40000), 0) << l.p.windows_summary();
    std::string text = read_all(l.log);
    EXPECT_NE(text.find("Event Log: Started authentication plugin: " + plugin), std::string::npos)
        << log_tail(text);
    // Without this line the login might have succeeded in some other way, so the output alone
    // would not prove that the plug-in helped.
    EXPECT_NE(text.find("Event Log: Authentication plugin agreed to help with "
                        "keyboard-interactive"),
              std::string::npos);
    EXPECT_NE(text.find("Event Log: Access granted"), std::string::npos);
}
